// glib (under libvips) names a member "signals", which Qt defines as a keyword: libvips first.
#include <vips/vips8>

#include "imaging/embedded_preview_road.h"

#include "imaging/codecs.h"
#include "imaging/pixel_finishing.h"
#include "imaging/resampling.h"
#include "imaging/vips_images.h"

#include <QBuffer>
#include <QImageReader>

#include <algorithm>
#include <cstring>

namespace tsm::detail {

using Kind = DecodeError::Kind;

PixelImage decode_qt_jpeg_bytes(const MediaValue& media, const QByteArray& bytes, int max_size)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "JPG");
    reader.setAutoDetectImageFormat(false);
    reader.setAutoTransform(true);
    const int intermediate = intermediate_size(max_size);
    const QSize stored = reader.size();
    if (stored.isValid())
        ensure_decodable_size(stored.width(), stored.height());
    if (stored.isValid() && std::max(stored.width(), stored.height()) > intermediate) {
        if (stored.width() >= stored.height())
            reader.setScaledSize(QSize(intermediate,
                std::max(1, round_half_even(double(stored.height()) * intermediate / stored.width()))));
        else
            reader.setScaledSize(QSize(
                std::max(1, round_half_even(double(stored.width()) * intermediate / stored.height())), intermediate));
    }
    const QImage image = reader.read().convertToFormat(QImage::Format_RGBA8888);
    if (image.isNull())
        throw DecodeError(Kind::Runtime, reader.errorString());
    int width = image.width();
    int height = image.height();
    QByteArray rgba(qsizetype(width) * height * 4, Qt::Uninitialized);
    for (int y = 0; y < height; ++y)
        std::memcpy(rgba.data() + qsizetype(y) * width * 4, image.constScanLine(y), size_t(width) * 4);
    if (max_size > SMALL_PREVIEW_LIMIT)
        vips_step([&] { lanczos_fit_rgba(rgba, width, height, max_size); });
    return pack(media, std::move(rgba), width, height, true);
}

} // namespace tsm::detail
