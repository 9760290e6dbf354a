/*
 * Shows one photo, either fitted to the widget or zoomed to its original pixels, with annotations,
 * a face outline and a spinner on top. A zoom takes two steps: request_zoom notes the wish and
 * starts the spinner, and set_original_pixmap switches the view once the original has arrived;
 * reset_zoom ends both states. Painting, hit tests and annotation editing all go through
 * image_rect, so they agree on where the photo lies. Colour conversion happens at paint time and
 * is cached under keys that include the pixmap and the colour settings. Annotation edits are
 * emitted as operations, not applied here; the result comes back through set_annotations.
 */
#include "viewer/full_image_view.h"

#include "shell/json_lines.h"
#include "shell/settings.h"
#include "shell/ui/theme.h"
#include "viewer/annotations.h"

#include <QEnterEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QSettings>
#include <QWheelEvent>

#include <cmath>
#include <utility>

namespace tsm {

namespace {

constexpr int SPINNER_INTERVAL_MS = 50;
constexpr int CURSOR_HIDE_MS = 2000;
// A fraction of the image, not of the widget: on an original 6000 pixels wide one key press moves
// the centre by 300 pixels.
constexpr double PAN_KEY_STEP = 0.05;
// Qt reports wheel angles in eighths of a degree, so 120 is the usual 15 degree notch.
constexpr int WHEEL_NOTCH = 120;

// Nearest whole number, halves to even.
int round_even(double value)
{
    return int(std::nearbyint(value));
}

// (x, y, width, height) of a face's box when all four are numbers.
std::optional<QRectF> face_fractions(const QVariantMap& face)
{
    const QVariantMap box = face.value(QStringLiteral("bbox")).toMap();
    const QVariant x = box.value(QStringLiteral("x"));
    const QVariant y = box.value(QStringLiteral("y"));
    const QVariant w = box.value(QStringLiteral("width"));
    const QVariant h = box.value(QStringLiteral("height"));
    if (!json_number(x) || !json_number(y) || !json_number(w) || !json_number(h))
        return std::nullopt;
    return QRectF(x.toDouble(), y.toDouble(), w.toDouble(), h.toDouble());
}

QCursor glyph_cursor(const QString& glyph)
{
    // The hot spot is the middle of the 20 pixel glyph. A glyph that gives no pixmap falls back to
    // the arrow, so the pointer never vanishes by accident.
    const QPixmap pixmap = fomantic_icon(glyph, 20).pixmap(20, 20);
    return pixmap.isNull() ? QCursor(Qt::ArrowCursor) : QCursor(pixmap, 10, 10);
}

} // namespace

// Centres the source in the bounds at the largest scale that shows all of it, enlarging small
// images too. For 6000x4000 in 1920x1080 the scale is min(0.32, 0.27), which gives 1620x1080 at
// left 150. Sides are at least 1, so a very thin panorama still has a rectangle; an empty source
// or empty bounds give an empty one.
QRect fit_rect(const QSize& source, const QSize& bounds)
{
    if (source.width() <= 0 || source.height() <= 0 || bounds.width() <= 0 || bounds.height() <= 0)
        return {};
    const double scale = std::min(double(bounds.width()) / source.width(), double(bounds.height()) / source.height());
    const int width = std::max(1, round_even(source.width() * scale));
    const int height = std::max(1, round_even(source.height() * scale));
    const auto floor_half = [](int value) { return int(std::floor(value / 2.0)); };
    return QRect(floor_half(bounds.width() - width), floor_half(bounds.height() - height), width, height);
}

// Face boxes are stored as fractions of the image, so the same box fits the preview, the original
// and every zoom state. An incomplete box gives an empty rectangle, which contains no point and is
// not drawn.
QRectF face_box_on(const QVariantMap& face, const QRectF& image_rect)
{
    const std::optional<QRectF> box = face_fractions(face);
    if (!box || image_rect.isEmpty())
        return {};
    return QRectF(image_rect.left() + box->x() * image_rect.width(), image_rect.top() + box->y() * image_rect.height(),
                  box->width() * image_rect.width(), box->height() * image_rect.height());
}

// Picks the image fraction to centre a zoom on: the largest face if faces are wanted, else the
// anchor, else the middle. The anchor counts only inside the fitted photo: with a fit of 1620
// pixels starting at x 150, a click at x 555 gives (555 - 150) / 1620 = 0.25.
QPointF zoom_focus(const QVariantList& faces, bool use_faces, const std::optional<QPointF>& anchor,
                   const QSize& image_size, const QSize& widget_size)
{
    if (use_faces) {
        std::optional<QRectF> best;
        for (const QVariant& face : faces) {
            const std::optional<QRectF> box = face_fractions(face.toMap());
            if (box && (!best || box->width() * box->height() > best->width() * best->height()))
                best = box;
        }
        if (best)
            return QPointF(best->x() + best->width() / 2, best->y() + best->height() / 2);
    }
    if (anchor) {
        const QRect fit = fit_rect(image_size, widget_size);
        if (!fit.isEmpty() && fit.contains(anchor->toPoint()))
            return QPointF((anchor->x() - fit.left()) / fit.width(), (anchor->y() - fit.top()) / fit.height());
    }
    return QPointF(0.5, 0.5);
}

// Keeps the centre far enough from the edges that no empty border shows. A widget 1000 wide over
// an image 4000 wide allows 0.125 to 0.875. An image smaller than the widget gets a margin of 0.5,
// which leaves 0.5 as the only centre.
QPointF clamp_view_center(const QPointF& center, const QSize& image_size, const QSize& widget_size)
{
    const double hx = std::min(0.5, double(widget_size.width()) / std::max(1, image_size.width()) / 2);
    const double hy = std::min(0.5, double(widget_size.height()) / std::max(1, image_size.height()) / 2);
    return QPointF(std::clamp(center.x(), hx, 1 - hx), std::clamp(center.y(), hy, 1 - hy));
}

FullImageView::FullImageView(QWidget* parent)
    : QWidget(parent)
{
    setMinimumSize(1, 1);
    setAutoFillBackground(false);
    // Qt does not clear the background with this attribute, so paintEvent has to fill the whole
    // widget itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // Without tracking, moves would arrive only while a button is held, and neither face hovering
    // nor the return of the hidden cursor would work.
    setMouseTracking(true);
    spinner_timer_.setInterval(SPINNER_INTERVAL_MS);
    connect(&spinner_timer_, &QTimer::timeout, this, [this] {
        // At 24 degrees per tick of 50 ms a full turn takes 15 ticks, or 750 ms.
        spinner_angle_ = (spinner_angle_ + 24) % 360;
        update();
    });
    cursor_timer_.setSingleShot(true);
    cursor_timer_.setInterval(CURSOR_HIDE_MS);
    connect(&cursor_timer_, &QTimer::timeout, this, [this] {
        cursor_hidden_ = true;
        setCursor(Qt::BlankCursor);
    });
    set_zoom_cursor();
}

// Leaves the zoom state and the centre alone. The caches need no reset, because their keys hold
// the pixmap's cache key and a different pixmap misses them.
void FullImageView::set_pixmap(const QPixmap& pixmap, bool smooth)
{
    pixmap_ = pixmap;
    smooth_ = smooth;
    update();
}

void FullImageView::set_smooth(bool smooth)
{
    if (smooth_ == smooth)
        return;
    smooth_ = smooth;
    update();
}

void FullImageView::set_color_management(const ColorManagementConfig& config)
{
    color_config_ = config;
    refresh_display_profile();
    drop_color_caches();
    update();
}

void FullImageView::drop_color_caches()
{
    fitted_ = QPixmap();
    fitted_key_.reset();
    region_ = QPixmap();
    region_key_.reset();
}

// Records the screen along with the profile, so that color_transform can tell when the widget has
// moved to another one. There is no profile when management is off or the system converts the
// colours itself, since a second conversion would shift them.
void FullImageView::refresh_display_profile()
{
    profile_screen_ = screen();
    profile_read_ = true;
    if (!color_config_.enabled || os_manages_display_color(profile_screen_))
        profile_.reset();
    else
        profile_ = display_profile_bytes(profile_screen_, color_config_);
}

FullImageView::ColorSignature FullImageView::color_signature() const
{
    // Length and hash stand for the profile's bytes, which keeps the cache keys small and quick to
    // compare.
    const qsizetype length = profile_ ? profile_->size() : 0;
    const size_t hash = profile_ ? qHash(*profile_) : 0;
    return { color_config_.enabled, color_config_.intent, color_config_.black_point_compensation,
             color_config_.manual_profile_path, length, hash };
}

DisplayTransformPtr FullImageView::color_transform()
{
    // The profile is read on first use and again after a change of screen. Both caches are dropped
    // then, as they hold pixels converted for the previous display.
    if (color_config_.enabled && (!profile_read_ || screen() != profile_screen_)) {
        refresh_display_profile();
        drop_color_caches();
    }
    return srgb_to_display_transform(profile_, color_config_);
}

// Where the photo lies in widget coordinates; when zoomed, usually larger than the widget and
// partly at negative positions. With a widget 1000 wide, an image 4000 wide and centre 0.5, left
// is 500 - 2000 = -1500.
QRect FullImageView::image_rect()
{
    if (pixmap_.isNull())
        return {};
    if (!zoomed_)
        return fit_rect(pixmap_.size(), size());
    // The clamped centre is stored, not just used, so a resized widget corrects it on the next
    // paint or hit test.
    center_ = clamp_view_center(center_, pixmap_.size(), size());
    return QRect(round_even(width() / 2.0 - center_.x() * pixmap_.width()),
                 round_even(height() / 2.0 - center_.y() * pixmap_.height()), pixmap_.width(), pixmap_.height());
}

// Scales the pixmap to device pixels and converts its colours, once per key. A target of 810x540
// at ratio 1.5 is built as 1215x810 and drawn at its logical size.
QPixmap FullImageView::fitted_for(const QSize& target)
{
    const qreal dpr = devicePixelRatioF();
    const QSize device(round_even(target.width() * dpr), round_even(target.height() * dpr));
    // Has to come before the key: this call may reload the profile, and the key's colour signature
    // is taken from it.
    const DisplayTransformPtr transform = color_transform();
    const FittedKey key { pixmap_.cacheKey(), device.width(), device.height(), smooth_, color_signature() };
    if (fitted_key_ == key)
        return fitted_;
    QPixmap copy = pixmap_.size() == device
        ? pixmap_
        : pixmap_.scaled(device, Qt::IgnoreAspectRatio, smooth_ ? Qt::SmoothTransformation : Qt::FastTransformation);
    copy.setDevicePixelRatio(dpr);
    if (transform) {
        copy = QPixmap::fromImage(apply_transform_to_qimage(copy.toImage(), transform));
        // Set again because the converted pixmap is a new one; with another ratio it would not
        // match the logical target.
        copy.setDevicePixelRatio(dpr);
    }
    fitted_ = copy;
    fitted_key_ = key;
    ++fitted_builds_;
    return fitted_;
}

// Draws the original at one image pixel per logical pixel. Without a transform the painter clips
// the full pixmap; with one, only the visible part is cut out and converted, so the cost follows
// the widget's size and not the photo's.
void FullImageView::draw_zoomed(QPainter& painter, const QRect& target)
{
    const DisplayTransformPtr transform = color_transform();
    if (!transform) {
        painter.drawPixmap(target.topLeft(), pixmap_);
        return;
    }
    const QRect visible = target.intersected(rect());
    if (visible.isEmpty())
        return;
    // The visible part in the pixmap's own coordinates: a target starting at -1500 in a widget
    // 1000 wide gives columns 1500 to 2499.
    const QRect source = QRect(visible.left() - target.left(), visible.top() - target.top(), visible.width(),
                               visible.height())
                             .intersected(pixmap_.rect());
    if (source.isEmpty())
        return;
    const RegionKey key { pixmap_.cacheKey(), source.left(), source.top(), source.width(), source.height(),
                          color_signature() };
    // A repaint without movement, such as a hover change, reuses the region. Each pan changes the
    // source rectangle and converts anew.
    if (region_key_ != key) {
        region_ = QPixmap::fromImage(apply_transform_to_qimage(pixmap_.copy(source).toImage(), transform));
        region_key_ = key;
        ++region_builds_;
    }
    painter.drawPixmap(target.left() + source.left(), target.top() + source.top(), region_);
}

void FullImageView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0x10, 0x10, 0x10));
    if (pixmap_.isNull())
        return;
    const QRect target = image_rect();
    if (zoomed_)
        draw_zoomed(painter, target);
    else if (!target.isEmpty())
        painter.drawPixmap(target, fitted_for(target.size()));
    // Drawn after the photo and before the spinner and the face outline, which stay on top.
    _draw_annotations(painter, target);
    if (zoom_requested_ && !zoomed_) {
        painter.setRenderHint(QPainter::Antialiasing);
        QPen pen(QColor(235, 235, 235), 3);
        pen.setCapStyle(Qt::RoundCap);
        painter.setPen(pen);
        const QRect spinner(width() / 2 - 16, height() / 2 - 16, 32, 32);
        // Qt takes arc angles in sixteenths of a degree, so the arc spans 4000 / 16 = 250 degrees
        // and the start is scaled by 16.
        painter.drawArc(spinner, spinner_angle_ * 16, 4000);
    }
    if (annotation_tool_.isEmpty() && hovered_ >= 0 && hovered_ < faces_.size()) {
        const QRectF box = face_box_on(faces_[hovered_].toMap(), target);
        if (!box.isEmpty()) {
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(QPen(QColor(138, 180, 248, 242), 2));
            painter.setBrush(Qt::NoBrush);
            painter.drawRoundedRect(box, 4, 4);
        }
    }
}

