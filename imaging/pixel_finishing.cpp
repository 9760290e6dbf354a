#include "imaging/pixel_finishing.h"

#include "imaging/icc_conversion.h"
#include "imaging/orientation.h"
#include "imaging/resampling.h"

namespace tsm::detail {

using vips::VImage;

PixelImage finish(const MediaValue& media, VImage image, std::optional<int> bound, bool sharpen)
{
    const int orientation = orientation_of(image);
    const std::optional<QByteArray> icc = icc_profile_of(image);
    if (bound)
        image = fit_stored(image, orientation, *bound);
    // Resampling before the colour transform keeps the transform on the small image; the
    // difference stays within a level.
    image = upright(image.copy_memory(), orientation);
    QByteArray rgba = srgb_rgba(image, icc);
    return pack(media, std::move(rgba), image.width(), image.height(), sharpen);
}

PixelImage pack(const MediaValue& media, QByteArray rgba, int width, int height, bool sharpen)
{
    if (sharpen && SHARPEN_PREVIEWS)
        sharpen_rgba(reinterpret_cast<uchar*>(rgba.data()), width, height, qsizetype(width) * 4);
    return PixelImage {media, std::move(rgba), width, height};
}

} // namespace tsm::detail
