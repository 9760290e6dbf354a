#pragma once

#include <QByteArray>
#include <QColor>
#include <QList>
#include <QString>

#include <cstdint>

// Builds synthetic Canon RAW-burst rolls: an ISO base media file with ftyp, a movie box of tracks
// (hdlr, stsz, stco or co64 under mdia/minf/stbl) and one mdat holding every sample.
namespace tsm::test {

struct RollTrack {
    QByteArray handler = "vide";
    QList<QByteArray> samples;
    bool co64 = false;        // 64-bit chunk offsets
    bool fixed_size = false;  // one size for all samples in stsz (samples must be equally long)
};

// One box: 32-bit size, type, content.
QByteArray box(const QByteArray& type, const QByteArray& content);
// One box with the 64-bit size form.
QByteArray box64(const QByteArray& type, const QByteArray& content);
QByteArray be32(std::uint32_t value);
QByteArray be64(std::uint64_t value);

// A small real JPEG of one colour.
QByteArray solid_jpeg(const QColor& color, int width = 32, int height = 24);

// A typical roll of `frames` exposures: a JPEG preview track, a RAW track and a metadata track.
QList<RollTrack> burst_tracks(int frames);

struct RollLayout {
    bool moov_64bit = false;   // movie box with the 64-bit size form
    bool mdat_to_end = false;  // media box of size 0, running to the end of the file
};

// The whole file: ftyp, moov, mdat. The offsets point into mdat.
QByteArray build_roll(const QList<RollTrack>& tracks, RollLayout layout = {});

} // namespace tsm::test
