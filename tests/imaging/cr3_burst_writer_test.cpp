/*
 * Tests taking one frame out of a Canon CR3 burst roll and writing it as a CR3 of its own. Each
 * roll is synthetic and lies in a temporary folder; a frame is extracted through materialize_frame
 * or CR3BurstFile, and the new file is read back as bytes and walked box by box, once also through
 * LibRaw. The later tests turn to refused requests, an existing target and damaged rolls, where an
 * error must leave no partial file. Frame indexes count from 0 but file names from 1, so index 6
 * is written to IMG_0042_007.CR3.
 */
#include "imaging/canon_burst.h"
#include "imaging/cr3_burst_writer.h"
#include "tests/imaging/burst_roll_builder.h"
#include "tests/support/fixtures.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <libraw/libraw.h>

#include <random>

namespace tsm {
namespace {

using test::build_sample_roll;
using test::find_box;
using test::FoundBox;
using test::SampleRollOptions;

// The hex uuid of the box inside moov that holds CMT2, CMT3, CTBO, CCTP and THMB; it serves as one
// step of a find_box path.
const QByteArray CANON = "85c0b687820f11e08111f4ce462b6a48";

std::uint32_t be32_at(const QByteArray& data, qint64 at)
{
    // The caller has to make sure that four bytes lie at this offset, since only a bare pointer is
    // handed on.
    return cr3_be32(data.constData() + at);
}

std::uint64_t be64_at(const QByteArray& data, qint64 at)
{
    return cr3_be64(data.constData() + at);
}

QByteArray read_all(const QString& path)
{
    QFile file(path);
    // A file that cannot be opened reads as empty, so a missing output shows up as a failed
    // comparison.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The entries of the first IFD of a little-endian CMT2/CMT3 TIFF: tag -> (type, count, value field).
struct IfdEntry {
    // The field called value holds the value itself when it fits into 4 bytes, otherwise its
    // offset from the start of the TIFF data.
    std::uint32_t type, count, value;
};
std::vector<std::pair<std::uint32_t, IfdEntry>> ifd_entries(const QByteArray& sub_box)
{
    // Dropping the 8-byte box header makes offsets count from the TIFF start. To use such an
    // offset on the whole sub-box, 8 has to be added again.
    const QByteArray tiff = sub_box.mid(8);
    // The casts to unsigned bytes keep values from 0x80 up from being sign-extended into the upper
    // bits.
    auto u16 = [&](qint64 at) { return std::uint32_t(std::uint8_t(tiff[at])) | std::uint32_t(std::uint8_t(tiff[at + 1])) << 8; };
    auto u32 = [&](qint64 at) { return u16(at) | u16(at + 2) << 16; };
    // Bytes 4 to 7 of a TIFF header give the offset of the first IFD.
    const qint64 first = u32(4);
    std::vector<std::pair<std::uint32_t, IfdEntry>> entries;
    for (std::uint32_t i = 0; i < u16(first); ++i) {
        // An IFD is a 2-byte count followed by 12-byte entries. With the IFD at 8, the entries
        // start at 10, 22, 34 and so on; type, count and value lie 2, 4 and 8 bytes into each.
        const qint64 at = first + 2 + 12 * i;
        entries.push_back({u16(at), IfdEntry{u16(at + 2), u32(at + 4), u32(at + 8)}});
    }
    return entries;
}

std::optional<IfdEntry> entry(const QByteArray& sub_box, std::uint32_t tag)
{
    // The first match wins; a missing tag gives nullopt, which is not the same as a tag with value
    // 0.
    for (const auto& [t, e] : ifd_entries(sub_box))
        if (t == tag)
            return e;
    return std::nullopt;
}

std::uint32_t le32_at(const QByteArray& data, qint64 at)
{
    const auto* b = reinterpret_cast<const unsigned char*>(data.constData() + at);
    // The top byte is made unsigned before the shift, as a byte from 0x80 up shifted by 24 does
    // not fit into an int.
    return b[0] | b[1] << 8 | b[2] << 16 | std::uint32_t(b[3]) << 24;
}

// The markers of a JPEG up to its scan.
QList<int> jpeg_markers(const QByteArray& jpeg)
{
    QList<int> markers;
    // The first two bytes are the start marker, which has no length field.
    qint64 pos = 2;
    while (pos + 4 <= jpeg.size() && std::uint8_t(jpeg[pos]) == 0xFF) {
        const int marker = std::uint8_t(jpeg[pos + 1]);
        markers << marker;
        if (marker == 0xDA)
            break;
        // A segment's length counts its own two bytes but not the two of the marker, hence the
        // extra 2: a length of 132 moves on by 134. The walk has to end at 0xDA because compressed
        // data without such lengths follows it.
        pos += 2 + (std::uint8_t(jpeg[pos + 2]) << 8 | std::uint8_t(jpeg[pos + 3]));
    }
    return markers;
}

// GoogleTest makes a new fixture object for each test, so each one starts with an empty folder
// that is deleted at its end.
class Cr3BurstWriterTest : public ::testing::Test {
protected:
    QString write_roll(const SampleRollOptions& options = {}, const QString& name = QStringLiteral("IMG_0042.CR3"))
    {
        const QString path = dir.filePath(name);
        test::write_file(path, build_sample_roll(options));
        return path;
    }

    // Hidden files are listed too, so a leftover temporary cannot go unseen, and sorting by name
    // allows comparison with a fixed list.
    QStringList files() const { return QDir(dir.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name); }

    // The text of the failure of `run`, or "no error".
    template <typename Run>
    static QString error_of(Run&& run)
    {
        try {
            run();
        } catch (const std::exception& error) {
            return QString::fromUtf8(error.what());
        }
        return QStringLiteral("no error");
    }

    QTemporaryDir dir;
};

TEST_F(Cr3BurstWriterTest, FrameSevenBecomesAStandaloneCr3ThatLibRawOpens)
{
    const QString roll = write_roll();
    const auto index = read_burst_index(roll);
    ASSERT_TRUE(index);
    ASSERT_EQ(index->frame_count(), 8);

    // The arguments are the roll, the index from 0 and the number of frames the caller expects in
    // the roll.
    const QString written = materialize_frame(BurstFrame(roll, 6, 8));
    EXPECT_EQ(written, dir.filePath("IMG_0042_007.CR3"));
    // Nothing but the roll and the new file: the temporary went by rename.
    EXPECT_EQ(files(), QStringList({"IMG_0042.CR3", "IMG_0042_007.CR3"}));

    const QByteArray out = read_all(written);
    QList<QByteArray> top;
    // Several boxes share the type uuid, so those are named by the first 8 hex digits of their
    // uuid instead.
    for (const FoundBox& found : test::child_boxes(out, 0, out.size()))
        top << (found.type == "uuid" ? found.uuid.toHex().left(8) : found.type);
    EXPECT_EQ(top, QList<QByteArray>({"ftyp", "moov", "be7acfcb", "eaf42b5e", "5766b829", "free", "mdat"}));

    // Each track holds one sample: frame 7's own bytes, placed one after another in mdat.
    const QList<QByteArray> samples = test::sample_roll_frame(6);
    const FoundBox mdat = *find_box(out, "mdat");
    // The media data starts right after the box's 8-byte header.
    qint64 expected_offset = mdat.offset + 8;
    for (int t = 0; t < samples.size(); ++t) {
        // The search runs on a copy that begins at track t, so the offsets it returns are relative
        // and need base added before they are used on the whole file.
        const FoundBox co64 = *find_box(out.mid(find_box(out, "moov/trak", t)->offset), "trak/mdia/minf/stbl/co64");
        const qint64 base = find_box(out, "moov/trak", t)->offset;
        // A co64 box has 8 bytes of header, 4 of version and flags, the entry count at 12 and the
        // first 64-bit offset at 16.
        ASSERT_EQ(be32_at(out, base + co64.offset + 12), 1u);
        const auto offset = qint64(be64_at(out, base + co64.offset + 16));
        EXPECT_EQ(offset, expected_offset) << t;
        EXPECT_EQ(out.mid(offset, samples[t].size()), samples[t]) << t;
        const FoundBox stsz = *find_box(out.mid(base), "trak/mdia/minf/stbl/stsz");
        // In stsz the common sample size is at 12 and the sample count at 16. A size other than 0
        // there holds for all samples, so no table of sizes is needed.
        EXPECT_EQ(be32_at(out, base + stsz.offset + 12), std::uint32_t(samples[t].size()));
        EXPECT_EQ(be32_at(out, base + stsz.offset + 16), 1u);
        expected_offset += samples[t].size();
    }
    // The last sample ends where the file ends, so mdat is the final box and has no spare bytes.
    EXPECT_EQ(expected_offset, out.size());

    // LibRaw opens the file and every embedded preview decodes; the 1620 x 1080 one is frame 7.
    libraw_data_t* raw = libraw_init(0);
    ASSERT_TRUE(raw);
    ASSERT_EQ(libraw_open_file(raw, QFile::encodeName(written).constData()), LIBRAW_SUCCESS);
    const int previews = raw->thumbs_list.thumbcount;
    EXPECT_GE(previews, 3);
    bool frame_preview_seen = false;
    for (int i = 0; i < previews; ++i) {
        ASSERT_EQ(libraw_unpack_thumb_ex(raw, i), LIBRAW_SUCCESS) << i;
        int error = 0;
        libraw_processed_image_t* thumb = libraw_dcraw_make_mem_thumb(raw, &error);
        ASSERT_TRUE(thumb) << i;
        // The bytes are copied and decoded here, so LibRaw's buffer can be released straight
        // afterwards.
        const QImage image = QImage::fromData(QByteArray(reinterpret_cast<const char*>(thumb->data), thumb->data_size), "JPG");
        libraw_dcraw_clear_mem(thumb);
        ASSERT_FALSE(image.isNull()) << i;
        if (raw->thumbs_list.thumblist[i].twidth == 1620) {
            frame_preview_seen = true;
            // The middle is taken from the decoded image, not from the listed 1620, because the
            // JPEG's own size may differ from the size its box states.
            const QColor seen = image.pixelColor(image.width() / 2, image.height() / 2);
            const QColor wanted = test::sample_roll_color(6);
            EXPECT_NEAR(seen.hue(), wanted.hue(), 8);
        }
    }
    // Without this flag the test would pass even if no preview of that width had been listed.
    EXPECT_TRUE(frame_preview_seen);
    libraw_close(raw);
}

TEST_F(Cr3BurstWriterTest, CanonMetadataIsToldForOneExposure)
{
    const QString roll = write_roll();
    const QString target = dir.filePath("one.CR3");
    CR3BurstFile writer(roll);
    ASSERT_EQ(writer.num_images(), 8);
    const std::uint64_t written = writer.extract_image(6, target);
    writer.close();
    const QByteArray out = read_all(target);
    EXPECT_EQ(written, std::uint64_t(out.size()));
    const QByteArray in = read_all(roll);
    // Returns the sub-box with its 8-byte header, or an empty array when there is none; payload
    // offsets below therefore start at 8.
    auto sub_box = [](const QByteArray& data, const QByteArray& type) {
        const auto found = find_box(data, "moov/" + CANON + "/" + type);
        return found ? data.mid(found->offset, found->size) : QByteArray();
    };

    const QByteArray cmt2 = sub_box(out, "CMT2");
    const QByteArray old_cmt2 = sub_box(in, "CMT2");
    // The box keeps its size although it gains a tag: the 12-byte entry and its 8-byte value use
    // up 20 bytes of zero padding at the end.
    EXPECT_EQ(cmt2.size(), old_cmt2.size());
    const auto entries = ifd_entries(cmt2);
    EXPECT_EQ(entries.size(), ifd_entries(old_cmt2).size() + 1);
    // TIFF wants the entries of an IFD in ascending tag order, so the new one has to be inserted
    // at its place, not appended.
    EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.first < b.first; }));
    const auto zoom = entry(cmt2, 0xA404);
    ASSERT_TRUE(zoom);
    // The new value fills the last 8 bytes of the box, but its offset leaves out the box header.
    // In a box of 200 bytes the value starts at 192 and the entry says 184.
    EXPECT_EQ(zoom->value, std::uint32_t(cmt2.size() - 8 - 8));
    EXPECT_EQ(le32_at(cmt2, cmt2.size() - 8), 65535u);
    EXPECT_EQ(le32_at(cmt2, cmt2.size() - 4), 65535u);
    // The ISO is stored inside the entry. Reading all 4 bytes of the field gives the right number
    // for a shorter value as long as the unused upper bytes are 0.
    EXPECT_EQ(entry(cmt2, 0x8827)->value, test::sample_roll_iso(6));
    EXPECT_EQ(entry(cmt2, 0x8832)->value, test::sample_roll_iso(6));
    // Out-of-line values moved with the data area and still read the same.
    const auto old_date = entry(old_cmt2, 0x9003);  // DateTimeOriginal, 20 ASCII bytes
    ASSERT_TRUE(old_date);
    // The two offsets may differ, since one more entry pushes the data area back, so the bytes
    // they lead to are compared instead.
    EXPECT_EQ(cmt2.mid(8 + entry(cmt2, 0x9003)->value, 20), old_cmt2.mid(8 + old_date->value, 20));