// Only notes the request; the current pixmap stays in place under the spinner. The position is
// kept in widget coordinates and turned into an image fraction when the original arrives.
void FullImageView::request_zoom(const std::optional<QPointF>& position, bool temporary)
{
    zoom_requested_ = true;
    temporary_zoom_ = temporary;
    anchor_ = position;
    spinner_timer_.start();
    setCursor(Qt::BlankCursor);
    update();
}

void FullImageView::set_original_pixmap(const QPixmap& pixmap)
{
    // An original that arrives after reset_zoom finds no request and is dropped, so it cannot zoom
    // a view the user has already left.
    if (pixmap.isNull() || !zoom_requested_)
        return;
    pixmap_ = pixmap;
    zoomed_ = true;
    fitted_ = QPixmap();
    fitted_key_.reset();
    spinner_timer_.stop();
    std::unique_ptr<QSettings> settings = application_settings();
    const bool use_faces = settings->value(QStringLiteral("interface/zoom_focus_face"), true).toBool();
    center_ = clamp_view_center(zoom_focus(faces_, use_faces, anchor_, pixmap_.size(), size()), pixmap_.size(), size());
    // If the button is still down from the press that asked for the zoom, the drag goes on from
    // this centre, measured from the press position.
    if (drag_position_)
        drag_start_center_ = center_;
    update_cursor();
    update();
}

