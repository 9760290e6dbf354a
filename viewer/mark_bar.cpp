/*
 * Builds and paints the one-row mark bar and keeps what it shows in step with a photo record.
 * Clicks and finished comment edits go out as signals; the record comes back through
 * set_metadata(), which spreads it over show_marks(), set_comment() and the labels. Signal
 * blockers in the setters keep that way back from passing for a user action. One colour table
 * feeds both the colour buttons and the quick-mark menu. The constructor creates the child
 * widgets, which the setters then use without a null check.
 */
#include "viewer/mark_bar.h"

#include "shell/ui/theme.h"
#include "shell/constants.h"
#include "shell/i18n.h"
#include "viewer/comment_editors.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStyleOptionToolButton>
#include <QVBoxLayout>
#include <QWidgetAction>

namespace tsm {

namespace {

// Lit and dim differ only in the colour drawn into the icon, so a change of state needs a new icon
// from rating_icon().
const QString LIT_ICON_COLOR = QStringLiteral("#d0d0d0");
const QString DIM_ICON_COLOR = QStringLiteral("#777777");

// color is the key that travels in signals and marks, tooltip is the source text for gettext(),
// and swatch is the shade drawn in the menu. A shade or tooltip can change without touching stored
// marks; a color key cannot. The keys are the same five, in the same order, as COLOR_LABELS() in
// the mark writer.
struct ColorRow {
    const char* color;
    const char* tooltip;
    const char* swatch;
};
// Table order is display order: left to right after the clear button in the bar, top to bottom in
// the menu.
constexpr ColorRow COLOR_ROWS[] = {
    { "red", "Красная метка", "#c45b5b" },
    { "yellow", "Жёлтая метка", "#c39b2f" },
    { "green", "Зелёная метка", "#459d63" },
    { "blue", "Синяя метка", "#4a7fbc" },
    { "purple", "Фиолетовая метка", "#9261af" },
};

// The 'g' format with six significant digits drops trailing zeros: 4.0 reads "4" while 2.8 stays
// "2.8".
QString general_number(double value)
{
    return QString::number(value, 'g', 6);
}

// Two labels of 12 pixels stack to 24, which fits the bar's 30 pixels less its 2-pixel margins
// above and below. Callers pass only the horizontal alignment.
QLabel* info_label(const QString& object_name, Qt::Alignment alignment, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setObjectName(object_name);
    label->setAlignment(alignment | Qt::AlignVCenter);
    label->setFixedHeight(12);
    return label;
}

} // namespace

// --- Painted buttons ---

void ColorLabelButton::paintEvent(QPaintEvent* event)
{
    // The base class paints first, so that the outline lies over the icon and background.
    QToolButton::paintEvent(event);
    if (!isChecked() && !underMouse())
        return;
    QPainter painter(this);
    painter.setPen(QPen(QColor(QStringLiteral("#e5e5e5")), 1));
    painter.setBrush(Qt::NoBrush);
    // A one-pixel pen reaches one pixel past the rectangle's width and height, hence the 2 on the
    // right and bottom. On a 24-pixel button the outline runs from pixel 1 to pixel 22, leaving
    // one pixel free on each side.
    painter.drawRect(rect().adjusted(1, 1, -2, -2));
}

MarkIndicatorButton::MarkIndicatorButton(QWidget* parent)
    : QToolButton(parent)
{
    setToolButtonStyle(Qt::ToolButtonTextOnly);
    setCursor(Qt::PointingHandCursor);
}

void MarkIndicatorButton::set_mark_color(const QString& color)
{
    color_ = QColor(color);
    update();
}

// The base paintEvent() is not called: shadow, disc and text are drawn here from back to front, so
// their order matters.
void MarkIndicatorButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds = rect();
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, 80));
    painter.drawEllipse(bounds.adjusted(2.5, 3.5, -1.5, -0.5));

    // The disc's top edge sits 2.5 pixels above the shadow's and its bottom edge 1.5 pixels above,
    // so the shadow shows as a dark rim below it.
    const QRectF disc = bounds.adjusted(1.5, 1.0, -1.5, -2.0);
    // The gradient stops are derived from fill, so hovering brightens the whole disc and not just
    // one band of it.
    const QColor fill = underMouse() ? color_.lighter(112) : color_;
    QLinearGradient gradient(disc.topLeft(), disc.bottomLeft());
    gradient.setColorAt(0, fill.lighter(116));
    gradient.setColorAt(0.48, fill);
    gradient.setColorAt(1, fill.darker(118));
    painter.setBrush(gradient);
    painter.setPen(QPen(QColor(255, 255, 255, 240), 2.0));
    painter.drawEllipse(disc);

    if (text().isEmpty())
        return;
    QFont label_font = font();
    label_font.setPointSize(13);
    label_font.setBold(true);
    painter.setFont(label_font);
    painter.setPen(QColor(QStringLiteral("#ffffff")));
    // drawText() with a point starts at the baseline, and the tight rectangle is measured from
    // that same origin. Subtracting its centre puts the visible ink in the middle: with the
    // button's centre at (20, 20) and the ink's at (5, -6), drawing starts at (15, 26). Centring
    // by font height would count the empty space around the glyphs too.
    const QRectF glyphs = QFontMetricsF(label_font).tightBoundingRect(text());
    const QPointF centre = bounds.center();
    painter.drawText(QPointF(centre.x() - glyphs.center().x(), centre.y() - glyphs.center().y()), text());
}

