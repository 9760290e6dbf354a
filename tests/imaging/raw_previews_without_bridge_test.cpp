#include "imaging/imaging.h"
#include "imaging/raw_previews.h"
#include "tests/support/fixtures.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

TEST(WithoutBridge, RawDecodingFallsBackToTheDefaultThumbnail)
{
    QTemporaryDir empty;
    tsm::set_native_directory(empty.path());
    const QString cr3 = tsm::test::sample("raw/Canon_EOS_R6_pruned.CR3");
    EXPECT_FALSE(tsm::preview_bridge_available());
    EXPECT_FALSE(tsm::extract_preview(cr3, 256));
    EXPECT_TRUE(tsm::list_previews(cr3).empty());
    // The DNG's default thumbnail is its 1024 x 683 preview.
    const tsm::PixelImage card = tsm::decode_pixels(tsm::test::sample("raw/Canon_EOS_6D_ACR.dng"), 256);
    EXPECT_EQ(QSize(card.width, card.height), QSize(256, 171));
    // The pruned CR3's default thumbnail is the removed full-size JPEG: a clear error, no crash.
    EXPECT_THROW(tsm::decode_pixels(cr3, 256), tsm::DecodeError);
}

} // namespace
