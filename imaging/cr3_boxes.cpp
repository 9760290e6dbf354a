/*
 * Parses the big-endian box structure of a CR3, from memory or through a QIODevice.
 * parse_cr3_header checks a box's size against its container, and the walks rely on that check to
 * move forward without leaving their buffer. read_cr3_tracks descends through each trak and
 * gathers the handler, the sample tables and some whole boxes into a Cr3Track. read_cr3_previews
 * hops over the top-level boxes instead, loading the head of the file, the movie box and the start
 * of the preview box, and returns nothing where the structure is unfamiliar. No state is kept
 * between calls.
 */
#include "imaging/cr3_boxes.h"

#include "imaging/canon_burst.h"

#include <stdexcept>

namespace tsm {

const Cr3HeaderTexts CR3_TOP_LEVEL{"Обрезанный заголовок CR3-box",
                                   "Обрезанный расширенный заголовок CR3-box",
                                   "Некорректный размер CR3-box"};
const Cr3HeaderTexts CR3_NESTED{"Обрезанный заголовок CR3-box",
                                "Обрезанный расширенный вложенный CR3-box",
                                "Некорректный вложенный CR3-box"};

std::uint32_t cr3_be32(const char* data)
{
    // Reading through unsigned char keeps bytes of 0x80 and above from sign-extending into the
    // higher bits. The bytes 00 00 01 00 give 256. The caller guarantees four readable bytes.
    const auto* b = reinterpret_cast<const unsigned char*>(data);
    return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8)
        | std::uint32_t(b[3]);
}

std::uint64_t cr3_be64(const char* data)
{
    return (std::uint64_t(cr3_be32(data)) << 32) | cr3_be32(data + 4);
}

Cr3BoxHeader parse_cr3_header(const char* bytes, std::uint64_t available, std::uint64_t remaining,
                              const Cr3HeaderTexts& texts)
{
    // `available` may be smaller than `remaining`, because callers pass just the first bytes of a
    // box. Each read below is therefore guarded by `available`, while the box size is judged
    // against `remaining`.
    if (available < 8)
        throw CanonBurstError(QString::fromUtf8(texts.truncated));
    Cr3BoxHeader header;
    header.type = QByteArray(bytes + 4, 4);
    const std::uint32_t size32 = cr3_be32(bytes);
    if (size32 == 1) {
        if (available < 16)
            throw CanonBurstError(QString::fromUtf8(texts.truncated_extended));
        header.header_size = 16;
        header.size = cr3_be64(bytes + 8);
    } else if (size32 == 0) {
        header.size = remaining;
    } else {
        header.size = size32;
    }
    // The lower bound rejects 32-bit sizes 2 to 7 and 64-bit sizes below 16. After this check,
    // size minus header_size cannot wrap, and a walk that adds the size always advances and never
    // passes the container's end.
    if (header.size < header.header_size || header.size > remaining)
        throw CanonBurstError(QString::fromUtf8(texts.bad_size));
    return header;
}

bool Cr3Track::usable() const
{
    // Sample i is paired with chunk i, so the two tables must be equally long: three sizes with
    // two offsets make the track unusable rather than partly readable.
    return sizes && offsets && !offsets->empty() && sizes->sample_count() == offsets->size();
}

std::optional<Cr3Sample> Cr3Track::sample(std::uint64_t i) const
{
    if (!usable() || i >= offsets->size())
        return std::nullopt;
    return Cr3Sample{(*offsets)[i], sizes->at(i)};
}

bool cr3_sample_inside(const Cr3Sample& sample, std::uint64_t file_size)
{
    // Subtracting after the first comparison avoids an offset + size sum that could wrap. With a
    // file of 100 bytes, offset 90 and size 20, the test is 20 <= 10 and fails.
    return sample.offset <= file_size && sample.size <= file_size - sample.offset;
}

