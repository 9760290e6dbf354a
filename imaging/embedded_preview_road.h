#pragma once

#include "imaging/imaging.h"

#include <QByteArray>

#include <optional>

// The embedded-preview road: a RAW's embedded JPEG through Qt's reader, which scales while
// decoding and applies the JPEG's own orientation. Embedded previews are taken as sRGB.
namespace tsm::detail {

// A frame that fits max_size, sharpened: decoded at intermediate_size, then Lanczos above 512.
PixelImage decode_qt_jpeg_bytes(const MediaValue& media, const QByteArray& bytes, int max_size);

// The frame decode_qt_jpeg_bytes makes of these bytes when they carry EXIF orientation
// `orientation`, decoded through the JPEG library's own interface into the reader's pixel layout,
// without the image plugin's per-image set-up and copies. None for bytes it does not take the
// same way (not YCbCr colour, an APP1 block of their own, anything the library warns about): the
// caller then takes the reader's road, which reports the error as before.
std::optional<PixelImage> decode_jpeg_bytes_directly(const MediaValue& media, const QByteArray& bytes, int max_size,
                                                     int orientation);

} // namespace tsm::detail
