/*
 * Checks a built shared library from outside, first as a file and then through its functions. The
 * file checks run nm and readelf to compare its exported names and the libraries it needs. The
 * call checks resolve its functions at run time and pass them a LibRaw struct that the fixture
 * creates zeroed before each test and the test fills by hand, so no photo is opened. Results come
 * back as return values, in buffers the caller owns, or in the struct's own flip field.
 */
#include "tests/support/fixtures.h"
#include "thumbgate/thumbgate.h"

#include <QDir>
#include <QLibrary>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <gtest/gtest.h>
#include <libraw/libraw_types.h>
#include <libraw/libraw_version.h>

#include <algorithm>
#include <array>
#include <memory>

namespace {

QString thumbgate_file()
{
    return QDir(tsm::test::build_dir()).filePath("_native/thumbgate.so");
}

// Failures are recorded with EXPECT_ because ASSERT_ needs a function returning void, so the
// caller goes on with whatever output there was. The wait also reports false when the program
// could not be started.
QString run(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    EXPECT_TRUE(process.waitForFinished(30000)) << program.toStdString();
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    return QString::fromUtf8(process.readAllStandardOutput());
}

TEST(ThumbgateLibrary, ExportsExactlyTheFiveNames)
{
    QStringList names;
    for (const QString& line : run("nm", {"-D", "--defined-only", thumbgate_file()}).split('\n', Qt::SkipEmptyParts))
        names << line.split(' ', Qt::SkipEmptyParts).last();
    // The expected list is compared in sorted order, so a new export belongs at its alphabetical
    // place there.
    names.sort();
    EXPECT_EQ(names, QStringList({"zarvo_bridge_version", "zarvo_headers_version", "zarvo_jpeg_data",
                                  "zarvo_preview_info", "zarvo_preview_orientation"}));
}

TEST(ThumbgateLibrary, NeedsNoOtherLibrary)
{
    const QString dynamic = run("readelf", {"-d", thumbgate_file()});
    // The dot stops at a line end, so each NEEDED line gives its own match: [libc.so.6] captures
    // libc.so.6 and passes, while libstdc++.so.6 would fail.
    const QRegularExpression needed(R"(\(NEEDED\).*\[(.*)\])");
    for (auto match = needed.globalMatch(dynamic); match.hasNext();) {
        const QString library = match.next().captured(1);
        EXPECT_TRUE(library.startsWith("libc.so")) << library.toStdString();
    }
}

// The bridge loaded as the program loads it, with a hand-made LibRaw handle.
class ThumbgateCalls : public testing::Test {
protected:
    void SetUp() override
    {
        library.setFileName(thumbgate_file());
        ASSERT_TRUE(library.load()) << library.errorString().toStdString();
        headers_version = reinterpret_cast<zarvo_headers_version_fn>(library.resolve("zarvo_headers_version"));
        bridge_version = reinterpret_cast<zarvo_bridge_version_fn>(library.resolve("zarvo_bridge_version"));
        preview_info = reinterpret_cast<zarvo_preview_info_fn>(library.resolve("zarvo_preview_info"));
        orientation = reinterpret_cast<zarvo_preview_orientation_fn>(library.resolve("zarvo_preview_orientation"));
        jpeg_data = reinterpret_cast<zarvo_jpeg_data_fn>(library.resolve("zarvo_jpeg_data"));
        // resolve() gives null for a missing name. A fatal failure in SetUp keeps the test body
        // from running, so no test calls through a null pointer.
        ASSERT_TRUE(headers_version && bridge_version && preview_info && orientation && jpeg_data);
        handle = std::make_unique<libraw_data_t>();
    }

    // Fills the list with count entries: entry i is a JPEG of (100 + i) x (50 + i), flip i.
    void fill(int count)
    {
        // The count is stored as given, while the loop stops at the array's capacity. Entries
        // beyond a smaller count keep what an earlier fill wrote.
        handle->thumbs_list.thumbcount = count;
        for (int i = 0; i < std::min(count, LIBRAW_THUMBNAIL_MAXCOUNT); ++i) {
            auto& item = handle->thumbs_list.thumblist[i];
            item.tformat = LIBRAW_INTERNAL_THUMBNAIL_JPEG;
            item.twidth = 100 + i;
            item.theight = 50 + i;
            item.tflip = i;
            item.tlength = 1000 + i;
        }
    }

    // No test expects -7 as a result, so a slot still holding it was not written.
    std::array<int64_t, 6> untouched() const { return {-7, -7, -7, -7, -7, -7}; }