// Ends a zoom as well as a request still waiting for its original. With a null preview the current
// pixmap stays and is shown fitted.
void FullImageView::reset_zoom(const QPixmap& preview)
{
    zoomed_ = false;
    zoom_requested_ = false;
    temporary_zoom_ = false;
    anchor_.reset();
    drag_position_.reset();
    drag_start_center_.reset();
    spinner_timer_.stop();
    if (!preview.isNull())
        pixmap_ = preview;
    // request_zoom blanked the cursor, so it is restored here, unless it was hidden for
    // inactivity; then the next mouse movement brings it back.
    if (!cursor_hidden_)
        set_zoom_cursor();
    update();
}

void FullImageView::pan_key(int key)
{
    if (!zoomed_)
        return;
    QPointF step;
    switch (key) {
    case Qt::Key_Left: step = { -PAN_KEY_STEP, 0 }; break;
    case Qt::Key_Right: step = { PAN_KEY_STEP, 0 }; break;
    case Qt::Key_Up: step = { 0, -PAN_KEY_STEP }; break;
    case Qt::Key_Down: step = { 0, PAN_KEY_STEP }; break;
    default: return;
    }
    center_ = clamp_view_center(center_ + step, pixmap_.size(), size());
    update();
}

void FullImageView::set_faces(const QVariantList& faces)
{
    faces_.clear();
    // Entries that are not maps are left out, so an index into faces_ may differ from the caller's
    // list. faceClicked therefore passes the face itself instead of an index.
    for (const QVariant& face : faces)
        if (face.typeId() == QMetaType::QVariantMap)
            faces_.append(face);
    // The old index could point at a different face in the new list.
    hovered_ = -1;
    update();
}

