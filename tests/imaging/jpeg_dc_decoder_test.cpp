// glib (under libvips) names a member "signals", which Qt defines as a keyword: libvips first.
#include <vips/vips8>

#include "imaging/imaging.h"
#include "imaging/jpeg_dc_decoder.h"
#include "tests/imaging/decode_test_support.h"
#include "tests/support/fixtures.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTransform>
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using tsm::detail::DcImage;
using tsm::detail::decode_jpeg_dc;
using vips::VImage;

// Gradients, colour patches and grain, sized so that no side is a whole number of MCUs.
std::vector<unsigned char> scene(int width, int height)
{
    std::vector<unsigned char> rgb(std::size_t(width) * height * 3);
    unsigned noise = 12345;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            noise = noise * 1664525u + 1013904223u;
            const int grain = int(noise >> 28) - 8;
            const bool patch = (x / 96 + y / 64) % 3 == 0;
            unsigned char* p = &rgb[(std::size_t(y) * width + x) * 3];
            p[0] = (unsigned char)std::clamp(x * 255 / width + grain, 0, 255);
            p[1] = (unsigned char)std::clamp((patch ? 200 : y * 255 / height) + grain, 0, 255);
            p[2] = (unsigned char)std::clamp((patch ? 40 : 160) + grain, 0, 255);
        }
    return rgb;
}

QByteArray turbo_jpeg(int width, int height, int subsampling)
{
    std::vector<unsigned char> rgb = scene(width, height);
    if (subsampling == TJSAMP_GRAY)
        for (std::size_t i = 0; i < rgb.size(); i += 3)
            rgb[i + 1] = rgb[i + 2] = rgb[i];
    tjhandle handle = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const int failed = tjCompress2(handle, rgb.data(), width, 0, height, TJPF_RGB, &out, &size, subsampling, 90, 0);
    QByteArray bytes = failed ? QByteArray() : QByteArray(reinterpret_cast<const char*>(out), qsizetype(size));
    tjFree(out);
    tjDestroy(handle);
    return bytes;
}

VImage vips_scene(int width, int height)
{
    const std::vector<unsigned char> rgb = scene(width, height);
    // A copy: copy_memory would keep borrowing the vector.
    return VImage(vips_image_new_from_memory_copy(rgb.data(), rgb.size(), width, height, 3, VIPS_FORMAT_UCHAR));
}

QByteArray vips_jpeg(const VImage& image, vips::VOption* options)
{
    VipsBlob* blob = image.jpegsave_buffer(options->set("Q", 90));
    size_t size = 0;
    const void* data = vips_blob_get(blob, &size);
    QByteArray bytes(static_cast<const char*>(data), qsizetype(size));
    vips_area_unref(VIPS_AREA(blob));
    return bytes;
}

// What the JPEG library gives at 1/8 through libvips, the road this decoder stands in for.
DcImage library_eighth(const QByteArray& jpeg)
{
    const VImage image = VImage::new_from_buffer(jpeg.constData(), size_t(jpeg.size()), "",
        VImage::option()->set("shrink", 8)).copy_memory();
    size_t length = 0;
    void* memory = image.write_to_memory(&length);
    DcImage out { image.width(), image.height(), image.bands(), QByteArray(static_cast<const char*>(memory), qsizetype(length)) };
    g_free(memory);
    return out;
}

// Over the area both cover.
double mean_difference(const DcImage& a, const DcImage& b)
{
    const int width = std::min(a.width, b.width);
    const int height = std::min(a.height, b.height);
    double sum = 0;
    for (int y = 0; y < height; ++y)
        for (int i = 0; i < width * a.bands; ++i)
            sum += std::abs(int(uchar(a.pixels[qsizetype(y) * a.width * a.bands + i]))
                - int(uchar(b.pixels[qsizetype(y) * b.width * b.bands + i])));
    return sum / (double(width) * height * a.bands);
}

