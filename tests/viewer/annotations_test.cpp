/*
 * Checks how strokes and labels drawn on a photo are stored, edited, hit-tested and painted.
 * Coordinates are units from 0 to 65535 across the image, whatever its pixel size; a stroke keeps
 * its points as base64 text, a label its anchor in a and b. Small builders make the maps that the
 * functions under test read. Some documents hold entries that are not maps, because edits must
 * keep such entries and readers must pass over them.
 */
#include "viewer/annotations.h"

#include <QFont>
#include <QImage>
#include <QPainter>
#include <gtest/gtest.h>

namespace tsm {
namespace {

// Wraps raw bytes without the encoder, so a test can feed the decoder data the encoder would not
// produce.
QString text_of(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toBase64());
}

// Two bytes per value, low byte first: 200 becomes c8 00.
QByteArray words(std::initializer_list<int> values)
{
    QByteArray bytes;
    for (const int value : values) {
        bytes.append(char(value & 0xff));
        bytes.append(char((value >> 8) & 0xff));
    }
    return bytes;
}

QVariantMap stroke(const QString& id, const QList<QPoint>& points, const QString& color = QStringLiteral("r"))
{
    return { { "id", id }, { "t", "s" }, { "c", color }, { "p", encode_annotation_points(points) } };
}

// Anchors are QVariant so that a test can pass a fraction or a string. A null id leaves the key
// out altogether.
QVariantMap label(const QString& id, const QVariant& a, const QVariant& b, const QString& text = QStringLiteral("x"))
{
    QVariantMap item { { "t", "t" }, { "x", text }, { "a", a }, { "b", b } };
    if (!id.isNull())
        item.insert("id", id);
    return item;
}

QVariantMap document(const QVariantList& items)
{
    return { { "v", 1 }, { "i", items } };
}

// An entry that is not a map, or has no id, gives an empty string, so positions in the list stay
// visible.
QStringList ids(const QVariantMap& document)
{
    QStringList result;
    for (const QVariant& item : document.value("i").toList())
        result.append(item.toMap().value("id").toString());
    return result;
}

TEST(AnnotationPoints, TheDocumentedExampleEncodesAndDecodes)
{
    // The first point is stored as it is, later ones as step plus 32768. The step 110 - 100 = 10
    // gives 800a and 190 - 200 = -10 gives 7ff6, which stand low byte first at the end of the hex
    // text.
    const QList<QPoint> points { { 100, 200 }, { 110, 190 } };
    EXPECT_EQ(encode_annotation_points(points), QStringLiteral("ZADIAAqA9n8="));
    EXPECT_EQ(QByteArray::fromBase64("ZADIAAqA9n8="), QByteArray::fromHex("6400c8000a80f67f"));
    EXPECT_EQ(decode_annotation_points(QStringLiteral("ZADIAAqA9n8=")), points);
    EXPECT_EQ(encode_annotation_points({}), QString());
}

// Steps that fit 16 bits stay one record per point; larger ones come back as the same points with
// points on the segment between them, never clamped.
TEST(AnnotationPoints, EveryJumpDecodesBackThroughTheSamePoints)
{
    // The largest step up that one record holds is 32767, so the rows lie on both sides of it:
    // 32768 needs a point in between, 65535 at least two. The last row repeats a point, which must
    // come back twice.
    const QList<QList<QPoint>> strokes {
        { { 0, 0 }, { 65535, 65535 } },
        { { 65535, 65535 }, { 0, 0 } },
        { { 0, 65535 }, { 65535, 0 }, { 0, 65535 } },
        { { 0, 0 }, { 32767, 0 }, { 0, 0 } },
        { { 0, 0 }, { 32768, 0 }, { 0, 32769 }, { 0, 0 } },
        { { 40000, 100 }, { 7000, 65535 }, { 7001, 65534 } },
        { { 12, 34 }, { 12, 34 }, { 13, 33 } },
    };
    for (const QList<QPoint>& points : strokes) {
        const QList<QPoint> decoded = decode_annotation_points(encode_annotation_points(points));
        ASSERT_FALSE(decoded.isEmpty());
        // Counts the given points met so far, in order; a decoded point that is not the next given
        // one must lie between points[found - 1] and points[found].
        qsizetype found = 0;
        for (qsizetype index = 0; index < decoded.size(); ++index) {
            const QPoint point = decoded[index];
            EXPECT_TRUE(point.x() >= 0 && point.x() <= 65535 && point.y() >= 0 && point.y() <= 65535);
            if (index > 0) {
                EXPECT_LE(std::abs(point.x() - decoded[index - 1].x()), 32767);
                EXPECT_LE(std::abs(point.y() - decoded[index - 1].y()), 32767);
            }
            if (found < points.size() && point == points[found]) {
                ++found;
                continue;
            }
            // A point between two given ones lies on their segment.
            ASSERT_GT(found, 0);
            ASSERT_LT(found, points.size());
            const QPointF a = points[found - 1];
            const QPointF b = points[found];
            // The cross product divided by the length from a to b is the distance from the line
            // through them. Inserted points have whole coordinates, hence the allowance for
            // rounding.
            const double cross = (b.x() - a.x()) * (point.y() - a.y()) - (b.y() - a.y()) * (point.x() - a.x());
            EXPECT_LE(std::abs(cross) / std::hypot(b.x() - a.x(), b.y() - a.y()), 1.5) << point.x() << "," << point.y();
        }
        EXPECT_EQ(found, points.size()) << encode_annotation_points(points).toStdString();
        EXPECT_EQ(decoded.first(), points.first());
        EXPECT_EQ(decoded.last(), points.last());
    }
    // Only the first three points are used. Their steps are exactly 32767 and -32767, so nothing
    // may be inserted.
    const QList<QPoint> small { { 0, 0 }, { 32767, 32767 }, { 0, 0 }, { 65535, 65535 } };
    EXPECT_EQ(decode_annotation_points(encode_annotation_points(small.mid(0, 3))), small.mid(0, 3));
}

TEST(AnnotationPoints, PointsOutsideTheUnitsAreKeptOnTheImage)
{
    // Coordinates are limited before steps are taken: -5 becomes 0 and 70000 becomes 65535, and
    // the next steps start from there, so the second point is still exact.
    EXPECT_EQ(decode_annotation_points(encode_annotation_points({ { -5, 70000 }, { 10, 60000 }, { 20, 65600 } })),
              (QList<QPoint> { { 0, 65535 }, { 10, 60000 }, { 20, 65535 } }));
}

// Stored 0 is a step of -32768 and stored 65535 one of 32767. From 10, 10 that leads to -32758 and
// 32777, outside the units yet returned unchanged.
TEST(AnnotationPoints, DecodingTakesWhatIsStoredAndRejectsBrokenText)
{
    // A string clamped by another writer reads as stored.
    EXPECT_EQ(decode_annotation_points(text_of(words({ 0, 0, 65535, 65535 }))),
              (QList<QPoint> { { 0, 0 }, { 32767, 32767 } }));
    // Without clamping on the way back.
    EXPECT_EQ(decode_annotation_points(text_of(words({ 10, 10, 0, 65535 }))), (QList<QPoint> { { 10, 10 }, { -32758, 32777 } }));
    EXPECT_EQ(decode_annotation_points(text_of(words({ 7, 9 }))), (QList<QPoint> { { 7, 9 } }));
    // Zero points means the text was refused as a whole. The bytes must form whole records of 4,
    // and the base64 characters left after skipping foreign ones must fill their last group.
    const struct {
        QString text;
        qsizetype points;
    } cases[] = {
        { text_of(words({ 7, 9, 1 })), 0 },                // 6 bytes
        { text_of(QByteArray(2, 'a')), 0 },                  // fewer than 4 bytes
        { QString(), 0 },
        { QStringLiteral("ZADIAAqA9n8"), 0 },                // padding missing
        { QStringLiteral("ZADIAAqA9n8=="), 2 },              // padding completes the quad first
        { QStringLiteral("ZADIAAqA9"), 0 },                  // one character over a quad
        { QStringLiteral(" ZADI\nAAqA*9n8=!"), 2 },          // outside the alphabet: skipped
        { QStringLiteral("ZADIAAqA9n8=ZADI"), 2 },           // data after the padding ends nothing
        { QStringLiteral("ZAD\u00e9IAAqA9n8="), 2 },
    };
    for (const auto& [text, count] : cases)
        EXPECT_EQ(decode_annotation_points(text).size(), count) << text.toStdString();
}

TEST(AnnotationDocument, OperationsFollowTheOneRule)
{
    const QVariantMap a = stroke("a", { { 1, 1 }, { 2, 2 } });
    const QVariantMap b = label("b", 10, 10);
    const QVariantMap start = document({ a, "not an object", b });
    const QVariantMap b2 = label("b", 10, 10, "changed");

    // A refused operation returns the items unchanged. A delete without an id removes the item
    // that has none either. A document or item list of the wrong type counts as empty, so an add
    // leaves just the new item.
    const struct {
        const char* name;
        QVariant document;
        QVariant operation;
        QStringList ids;
    } cases[] = {
        { "add", start, QVariantMap { { "kind", "add" }, { "item", label("c", 1, 1) } }, { "a", "", "b", "c" } },
        { "add of a taken id", start, QVariantMap { { "kind", "add" }, { "item", label("a", 1, 1) } }, { "a", "", "b" } },
        { "add without item", start, QVariantMap { { "kind", "add" }, { "item", "x" } }, { "a", "", "b" } },
        { "delete", start, QVariantMap { { "kind", "delete" }, { "id", "a" } }, { "", "b" } },
        { "delete unknown", start, QVariantMap { { "kind", "delete" }, { "id", "zz" } }, { "a", "", "b" } },
        { "delete without id", document({ a, label(QString(), 1, 1) }), QVariantMap { { "kind", "delete" } }, { "a" } },
        { "other kind", start, QVariantMap { { "kind", "move" }, { "id", "a" } }, { "a", "", "b" } },
        { "not a map", start, QVariant("delete"), { "a", "", "b" } },
        { "document not a map", QVariant(5), QVariantMap { { "kind", "add" }, { "item", b } }, { "b" } },
        { "items not a list", QVariantMap { { "i", "x" } }, QVariantMap { { "kind", "add" }, { "item", b } }, { "b" } },
    };
    for (const auto& test : cases) {
        const QVariantMap result = _apply_annotation_operation_to_document(test.document, test.operation);
        EXPECT_EQ(ids(result), test.ids) << test.name;
        EXPECT_EQ(result.value("v").toInt(), 1) << test.name;
    }
    // An update leaves the ids as they were, so the text is read instead; the item keeps its
    // index.
    const QVariantMap updated = _apply_annotation_operation_to_document(start, QVariantMap { { "kind", "update" }, { "item", b2 } });
    EXPECT_EQ(updated.value("i").toList().at(2).toMap().value("x").toString(), QStringLiteral("changed"));
    const QVariantMap missing = _apply_annotation_operation_to_document(
        start, QVariantMap { { "kind", "update" }, { "item", label("none", 1, 1) } });
    EXPECT_EQ(missing.value("i").toList(), start.value("i").toList());
    // A document without "v" gets it.
    EXPECT_EQ(_apply_annotation_operation_to_document(QVariantMap { { "i", QVariantList { a } } }, QVariant()).value("v"), 1);
}

TEST(AnnotationDocument, BadgeNeedsAStrokeOrALabel)
{
    // The type alone decides: a stroke without points counts, and so does a label behind an entry
    // that is not a map.
    EXPECT_TRUE(_has_visible_annotations({ { "annotations", document({ stroke("a", {}) }) } }));
    EXPECT_TRUE(_has_visible_annotations({ { "annotations", document({ 3, label("b", 1, 1) }) } }));
    EXPECT_FALSE(_has_visible_annotations({ { "annotations", document({ QVariantMap { { "t", "q" } }, "s" }) } }));
    EXPECT_FALSE(_has_visible_annotations({ { "annotations", "text" } }));
    EXPECT_FALSE(_has_visible_annotations({}));
}

TEST(AnnotationGeometry, PointerToUnitsRoundsHalvesToEvenAndStaysInside)
{
    const QRect rect(100, 50, 200, 100);
    EXPECT_EQ(annotation_point(rect, QPointF(100, 50)), QPoint(0, 0));
    // 0.5 of 65535 is 32767.5: halves to even.
    EXPECT_EQ(annotation_point(rect, QPointF(200, 100)), QPoint(32768, 32768));
    // 199 / 200 * 65535 is 65207.3 and 99 / 100 * 65535 is 64879.65, each rounded to the nearest
    // unit.
    EXPECT_EQ(annotation_point(rect, QPointF(299, 149)), QPoint(65207, 64880));
    // The right edge, 100 + 200, is already outside.
    EXPECT_FALSE(annotation_point(rect, QPointF(300, 100)));
    EXPECT_FALSE(annotation_point(rect, QPointF(99.4, 100)));
    EXPECT_FALSE(annotation_point(QRect(), QPointF(0, 0)));
}

TEST(AnnotationGeometry, ReachIsASquareAndTheTopmostItemWins)
{
    const QVariantMap doc = document({
        stroke("under", { { 1000, 1000 }, { 30000, 1000 } }),
        label("text", 1500, 1500),
        label("fraction", 20000.9, "5"),
        stroke("far", { { 60000, 60000 }, { 61000, 61000 } }),
        "junk",
    });
    // The first stroke has a point 500 away on each axis, so both items are within reach and the
    // later one wins.
    EXPECT_EQ(annotation_item_at(doc, QPoint(1500, 1500)), 1);
    // 899 off on both axes is about 1271 in a straight line, yet within reach, because each axis
    // is compared on its own. The label is 1399 away in x and does not interfere.
    EXPECT_EQ(annotation_item_at(doc, QPoint(1000 - 899, 1000 + 899)), 0);
    EXPECT_EQ(annotation_item_at(doc, QPoint(1000 - 900, 1000)), -1);
    // Only sampled points count, not the segment between them.
    EXPECT_EQ(annotation_item_at(doc, QPoint(15000, 1000)), -1);
    // A label without numeric anchors is never within reach.
    EXPECT_EQ(annotation_item_at(doc, QPoint(20000, 5)), -1);
    EXPECT_EQ(annotation_item_at(doc, QPoint(60500, 60500)), 3);
    // Fractions are cut toward zero, not rounded.
    EXPECT_EQ(annotation_label_anchor(label("x", 12.9, -3.7)), QPointF(12, -3));
}

TEST(AnnotationGeometry, LabelBoxSitsBesideTheAnchorAwayFromTheEdge)
{
    QFont font;
    font.setPixelSize(12);
    const QRectF image(0, 0, 1000, 500);
    // Anchor 0 is the left edge, so the box opens to the right after a gap of 7. 32767 / 65535 *
    // 500 is just under 250, hence the tolerance on the centre.
    const QRectF left = annotation_label_box(label("a", 0, 32767, "hi"), image, font);
    EXPECT_DOUBLE_EQ(left.left(), 7);
    EXPECT_DOUBLE_EQ(left.width(), 50);  // short text: the least width
    EXPECT_DOUBLE_EQ(left.height(), 24);
    EXPECT_NEAR(left.center().y(), 250, 0.01);
    // At the right edge the box flips and ends 7 before the anchor at x = 1000.
    const QRectF right = annotation_label_box(label("a", 65535, 0, QStringLiteral("word ").repeated(60)), image, font);
    EXPECT_DOUBLE_EQ(right.width(), 200);
    EXPECT_DOUBLE_EQ(right.right(), 1000 - 7);
    EXPECT_GT(right.height(), 24);  // wrapped over several lines
    EXPECT_TRUE(annotation_label_box(label("a", "x", 0), image, font).isEmpty());

    const QVariantMap doc = document({ label("a", 0, 32767, "hi") });
    // Hits begin at 7 - 4 = 3, so x = 4 counts and x = 2 does not.
    EXPECT_EQ(annotation_label_at(doc, image, font, QPointF(4, 250)), 0);  // the box grown by 4
    EXPECT_EQ(annotation_label_at(doc, image, font, QPointF(2, 250)), -1);
    EXPECT_EQ(annotation_label_at(doc, QRectF(), font, QPointF(10, 250)), -1);
}

TEST(AnnotationGeometry, StrokesAreDrawnInTheirPenColourAndBrokenOnesAreSkipped)
{
    QImage canvas(200, 100, QImage::Format_ARGB32);
    canvas.fill(Qt::black);
    {
        QPainter painter(&canvas);
        // ZADI decodes to 3 bytes, too few for a point; that stroke is left out and the one after
        // it is still drawn.
        const QVariantMap doc = document({
            stroke("g", { { 0, 32767 }, { 65535, 32767 } }, "g"),
            QVariantMap { { "t", "s" }, { "c", "b" }, { "p", "ZADI" } },
            stroke("unknown", { { 32767, 0 }, { 32767, 65535 } }, "purple"),
        });
        draw_annotations(painter, QRectF(0, 0, 200, 100), doc, {}, "r");
    }
    // 32767 is the middle, just under y = 50 and x = 100 here. The first two pixels lie on one
    // stroke each, away from the crossing, and the third on neither.
    EXPECT_EQ(canvas.pixelColor(20, 49), annotation_pen_color("g"));
    EXPECT_EQ(canvas.pixelColor(99, 10), QColor(0xef, 0x44, 0x44));
    EXPECT_EQ(canvas.pixelColor(20, 20), QColor(Qt::black));
}

} // namespace
} // namespace tsm
