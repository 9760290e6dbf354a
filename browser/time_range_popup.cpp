/*
 * Builds a menu with two sliders over a folder's capture times and keeps it in step with the time
 * bounds in the shared ViewState. show_menu works out the range and loads the stored bounds into
 * the sliders. After that a slider move or a reset writes the bounds, sets both sliders with their
 * signals blocked, refreshes the controls and emits changed(). range_ is empty until the first
 * opening with capture times, and slider_moved and clear do nothing before that.
 */
#include "browser/time_range_popup.h"

#include "shell/i18n.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>
#include <QWidgetAction>

namespace tsm {

namespace {

QSlider* make_slider(QWidget* parent)
{
    auto* slider = new QSlider(Qt::Horizontal, parent);
    slider->setObjectName(QStringLiteral("timeRangeSlider"));
    slider->setSingleStep(int(TIME_FILTER_STEP_SECONDS));
    return slider;
}

QLabel* make_label(QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setObjectName(QStringLiteral("timeRangeLabel"));
    return label;
}

} // namespace

QList<qint64> folder_capture_times(const QStringList& paths, const QHash<QString, PhotoDetail>& details)
{
    // The records are keyed by bare file name, hence the cut after the last slash. A name without
    // a record gives an empty one, which has no capture time and is left out.
    QList<qint64> times;
    for (const QString& path : paths)
        if (const auto taken = capture_timestamp(details.value(path.section(QLatin1Char('/'), -1))))
            times.append(*taken);
    return times;
}

// The state and the opener are borrowed and must outlive the pop-up.
TimeRangePopup::TimeRangePopup(ViewState& state, QAbstractButton* opener, QWidget* parent)
    : QObject(parent)
    , state_(state)
    , opener_(opener)
{
    menu = new QMenu(parent);
    menu->setObjectName(QStringLiteral("timeRangeMenu"));
    auto* panel = new QWidget(menu);
    panel->setObjectName(QStringLiteral("timeRangePanel"));
    panel->setFixedWidth(330);
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(14, 12, 14, 12);
    layout->setSpacing(6);
    from_label = make_label(panel);
    from_slider = make_slider(panel);
    to_label = make_label(panel);
    to_slider = make_slider(panel);
    reset_button = new QPushButton(gettext("Сбросить"), panel);
    reset_button->setObjectName(QStringLiteral("timeRangeReset"));
    reset_button->setEnabled(false);
    for (QWidget* widget : std::initializer_list<QWidget*>{from_label, from_slider, to_label, to_slider})
        layout->addWidget(widget);
    auto* row = new QHBoxLayout();
    row->addStretch(1);
    row->addWidget(reset_button);
    layout->addLayout(row);
    auto* action = new QWidgetAction(menu);
    // This hands the panel, with the widgets inside it, over to the action, which the menu owns.
    action->setDefaultWidget(panel);
    menu->addAction(action);

    // The flag tells which slider moved, so that it can push the other one along when they cross.
    connect(from_slider, &QSlider::valueChanged, this, [this]() { slider_moved(true); });
    connect(to_slider, &QSlider::valueChanged, this, [this]() { slider_moved(false); });
    connect(reset_button, &QPushButton::clicked, this, &TimeRangePopup::clear);
}

void TimeRangePopup::set_sliders(qint64 lower, qint64 upper)
{
    // Sliders count seconds from the range's start, so that any epoch fits their integers.
    const QSignalBlocker block_from(from_slider);
    // Unblocked, setRange and setValue would call slider_moved, which would write bounds while
    // only one slider is in place and then call back here.
    const QSignalBlocker block_to(to_slider);
    for (QSlider* slider : {from_slider, to_slider})
        slider->setRange(0, int(range_->maximum - range_->minimum));
    from_slider->setValue(int(lower - range_->minimum));
    to_slider->setValue(int(upper - range_->minimum));
}

void TimeRangePopup::show_menu(const QList<qint64>& capture_times)
{
    const auto range = time_range_bounds(capture_times);
    if (!range) {
        opener_->setChecked(false);
        return;
    }
    range_ = range;
    // Bounds outside this folder's range are clamped for display only; the state keeps its own
    // until a slider moves.
    const auto [lower, upper] = time_slider_values(*range_, state_.time_from, state_.time_to);
    set_sliders(lower, upper);
    update_controls();
    menu->popup(opener_->mapToGlobal(QPoint(0, opener_->height() + 4)));
}

void TimeRangePopup::slider_moved(bool lower_moved)
{
    if (!range_)
        return;
    const TimeSliderMove move = move_time_slider(*range_, range_->minimum + from_slider->value(),
                                                 range_->minimum + to_slider->value(), lower_moved);
    // Both sliders are set again, since the move may have pushed the other one.
    set_sliders(move.lower, move.upper);
    state_.time_from = move.time_from;
    state_.time_to = move.time_to;
    update_controls();
    emit changed();
}

void TimeRangePopup::clear()
{
    if (!range_)
        return;
    // The bounds go first, because update_controls derives its states from them.
    state_.time_from.reset();
    state_.time_to.reset();
    set_sliders(range_->minimum, range_->maximum);
    update_controls();
    emit changed();
}

void TimeRangePopup::update_controls()
{
    const bool active = state_.time_from || state_.time_to;
    // A click toggles a checkable button by itself, so the checked state is set again from the
    // bounds.
    opener_->setChecked(active);
    reset_button->setEnabled(active);
    if (!range_)
        return;
    const auto [from, to] =
        time_range_labels(range_->minimum + from_slider->value(), range_->minimum + to_slider->value());
    from_label->setText(from);
    to_label->setText(to);
}

} // namespace tsm