std::optional<DcImage> decode(const QByteArray& jpeg)
{
    return decode_jpeg_dc(reinterpret_cast<const unsigned char*>(jpeg.constData()), size_t(jpeg.size()));
}

struct Layout {
    const char* name;
    QByteArray jpeg;
    int bands;
};

class JpegDcDecoder : public ::testing::Test {
protected:
    static void SetUpTestSuite() { VIPS_INIT("jpeg_dc_decoder_test"); }
};

// Every layout the decoder takes matches the JPEG library's own 1/8 decode: same size, same
// bands, and the same picture up to the chroma it repeats where the library interpolates.
TEST_F(JpegDcDecoder, MatchesTheLibraryAtOneEighth)
{
    constexpr int W = 1203, H = 805;
    const VImage image = vips_scene(W, H);
    const std::vector<Layout> layouts {
        { "4:2:0", turbo_jpeg(W, H, TJSAMP_420), 3 },
        { "4:2:2", turbo_jpeg(W, H, TJSAMP_422), 3 },
        { "4:4:4", turbo_jpeg(W, H, TJSAMP_444), 3 },
        { "4:4:0", turbo_jpeg(W, H, TJSAMP_440), 3 },
        { "4:1:1", turbo_jpeg(W, H, TJSAMP_411), 3 },
        { "grey", turbo_jpeg(W, H, TJSAMP_GRAY), 1 },
        // Optimised tables have codes longer than one table step.
        { "optimised tables", vips_jpeg(image, VImage::option()->set("optimize_coding", true)), 3 },
        { "restart every MCU", vips_jpeg(image, VImage::option()->set("restart_interval", 1)), 3 },
        { "restart every 7 MCUs", vips_jpeg(image, VImage::option()->set("restart_interval", 7)), 3 },
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        ASSERT_FALSE(layout.jpeg.isEmpty());
        const std::optional<DcImage> fast = decode(layout.jpeg);
        ASSERT_TRUE(fast.has_value());
        const DcImage reference = library_eighth(layout.jpeg);
        // The JPEG library's sides round up; libvips then crops to whole eighths.
        ASSERT_EQ(fast->width, (W + 7) / 8);
        ASSERT_EQ(fast->height, (H + 7) / 8);
        ASSERT_EQ(reference.width, W / 8);
        ASSERT_EQ(reference.height, H / 8);
        ASSERT_EQ(fast->bands, layout.bands);
        ASSERT_EQ(fast->bands, reference.bands);
        EXPECT_LT(mean_difference(*fast, reference), 2.0);
    }
}

// Files the decoder leaves to the JPEG library: other frame types and colour models.
TEST_F(JpegDcDecoder, LeavesOtherKindsToTheLibrary)
{
    const VImage image = vips_scene(640, 480);
    const QByteArray progressive = vips_jpeg(image, VImage::option()->set("interlace", true));
    EXPECT_FALSE(decode(progressive).has_value());
    const QByteArray cmyk = vips_jpeg(image.colourspace(VIPS_INTERPRETATION_CMYK), VImage::option());
    ASSERT_FALSE(cmyk.isEmpty());
    EXPECT_FALSE(decode(cmyk).has_value());
    EXPECT_FALSE(decode(QByteArray("not a jpeg at all")).has_value());
    EXPECT_FALSE(decode_jpeg_dc(nullptr, 0).has_value());
}