    const QByteArray cmt3 = sub_box(out, "CMT3");
    EXPECT_EQ(cmt3.size(), sub_box(in, "CMT3").size());
    const auto counters = entry(cmt3, 0x403F);
    const auto sequence = entry(cmt3, 0x4040);
    ASSERT_TRUE(counters && sequence);
    // The values of both tags lie outside their entries, so each is reached through its offset
    // plus the 8 bytes of box header.
    EXPECT_EQ(le32_at(cmt3, 8 + counters->value), 12u);
    EXPECT_EQ(le32_at(cmt3, 8 + counters->value + 4), 0u);
    EXPECT_EQ(le32_at(cmt3, 8 + counters->value + 8), 1u);
    EXPECT_EQ(le32_at(cmt3, 8 + sequence->value + 4), 1u);
    EXPECT_EQ(le32_at(cmt3, 8 + sequence->value + 8), 33u);
    EXPECT_EQ(le32_at(cmt3, 8 + sequence->value + 36), 3u);

    EXPECT_EQ(sub_box(out, "CCTP")[15], 1);

    // CTBO tells where the XMP, preview, media and CMTA boxes lie.
    const QByteArray ctbo = sub_box(out, "CTBO");
    QHash<QByteArray, FoundBox> top;
    for (const FoundBox& found : test::child_boxes(out, 0, out.size()))
        top.insert(found.type == "uuid" ? found.uuid.toHex().left(8) : found.type, found);
    // Listed in the order of the CTBO records 1 to 5; record 4 has to stay with offset and size 0.
    const std::pair<qint64, qint64> expected[] = {{top["be7acfcb"].offset, top["be7acfcb"].size},
                                                  {top["eaf42b5e"].offset, top["eaf42b5e"].size},
                                                  {top["mdat"].offset, top["mdat"].size},
                                                  {0, 0},
                                                  {top["5766b829"].offset, top["5766b829"].size}};
    ASSERT_GE(be32_at(ctbo, 8), 5u);
    for (int e = 0; e < 5; ++e) {
        // The records follow the 8-byte header and the 4-byte count. Each takes 20 bytes: a 32-bit
        // number, a 64-bit offset and a 64-bit size. Record 3 thus starts at 52, with its offset
        // at 56 and its size at 64.
        const qint64 at = 12 + 20 * e;
        ASSERT_EQ(be32_at(ctbo, at), std::uint32_t(e + 1));
        EXPECT_EQ(qint64(be64_at(ctbo, at + 4)), expected[e].first) << e;
        EXPECT_EQ(qint64(be64_at(ctbo, at + 12)), expected[e].second) << e;
    }

