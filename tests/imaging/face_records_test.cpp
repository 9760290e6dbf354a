/*
 * Checks how stored face JSON becomes variant records, with embeddings and boxes packed into their
 * own types when every part is a number. One shared sample text runs through parsing, conversion
 * back to JSON and a round trip through the folder cache. The last test then matches the cached
 * faces against a library of names, which relies on packed and plain embeddings being comparable.
 */
#include "imaging/cache.h"
#include "imaging/face_records.h"
#include "imaging/xmp.h"

#include "tests/support/fixtures.h"

#include <QJsonDocument>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace tsm {
namespace {

// Three elements: a complete face, a bare number, and a face whose embedding and box each contain
// a text. The tests address them by index, so their order matters.
const QString STORED = QStringLiteral(
    "[{\"bbox\":{\"x\":0.3,\"y\":0.041666666666666664,\"width\":0.1,\"height\":0.2},\"embedding\":[0.123457,-1.5,"
    "2.000001],\"confidence\":0.87654321,\"eyes_open\":0.1235},7,{\"embedding\":[1,\"x\"],\"bbox\":{\"x\":0.5,\"y\":\"0\","
    "\"width\":0.1,\"height\":0.1}}]");

TEST(FaceRecordsTest, EmbeddingsArePackedAndEverythingElseReadsAsBefore)
{
    const QVariantList faces = face_records_from_json(STORED);
    ASSERT_EQ(faces.size(), 3);
    const QVariantMap face = faces[0].toMap();
    // The type is checked separately because QVariant can convert between types, so reading the
    // value alone would not prove that it is stored packed.
    EXPECT_EQ(face.value("embedding").metaType(), QMetaType::fromType<FaceEmbedding>());
    EXPECT_EQ(face.value("embedding").value<FaceEmbedding>(), (FaceEmbedding { 0.123457f, -1.5f, 2.000001f }));
    EXPECT_EQ(face.value("bbox").metaType(), QMetaType::fromType<FaceBox>());
    // The long fraction in y shows that box values keep double precision, whereas embeddings are
    // held as floats.
    const QVariantMap box { { "x", 0.3 }, { "y", 0.041666666666666664 }, { "width", 0.1 }, { "height", 0.2 } };
    EXPECT_EQ(face.value("bbox").toMap(), box) << "read as a map like before";
    EXPECT_EQ(face_box_map(face.value("bbox")), box);
    // Qt writes JSON object keys in sorted order, so height comes first although the stored text
    // begins with x.
    EXPECT_EQ(QJsonDocument::fromVariant(face_box_map(face.value("bbox"))).toJson(QJsonDocument::Compact),
              QByteArray("{\"height\":0.2,\"width\":0.1,\"x\":0.3,\"y\":0.041666666666666664}"));
    EXPECT_DOUBLE_EQ(face.value("confidence").toDouble(), 0.87654321);
    EXPECT_DOUBLE_EQ(face.value("eyes_open").toDouble(), 0.1235);
    // What readers skip stays as it was: a number, an embedding holding a text.
    EXPECT_EQ(faces[1], QVariant(7.0));
    // Packing is all or nothing: a single text leaves the whole embedding a plain list, with its 1
    // read as a double. The box with a text for y likewise stays a map.
    EXPECT_EQ(faces[2].toMap().value("embedding").toList(), (QVariantList { 1.0, "x" }));
    EXPECT_EQ(faces[2].toMap().value("bbox").toMap().value("y"), QVariant(QStringLiteral("0")));
    EXPECT_TRUE(face_box_map(QVariant(QStringLiteral("nope"))).isEmpty());
    // Broken JSON and a top level that is not an array both give an empty list rather than an
    // error.
    EXPECT_TRUE(face_records_from_json(QStringLiteral("{not json")).isEmpty());
    EXPECT_TRUE(face_records_from_json(QStringLiteral("{\"a\":1}")).isEmpty());
}

TEST(FaceRecordsTest, AnEmbeddingWrittenAsJsonKeepsTheStoredDecimals)
{
    const QVariant packed = face_records_from_json(STORED)[0].toMap().value("embedding");
    const QVariantList list = face_embedding_list(packed);
    // A float widened to double would print extra digits, since 0.123457 has no exact binary form.
    // The list must therefore bring back the short decimals that were stored.
    EXPECT_EQ(QJsonDocument::fromVariant(list).toJson(QJsonDocument::Compact), QByteArray("[0.123457,-1.5,2.000001]"));
    EXPECT_EQ(face_embedding_list(QVariantList { 0.1234567 }), QVariantList { 0.1234567 }) << "a list is kept as it is";
    EXPECT_TRUE(face_embedding_list(QVariant(QStringLiteral("nope"))).isEmpty());

    EXPECT_EQ(face_embedding(QVariantList { 1, 2.5 }), (FaceEmbedding { 1.0f, 2.5f }));
    // The text "2" is not converted to a number, and one such element rejects the whole list.
    EXPECT_FALSE(face_embedding(QVariantList { 1, QStringLiteral("2") }));
    const float raw[] = { 0.5f, -2.0f };
    // A byte array is read as raw floats, so these 8 bytes give two values. The 3 bytes below
    // cannot be split into 4-byte floats and give none.
    EXPECT_EQ(face_embedding(QByteArray(reinterpret_cast<const char*>(raw), sizeof raw)), (FaceEmbedding { 0.5f, -2.0f }));
    EXPECT_FALSE(face_embedding(QByteArray("abc")));
}

TEST(FaceRecordsTest, TheFolderCacheGivesPackedFacesThatSidecarNamesStillMatch)
{
    // The second folder serves as the cache root, which keeps cache data apart from the photos and
    // inside the test's own folders.
    QTemporaryDir folder, root;
    test::write_file(folder.filePath(QStringLiteral("a.jpg")), QByteArray("a"));
    FolderCache cache(folder.path(), { QStringLiteral("a.jpg") }, true, root.path());
    // Faces are stored under the full path but come back under the bare file name.
    cache.store_face_analysis({ { folder.filePath(QStringLiteral("a.jpg")), STORED } });
    const QVariantList faces = cache.load_photo_details().value(QStringLiteral("a.jpg")).value("faces").toList();
    ASSERT_EQ(faces.size(), 3);
    EXPECT_EQ(faces[0].toMap().value("embedding").metaType(), QMetaType::fromType<FaceEmbedding>());

    // This embedding is a plain list with the same numbers as the first stored face, so the match
    // has to work between a list and a packed value.
    const QVariantList library { QVariantMap { { "name", "Anna" }, { "embedding", QVariantList { 0.123457, -1.5, 2.000001 } } } };
    const QList<XmpFaceRegion> regions = named_face_regions({ { "faces", faces } }, library);
    // Only the complete face can match. The bare number and the face with a text in its embedding
    // must be passed over without a region.
    ASSERT_EQ(regions.size(), 1);
    EXPECT_EQ(regions[0].name, QStringLiteral("Anna"));
}

} // namespace
} // namespace tsm