namespace {

// Only trak/mdia/minf/stbl nest; anything deeper is a crafted file.
constexpr int MAX_TRACK_DEPTH = 8;

void read_sample_sizes(Cr3Track& track, const char* content, std::uint64_t size)
{
    // The content starts with four bytes of version and flags, then the fixed size and the count.
    // A table that is too short returns without touching the track, so an earlier valid table
    // stays in force.
    if (size < 12)
        return;
    Cr3SampleSizes sizes;
    sizes.fixed = cr3_be32(content + 4);
    const std::uint64_t count = cr3_be32(content + 8);
    if (sizes.fixed) {
        sizes.count = count;
    } else {
        // The count is at most 0xFFFFFFFF, so the 64-bit product cannot overflow. Three samples
        // need 12 + 12 = 24 bytes; checking this before reserve() bounds the allocation by the
        // bytes really present.
        if (12 + count * 4 > size)
            return;
        sizes.sizes.reserve(count);
        for (std::uint64_t i = 0; i < count; ++i)
            sizes.sizes.push_back(cr3_be32(content + 12 + i * 4));
    }
    track.sizes = std::move(sizes);
}

void read_chunk_offsets(Cr3Track& track, const char* content, std::uint64_t size, int width)
{
    if (size < 8)
        return;
    const std::uint64_t count = cr3_be32(content + 4);
    // `width` is 4 for stco and 8 for co64. Two 64-bit entries need 8 + 16 = 24 bytes; a shorter
    // box leaves the track's offsets as they were.
    if (8 + count * width > size)
        return;
    std::vector<std::uint64_t> offsets;
    offsets.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        const char* entry = content + 8 + i * width;
        offsets.push_back(width == 8 ? cr3_be64(entry) : cr3_be32(entry));
    }
    track.offsets = std::move(offsets);
}

bool kept_box(const QByteArray& type)
{
    return type == "tkhd" || type == "mdhd" || type == "hdlr" || type == "vmhd" || type == "nmhd"
        || type == "dinf" || type == "stsd";
}

void read_track_boxes(Cr3Track& track, const char* data, std::uint64_t size, int depth)
{
    // The content of a trak enters at depth 0, mdia at 1, minf at 2 and stbl at 3. The limit keeps
    // nested boxes from exhausting the stack through recursion.
    if (depth > MAX_TRACK_DEPTH)
        throw std::runtime_error("track boxes nest too deep");
    walk_cr3_boxes(data, size, [&](const Cr3BoxHeader& header, const char* start, const char* content,
                                   std::uint64_t length) {
        // The copy starts at the box header, so the frame writer can append it to a new box
        // unchanged. A second box of the same type replaces the first.
        if (kept_box(header.type))
            track.kept.insert(header.type, QByteArray(start, static_cast<qsizetype>(header.size)));
        if (header.type == "mdia" || header.type == "minf" || header.type == "stbl") {
            read_track_boxes(track, content, length, depth + 1);
        } else if (header.type == "hdlr") {
            // The handler type follows four bytes of version and flags and four more bytes, hence
            // the 12 bytes required.
            if (length >= 12)
                track.handler = QByteArray(content + 8, 4);
        } else if (header.type == "stsz") {
            read_sample_sizes(track, content, length);
        } else if (header.type == "stco") {
            read_chunk_offsets(track, content, length, 4);
        } else if (header.type == "co64") {
            read_chunk_offsets(track, content, length, 8);
        }
    });
}

} // namespace

std::vector<Cr3Track> read_cr3_tracks(const char* moov_content, std::uint64_t size)
{
    std::vector<Cr3Track> tracks;
    walk_cr3_boxes(moov_content, size,
                   [&](const Cr3BoxHeader& header, const char*, const char* content, std::uint64_t length) {
                       if (header.type != "trak")
                           return;
                       Cr3Track track;
                       read_track_boxes(track, content, length, 0);
                       // A trak without usable tables is still appended. Callers pick tracks by
                       // position, so dropping one would shift those after it.
                       tracks.push_back(std::move(track));
                   });
    return tracks;
}

} // namespace tsm

// ---- the previews, read without the RAW library ----

#include <QIODevice>

#include <cstring>

