/*
 * Reads the orientation tag and applies it to the pixels: 5 to 8 swap width and height, and 1
 * returns the image without calling autorot.
 */
#include "imaging/orientation.h"

namespace tsm::detail {

using vips::VImage;

int orientation_of(const VImage& image)
{
    if (!image.get_typeof(VIPS_META_ORIENTATION))
        return 1;
    const int orientation = image.get_int(VIPS_META_ORIENTATION);
    return orientation >= 1 && orientation <= 8 ? orientation : 1;
}

bool swaps_sides(int orientation)
{
    return orientation >= 5;
}

VImage upright(const VImage& image, int orientation)
{
    return orientation != 1 ? image.autorot() : image;
}

} // namespace tsm::detail