QPixmap FullImageView::face_avatar(const QVariantMap& face, int size) const
{
    return pixmap_.isNull() ? QPixmap() : face_avatar_from_pixmap(pixmap_, face, size);
}

// Cuts the face out of the pixmap and paints it into a transparent square with a circular clip.
// The result is null when the box is incomplete or lies wholly outside the picture.
QPixmap FullImageView::face_avatar_from_pixmap(const QPixmap& pixmap, const QVariantMap& face, int size)
{
    if (pixmap.isNull() || size <= 0)
        return {};
    const std::optional<QRectF> box = face_fractions(face);
    if (!box)
        return {};
    const QRectF fractional(box->x() * pixmap.width(), box->y() * pixmap.height(), box->width() * pixmap.width(),
                            box->height() * pixmap.height());
    // Aligning grows the box outward to whole pixels, and the intersection then cuts off what
    // reaches past the picture's edge.
    const QRect source = fractional.toAlignedRect().intersected(pixmap.rect());
    if (source.isEmpty())
        return {};
    // Expanding fills the square in both directions: a 100x200 cut at size 50 becomes 50x100, and
    // drawing it from the top left shows its upper half.
    const QPixmap region = pixmap.copy(source).scaled(size, size, Qt::KeepAspectRatioByExpanding,
                                                      Qt::SmoothTransformation);
    QPixmap avatar(size, size);
    avatar.fill(Qt::transparent);
    QPainter painter(&avatar);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath circle;
    circle.addEllipse(QRectF(0, 0, size, size));
    painter.setClipPath(circle);
    painter.drawPixmap(0, 0, region);
    return avatar;
}