    // Time scale and duration of one sample.
    const FoundBox mvhd = *find_box(out, "moov/mvhd");
    // These positions are those of a version 0 mvhd, with 32-bit times: 8 bytes of header, 4 of
    // version and flags and two times of 4 bytes come before the time scale.
    EXPECT_EQ(be32_at(out, mvhd.offset + 20), 1u);
    EXPECT_EQ(be32_at(out, mvhd.offset + 24), 1u);
    // Asked after close(), so the answer must not depend on the roll still being open.
    EXPECT_EQ(writer.iso(6), test::sample_roll_iso(6));
}

TEST_F(Cr3BurstWriterTest, PreviewAndThumbnailAreReencodedAsCanonGroupsTheirTables)
{
    const QString roll = write_roll();
    const QString target = dir.filePath("one.CR3");
    // The temporary writer is destroyed at the end of this statement, before the result is read.
    CR3BurstFile(roll).extract_image(2, target);
    const QByteArray out = read_all(target);

    // The preview box: 32-bit 0 and 1, then a PRVW box of 32-bit 0, 16-bit 1, 1620, 1080, 1 and
    // the JPEG's length, whatever the JPEG's own size.
    const FoundBox box = *find_box(out, "eaf42b5e1c984b88b9fbb7dc406e4d16");
    ASSERT_EQ(be32_at(out, box.content()), 0u);
    ASSERT_EQ(be32_at(out, box.content() + 4), 1u);
    // If there is no child box, value(0) gives a default one, so the type check fails where an
    // index would go out of range.
    const FoundBox prvw = test::child_boxes(out, box.content() + 8, box.end()).value(0);
    ASSERT_EQ(prvw.type, QByteArray("PRVW"));
    ASSERT_EQ(prvw.end(), box.end());
    const qint64 body = prvw.content();
    EXPECT_EQ(be32_at(out, body), 0u);
    // Two 16-bit fields are read as one big-endian word: the upper half is the first field and the
    // lower half the second.
    EXPECT_EQ(be32_at(out, body + 4) >> 16, 1u);
    EXPECT_EQ(be32_at(out, body + 4) & 0xFFFF, 1620u);
    EXPECT_EQ(be32_at(out, body + 8) >> 16, 1080u);
    const QByteArray preview = out.mid(body + 16, be32_at(out, body + 12));
    const FoundBox thmb = *find_box(out, "moov/" + CANON + "/THMB");
    // In THMB the JPEG's length is at 16 and its data starts at 24, both counted from the start of
    // the box.
    const QByteArray thumbnail = out.mid(thmb.offset + 24, be32_at(out, thmb.offset + 16));
    EXPECT_EQ(thmb.offset + 24 + thumbnail.size(), thmb.end());

    for (const QByteArray& jpeg : {preview, thumbnail}) {
        const QList<int> markers = jpeg_markers(jpeg);
        // A count of one means that all quantization tables share a single DQT segment, and all
        // Huffman tables a single DHT.
        EXPECT_EQ(markers.count(0xDB), 1);
        EXPECT_EQ(markers.count(0xC4), 1);
        // 0xE0 is the APP0 segment in which common encoders put their JFIF header.
        EXPECT_FALSE(markers.contains(0xE0));
        ASSERT_GE(markers.size(), 3);
        // The DQT has to stand directly before the frame header 0xC0, and the DHT directly before
        // the scan.
        EXPECT_EQ(markers[markers.indexOf(0xC0) - 1], 0xDB);
        EXPECT_EQ(markers.mid(markers.size() - 2), QList<int>({0xC4, 0xDA}));
        EXPECT_FALSE(QImage::fromData(jpeg, "JPG").isNull());
    }
    EXPECT_EQ(QImage::fromData(thumbnail, "JPG").size(), QSize(160, 120));
    const QImage frame = QImage::fromData(preview, "JPG");
    // The sample's JPEG is only 96 x 64 although the box says 1620 x 1080, so the stated size is
    // not derived from the picture.
    EXPECT_EQ(frame.size(), QSize(96, 64));
    EXPECT_NEAR(frame.pixelColor(48, 32).hue(), test::sample_roll_color(2).hue(), 8);
}

