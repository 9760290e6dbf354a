#include "tests/imaging/burst_roll_builder.h"

#include <QBuffer>
#include <QImage>

namespace tsm::test {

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

QByteArray box(const QByteArray& type, const QByteArray& content)
{
    return be32(static_cast<std::uint32_t>(8 + content.size())) + type + content;
}

QByteArray box64(const QByteArray& type, const QByteArray& content)
{
    return be32(1) + type + be64(static_cast<std::uint64_t>(16 + content.size())) + content;
}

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
        raw.samples << QByteArray("CRAWDATA") + QByteArray(64 + i, char('a' + i % 26));
        meta.samples << QByteArray("CTMD") + QByteArray(12, char(i));
    }
    return {preview, raw, meta};
}

namespace {

QByteArray full_box_header()
{
    return be32(0);  // version and flags
}

QByteArray track_box(const RollTrack& track, const QList<std::uint64_t>& offsets)
{
    const QByteArray hdlr = box("hdlr", full_box_header() + be32(0) + track.handler
                                            + QByteArray(12, '\0') + QByteArray("Handler\0", 8));
    QByteArray sizes = full_box_header();
    if (track.fixed_size && !track.samples.isEmpty()) {
        sizes += be32(static_cast<std::uint32_t>(track.samples.front().size()));
        sizes += be32(static_cast<std::uint32_t>(track.samples.size()));
    } else {
        sizes += be32(0) + be32(static_cast<std::uint32_t>(track.samples.size()));
        for (const QByteArray& sample : track.samples)
            sizes += be32(static_cast<std::uint32_t>(sample.size()));
    }
    QByteArray chunk_offsets = full_box_header() + be32(static_cast<std::uint32_t>(offsets.size()));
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
    QByteArray data;
    for (const RollTrack& track : tracks) {
        for (const QByteArray& sample : track.samples)
            data += sample;
    }
    // The movie box's size does not depend on the offset values: measure it, then place mdat.
    const auto moov_size =
        static_cast<std::uint64_t>(movie_box(tracks, 0, layout.moov_64bit).size());
    const std::uint64_t data_start = static_cast<std::uint64_t>(ftyp.size()) + moov_size + 8;
    QByteArray mdat = box("mdat", data);
    if (layout.mdat_to_end)
        mdat.replace(0, 4, be32(0));
    return ftyp + movie_box(tracks, data_start, layout.moov_64bit) + mdat;
}

} // namespace tsm::test