// Index of the first face in list order whose box holds the point, or -1. An active annotation
// tool turns faces off, so that drawing across one neither highlights nor clicks it.
int FullImageView::face_at(const QPointF& point)
{
    if (!annotation_tool_.isEmpty() || pixmap_.isNull())
        return -1;
    const QRect target = image_rect();
    for (int index = 0; index < faces_.size(); ++index)
        if (face_box_on(faces_[index].toMap(), target).contains(point))
            return index;
    return -1;
}

void FullImageView::note_mouse_activity()
{
    // Cleared first, because update_cursor does nothing while the cursor counts as hidden.
    cursor_hidden_ = false;
    update_cursor();
    cursor_timer_.start();
}

void FullImageView::set_zoom_cursor()
{
    // Built on the first call and not at program start, since pixmaps need a running GUI
    // application.
    static const QCursor zoom = glyph_cursor(QStringLiteral("zoom"));
    setCursor(zoom);
}

// The first match wins: a waiting zoom, then the tool, then a hovered face, then the magnifier.
// While the cursor is hidden nothing is changed, so a state change alone does not bring it back.
void FullImageView::update_cursor()
{
    if (cursor_hidden_)
        return;
    static const QString pens = QStringLiteral("rygb");
    if (zoom_requested_ && !zoomed_)
        setCursor(Qt::BlankCursor);
    else if (annotation_tool_.size() == 1 && pens.contains(annotation_tool_))
        setCursor(Qt::CrossCursor);
    else if (annotation_tool_ == QLatin1String("erase")) {
        static const QCursor eraser = glyph_cursor(QStringLiteral("eraser"));
        setCursor(eraser);
    } else if (annotation_tool_ == QLatin1String("text"))
        setCursor(Qt::IBeamCursor);
    else if (hovered_ >= 0)
        setCursor(Qt::PointingHandCursor);
    else
        set_zoom_cursor();
}

