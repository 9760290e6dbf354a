/*
 * Builds and drives the page that shows one photo or video large, with a series strip at its left
 * and a photo strip below or at its right. Keys, wheel steps, strip clicks and overlay buttons
 * mostly leave as signals, while frames, marks and strip contents come in through the setters.
 * _path names the shown item and _preview_pixmap holds its latest preview, so late originals can
 * be told from current ones and zoom can be undone. The zoom and annotation states live in
 * image_view and are asked for there. Overlays float over media_panel outside its layout, so code
 * that shows one or changes the space around it also has to place it again.
 */
#include "viewer/full_view.h"

#include "imaging/color_management.h"
#include "shell/constants.h"
#include "shell/i18n.h"
#include "shell/settings.h"
#include "shell/ui/theme.h"
#include "viewer/full_image_view.h"
#include "viewer/mark_bar.h"
#include "viewer/media_controls.h"

#include <QAction>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSettings>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVideoWidget>
#include <QWidgetAction>

namespace tsm {

namespace {

// These sizes fix the widgets and also enter the arithmetic of place_overlays, so a changed size
// moves the overlay with it. MARK_INDICATOR_SIZE also sets how far the face filter chip stays from
// the right edge.
constexpr int MARK_INDICATOR_SIZE = 44;
constexpr int AUDIO_BUTTON_SIZE = 48;
constexpr int BUSY_LOADER_WIDTH = 210;
constexpr int BUSY_LOADER_HEIGHT = 62;

// Draws a 12-pixel disc with a 2-pixel margin inside 16 × 16. The transparent fill is needed
// because a new QPixmap starts with undefined content, which would show around the disc.
QIcon pen_icon(const QString& color)
{
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(color));
    painter.drawEllipse(QRectF(2, 2, 12, 12));
    return QIcon(pixmap);
}

// The font size is given in pixels, not points, so the letter keeps its proportion to the 16-pixel
// pixmap whatever the screen's DPI.
QIcon text_tool_icon()
{
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    QFont font;
    font.setBold(true);
    font.setPixelSize(13);
    painter.setFont(font);
    painter.setPen(QColor(QStringLiteral("#d6d6d6")));
    painter.drawText(QRect(0, 0, 16, 16), Qt::AlignCenter, QStringLiteral("T"));
    return QIcon(pixmap);
}

// An unknown or empty label gives the neutral grey. The mark indicator relies on that for an item
// that has a rating but no colour label.
QString label_color(const QString& label)
{
    static const QHash<QString, QString> colors {
        { QStringLiteral("red"), QStringLiteral("#c45b5b") },
        { QStringLiteral("yellow"), QStringLiteral("#c39b2f") },
        { QStringLiteral("green"), QStringLiteral("#459d63") },
        { QStringLiteral("blue"), QStringLiteral("#4a7fbc") },
        { QStringLiteral("purple"), QStringLiteral("#9261af") },
    };
    return colors.value(label, QStringLiteral("#4d535b"));
}

// The button takes no focus, so a click on it leaves the keyboard with the page and arrows, Space
// and Escape keep reaching keyPressEvent.
QToolButton* glyph_button(const QString& object_name, const QString& glyph, int glyph_size, QWidget* parent)
{
    auto* button = new QToolButton(parent);
    button->setObjectName(object_name);
    button->setIcon(fomantic_icon(glyph, glyph_size));
    button->setFocusPolicy(Qt::NoFocus);
    return button;
}

} // namespace

// build_widgets has to come first: applying the strip level and the colour settings reaches into
// the strips, the header and image_view.
FullView::FullView(QWidget* parent, const StripCardPainter& card_painter)
    : QFrame(parent)
    , settings_(application_settings())
{
    setObjectName(QStringLiteral("fullView"));
    setFocusPolicy(Qt::StrongFocus);
    build_widgets(card_painter);
    // A stored level wins, and the collapsed flag counts only while no level is stored. Since
    // set_strip_level writes the level key alone, the flag stops mattering after the first change.
    // The clamp brings a stored 7 down to 2, and a value that is no number reads as 0.
    if (settings_->contains(QStringLiteral("viewer_strip_level")))
        _strip_level = std::clamp(settings_->value(QStringLiteral("viewer_strip_level")).toInt(), 0, 2);
    else
        _strip_level = settings_->value(QStringLiteral("viewer_strip_collapsed"), false).toBool() ? STRIP_COLLAPSED
                                                                                                : STRIP_FULL;
    apply_strip_level();
    apply_color_management();
}

FullView::~FullView() = default;

