#pragma once

#include "imaging/imaging.h"

#include <QByteArray>
#include <QString>

#include <optional>

// The RAW road: the smallest sufficient embedded JPEG, else LibRaw's default thumbnail, else a
// development of the RAW data; the largest embedded JPEG when LibRaw's thumbnail is unreadable.
namespace vips {
class VImage;
}

namespace tsm::detail {

// With a bound, a sharpened frame that fits it; without one, the default thumbnail at its own
// size, unsharpened.
PixelImage decode_raw_preview(const MediaValue& media, const QString& path, std::optional<int> bound);
// The default thumbnail's JPEG bytes of a RAW file; none when it has none or a bitmap.
std::optional<QByteArray> raw_thumbnail_jpeg(const QString& path);
// LibRaw's default thumbnail as a codec image with its own metadata (an embedded JPEG's EXIF
// block included), or the development of the RAW data when the file has none. Throws DecodeError.
vips::VImage raw_default_image(const QString& path);

} // namespace tsm::detail
