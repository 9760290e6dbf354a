/*
 * Works out preview sizes that keep the aspect ratio inside a square bound, and shrinks libvips
 * images to them with the Lanczos kernel. fit_size chooses the target; fit_stored and
 * lanczos_fit_rgba leave the image alone when that target equals its present size, so neither
 * enlarges anything, and hand the rest to resize_exact.
 */
#include "imaging/resampling.h"

#include "imaging/imaging.h"
#include "imaging/orientation.h"
#include "imaging/vips_images.h"

#include <algorithm>
#include <cmath>

namespace tsm {

int round_half_even(double value)
{
    // In the default rounding mode halves go to the even neighbour: for a max_size of 514, 1.25 *
    // 514 = 642.5 becomes 642.
    return int(std::nearbyint(value));
}

int intermediate_size(int max_size)
{
    return max_size <= detail::SMALL_PREVIEW_LIMIT ? max_size : round_half_even(1.25 * max_size);
}

QSize fit_size(int width, int height, int max_size)
{
    if (width <= max_size && height <= max_size)
        return QSize(width, height);
    const double aspect = double(width) / height;
    // The neighbouring integer whose ratio comes closest, at least 1.
    const auto closest = [](double exact, auto error) {
        // For 1000x667 and a bound of 256 the exact height is 170.75; 171 gives the ratio 1.497,
        // closer to 1.499 than 170 with 1.506. A 10000x10 strip would floor to 0, hence the
        // minimum of 1.
        const int low = std::max(1, int(std::floor(exact)));
        const int high = std::max(1, int(std::ceil(exact)));
        return error(low) <= error(high) ? low : high;
    };
    if (width >= height)
        return QSize(max_size, closest(max_size / aspect, [&](int h) { return std::abs(aspect - double(max_size) / h); }));
    return QSize(closest(max_size * aspect, [&](int w) { return std::abs(aspect - double(w) / max_size); }), max_size);
}

namespace detail {

using vips::VImage;

VImage resize_exact(VImage image, int width, int height)
{
    const bool alpha = image.has_alpha();
    const VipsBandFormat format = image.format();
    // Unweighted, the colour of transparent pixels would bleed into visible edges. unpremultiply()
    // yields floats, hence the cast back.
    if (alpha)
        image = image.premultiply();
    image = image.resize(double(width) / image.width(),
        VImage::option()->set("vscale", double(height) / image.height())->set("kernel", VIPS_KERNEL_LANCZOS3));
    if (alpha)
        image = image.unpremultiply().cast(format);
    // Rounding inside the resampler may land a pixel off the asked size.
    if (image.width() != width || image.height() != height)
        image = image.embed(0, 0, width, height, VImage::option()->set("extend", VIPS_EXTEND_COPY))
                    .crop(0, 0, width, height);
    return image;
}

VImage fit_stored(const VImage& image, int orientation, int bound)
{
    const bool swapped = swaps_sides(orientation);
    const int upright_width = swapped ? image.height() : image.width();
    const int upright_height = swapped ? image.width() : image.height();
    const QSize target = fit_size(upright_width, upright_height, bound);
    if (target == QSize(upright_width, upright_height))
        return image;
    // The target is upright, so its sides swap back for the stored image.
    return swapped ? resize_exact(image, target.height(), target.width())
                   : resize_exact(image, target.width(), target.height());
}

void lanczos_fit_rgba(QByteArray& rgba, int& width, int& height, int max_size)
{
    const QSize target = fit_size(width, height, max_size);
    if (target == QSize(width, height))
        return;
    // The image borrows rgba's buffer and libvips works lazily: copy_memory() has the pixels
    // computed before rgba is replaced.
    const VImage image = VImage::new_from_memory(rgba.data(), size_t(rgba.size()), width, height, 4, VIPS_FORMAT_UCHAR);
    const VImage resized = resize_exact(image, target.width(), target.height()).copy_memory();
    rgba = image_bytes(resized);
    width = resized.width();
    height = resized.height();
}

} // namespace detail

} // namespace tsm