// The nesting is a row of the left column and the right strip panel; the column stacks the stage
// over the strip panel, and the stage is a row of series panel and media panel. The right strip
// panel starts empty and receives the photo strip in set_vertical.
void FullView::build_widgets(const StripCardPainter& card_painter)
{
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* left = new QWidget(this);
    auto* left_layout = new QVBoxLayout(left);
    left_layout->setContentsMargins(0, 0, 0, 0);
    left_layout->setSpacing(0);
    outer->addWidget(left, 1);

    auto* stage = new QWidget(left);
    stage->setObjectName(QStringLiteral("photoStage"));
    auto* stage_layout = new QHBoxLayout(stage);
    stage_layout->setContentsMargins(0, 0, 0, 0);
    stage_layout->setSpacing(12);
    left_layout->addWidget(stage, 1);

    series_panel = new QWidget(stage);
    series_panel->setObjectName(QStringLiteral("seriesPanel"));
    auto* series_layout = new QVBoxLayout(series_panel);
    series_layout->setContentsMargins(0, 5, 0, 5);
    series_layout->setSpacing(4);
    series_up = glyph_button(QStringLiteral("seriesNav"), QStringLiteral("chevron-up"), 13, series_panel);
    series_up->setFixedSize(48, 26);
    series_strip = new ViewerStrip(true, false, card_painter, series_panel);
    series_down = glyph_button(QStringLiteral("seriesNav"), QStringLiteral("chevron-down"), 13, series_panel);
    series_down->setFixedSize(48, 26);
    series_layout->addWidget(series_up, 0, Qt::AlignHCenter);
    series_layout->addWidget(series_strip, 1);
    series_layout->addWidget(series_down, 0, Qt::AlignHCenter);
    // The panel follows the strip's width plus 2 pixels. set_vertical repeats the same sum after
    // the strip changes its shape, so the two places must stay in step.
    series_panel->setFixedWidth(series_strip->width() + 2);
    series_panel->hide();
    stage_layout->addWidget(series_panel);

    media_panel = new QWidget(stage);
    auto* media_layout = new QVBoxLayout(media_panel);
    media_layout->setContentsMargins(0, 0, 0, 0);
    media_layout->setSpacing(0);
    media_stack_ = new QStackedWidget(media_panel);
    image_view = new FullImageView(media_stack_);
    image_view->setObjectName(QStringLiteral("fullImageView"));
    image_view->setFocusPolicy(Qt::StrongFocus);
    media_stack_->addWidget(image_view);
    media_layout->addWidget(media_stack_, 1);
    // The overlays are children of this panel but in no layout, so nothing would move them when
    // the panel is resized. The filter catches that resize and places them again.
    media_panel->installEventFilter(this);
    stage_layout->addWidget(media_panel, 1);

    strip_panel = new QWidget(left);
    strip_panel->setObjectName(QStringLiteral("stripPanel"));
    strip_panel_layout_ = new QVBoxLayout(strip_panel);
    strip_panel_layout_->setContentsMargins(0, 0, 0, 0);
    strip_panel_layout_->setSpacing(0);
    strip_header = build_strip_header();
    strip_panel_layout_->addWidget(strip_header);
    photo_strip = new ViewerStrip(false, false, card_painter, strip_panel);
    strip_panel_layout_->addWidget(photo_strip);
    left_layout->addWidget(strip_panel);

    right_strip_panel = new QWidget(this);
    right_strip_panel->setObjectName(QStringLiteral("stripPanel"));
    right_strip_layout_ = new QVBoxLayout(right_strip_panel);
    right_strip_layout_->setContentsMargins(0, 0, 0, 0);
    right_strip_layout_->setSpacing(0);
    right_strip_panel->hide();
    outer->addWidget(right_strip_panel);

    // This must follow the creation of media_panel, which becomes the parent of nearly all the
    // overlays.
    build_overlays();
    build_media();

    zoom_action = new QAction(this);
    zoom_action->setShortcut(QKeySequence(Qt::Key_Z));
    // The shortcut works while the page or one of its children has the focus, and stays silent
    // when the focus is elsewhere in the window.
    zoom_action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    connect(zoom_action, &QAction::triggered, this, &FullView::toggle_zoom);
    addAction(zoom_action);
    burst_extract_action = new QAction(this);
    burst_extract_action->setShortcut(QKeySequence(Qt::Key_X));
    burst_extract_action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    // The key stays off until set_burst_extract_state turns it on together with the button in the
    // strip header.
    burst_extract_action->setEnabled(false);
    connect(burst_extract_action, &QAction::triggered, this, &FullView::_request_burst_extract);
    addAction(burst_extract_action);

    connect(image_view, &FullImageView::faceClicked, this, &FullView::_show_face_actions);
    connect(image_view, &FullImageView::zoomPressed, this, &FullView::zoom_pressed);
    // A release resets the view only while it reports a temporary zoom, so letting go of the
    // button does not end a zoom that was switched on to stay.
    connect(image_view, &FullImageView::zoomReleased, this, [this] {
        if (image_view->temporary_zoom())
            reset_zoom();
    });
    connect(image_view, &FullImageView::wheelScrolled, this, [this](int step) {
        if (step > 0)
            emit previousRequested();
        else
            emit nextRequested();
    });
    connect(image_view, &FullImageView::annotationOperation, this, &FullView::_complete_annotation_operation);
    connect(photo_strip, &ViewerStrip::pathActivated, this, &FullView::pathRequested);
    connect(photo_strip, &ViewerStrip::seriesToggleRequested, this, &FullView::seriesToggleRequested);
    connect(photo_strip, &ViewerStrip::viewportChanged, this, &FullView::stripViewportChanged);
    connect(series_strip, &ViewerStrip::pathActivated, this, &FullView::pathRequested);
    connect(series_strip, &ViewerStrip::viewportChanged, this, &FullView::stripViewportChanged);
    connect(series_up, &QToolButton::clicked, this, [this] { _move_series(-1); });
    connect(series_down, &QToolButton::clicked, this, [this] { _move_series(1); });
}

// The header holds a placeholder where the mark editor bar will go, and meta_bar points at it from
// the start. That gives install_meta_bar a position to insert at, and code that casts meta_bar to
// ViewerMetaBar just skips the placeholder.
QWidget* FullView::build_strip_header()
{
    auto* header = new QWidget(this);
    header->setObjectName(QStringLiteral("stripHeader"));
    auto* layout = new QHBoxLayout(header);
    layout->setContentsMargins(9, 0, 9, 0);
    layout->setSpacing(5);
    strip_toggle = glyph_button(QStringLiteral("stripToggle"), QStringLiteral("chevron-down"), 12, header);
    strip_toggle->setToolTip(gettext("Свернуть ленту превью"));
    connect(strip_toggle, &QToolButton::clicked, this, &FullView::toggle_strip);
    burst_extract_button = glyph_button(QStringLiteral("burstExtract"), QStringLiteral("download"), 13, header);
    burst_extract_button->setToolButtonStyle(Qt::ToolButtonIconOnly);
    burst_extract_button->hide();
    connect(burst_extract_button, &QToolButton::clicked, this, &FullView::_request_burst_extract);
    // The mark editor bar takes this place (install_meta_bar).
    meta_bar_place_ = new QWidget(header);
    meta_bar_place_->setObjectName(QStringLiteral("viewerMeta"));
    meta_bar = meta_bar_place_;
    layout->addWidget(strip_toggle);
    layout->addWidget(burst_extract_button);
    // The stretch of 1 takes up the free width and pushes the annotation toolbar to the right
    // edge. install_meta_bar gives the real bar the same stretch for that reason.
    layout->addWidget(meta_bar_place_, 1);
    layout->addWidget(build_annotation_toolbar());
    return header;
}

