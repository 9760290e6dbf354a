#pragma once

#include "imaging/cr3_boxes.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

// Writes one frame of a Canon RAW-burst roll as a standalone single-exposure CR3: the roll's
// file-type box, a movie box rebuilt for one sample per track with Canon's metadata patched for a
// single exposure, the roll's XMP box, a new preview box, the roll's CMTA and free boxes and a
// media-data box holding only the frame's samples.
//
// Thread contract: an instance belongs to one thread; nothing is shared between instances. The
// roll is mapped read-only and never changed. Failures throw std::runtime_error (English texts,
// shown as they are) or CanonBurstError for broken box sizes.
namespace tsm {

class CR3BurstFile {
public:
    // Opens, maps and parses the roll; on failure everything is released again and the error
    // propagates.
    explicit CR3BurstFile(const QString& path);
    ~CR3BurstFile();
    CR3BurstFile(const CR3BurstFile&) = delete;
    CR3BurstFile& operator=(const CR3BurstFile&) = delete;

    // The number of chunk offsets of the first track.
    int num_images() const;
    // Writes the frame's file at output_path (created, or emptied when it exists); gives the
    // number of bytes written. The range is checked before anything is written.
    std::uint64_t extract_image(int image_index, const QString& output_path);
    // Releases the map and the file; safe to call more than once.
    void close();

    // The ISO value of each frame from the metadata track, when known.
    std::optional<std::uint32_t> iso(int image_index) const;

private:
    struct CanonSubBox {
        QByteArray type;
        QByteArray bytes;
    };

    void parse();
    void parse_movie(const char* content, std::uint64_t size);
    void read_iso_values();
    QByteArray canon_box(int image_index) const;
    QByteArray movie_box(const QByteArray& canon, const std::vector<Cr3Sample>& samples,
                         const std::vector<std::uint64_t>& offsets) const;

    QFile file_;
    const char* map_ = nullptr;
    std::uint64_t size_ = 0;
    QByteArray ftyp_;
    QByteArray xmp_;
    QByteArray cmta_;
    QByteArray free_;
    QByteArray mvhd_;
    std::vector<CanonSubBox> canon_;
    std::vector<Cr3Track> tracks_;
    std::vector<std::optional<std::uint32_t>> iso_;
};

// The JPEG re-encode of thumbnails and previews: quality 70, 4:2:2, nothing but the image; the
// encoder's markers then regrouped as Canon's own previews have them (no APP0, one DQT just before
// the frame header, one DHT just before the scan). Throws std::runtime_error.
QByteArray reencode_cr3_jpeg(const QByteArray& jpeg);

// The CMT2 sub-box patched for one exposure of the given ISO (none: ISO tags kept): every
// out-of-line value moves by 12, a DigitalZoomRatio entry of 65535/65535 takes 12 of the 20 zero
// bytes that end the data area. Same size as before. Throws std::runtime_error.
QByteArray patch_cmt2(const QByteArray& sub_box, std::optional<std::uint32_t> iso);
// The CMT3 sub-box with its burst counters (tags 0x403F, 0x4040) set for a single exposure.
QByteArray patch_cmt3(const QByteArray& sub_box);

} // namespace tsm
