// A CR3's card read from its boxes and decoded directly, against LibRaw's road through Qt's reader:
// the same pixels, the same orientation, and LibRaw still reading what the boxes do not show.
#include "imaging/cr3_boxes.h"
#include "imaging/embedded_preview_road.h"
#include "imaging/raw_previews.h"
#include "tests/imaging/burst_roll_builder.h"
#include "tests/imaging/decode_test_support.h"
#include "tests/support/fixtures.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace {

const bool bridge_ready = (tsm::test::use_built_preview_bridge(), true);

QByteArray sample_bytes()
{
    QFile file(tsm::test::sample("raw/Canon_EOS_R6_pruned.CR3"));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return file.readAll();
}

std::optional<tsm::Cr3Previews> previews_of(const QByteArray& bytes)
{
    QByteArray copy = bytes;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    return tsm::read_cr3_previews(buffer);
}

std::optional<tsm::Cr3EmbeddedPreview> preview_of(const QByteArray& bytes, int max_size)
{
    QByteArray copy = bytes;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    return tsm::read_cr3_preview(buffer, max_size);
}

// The file offset of a box's first occurrence (its size field).
qsizetype box_at(const QByteArray& bytes, const char* type)
{
    const qsizetype found = bytes.indexOf(type);
    EXPECT_GT(found, 4) << type;
    return found - 4;
}

// The offset of the value of CMT1's Orientation entry (little-endian TIFF, as Canon writes it).
qsizetype orientation_value_at(const QByteArray& bytes)
{
    const qsizetype tiff = box_at(bytes, "CMT1") + 8;
    EXPECT_EQ(bytes.mid(tiff, 2), QByteArray("II"));
    const auto u16 = [&](qsizetype at) { return int(quint8(bytes[at])) | (int(quint8(bytes[at + 1])) << 8); };
    const qsizetype ifd = tiff + u16(tiff + 4) + (u16(tiff + 6) << 16);
    for (int i = 0; i < u16(ifd); ++i)
        if (u16(ifd + 2 + i * 12) == 0x0112)
            return ifd + 2 + i * 12 + 8;
    ADD_FAILURE() << "no orientation entry";
    return 0;
}

QByteArray with_orientation(QByteArray bytes, int value)
{
    const qsizetype at = orientation_value_at(bytes);
    bytes[at] = char(value & 0xFF);
    bytes[at + 1] = char(value >> 8);
    return bytes;
}

// LibRaw's road as it ran before the boxes were read directly.
tsm::PixelImage through_libraw(const QString& path, int max_size)
{
    const auto preview = tsm::extract_preview(path, tsm::intermediate_size(max_size));
    EXPECT_TRUE(preview);
    return tsm::detail::decode_qt_jpeg_bytes(path, preview->data, max_size);
}

int largest_difference(const tsm::PixelImage& a, const tsm::PixelImage& b)
{
    EXPECT_EQ(a.pixels.size(), b.pixels.size());
    int largest = 0;
    for (qsizetype i = 0; i < std::min(a.pixels.size(), b.pixels.size()); ++i)
        largest = std::max(largest, std::abs(int(quint8(a.pixels[i])) - int(quint8(b.pixels[i]))));
    return largest;
}

TEST(Cr3Boxes, FindsTheSamplesPreviewsAndOrientation)
{
    const auto found = previews_of(sample_bytes());
    ASSERT_TRUE(found);
    ASSERT_TRUE(found->thumbnail);
    EXPECT_EQ(std::pair(found->thumbnail->width, found->thumbnail->height), std::pair(160, 120));
    EXPECT_EQ(std::pair(found->preview.width, found->preview.height), std::pair(1620, 1080));
    EXPECT_EQ(found->orientation, 1);
    // The lengths LibRaw lists for the two.
    std::vector<std::int64_t> listed;
    for (const tsm::PreviewInfo& info : tsm::list_previews(tsm::test::sample("raw/Canon_EOS_R6_pruned.CR3")))
        listed.push_back(info.byte_size);
    EXPECT_NE(std::find(listed.begin(), listed.end(), std::int64_t(found->thumbnail->length)), listed.end());
    EXPECT_NE(std::find(listed.begin(), listed.end(), std::int64_t(found->preview.length)), listed.end());
}