QWidget* FullView::build_annotation_toolbar()
{
    auto* toolbar = new QWidget(this);
    toolbar->setObjectName(QStringLiteral("annotationToolbar"));
    toolbar->setFixedHeight(24);
    toolbar->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    auto* layout = new QHBoxLayout(toolbar);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    const auto add = [&](const QString& tool, const QIcon& icon, const QString& tip, bool checkable) {
        auto* button = new QToolButton(toolbar);
        button->setObjectName(QStringLiteral("annotationTool"));
        button->setFixedSize(24, 24);
        button->setIconSize(QSize(16, 16));
        button->setIcon(icon);
        button->setToolTip(tip);
        button->setCheckable(checkable);
        button->setFocusPolicy(Qt::NoFocus);
        layout->addWidget(button);
        return button;
    };
    // The short ids become the keys of annotation_buttons and are the values handed to image_view
    // as its tool, so an id changed here must change wherever it is used, as in
    // toggle_annotations. The tips are stored untranslated and go through gettext when the buttons
    // are made.
    const struct {
        const char* tool;
        const char* color;
        const char* tip;
    } pens[] = {
        { "r", "#ef4444", "Рисовать красным" },
        { "y", "#facc15", "Рисовать жёлтым" },
        { "g", "#22c55e", "Рисовать зелёным" },
        { "b", "#3b82f6", "Рисовать синим" },
    };
    for (const auto& pen : pens)
        annotation_buttons.insert(QLatin1String(pen.tool),
                                  add(QLatin1String(pen.tool), pen_icon(QLatin1String(pen.color)), gettext(pen.tip), true));
    annotation_buttons.insert(QStringLiteral("erase"), add(QStringLiteral("erase"), fomantic_icon(QStringLiteral("eraser"), 16),
                                                           gettext("Стереть аннотацию"), true));
    annotation_buttons.insert(QStringLiteral("text"),
                              add(QStringLiteral("text"), text_tool_icon(), gettext("Текстовая метка"), true));
    // Recording is not a drawing tool: its button is not checkable and stays out of
    // annotation_buttons, so it gets no click handler below and the one-tool-at-a-time rule does
    // not touch it.
    record_tool_button = add(QStringLiteral("record"), fomantic_icon(QStringLiteral("microphone"), 16),
                             gettext("Записать аудиокомментарий"), false);
    for (auto tool = annotation_buttons.cbegin(); tool != annotation_buttons.cend(); ++tool)
        connect(tool.value(), &QToolButton::clicked, this,
                [this, id = tool.key()](bool checked) { _set_annotation_tool(id, checked); });
    return toolbar;
}

// An unchecked button means no tool, which travels as an empty string. With the red pen on, a
// click on yellow passes "y" and the loop then clears red; a second click on yellow passes an
// empty string and clears them all. The buttons compare with what the view reports, not with what
// was asked, so they cannot show a tool the view did not take.
void FullView::_set_annotation_tool(const QString& tool, bool checked)
{
    const QString active = checked ? tool : QString();
    if (record_popover)
        record_popover->hide();
    image_view->set_annotation_tool(active);
    // One tool at a time; the buttons only show the view's tool and never call back.
    for (auto button = annotation_buttons.cbegin(); button != annotation_buttons.cend(); ++button) {
        const QSignalBlocker blocker(button.value());
        button.value()->setChecked(!active.isEmpty() && button.key() == image_view->annotation_tool());
    }
}

// A finished operation also ends the tool, so the next one needs a new choice. The signal goes out
// first, which means directly connected receivers still run with the tool active.
void FullView::_complete_annotation_operation(const QVariantMap& operation)
{
    emit annotationOperation(operation);
    _set_annotation_tool(QString(), false);
}

// Switching on starts with the red pen. Switching off applies to whatever tool is active, the
// eraser and the text label included.
void FullView::toggle_annotations()
{
    if (image_view->annotation_tool().isEmpty())
        _set_annotation_tool(QStringLiteral("r"), true);
    else
        _set_annotation_tool(QString(), false);
}

