// glib (under libvips) names a member "signals", which Qt defines as a keyword: libvips first.
#include <vips/vips8>

#include "imaging/embedded_preview_road.h"

#include "imaging/codecs.h"
#include "imaging/pixel_finishing.h"
#include "imaging/resampling.h"
#include "imaging/vips_images.h"

#include <QBuffer>
#include <QImageReader>
#include <QTransform>
#include <QtMath>

#include <turbojpeg.h>

#include <algorithm>
#include <cstring>

namespace tsm::detail {

using Kind = DecodeError::Kind;

namespace {

// The size the reader is asked to scale to while decoding, in stored orientation; none when the
// stored image already fits the intermediate size.
std::optional<QSize> reader_scaled_size(QSize stored, int intermediate)
{
    if (!stored.isValid() || std::max(stored.width(), stored.height()) <= intermediate)
        return std::nullopt;
    if (stored.width() >= stored.height())
        return QSize(intermediate, std::max(1, round_half_even(double(stored.height()) * intermediate / stored.width())));
    return QSize(std::max(1, round_half_even(double(stored.width()) * intermediate / stored.height())), intermediate);
}

// The common end of both decodes: packed RGBA, Lanczos above 512, sharpened.
PixelImage finish_decoded(const MediaValue& media, const QImage& decoded, int max_size)
{
    const QImage image = decoded.convertToFormat(QImage::Format_RGBA8888);
    int width = image.width();
    int height = image.height();
    QByteArray rgba(qsizetype(width) * height * 4, Qt::Uninitialized);
    for (int y = 0; y < height; ++y)
        std::memcpy(rgba.data() + qsizetype(y) * width * 4, image.constScanLine(y), size_t(width) * 4);
    if (max_size > SMALL_PREVIEW_LIMIT)
        vips_step([&] { lanczos_fit_rgba(rgba, width, height, max_size); });
    return pack(media, std::move(rgba), width, height, true);
}

// Upright as Qt's reader turns an image by its EXIF orientation.
QImage upright_image(QImage image, int orientation)
{
    switch (orientation) {
    case 2:
        return image.mirrored(true, false);
    case 3:
        return image.mirrored(true, true);
    case 4:
        return image.mirrored(false, true);
    case 5:
        return image.mirrored(false, true).transformed(QTransform().rotate(90));
    case 6:
        return image.transformed(QTransform().rotate(90));
    case 7:
        return image.mirrored(true, false).transformed(QTransform().rotate(90));
    case 8:
        return image.transformed(QTransform().rotate(270));
    default:
        return image;
    }
}

// Whether an APP1 block (EXIF or XMP) comes before the image data, or the markers cannot be
// followed that far.
bool has_app1_or_odd_markers(const QByteArray& bytes)
{
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.constData());
    const qsizetype size = bytes.size();
    qsizetype pos = 2;
    while (pos + 4 <= size) {
        if (data[pos] != 0xFF)
            return true;
        const unsigned char marker = data[pos + 1];
        if (marker == 0xDA)
            return false;
        if (marker == 0xE1)
            return true;
        pos += 2 + ((data[pos + 2] << 8) | data[pos + 3]);
    }
    return true;
}

// Whether the library, asked for the size `scale` gives, decodes at that scale itself (it takes
// the first of its factors whose result fits; a tiny image may give one size for several).
bool library_picks(const tjscalingfactor& scale, int width, int height)
{
    int count = 0;
    const tjscalingfactor* factors = tjGetScalingFactors(&count);
    for (int i = 0; factors && i < count; ++i) {
        const tjscalingfactor& factor = factors[i];
        if (TJSCALED(width, factor) <= TJSCALED(width, scale) && TJSCALED(height, factor) <= TJSCALED(height, scale))
            return factor.num * scale.denom == scale.num * factor.denom;
    }
    return false;
}

} // namespace

PixelImage decode_qt_jpeg_bytes(const MediaValue& media, const QByteArray& bytes, int max_size)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "JPG");
    reader.setAutoDetectImageFormat(false);
    reader.setAutoTransform(true);
    const QSize stored = reader.size();
    if (stored.isValid())
        ensure_decodable_size(stored.width(), stored.height());
    if (const std::optional<QSize> scaled = reader_scaled_size(stored, intermediate_size(max_size)))
        reader.setScaledSize(*scaled);
    const QImage image = reader.read();
    if (image.isNull())
        throw DecodeError(Kind::Runtime, reader.errorString());
    return finish_decoded(media, image, max_size);
}

std::optional<PixelImage> decode_jpeg_bytes_directly(const MediaValue& media, const QByteArray& bytes, int max_size,
                                                     int orientation)
{
    tjhandle handle = thread_jpeg_decompressor();
    if (!handle || has_app1_or_odd_markers(bytes))
        return std::nullopt;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.constData());
    const auto size = static_cast<unsigned long>(bytes.size());
    int width = 0;
    int height = 0;
    int subsampling = 0;
    int colourspace = 0;
    if (tjDecompressHeader3(handle, data, size, &width, &height, &subsampling, &colourspace) != 0
        || colourspace != TJCS_YCbCr || width <= 0 || height <= 0)
        return std::nullopt;
    ensure_decodable_size(width, height);
    // The reader's choice: the smallest M/8 scale whose result still covers the scaled size.
    const std::optional<QSize> scaled = reader_scaled_size(QSize(width, height), intermediate_size(max_size));
    int eighths = 8;
    if (scaled) {
        const double factor = std::min(double(width) / scaled->width(), double(height) / scaled->height());
        eighths = std::clamp(qCeil(8 / factor), 1, 8);
    }
    const tjscalingfactor scale {eighths, 8};
    if (!library_picks(scale, width, height))
        return std::nullopt;
    const int out_width = TJSCALED(width, scale);
    const int out_height = TJSCALED(height, scale);
    // The reader refuses an image above its allocation limit (0: none), and its road reports that.
    const qint64 limit = qint64(QImageReader::allocationLimit()) * 1024 * 1024;
    if (limit > 0 && qint64(out_width) * out_height * 4 > limit)
        return std::nullopt;
    // The reader's layout: 32-bit 0xffRRGGBB.
    QImage image(out_width, out_height, QImage::Format_RGB32);
    if (image.isNull())
        throw DecodeError(Kind::OutOfMemory, QStringLiteral("No memory for a %1 x %2 preview").arg(out_width).arg(out_height));
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
    constexpr int layout = TJPF_BGRA;
#else
    constexpr int layout = TJPF_ARGB;
#endif
    // Warnings count as failures: the reader's road decides what a damaged preview shows.
    if (tjDecompress2(handle, data, size, image.bits(), out_width, int(image.bytesPerLine()), out_height, layout,
                      TJFLAG_STOPONWARNING) != 0)
        return std::nullopt;
    if (scaled && *scaled != image.size())
        image = image.scaled(*scaled, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return finish_decoded(media, upright_image(std::move(image), orientation), max_size);
}

} // namespace tsm::detail
