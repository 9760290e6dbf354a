/*
 * Converts photo annotations, pen strokes and text labels, between their stored form, edits and
 * the screen. A document is a variant map holding a list of items, whose coordinates run from 0 to
 * ANNOTATION_UNITS across the image and so do not depend on zoom. Edits arrive as operations, are
 * applied to a copy of the document and are written through the folder cache. Drawing and hit
 * testing read the same documents and share one mapping to the screen, so what is seen is what can
 * be hit. Entries of an unexpected shape are passed over.
 */
#include "viewer/annotations.h"

#include "imaging/cache.h"
#include "shell/json_lines.h"

#include <QFontMetricsF>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QUuid>

#include <algorithm>
#include <cmath>

namespace tsm {

namespace {

// Steps between points are signed but stored in unsigned 16-bit words, so this is added first: a
// step of 0 is stored as 32768, one of -32767 as 1, and one of +32767 as 65535.
constexpr int STEP_OFFSET = 32768;
// Largest step either way that every reader decodes alike (the format clamps beyond +32767).
constexpr int MAX_STEP = 32767;

const QString KEY_ITEMS = QStringLiteral("i");
const QString KEY_KIND = QStringLiteral("t");
const QString KEY_ID = QStringLiteral("id");
const QString KEY_POINTS = QStringLiteral("p");
const QString KEY_COLOR = QStringLiteral("c");
const QString KEY_TEXT = QStringLiteral("x");
const QString KEY_ANCHOR_X = QStringLiteral("a");
const QString KEY_ANCHOR_Y = QStringLiteral("b");
const QString KIND_STROKE = QStringLiteral("s");
const QString KIND_LABEL = QStringLiteral("t");

// A missing document, one of another type or one without a list reads as empty, so callers need no
// checks of their own.
QVariantList document_items(const QVariant& document)
{
    if (document.typeId() != QMetaType::QVariantMap)
        return {};
    const QVariant items = document.toMap().value(KEY_ITEMS);
    return items.typeId() == QMetaType::QVariantList ? items.toList() : QVariantList();
}

bool is_object(const QVariant& value)
{
    return value.typeId() == QMetaType::QVariantMap;
}

// Writes the low byte first, as decode_annotation_points() reads it: 0x1234 becomes 34 12.
// Clamping comes before the narrowing, which would otherwise wrap a value out of range.
void append_value(QByteArray& bytes, int value)
{
    const auto word = quint16(std::clamp(value, 0, ANNOTATION_UNITS));
    bytes.append(char(word & 0xff));
    bytes.append(char(word >> 8));
}

int sixbit(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Standard Base64 as lenient readers take it: characters outside the alphabet are skipped, a
// padding that completes a quad ends the data, and a quad left open is an error.
std::optional<QByteArray> base64_bytes(const QString& text)
{
    QByteArray bytes;
    quint32 accumulator = 0;
    int quad = 0;
    int pads = 0;
    for (const QChar ch : text) {
        // Must come before the narrowing to char: U+0141 would otherwise be cut to 0x41 and pass
        // for the letter A.
        if (ch.unicode() > 0x7f)
            continue;
        const char c = char(ch.unicode());
        if (c == '=') {
            // Padding counts only once two characters of the quad are present. In "QQ==" the first
            // sign gives 2 + 1, which is not enough, and the second gives 2 + 2 and ends the data.
            if (quad >= 2 && quad + ++pads >= 4)
                break;
            continue;
        }
        const int value = sixbit(c);
        if (value < 0)
            continue;
        // A further data character cancels padding seen before it, so only an unbroken run can
        // complete the quad.
        pads = 0;
        accumulator = (accumulator << 6) | quint32(value);
        if (++quad == 4) {
            bytes.append(char((accumulator >> 16) & 0xff));
            bytes.append(char((accumulator >> 8) & 0xff));
            bytes.append(char(accumulator & 0xff));
            accumulator = 0;
            quad = 0;
        }
    }
    if (quad == 0)
        return bytes;
    // A single leftover character holds six bits, too few for a byte, and a quad whose padding is
    // incomplete is refused as well.
    if (quad == 1 || quad + pads < 4)
        return std::nullopt;
    // Two or three characters then padding: one or two bytes.
    accumulator <<= 6 * (4 - quad);
    // After the shift the bits stand where a full quad would have them. For "QQ==" the value 0x410
    // has become 0x410000, and its top byte is 0x41.
    bytes.append(char((accumulator >> 16) & 0xff));
    if (quad == 3)
        bytes.append(char((accumulator >> 8) & 0xff));
    return bytes;
}

// Whole division rounding down, also for negative numerators.
int floor_div(qint64 numerator, qint64 denominator)
{
    // The language rounds toward zero, so a remainder with differing signs needs one less: -7 / 2
    // gives -3 here and -4 after the correction.
    qint64 quotient = numerator / denominator;
    if ((numerator % denominator != 0) && ((numerator < 0) != (denominator < 0)))
        --quotient;
    return int(quotient);
}

// The list must not be empty, as the first point starts the path; draw_stroke() ensures this.
QPainterPath stroke_path(const QRectF& image_rect, const QList<QPoint>& points)
{
    QPainterPath path(annotation_screen_point(image_rect, points.first()));
    for (qsizetype index = 1; index < points.size(); ++index)
        path.lineTo(annotation_screen_point(image_rect, points[index]));
    return path;
}

void draw_stroke(QPainter& painter, const QRectF& image_rect, const QList<QPoint>& points, const QString& code)
{
    if (points.size() < 2)
        return;
    // The width is 360 units of the shorter image side, so strokes grow with the zoom but never
    // get thinner than 2 pixels.
    const double width = std::max(2.0, std::min(image_rect.width(), image_rect.height()) * 360 / ANNOTATION_UNITS);
    QPen pen(annotation_pen_color(code), width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(stroke_path(image_rect, points));
}

// The side margins add up to the 10 pixels that annotation_label_box() subtracts when it measures
// the text. Both must change together, or the text would wrap differently from its measured
// height.
QRectF text_rect(const QRectF& box)
{
    return box.adjusted(5, 1, -5, -1);
}

constexpr int LABEL_TEXT_FLAGS = Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap;

void draw_label(QPainter& painter, const QRectF& image_rect, const QVariantMap& label)
{
    const std::optional<QPointF> anchor = annotation_label_anchor(label);
    if (!anchor)
        return;
    const QPointF dot = annotation_screen_point(image_rect, *anchor);
    painter.setPen(QPen(QColor(0x10, 0x11, 0x14), 1.2));
    painter.setBrush(QColor(0xf4, 0xf4, 0xf5));
    painter.drawEllipse(dot, 3.3, 3.3);
    // The box depends on the painter's font, so annotation_label_at() has to be given the same
    // font to hit what is drawn here.
    const QRectF box = annotation_label_box(label, image_rect, painter.font());
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(18, 18, 18, 175));
    painter.drawRoundedRect(box, 3, 3);
    painter.setPen(QColor(0xf4, 0xf4, 0xf5));
    painter.drawText(text_rect(box), LABEL_TEXT_FLAGS, label.value(KEY_TEXT).toString());
}

} // namespace

// Stores the first point as it is and each later one as a step from the point before, four bytes
// apiece, all in Base64. A step too long for the format is split, so decoding can yield more
// points than were given, on the same line within rounding.
QString encode_annotation_points(const QList<QPoint>& points)
{
    if (points.isEmpty())
        return {};
    QByteArray bytes;
    const auto clamp_point = [](const QPoint& point) {
        return QPoint(std::clamp(point.x(), 0, ANNOTATION_UNITS), std::clamp(point.y(), 0, ANNOTATION_UNITS));
    };
    QPoint previous = clamp_point(points.first());
    append_value(bytes, previous.x());
    append_value(bytes, previous.y());
    for (qsizetype index = 1; index < points.size(); ++index) {
        const QPoint point = clamp_point(points[index]);
        const int dx = point.x() - previous.x();
        const int dy = point.y() - previous.y();
        // Rounds up to the number of parts needed by the longer axis. A step of 40000 gives (40000
        // + 32766) / 32767 = 2, stored as two steps of 20000. At least one part is kept, so a
        // repeated point survives as a zero step.
        const int parts = std::max({ 1, (std::abs(dx) + MAX_STEP - 1) / MAX_STEP, (std::abs(dy) + MAX_STEP - 1) / MAX_STEP });
        const QPoint start = previous;
        for (int part = 1; part <= parts; ++part) {
            // Each part is worked out from the start of the whole step, not from the part before,
            // so rounding errors do not add up and the last part lands exactly on the point.
            const QPoint next(start.x() + floor_div(qint64(dx) * part, parts), start.y() + floor_div(qint64(dy) * part, parts));
            append_value(bytes, next.x() - previous.x() + STEP_OFFSET);
            append_value(bytes, next.y() - previous.y() + STEP_OFFSET);
            previous = next;
        }
    }
    return QString::fromLatin1(bytes.toBase64());
}

QList<QPoint> decode_annotation_points(const QString& text)
{
    const std::optional<QByteArray> bytes = base64_bytes(text);
    // One point takes four bytes. Invalid Base64, no complete point or a cut one gives an empty
    // list, and the stroke is then neither drawn nor hit.
    if (!bytes || bytes->size() < 4 || bytes->size() % 4 != 0)
        return {};
    const auto value = [&](qsizetype offset) {
        // The detour through quint8 keeps bytes from 0x80 up from turning negative where char is
        // signed.
        return int(quint8(bytes->at(offset))) | (int(quint8(bytes->at(offset + 1))) << 8);
    };
    QList<QPoint> points;
    points.reserve(bytes->size() / 4);
    QPoint point(value(0), value(2));
    points.append(point);
    for (qsizetype offset = 4; offset < bytes->size(); offset += 4) {
        point += QPoint(value(offset) - STEP_OFFSET, value(offset + 2) - STEP_OFFSET);
        points.append(point);
    }
    return points;
}

QString new_annotation_id()
{
    return QUuid::createUuid().toString(QUuid::Id128);
}

QString annotation_item_id(const QVariantMap& item)
{
    return item.value(KEY_ID).toString();
}

// An unknown or empty code gives the same red as "r", so a stroke always has a colour.
QColor annotation_pen_color(const QString& code)
{
    if (code == QLatin1String("y"))
        return QColor(0xfa, 0xcc, 0x15);
    if (code == QLatin1String("g"))
        return QColor(0x22, 0xc5, 0x5e);
    if (code == QLatin1String("b"))
        return QColor(0x3b, 0x82, 0xf6);
    return QColor(0xef, 0x44, 0x44);
}

// Returns the tool itself if it is one of the six known ones, otherwise an empty string.
QString normalized_annotation_tool(const QString& tool)
{
    static const QStringList tools { QStringLiteral("r"), QStringLiteral("y"), QStringLiteral("g"),
                                     QStringLiteral("b"), QStringLiteral("erase"), QStringLiteral("text") };
    return tools.contains(tool) ? tool : QString();
}

// Only the kind is checked. An add or update without a proper item passes here but changes nothing
// when it is applied.
bool is_annotation_operation(const QVariant& operation)
{
    if (!is_object(operation))
        return false;
    const QString kind = operation.toMap().value(QStringLiteral("kind")).toString();
    return kind == QLatin1String("add") || kind == QLatin1String("delete") || kind == QLatin1String("update");
}

// Leaves the given document alone and returns a new one that holds just the version and the items.
// An operation that is not understood therefore still gives a well-formed document with the same
// items.
QVariantMap _apply_annotation_operation_to_document(const QVariant& document, const QVariant& operation)
{
    QVariantList items = document_items(document);
    if (is_object(operation)) {
        const QVariantMap change = operation.toMap();
        const QString kind = change.value(QStringLiteral("kind")).toString();
        const QVariant item = change.value(QStringLiteral("item"));
        const auto same_id = [](const QString& id) {
            return [id](const QVariant& entry) { return is_object(entry) && annotation_item_id(entry.toMap()) == id; };
        };
        if (kind == QLatin1String("add") && is_object(item)) {
            // An item whose id is already present is not added again, so applying the same add
            // twice has the effect of one.
            if (std::none_of(items.cbegin(), items.cend(), same_id(annotation_item_id(item.toMap()))))
                items.append(item);
        } else if (kind == QLatin1String("delete")) {
            items.removeIf(same_id(change.value(KEY_ID).toString()));
        } else if (kind == QLatin1String("update") && is_object(item)) {
            // Replaces the entry as a whole at its old position, which keeps the drawing order. An
            // id that is not found changes nothing; the item is not added.
            const auto matches = same_id(annotation_item_id(item.toMap()));
            for (QVariant& entry : items)
                if (matches(entry))
                    entry = item;
        }
    }
    return { { QStringLiteral("v"), 1 }, { KEY_ITEMS, items } };
}

// Judges by the kind alone: a stroke whose points cannot be decoded still counts as visible.
bool _has_visible_annotations(const QVariantMap& detail)
{
    const QVariantList items = document_items(detail.value(QStringLiteral("annotations")));
    return std::any_of(items.cbegin(), items.cend(), [](const QVariant& item) {
        if (!is_object(item))
            return false;
        const QString kind = item.toMap().value(KEY_KIND).toString();
        return kind == KIND_STROKE || kind == KIND_LABEL;
    });
}

// Loads the stored details once, applies the edits in order on top of them and writes each photo a
// single time. Edits for a, b and a again lead to two writes, first a and then b.
void store_annotation_edits(FolderCache& cache, const QList<std::pair<QString, QVariantMap>>& edits)
{
    if (edits.isEmpty())
        return;
    const QHash<QString, PhotoDetail> stored = cache.load_photo_details(false);
    QHash<QString, QVariantMap> documents;
    QStringList order;
    for (const auto& [name, operation] : edits) {
        if (!documents.contains(name)) {
            // A photo without stored annotations gives an empty map here, which the operations
            // treat as an empty document.
            documents.insert(name, stored.value(name).value(QStringLiteral("annotations")).toMap());
            order.append(name);
        }
        documents[name] = _apply_annotation_operation_to_document(documents.value(name), operation);
    }
    for (const QString& name : order)
        cache.store_photo_annotations(name, documents.value(name));
}

std::optional<QPoint> annotation_point(const QRect& image_rect, const QPointF& pointer)
{
    if (image_rect.isEmpty() || !image_rect.contains(pointer.toPoint()))
        return std::nullopt;
    const auto units = [](double offset, double extent) {
        // The test above uses the rounded pointer but this the exact one, so a pointer 0.4 pixels
        // left of the image passes with a negative offset. The clamp brings it back to 0.
        return std::clamp(int(std::nearbyint(offset / extent * ANNOTATION_UNITS)), 0, ANNOTATION_UNITS);
    };
    return QPoint(units(pointer.x() - image_rect.left(), image_rect.width()),
                  units(pointer.y() - image_rect.top(), image_rect.height()));
}

// The reverse of annotation_point(). The coordinates are floating point here, so the division
// keeps its fraction.
QPointF annotation_screen_point(const QRectF& image_rect, const QPointF& point)
{
    return QPointF(image_rect.left() + point.x() / ANNOTATION_UNITS * image_rect.width(),
                   image_rect.top() + point.y() / ANNOTATION_UNITS * image_rect.height());
}

// Both coordinates must be numbers; otherwise there is no anchor, and the label is neither drawn
// nor found. Fractions are cut off toward zero.
std::optional<QPointF> annotation_label_anchor(const QVariantMap& label)
{
    const std::optional<double> a = json_number(label.value(KEY_ANCHOR_X));
    const std::optional<double> b = json_number(label.value(KEY_ANCHOR_Y));
    if (!a || !b)
        return std::nullopt;
    return QPointF(std::trunc(*a), std::trunc(*b));
}

int annotation_item_at(const QVariantMap& document, const QPoint& point)
{
    const QVariantList items = document_items(document);
    // The reach is a square in annotation units, not screen pixels, and its edge no longer counts.
    const auto near = [&](const QPointF& candidate) {
        return std::abs(candidate.x() - point.x()) < ANNOTATION_REACH
            && std::abs(candidate.y() - point.y()) < ANNOTATION_REACH;
    };
    // Later items are drawn over earlier ones, so the search runs backwards and finds the topmost
    // first.
    for (qsizetype index = items.size() - 1; index >= 0; --index) {
        if (!is_object(items[index]))
            continue;
        const QVariantMap item = items[index].toMap();
        const QString kind = item.value(KEY_KIND).toString();
        if (kind == KIND_LABEL) {
            if (const std::optional<QPointF> anchor = annotation_label_anchor(item); anchor && near(*anchor))
                return int(index);
        } else if (kind == KIND_STROKE) {
            // A stroke is hit near one of its stored points; the lines between them are not
            // tested.
            const QList<QPoint> points = decode_annotation_points(item.value(KEY_POINTS).toString());
            if (std::any_of(points.cbegin(), points.cend(), [&](const QPoint& p) { return near(p); }))
                return int(index);
        }
    }
    return -1;
}

QRectF annotation_label_box(const QVariantMap& label, const QRectF& image_rect, const QFont& font)
{
    const std::optional<QPointF> anchor = annotation_label_anchor(label);
    if (image_rect.isEmpty() || !anchor)
        return {};
    const QPointF screen = annotation_screen_point(image_rect, *anchor);
    const QString text = label.value(KEY_TEXT).toString();
    const QFontMetricsF metrics(font);
    // Leaves 12 pixels beside the text within fixed limits: 100 pixels of text give 112, a very
    // long text stops at 200 and wraps.
    const double width = std::clamp(metrics.horizontalAdvance(text) + 12, 50.0, 200.0);
    // The 1000 pixels are only room for wrapped lines; the height actually used is what counts.
    const double text_height
        = metrics.boundingRect(QRectF(0, 0, width - 10, 1000), LABEL_TEXT_FLAGS, text).height();
    const double height = std::max(24.0, text_height + 8);
    // In the right half of the image the box goes to the left of the dot, so it extends toward the
    // middle. With the dot at 300 and a width of 112 it starts at 181.
    const double left = screen.x() > image_rect.center().x() ? screen.x() - width - 7 : screen.x() + 7;
    return QRectF(left, screen.y() - height / 2, width, height);
}

// Finds a label by its drawn box, where annotation_item_at() goes by the anchor. The pointer must
// be in the same coordinates as the image rectangle.
int annotation_label_at(const QVariantMap& document, const QRectF& image_rect, const QFont& font,
                        const QPointF& pointer)
{
    if (image_rect.isEmpty())
        return -1;
    const QVariantList items = document_items(document);
    for (qsizetype index = items.size() - 1; index >= 0; --index) {
        if (!is_object(items[index]) || items[index].toMap().value(KEY_KIND).toString() != KIND_LABEL)
            continue;
        const QRectF box = annotation_label_box(items[index].toMap(), image_rect, font);
        // A label without a valid anchor has an empty box and cannot be hit. The others accept the
        // pointer up to 4 pixels outside.
        if (!box.isEmpty() && box.adjusted(-4, -4, 4, 4).contains(pointer))
            return int(index);
    }
    return -1;
}

void draw_annotations(QPainter& painter, const QRectF& image_rect, const QVariantMap& document,
                      const QList<QPoint>& stroke_in_progress, const QString& pen)
{
    if (image_rect.isEmpty())
        return;
    // The pen, brush and antialiasing set below are undone by the restore at the end; the early
    // return above happens before the save, so the two stay paired.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    for (const QVariant& entry : document_items(document)) {
        if (!is_object(entry))
            continue;
        const QVariantMap item = entry.toMap();
        const QString kind = item.value(KEY_KIND).toString();
        if (kind == KIND_STROKE)
            draw_stroke(painter, image_rect, decode_annotation_points(item.value(KEY_POINTS).toString()),
                        item.value(KEY_COLOR).toString());
        else if (kind == KIND_LABEL)
            draw_label(painter, image_rect, item);
    }
    // Through its stored form, so the user sees what the stroke will be.
    if (stroke_in_progress.size() > 1)
        draw_stroke(painter, image_rect, decode_annotation_points(encode_annotation_points(stroke_in_progress)), pen);
    painter.restore();
}

AnnotationTextEditor::AnnotationTextEditor(QWidget* parent)
    : QLineEdit(parent)
{
    setObjectName(QStringLiteral("annotationTextEditor"));
    // This signal also fires when the field loses focus, so leaving the field commits the text.
    // The receiver can therefore get committed again after Enter, or after a discard.
    connect(this, &QLineEdit::editingFinished, this, &AnnotationTextEditor::committed);
}

bool AnnotationTextEditor::event(QEvent* event)
{
    // Qt asks with this event before it triggers a shortcut. Accepting it makes these keys arrive
    // as ordinary key presses, even if the window uses Escape or Enter as a shortcut.
    if (event->type() == QEvent::ShortcutOverride) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Escape || key == Qt::Key_Return || key == Qt::Key_Enter) {
            event->accept();
            return true;
        }
    }
    return QLineEdit::event(event);
}

void AnnotationTextEditor::keyPressEvent(QKeyEvent* event)
{
    const int key = event->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        event->accept();
        // The base class does not see the key, so it cannot add its own editingFinished and commit
        // a second time for the same press.
        emit committed();
        return;
    }
    if (key == Qt::Key_Escape) {
        event->accept();
        emit discarded();
        return;
    }
    QLineEdit::keyPressEvent(event);
}

} // namespace tsm