// Everything made here starts hidden and without a position. The setters show a widget when it has
// something to say, and place_overlays gives those on the media panel their coordinates.
void FullView::build_overlays()
{
    counter_label = new QLabel(media_panel);
    counter_label->setObjectName(QStringLiteral("fullViewCounter"));
    counter_label->setAlignment(Qt::AlignCenter);
    counter_label->setTextFormat(Qt::PlainText);
    counter_label->hide();

    mark_indicator = new QToolButton(media_panel);
    mark_indicator->setObjectName(QStringLiteral("fullViewMarkIndicator"));
    mark_indicator->setFixedSize(MARK_INDICATOR_SIZE, MARK_INDICATOR_SIZE);
    mark_indicator->setFocusPolicy(Qt::NoFocus);
    mark_indicator->hide();
    connect(mark_indicator, &QToolButton::clicked, this, &FullView::markIndicatorRequested);

    face_filter_chip = new QFrame(media_panel);
    face_filter_chip->setObjectName(QStringLiteral("fullFaceFilterChip"));
    auto* chip_layout = new QHBoxLayout(face_filter_chip);
    chip_layout->setContentsMargins(5, 3, 4, 3);
    chip_layout->setSpacing(4);
    face_filter_avatar = new QLabel(face_filter_chip);
    face_filter_avatar->setFixedSize(26, 26);
    face_filter_avatar->setAlignment(Qt::AlignCenter);
    auto* clear = glyph_button(QStringLiteral("fullFaceFilterClear"), QStringLiteral("close"), 16, face_filter_chip);
    clear->setFixedSize(26, 26);
    clear->setIconSize(QSize(16, 16));
    clear->setAutoRaise(true);
    clear->setToolTip(gettext("Сбросить фильтр по лицу"));
    connect(clear, &QToolButton::clicked, this, &FullView::faceFilterClearRequested);
    chip_layout->addWidget(face_filter_avatar);
    chip_layout->addWidget(clear);
    face_filter_chip->hide();

    busy_loader = new QFrame(media_panel);
    busy_loader->setObjectName(QStringLiteral("faceSearchLoader"));
    busy_loader->setFixedSize(BUSY_LOADER_WIDTH, BUSY_LOADER_HEIGHT);
    auto* loader_layout = new QVBoxLayout(busy_loader);
    loader_layout->setContentsMargins(20, 12, 20, 12);
    loader_layout->setSpacing(7);
    busy_loader_text = new QLabel(gettext("Ищу похожие лица"), busy_loader);
    busy_loader_text->setObjectName(QStringLiteral("faceSearchLoaderText"));
    busy_loader_text->setAlignment(Qt::AlignHCenter);
    auto* progress = new QProgressBar(busy_loader);
    progress->setObjectName(QStringLiteral("faceSearchLoaderProgress"));
    // An empty range makes the bar run as a busy indicator, since the length of the search is not
    // known.
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    loader_layout->addWidget(busy_loader_text);
    loader_layout->addWidget(progress);
    busy_loader->hide();

    audio_toggle = new AudioToggleButton(media_panel);
    audio_toggle->setObjectName(QStringLiteral("audioToggle"));
    audio_toggle->setIcon(fomantic_icon(QStringLiteral("microphone"), 22));
    audio_toggle->setFocusPolicy(Qt::NoFocus);
    audio_toggle->setFixedSize(AUDIO_BUTTON_SIZE, AUDIO_BUTTON_SIZE);
    audio_toggle->setToolTip(gettext("Аудиокомментарий"));
    audio_toggle->hide();

    info_label = new QLabel(this);
    info_label->setObjectName(QStringLiteral("overlayLabel"));
    info_label->setTextFormat(Qt::PlainText);  // file names are never markup
    info_label->hide();

    error_label_ = new QLabel(media_panel);
    error_label_->setObjectName(QStringLiteral("fullViewError"));
    error_label_->setAlignment(Qt::AlignCenter);
    error_label_->setTextFormat(Qt::PlainText);
    error_label_->setWordWrap(true);
    error_label_->hide();
}

// A null bar or the one already installed changes nothing, so a repeated call does not connect the
// relays twice. A widget that is not a ViewerMetaBar still takes the place, but its requests are
// not relayed and it gets no metadata or comments.
void FullView::install_meta_bar(QWidget* bar)
{
    if (!bar || bar == meta_bar)
        return;
    // The page relays its bar's requests as its own.
    if (auto* marks = qobject_cast<ViewerMetaBar*>(bar)) {
        connect(marks, &ViewerMetaBar::ratingRequested, this, &FullView::ratingRequested);
        connect(marks, &ViewerMetaBar::colorRequested, this, &FullView::colorRequested);
        connect(marks, &ViewerMetaBar::quickMarkConfigured, this, &FullView::quickMarkConfigured);
        connect(marks, &ViewerMetaBar::autoAdvanceChanged, this, &FullView::autoAdvanceChanged);
        connect(marks, &ViewerMetaBar::commentSubmitted, this, &FullView::commentSubmitted);
    }
    auto* layout = static_cast<QHBoxLayout*>(strip_header->layout());
    // The index is read before the insertion, so the new bar lands exactly where the current one
    // sits, between the extract button and the annotation toolbar.
    const int index = layout->indexOf(meta_bar);
    layout->insertWidget(index, bar, 1);
    if (meta_bar == meta_bar_place_) {
        // Removing a widget from a layout neither hides nor deletes it, so the placeholder is
        // hidden explicitly or it would stay on screen at its old geometry.
        meta_bar_place_->hide();
        layout->removeWidget(meta_bar_place_);
    }
    meta_bar = bar;
}

// --- Strip level and orientation ---

void FullView::apply_strip_level()
{
    // The hidden level removes the panel with its header, the collapsed one keeps the header
    // alone, and the full one adds the photo strip. The method only mirrors _strip_level and
    // _vertical into the widgets and stores nothing, which lets the constructor and set_vertical
    // call it freely.
    strip_panel->setVisible(_strip_level != STRIP_HIDDEN);
    strip_header->setVisible(_strip_level != STRIP_HIDDEN);
    photo_strip->setVisible(_strip_level == STRIP_FULL);
    // At the other levels, or with the strip at the bottom, this panel would be an empty column
    // beside the stage.
    right_strip_panel->setVisible(_vertical && _strip_level == STRIP_FULL);
    const bool full = _strip_level == STRIP_FULL;
    strip_toggle->setIcon(fomantic_icon(full ? QStringLiteral("chevron-down") : QStringLiteral("chevron-up"), 12));
    strip_toggle->setToolTip(full ? gettext("Свернуть ленту превью") : gettext("Развернуть ленту превью"));
}