TEST(Cr3Boxes, OrientationFollowsTheRawLibrary)
{
    // value & 7, 0 read as 8; a missing entry is upright.
    const QByteArray sample = sample_bytes();
    const std::vector<std::pair<int, int>> cases {{0, 8}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7},
                                                  {8, 8}, {9, 1}, {0x106, 6}};
    for (const auto& [value, orientation] : cases) {
        const auto found = previews_of(with_orientation(sample, value));
        ASSERT_TRUE(found) << value;
        EXPECT_EQ(found->orientation, orientation) << value;
    }
    QByteArray untagged = sample;
    untagged[orientation_value_at(sample) - 8] = 0x13;  // tag 0x0113
    ASSERT_TRUE(previews_of(untagged));
    EXPECT_EQ(previews_of(untagged)->orientation, 1);
}

TEST(Cr3Boxes, ChoosesAsLibRawDoes)
{
    const QByteArray sample = sample_bytes();
    for (const int request : {1, 256, 512, 1000, 1620}) {
        const auto preview = preview_of(sample, request);
        ASSERT_TRUE(preview) << request;
        EXPECT_EQ(preview->preview.info.width, 1620) << request;
        const auto libraw = tsm::extract_preview(tsm::test::sample("raw/Canon_EOS_R6_pruned.CR3"), request);
        ASSERT_TRUE(libraw);
        // LibRaw's bytes differ only by the EXIF block it puts in front.
        EXPECT_TRUE(libraw->data.endsWith(preview->preview.data.mid(2))) << request;
    }
    // Larger than anything embedded: LibRaw's default thumbnail decides.
    EXPECT_FALSE(preview_of(sample, 1621));
    EXPECT_FALSE(preview_of(sample, 0));
}

// The card of every orientation and size, through both roads.
TEST(Cr3Card, MatchesLibRawsRoadInEveryOrientation)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray sample = sample_bytes();
    for (int orientation = 0; orientation <= 8; ++orientation) {
        const QString path = dir.filePath(QStringLiteral("IMG_%1.CR3").arg(orientation));
        tsm::test::write_file(path, with_orientation(sample, orientation));
        ASSERT_TRUE(tsm::extract_cr3_preview(path, 256)) << orientation;  // the direct road is taken
        for (const int size : {256, 160, 512, 800, 1296}) {
            const tsm::PixelImage direct = tsm::decode_pixels(path, size);
            const tsm::PixelImage libraw = through_libraw(path, size);
            ASSERT_EQ(std::pair(direct.width, direct.height), std::pair(libraw.width, libraw.height))
                << orientation << " at " << size;
            EXPECT_EQ(largest_difference(direct, libraw), 0) << orientation << " at " << size;
        }
    }
}

// A burst roll is a CR3 too: its card is the roll's own preview, as LibRaw's road gave it.
TEST(Cr3Card, BurstRollsMatchLibRawsRoad)
{
    QTemporaryDir dir;
    const QString roll = dir.filePath(QStringLiteral("roll.CR3"));
    tsm::test::write_file(roll, tsm::test::build_sample_roll());
    ASSERT_TRUE(tsm::extract_cr3_preview(roll, 256));
    const tsm::PixelImage direct = tsm::decode_pixels(roll, 256);
    const tsm::PixelImage libraw = through_libraw(roll, 256);
    ASSERT_EQ(std::pair(direct.width, direct.height), std::pair(libraw.width, libraw.height));
    EXPECT_EQ(largest_difference(direct, libraw), 0);
}

TEST(Cr3Card, FrameOfTheDirectRoadIsTheOneDecodePixelsReturns)
{
    const QString cr3 = tsm::test::sample("raw/Canon_EOS_R6_pruned.CR3");
    const auto preview = tsm::extract_cr3_preview(cr3, 256);
    ASSERT_TRUE(preview);
    const auto direct = tsm::detail::decode_jpeg_bytes_directly(cr3, preview->preview.data, 256, preview->orientation);
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct->pixels, tsm::decode_pixels(cr3, 256).pixels);
    EXPECT_EQ(std::pair(direct->width, direct->height), std::pair(256, 171));
}

