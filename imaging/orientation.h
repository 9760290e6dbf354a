#pragma once

// Include first in a source file: glib names a member "signals", which Qt defines as a keyword.
#include <vips/vips8>

// The EXIF orientation of a codec image: read, and applied to the pixels.
namespace tsm::detail {

// The image's EXIF orientation, 1 (upright) when it has none or a value outside 1 to 8.
int orientation_of(const vips::VImage& image);
// Whether the orientation turns the image by a quarter, so that width and height trade places.
bool swaps_sides(int orientation);
// The image upright: rotated or mirrored as the orientation says, the tag dropped.
vips::VImage upright(const vips::VImage& image, int orientation);

} // namespace tsm::detail
