/*
 * Checks the search that finds a person's photos by the cosine between face embeddings and a
 * reference vector. Small helpers build 16-dimensional vectors with chosen cosines, wrap them as
 * face records in list or packed form and gather these per photo in a snapshot. The tests turn a
 * snapshot into an index, directly or through indexed_face_matches, and compare the matched names.
 * They cover the 0.45 limit, records and references that cannot be used, the quality factor, the
 * widening of a match from twelve photos on, reuse of an index and cancelling.
 */
#include "ai/face_search.h"
#include "imaging/face_records.h"

#include <QVariantMap>
#include <gtest/gtest.h>

#include <cmath>

namespace tsm {
namespace {

// The tests below address axes up to 9 by number, so a value under 10 would make the helpers write
// past the end of their vectors.
constexpr int D = 16;

// A unit vector with cosine `similarity` to the first axis, leaning towards axis `away`.
std::vector<double> at_similarity(double similarity, int away, int along = 0)
{
    std::vector<double> v(D, 0.0);
    v[size_t(along)] = similarity;
    // For similarity 0.8 the second component is sqrt(1 - 0.64) = 0.6, which gives length 1. The
    // max keeps a rounding error just below zero from turning into NaN. The two axes must differ,
    // or both parts add up on one axis and the length is no longer 1.
    v[size_t(away)] += std::sqrt(std::max(0.0, 1.0 - similarity * similarity));
    return v;
}

// The result is not normalised: a caller who needs a unit vector has to choose weights whose
// squares add up to 1 for perpendicular inputs. Both inputs must hold D values.
std::vector<double> mix(const std::vector<double>& a, double wa, const std::vector<double>& b, double wb)
{
    std::vector<double> v(D);
    for (int i = 0; i < D; ++i)
        v[size_t(i)] = wa * a[size_t(i)] + wb * b[size_t(i)];
    return v;
}

// Stores the embedding as a plain list of doubles, the counterpart of packed_face. The extra map
// is taken by value, so the caller's own map stays as it was.
QVariantMap face(const std::vector<double>& embedding, QVariantMap extra = {})
{
    QVariantList values;
    for (const double value : embedding)
        values.append(value);
    extra.insert(QStringLiteral("embedding"), values);
    return extra;
}

std::vector<double> axis(int i)
{
    std::vector<double> v(D, 0.0);
    v[size_t(i)] = 1.0;
    return v;
}

// Passes neither an index nor a cancel flag, so each call builds a new index from the snapshot.
QSet<QString> search(const FaceSnapshot& details, const std::vector<double>& reference)
{
    return indexed_face_matches(details, reference, nullptr, nullptr).names;
}

TEST(FaceSearch, TheThresholdIsInclusiveAndEachPhotoCountsOnce)
{
    // The cases stand on both sides of the limit: 0.45 matches and 0.4499 does not. In two.jpg two
    // faces match, yet the name is expected once, and the entry that is no map must not disturb
    // its neighbours.
    FaceSnapshot details {
        { "exact.jpg", { face(at_similarity(0.45, 2)) } },
        { "below.jpg", { face(at_similarity(0.4499, 3)) } },
        { "close.jpg", { face(at_similarity(0.93, 4)) } },
        { "opposite.jpg", { face(at_similarity(-0.6, 5)) } },
        { "two.jpg", { face(at_similarity(0.8, 6)), face(at_similarity(0.7, 7)), QVariant(QStringLiteral("junk")) } },
        { "none.jpg", {} },
    };
    EXPECT_EQ(search(details, axis(0)), (QSet<QString> { "exact.jpg", "close.jpg", "two.jpg" }));
    // The reference need not be of unit length.
    EXPECT_EQ(search(details, mix(axis(0), 3.0, axis(0), 0.0)), (QSet<QString> { "exact.jpg", "close.jpg", "two.jpg" }));
}

QVariantMap packed_face(const std::vector<double>& embedding)
{
    return { { QStringLiteral("embedding"), QVariant::fromValue(FaceEmbedding(embedding.cbegin(), embedding.cend())) } };
}

TEST(FaceSearch, PackedEmbeddingsFromTheCacheMatchLikeLists)
{
    // One NaN among otherwise good values is enough to make the whole embedding unusable.
    std::vector<double> not_finite = axis(0);
    not_finite[3] = std::nan("");
    const FaceSnapshot details {
        { "exact.jpg", { packed_face(at_similarity(0.45, 2)) } },
        { "below.jpg", { packed_face(at_similarity(0.4499, 3)) } },
        { "two.jpg", { packed_face(at_similarity(0.8, 6)), face(at_similarity(0.7, 7)) } },
        { "short.jpg", { packed_face(std::vector<double>(D - 1, 1.0)) } },
        { "nan.jpg", { packed_face(not_finite) } },
    };
    const auto index = FaceSearchIndex::from_details(details, D);
    // Four faces remain: one each from exact.jpg and below.jpg and two from two.jpg, where a
    // packed and a list embedding stand side by side. The short and the NaN embedding get no
    // entry. below.jpg is indexed although it does not match later.
    EXPECT_EQ(index->size(), 4);
    EXPECT_EQ(index->matching_names(axis(0)), (QSet<QString> { "exact.jpg", "two.jpg" }));
    // Both numbers have an exact binary form, so they can be compared without a tolerance.
    EXPECT_EQ(embedding_numbers(packed_face({ 0.5, -2.0 }).value("embedding")), (std::vector<double> { 0.5, -2.0 }));
    EXPECT_FALSE(embedding_numbers(packed_face(not_finite).value("embedding")));
}

TEST(FaceSearch, UnusableReferencesMatchNothing)
{
    const FaceSnapshot details { { "a.jpg", { face(axis(0)) } } };
    const auto index = FaceSearchIndex::from_details(details, D);
    EXPECT_TRUE(index->matching_names(std::vector<double>(D, 0.0)).isEmpty());
    EXPECT_TRUE(index->matching_names(std::vector<double>(D + 1, 1.0)).isEmpty());
    EXPECT_TRUE(index->matching_names({}).isEmpty());
    // A good reference still finds the photo, which shows that the empty answers above come from
    // the references and not from an empty index.
    EXPECT_EQ(index->matching_names(axis(0)), QSet<QString> { "a.jpg" });
    // No details: an empty index of the reference's dimension.
    const FaceSearchResult none = indexed_face_matches(std::nullopt, axis(0), nullptr, nullptr);
    EXPECT_EQ(none.index->size(), 0);
    EXPECT_EQ(none.index->dimension(), D);
    EXPECT_TRUE(none.names.isEmpty());
}

TEST(FaceSearch, DamagedRecordsAreLeftOutAndTheRestIndexes)
{
    QVariantMap text_value = face(axis(1));
    QVariantList values = text_value.value("embedding").toList();
    // toList() hands out a copy, so the changed list has to be inserted into the record again.
    // Text is refused even where it would read as a number.
    values[3] = QStringLiteral("0.5");
    text_value.insert("embedding", values);
    QVariantMap not_finite = face(axis(1));
    values = not_finite.value("embedding").toList();
    values[2] = std::nan("");
    not_finite.insert("embedding", values);
    const FaceSnapshot details {
        { "a.jpg", { text_value, not_finite, face(std::vector<double>(D, 0.0)), face(std::vector<double>(D - 1, 1.0)),
                     QVariantMap { { "bbox", QVariantMap() } }, face(axis(0)) } },
        { "b.jpg", { face(axis(1)) } },
    };
    // Of the six records of a.jpg just the last can be used: the others hold text, NaN, zero
    // length, 15 values or no embedding. The photo must stay in the index because of that one.
    const auto index = FaceSearchIndex::from_details(details, D);
    EXPECT_EQ(index->names(), (QStringList { "a.jpg", "b.jpg" }));
}

TEST(FaceSearch, FaceQuality)
{
    // The sides are QVariants so that a case can pass text in place of a number.
    const auto box = [](const QVariant& width, const QVariant& height) {
        return QVariantMap { { "width", width }, { "height", height }, { "x", 0.1 }, { "y", 0.1 } };
    };
    struct Case {
        const char* name;
        QVariantMap face;
        double quality;
    } cases[] = {
        { "no confidence, no box", {}, 1.0 },
        { "confidence clamped up", { { "confidence", 0.01 } }, 0.05 },
        { "confidence clamped down", { { "confidence", 7 } }, 1.0 },
        { "text confidence counts as 1", { { "confidence", "0.3" } }, 1.0 },
        { "side 0.2 counts fully", { { "bbox", box(0.2, 0.2) } }, 1.0 },
        { "0.25 % of the image", { { "bbox", box(0.05, 0.05) } }, 0.25 },
        { "tiny faces never below a quarter", { { "bbox", box(0.01, 0.01) } }, 0.25 },
        { "confidence times size", { { "confidence", 0.5 }, { "bbox", box(0.1, 0.1) } }, 0.25 },
        { "box not a map", { { "confidence", 0.6 }, { "bbox", QVariantList { 1, 2 } } }, 0.6 },
        { "empty box", { { "confidence", 0.6 }, { "bbox", QVariantMap() } }, 0.6 },
        { "text side gives area 0", { { "confidence", 0.6 }, { "bbox", box("a", 0.5) } }, 0.6 },
        { "missing side gives area 0", { { "confidence", 0.6 }, { "bbox", QVariantMap { { "width", 0.5 } } } }, 0.6 },
        { "negative side gives area 0", { { "confidence", 0.6 }, { "bbox", box(-0.5, 0.5) } }, 0.6 },
    };
    // The expected values follow confidence, held between 0.05 and 1, times a size factor of side
    // / 0.2 for a square box, held between 0.25 and 1. For confidence 0.5 and side 0.1 this is 0.5
    // * 0.5 = 0.25. A box without a usable area leaves the factor at 1.
    for (const Case& c : cases)
        EXPECT_NEAR(_face_quality(c.face), c.quality, 1e-9) << c.name;
}

// A person seen from the front (close to the reference) and half-turned (cosine 0.5 to it, on the
// way to the profile axis), plus one pure profile shot at cosine 0.2: only the second sub-centre,
// which the half-turned faces pull towards the profile, finds it.
FaceSnapshot posed_person(int front, int half_turned)
{
    // The weights 0.5 and sqrt(0.75) give unit length. The cosine to the profile shot is 0.5 * 0.2
    // + 0.866 * 0.98, about 0.95, whereas the profile's cosine to the reference is 0.2 and misses
    // the limit.
    const std::vector<double> half = mix(axis(0), 0.5, axis(1), std::sqrt(0.75));
    FaceSnapshot details;
    for (int i = 0; i < front; ++i)
        details.push_back({ QStringLiteral("front_%1.jpg").arg(i), { face(at_similarity(0.95, 2 + i % 6)) } });
    for (int i = 0; i < half_turned; ++i)
        details.push_back({ QStringLiteral("half_%1.jpg").arg(i), { face(half) } });
    details.push_back({ "profile.jpg", { face(mix(axis(0), 0.2, axis(1), std::sqrt(1 - 0.04))) } });
    // Axis 9 is perpendicular to every other face here, so no centre formed from them comes near
    // the stranger.
    details.push_back({ "stranger.jpg", { face(axis(9)) } });
    return details;
}

TEST(FaceSearch, SubcentresRefineFromTwelveMatchedPhotosOn)
{
    // Six front faces at 0.95 and five half-turned ones at 0.5 pass the limit of 0.45, which makes
    // eleven matched photos.
    const QSet<QString> eleven = search(posed_person(6, 5), axis(0));
    EXPECT_EQ(eleven.size(), 11);
    EXPECT_FALSE(eleven.contains("profile.jpg")) << "below 12 the core match is the result";

    const QSet<QString> twelve = search(posed_person(6, 6), axis(0));
    // Twelve photos match directly, and the refinement they allow adds profile.jpg as the
    // thirteenth.
    EXPECT_EQ(twelve.size(), 13);
    EXPECT_TRUE(twelve.contains("profile.jpg"));
    EXPECT_FALSE(twelve.contains("stranger.jpg"));
}

TEST(FaceSearch, AReusedIndexAnswersLikeAFreshOne)
{
    FaceSnapshot details = posed_person(7, 6);
    // This face has cosine 0.9 to axis 9 and 0 to axis 0, so it belongs to the second search and
    // not to the first.
    details.push_back({ "other.jpg", { face(at_similarity(0.9, 3, 9)) } });
    const FaceSearchResult first = indexed_face_matches(details, axis(0), nullptr, nullptr);
    // Without details the search has to answer from the index handed in; the pointer comparison
    // below proves that no second one was built.
    const FaceSearchResult reused = indexed_face_matches(std::nullopt, axis(9), first.index, nullptr);
    EXPECT_EQ(reused.index, first.index);
    EXPECT_EQ(reused.names, search(details, axis(9)));
    EXPECT_EQ(reused.names, (QSet<QString> { "stranger.jpg", "other.jpg" }));
}

TEST(FaceSearch, ACancelledSearchOfAHundredThousandFacesMatchesNothing)
{
    FaceSnapshot details;
    // The second axis runs from 1 to 15 and never hits axis 0, so each face keeps cosine 0.9 to
    // the reference.
    for (int i = 0; i < 100000; ++i)
        details.push_back({ QStringLiteral("p%1.jpg").arg(i), { face(at_similarity(0.9, 1 + i % (D - 1))) } });
    const auto index = FaceSearchIndex::from_details(details, D);
    ASSERT_EQ(index->size(), 100000);
    // The full search comes first: it proves that every face would match, so the empty result
    // below can come from the cancel flag alone, which is set before that search begins.
    EXPECT_EQ(index->matching_names(axis(0)).size(), 100000);
    auto cancel = std::make_shared<CancelFlag>(true);
    EXPECT_TRUE(indexed_face_matches(std::nullopt, axis(0), index, cancel).names.isEmpty());
}

} // namespace
} // namespace tsm
