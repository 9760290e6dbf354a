#pragma once

#include <QColor>
#include <QLineEdit>
#include <QList>
#include <QPoint>
#include <QRect>
#include <QRectF>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <optional>

class QFont;
class QPainter;

// Annotations drawn on a photo in the full view: the document (strokes and text labels in
// annotation units, 0..65535 across the image), the point string that holds a stroke, the
// operations that carry one finished edit, and the geometry the view's annotation layer uses for
// drawing and hit-testing. Documents come from the folder cache and from the service: every
// reader here takes them as hostile (entries that are not objects, numbers that are not numbers).
//
// Thread contract: the document and point-string functions are pure and run on any thread; the
// painting helpers and AnnotationTextEditor belong to the GUI thread.
namespace tsm {

class FolderCache;

inline constexpr int ANNOTATION_UNITS = 65535;
// Half the side of the square an eraser or a press reaches, exclusive.
inline constexpr int ANNOTATION_REACH = 900;
inline constexpr int ANNOTATION_TEXT_LIMIT = 500;

// "p" of a stroke: first point absolute, then steps to the previous point plus 32768, 16-bit
// little-endian, Base64. A step that does not fit 16 bits is split along the segment, so every
// decoder reads back the same line through the same points.
QString encode_annotation_points(const QList<QPoint>& points);
// No points for a text that is not whole 4-byte records or whose padding is wrong; characters
// outside the Base64 alphabet are skipped.
QList<QPoint> decode_annotation_points(const QString& text);

// 32 lower-case hexadecimal digits of a random UUID.
QString new_annotation_id();
// "id" as text; an item without one has the empty identifier.
QString annotation_item_id(const QVariantMap& item);
// The pen colour of a code; unknown codes draw red.
QColor annotation_pen_color(const QString& code);
// "r", "y", "g", "b", "erase" or "text"; anything else is no tool (empty).
QString normalized_annotation_tool(const QString& tool);

// {"v": 1, "i": items} with the operation applied (add unless the identifier is taken, delete or
// update by identifier); a document that is not a map counts as empty, an operation that is not
// a map or of another kind changes nothing.
QVariantMap _apply_annotation_operation_to_document(const QVariant& document, const QVariant& operation);
bool is_annotation_operation(const QVariant& operation);
// True when the detail's "annotations" holds at least one stroke or label.
bool _has_visible_annotations(const QVariantMap& detail);

// Replays edits (file name, operation), oldest first, over the documents stored in the cache and
// stores the results. Throws what the cache throws.
void store_annotation_edits(FolderCache& cache, const QList<std::pair<QString, QVariantMap>>& edits);

// The annotation point of a pointer on the image rectangle; none outside it or when it is empty.
std::optional<QPoint> annotation_point(const QRect& image_rect, const QPointF& pointer);
// The screen point of an annotation point.
QPointF annotation_screen_point(const QRectF& image_rect, const QPointF& point);
// The anchor of a label when "a" and "b" are numbers, their fractions dropped.
std::optional<QPointF> annotation_label_anchor(const QVariantMap& label);
// Index in the document's "i" of the topmost item within reach of `point`, or -1.
int annotation_item_at(const QVariantMap& document, const QPoint& point);
// The on-screen box of a label (without the growth used for hit-testing); empty without one.
QRectF annotation_label_box(const QVariantMap& label, const QRectF& image_rect, const QFont& font);
// Index in "i" of the topmost label whose grown box contains the pointer, or -1.
int annotation_label_at(const QVariantMap& document, const QRectF& image_rect, const QFont& font,
                        const QPointF& pointer);
// Strokes, then labels in list order, then the stroke in progress in the pen's colour.
void draw_annotations(QPainter& painter, const QRectF& image_rect, const QVariantMap& document,
                      const QList<QPoint>& stroke_in_progress, const QString& pen);

// The one-line label editor: Return or Enter commits, Escape discards, and those keys go no
// further (the window's own Escape and Return shortcuts never see them). Losing the focus commits.
class AnnotationTextEditor : public QLineEdit {
    Q_OBJECT
public:
    explicit AnnotationTextEditor(QWidget* parent = nullptr);

signals:
    void committed();
    void discarded();

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
};

} // namespace tsm
