// JPEGs written from decoded pixels: the encoder's bytes, then the export metadata put in.
#include <vips/vips8>

#include "imaging/imaging.h"

#include "imaging/codecs.h"
#include "imaging/decode_error.h"
#include "imaging/vips_images.h"

#include <stdexcept>

namespace tsm {

namespace {

QByteArray marker_segment(char marker, const QByteArray& payload)
{
    // The stored length counts its own two bytes but not the marker, high byte first: a 300-byte
    // payload gives 302, written as 01 2E.
    const int length = int(payload.size()) + 2;
    QByteArray segment;
    segment.append(char(0xFF)).append(marker).append(char(length >> 8)).append(char(length & 0xFF));
    return segment + payload;
}

// The two-byte length tops out at 65535, two of which are the length itself. An ICC chunk gives up
// 14 more: 12 for the identifier, one each for chunk number and count.
constexpr int MAX_SEGMENT_PAYLOAD = 65533;
constexpr int ICC_CHUNK = MAX_SEGMENT_PAYLOAD - 14;

} // namespace

QByteArray jpeg_with_metadata(const QByteArray& jpeg, QByteArray exif, const QByteArray& icc)
{
    // Exif goes into a single segment, so an oversized block is dropped whole and the JPEG still
    // gets its ICC profile.
    if (exif.size() > MAX_SEGMENT_PAYLOAD)
        exif.clear();
    if (exif.isEmpty() && icc.isEmpty())
        return jpeg;
    if (jpeg.size() < 4 || uchar(jpeg[0]) != 0xFF || uchar(jpeg[1]) != 0xD8)
        throw std::runtime_error("encoder wrote no JPEG");
    // Just past the two-byte start marker. An APP0 length of 16, counted from offset 4, moves this
    // to 20.
    qsizetype insert_at = 2;
    // Behind an APP0 (JFIF) segment, where readers expect it.
    if (jpeg.size() > 6 && uchar(jpeg[2]) == 0xFF && uchar(jpeg[3]) == 0xE0)
        insert_at = 4 + ((uchar(jpeg[4]) << 8) | uchar(jpeg[5]));
    QByteArray segments;
    if (!exif.isEmpty())
        segments += marker_segment(char(0xE1), exif);
    // Rounds up: 65519 bytes make one chunk, 65520 make two, and an empty profile makes none.
    const int chunks = int((icc.size() + ICC_CHUNK - 1) / ICC_CHUNK);
    if (chunks > 255)
        throw std::runtime_error("ICC profile too large for a JPEG");
    for (int index = 0; index < chunks; ++index) {
        // The explicit 12 keeps the closing NUL, which is part of the identifier.
        QByteArray payload("ICC_PROFILE\0", 12);
        payload.append(char(index + 1)).append(char(chunks));
        payload += icc.mid(qsizetype(index) * ICC_CHUNK, ICC_CHUNK);
        segments += marker_segment(char(0xE2), payload);
    }
    return jpeg.left(insert_at) + segments + jpeg.mid(insert_at);
}

QByteArray encode_rgb_jpeg(const uchar* rgb, int width, int height, int quality, bool subsample)
{
    detail::ensure_codecs();
    return detail::vips_step([&] {
        // The image borrows the caller's pixels without copying, so rgb must stay valid until the
        // save below has run.
        const vips::VImage image = vips::VImage::new_from_memory(const_cast<uchar*>(rgb),
            size_t(width) * size_t(height) * 3, width, height, 3, VIPS_FORMAT_UCHAR);
        VipsBlob* blob = image.jpegsave_buffer(vips::VImage::option()
            ->set("Q", quality)
            ->set("strip", true)
            ->set("subsample_mode", subsample ? VIPS_FOREIGN_SUBSAMPLE_ON : VIPS_FOREIGN_SUBSAMPLE_OFF));
        size_t size = 0;
        const void* data = vips_blob_get(blob, &size);
        QByteArray bytes(static_cast<const char*>(data), qsizetype(size));
        vips_area_unref(VIPS_AREA(blob));
        return bytes;
    });
}

} // namespace tsm
