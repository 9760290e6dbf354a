/*
 * Checks how an embedded preview is picked from a RAW file and how its bytes are taken out. The
 * ChoosePreview tests call choose_preview on hand-built PreviewInfo lists and need no file. The
 * PreviewBridge tests list and extract the previews of a sample CR3, where the same choice decides
 * which JPEG comes back. The bridge is set up during static initialisation, before the first test
 * runs.
 */
#include "imaging/raw_previews.h"
#include "tests/imaging/decode_test_support.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

namespace {

using tsm::PreviewInfo;

const bool bridge_ready = (tsm::test::use_built_preview_bridge(), true);

// Equal default byte sizes keep size from deciding a choice unless a test sets it.
PreviewInfo jpeg(int index, int width, int height, std::int64_t bytes = 1000)
{
    return PreviewInfo {index, width, height, 0, bytes, true, 0};
}

TEST(ChoosePreview, SmallestSufficientOfTheRightShape)
{
    // The largest entry, 6000 x 4000, sets the shape at 3:2. The 160 x 120 one is 4:3, so it loses
    // even for a request of 100, which it could fill. 1620 is met exactly by index 1, and 1621
    // moves on to index 2.
    const std::vector<PreviewInfo> previews {jpeg(0, 160, 120), jpeg(1, 1620, 1080), jpeg(2, 6000, 4000)};
    struct Case {
        int request;
        std::optional<int> chosen;
    };
    for (const Case& c : {Case {256, 1}, Case {100, 1}, Case {1620, 1}, Case {1621, 2}, Case {3200, 2},
             Case {8000, std::nullopt}, Case {0, std::nullopt}, Case {-5, std::nullopt}}) {
        const auto chosen = tsm::choose_preview(previews, c.request);
        ASSERT_EQ(chosen.has_value(), c.chosen.has_value()) << c.request;
        if (chosen)
            EXPECT_EQ(chosen->index, *c.chosen) << c.request;
    }
}

TEST(ChoosePreview, TiesGoToFewerBytesThenLowerIndex)
{
    // Both have a long side of 1200, and portrait counts as the same shape as landscape. That
    // leaves 500 bytes against 900 to decide.
    EXPECT_EQ(tsm::choose_preview({jpeg(0, 1200, 800, 900), jpeg(1, 800, 1200, 500)}, 256)->index, 1);
    EXPECT_EQ(tsm::choose_preview({jpeg(0, 1200, 800, 500), jpeg(1, 800, 1200, 500)}, 256)->index, 0);
}

TEST(ChoosePreview, ShapeToleranceIsTwoPercentInclusive)
{
    // Reference 3:2; 1529 x 1000 is within 2 %, 1531 x 1000 beyond.
    EXPECT_EQ(tsm::choose_preview({jpeg(0, 6000, 4000), jpeg(1, 1529, 1000)}, 256)->index, 1);
    // The limit is 1.5 x 1.02 = 1.53. A ratio of 1.531 misses it, which leaves the reference
    // itself as the choice.
    EXPECT_EQ(tsm::choose_preview({jpeg(0, 6000, 4000), jpeg(1, 1531, 1000)}, 256)->index, 0);
    EXPECT_EQ(tsm::choose_preview({jpeg(0, 6000, 4000), jpeg(1, 1000, 1529)}, 256)->index, 1);
}

TEST(ChoosePreview, OnlyKnownJpegsCount)
{
    PreviewInfo bitmap = jpeg(0, 1620, 1080);
    bitmap.jpeg = false;
    EXPECT_FALSE(tsm::choose_preview({bitmap}, 256));
    // A zero width, height or byte size each rules an entry out.
    EXPECT_FALSE(tsm::choose_preview({jpeg(0, 0, 1080), jpeg(1, 1620, 0), jpeg(2, 1620, 1080, 0)}, 256));
    EXPECT_FALSE(tsm::choose_preview({}, 256));
    // An unknown entry neither counts as the reference nor gets chosen.
    EXPECT_EQ(tsm::choose_preview({jpeg(0, 6000, 0), jpeg(1, 1620, 1080)}, 256)->index, 1);
}

TEST(EmbeddedJpeg, LengthAndStartAreChecked)
{
    const unsigned char jpeg[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00};
    EXPECT_EQ(tsm::copy_embedded_jpeg(jpeg, sizeof jpeg)->size(), qsizetype(sizeof jpeg));
    // One byte in, the data no longer begins with the JPEG start marker FF D8.
    EXPECT_FALSE(tsm::copy_embedded_jpeg(jpeg + 1, sizeof jpeg - 1));
    EXPECT_FALSE(tsm::copy_embedded_jpeg(jpeg, 0));
    EXPECT_FALSE(tsm::copy_embedded_jpeg(nullptr, 5));
    // Refused before a byte is read: the buffer is far shorter than the length claimed.
    EXPECT_FALSE(tsm::copy_embedded_jpeg(jpeg, std::uint64_t(tsm::MAX_EMBEDDED_JPEG_BYTES) + 1));
}

TEST(PreviewBridge, PairsWithTheLinkedLibRaw)
{
    EXPECT_TRUE(tsm::preview_bridge_available());
}

TEST(PreviewBridge, ListsTheSampleCr3sPreviews)
{
    const auto previews = tsm::list_previews(tsm::test::sample("raw/Canon_EOS_R6_pruned.CR3"));
    // The pruned file still lists its removed full-size JPEG, of unknown size.
    ASSERT_EQ(previews.size(), 3u);
    std::vector<std::pair<int, int>> sizes;
    for (const PreviewInfo& preview : previews) {
        EXPECT_TRUE(preview.jpeg);
        // Holds for the entry without dimensions as well.
        EXPECT_GT(preview.byte_size, 0);
        sizes.emplace_back(preview.width, preview.height);
    }
    // Sorted so that the check does not depend on the listing order.
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, (std::vector<std::pair<int, int>> {{0, 0}, {160, 120}, {1620, 1080}}));
}

TEST(PreviewBridge, ExtractsTheChosenJpeg)
{
    const QString cr3 = tsm::test::sample("raw/Canon_EOS_R6_pruned.CR3");
    const auto card = tsm::extract_preview(cr3, 256);
    ASSERT_TRUE(card);
    EXPECT_EQ(card->info.width, 1620);
    EXPECT_TRUE(card->data.startsWith("\xFF\xD8"));
    // Up to 64 bytes fewer than the listed size still pass.
    EXPECT_GE(card->data.size(), card->info.byte_size - 64);
    // 2560 asks for at least 3200: nothing embedded is known to be that large.
    EXPECT_FALSE(tsm::extract_preview(cr3, tsm::intermediate_size(2560)));
    // The largest preview whose bytes are in the file.
    const auto largest = tsm::extract_largest_preview(cr3);
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->info.width, 1620);
    EXPECT_FALSE(tsm::extract_preview(cr3, 0));
}

TEST(PreviewBridge, OpenFailuresAreFileErrors)
{
    try {
        // A missing file throws, whereas a file without a fitting preview gives an empty result.
        tsm::extract_preview("/nonexistent/IMG.CR3", 256);
        ADD_FAILURE() << "opened a missing file";
    } catch (const tsm::DecodeError& error) {
        EXPECT_EQ(error.kind(), tsm::DecodeError::Kind::File);
        EXPECT_TRUE(error.message().startsWith("LibRaw не открыл "));
    }
}

} // namespace
