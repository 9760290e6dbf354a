/*
 * Formats a remaining time, asks before a stop, and paints three small controls: a check box, a
 * pair of start buttons and a progress bar. The buttons and the bar turn clicks into signals, and
 * their owner answers through the setters. Each keeps the last state it was given, so one setter
 * can redraw without losing what another one set. A run on the bar begins with start, which clears
 * the pause, enables both buttons and shows it.
 */
#include "shell/ui/widgets.h"

#include "shell/i18n.h"
#include "shell/ui/theme.h"

#include <QBoxLayout>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QStyleOptionButton>
#include <QToolButton>
#include <cmath>

namespace tsm {

QString format_remaining_time(double seconds)
{
    // nearbyint does the rounding (2.5 gives 2 in the default mode); llround then only converts a
    // value that is already whole. 3725 seconds splits into 1, 2 and 5.
    const long long total = std::max<long long>(1, std::llround(std::nearbyint(seconds)));
    const long long hours = total / 3600;
    const long long minutes = (total % 3600) / 60;
    const long long rest = total % 60;
    QString text;
    if (hours > 0)
        text = gettext("≈ {h} ч {m} мин {s} с");
    else if (minutes > 0)
        text = gettext("≈ {m} мин {s} с");
    else
        text = gettext("≈ {s} с");
    // A placeholder that the chosen template lacks is simply not found, so one chain serves all
    // three forms.
    return text.replace("{h}", QString::number(hours))
        .replace("{m}", QString::number(minutes))
        .replace("{s}", QString::number(rest));
}

bool ask_stop_running_operation(QWidget* parent, const QString& title, const QString& question)
{
    // The question runs its own event loop, so timers and signals still fire and the operation may
    // already be over when the answer comes back.
    return QMessageBox::question(parent, title, question, QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::No)
        == QMessageBox::Yes;
}

SettingsCheckBox::SettingsCheckBox(const QString& text, QWidget* parent) : QCheckBox(text, parent)
{
}

void SettingsCheckBox::paintEvent(QPaintEvent* event)
{
    // The base class paints first, otherwise the box would cover the tick.
    QCheckBox::paintEvent(event);
    if (!isChecked())
        return;
    QStyleOptionButton option;
    initStyleOption(&option);
    // The rectangle comes from the active style, so the tick follows the box. The offsets are
    // fixed pixels: a 16 by 16 box at the origin gives the points (3, 8), (7, 12) and (13, 4).
    const QRectF box = style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(QColor("#ffffff"), 1.8);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    const QPointF corner(box.left() + 7, box.bottom() - 4);
    painter.drawLine(QPointF(box.left() + 3, box.center().y()), corner);
    painter.drawLine(corner, QPointF(box.right() - 3, box.top() + 4));
}

ScopeButtons::ScopeButtons(const QString& verb, int total, int selected, const QString& prefix,
                           const QString& icon_name, bool vertical, QWidget* parent)
    : QWidget(parent), verb_(verb)
{
    auto* layout = new QBoxLayout(vertical ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight, this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    all_button = new QPushButton(this);
    all_button->setObjectName(prefix + "PrimaryButton");
    all_button->setIcon(fomantic_icon(icon_name, 13, "#ffffff"));
    selected_button = new QPushButton(this);
    selected_button->setObjectName(prefix + "SecondaryButton");
    selected_button->setIcon(fomantic_icon(icon_name, 13, "#d6dce4"));
    layout->addWidget(all_button);
    layout->addWidget(selected_button);
    connect(all_button, &QPushButton::clicked, this, [this] { emit startRequested(false); });
    connect(selected_button, &QPushButton::clicked, this, [this] { emit startRequested(true); });
    // Needs both buttons to exist, and also sets the initial enabling of the second one.
    set_counts(total, selected);
}

void ScopeButtons::set_counts(int total, int selected)
{
    // Stored before the refresh below, which reads it. total only feeds a caption, while selected
    // also decides whether the second button works.
    selected_ = selected;
    // Upper case comes last: applied earlier it would turn {verb} into {VERB} and the replacements
    // would find nothing.
    all_button->setText(gettext("{verb} все ({count})")
                            .replace("{verb}", verb_)
                            .replace("{count}", QString::number(total))
                            .toUpper());
    selected_button->setText(gettext("{verb} выделенные ({count})")
                                 .replace("{verb}", verb_)
                                 .replace("{count}", QString::number(selected))
                                 .toUpper());
    refresh_selected_enabled(enabled_);
}

void ScopeButtons::setEnabled(bool enabled)
{
    // QWidget::setEnabled is not virtual, so this version runs only when called on a ScopeButtons;
    // a call through a QWidget pointer leaves enabled_ unchanged.
    enabled_ = enabled;
    all_button->setEnabled(enabled);
    refresh_selected_enabled(enabled);
}

void ScopeButtons::refresh_selected_enabled(bool enabled)
{
    const bool has_selection = selected_ > 0;
    selected_button->setEnabled(enabled && has_selection);
    // The hint depends on the selection alone: a button disabled by the owner while rows are
    // selected shows none.
    selected_button->setToolTip(has_selection ? QString() : gettext("В сетке ничего не выделено."));
}

BatchProgressBar::BatchProgressBar(QWidget* parent) : QWidget(parent)
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    bar = new QProgressBar(this);
    bar->setObjectName("batchProgress");
    bar->setTextVisible(true);
    bar->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    pause_button = new QToolButton(this);
    pause_button->setObjectName("batchProgressAction");
    pause_button->setIconSize(QSize(12, 12));
    stop_button = new QToolButton(this);
    stop_button->setObjectName("batchProgressStop");
    stop_button->setIcon(fomantic_icon("close", 12, "#e8e8e8"));
    stop_button->setIconSize(QSize(12, 12));
    stop_button->setToolTip(gettext("Остановить операцию"));
    layout->addWidget(bar, 1);
    layout->addWidget(pause_button);
    layout->addWidget(stop_button);
    // The state flips before the signal goes out, so a listener already sees the new value in
    // paused(). set_paused emits nothing, so the owner can call it from its handler without a
    // loop.
    connect(pause_button, &QToolButton::clicked, this, [this] {
        set_paused(!paused_);
        emit pauseToggled(paused_);
    });
    // The click is only forwarded; the buttons stay enabled until the owner calls set_stopping or
    // finish.
    connect(stop_button, &QToolButton::clicked, this, &BatchProgressBar::stopRequested);
    refresh_pause_button();
    // An explicitly hidden child stays hidden when its parent is shown, until start calls show.
    hide();
}

QString BatchProgressBar::pause_prefix() const
{
    return gettext("Пауза · ");
}

void BatchProgressBar::show_text(const QString& plain)
{
    // Kept without the prefix, so pausing repeatedly never stacks it and resuming restores the
    // bare text.
    plain_text_ = plain;
    const QString shown = paused_ ? pause_prefix() + plain : plain;
    bar->setFormat(shown);
    bar->setToolTip(shown);
}

void BatchProgressBar::start(int total, const QString& text)
{
    paused_ = false;
    // A range of 0 to 0 would make the bar a busy indicator, so a total of 0 becomes 0 to 1 and
    // shows an empty bar.
    bar->setRange(0, std::max(1, total));
    bar->setValue(0);
    if (!text.isEmpty())
        show_text(text);
    pause_button->setEnabled(true);
    stop_button->setEnabled(true);
    refresh_pause_button();
    show();
}

void BatchProgressBar::set_progress(int value, int total, const QString& text)
{
    // The range goes first because QProgressBar ignores a value outside its current range: moving
    // from 10 to 50 items with value 30 would otherwise lose the update. Empty text keeps the
    // caption.
    bar->setRange(0, std::max(1, total));
    bar->setValue(value);
    if (!text.isEmpty())
        show_text(text);
}

void BatchProgressBar::set_indeterminate(const QString& text)
{
    // Equal zero limits switch QProgressBar to its busy animation; the next set_progress or start
    // brings back a measured range.
    bar->setRange(0, 0);
    show_text(text);
}

void BatchProgressBar::set_paused(bool paused)
{
    paused_ = paused;
    refresh_pause_button();
    show_text(plain_text_);
}

void BatchProgressBar::set_stopping(const QString& text)
{
    pause_button->setEnabled(false);
    stop_button->setEnabled(false);
    // Bypasses show_text so that the pause prefix is left out even when the job was paused.
    plain_text_ = text.isEmpty() ? gettext("Останавливаю…") : text;
    bar->setFormat(plain_text_);
    bar->setToolTip(plain_text_);
}

void BatchProgressBar::finish()
{
    // The bar stays visible with its last value and caption; paused_ is reset by the next start.
    pause_button->setEnabled(false);
    stop_button->setEnabled(false);
}

void BatchProgressBar::refresh_pause_button()
{
    // The icon and hint name what a click will do, not the current state.
    pause_button->setIcon(fomantic_icon(paused_ ? "play" : "pause", 12, "#e8e8e8"));
    pause_button->setToolTip(paused_ ? gettext("Продолжить") : gettext("Пауза"));
}

} // namespace tsm