TEST_F(Cr3BurstWriterTest, RollWithoutMetadataTrackKeepsItsIsoTags)
{
    SampleRollOptions options;
    options.metadata_track = false;
    const QString roll = write_roll(options);
    const QString target = dir.filePath("one.CR3");
    CR3BurstFile writer(roll);
    // Without the metadata track there is no ISO per frame, and iso() gives no value. The tags
    // then keep the roll's own 100, where the other tests expect them to be replaced.
    EXPECT_FALSE(writer.iso(3));
    writer.extract_image(3, target);
    const QByteArray out = read_all(target);
    const FoundBox cmt2 = *find_box(out, "moov/" + CANON + "/CMT2");
    EXPECT_EQ(entry(out.mid(cmt2.offset, cmt2.size), 0x8827)->value, 100u);
    EXPECT_EQ(entry(out.mid(cmt2.offset, cmt2.size), 0x8832)->value, 100u);
}

TEST_F(Cr3BurstWriterTest, RollsWithThirtyTwoBitOffsetsAreOfferedAndExtracted)
{
    // The index accepts stco tables, so the writer must too: no frame is offered that fails.
    SampleRollOptions options;
    options.co64 = false;
    const QString roll = write_roll(options);
    const auto index = read_burst_index(roll);
    ASSERT_TRUE(index);
    ASSERT_EQ(index->frame_count(), 8);
    const QString written = materialize_frame(BurstFrame(roll, 6, 8));
    const QByteArray out = read_all(written);
    const FoundBox mdat = *find_box(out, "mdat");
    // Only the first track's sample is compared; it begins right after the mdat header.
    EXPECT_EQ(out.mid(mdat.offset + 8, test::sample_roll_frame(6).front().size()), test::sample_roll_frame(6).front());
}