// --- Bar ---

QString camera_line(const QVariantMap& detail)
{
    // A missing "camera" or "capture_settings" entry turns into an empty map, so its parts are
    // skipped without a special case.
    const QVariantMap camera = detail.value(QStringLiteral("camera")).toMap();
    const QVariantMap settings = detail.value(QStringLiteral("capture_settings")).toMap();
    QStringList parts;
    // Only values that are non-null and not empty as text are joined, so gaps leave no stray
    // separator. Aperture 2.8, ISO 400 and focal length 50 without model or exposure give "f/2.8 ·
    // ISO 400 · 50mm".
    const auto present = [](const QVariantMap& map, const char* key) {
        const QVariant value = map.value(QLatin1String(key));
        return value.isValid() && !value.isNull() && !value.toString().isEmpty();
    };
    if (present(camera, "model"))
        parts.append(camera.value(QStringLiteral("model")).toString());
    if (present(settings, "aperture"))
        parts.append(QStringLiteral("f/") + general_number(settings.value(QStringLiteral("aperture")).toDouble()));
    if (present(settings, "exposure_display"))
        parts.append(settings.value(QStringLiteral("exposure_display")).toString());
    if (present(settings, "iso"))
        parts.append(QStringLiteral("ISO ") + settings.value(QStringLiteral("iso")).toString());
    if (present(settings, "focal_length_mm"))
        parts.append(general_number(settings.value(QStringLiteral("focal_length_mm")).toDouble()) + QStringLiteral("mm"));
    return parts.join(QStringLiteral(" · "));
}

QIcon ViewerMetaBar::rating_icon(int rating, bool lit)
{
    return fomantic_icon(rating == 0 ? QStringLiteral("ban") : QStringLiteral("star"), 17,
        lit ? LIT_ICON_COLOR : DIM_ICON_COLOR);
}

