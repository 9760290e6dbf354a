#pragma once

#include "imaging/imaging.h"

#include <QByteArray>

// The embedded-preview road: a RAW's embedded JPEG through Qt's reader, which scales while
// decoding and applies the JPEG's own orientation. Embedded previews are taken as sRGB.
namespace tsm::detail {

// A frame that fits max_size, sharpened: decoded at intermediate_size, then Lanczos above 512.
PixelImage decode_qt_jpeg_bytes(const MediaValue& media, const QByteArray& bytes, int max_size);

} // namespace tsm::detail