// Needs drag_position_ to be set. The offset is measured from the press and not from the last
// move, so rounding does not add up. The sign is reversed because the photo follows the pointer:
// dragging right by a quarter of the widget lowers the centre's x by 0.25.
void FullImageView::pan_by_drag(const QPointF& point)
{
    const QPointF start = drag_start_center_.value_or(center_);
    const QPointF moved = point - *drag_position_;
    center_ = clamp_view_center(QPointF(start.x() - moved.x() / std::max(1, width()),
                                        start.y() - moved.y() / std::max(1, height())),
                                pixmap_.size(), size());
    update();
}

void FullImageView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    note_mouse_activity();
    event->accept();
    // Annotations get the press first, then faces, and only what is left starts a pan or a zoom.
    if (annotation_press(event->position()))
        return;
    // A press on a face starts neither, since the release reports the click.
    if (face_at(event->position()) >= 0)
        return;
    drag_position_ = event->position();
    if (zoomed_) {
        drag_start_center_ = center_;
        return;
    }
    // There is no centre to drag from before the original arrives; set_original_pixmap fills it in
    // if the button is still down.
    drag_start_center_.reset();
    emit zoomPressed(event->position());
}

void FullImageView::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    note_mouse_activity();
    drag_position_.reset();
    if (stroke_) {
        event->accept();
        // The stroke is taken out before the signal goes out, so a slot that calls back into the
        // view finds no stroke in progress.
        const QList<QPoint> points = *std::exchange(stroke_, std::nullopt);
        // A click without movement leaves a single point and adds nothing.
        if (points.size() >= 2)
            emit annotationOperation({ { QStringLiteral("kind"), QStringLiteral("add") },
                { QStringLiteral("item"),
                    QVariantMap { { QStringLiteral("id"), new_annotation_id() }, { QStringLiteral("t"), QStringLiteral("s") },
                        { QStringLiteral("c"), annotation_tool_ }, { QStringLiteral("p"), encode_annotation_points(points) } } } });
        update();
        return;
    }
    // Checked before the faces, so letting go over a face ends the temporary zoom and does not
    // count as a click on it.
    if (temporary_zoom_) {
        event->accept();
        emit zoomReleased();
        return;
    }
    const int face = face_at(event->position());
    if (face >= 0) {
        event->accept();
        emit faceClicked(faces_[face].toMap(), event->position().toPoint());
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

void FullImageView::mouseMoveEvent(QMouseEvent* event)
{
    note_mouse_activity();
    if (stroke_) {
        // The stroke owns the pointer until release, also outside the image.
        if (const std::optional<QPoint> point = _annotation_point(event->position()); point && *point != stroke_->last()) {
            stroke_->append(*point);
            update();
        }
        return;
    }
    if (zoomed_ && drag_position_ && !pixmap_.isNull()) {
        pan_by_drag(event->position());
        return;
    }
    const int face = face_at(event->position());
    if (face != hovered_) {
        hovered_ = face;
        update_cursor();
        update();
    }
    QWidget::mouseMoveEvent(event);
}

void FullImageView::set_annotation_tool(const QString& tool)
{
    annotation_tool_ = normalized_annotation_tool(tool);
    stroke_.reset();
    // face_at reports no face under a tool, so a highlight from before has to go as well.
    if (!annotation_tool_.isEmpty())
        hovered_ = -1;
    update_cursor();
    update();
}

// Replaces the whole document and drops a stroke in progress. An open label editor keeps its own
// copy of the label and stays open.
void FullImageView::set_annotations(const QVariantMap& document)
{
    annotations_ = document;
    stroke_.reset();
    update();
}

std::optional<QPoint> FullImageView::_annotation_point(const QPointF& pointer)
{
    return annotation_point(image_rect(), pointer);
}

int FullImageView::_annotation_item_at(const QPoint& point) const
{
    return annotation_item_at(annotations_, point);
}

int FullImageView::_text_annotation_at_position(const QPointF& pointer)
{
    return annotation_label_at(annotations_, image_rect(), font(), pointer);
}

// Returns true when the press is used up and must not pan or zoom. A drawn label is tested first,
// because its text can be hit away from its anchor point. Inside the photo an active tool uses up
// each press, even an eraser that hits nothing; without a tool only a text item does.
bool FullImageView::annotation_press(const QPointF& position)
{
    const QVariantList items = annotations_.value(QStringLiteral("i")).toList();
    if (const int label = _text_annotation_at_position(position); label >= 0) {
        const QVariantMap item = items.value(label).toMap();
        _edit_annotation_text(item, annotation_label_anchor(item).value_or(QPointF()));
        update();
        return true;
    }
    const std::optional<QPoint> point = _annotation_point(position);
    if (!point)
        return false;
    if (!annotation_tool_.isEmpty()) {
        if (annotation_tool_ == QLatin1String("erase")) {
            if (const int hit = _annotation_item_at(*point); hit >= 0)
                emit annotationOperation({ { QStringLiteral("kind"), QStringLiteral("delete") },
                    { QStringLiteral("id"), annotation_item_id(items.value(hit).toMap()) } });
        } else if (annotation_tool_ == QLatin1String("text")) {
            // The new label carries no id, which is how _finish_annotation_text_edit later tells
            // an add from an update.
            _edit_annotation_text({ { QStringLiteral("t"), QStringLiteral("t") }, { QStringLiteral("x"), QString() },
                                    { QStringLiteral("a"), point->x() }, { QStringLiteral("b"), point->y() } },
                                  *point);
        } else {
            stroke_ = QList<QPoint> { *point };
        }
        update();
        return true;
    }
    const int hit = _annotation_item_at(*point);
    if (hit < 0 || items.value(hit).toMap().value(QStringLiteral("t")).toString() != QLatin1String("t"))
        return false;
    _edit_annotation_text(items.value(hit).toMap(), *point);
    return true;
}

void FullImageView::_edit_annotation_text(const QVariantMap& label, const QPointF& point)
{
    // Opening a second editor commits the first, so text already typed is not lost.
    if (label_editor_)
        _finish_annotation_text_edit();
    const QRect target = image_rect();
    const QPointF screen = annotation_screen_point(target, point);
    // In the right half the field opens to the left of the point, 180 wide plus a gap of 7, so it
    // extends towards the middle: around a centre of 500, a point at 800 gives 613 to 793.
    const double left = screen.x() > QRectF(target).center().x() ? screen.x() - 187 : screen.x() + 7;
    auto* editor = new AnnotationTextEditor(this);
    editor->setText(label.value(QStringLiteral("x")).toString());
    editor->setGeometry(round_even(left), round_even(screen.y() - 13), 180, 26);
    label_editor_ = editor;
    edited_label_ = label;
    // A field already dropped may still report its focus loss: only the open one counts.
    connect(editor, &AnnotationTextEditor::committed, this, [this, editor] {
        if (label_editor_ == editor)
            _finish_annotation_text_edit();
    });
    connect(editor, &AnnotationTextEditor::discarded, this, [this, editor] {
        if (label_editor_ == editor)
            _discard_annotation_text_edit();
    });
    editor->show();
    editor->setFocus();
    editor->selectAll();
}

void FullImageView::_discard_annotation_text_edit()
{
    // The member is cleared before the focus moves and the field is hidden. Either can make the
    // field report a commit, which the handlers then ignore because it is no longer the open one.
    QLineEdit* editor = std::exchange(label_editor_, nullptr);
    edited_label_.clear();
    if (!editor)
        return;
    if (editor->hasFocus())
        setFocus();
    editor->hide();
    // Deleted later because this may run inside one of the editor's own signals.
    editor->deleteLater();
}

void FullImageView::_finish_annotation_text_edit()
{
    if (!label_editor_)
        return;
    // Text and label are copied first, since discarding clears edited_label_ and gives up the
    // editor. Blank text then ends the edit without any operation, so an existing label stays as
    // it was.
    const QString typed = label_editor_->text().trimmed();
    QVariantMap label = edited_label_;
    _discard_annotation_text_edit();
    if (typed.isEmpty())
        return;
    // The limit counts code points, not UTF-16 units, so a character stored as a surrogate pair,
    // such as an emoji, is never cut in half.
    const QList<uint> characters = typed.toUcs4();
    label.insert(QStringLiteral("x"),
                 QString::fromUcs4(reinterpret_cast<const char32_t*>(characters.constData()),
                                   std::min<qsizetype>(characters.size(), ANNOTATION_TEXT_LIMIT)));
    if (!annotation_item_id(label).isEmpty()) {
        emit annotationOperation({ { QStringLiteral("kind"), QStringLiteral("update") }, { QStringLiteral("item"), label } });
        return;
    }
    label.insert(QStringLiteral("id"), new_annotation_id());
    emit annotationOperation({ { QStringLiteral("kind"), QStringLiteral("add") }, { QStringLiteral("item"), label } });
}

void FullImageView::_draw_annotations(QPainter& painter, const QRect& target)
{
    draw_annotations(painter, target, annotations_, stroke_.value_or(QList<QPoint>()), annotation_tool_);
}

void FullImageView::wheelEvent(QWheelEvent* event)
{
    note_mouse_activity();
    // During a zoom or while waiting for one the wheel does not step; the ignored event goes on to
    // the parent widget.
    if (zoom_requested_) {
        event->ignore();
        return;
    }
    int delta = event->angleDelta().y();
    // Used when a device reports pixels but no angle: 40 pixels count as one notch.
    if (delta == 0)
        delta = event->pixelDelta().y() * 3;
    if (delta == 0) {
        event->ignore();
        return;
    }
    wheel_accumulator_ += delta;
    // Small deltas add up: three of 50 make 150, which emits one step and keeps 30 for the next
    // event. A single delta of 240 emits two steps.
    while (std::abs(wheel_accumulator_) >= WHEEL_NOTCH) {
        const int step = wheel_accumulator_ > 0 ? 1 : -1;
        wheel_accumulator_ -= step * WHEEL_NOTCH;
        emit wheelScrolled(step);
    }
    event->accept();
}

void FullImageView::enterEvent(QEnterEvent* event)
{
    note_mouse_activity();
    QWidget::enterEvent(event);
}

void FullImageView::leaveEvent(QEvent* event)
{
    // No move event follows once the pointer is outside, so the outline would otherwise stay on
    // the last face.
    if (hovered_ >= 0) {
        hovered_ = -1;
        setCursor(Qt::ArrowCursor);
        update();
    }
    QWidget::leaveEvent(event);
}

} // namespace tsm