// Widgets join the layout in their order on screen, left to right. Each has the bar or one of its
// groups as parent, so Qt deletes them with the bar.
ViewerMetaBar::ViewerMetaBar(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("viewerMeta"));
    setFixedHeight(30);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(6, 2, 6, 2);
    layout->setSpacing(5);

    quick_mark_button = new QToolButton(this);
    quick_mark_button->setObjectName(QStringLiteral("fullQuickMark"));
    quick_mark_button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    quick_mark_button->setIcon(fomantic_icon(QStringLiteral("bookmark"), 13));
    quick_mark_button->setText(gettext("быстр. метка"));
    quick_mark_button->setToolTip(gettext("Настроить быструю метку; M — применить"));
    quick_mark_button->setFixedSize(96, 24);
    connect(quick_mark_button, &QToolButton::clicked, this, &ViewerMetaBar::open_quick_mark_menu);
    layout->addWidget(quick_mark_button);

    auto_advance_button = new QToolButton(this);
    auto_advance_button->setObjectName(QStringLiteral("fullAutoAdvance"));
    auto_advance_button->setCheckable(true);
    auto_advance_button->setIcon(fomantic_icon(QStringLiteral("step-forward"), 13));
    auto_advance_button->setToolTip(gettext("Автоперелистывание после метки"));
    auto_advance_button->setFixedSize(28, 24);
    // toggled also fires on a programmatic setChecked(), which is why set_auto_advance() has to
    // block this button's signals.
    connect(auto_advance_button, &QToolButton::toggled, this, &ViewerMetaBar::autoAdvanceChanged);
    layout->addWidget(auto_advance_button);

    color_group = new QWidget(this);
    color_group->setObjectName(QStringLiteral("viewerColorRow"));
    auto* color_layout = new QHBoxLayout(color_group);
    color_layout->setContentsMargins(0, 0, 0, 0);
    color_layout->setSpacing(0);
    // The leading empty string becomes the clear button. It is stored under "" in color_buttons,
    // although its colorLabel property reads "none".
    QStringList colors { QString() };
    for (const ColorRow& row : COLOR_ROWS)
        colors.append(QLatin1String(row.color));
    for (const QString& color : colors) {
        auto* button = new ColorLabelButton(color_group);
        button->setObjectName(QStringLiteral("viewerColor"));
        button->setProperty("colorLabel", color.isEmpty() ? QStringLiteral("none") : color);
        button->setCheckable(true);
        button->setFixedSize(24, 24);
        if (color.isEmpty()) {
            button->setIcon(fomantic_icon(QStringLiteral("ban"), 11, QStringLiteral("#959595")));
            button->setToolTip(gettext("Сбросить цвет"));
        } else {
            button->setToolTip(color);
        }
        // color is captured by value because the list it refers to is gone when the click arrives.
        connect(button, &QToolButton::clicked, this, [this, color] { emit colorRequested(color); });
        color_buttons.insert(color, button);
        color_layout->addWidget(button);
    }
    // The size hint is right only once all the buttons are in the layout, so this has to follow
    // the loop.
    color_group->setFixedSize(color_group->sizeHint());
    layout->addWidget(color_group);

    rating_group = new QWidget(this);
    rating_group->setObjectName(QStringLiteral("viewerRatingRow"));
    // Six buttons of 24 pixels at a 25-pixel pitch end at 5 * 25 + 24 = 149. The group has no
    // layout and places its buttons with move(), so this width must change along with the pitch or
    // the button size.
    rating_group->setFixedSize(149, 24);
    for (int rating = 0; rating <= 5; ++rating) {
        auto* button = new QToolButton(rating_group);
        button->setObjectName(QStringLiteral("viewerRating"));
        button->setProperty("ratingClear", rating == 0);
        button->setCheckable(true);
        button->setAutoRaise(true);
        button->setFixedSize(24, 24);
        button->setIconSize(QSize(18, 18));
        button->move(25 * rating, 0);
        button->setToolTip(rating == 0 ? gettext("Сбросить рейтинг")
                                       : gettext("Рейтинг {n}").replace(QStringLiteral("{n}"), QString::number(rating)));
        connect(button, &QToolButton::clicked, this, [this, rating] {
            emit ratingRequested(rating == 0 ? QVariant() : QVariant(rating));
        });
        rating_buttons.insert(rating, button);
    }
    layout->addWidget(rating_group);

    comment_edit = new RichCodeCommentEdit(this);
    comment_edit->setObjectName(QStringLiteral("fullComment"));
    comment_edit->setPlaceholderText(gettext("Комментарий"));
    comment_edit->setFixedHeight(24);
    comment_edit->setMinimumWidth(72);
    comment_edit->setMaximumWidth(260);
    comment_edit->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // editingFinished can come without any change to the text; submit_comment() filters those
    // cases out.
    connect(comment_edit, &RichCodeCommentEdit::editingFinished, this, &ViewerMetaBar::submit_comment);
    layout->addWidget(comment_edit);
    // The stretch takes up the spare width and so keeps the EXIF panel at the right end.
    layout->addStretch(1);

    exif_panel = new QWidget(this);
    exif_panel->setObjectName(QStringLiteral("viewerExifPanel"));
    exif_panel->setFixedWidth(240);
    auto* panel_layout = new QVBoxLayout(exif_panel);
    panel_layout->setContentsMargins(0, 0, 0, 0);
    panel_layout->setSpacing(0);
    auto* first_line = new QHBoxLayout();
    first_line->setContentsMargins(0, 0, 0, 0);
    first_line->setSpacing(8);
    filename_label = info_label(QStringLiteral("viewerFilename"), Qt::AlignLeft, exif_panel);
    // Ignored lets the label shrink below the width of its text. A long file name is then cut off
    // instead of pushing the capture time out of the 240-pixel panel.
    filename_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    capture_datetime_label = info_label(QStringLiteral("viewerCaptureDate"), Qt::AlignRight, exif_panel);
    capture_datetime_label->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    first_line->addWidget(filename_label, 1);
    first_line->addWidget(capture_datetime_label);
    exif_label = info_label(QStringLiteral("viewerExif"), Qt::AlignLeft, exif_panel);
    exif_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    panel_layout->addLayout(first_line);
    panel_layout->addWidget(exif_label);
    layout->addWidget(exif_panel);

    // Nothing is checked until the owner shows a photo's marks.
    for (auto button = rating_buttons.cbegin(); button != rating_buttons.cend(); ++button)
        button.value()->setIcon(rating_icon(button.key(), false));
}