TEST_F(Cr3BurstWriterTest, RefusedExtractionsLeaveNothingBehind)
{
    struct Case {
        const char* name;
        SampleRollOptions options;
        int index;
        int count;
        QString error;
    };
    SampleRollOptions no_padding;
    no_padding.cmt2_padding = false;
    SampleRollOptions no_cmta;
    no_cmta.cmta = false;
    // The sample roll has 8 frames. The first case uses a valid index with a wrong count, so only
    // the count can be refused; the next two give the right count, so that the index is what
    // fails.
    const Case cases[] = {
        {"count changed", {}, 6, 9, "Число кадров RAW Burst изменилось"},
        {"past the end", {}, 8, 8, "Image index 8 out of range (0 to 7)"},
        {"below zero", {}, -1, 8, "Image index -1 out of range (0 to 7)"},
        {"CMT2 without padding", no_padding, 6, 8, "Expected 20 bytes of zero padding at end of CMT2 data area"},
        {"no CMTA box", no_cmta, 6, 8, "The CR3 roll has no CMTA box"},
    };
    for (const Case& c : cases) {
        // Each case gets its own folder, so a file left by one cannot be blamed on another.
        QTemporaryDir folder;
        const QString roll = folder.filePath("IMG_0042.CR3");
        test::write_file(roll, build_sample_roll(c.options));
        EXPECT_EQ(error_of([&] { materialize_frame(BurstFrame(roll, c.index, c.count)); }), c.error) << c.name;
        EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden), QStringList("IMG_0042.CR3")) << c.name;
    }
}

