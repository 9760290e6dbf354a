/*
 * Checks how a face set is turned into text, identified, compared and read back, and how the hub
 * edits the stored list. Formatting, ids, similarity and parsing are called as plain functions on
 * literal values. The last test drives the shared hub over two settings objects instead, so its
 * steps build on the list kept under FACE_SETS_KEY and depend on their order.
 */
#include "browser/face_library.h"
#include "shell/settings.h"
#include "tests/support/fixtures.h"

#include <QSettings>
#include <QSignalSpy>
#include <gtest/gtest.h>

namespace tsm {
namespace {

// The initialiser registers the environment before the tests run; googletest owns the object and
// deletes it, so nothing here may.
const auto* isolated = ::testing::AddGlobalTestEnvironment(new test::IsolatedHome(QStringLiteral("face-library")));

TEST(FaceLibrary, NumbersAreWrittenAsPythonReprWritesThem)
{
    // Covers both switches between plain and exponent form: 0.0001 stays plain while 1e-05 does
    // not, and 1e15 still ends in .0 while 1e16 becomes 1e+16.
    const std::pair<double, const char*> cases[] = {
        { 1.0, "1.0" }, { 0.5, "0.5" }, { 0.0, "0.0" }, { -0.25, "-0.25" }, { 0.1, "0.1" },
        { 1e-05, "1e-05" }, { 2.5e-07, "2.5e-07" }, { 0.0001, "0.0001" }, { 0.00012345, "0.00012345" },
        { 1.23456789e-05, "1.23456789e-05" }, { 1e15, "1000000000000000.0" }, { 1e16, "1e+16" },
        { 1.5e16, "1.5e+16" }, { 123.456, "123.456" }, { 5e-324, "5e-324" },
    };
    for (const auto& [value, text] : cases)
        EXPECT_EQ(repr_number(value), QString::fromLatin1(text)) << text;
}

TEST(FaceLibrary, TheIdIsTheDigestOfTheEmbeddingText)
{
    EXPECT_EQ(face_set_id({ 1.0, 0.5, 0.0 }), QStringLiteral("0d39124fbcea"));
    EXPECT_EQ(face_set_id({ 0.012345, -0.5, 1e-05 }), QStringLiteral("88f6b33782da"));
    EXPECT_EQ(face_set_id({ 0.012345, -0.5, 1e-05 }), face_set_id({ 0.012345, -0.5, 1e-05 }));
    EXPECT_NE(face_set_id({ 0.012345, -0.5, 1e-05 }), face_set_id({ 0.012345, -0.5, 2e-05 }));
}

TEST(FaceLibrary, Similarity)
{
    const QVariantList a { 1.0, 0.0 };
    // 3 / (1 * 3) is 1: the length of a vector does not count, just its direction.
    EXPECT_DOUBLE_EQ(_face_similarity(a, QVariantList { 3.0, 0.0 }), 1.0);
    EXPECT_NEAR(_face_similarity(a, QVariantList { 1.0, 1.0 }), std::sqrt(0.5), 1e-12);
    // -1 is the lowest value a cosine can take, so an embedding that cannot be compared ranks no
    // higher than a real one.
    const std::pair<QVariant, const char*> unusable[] = {
        { QVariant(), "missing" }, { QVariantList { 1.0 }, "other length" }, { QVariantList {}, "empty" },
        { QVariantList { 0.0, 0.0 }, "length 0" }, { QVariantList { 1.0, "x" }, "not a number" },
        { QStringLiteral("1,0"), "not a sequence" },
    };
    for (const auto& [other, why] : unusable)
        EXPECT_EQ(_face_similarity(a, other), -1.0) << why;
}

TEST(FaceLibrary, StoredTextIsReadWithDamagedPartsDropped)
{
    EXPECT_TRUE(parse_face_sets(QStringLiteral("not json")).isEmpty());
    EXPECT_TRUE(parse_face_sets(QStringLiteral("{\"id\":\"a\"}")).isEmpty());
    const QVariantList entries = parse_face_sets(QStringLiteral(
        R"([1,{"id":"a"},{"id":"b","embedding":"x"},{"id":"c","name":"Аня","embedding":[0.5,1]}])"));
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries.first().toMap().value("name").toString(), QStringLiteral("Аня"));
}

TEST(FaceLibrary, ANewEntryIsWrittenCompactInItsKeyOrder)
{
    // QVariantMap sorts its keys, avatar first, so the id-first order expected below has to come
    // from the writer.
    const QVariantMap entry { { "bbox", QVariantMap { { "x", 0.25 } } }, { "avatar", "" }, { "name", "Аня" },
                              { "embedding", QVariantList { 0.5, -1.0 } }, { "id", "0123456789ab" } };
    EXPECT_EQ(face_sets_text({ entry }),
              QStringLiteral(R"([{"id":"0123456789ab","name":"Аня","embedding":[0.5,-1],"avatar":"","bbox":{"x":0.25}}])"));
    EXPECT_EQ(parse_face_sets(face_sets_text({ entry, entry })).size(), 2);
}

QVariantMap person(const QString& id, const QVariantList& embedding)
{
    return { { "id", id }, { "name", "Без имени" }, { "embedding", embedding }, { "avatar", "" } };
}

// Two tabs each hold the list they loaded; a change made in one is never lost to the other's copy.
TEST(FaceLibrary, ChangesOfTwoTabsBothStay)
{
    auto first = application_settings();
    auto second = application_settings();
    first->remove(FACE_SETS_KEY);
    FaceLibraryHub& hub = FaceLibraryHub::instance();
    QSignalSpy changed(&hub, &FaceLibraryHub::changed);

    ASSERT_TRUE(hub.add(*first, person("a", { 1.0, 0.0, 0.0 })));
    ASSERT_TRUE(hub.add(*second, person("b", { 0.0, 1.0, 0.0 })));
    // b came in through the other settings object, so the hub has to find it in the store.
    EXPECT_TRUE(hub.rename(*first, "b", "Борис"));
    // The cosine to b is 1 / sqrt(1.01), about 0.995, close enough to be refused.
    EXPECT_FALSE(hub.add(*first, person("c", { 0.1, 1.0, 0.0 }))) << "the same person as b";
    EXPECT_TRUE(hub.remove(*second, "a"));
    EXPECT_FALSE(hub.remove(*second, "a"));
    EXPECT_FALSE(hub.rename(*second, "a", "x"));

    const QVariantList stored = hub.load(*first);
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored.first().toMap().value("name").toString(), QStringLiteral("Борис"));
    // Two adds, a rename and a removal took effect; the three refused calls emit nothing.
    EXPECT_EQ(changed.size(), 4);
}

} // namespace
} // namespace tsm