    QLibrary library;
    zarvo_headers_version_fn headers_version = nullptr;
    zarvo_bridge_version_fn bridge_version = nullptr;
    zarvo_preview_info_fn preview_info = nullptr;
    zarvo_preview_orientation_fn orientation = nullptr;
    zarvo_jpeg_data_fn jpeg_data = nullptr;
    std::unique_ptr<libraw_data_t> handle;
};

TEST_F(ThumbgateCalls, ReportsTheHeadersItWasBuiltWith)
{
    // The macro is the one this test was compiled with, so test and library must be built against
    // the same LibRaw headers.
    EXPECT_EQ(headers_version(), LIBRAW_VERSION);
    EXPECT_EQ(bridge_version(), 1);
}

TEST_F(ThumbgateCalls, ListsEveryEntryInOrder)
{
    fill(8);
    handle->sizes.flip = 5;
    for (int i = 0; i < 8; ++i) {
        std::array<int64_t, 6> info = untouched();
        ASSERT_EQ(preview_info(handle.get(), i, info.data()), 1);
        // The slots are width, height, the entry's flip, length, is-JPEG and the photo's own flip:
        // entry 3 gives 103, 53, 3, 1003, 1, 5.
        EXPECT_EQ(info, (std::array<int64_t, 6>{100 + i, 50 + i, i, 1000 + i, 1, 5}));
    }
}

TEST_F(ThumbgateCalls, InvalidIndicesListNothingAndChangeNothing)
{
    fill(8);
    handle->sizes.flip = 3;
    for (int index : {-1, 8, 1000}) {
        std::array<int64_t, 6> info = untouched();
        EXPECT_EQ(preview_info(handle.get(), index, info.data()), 0) << index;
        EXPECT_EQ(info, untouched());
        orientation(handle.get(), index);
        EXPECT_EQ(handle->sizes.flip, 3);
    }
    // Entry 2 still holds its data from fill(8), flip 2 included, so only the check against the
    // count can refuse it.
    fill(2);
    std::array<int64_t, 6> info = untouched();
    EXPECT_EQ(preview_info(handle.get(), 2, info.data()), 0);
    orientation(handle.get(), 2);
    EXPECT_EQ(handle->sizes.flip, 3);
}

TEST_F(ThumbgateCalls, EmptyOrNegativeCountListsNothing)
{
    for (int count : {0, -3}) {
        fill(0);
        handle->thumbs_list.thumbcount = count;
        std::array<int64_t, 6> info = untouched();
        EXPECT_EQ(preview_info(handle.get(), 0, info.data()), 0);
    }
}

TEST_F(ThumbgateCalls, NullPointersAreSafe)
{
    fill(1);
    std::array<int64_t, 6> info = untouched();
    EXPECT_EQ(preview_info(nullptr, 0, info.data()), 0);
    EXPECT_EQ(preview_info(handle.get(), 0, nullptr), 0);
    orientation(nullptr, 0);
    uint64_t size = 42;
    EXPECT_EQ(jpeg_data(nullptr, &size), nullptr);
    // A refused call leaves the caller's size as it was.
    EXPECT_EQ(size, 42u);
}

TEST_F(ThumbgateCalls, OtherFormatsUnknownGeometryAndNegativeFlipAreReported)
{
    fill(1);
    auto& item = handle->thumbs_list.thumblist[0];
    item.tformat = LIBRAW_INTERNAL_THUMBNAIL_PPM;
    item.twidth = 0;
    handle->sizes.flip = -1;
    std::array<int64_t, 6> info = untouched();
    ASSERT_EQ(preview_info(handle.get(), 0, info.data()), 1);
    EXPECT_EQ(info[THUMBGATE_INFO_WIDTH], 0);
    EXPECT_EQ(info[THUMBGATE_INFO_IS_JPEG], 0);
    // The photo's flip keeps its sign when widened to 64 bits.
    EXPECT_EQ(info[THUMBGATE_INFO_SOURCE_FLIP], -1);
}

TEST_F(ThumbgateCalls, LargeFieldsAreZeroExtended)
{
    fill(1);
    auto& item = handle->thumbs_list.thumblist[0];
    item.twidth = 65535;
    // Above 2147483647, so widening through a signed 32-bit number would give -294967296; likewise
    // 65535 as a signed 16-bit width would be -1.
    item.tlength = 4000000000u;
    std::array<int64_t, 6> info = untouched();
    ASSERT_EQ(preview_info(handle.get(), 0, info.data()), 1);
    EXPECT_EQ(info[THUMBGATE_INFO_WIDTH], 65535);
    EXPECT_EQ(info[THUMBGATE_INFO_LENGTH], 4000000000LL);
}

TEST_F(ThumbgateCalls, OrientationTakesThePreviewsFlipUpToSeven)
{
    fill(8);
    handle->sizes.flip = 0;
    orientation(handle.get(), 6);
    EXPECT_EQ(handle->sizes.flip, 6);
    // 8 is just past the accepted range 0 to 7, so the flip of 6 set by the call before stays.
    handle->thumbs_list.thumblist[2].tflip = 8;
    orientation(handle.get(), 2);
    EXPECT_EQ(handle->sizes.flip, 6);
}

TEST_F(ThumbgateCalls, JpegDataOnlyForJpegImages)
{
    // The struct ends in the first bytes of its data, so the 16 payload bytes need room behind it
    // in the same block. The returned pointer is compared with image->data: it points into this
    // block and is no copy.
    auto block = std::make_unique<unsigned char[]>(sizeof(libraw_processed_image_t) + 16);
    auto* image = reinterpret_cast<libraw_processed_image_t*>(block.get());
    image->type = LIBRAW_IMAGE_JPEG;
    image->data_size = 16;
    uint64_t size = 0;
    EXPECT_EQ(jpeg_data(image, &size), image->data);
    EXPECT_EQ(size, 16u);
    EXPECT_EQ(jpeg_data(image, nullptr), nullptr);

    image->type = LIBRAW_IMAGE_BITMAP;
    size = 99;
    EXPECT_EQ(jpeg_data(image, &size), nullptr);
    EXPECT_EQ(size, 99u);
}

} // namespace