namespace tsm {

namespace {

// The literal's terminating null makes the array 17 bytes long, so comparisons name a length of 16
// instead of using sizeof.
constexpr char PREVIEW_UUID[] = "\xea\xf4\x2b\x5e\x1c\x98\x4b\x88\xb9\xfb\xb7\xdc\x40\x6e\x4d\x16";
constexpr char CANON_UUID[] = "\x85\xc0\xb6\x87\x82\x0f\x11\xe0\x81\x11\xf4\xce\x46\x2b\x6a\x48";
// Cameras write the movie box, Canon's metadata and the preview in the first few hundred KB.
constexpr qint64 HEAD_BYTES = 65536;
// Bounds the memory taken for a movie box: 16,777,216 bytes of content at most.
constexpr std::uint64_t MAX_MOVIE_BOX = 16 << 20;
constexpr int MAX_TOP_LEVEL_BOXES = 64;
// THMB and PRVW: a box header and 16 bytes before the JPEG.
constexpr std::uint64_t JPEG_BOX_HEADER = 24;
constexpr std::uint16_t ORIENTATION_TAG = 0x0112;

// Returns either exactly `count` bytes or an empty array, so callers can index the result after
// one check for emptiness.
QByteArray read_at(QIODevice& file, std::uint64_t offset, std::uint64_t count)
{
    if (!file.seek(qint64(offset)))
        return {};
    QByteArray bytes = file.read(qint64(count));
    return std::uint64_t(bytes.size()) == count ? bytes : QByteArray();
}

std::uint16_t be16(const char* data)
{
    const auto* b = reinterpret_cast<const unsigned char*>(data);
    return std::uint16_t((b[0] << 8) | b[1]);
}

// A JPEG box of `size` bytes at `start` (its first JPEG_BOX_HEADER bytes at hand), the width
// `size_at` bytes in and the height after it: THMB keeps them 12 bytes in, PRVW 14.
std::optional<Cr3Jpeg> jpeg_box(const char* start, std::uint64_t size, std::uint64_t file_offset, int size_at)
{
    // The fixed fields lie within the first 24 bytes, which this check covers. A box of 1024 bytes
    // at file offset 500 gives a JPEG at 524 with room for 1000 bytes.
    if (size < JPEG_BOX_HEADER)
        return std::nullopt;
    return Cr3Jpeg {file_offset + JPEG_BOX_HEADER, size - JPEG_BOX_HEADER, be16(start + size_at),
                    be16(start + size_at + 2)};
}

// The orientation of a TIFF block (CMT1): the RAW library reads 16 bits at the entry's value,
// whatever its type says, and keeps value & 7 with 0 read as 8. Absent: upright.
std::optional<int> tiff_orientation(const char* tiff, std::uint64_t size)
{
    if (size < 8)
        return std::nullopt;
    const bool little = tiff[0] == 'I' && tiff[1] == 'I';
    if (!little && !(tiff[0] == 'M' && tiff[1] == 'M'))
        return std::nullopt;
    // These two readers do no bounds check of their own. The header, the entry count and the whole
    // entry table are each checked against `size` before they are used there.
    const auto u16 = [&](std::uint64_t at) {
        const auto* b = reinterpret_cast<const unsigned char*>(tiff + at);
        return std::uint16_t(little ? b[0] | (b[1] << 8) : (b[0] << 8) | b[1]);
    };
    const auto u32 = [&](std::uint64_t at) {
        return little ? std::uint32_t(u16(at)) | (std::uint32_t(u16(at + 2)) << 16)
                      : (std::uint32_t(u16(at)) << 16) | u16(at + 2);
    };
    if (u16(2) != 42)
        return std::nullopt;
    const std::uint64_t ifd = u32(4);
    if (ifd > size || size - ifd < 2)
        return std::nullopt;
    const std::uint64_t count = u16(ifd);
    // Dividing the room left by 12 counts the whole entries that fit. With size 100 and the
    // directory at 8, 90 / 12 allows 7 entries.
    if ((size - ifd - 2) / 12 < count)
        return std::nullopt;
    std::optional<int> orientation;
    // The loop goes on after a match so that a second orientation entry is noticed and the result
    // withheld.
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t entry = ifd + 2 + i * 12;
        if (u16(entry) != ORIENTATION_TAG)
            continue;
        const std::uint16_t type = u16(entry + 2);
        // One entry of one SHORT or LONG, as cameras write it; anything else is left to the library.
        if (orientation || (type != 3 && type != 4) || u32(entry + 4) != 1)
            return std::nullopt;
        // The 16 bits are the first two of the value field in either type. A big-endian LONG
        // holding 1 is stored as 00 00 00 01, so this reads 0 and yields 8; as a SHORT it yields
        // 1.
        const int value = u16(entry + 8) & 7;
        orientation = value == 0 ? 8 : value;
    }
    return orientation.value_or(1);
}

// `metadata` records that a CMT1 was seen even when its orientation could not be read, which keeps
// a later CMT1 from being used in its place.
struct MovieFindings {
    std::optional<Cr3Jpeg> thumbnail;
    std::optional<int> orientation;
    bool metadata = false;
};

// Canon's box inside the movie box: CMT1 (the first TIFF block) and THMB.
MovieFindings read_movie(const char* movie, std::uint64_t size, std::uint64_t file_offset)
{
    MovieFindings found;
    walk_cr3_boxes(movie, size, [&](const Cr3BoxHeader& header, const char*, const char* content,
                                    std::uint64_t length) {
        // The length test comes first because memcmp reads 16 bytes of the content.
        if (header.type != "uuid" || length < 16 || std::memcmp(content, CANON_UUID, 16) != 0)
            return;
        walk_cr3_boxes(content + 16, length - 16, [&](const Cr3BoxHeader& box, const char* start,
                                                      const char* inner, std::uint64_t inner_length) {
            if (box.type == "CMT1" && !found.metadata) {
                found.metadata = true;
                found.orientation = tiff_orientation(inner, inner_length);
            } else if (box.type == "THMB" && !found.thumbnail) {
                // The distance from the start of the movie content turns a memory position into a
                // file offset: content at 40 and a box 100 bytes into it give 140.
                found.thumbnail = jpeg_box(start, box.size, file_offset + std::uint64_t(start - movie), 12);
            }
        });
    });
    return found;
}

} // namespace