TEST(Cr3Card, JpegsTheDirectDecodeDeclinesGoTheReadersRoad)
{
    const QString cr3 = tsm::test::sample("raw/Canon_EOS_R6_pruned.CR3");
    const QByteArray jpeg = tsm::extract_cr3_preview(cr3, 256)->preview.data;
    // An APP1 block of its own, a cut stream (the library warns), not a JPEG at all.
    QByteArray with_app1 = jpeg;
    with_app1.insert(2, QByteArray::fromHex("ffe1000a") + QByteArray("Exif\0\0\0\0", 8));
    EXPECT_FALSE(tsm::detail::decode_jpeg_bytes_directly(cr3, with_app1, 256, 1));
    EXPECT_FALSE(tsm::detail::decode_jpeg_bytes_directly(cr3, jpeg.left(jpeg.size() / 2), 256, 1));
    EXPECT_FALSE(tsm::detail::decode_jpeg_bytes_directly(cr3, QByteArray("not a jpeg at all"), 256, 1));
    EXPECT_FALSE(tsm::detail::decode_jpeg_bytes_directly(cr3, QByteArray(), 256, 1));
    // A header claiming 14000 x 14000 asked at 8000: decoded at 6/8, past the reader's allocation
    // limit, so nothing is allocated here and the reader's road refuses it.
    QByteArray huge = jpeg;
    const qsizetype frame = huge.indexOf("\xFF\xC0");
    ASSERT_GT(frame, 0);
    huge.replace(frame + 5, 4, QByteArray::fromHex("36b036b0"));
    const int limit = QImageReader::allocationLimit();
    QImageReader::setAllocationLimit(256);
    EXPECT_FALSE(tsm::detail::decode_jpeg_bytes_directly(cr3, huge, 8000, 1));
    QImageReader::setAllocationLimit(limit);
}

void put_be32(QByteArray& bytes, qsizetype at, quint32 value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = char(value >> (24 - 8 * i));
}

quint32 box_size(const QByteArray& bytes, qsizetype at)
{
    return tsm::cr3_be32(bytes.constData() + at);
}

TEST(Cr3Card, FilesTheBoxesDoNotShowStillGetLibRawsCard)
{
    QTemporaryDir dir;
    const QByteArray sample = sample_bytes();
    const qsizetype prvw = box_at(sample, "PRVW");
    // The preview box renamed: LibRaw falls back to what it finds (here its THMB or default).
    QByteArray renamed = sample;
    renamed.replace(prvw + 4, 4, "PRVX");
    EXPECT_FALSE(previews_of(renamed));
    // A JPEG carrying its own EXIF: LibRaw keeps it as it is, so LibRaw's road decodes it.
    QByteArray own_exif = sample;
    const QByteArray app1 = QByteArray::fromHex("ffe10010") + QByteArray("Exif\0\0II*\0\x08\0\0\0", 14);
    own_exif.insert(prvw + 24 + 2, app1);
    for (const qsizetype box : {prvw - 32, prvw})
        put_be32(own_exif, box, quint32(box_size(sample, box) + app1.size()));
    EXPECT_TRUE(previews_of(own_exif));
    EXPECT_FALSE(preview_of(own_exif, 256));
    for (const auto& [name, bytes] : {std::pair(QStringLiteral("renamed.CR3"), renamed),
                                      std::pair(QStringLiteral("own_exif.CR3"), own_exif)}) {
        const QString path = dir.filePath(name);
        tsm::test::write_file(path, bytes);
        try {
            const tsm::PixelImage frame = tsm::decode_pixels(path, 256);
            EXPECT_GT(frame.width, 0) << name.toStdString();
        } catch (const tsm::DecodeError& error) {
            ADD_FAILURE() << name.toStdString() << ": " << error.message().toStdString();
        }
    }
    // Another RAW goes LibRaw's road as before.
    const QString dng = tsm::test::sample("raw/Canon_EOS_6D_ACR.dng");
    EXPECT_FALSE(tsm::extract_cr3_preview(dng, 256));
    const tsm::PixelImage card = tsm::decode_pixels(dng, 256);
    EXPECT_EQ(std::max(card.width, card.height), 256);
}