TEST_F(Cr3BurstWriterTest, AnExistingFileIsNeverOverwritten)
{
    const QString roll = write_roll();
    test::write_file(dir.filePath("IMG_0042_007.CR3"), "mine");
    EXPECT_EQ(error_of([&] { materialize_frame(BurstFrame(roll, 6, 8)); }),
              "Файл IMG_0042_007.CR3 уже существует; существующий CR3 не будет перезаписан");
    // Beyond the error, the old content has to be intact, and the list below shows that no
    // temporary was left next to it.
    EXPECT_EQ(read_all(dir.filePath("IMG_0042_007.CR3")), QByteArray("mine"));
    EXPECT_EQ(files(), QStringList({"IMG_0042.CR3", "IMG_0042_007.CR3"}));
}

TEST_F(Cr3BurstWriterTest, TruncatedAndCorruptedRollsFailCleanly)
{
    const QByteArray roll = build_sample_roll();
    const QString path = dir.filePath("IMG_0042.CR3");
    // Writes the given bytes as the roll and tries to extract frame 7. Success and a
    // std::exception are both accepted; a crash, an empty output or a leftover .tmp file is not.
    auto attempt = [&](const QByteArray& bytes, const QString& what) {
        test::write_file(path, bytes);
        // An output from an earlier attempt has to go first, or the refusal to overwrite would end
        // this attempt before the damaged data was used.
        QFile::remove(dir.filePath("IMG_0042_007.CR3"));
        try {
            const auto index = read_burst_index(path);
            // A roll that no longer offers a seventh frame is a proper outcome, and nothing has
            // been written by then.
            if (!index || index->frame_count() <= 6)
                return;
            // Passing the count just read keeps the check for a changed count from stopping the
            // attempt early.
            materialize_frame(BurstFrame(path, 6, index->frame_count()));
            // A roll that still extracts gives a file LibRaw-sized and whole.
            EXPECT_GT(QFileInfo(dir.filePath("IMG_0042_007.CR3")).size(), 0) << qPrintable(what);
        } catch (const std::exception&) {
        }
        const QStringList left = files();
        for (const QString& name : left)
            EXPECT_FALSE(name.endsWith(".tmp")) << qPrintable(what);
    };
    // Cuts through every region: movie box, XMP, preview, CMTA, media data.
    for (qint64 cut = 8; cut < roll.size(); cut += roll.size() / 97)
        attempt(roll.left(cut), QStringLiteral("cut at %1").arg(cut));
    // Random bytes over the movie box.
    const FoundBox moov = *find_box(roll, "moov");
    // The fixed seed gives the same sequence on each run, so a round named in a failure message
    // can be repeated.
    std::mt19937 random(16);
    for (int round = 0; round < 300; ++round) {
        QByteArray bytes = roll;
        for (int i = 0; i < 4; ++i)
            bytes[moov.offset + qint64(random() % moov.size)] = char(random());
        attempt(bytes, QStringLiteral("round %1").arg(round));
    }
    // Counts and lengths set to their largest values.
    for (const QByteArray& type : {QByteArray("CTBO"), QByteArray("THMB"), QByteArray("CMT2"), QByteArray("CMT3")}) {
        const FoundBox sub = *find_box(roll, "moov/" + CANON + "/" + type);
        // These are the first three 32-bit words after the box header. In CTBO the word at 8 is
        // the record count, in THMB the one at 16 is the JPEG's length, and in CMT2 and CMT3 the
        // one at 12 is the offset of the first IFD.
        for (qint64 at : {qint64(8), qint64(12), qint64(16)}) {
            QByteArray bytes = roll;
            // Four bytes replace four, so the file keeps its length and the boxes after this one
            // stay where they were.
            bytes.replace(sub.offset + at, 4, QByteArray(4, '\xFF'));
            attempt(bytes, QString::fromLatin1(type) + QString::number(at));
        }
    }
}

TEST(Cr3Jpeg, BrokenJpegIsAnErrorNotACrash)
{
    // The inputs are nothing at all, a DQT segment whose length of 2 leaves no room for a table,
    // and a run of 0xFF without any segment. The explicit 6 is needed because the literal contains
    // a zero byte, at which the array would otherwise end.
    for (const QByteArray& bytes : {QByteArray(), QByteArray("\xFF\xD8\xFF\xDB\x00\x02", 6), QByteArray(64, '\xFF')})
        EXPECT_THROW(reencode_cr3_jpeg(bytes), std::runtime_error);
}

} // namespace
} // namespace tsm
