#pragma once

#include <QByteArray>
#include <QColor>
#include <QList>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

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

// ---- Rolls made from the real single-exposure sample CR3 ------------------------------------

// A roll built around the sample Canon EOS R6 CR3 (read in place): its file-type box, Canon's
// metadata box (CMT2 given the 20 zero bytes a burst roll keeps at its end, CMT3 given the burst
// counters 0x403F and 0x4040), movie header, track headers and sample descriptions, XMP, preview
// and free boxes, a CMTA box, and one sample per frame in each track inside one mdat: track 1 a
// JPEG of the frame's colour, tracks 2 and 3 raw stand-ins, track 4 CTMD records with the frame's
// ISO.
struct SampleRollOptions {
    int frames = 8;
    bool co64 = true;            // 64-bit chunk offsets, else 32-bit stco
    bool metadata_track = true;  // the fourth (CTMD) track
    bool cmt2_padding = true;
    bool cmta = true;
    QString sample_cr3;  // empty: the sample under $TSM_SAMPLES
    // Camera-sized frames for benchmarks: the first track's JPEG, and the full raw track's size.
    std::function<QByteArray(int frame)> frame_jpeg;
    int raw_bytes = 0;
};

QColor sample_roll_color(int frame);
std::uint32_t sample_roll_iso(int frame);
// The samples of one frame, in track order.
QList<QByteArray> sample_roll_frame(int frame, const SampleRollOptions& options = {});
QByteArray build_sample_roll(const SampleRollOptions& options = {});

// Reading boxes back in tests.
struct FoundBox {
    QByteArray type;
    qint64 offset = 0;   // of the box
    qint64 header = 8;   // header bytes (uuid boxes: the UUID counts as header)
    qint64 size = 0;     // whole box
    QByteArray uuid;
    qint64 content() const { return offset + header; }
    qint64 end() const { return offset + size; }
};
// The child boxes of [from, end) of a file's bytes.
QList<FoundBox> child_boxes(const QByteArray& data, qint64 from, qint64 end);
// The first box along a path of types from the top ("moov/trak/mdia"); `nth` picks among boxes
// of the last type in their parent (0: first). A uuid box is named by its UUID in hex.
std::optional<FoundBox> find_box(const QByteArray& data, const QByteArray& path, int nth = 0);

} // namespace tsm::test