// Hostile files: every cut and a table of damaged sizes give nothing or a preview inside the file,
// never a read outside it (run under AddressSanitizer to see the reads themselves).
TEST(Cr3Boxes, TruncationsNeverReadPastTheEnd)
{
    const QByteArray sample = sample_bytes();
    std::vector<qsizetype> cuts {0, 1, 7, 8, 15, 16, 23, 24, 31, 32, 100, 4096, 36559, 36560, 65535, 65536, 65537,
                                 102119, 102120, 102130, 102150, 102175, 102176, 200000, sample.size() - 1};
    for (qsizetype cut = 0; cut < sample.size(); cut += 997)
        cuts.push_back(cut);
    for (const qsizetype cut : cuts) {
        const QByteArray head = sample.left(cut);
        const auto found = previews_of(head);
        if (found) {
            EXPECT_LE(found->preview.offset + found->preview.length, std::uint64_t(cut)) << cut;
        }
        const auto preview = preview_of(head, 256);
        if (preview) {
            EXPECT_LE(preview->preview.data.size(), cut) << cut;
        }
    }
    // The whole preview is needed: a cut inside it gives nothing.
    EXPECT_FALSE(preview_of(sample.left(sample.size() - 1000), 256));
}

TEST(Cr3Boxes, DamagedSizesAndFieldsAreRefused)
{
    const QByteArray sample = sample_bytes();
    const qsizetype moov = box_at(sample, "moov");
    const qsizetype cmt1 = box_at(sample, "CMT1");
    const qsizetype thmb = box_at(sample, "THMB");
    const qsizetype prvw = box_at(sample, "PRVW");
    const qsizetype prvw_uuid = prvw - 32;
    struct Case {
        const char* what;
        qsizetype at;
        quint32 value;
    };
    const std::vector<Case> cases {
        {"ftyp size 0 (to the end)", 0, 0},
        {"ftyp size 1 without a 64-bit size in range", 0, 1},
        {"ftyp size 7", 0, 7},
        {"ftyp brand", 8, 0x61766331},
        {"moov size past the end", moov, 0x7FFFFFFF},
        {"moov size below its header", moov, 4},
        {"moov larger than the movie bound", moov, 0xFFFFFFF0},
        {"CMT1 size past moov", cmt1, 0x00100000},
        {"CMT1 TIFF magic", cmt1 + 8, 0x49492B00},
        {"CMT1 IFD offset past the block", cmt1 + 12, 0xFFFF0000},
        {"CMT1 entry count past the block", cmt1 + 16, 0xFFFF0000},
        {"THMB size below its header", thmb, 20},
        {"THMB size past its container", thmb, 0x00100000},
        {"preview uuid size past the end", prvw_uuid, 0x7FFFFFF0},
        {"preview uuid size 1 with a huge 64-bit size", prvw_uuid, 1},
        {"PRVW size below its header", prvw, 12},
        {"PRVW size past its uuid", prvw, 0x7FFFFFF0},
        {"PRVW size 0", prvw, 0},
    };
    for (const Case& c : cases) {
        QByteArray bytes = sample;
        put_be32(bytes, c.at, c.value);
        const auto found = previews_of(bytes);
        if (found) {
            EXPECT_LE(found->preview.offset + found->preview.length, std::uint64_t(bytes.size())) << c.what;
            if (found->thumbnail) {
                EXPECT_LE(found->thumbnail->offset + found->thumbnail->length, std::uint64_t(bytes.size())) << c.what;
            }
        }
        preview_of(bytes, 256);
    }
    // A repeated or unusual orientation entry is left to LibRaw.
    QByteArray long_count = sample;
    put_be32(long_count, orientation_value_at(sample) - 4, 0x02000000);  // little-endian count 2
    EXPECT_FALSE(previews_of(long_count));
    QByteArray odd_type = sample;
    odd_type[orientation_value_at(sample) - 6] = 5;  // RATIONAL
    EXPECT_FALSE(previews_of(odd_type));
}

TEST(Cr3Boxes, RandomCorruptionsStayInBounds)
{
    const QByteArray sample = sample_bytes();
    std::mt19937 random(11);
    for (int round = 0; round < 3000; ++round) {
        QByteArray bytes = sample;
        const int changes = 1 + int(random() % 8);
        for (int i = 0; i < changes; ++i) {
            // Mostly the box headers and tables of the first 37 KB, where the sizes are.
            const qsizetype at = random() % 4 ? qsizetype(random() % 36600) : qsizetype(random() % bytes.size());
            bytes[at] = char(random() % 4 ? random() : 0xFF);
        }
        const auto found = previews_of(bytes);
        if (found) {
            EXPECT_LE(found->preview.offset + found->preview.length, std::uint64_t(bytes.size()));
        }
    }
}

} // namespace
