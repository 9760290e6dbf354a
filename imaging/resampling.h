#pragma once

// Include first in a source file: glib names a member "signals", which Qt defines as a keyword.
#include <vips/vips8>

#include <QByteArray>

// Lanczos resampling to a bound. The sizes it aims at (fit_size, intermediate_size,
// round_half_even) are declared in imaging.h.
namespace tsm::detail {

// Long side up to which an embedded JPEG is decoded at the asked size itself, not 1.25 times it.
inline constexpr int SMALL_PREVIEW_LIMIT = 512;

// Exactly width x height with Lanczos resampling, alpha premultiplied meanwhile.
vips::VImage resize_exact(vips::VImage image, int width, int height);
// Shrinks to fit bound x bound as the upright image will be, before the rotation itself.
vips::VImage fit_stored(const vips::VImage& image, int orientation, int bound);
// Shrinks packed RGBA (opaque) to fit max_size with Lanczos resampling.
void lanczos_fit_rgba(QByteArray& rgba, int& width, int& height, int max_size);

} // namespace tsm::detail