// Damaged files give nothing (the library then reports them) and never read out of bounds: every
// cut of a small file, a removed restart marker, an overfull Huffman table, scattered bytes.
TEST_F(JpegDcDecoder, RefusesDamagedFiles)
{
    const QByteArray whole = vips_jpeg(vips_scene(203, 141), VImage::option()->set("restart_interval", 2));
    ASSERT_TRUE(decode(whole).has_value());
    for (qsizetype cut = 0; cut < whole.size() - 2; ++cut)
        ASSERT_FALSE(decode(whole.left(cut)).has_value()) << "cut at " << cut;

    QByteArray no_restart = whole;
    const qsizetype restart = no_restart.indexOf(QByteArray("\xFF\xD3", 2));
    ASSERT_GT(restart, 0);
    no_restart.remove(restart, 2);
    EXPECT_FALSE(decode(no_restart).has_value());

    QByteArray overfull = whole;
    const qsizetype table = overfull.indexOf(QByteArray("\xFF\xC4", 2));
    ASSERT_GT(table, 0);
    overfull[table + 5] = char(3);  // three codes of one bit
    EXPECT_FALSE(decode(overfull).has_value());

    unsigned noise = 7;
    const qsizetype scan = whole.indexOf(QByteArray("\xFF\xDA", 2));
    for (int trial = 0; trial < 2000; ++trial) {
        QByteArray damaged = whole;
        for (int flip = 0; flip < 4; ++flip) {
            noise = noise * 1664525u + 1013904223u;
            const qsizetype at = trial % 2 ? scan + 14 + qsizetype(noise >> 8) % (whole.size() - scan - 16)
                                           : 2 + qsizetype(noise >> 8) % scan;
            damaged[at] = char(noise >> 24);
        }
        if (const std::optional<DcImage> image = decode(damaged)) {
            ASSERT_EQ(qsizetype(image->width) * image->height * image->bands, image->pixels.size());
        }
    }
}

// Through the decode road: a camera-sized JPEG's card keeps its orientation and its colour profile
// as the library's decode did.
TEST_F(JpegDcDecoder, CardsKeepOrientationAndProfile)
{
    QTemporaryDir dir;
    constexpr int W = 3072, H = 2048;  // a short side of 2048 reduces by 8 for a 256 card
    const VImage image = vips_scene(W, H);
    const VImage adobe = VImage::new_from_file(
        tsm::test::sample("jpeg/icc/photoprism_chameleon_AdobeRGB.jpg").toUtf8().constData());
    ASSERT_TRUE(adobe.get_typeof(VIPS_META_ICC_NAME));
    size_t length = 0;
    const void* profile = adobe.get_blob(VIPS_META_ICC_NAME, &length);

    const auto save = [&](const QString& name, int orientation, bool with_profile, bool jpeg) {
        VImage tagged = image.copy();
        tagged.set(VIPS_META_ORIENTATION, orientation);
        if (with_profile)
            vips_image_set_blob_copy(tagged.get_image(), VIPS_META_ICC_NAME, profile, length);
        const QString path = dir.filePath(name);
        if (jpeg)
            tagged.jpegsave(path.toUtf8().constData(), VImage::option()->set("Q", 92));
        else
            tagged.pngsave(path.toUtf8().constData());
        return path;
    };
    // The PNG road decodes every pixel and never takes the reduced JPEG decode: the reference.
    const QImage png = tsm::test::frame_image(tsm::decode_pixels(save("ref.png", 1, true, false), 256));
    const QImage upright = tsm::test::frame_image(tsm::decode_pixels(save("upright.jpg", 1, true, true), 256));
    const QImage turned = tsm::test::frame_image(tsm::decode_pixels(save("turned.jpg", 6, true, true), 256));
    const QImage plain = tsm::test::frame_image(tsm::decode_pixels(save("plain.jpg", 1, false, true), 256));
    ASSERT_EQ(upright.size(), QSize(256, 171));
    ASSERT_EQ(png.size(), upright.size());
    EXPECT_LT(tsm::test::mean_difference(upright, png), 3.0);
    // Without its profile the same picture is read as sRGB: far from the reference.
    EXPECT_GT(tsm::test::mean_difference(plain, png), 3 * tsm::test::mean_difference(upright, png));
    ASSERT_EQ(turned.size(), QSize(171, 256));
    EXPECT_LT(tsm::test::mean_difference(turned, upright.transformed(QTransform().rotate(90))), 3.0);
}

} // namespace
