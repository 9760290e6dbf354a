#pragma once

#include <QByteArray>
#include <QHash>

class QIODevice;

#include <cstdint>
#include <optional>
#include <vector>

// ISO base media boxes of a CR3 and the sample tables of its tracks, read the one way both the
// burst index and the frame writer read them: a frame the index offers is one the writer finds.
//
// Every size, count and offset comes from the file and is checked against the bytes at hand
// before use. Thread contract: free functions of plain values, any thread.
namespace tsm {

struct Cr3BoxHeader {
    QByteArray type;
    std::uint64_t header_size = 8;
    std::uint64_t size = 0;  // whole box, header included
};

// Error texts of one nesting level (shown to the user as they are).
struct Cr3HeaderTexts {
    const char* truncated;           // fewer than 8 bytes
    const char* truncated_extended;  // 64-bit size without its 16 bytes
    const char* bad_size;
};

extern const Cr3HeaderTexts CR3_TOP_LEVEL;
extern const Cr3HeaderTexts CR3_NESTED;

// The header at `bytes` (`available` of them present) of a box that begins `remaining` bytes
// before the end of its container. Size 1: a 64-bit size follows; size 0: to the container's end.
// Throws CanonBurstError with the level's texts.
Cr3BoxHeader parse_cr3_header(const char* bytes, std::uint64_t available, std::uint64_t remaining,
                              const Cr3HeaderTexts& texts);

// Calls visit(header, box start, content start, content size) for each child box in
// [data, data + size); bad sizes throw CanonBurstError (nested texts).
template <typename Visit>
void walk_cr3_boxes(const char* data, std::uint64_t size, Visit&& visit)
{
    std::uint64_t pos = 0;
    while (size - pos >= 8) {
        const std::uint64_t remaining = size - pos;
        const Cr3BoxHeader header =
            parse_cr3_header(data + pos, remaining < 16 ? remaining : 16, remaining, CR3_NESTED);
        visit(header, data + pos, data + pos + header.header_size, header.size - header.header_size);
        pos += header.size;
    }
}

// A track's sample sizes (stsz): a fixed size for `count` samples, or one size per sample.
struct Cr3SampleSizes {
    std::uint32_t fixed = 0;
    std::uint64_t count = 0;  // only with a fixed size: a crafted count never becomes an allocation
    std::vector<std::uint32_t> sizes;

    std::uint64_t sample_count() const { return fixed ? count : sizes.size(); }
    std::uint64_t at(size_t i) const { return fixed ? fixed : sizes[i]; }
};

// One byte range of the file.
struct Cr3Sample {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

// One trak of a movie box: its handler, its sample tables (one sample per chunk; 32-bit stco and
// 64-bit co64 offsets alike, a later table replacing an earlier one) and the whole bytes of the
// boxes a single-frame copy keeps.
struct Cr3Track {
    QByteArray handler;
    std::optional<Cr3SampleSizes> sizes;
    std::optional<std::vector<std::uint64_t>> offsets;
    QHash<QByteArray, QByteArray> kept;  // tkhd, mdhd, hdlr, vmhd, nmhd, dinf, stsd by type

    // Sizes and offsets, non-empty and equally many.
    bool usable() const;
    std::uint64_t sample_count() const { return usable() ? offsets->size() : 0; }
    // Sample i of a usable track, or none past its tables.
    std::optional<Cr3Sample> sample(std::uint64_t i) const;
};

// The tracks of a movie box's content, in their order. Throws CanonBurstError for bad box sizes
// and std::runtime_error for a track nested deeper than trak/mdia/minf/stbl allows.
std::vector<Cr3Track> read_cr3_tracks(const char* moov_content, std::uint64_t size);

// Whether a sample lies wholly inside a file of `file_size` bytes.
bool cr3_sample_inside(const Cr3Sample& sample, std::uint64_t file_size);

// The two embedded JPEGs of a CR3 as the RAW library lists them, found from the boxes alone:
// the small thumbnail (THMB, in Canon's box of the movie box) and the preview (PRVW, in a top-level
// box of its own). `length` is the box's room for the JPEG, as the library reports it.
struct Cr3Jpeg {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    int width = 0;
    int height = 0;
};

struct Cr3Previews {
    std::optional<Cr3Jpeg> thumbnail;
    Cr3Jpeg preview;
    // The Orientation value of the first metadata block (CMT1) as the RAW library turns it into
    // the EXIF orientation of the previews it writes: value & 7, with 0 read as 8.
    int orientation = 1;
};

// Reads the boxes of a CR3 (brand "crx ") through `file`, at most a few small reads. None for any
// other file, and for anything this reading does not follow (no preview box, no metadata block,
// a size that does not fit, a repeated or unusual orientation entry): the caller then asks the RAW
// library. Never throws for the file's contents.
std::optional<Cr3Previews> read_cr3_previews(QIODevice& file);

std::uint32_t cr3_be32(const char* data);
std::uint64_t cr3_be64(const char* data);

} // namespace tsm
