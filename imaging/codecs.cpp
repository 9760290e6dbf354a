// glib (under libvips) names a member "signals", which Qt defines as a keyword: libvips first.
#include <vips/vips8>

#include "imaging/codecs.h"

#include "imaging/decode_error.h"
#include "imaging/exif.h"
#include "imaging/imaging.h"
#include "shell/worker_priority.h"

#include <QImageReader>

#include <atomic>
#include <mutex>

#include <turbojpeg.h>

namespace tsm::detail {

namespace {

std::atomic_bool vips_started_on_first_use {false};

// A libjpeg-turbo handle kept for its thread's life.
struct TurboJpegHandle {
    explicit TurboJpegHandle(tjhandle made)
        : value(made)
    {
    }
    ~TurboJpegHandle()
    {
        if (value)
            tjDestroy(value);
    }
    tjhandle value;
};

} // namespace

void start_vips()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (VIPS_INIT("tesmaro") != 0)
            throw DecodeError(DecodeError::Kind::Runtime, QString::fromUtf8(vips_error_buffer()));
        // Files change under the same name: never answer a load from the operation cache.
        vips_cache_set_max(0);
        // Files come from strangers: no loader that hands them to ImageMagick and its delegates.
        vips_block_untrusted_set(TRUE);
        // One thread per pipeline: decodes already run in many processes at once, and with more
        // threads libvips 8.14 sometimes loses the error of a truncated JPEG decoded with shrink.
        vips_concurrency_set(1);
        // A damaged file's complaints arrive as the decode's error; its warnings would only flood
        // the error stream, which the program copies into the error log.
        g_log_set_handler("VIPS", G_LOG_LEVEL_WARNING, [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
    });
}

void leave_vips_start_to_first_use()
{
    vips_started_on_first_use = true;
}

bool vips_start_left_to_first_use()
{
    return vips_started_on_first_use;
}

void ensure_codecs()
{
    static std::once_flag once;
    std::call_once(once, [] {
        initialise_exiv2();
        // No bound on a photo's pixel count: Qt's reader (BMP, embedded previews) would refuse
        // anything above 128 MB, a stitched panorama included. Too large for memory fails anyway.
        QImageReader::setAllocationLimit(0);
    });
    if (!vips_started_on_first_use)
        start_vips();
}

void ensure_decodable_size(qint64 width, qint64 height)
{
    if (width * height <= MAX_FRAME_PIXELS || is_worker_process())
        return;
    throw DecodeError(DecodeError::Kind::Value,
        QStringLiteral("Image too large to decode here: %1 x %2 pixels, more than %3 million")
            .arg(width)
            .arg(height)
            .arg(MAX_FRAME_PIXELS / 1000000));
}

QByteArray encode_preview_jpeg(const PixelImage& frame, int quality)
{
    thread_local const TurboJpegHandle compressor(tjInitCompress());
    const qint64 needed = qint64(frame.width) * frame.height * 4;
    if (frame.width <= 0 || frame.height <= 0 || frame.pixels.size() < needed || !compressor.value)
        return {};
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    const int rc = tjCompress2(compressor.value, reinterpret_cast<const unsigned char*>(frame.pixels.constData()),
        frame.width, frame.width * 4, frame.height, TJPF_RGBA, &buffer, &size, TJSAMP_420, quality, 0);
    QByteArray jpeg;
    if (rc == 0 && buffer)
        jpeg = QByteArray(reinterpret_cast<const char*>(buffer), qsizetype(size));
    tjFree(buffer);
    return jpeg;
}

void* thread_jpeg_decompressor()
{
    thread_local const TurboJpegHandle handle(tjInitDecompress());
    return handle.value;
}

} // namespace tsm::detail
