/*
 * Builds burst roll files in memory as nested size-and-type boxes, for tests of code that reads
 * them. build_roll makes everything up from a list of tracks, while build_sample_roll takes the
 * metadata boxes of a real CR3 file and joins them with made-up samples. Both put the movie box
 * before the sample data, so they build it twice: once to learn its size and once with the final
 * offsets. The offsets are right only if the samples are laid out in the order in which the
 * offsets were counted, track by track. child_boxes and find_box are the reading side, used here
 * to pick boxes out of the sample file.
 */
#include "tests/imaging/burst_roll_builder.h"

#include <QBuffer>
#include <QFile>
#include <QImage>

namespace tsm::test {

// Highest byte first: 0x01020304 becomes the bytes 01 02 03 04.
QByteArray be32(std::uint32_t value)
{
    QByteArray bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<char>((value >> (24 - 8 * i)) & 0xFF);
    return bytes;
}

QByteArray be64(std::uint64_t value)
{
    return be32(static_cast<std::uint32_t>(value >> 32)) + be32(static_cast<std::uint32_t>(value));
}

// The size field counts its own 8-byte header too, so 12 bytes of content give a size of 20. The
// type must be exactly four bytes long, or readers will misplace the content.
QByteArray box(const QByteArray& type, const QByteArray& content)
{
    return be32(static_cast<std::uint32_t>(8 + content.size())) + type + content;
}

// A 32-bit size of 1 announces that the real size follows the type as 64 bits. The header is then
// 16 bytes long, and the size includes them.
QByteArray box64(const QByteArray& type, const QByteArray& content)
{
    return be32(1) + type + be64(static_cast<std::uint64_t>(16 + content.size())) + content;
}

// JPEG is lossy, so a test that decodes the picture should compare colours with some tolerance.
QByteArray solid_jpeg(const QColor& color, int width, int height)
{
    QImage image(width, height, QImage::Format_RGB888);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", 95);
    return bytes;
}

QList<RollTrack> burst_tracks(int frames)
{
    RollTrack preview;
    RollTrack raw;
    RollTrack meta{"meta", {}, false, true};
    for (int i = 0; i < frames; ++i) {
        preview.samples << solid_jpeg(QColor::fromHsv((i * 40) % 360, 200, 220));
        // Each raw sample is one byte longer than the one before (72, 73, 74 and so on), so a
        // reader that mixes up sizes or offsets gets visibly wrong data.
        raw.samples << QByteArray("CRAWDATA") + QByteArray(64 + i, char('a' + i % 26));
        // Every sample here has 16 bytes, as a single size for a whole track requires.
        meta.samples << QByteArray("CTMD") + QByteArray(12, char(i));
    }
    return {preview, raw, meta};
}

namespace {

QByteArray full_box_header()
{
    return be32(0);  // version and flags
}

// Expects one offset for each sample, so every sample forms a chunk of its own. Header boxes whose
// values do not matter are filled with zeros at their version 0 length.
QByteArray track_box(const RollTrack& track, const QList<std::uint64_t>& offsets)
{
    // The explicit length of 8 keeps the closing zero byte of the handler name, which a plain
    // string conversion would drop.
    const QByteArray hdlr = box("hdlr", full_box_header() + be32(0) + track.handler
                                            + QByteArray(12, '\0') + QByteArray("Handler\0", 8));
    QByteArray sizes = full_box_header();
    // A non-zero common size is followed by the count alone. Otherwise the common size is 0 and a
    // table with one size per sample follows. An empty track takes the second form, since it has
    // no first sample to measure.
    if (track.fixed_size && !track.samples.isEmpty()) {
        sizes += be32(static_cast<std::uint32_t>(track.samples.front().size()));
        sizes += be32(static_cast<std::uint32_t>(track.samples.size()));
    } else {
        sizes += be32(0) + be32(static_cast<std::uint32_t>(track.samples.size()));
        for (const QByteArray& sample : track.samples)
            sizes += be32(static_cast<std::uint32_t>(sample.size()));
    }
    QByteArray chunk_offsets = full_box_header() + be32(static_cast<std::uint32_t>(offsets.size()));
    // The 32-bit table keeps only the low half of an offset, so it suits rolls below 4 GiB.
    for (std::uint64_t offset : offsets)
        chunk_offsets += track.co64 ? be64(offset) : be32(static_cast<std::uint32_t>(offset));
    const QByteArray stbl = box("stbl", box("stsd", full_box_header() + be32(0)) + box("stsz", sizes)
                                            + box(track.co64 ? "co64" : "stco", chunk_offsets));
    const QByteArray minf = box("minf", box("dinf", QByteArray()) + stbl);
    const QByteArray mdia = box("mdia", box("mdhd", QByteArray(24, '\0')) + hdlr + minf);
    return box("trak", box("tkhd", QByteArray(84, '\0')) + mdia);
}

QByteArray movie_box(const QList<RollTrack>& tracks, std::uint64_t data_start, bool wide)
{
    QByteArray content = box("mvhd", QByteArray(100, '\0'));
    // Runs on across tracks: with data at 1000 and a first track of 72 and 73 bytes, its offsets
    // are 1000 and 1072, and the next track starts at 1145.
    std::uint64_t offset = data_start;
    for (const RollTrack& track : tracks) {
        QList<std::uint64_t> offsets;
        for (const QByteArray& sample : track.samples) {
            offsets << offset;
            offset += static_cast<std::uint64_t>(sample.size());
        }
        content += track_box(track, offsets);
    }
    return wide ? box64("moov", content) : box("moov", content);
}

} // namespace

QByteArray build_roll(const QList<RollTrack>& tracks, RollLayout layout)
{
    const QByteArray ftyp = box("ftyp", QByteArray("crx ") + be32(1) + QByteArray("crx isom"));
    // Must follow the same track and sample order as movie_box, or the offsets point at the wrong
    // samples.
    QByteArray data;
    for (const RollTrack& track : tracks) {
        for (const QByteArray& sample : track.samples)
            data += sample;
    }
    // The movie box's size does not depend on the offset values: measure it, then place mdat.
    const auto moov_size =
        static_cast<std::uint64_t>(movie_box(tracks, 0, layout.moov_64bit).size());
    // The last 8 bytes are the header of mdat, because the offsets point at the samples and not at
    // the box.
    const std::uint64_t data_start = static_cast<std::uint64_t>(ftyp.size()) + moov_size + 8;
    QByteArray mdat = box("mdat", data);
    // A size of 0 means that the box reaches to the end of the file, which is valid only because
    // mdat comes last. The header keeps its length, so the offsets still hold.
    if (layout.mdat_to_end)
        mdat.replace(0, 4, be32(0));
    return ftyp + movie_box(tracks, data_start, layout.moov_64bit) + mdat;
}

// ---- Sample rolls ----------------------------------------------------------------------------

namespace {

const QByteArray UUID_CANON = QByteArray::fromHex("85c0b687820f11e08111f4ce462b6a48");
const QByteArray UUID_XMP = QByteArray::fromHex("be7acfcb97a942e89c71999491e3afac");
const QByteArray UUID_PRVW = QByteArray::fromHex("eaf42b5e1c984b88b9fbb7dc406e4d16");
const QByteArray UUID_CMTA = QByteArray::fromHex("5766b829bb6a47c5bcfb8b9f2260d06d");

// Lowest byte first, the reverse of be32: 0x0102 becomes 02 01.
QByteArray le16(std::uint16_t value)
{
    return QByteArray(1, char(value)) + char(value >> 8);
}

QByteArray le32(std::uint32_t value)
{
    return le16(std::uint16_t(value)) + le16(std::uint16_t(value >> 16));
}

// Returns the whole box with its header, so it can be put into another file unchanged.
QByteArray bytes_of(const QByteArray& data, const FoundBox& found)
{
    return data.mid(found.offset, found.size);
}

// The sample's first IFD with two more entries (the burst counters), their values appended; the
// out-of-line values it had move back with the data area.
QByteArray with_burst_counters(const QByteArray& cmt3)
{
    // Drops the box header, because offsets inside TIFF data count from the byte order mark.
    QByteArray tiff = cmt3.mid(8);
    const bool little = tiff.startsWith("II");
    auto u16 = [&](const QByteArray& bytes, qsizetype at) {
        const auto a = std::uint8_t(bytes[at]), b = std::uint8_t(bytes[at + 1]);
        return little ? std::uint32_t(a | (b << 8)) : std::uint32_t((a << 8) | b);
    };
    auto u32 = [&](const QByteArray& bytes, qsizetype at) {
        return little ? u16(bytes, at) | (u16(bytes, at + 2) << 16) : (u16(bytes, at) << 16) | u16(bytes, at + 2);
    };
    auto w16 = [&](std::uint32_t v) { return little ? le16(std::uint16_t(v)) : be32(v).right(2); };
    auto w32 = [&](std::uint32_t v) { return little ? le32(v) : be32(v); };
    // Bytes per value for the TIFF type codes; codes not listed count as one byte.
    auto type_size = [](std::uint32_t type) -> std::uint32_t {
        switch (type) {
        case 3: case 8: return 2;
        case 4: case 9: case 11: return 4;
        case 5: case 10: case 12: return 8;
        default: return 1;
        }
    };
    const qsizetype first = u32(tiff, 4);
    const int count = int(u16(tiff, first));
    // Two new directory entries of 12 bytes each push everything behind the directory back by 24.
    constexpr std::uint32_t added = 24;
    QList<QByteArray> entries;
    for (int i = 0; i < count; ++i) {
        QByteArray entry = tiff.mid(first + 2 + 12 * i, 12);
        // Up to 4 bytes of value sit in the entry itself; anything longer is stored elsewhere and
        // the field holds its offset. Three values of type 3 take 6 bytes, so their offset grows
        // by 24, while two take 4 bytes and stay as they are. This relies on the stored values
        // lying behind the directory.
        if (type_size(u16(entry, 2)) * u32(entry, 4) > 4)
            entry.replace(8, 4, w32(u32(entry, 8) + added));
        entries << entry;
    }
    // Where the old data ends once it has moved back, and so where the appended values begin. The
    // first entry takes 3 × 4 = 12 bytes there, which is why the second one points 12 further.
    const auto values = std::uint32_t(tiff.size() + added);
    entries << w16(0x403F) + w16(4) + w32(3) + w32(values);
    entries << w16(0x4040) + w16(4) + w32(10) + w32(values + 12);
    // TIFF wants directory entries in ascending order of tag, so the new ones cannot simply stay
    // at the end.
    std::stable_sort(entries.begin(), entries.end(),
                     [&](const QByteArray& a, const QByteArray& b) { return u16(a, 0) < u16(b, 0); });
    QByteArray out = tiff.left(first) + w16(std::uint32_t(count + 2));
    for (const QByteArray& entry : entries)
        out += entry;
    // Everything behind the old entries, starting with the link to the next directory.
    out += tiff.mid(first + 2 + 12 * count);
    // Canon's serial data: its own length first, then this exposure's number and the roll's count.
    for (std::uint32_t v : {12u, 3u, 8u})
        out += w32(v);
    // Again a length first: 40 bytes are this number and the nine that follow.
    out += w32(40);
    for (std::uint32_t v = 2; v <= 10; ++v)
        out += w32(v * 11);
    return be32(std::uint32_t(8 + out.size())) + QByteArray("CMT3") + out;
}

QByteArray ctmd_sample(int frame)
{
    // A time record, then the exposure record (type 5) with the frame's ISO.
    QByteArray time = le32(20) + le32(1) + QByteArray(4, '\0') + QByteArray(8, char(frame));
    // The first field is the length of the whole record: 12 bytes up to the zeros, four 16-bit
    // values, the ISO and 4 zero bytes make 28. The time record before it comes to 20 in the same
    // way.
    QByteArray exposure = le32(28) + le32(5) + QByteArray(4, '\0') + le16(28) + le16(10) + le16(1) + le16(1000)
        + le32(sample_roll_iso(frame)) + QByteArray(4, '\0');
    return time + exposure;
}

QByteArray sample_track_box(const QByteArray& file, const FoundBox& trak, const QByteArray& sizes_box,
                            const QByteArray& offsets_box, int frames)
{
    // Looks up a box inside the given trak and returns it whole. The search runs on a slice, so
    // the offset found there is shifted back to the file. A box that is absent gives empty bytes
    // and adds nothing to the result.
    const auto get = [&](const QByteArray& path) {
        const auto found = find_box(file.mid(trak.content(), trak.size - trak.header), path);
        return found ? file.mid(trak.content() + found->offset, found->size) : QByteArray();
    };
    const QByteArray media_header = get("mdia/minf/vmhd").isEmpty() ? get("mdia/minf/nmhd") : get("mdia/minf/vmhd");
    // The descriptions come from the sample file, but the tables must fit the new samples: one run
    // of equal durations over all frames, and one sample in each chunk.
    const QByteArray stbl = box("stbl", get("mdia/minf/stbl/stsd")
                                            + box("stts", be32(0) + be32(1) + be32(std::uint32_t(frames)) + be32(1))
                                            + box("stsc", be32(0) + be32(1) + be32(1) + be32(1) + be32(1))
                                            + sizes_box + offsets_box);
    const QByteArray minf = box("minf", media_header + get("mdia/minf/dinf") + stbl);
    const QByteArray mdia = box("mdia", get("mdia/mdhd") + get("mdia/hdlr") + minf);
    return box("trak", get("tkhd") + mdia);
}

} // namespace

// Hues are 45 degrees apart, so eight frames differ and the ninth has the colour of the first.
QColor sample_roll_color(int frame)
{
    return QColor::fromHsv((frame * 45) % 360, 255, 230);
}

std::uint32_t sample_roll_iso(int frame)
{
    return std::uint32_t(100 * (frame + 1));
}

// The order of the list is the order of the trak boxes in the sample file, since build_sample_roll
// pairs the two by index. Unless raw_bytes sets a fixed amount, raw sizes grow with the frame: 708
// bytes for frame 0, 711 for frame 1.
QList<QByteArray> sample_roll_frame(int frame, const SampleRollOptions& options)
{
    QList<QByteArray> samples;
    samples << (options.frame_jpeg ? options.frame_jpeg(frame) : solid_jpeg(sample_roll_color(frame), 96, 64));
    samples << QByteArray("CRX-SMALL") + QByteArray(200 + frame, char('a' + frame % 26));
    samples << QByteArray("CRX-FULL") + QByteArray(options.raw_bytes ? options.raw_bytes : 700 + 3 * frame, char('A' + frame % 26));
    if (options.metadata_track)
        samples << ctmd_sample(frame);
    return samples;
}

// Lists the boxes directly inside a range, with offsets counted from the start of data. It does
// not descend into them; find_box does that level by level.
QList<FoundBox> child_boxes(const QByteArray& data, qint64 from, qint64 end)
{
    QList<FoundBox> boxes;
    qint64 pos = from;
    while (end - pos >= 8) {
        FoundBox found;
        found.offset = pos;
        found.type = data.mid(pos + 4, 4);
        // The cast through an unsigned byte matters: a byte above 127 would otherwise be
        // sign-extended and spoil the size.
        const auto b = [&](qint64 at) { return std::uint32_t(std::uint8_t(data[at])); };
        const std::uint64_t size32 = (b(pos) << 24) | (b(pos + 1) << 16) | (b(pos + 2) << 8) | b(pos + 3);
        found.size = qint64(size32);
        if (size32 == 1) {
            found.header = 16;
            found.size = 0;
            for (int i = 0; i < 8; ++i)
                found.size = (found.size << 8) | qint64(b(pos + 8 + i));
        } else if (size32 == 0) {
            found.size = end - pos;
        }
        // A box smaller than its header or larger than the space left ends the walk, and the boxes
        // found so far are returned.
        if (found.size < found.header || found.size > end - pos)
            break;
        if (found.type == "uuid") {
            found.uuid = data.mid(pos + found.header, 16);
            // The 16 identifier bytes count as part of the header, so the content begins after
            // them.
            found.header += 16;
        }
        boxes << found;
        pos += found.size;
    }
    return boxes;
}

// Follows a path such as moov/trak one level at a time. nth applies to the last part only, so 2
// picks the third trak, while earlier parts take their first match. A uuid box can also be named
// by its identifier in lower-case hex.
std::optional<FoundBox> find_box(const QByteArray& data, const QByteArray& path, int nth)
{
    const QList<QByteArray> parts = path.split('/');
    qint64 from = 0;
    qint64 end = data.size();
    std::optional<FoundBox> found;
    for (qsizetype p = 0; p < parts.size(); ++p) {
        const bool last = p == parts.size() - 1;
        int skip = last ? nth : 0;
        found.reset();
        for (const FoundBox& child : child_boxes(data, from, end)) {
            const bool match = child.type == parts[p] || (child.type == "uuid" && child.uuid.toHex() == parts[p]);
            if (match && skip-- == 0) {
                found = child;
                break;
            }
        }
        if (!found)
            return std::nullopt;
        // The next part is searched only within the content of the box just found.
        from = found->content();
        end = found->end();
    }
    return found;
}

// Returns an empty array when the sample file cannot be opened, so callers should check for that.
// The file must contain each box looked up below, and one trak for each track asked for.
QByteArray build_sample_roll(const SampleRollOptions& options)
{
    const QString source = options.sample_cr3.isEmpty()
        ? qEnvironmentVariable("TSM_SAMPLES") + QStringLiteral("/raw/Canon_EOS_R6_pruned.CR3")
        : options.sample_cr3;
    QFile file(source);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray cr3 = file.readAll();
    const QByteArray canon_hex = UUID_CANON.toHex();

    QByteArray canon = UUID_CANON;
    const auto canon_box = find_box(cr3, "moov/" + canon_hex);
    for (const FoundBox& sub : child_boxes(cr3, canon_box->content(), canon_box->end())) {
        QByteArray bytes = bytes_of(cr3, sub);
        // Makes the box 20 bytes longer with zeros at its end. The size field is rewritten to
        // match, and offsets inside the box stay valid because nothing in front of the padding
        // moves.
        if (sub.type == "CMT2" && options.cmt2_padding)
            bytes = be32(std::uint32_t(bytes.size() + 20)) + bytes.mid(4) + QByteArray(20, '\0');
        else if (sub.type == "CMT3")
            bytes = with_burst_counters(bytes);
        canon += bytes;
    }
    const QByteArray head = bytes_of(cr3, *find_box(cr3, "ftyp"));
    const QByteArray xmp = bytes_of(cr3, *find_box(cr3, UUID_XMP.toHex()));
    const QByteArray preview = bytes_of(cr3, *find_box(cr3, UUID_PRVW.toHex()));
    const QByteArray free_box = bytes_of(cr3, *find_box(cr3, "free"));
    const QByteArray cmta = options.cmta ? box("uuid", UUID_CMTA + QByteArray("CMTA of a test roll") + QByteArray(45, '\x5a'))
                                         : QByteArray();

    const int track_count = options.metadata_track ? 4 : 3;
    QList<QList<QByteArray>> samples(track_count);
    for (int frame = 0; frame < options.frames; ++frame) {
        const QList<QByteArray> one = sample_roll_frame(frame, options);
        // Turns the frame-by-frame lists into one list per track, the order used both for counting
        // offsets and for writing the data.
        for (int t = 0; t < track_count; ++t)
            samples[t] << one[t];
    }
    auto movie = [&](std::uint64_t data_start) {
        QByteArray content = box("uuid", canon) + bytes_of(cr3, *find_box(cr3, "moov/mvhd"));
        std::uint64_t offset = data_start;
        for (int t = 0; t < track_count; ++t) {
            QByteArray sizes = be32(0) + be32(0) + be32(std::uint32_t(options.frames));
            QByteArray offsets = be32(0) + be32(std::uint32_t(options.frames));
            for (const QByteArray& one : samples[t]) {
                sizes += be32(std::uint32_t(one.size()));
                offsets += options.co64 ? be64(offset) : be32(std::uint32_t(offset));
                offset += std::uint64_t(one.size());
            }
            const FoundBox trak = *find_box(cr3, "moov/trak", t);
            content += sample_track_box(cr3, trak, box("stsz", sizes), box(options.co64 ? "co64" : "stco", offsets),
                                        options.frames);
        }
        return box("moov", content);
    };
    const QByteArray before_data_without_moov = xmp + preview + cmta + free_box;
    // Any start value will do for measuring, as each offset takes 4 or 8 bytes whatever it holds.
    const auto moov_size = std::uint64_t(movie(0).size());
    const std::uint64_t data_start = std::uint64_t(head.size()) + moov_size + std::uint64_t(before_data_without_moov.size()) + 8;
    QByteArray data;
    for (int t = 0; t < track_count; ++t)
        for (const QByteArray& one : samples[t])
            data += one;
    // The boxes between the movie and mdat are part of data_start, so this order and that sum have
    // to change together.
    return head + movie(data_start) + before_data_without_moov + box("mdat", data);
}

} // namespace tsm::test
