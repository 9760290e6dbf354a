#pragma once

#include "imaging/color_management.h"

#include <QLineEdit>
#include <QPixmap>
#include <QPointF>
#include <QPointer>
#include <QRect>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>
#include <QWidget>

#include <optional>
#include <tuple>

class QPainter;
class QScreen;

// The widget of the full-screen viewer that paints the shown photo: fitted into the widget, or at
// 100 % with panning. It never decodes: the page hands it frames, and a zoom is asked for by
// signal and answered with set_original_pixmap. What it draws is converted to the monitor's
// profile; the fitted copy and the visible zoom region are kept until their key changes, so
// repaints for spinner ticks and hover outlines neither rescale nor reconvert.
//
// Thread contract: GUI thread only.
namespace tsm {

// The rectangle an image of `source` size takes when fitted into `bounds`, centred; empty when
// either size has a side of 0 or less. Smaller images are enlarged.
QRect fit_rect(const QSize& source, const QSize& bounds);

// The screen box of a face on the image rectangle; an empty rectangle unless its "bbox" holds four
// numbers.
QRectF face_box_on(const QVariantMap& face, const QRectF& image_rect);

// The zoom focus in image fractions: the largest face's centre when faces count, else the anchor's
// place in the fit rectangle of an image of `image_size` in a widget of `widget_size`, else the middle.
QPointF zoom_focus(const QVariantList& faces, bool use_faces, const std::optional<QPointF>& anchor,
                   const QSize& image_size, const QSize& widget_size);

// The view centre kept so that no image edge comes inside the widget's edge; an image smaller
// than the widget on an axis stays centred on it.
QPointF clamp_view_center(const QPointF& center, const QSize& image_size, const QSize& widget_size);

class FullImageView : public QWidget {
    Q_OBJECT
public:
    explicit FullImageView(QWidget* parent = nullptr);

    void set_pixmap(const QPixmap& pixmap, bool smooth);
    void set_smooth(bool smooth);
    bool smooth() const { return smooth_; }
    void set_color_management(const ColorManagementConfig& config);
    const ColorManagementConfig& color_management() const { return color_config_; }

    bool zoomed() const { return zoomed_; }
    bool zoom_requested() const { return zoom_requested_; }
    bool temporary_zoom() const { return temporary_zoom_; }
    // `position` is the press point of a press-and-hold zoom, none for the zoom key.
    void request_zoom(const std::optional<QPointF>& position, bool temporary);
    void set_original_pixmap(const QPixmap& pixmap);
    void reset_zoom(const QPixmap& preview = QPixmap());
    void pan_key(int key);

    // Entries that are not maps are dropped.
    void set_faces(const QVariantList& faces);
    const QVariantList& faces() const { return faces_; }
    QPixmap face_avatar(const QVariantMap& face, int size) const;
    static QPixmap face_avatar_from_pixmap(const QPixmap& pixmap, const QVariantMap& face, int size);

    // The annotation layer (annotations.h): the active tool ("" for none: navigation), the shown
    // document, the stroke in progress and the open label editor. A finished edit leaves as one
    // annotationOperation; the document changes only when the tab sends it back.
    QString annotation_tool() const { return annotation_tool_; }
    void set_annotation_tool(const QString& tool);
    void set_annotations(const QVariantMap& document);
    const QVariantMap& annotations() const { return annotations_; }
    const std::optional<QList<QPoint>>& stroke_in_progress() const { return stroke_; }
    QLineEdit* annotation_editor() const { return label_editor_; }

    // What tests and the page read back.
    const QPixmap& shown_pixmap() const { return pixmap_; }
    QRect image_rect();
    QPointF view_center() const { return center_; }
    int hovered_face() const { return hovered_; }
    bool cursor_hidden() const { return cursor_hidden_; }
    int spinner_angle() const { return spinner_angle_; }
    // How many fitted copies and zoom regions were built: a repaint that reuses them adds none.
    int fitted_builds() const { return fitted_builds_; }
    int region_builds() const { return region_builds_; }
    // The pixmap fitted_for last built (the one painted), null before the first paint.
    const QPixmap& fitted_copy() const { return fitted_; }

signals:
    void faceClicked(const QVariantMap& face, const QPoint& position);
    void zoomPressed(const QPointF& position);
    void zoomReleased();
    void wheelScrolled(int step);
    void annotationOperation(const QVariantMap& operation);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    using ColorSignature = std::tuple<bool, int, bool, QString, qsizetype, size_t>;
    using FittedKey = std::tuple<qint64, int, int, bool, ColorSignature>;
    using RegionKey = std::tuple<qint64, int, int, int, int, ColorSignature>;

    QPixmap fitted_for(const QSize& target);
    void draw_zoomed(QPainter& painter, const QRect& target);
    DisplayTransformPtr color_transform();
    void refresh_display_profile();
    ColorSignature color_signature() const;
    void drop_color_caches();
    int face_at(const QPointF& point);
    void note_mouse_activity();
    void update_cursor();
    void set_zoom_cursor();
    void pan_by_drag(const QPointF& point);
    std::optional<QPoint> _annotation_point(const QPointF& pointer);
    int _annotation_item_at(const QPoint& point) const;
    int _text_annotation_at_position(const QPointF& pointer);
    void _edit_annotation_text(const QVariantMap& label, const QPointF& point);
    void _finish_annotation_text_edit();
    void _discard_annotation_text_edit();
    void _draw_annotations(QPainter& painter, const QRect& target);
    bool annotation_press(const QPointF& position);

    QPixmap pixmap_;
    bool smooth_ = true;
    QPixmap fitted_;
    std::optional<FittedKey> fitted_key_;
    QPixmap region_;
    std::optional<RegionKey> region_key_;
    ColorManagementConfig color_config_;
    std::optional<QByteArray> profile_;
    QPointer<QScreen> profile_screen_;
    bool profile_read_ = false;
    QVariantList faces_;
    int hovered_ = -1;
    bool zoomed_ = false;
    bool zoom_requested_ = false;
    bool temporary_zoom_ = false;
    std::optional<QPointF> anchor_;
    QPointF center_ { 0.5, 0.5 };
    std::optional<QPointF> drag_position_;
    std::optional<QPointF> drag_start_center_;
    int spinner_angle_ = 0;
    QTimer spinner_timer_;
    QTimer cursor_timer_;
    bool cursor_hidden_ = false;
    int wheel_accumulator_ = 0;
    QString annotation_tool_;
    QVariantMap annotations_;
    std::optional<QList<QPoint>> stroke_;
    QPointer<QLineEdit> label_editor_;
    QVariantMap edited_label_;
    int fitted_builds_ = 0;
    int region_builds_ = 0;
};

} // namespace tsm
