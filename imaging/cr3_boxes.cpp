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
    if (header.size < header.header_size || header.size > remaining)
        throw CanonBurstError(QString::fromUtf8(texts.bad_size));
    return header;
}

bool Cr3Track::usable() const
{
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
    return sample.offset <= file_size && sample.size <= file_size - sample.offset;
}

namespace {

// Only trak/mdia/minf/stbl nest; anything deeper is a crafted file.
constexpr int MAX_TRACK_DEPTH = 8;

void read_sample_sizes(Cr3Track& track, const char* content, std::uint64_t size)
{
    if (size < 12)
        return;
    Cr3SampleSizes sizes;
    sizes.fixed = cr3_be32(content + 4);
    const std::uint64_t count = cr3_be32(content + 8);
    if (sizes.fixed) {
        sizes.count = count;
    } else {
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
    if (depth > MAX_TRACK_DEPTH)
        throw std::runtime_error("track boxes nest too deep");
    walk_cr3_boxes(data, size, [&](const Cr3BoxHeader& header, const char* start, const char* content,
                                   std::uint64_t length) {
        if (kept_box(header.type))
            track.kept.insert(header.type, QByteArray(start, static_cast<qsizetype>(header.size)));
        if (header.type == "mdia" || header.type == "minf" || header.type == "stbl") {
            read_track_boxes(track, content, length, depth + 1);
        } else if (header.type == "hdlr") {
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
                       tracks.push_back(std::move(track));
                   });
    return tracks;
}

} // namespace tsm