// The clamp runs before the comparison, so a step past either end counts as no change and writes
// no setting. The overlays are placed later because the layout has yet to give the media panel its
// new size.
void FullView::set_strip_level(int level)
{
    level = std::clamp(level, 0, 2);
    if (level == _strip_level)
        return;
    _strip_level = level;
    apply_strip_level();
    settings_->setValue(QStringLiteral("viewer_strip_level"), level);
    place_overlays_later();
}

// Stepping stops at the ends instead of wrapping: from level 0 a step of -1 is clamped back to 0
// and nothing happens.
void FullView::cycle_strip(int step)
{
    set_strip_level(_strip_level + step);
}

// Any level other than full goes to full, so a hidden strip opens completely and not just to its
// header.
void FullView::toggle_strip()
{
    set_strip_level(_strip_level == STRIP_FULL ? STRIP_COLLAPSED : STRIP_FULL);
}

// One strip object moves between the bottom and the right panel, so it does not have to be filled
// again. It leaves the old layout before joining the new one because a widget belongs to one
// layout at a time. apply_strip_level then settles which panel is visible.
void FullView::set_vertical(bool vertical)
{
    if (vertical == _vertical)
        return;
    _vertical = vertical;
    if (vertical) {
        strip_panel_layout_->removeWidget(photo_strip);
        photo_strip->set_orientation(true, true);
        right_strip_layout_->addWidget(photo_strip);
    } else {
        right_strip_layout_->removeWidget(photo_strip);
        photo_strip->set_orientation(false, false);
        strip_panel_layout_->addWidget(photo_strip);
    }
    series_strip->set_orientation(std::nullopt, vertical);
    series_panel->setFixedWidth(series_strip->width() + 2);
    apply_strip_level();
    place_overlays_later();
}

// --- Frames and zoom ---

void FullView::set_info_text(const QString& text)
{
    // The label is in no layout, so it has to be resized to its text by hand or longer names would
    // be cut off.
    info_label->setText(text);
    info_label->adjustSize();
}

void FullView::set_image(const DecodedImage& frame, bool fallback)
{
    // The comment of the item whose details are shown plays on when that item's first frame
    // comes: it may be started before, once its file answered.
    if ((!_path || !(*_path == frame.path)) && (!_audio_owner || !(*_audio_owner == frame.path)))
        stop_audio();
    stop_video();
    error_label_->hide();
    video_controls->hide();
    media_stack_->setCurrentWidget(image_view);
    _path = frame.path;
    _is_fallback = fallback;
    evaluate_mark_indicator();
    // The cache key identifies the image's pixel data, so the same image delivered again reuses
    // the pixmap and saves a conversion. show_error clears both the pixmap and the key, which
    // forces a new conversion afterwards.
    if (_preview_pixmap.isNull() || _preview_image_key != frame.image.cacheKey()) {
        _preview_pixmap = QPixmap::fromImage(frame.image);
        _preview_image_key = frame.image.cacheKey();
    }
    _pixmap = _preview_pixmap;
    // The size shown comes from the frame's own width and height fields, not from the decoded
    // image, so the two may differ. A 6000 by 4000 frame reads "name  ·  6000 × 4000", with the
    // preview suffix added for a fallback.
    QString info = media_name(frame.path) + QStringLiteral("  ·  ") + QString::number(frame.width)
        + QStringLiteral(" × ") + QString::number(frame.height);
    if (fallback)
        info += QStringLiteral("  -  preview");
    set_info_text(info);
    // While a zoom is requested the view keeps what it shows, because a new preview would replace
    // the enlarged picture. The preview is already stored, and reset_zoom hands it over when the
    // zoom ends.
    if (!image_view->zoom_requested())
        image_view->set_pixmap(_pixmap, true);
}

void FullView::clear_error()
{
    error_label_->hide();
}

void FullView::show_error(const MediaValue& media, const QString& message)
{
    // Taking over the path makes show_original drop an original that still arrives for the
    // previous item. The pixmaps are emptied as well, so the earlier picture neither stays behind
    // the message nor returns when a zoom is reset.
    _path = media;
    _pixmap = QPixmap();
    _preview_pixmap = QPixmap();
    _preview_image_key.reset();
    _is_fallback = false;
    if (image_view->zoom_requested())
        image_view->reset_zoom();
    image_view->set_pixmap(QPixmap(), true);
    error_label_->setText(media_name(media) + QLatin1Char('\n') + message);
    set_info_text(error_label_->text());
    // The label gets its geometry here because place_overlays handles it only once it is visible.
    // Both use the same 40-pixel margin.
    error_label_->setGeometry(media_panel->rect().adjusted(40, 40, -40, -40));
    error_label_->show();
    error_label_->raise();
}

void FullView::show_original(const DecodedImage& frame)
{
    // An original may arrive after the user has moved to another item or left the zoom. Such a
    // frame is dropped, as it would put the wrong picture on screen or enlarge one that should be
    // fitted.
    if (!_path || !(*_path == frame.path) || !image_view->zoom_requested())
        return;
    image_view->set_original_pixmap(QPixmap::fromImage(frame.image));
}

void FullView::zoom_pressed(const QPointF& position)
{
    if (_is_video || image_view->zoom_requested())
        return;
    // The zoom is requested before the signal goes out, because show_original refuses a frame
    // while no zoom is requested and a receiver could answer at once. The indicator is evaluated
    // in between, as it hides during a zoom.
    image_view->request_zoom(position, true);
    evaluate_mark_indicator();
    emit originalRequested(position);
}

