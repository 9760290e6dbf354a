#pragma once

// Include first in a source file: glib names a member "signals", which Qt defines as a keyword.
#include <vips/vips8>

#include <QByteArray>

#include <optional>

// A codec image into sRGB RGBA bytes, through its embedded ICC profile when it has one. The
// built-in sRGB profile itself (srgb_icc_profile) is declared in imaging.h.
namespace tsm::detail {

// The image's embedded ICC profile; none when it carries none or an empty one.
std::optional<QByteArray> icc_profile_of(const vips::VImage& image);
// Packed RGBA bytes in sRGB: converted from the profile with LittleCMS when the profile can serve,
// else without colour management (grey and other spaces made sRGB, RGB and RGBA kept as they are).
QByteArray srgb_rgba(const vips::VImage& image, const std::optional<QByteArray>& icc);

} // namespace tsm::detail
