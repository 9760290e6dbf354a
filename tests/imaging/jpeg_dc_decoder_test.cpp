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

#include <array>
#include <cmath>
#include <cstdlib>
#include <random>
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
    const int failed
        = tjCompress2(handle, rgb.data(), width, 0, height, TJPF_RGB, &out, &size, subsampling, 90, 0);
    QByteArray bytes
        = failed ? QByteArray() : QByteArray(reinterpret_cast<const char*>(out), qsizetype(size));
    tjFree(out);
    tjDestroy(handle);
    return bytes;
}

VImage vips_scene(int width, int height)
{
    const std::vector<unsigned char> rgb = scene(width, height);
    // A copy: copy_memory would keep borrowing the vector.
    return VImage(
        vips_image_new_from_memory_copy(rgb.data(), rgb.size(), width, height, 3, VIPS_FORMAT_UCHAR));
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
    const VImage image = VImage::new_from_buffer(
        jpeg.constData(), size_t(jpeg.size()), "", VImage::option()->set("shrink", 8))
                             .copy_memory();
    size_t length = 0;
    void* memory = image.write_to_memory(&length);
    DcImage out { image.width(), image.height(), image.bands(),
        QByteArray(static_cast<const char*>(memory), qsizetype(length)) };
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

std::optional<DcImage> decode(const QByteArray& jpeg, int lanes = tsm::detail::JPEG_DC_LANES)
{
    return decode_jpeg_dc(
        reinterpret_cast<const unsigned char*>(jpeg.constData()), size_t(jpeg.size()), lanes);
}

// Every number of walkers gives the single walker's answer.
void expect_same_for_all_lanes(const QByteArray& jpeg)
{
    const std::optional<DcImage> one = decode(jpeg, 1);
    for (int lanes = 2; lanes <= 4; ++lanes) {
        SCOPED_TRACE(lanes);
        const std::optional<DcImage> many = decode(jpeg, lanes);
        ASSERT_EQ(one.has_value(), many.has_value());
        if (one)
            ASSERT_EQ(one->pixels, many->pixels);
    }
}

// A grey baseline JPEG written bit by bit, with Huffman tables of our choosing: the codes, runs,
// stuffed bytes and restart markers the files of cameras and encoders rarely all show at once.
class ScanWriter {
public:
    struct Table {
        std::array<std::uint8_t, 16> counts {};
        std::vector<std::uint8_t> symbols;
        std::array<std::uint32_t, 256> code {};
        std::array<int, 256> length {};
    };

    // One symbol of each code length 1-16, in the order given.
    static Table table_of(const std::vector<std::uint8_t>& by_length)
    {
        Table table;
        table.symbols = by_length;
        std::uint32_t code = 0;
        for (int length = 1; length <= int(by_length.size()); ++length) {
            table.counts[std::size_t(length - 1)] = 1;
            table.code[by_length[std::size_t(length - 1)]] = code;
            table.length[by_length[std::size_t(length - 1)]] = length;
            code = (code + 1) << 1;
        }
        return table;
    }

    void put(std::uint32_t value, int bits)
    {
        for (int i = bits - 1; i >= 0; --i) {
            byte = std::uint8_t((byte << 1) | ((value >> i) & 1));
            if (++filled == 8)
                flush_byte();
        }
    }
    void symbol(const Table& table, int value)
    {
        put(table.code[std::size_t(value)], table.length[std::size_t(value)]);
    }
    // Pads with ones to a whole byte, as encoders do before a marker.
    void pad()
    {
        while (filled)
            put(1, 1);
    }
    void marker(std::uint8_t code)
    {
        pad();
        scan.append(char(0xFF)).append(char(code));
    }
    void flush_byte()
    {
        scan.append(char(byte));
        if (byte == 0xFF) {
            scan.append(char(0));
            ++stuffed[unstuffed % 8];
        }
        ++unstuffed;
        byte = 0;
        filled = 0;
    }

    QByteArray scan;
    std::array<int, 8> stuffed {}; // stuffed bytes by their offset in an 8-byte load of the unstuffed scan
    std::size_t unstuffed = 0;

private:
    std::uint8_t byte = 0;
    int filled = 0;
};

QByteArray segment(std::uint8_t marker, const QByteArray& body)
{
    QByteArray out;
    out.append(char(0xFF)).append(char(marker));
    out.append(char((body.size() + 2) >> 8)).append(char((body.size() + 2) & 0xFF));
    return out + body;
}

QByteArray huffman_segment(int table_class, const ScanWriter::Table& table)
{
    QByteArray body;
    body.append(char(table_class << 4));
    for (std::uint8_t count : table.counts)
        body.append(char(count));
    for (std::uint8_t symbol : table.symbols)
        body.append(char(symbol));
    return segment(0xC4, body);
}

struct Synthetic {
    QByteArray jpeg;
    std::array<int, 8> stuffed {};
};

// A grey picture of width x height blocks. Every block draws its AC symbols from the whole table,
// long zero runs included, and some end at coefficient 63 without an end of block; `restart` MCUs
// a restart interval (0: none).
Synthetic synthetic_jpeg(int width_blocks, int height_blocks, const std::vector<std::uint8_t>& ac_by_length,
    int restart, unsigned seed)
{
    // DC sizes 0-11 on codes of 1-12 bits, the longest on the largest sizes.
    const ScanWriter::Table dc = ScanWriter::table_of({ 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11 });
    const ScanWriter::Table ac = ScanWriter::table_of(ac_by_length);
    std::mt19937 random(seed);
    ScanWriter writer;
    int prediction = 0;
    const int blocks = width_blocks * height_blocks;
    for (int block = 0; block < blocks; ++block) {
        if (restart && block && block % restart == 0) {
            writer.marker(std::uint8_t(0xD0 + (block / restart - 1) % 8));
            prediction = 0;
        }
        // Differences of every size, the running value kept inside the range of real DC values
        // (the library wraps, not clamps, beyond it).
        int size = int(random() % 12);
        int difference = size ? int(random() % (1u << size)) | (1 << (size - 1)) : 0;
        if (random() % 2)
            difference = -difference;
        if (std::abs(prediction + difference) > 1000)
            difference = -difference;
        if (std::abs(prediction + difference) > 1000)
            size = difference = 0;
        prediction += difference;
        writer.symbol(dc, size);
        if (size)
            writer.put(std::uint32_t(difference < 0 ? difference + (1 << size) - 1 : difference), size);
        for (int k = 1; k < 64;) {
            const std::uint8_t symbol = ac_by_length[random() % ac_by_length.size()];
            const int run = symbol >> 4;
            const int magnitude = symbol & 15;
            if (symbol == 0x00) {
                writer.symbol(ac, symbol);
                break;
            }
            if (symbol == 0xF0 ? k + 16 > 63 : k + run > 63)
                continue;
            writer.symbol(ac, symbol);
            if (magnitude)
                writer.put(random() & ((1u << magnitude) - 1), magnitude);
            k += magnitude ? run + 1 : 16;
        }
    }
    writer.marker(0xD9);

    QByteArray quant;
    quant.append(char(0));
    for (int i = 0; i < 64; ++i)
        quant.append(char(1));
    const int width = width_blocks * 8 - 3; // the last column of blocks only partly shown
    const int height = height_blocks * 8;
    QByteArray frame;
    frame.append(char(8)).append(char(height >> 8)).append(char(height & 0xFF));
    frame.append(char(width >> 8)).append(char(width & 0xFF)).append(char(1));
    frame.append(char(1)).append(char(0x11)).append(char(0));
    QByteArray jpeg("\xFF\xD8", 2);
    jpeg += segment(0xDB, quant) + segment(0xC0, frame) + huffman_segment(0, dc) + huffman_segment(1, ac);
    if (restart)
        jpeg += segment(0xDD, QByteArray().append(char(restart >> 8)).append(char(restart & 0xFF)));
    jpeg += segment(0xDA, QByteArray("\x01\x01\x00\x00\x3F\x00", 6));
    return { jpeg + writer.scan, writer.stuffed };
}

// The JPEG library's own 1/8 decode of a grey file, pixel for pixel.
std::vector<unsigned char> turbo_eighth(const QByteArray& jpeg, int& width, int& height)
{
    tjhandle handle = tjInitDecompress();
    int subsampling = 0;
    int colourspace = 0;
    std::vector<unsigned char> pixels;
    auto* data = reinterpret_cast<unsigned char*>(const_cast<char*>(jpeg.constData()));
    if (tjDecompressHeader3(
            handle, data, (unsigned long)jpeg.size(), &width, &height, &subsampling, &colourspace)
        == 0) {
        width = (width + 7) / 8;
        height = (height + 7) / 8;
        pixels.resize(std::size_t(width) * height);
        if (tjDecompress2(
                handle, data, (unsigned long)jpeg.size(), pixels.data(), width, 0, height, TJPF_GRAY, 0)
            != 0)
            pixels.clear();
    }
    tjDestroy(handle);
    return pixels;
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
    overfull[table + 5] = char(3); // three codes of one bit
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

// Codes of every length from 1 to 16 bits (an end of block on the shortest and on the longest),
// long zero runs, blocks that end at coefficient 63, 0xFF bytes stuffed at every offset of an
// 8-byte load, restart markers anywhere in a load: the same pixels as the JPEG library's 1/8, for
// one walker and for several.
TEST_F(JpegDcDecoder, HandWrittenScansMatchTheLibrary)
{
    const std::vector<std::uint8_t> eob_first { 0x00, 0x01, 0x02, 0x11, 0x03, 0x21, 0xF0, 0x04, 0x31, 0x05,
        0x12, 0x61, 0x0A, 0xF1, 0x22, 0xE2 };
    const std::vector<std::uint8_t> eob_last { 0x01, 0x02, 0x11, 0x03, 0x21, 0x04, 0x31, 0x05, 0x12, 0x61,
        0x0A, 0x22, 0xE2, 0xF1, 0xF0, 0x00 };
    struct Case {
        const char* name;
        const std::vector<std::uint8_t>* ac;
        int restart;
    };
    for (const Case& c : { Case { "end of block on 1 bit", &eob_first, 0 },
             Case { "end of block on 16 bits", &eob_last, 0 }, Case { "restart every 7 MCUs", &eob_first, 7 },
             Case { "restart every 1000 MCUs", &eob_last, 1000 } }) {
        SCOPED_TRACE(c.name);
        const Synthetic made = synthetic_jpeg(128, 100, *c.ac, c.restart, 17);
        // Large enough for several lanes, and with stuffing at every offset.
        ASSERT_GT(made.jpeg.size(), 3 * 64 * 1024);
        for (int offset = 0; offset < 8; ++offset)
            ASSERT_GT(made.stuffed[std::size_t(offset)], 0) << offset;
        int width = 0;
        int height = 0;
        const std::vector<unsigned char> reference = turbo_eighth(made.jpeg, width, height);
        ASSERT_EQ(reference.size(), std::size_t(128 * 100));
        for (int lanes = 1; lanes <= 4; ++lanes) {
            SCOPED_TRACE(lanes);
            const std::optional<DcImage> fast = decode(made.jpeg, lanes);
            ASSERT_TRUE(fast.has_value());
            ASSERT_EQ(fast->width, width);
            ASSERT_EQ(fast->height, height);
            ASSERT_EQ(
                QByteArray(reinterpret_cast<const char*>(reference.data()), qsizetype(reference.size())),
                fast->pixels);
        }
    }
}

// Walkers that start in the middle of a camera-sized scan meet the one before them: any number of
// them gives the same card, for whole files and damaged ones (where one walker's garbage must never
// pass for the picture).
TEST_F(JpegDcDecoder, WalkersSideBySideGiveTheSameCard)
{
    constexpr int W = 2400, H = 1600;
    const VImage image = vips_scene(W, H);
    for (const QByteArray& jpeg : { turbo_jpeg(W, H, TJSAMP_420), turbo_jpeg(W, H, TJSAMP_444),
             vips_jpeg(image, VImage::option()->set("restart_interval", 600)) }) {
        ASSERT_GT(jpeg.size(), 4 * 64 * 1024);
        expect_same_for_all_lanes(jpeg);
        const std::optional<DcImage> card = decode(jpeg);
        ASSERT_TRUE(card.has_value());
        EXPECT_LT(mean_difference(*card, library_eighth(jpeg)), 2.0);
    }
    // One long segment split between walkers, and short restart segments walked side by side.
    const QByteArray wholes[]
        = { turbo_jpeg(W, H, TJSAMP_420), vips_jpeg(image, VImage::option()->set("restart_interval", 600)) };
    std::mt19937 random(5);
    for (int trial = 0; trial < 100; ++trial) {
        const QByteArray& whole = wholes[trial % 2];
        const qsizetype scan = whole.indexOf(QByteArray("\xFF\xDA", 2)) + 14;
        QByteArray damaged = whole;
        const int kind = (trial / 2) % 3;
        const qsizetype at = scan + qsizetype(random() % std::uint32_t(whole.size() - scan - 2));
        if (kind == 0)
            damaged[at] = char(random());
        else if (kind == 1)
            damaged.remove(at, 1 + qsizetype(random() % 8));
        else
            damaged.insert(at, QByteArray("\xFF\xD0", 2));
        SCOPED_TRACE(trial);
        expect_same_for_all_lanes(damaged);
    }
}

// Through the decode road: a camera-sized JPEG's card keeps its orientation and its colour profile
// as the library's decode did.
TEST_F(JpegDcDecoder, CardsKeepOrientationAndProfile)
{
    QTemporaryDir dir;
    constexpr int W = 3072, H = 2048; // a short side of 2048 reduces by 8 for a 256 card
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
    const QImage upright
        = tsm::test::frame_image(tsm::decode_pixels(save("upright.jpg", 1, true, true), 256));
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