void FullView::toggle_zoom()
{
    if (_is_video)
        return;
    if (image_view->zoom_requested()) {
        reset_zoom();
        return;
    }
    // Without a pointer there is no point to zoom at, so the view gets no position and the signal
    // carries an invalid QVariant instead of a QPointF.
    image_view->request_zoom(std::nullopt, false);
    evaluate_mark_indicator();
    emit originalRequested(QVariant());
}

void FullView::reset_zoom()
{
    // The view leaves the zoom first, because the indicator comes back only when no zoom is
    // requested.
    image_view->reset_zoom(_preview_pixmap);
    evaluate_mark_indicator();
}

void FullView::cancel_zoom()
{
    reset_zoom();
}

// --- Marks, counter and overlays ---

void FullView::set_metadata(const QVariantMap& detail, const QList<MediaValue>& paths)
{
    // An empty list means the shown item. If nothing is shown either, there are no targets and the
    // audio comment loses its owner. With several targets the first one owns the audio comment,
    // while the same detail is written to the entries of all of them in both strips.
    QList<MediaValue> targets = paths;
    if (targets.isEmpty() && _path)
        targets.append(*_path);
    _mark_detail = detail;
    evaluate_mark_indicator();
    // The owner is recorded even when its image has not come yet. set_image compares it with the
    // arriving frame to decide whether a running comment may go on.
    _audio_owner = targets.isEmpty() ? std::nullopt : std::optional<MediaValue>(targets.first());
    update_audio_comment(detail);
    image_view->set_annotations(detail.value(QStringLiteral("annotations")).toMap());
    if (auto* marks = qobject_cast<ViewerMetaBar*>(meta_bar))
        marks->set_metadata(detail, targets);
    for (const MediaValue& target : targets) {
        photo_strip->update_details(target, detail);
        series_strip->update_details(target, detail);
    }
}

void FullView::set_comment(const QString& text)
{
    if (auto* marks = qobject_cast<ViewerMetaBar*>(meta_bar))
        marks->set_comment(text);
}

void FullView::refresh_mark_indicator()
{
    // The last detail is kept in _mark_detail and the setting is read at each evaluation, so a
    // changed setting takes effect without new metadata.
    evaluate_mark_indicator();
}

// The indicator needs a rating above 0 or a colour label, a still image, no zoom and the setting,
// which is on by default. Rating 3 with "red" gives "★ 3" on red, rating 0 with "blue" an empty
// blue square, and rating 4 without a label "★ 4" on grey. A missing rating reads as 0.
void FullView::evaluate_mark_indicator()
{
    const int rating = _mark_detail.value(QStringLiteral("rating")).toInt();
    const QVariant label_value = _mark_detail.value(QStringLiteral("color_label"));
    const QString label = label_value.isNull() ? QString() : label_value.toString();
    const bool enabled = settings_->value(QStringLiteral("interface/show_full_view_mark_indicator"), true).toBool();
    const bool shown = !_is_video && !image_view->zoom_requested() && (rating > 0 || !label.isEmpty()) && enabled;
    if (!shown) {
        mark_indicator->hide();
        return;
    }
    mark_indicator->setText(rating > 0 ? QStringLiteral("★ ") + QString::number(rating) : QString());
    mark_indicator->setToolTip(gettext("Снять все метки"));
    mark_indicator->setStyleSheet(QStringLiteral("QToolButton#fullViewMarkIndicator { background: %1; }")
                                      .arg(label_color(label)));
    // Showing comes before placing because place_overlays skips an indicator that is not visible.
    // set_counter and set_face_filter keep the same order.
    mark_indicator->show();
    place_overlays();
}

void FullView::set_counter(const QString& text, bool visible)
{
    counter_label->setText(text);
    counter_label->adjustSize();
    counter_label->setVisible(visible);
    if (visible)
        place_overlays();
}