std::optional<Cr3Previews> read_cr3_previews(QIODevice& file)
{
    const qint64 signed_size = file.size();
    if (signed_size < 16)
        return std::nullopt;
    const auto file_size = std::uint64_t(signed_size);
    const QByteArray head = read_at(file, 0, std::min<std::uint64_t>(file_size, HEAD_BYTES));
    if (head.isEmpty())
        return std::nullopt;
    try {
        std::optional<MovieFindings> movie;
        std::optional<Cr3Jpeg> preview;
        std::uint64_t pos = 0;
        // parse_cr3_header keeps each size within file_size - pos, so this subtraction cannot
        // wrap. Fewer than 8 trailing bytes end the walk, as does having found both the movie box
        // and the preview.
        for (int boxes = 0; boxes < MAX_TOP_LEVEL_BOXES && file_size - pos >= 8 && !(movie && preview); ++boxes) {
            // The header with a 64-bit size and a uuid: 32 bytes, from the head when it holds them.
            const std::uint64_t wanted = std::min<std::uint64_t>(32, file_size - pos);
            const QByteArray bytes = pos + wanted <= std::uint64_t(head.size())
                ? head.mid(qsizetype(pos), qsizetype(wanted)) : read_at(file, pos, wanted);
            if (bytes.isEmpty())
                return std::nullopt;
            const Cr3BoxHeader header =
                parse_cr3_header(bytes.constData(), std::uint64_t(bytes.size()), file_size - pos, CR3_TOP_LEVEL);
            const std::uint64_t content = pos + header.header_size;
            const std::uint64_t length = header.size - header.header_size;
            // The brand is the first four bytes of the ftyp content. Testing it on the first box
            // turns other file types away before any large read.
            if (boxes == 0 && (header.type != "ftyp" || length < 4 || bytes.mid(qsizetype(header.header_size), 4) != "crx "))
                return std::nullopt;
            if (header.type == "moov" && !movie) {
                if (length > MAX_MOVIE_BOX)
                    return std::nullopt;
                // A movie box that lies wholly in the head is cut from it; one that runs past
                // 65536 bytes is read from the file separately.
                const QByteArray box = content + length <= std::uint64_t(head.size())
                    ? head.mid(qsizetype(content), qsizetype(length)) : read_at(file, content, length);
                if (std::uint64_t(box.size()) != length)
                    return std::nullopt;
                movie = read_movie(box.constData(), length, content);
            } else if (header.type == "uuid" && length >= 16 + 8 + JPEG_BOX_HEADER && !preview) {
                // The preview's uuid, two 32-bit words, then the PRVW box.
                const std::uint64_t inner = content + 16 + 8;
                // Even after a 16-byte header the uuid ends at byte 32, which is why 32 bytes of
                // each box are fetched.
                const bool preview_box = std::uint64_t(bytes.size()) >= header.header_size + 16
                    && std::memcmp(bytes.constData() + header.header_size, PREVIEW_UUID, 16) == 0;
                const QByteArray start = preview_box ? read_at(file, content, 16 + 8 + JPEG_BOX_HEADER) : QByteArray();
                if (preview_box && start.isEmpty())
                    return std::nullopt;
                if (preview_box) {
                    const char* box = start.constData() + 24;
                    // 24 bytes of the inner box are at hand, while its size may extend to the end
                    // of the outer box, 24 bytes after the start of that box's content.
                    const Cr3BoxHeader prvw = parse_cr3_header(box, JPEG_BOX_HEADER, length - 24, CR3_NESTED);
                    // jpeg_box reads at fixed distances from the box start, which hold for an
                    // 8-byte header and not for the 16-byte form.
                    if (prvw.type != "PRVW" || prvw.header_size != 8)
                        return std::nullopt;
                    preview = jpeg_box(box, prvw.size, inner, 14);
                }
            }
            pos += header.size;
        }
        // The thumbnail may be absent; the preview, the metadata block and a readable orientation
        // are required.
        if (!movie || !preview || !movie->metadata || !movie->orientation)
            return std::nullopt;
        return Cr3Previews {movie->thumbnail, *preview, *movie->orientation};
    } catch (const CanonBurstError&) {
        return std::nullopt;
    }
}

} // namespace tsm