// Only the tick in the next menu built depends on these values; a menu already open keeps its old
// one.
void ViewerMetaBar::set_quick_mark(const QString& kind, const QVariant& value)
{
    kind_ = kind;
    value_ = value;
}

void ViewerMetaBar::set_auto_advance(bool enabled)
{
    const QSignalBlocker blocker(auto_advance_button);
    auto_advance_button->setChecked(enabled);
}

// shown_comment_ has to follow the field here, since submit_comment() compares against it. Left
// behind, it would make the next editingFinished look like a user's edit.
void ViewerMetaBar::set_comment(const QString& text)
{
    const QSignalBlocker blocker(comment_edit);
    comment_edit->setText(text);
    shown_comment_ = text;
}

void ViewerMetaBar::set_codes(const QVariantList& sets, qint64 active_set_id)
{
    const QSignalBlocker blocker(comment_edit);
    comment_edit->set_codes(sets, active_set_id);
}

// A click flips just the button that was hit; this call sets every button again from the record.
// An empty color checks the clear button, and a colour without a button leaves the row unchecked.
void ViewerMetaBar::show_marks(int rating, const QString& color)
{
    for (auto button = color_buttons.cbegin(); button != color_buttons.cend(); ++button) {
        const QSignalBlocker blocker(button.value());
        button.value()->setChecked(button.key() == color);
    }
    if (rating < 0)
        return;
    for (auto button = rating_buttons.cbegin(); button != rating_buttons.cend(); ++button) {
        const int n = button.key();
        // Stars fill up to the rating, while the clear button lights only at zero: rating 3 lights
        // 1, 2 and 3 and leaves 0, 4 and 5 dim.
        const bool lit = n == 0 ? rating == 0 : n <= rating;
        const QSignalBlocker blocker(button.value());
        button.value()->setChecked(lit);
        button.value()->setIcon(rating_icon(n, lit));
    }
}

void ViewerMetaBar::set_metadata(const QVariantMap& detail, const QList<MediaValue>& paths)
{
    // A null rating counts as 0 and others are clamped, so 7 shows as five stars. Fields missing
    // from the record clear their widgets, which keeps the previous photo's data from staying on
    // screen.
    const QVariant rating = detail.value(QStringLiteral("rating"));
    show_marks(rating.isNull() ? 0 : std::clamp(rating.toInt(), 0, 5),
        detail.value(QStringLiteral("color_label")).toString());
    set_comment(detail.value(QStringLiteral("comment")).toString());
    exif_label->setText(camera_line(detail));
    filename_label->setText(paths.isEmpty() ? QString() : media_name(paths.first()));
    capture_datetime_label->setText(capture_datetime_display(detail.value(QStringLiteral("original_datetime"))));
    exif_panel->updateGeometry();
}