void FullView::set_face_filter(const QPixmap& avatar)
{
    // The avatar is fitted into the 26-pixel label without distortion: 52 × 26 becomes 26 × 13. A
    // null avatar is replaced by the user glyph, so the chip still shows that a filter is active.
    if (!avatar.isNull())
        face_filter_avatar->setPixmap(avatar.scaled(26, 26, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    else
        face_filter_avatar->setPixmap(fomantic_icon(QStringLiteral("user"), 13).pixmap(16, 16));
    face_filter_chip->adjustSize();
    face_filter_chip->show();
    place_overlays();
}

void FullView::clear_face_filter()
{
    face_filter_chip->hide();
}

// An empty text is the signal to hide the loader. It can be placed before it is shown because
// place_overlays moves the loader whether or not it is visible, so it does not appear first at an
// old position.
void FullView::set_busy_loading(const QString& text)
{
    if (text.isEmpty()) {
        busy_loader->hide();
        return;
    }
    busy_loader_text->setText(text);
    place_overlays();
    busy_loader->show();
    busy_loader->raise();
}

// This shares the one loader with set_busy_loading, so passing false also hides a message set
// there for something else.
void FullView::set_face_search_loading(bool loading)
{
    set_busy_loading(loading ? gettext("Ищу похожие лица") : QString());
}

// Coordinates are relative to media_panel. Overlays with an isVisible check are skipped while
// hidden and need a new call after being shown. Each one placed by a move is also raised, since
// otherwise the media stack or a sibling could cover it.
void FullView::place_overlays()
{
    const int w = media_panel->width();
    const int h = media_panel->height();
    if (counter_label->isVisible()) {
        counter_label->adjustSize();
        counter_label->move(12, 12);
        counter_label->raise();
    }
    if (mark_indicator->isVisible()) {
        mark_indicator->move(std::max(8, w - MARK_INDICATOR_SIZE - 12), 12);
        mark_indicator->raise();
    }
    if (face_filter_chip->isVisible()) {
        face_filter_chip->adjustSize();
        // The space of the mark indicator is kept free even when it is hidden, so the chip does
        // not jump. In a panel 1000 wide the indicator starts at 944; a chip 70 wide starts at 866
        // and ends at 936, 8 pixels before it. The lower bound of 8 keeps the left edge inside a
        // narrow panel.
        face_filter_chip->move(std::max(8, w - face_filter_chip->width() - MARK_INDICATOR_SIZE - 20), 12);
        face_filter_chip->raise();
    }
    busy_loader->move(std::max(0, (w - BUSY_LOADER_WIDTH) / 2), std::max(0, (h - BUSY_LOADER_HEIGHT) / 2));
    busy_loader->raise();
    if (audio_toggle->isVisible()) {
        audio_toggle->move(14, std::max(12, h - AUDIO_BUTTON_SIZE - 14));
        audio_toggle->raise();
    }
    if (error_label_->isVisible())
        error_label_->setGeometry(media_panel->rect().adjusted(40, 40, -40, -40));
}

// Several requests in one pass of the event loop become a single placement, which runs after the
// current handlers have returned. The flag is cleared before the work, so a request made during
// the placement schedules another one. With the page as the timer's context, the call is dropped
// if the page is destroyed first.
void FullView::place_overlays_later()
{
    if (overlays_pending_)
        return;
    overlays_pending_ = true;
    QTimer::singleShot(0, this, [this] {
        overlays_pending_ = false;
        place_video_controls();
        place_overlays();
    });
}

void FullView::resizeEvent(QResizeEvent* event)
{
    QFrame::resizeEvent(event);
    image_view->update();
    place_overlays_later();
}

bool FullView::eventFilter(QObject* watched, QEvent* event)
{
    // The watched widget already has its new size when the resize event arrives, so the placement
    // can run at once. The event is not consumed here and the widget still handles it.
    if ((watched == media_panel || (video_widget && watched == video_widget)) && event->type() == QEvent::Resize) {
        place_video_controls();
        place_overlays();
    }
    return QFrame::eventFilter(watched, event);
}

void FullView::apply_color_management()
{
    // The configuration is read through a newly opened settings object instead of settings_, which
    // is released at the end of the call. The method can be called again whenever the colour
    // settings change.
    std::unique_ptr<QSettings> fresh = application_settings();
    image_view->set_color_management(color_management_config(*fresh));
}

void FullView::begin_fast_resize()
{
    image_view->set_smooth(true);
}

void FullView::finish_fast_resize()
{
    image_view->set_smooth(true);
}

// --- Keyboard and mouse ---

void FullView::keyPressEvent(QKeyEvent* event)
{
    // The first matching branch wins, so the order sets the meaning of shared keys. Arrows pan a
    // zoomed image before they reach the series or the neighbours. Space plays a video, else the
    // audio comment, and goes to the next item only when there is neither. Up and Down without a
    // visible series panel fall through to the base class.
    const int key = event->key();
    const bool ctrl = event->modifiers() & Qt::ControlModifier;
    const bool arrow = key == Qt::Key_Left || key == Qt::Key_Right || key == Qt::Key_Up || key == Qt::Key_Down;
    // Only copy, cut and paste look at Ctrl. The later branches ignore it, so Ctrl with Right
    // still goes to the next item.
    if (ctrl && key == Qt::Key_C)
        emit copyRequested();
    else if (ctrl && key == Qt::Key_X)
        emit cutRequested();
    else if (ctrl && key == Qt::Key_V)
        emit pasteRequested();
    else if (key == Qt::Key_Escape || key == Qt::Key_Return || key == Qt::Key_Enter)
        emit exitRequested();
    else if (key == Qt::Key_Delete)
        emit deleteRequested(event->modifiers() & Qt::ShiftModifier);
    else if (key == Qt::Key_Z)
        toggle_zoom();
    else if (arrow && image_view->zoomed())
        image_view->pan_key(key);
    else if (key == Qt::Key_Down && series_panel->isVisible())
        _move_series(1);
    else if (key == Qt::Key_Up && series_panel->isVisible())
        _move_series(-1);
    else if (key == Qt::Key_Space && _is_video)
        _toggle_video_playback();
    else if (key == Qt::Key_Space && !audio_path.isEmpty())
        _toggle_audio();
    else if (key == Qt::Key_Right || key == Qt::Key_Space)
        emit nextRequested();
    else if (key == Qt::Key_Left || key == Qt::Key_Backspace)
        emit previousRequested();
    else {
        // The base class ignores a key it does not use, which lets the event travel on to the
        // parent widget. The early return keeps it from being accepted below.
        QFrame::keyPressEvent(event);
        return;
    }
    event->accept();
}

void FullView::mouseDoubleClickEvent(QMouseEvent* event)
{
    // Accepting the event keeps the parent widgets from also reacting to the double click.
    event->accept();
    emit exitRequested();
}

// --- Strips, series, burst frame and faces ---

void FullView::set_navigation(const QList<MediaValue>& strip_paths, const std::optional<MediaValue>& current,
                              const StripDetails& details, const StripPreviews& previews,
                              const QList<MediaValue>& series, int view_generation,
                              const std::optional<MediaValue>& series_current,
                              const std::optional<StripSeriesCards>& strip_series_cards, bool show_series_strip)
{
    const std::optional<MediaValue> series_target = series_current ? series_current : current;
    // The photo strip is filled again only when the view generation or the list differs. Otherwise
    // its items stay and just the current entry, the given previews and the series cards are
    // updated; details are passed on only with a refill, and later changes to them come through
    // set_metadata.
    if (view_generation != _photo_generation || strip_paths != photo_strip->paths()) {
        photo_strip->set_paths(strip_paths, current, details, previews, strip_series_cards);
        _photo_generation = view_generation;
    } else {
        photo_strip->set_current(current);
        for (const auto& [media, image] : previews)
            photo_strip->update_preview(media, image);
        if (strip_series_cards)
            for (const auto& [media, card] : *strip_series_cards)
                if (QListWidgetItem* item = photo_strip->item_for_path(media))
                    item->setData(SERIES_ROLE, card);
    }
    // The first entry of a series is its leader and the others are members: of three entries,
    // index 0 is marked expanded and 1 and 2 are marked member. A series of one gets no cards, and
    // its panel stays hidden even when the caller asks for it.
    StripSeriesCards cards;
    if (series.size() > 1)
        for (int index = 0; index < series.size(); ++index)
            cards[series[index]] = QVariantMap { { QStringLiteral("expanded"), index == 0 },
                                                 { QStringLiteral("member"), index != 0 } };
    series_strip->set_paths(series, series_target, details, previews, cards);
    _series_paths = series;
    series_panel->setVisible(show_series_strip && series.size() > 1);
    update_series_buttons(series_target);
}

void FullView::update_preview(const MediaValue& media, const QImage& image)
{
    // One item can be in both strips at once, so both are told about its preview.
    photo_strip->update_preview(media, image);
    series_strip->update_preview(media, image);
}

void FullView::update_series_buttons(const std::optional<MediaValue>& current)
{
    // In a series of three, index 0 enables only the down button, index 1 both and index 2 only
    // up. With no current item, or one outside the series, the index is -1 and both are off.
    const int index = current ? int(_series_paths.indexOf(*current)) : -1;
    series_up->setEnabled(index > 0);
    series_down->setEnabled(index >= 0 && index < _series_paths.size() - 1);
}

// The step starts from the strip's selected entry, not from the shown image, so quick repeated
// presses move on without waiting for a picture. Without a usable selection, a step down picks the
// first member and a step up the last. A step past either end does nothing.
void FullView::_move_series(int step)
{
    if (_series_paths.isEmpty())
        return;
    const QListWidgetItem* selected = series_strip->currentItem();
    const std::optional<MediaValue> media = selected ? media_value(selected->data(MEDIA_ROLE)) : std::nullopt;
    const int index = media ? int(_series_paths.indexOf(*media)) : -1;
    const int target = index >= 0 ? index + step : (step > 0 ? 0 : int(_series_paths.size()) - 1);
    if (target < 0 || target >= _series_paths.size())
        return;
    QListWidgetItem* item = series_strip->item_for_path(_series_paths[target]);
    if (!item)
        return;
    // The selection moves before the request is sent, so the next step already counts from the new
    // member.
    series_strip->setCurrentItem(item);
    series_strip->scrollToItem(item, QAbstractItemView::EnsureVisible);
    update_series_buttons(_series_paths[target]);
    emit pathRequested(_series_paths[target]);
}

void FullView::set_burst_extract_state(bool visible, bool extracted)
{
    // Button and shortcut action switch together, so the X key cannot work where the button is not
    // offered. Icon and tip are left alone when hidden, since the next call that shows the button
    // sets them again.
    burst_extract_button->setVisible(visible);
    burst_extract_button->setEnabled(visible);
    burst_extract_action->setEnabled(visible);
    if (!visible)
        return;
    burst_extract_button->setIcon(fomantic_icon(extracted ? QStringLiteral("trash") : QStringLiteral("download"), 13));
    burst_extract_button->setToolTip(extracted ? gettext("Удалить извлечённый кадр RAW Burst (X)")
                                               : gettext("Извлечь кадр RAW Burst (X)"));
}

void FullView::_request_burst_extract()
{
    // The button and the X key both end here. isHidden is true only for a widget hidden itself,
    // not for one inside a hidden parent, so X still works when the whole strip header is hidden.
    if (burst_extract_button->isEnabled() && !burst_extract_button->isHidden())
        emit burstExtractRequested();
}

void FullView::set_faces(const QVariantList& faces)
{
    image_view->set_faces(faces);
}

QPixmap FullView::face_avatar(const QVariantMap& face, int size) const
{
    return image_view->face_avatar(face, size);
}

void FullView::_show_face_actions(const QVariantMap& face, const QPoint& position)
{
    auto* menu = new QMenu(window());
    menu->setObjectName(QStringLiteral("faceActionMenu"));
    // The menu is opened with popup, which returns at once, so it has to delete itself on closing.
    // The lambdas below hold their own copy of the face, as the reference passed in may be gone by
    // the time of a click.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    auto* column = new QWidget(menu);
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(5, 5, 5, 5);
    layout->setSpacing(5);
    auto* show = new QPushButton(fomantic_icon(QStringLiteral("images"), 14), gettext("Показать фото с этим лицом"), column);
    auto* add = new QPushButton(fomantic_icon(QStringLiteral("plus"), 14), gettext("Добавить лицо в набор"), column);
    for (QPushButton* button : { show, add }) {
        button->setObjectName(QStringLiteral("faceActionButton"));
        button->setFixedWidth(250);
        layout->addWidget(button);
    }
    // These are plain buttons inside a widget action, so a click does not close the menu as a
    // normal entry would and each handler closes it itself.
    connect(show, &QPushButton::clicked, this, [this, menu, face] {
        emit faceShowRequested(face);
        menu->close();
    });
    connect(add, &QPushButton::clicked, this, [this, menu, face] {
        // Closing only schedules the deletion, so the handler can still emit afterwards. Receivers
        // of this signal run with the menu already off the screen.
        menu->close();
        emit faceAddRequested(face);
    });
    auto* entry = new QWidgetAction(menu);
    // The widget action takes ownership of the column and belongs to the menu, so the buttons are
    // deleted along with it.
    entry->setDefaultWidget(column);
    menu->addAction(entry);
    menu->popup(image_view->mapToGlobal(position));
}

} // namespace tsm
