#pragma once

#include "imaging/canon_burst.h"
#include "imaging/decode_error.h"

#include <QByteArray>
#include <QImage>
#include <QSet>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

#include <atomic>
#include <optional>

// Which files the program treats as photos and videos, and the decoders that turn any supported
// photo into a bounded frame of plain pixels.
//
// Thread contract: every function may run on any thread and in several threads and processes at
// once. The only shared state is per process and made once under a lock (the codec library, the
// sRGB profile bytes, the preview bridge). The decoders are synchronous and throw DecodeError.
namespace tsm {

// Lower-case suffixes with their leading dot.
inline const QSet<QString> JPEG_EXTENSIONS{".jpe", ".jpg", ".jpeg"};
inline const QSet<QString> RAW_EXTENSIONS{
    ".3fr", ".arw", ".cr2", ".cr3", ".crw", ".dcr", ".dng", ".erf", ".fff", ".iiq", ".kdc", ".mef", ".mos",
    ".mrw", ".nef", ".nrw", ".orf", ".pef", ".raf", ".raw", ".rw2", ".rwl", ".sr2", ".srf", ".x3f"};
// JPEG_EXTENSIONS, RAW_EXTENSIONS and the other raster formats, spelled out so that no static
// initialiser depends on another.
inline const QSet<QString> IMAGE_EXTENSIONS{
    ".jpe", ".jpg", ".jpeg",
    ".3fr", ".arw", ".cr2", ".cr3", ".crw", ".dcr", ".dng", ".erf", ".fff", ".iiq", ".kdc", ".mef", ".mos",
    ".mrw", ".nef", ".nrw", ".orf", ".pef", ".raf", ".raw", ".rw2", ".rwl", ".sr2", ".srf", ".x3f",
    ".bmp", ".png", ".tif", ".tiff", ".webp"};
inline const QSet<QString> VIDEO_EXTENSIONS{".avi", ".m4v", ".mkv", ".mov", ".mp4", ".webm"};

// No camera makes a frame of more pixels. A decode in the main process refuses a source that claims
// more (decode workers have no bound: running out of memory there takes only the worker down), and
// the folder cache refuses a stored preview that claims more.
inline constexpr qint64 MAX_FRAME_PIXELS = 200'000'000;

// Process-wide; when off, every sharpening step returns its input unchanged.
inline std::atomic_bool SHARPEN_PREVIEWS{true};

// A frame as the GUI thread uses it: 24-bit RGB.
struct DecodedImage {
    MediaValue path;
    QImage image;  // Format_RGB888
    int width = 0;
    int height = 0;
};

// A frame as it crosses thread and process boundaries: width * height * 4 bytes, rows top to
// bottom, R G B A with straight alpha, no padding.
struct PixelImage {
    MediaValue path;
    QByteArray pixels;
    int width = 0;
    int height = 0;
    // The source file's size and modification time (ns) taken before decoding; -1 when unknown.
    qint64 source_size = -1;
    qint64 source_mtime_ns = -1;
    // The folder cache's JPEG of these pixels when the decoder made it already; the pixels are
    // then left out (empty) and the cache stores these bytes as they are.
    QByteArray cache_jpeg;
};

// What a JPEG written from a photo's decoded pixels carries: the EXIF block ("Exif\0\0" and
// its TIFF structure, without an orientation; empty for none) and the built-in sRGB profile
// when the source had a profile of its own (never that profile itself).
struct ExportMetadata {
    QByteArray exif;
    std::optional<QByteArray> icc;
};

// The lower-cased suffix of a path's file name with its dot (".cr3"); empty when the name has
// none or is a hidden name without one (".jpg").
QString media_suffix(const QString& path);

bool is_supported_image(const MediaValue& media);
bool is_supported_video(const QString& path);
bool is_supported_media(const MediaValue& media);
// Whether the path's suffix is in RAW_EXTENSIONS.
bool is_raw(const QString& path);

// A frame whose long side is at most max_size (never enlarged), sharpened. RAW files take their
// smallest sufficient embedded JPEG, JPEG files decode scaled by the JPEG decoder.
PixelImage decode_pixels(const MediaValue& media, int max_size);
// decode_pixels for background thumbnails: lowers the worker process's priority first, once.
PixelImage decode_thumbnail_pixels(const MediaValue& media, int max_size);
// Full resolution: a RAW file's default thumbnail at its own size, a burst frame bounded by 4096,
// any other file unscaled and unsharpened.
PixelImage decode_original_pixels(const MediaValue& media);

DecodedImage pixel_to_decoded(const PixelImage& frame);

// Never throws: unreadable metadata gives an empty result.
ExportMetadata read_export_metadata(const QString& path);

// A region of a raster file's full-resolution upright frame, in sRGB and unsharpened: the
// rectangle (x, y, width, height) clamped to the frame and never empty (at least one pixel each
// way). Throws DecodeError as the decoders do.
struct PixelRegion {
    PixelImage frame;
    QPoint origin;  // the region's top left corner in the upright frame
    QSize full_size; // the upright frame
};
PixelRegion decode_original_region(const QString& path, const QRect& region);
// A photo's pixel size from its header alone: LibRaw's for a RAW file, the codec library's for any
// other, whose width and height trade places when `upright` and its orientation turns it by a
// quarter. None when the file cannot be read.
std::optional<QSize> read_pixel_size(const QString& path, bool upright);

// A JPEG of 8-bit RGB rows (width x height x 3 bytes) without metadata; `subsample` false keeps
// full chroma (4:4:4). Throws DecodeError when the encoder fails.
QByteArray encode_rgb_jpeg(const uchar* rgb, int width, int height, int quality, bool subsample);
// A JPEG the encoder wrote without metadata, with the EXIF block (APP1) and the ICC profile (APP2
// chunks) put right after its start and JFIF segments. An EXIF block too large for one segment is
// left out rather than written broken. Throws std::runtime_error for a buffer that is no JPEG.
QByteArray jpeg_with_metadata(const QByteArray& jpeg, QByteArray exif, const QByteArray& icc);

// The bytes of the built-in sRGB ICC profile (made once per process).
QByteArray srgb_icc_profile();

// Building blocks, shared with tests.
// Halves to even, as every size derived from a fraction is rounded.
int round_half_even(double value);
// max_size up to 512, else 1.25 x max_size: the size an embedded JPEG is decoded at before the
// final Lanczos pass.
int intermediate_size(int max_size);
// The size a width x height image takes inside max_size x max_size: the long side max_size, the
// short side the neighbouring integer that keeps the ratio closest (at least 1); unchanged when it
// fits already.
QSize fit_size(int width, int height, int max_size);
// Unsharp mask (radius 0.7, 110 %, threshold 3) on the colour channels of packed RGBA bytes.
void sharpen_rgba(uchar* pixels, int width, int height, qsizetype stride);

} // namespace tsm