// Both sides are compared trimmed, so added outer spaces alone send nothing. The sent text is
// remembered before the signal goes out, and a second editingFinished with the same text stays
// silent.
void ViewerMetaBar::submit_comment()
{
    const QString text = comment_edit->text().trimmed();
    if (text == shown_comment_.trimmed())
        return;
    shown_comment_ = text;
    emit commentSubmitted(text);
}

// The tick is decided while the menu is built, from kind_ and value_ at that moment. The window is
// the parent, so it deletes the menu at the latest when it goes away itself.
QMenu* ViewerMetaBar::build_quick_mark_menu()
{
    auto* menu = new QMenu(window());
    menu->setToolTipsVisible(true);
    QAction* title = menu->addAction(gettext("Настроить быструю метку"));
    title->setEnabled(false);
    menu->addSeparator();
    // Each row is a button inside a QWidgetAction. value_widget arrives without a parent and is
    // given to the row, which then deletes it.
    const auto add_row = [&](const QString& kind, const QVariant& value, const QString& tooltip, QWidget* value_widget) {
        auto* row = new QPushButton(menu);
        row->setObjectName(QStringLiteral("quickMarkMenuItem"));
        row->setFlat(true);
        row->setFixedHeight(26);
        row->setToolTip(tooltip);
        auto* row_layout = new QHBoxLayout(row);
        row_layout->setContentsMargins(8, 2, 12, 2);
        row_layout->setSpacing(7);
        auto* check = new QLabel(kind == kind_ && value == value_ ? QStringLiteral("✓") : QString(), row);
        check->setObjectName(QStringLiteral("quickMarkMenuCheck"));
        check->setFixedWidth(14);
        check->setAlignment(Qt::AlignCenter);
        value_widget->setParent(row);
        value_widget->setObjectName(QStringLiteral("quickMarkMenuValue"));
        row_layout->addWidget(check);
        row_layout->addWidget(value_widget);
        row_layout->addStretch(1);
        auto* action = new QWidgetAction(menu);
        action->setDefaultWidget(row);
        menu->addAction(action);
        connect(row, &QPushButton::clicked, this, [this, menu, kind, value] {
            // The choice is stored before the signal, so a slot that builds the menu again already
            // finds the new tick.
            kind_ = kind;
            value_ = value;
            emit quickMarkConfigured(kind, value);
            // A click on a widget inside a QWidgetAction does not close the menu by itself.
            menu->close();
        });
    };
    for (int rating = 5; rating >= 1; --rating)
        add_row(QStringLiteral("rating"), rating,
            gettext("Рейтинг {n}").replace(QStringLiteral("{n}"), QString::number(rating)),
            new QLabel(QString(rating, QChar(0x2605))));
    menu->addSeparator();
    for (const ColorRow& row : COLOR_ROWS) {
        auto* swatch = new QLabel();
        swatch->setPixmap(color_swatch_icon(QString::fromLatin1(row.swatch)).pixmap(18, 18));
        add_row(QStringLiteral("color_label"), QString::fromLatin1(row.color), gettext(row.tooltip), swatch);
    }
    return menu;
}

void ViewerMetaBar::open_quick_mark_menu()
{
    QMenu* menu = build_quick_mark_menu();
    // Every click on the button builds a new menu; without this attribute the closed ones would
    // pile up under the window.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // The menu has no final size before it is shown, so the hint is used to open it upwards: a
    // 260-pixel menu starts 260 pixels above the button and ends at its top edge.
    const QSize size = menu->sizeHint();
    menu->popup(quick_mark_button->mapToGlobal(QPoint(0, -size.height())));
}

} // namespace tsm
