#pragma once

// Include first in a source file: glib names a member "signals", which Qt defines as a keyword.
#include <vips/vips8>

#include "imaging/imaging.h"

#include <optional>

// The common end of every decode road: a codec image or packed RGBA bytes into a PixelImage.
namespace tsm::detail {

// Orientation, sRGB, the bound, sharpening and RGBA packing of a codec image.
PixelImage finish(const MediaValue& media, vips::VImage image, std::optional<int> bound, bool sharpen);
// Packed RGBA bytes into a frame, sharpened first when asked and SHARPEN_PREVIEWS is on.
PixelImage pack(const MediaValue& media, QByteArray rgba, int width, int height, bool sharpen);

} // namespace tsm::detail
