/*
 * Brings a decoded image to packed sRGB RGBA bytes by one of two ways. srgb_rgba first tries
 * LittleCMS with the embedded profile, on samples reduced to 8 bits; when there is no profile, or
 * it cannot be opened, does not fit the bands or yields no transform, plain_rgba converts with
 * libvips alone. A bad profile thus costs colour accuracy, not the picture.
 */
#include "imaging/icc_conversion.h"

#include "imaging/imaging.h"
#include "imaging/vips_images.h"

#include <lcms2.h>

#include <memory>

namespace tsm {

using vips::VImage;

namespace {

// unique_ptr skips its deleter for a null handle, so a failed open or create needs no clean-up of
// its own.
struct ProfileDeleter {
    void operator()(void* profile) const { cmsCloseProfile(profile); }
};
struct TransformDeleter {
    void operator()(void* transform) const { cmsDeleteTransform(transform); }
};
using Profile = std::unique_ptr<void, ProfileDeleter>;
using Transform = std::unique_ptr<void, TransformDeleter>;

// 8 bits per sample in the image's own colour space.
VImage to_eight_bits(const VImage& image)
{
    // The 16-bit case keeps the high byte (65535 becomes 255, 256 becomes 1) and leaves bands and
    // colour space alone, as the embedded profile describes those. Other formats have no fixed
    // full scale to shift from, so libvips maps them through sRGB.
    switch (image.format()) {
    case VIPS_FORMAT_UCHAR:
        return image;
    case VIPS_FORMAT_USHORT:
        return (image >> 8).cast(VIPS_FORMAT_UCHAR);
    default:
        return image.colourspace(VIPS_INTERPRETATION_sRGB).cast(VIPS_FORMAT_UCHAR);
    }
}

// LittleCMS input format for an 8-bit image of this profile's colour space; 0 when the image's
// bands do not fit the profile.
cmsUInt32Number lcms_input_format(cmsColorSpaceSignature space, int bands)
{
    // The profile decides what a fourth band means: alpha beside RGB, but black ink in CMYK, where
    // alpha would be the fifth.
    switch (space) {
    case cmsSigRgbData:
        return bands == 3 ? TYPE_RGB_8 : bands == 4 ? TYPE_RGBA_8 : 0;
    case cmsSigGrayData:
        return bands == 1 ? TYPE_GRAY_8 : bands == 2 ? TYPE_GRAYA_8 : 0;
    case cmsSigCmykData:
        return bands == 4 ? TYPE_CMYK_8 : bands == 5 ? (TYPE_CMYK_8 | EXTRA_SH(1)) : 0;
    default:
        return 0;
    }
}

// RGBA bytes in sRGB through the embedded profile, or none when the profile cannot serve.
std::optional<QByteArray> lcms_to_srgb(const VImage& image, const QByteArray& icc)
{
    const Profile source(cmsOpenProfileFromMem(icc.constData(), cmsUInt32Number(icc.size())));
    if (!source)
        return std::nullopt;
    const cmsUInt32Number input = lcms_input_format(cmsGetColorSpace(source.get()), image.bands());
    if (input == 0)
        return std::nullopt;
    const Profile srgb(cmsCreate_sRGBProfile());
    const bool alpha = T_EXTRA(input) > 0;
    // Alpha is no colour channel, so LittleCMS carries it across only when the copy flag is set.
    const Transform transform(cmsCreateTransform(source.get(), input, srgb.get(), TYPE_RGBA_8,
        INTENT_PERCEPTUAL, alpha ? cmsFLAGS_COPY_ALPHA : 0));
    if (!transform)
        return std::nullopt;
    const QByteArray samples = detail::image_bytes(image);
    // Filled with 0xFF because the transform leaves the alpha byte untouched when the source has
    // none; those pixels then come out opaque.
    QByteArray rgba(qsizetype(image.width()) * image.height() * 4, char(0xFF));
    cmsDoTransform(transform.get(), samples.constData(), rgba.data(), cmsUInt32Number(image.width()) * image.height());
    return rgba;
}

// RGB or RGBA without colour management: grey and other spaces are turned into sRGB, RGB and RGBA
// stay as they are.
QByteArray plain_rgba(VImage image)
{
    // Read before the conversions below, which can change the band count.
    const bool alpha = image.has_alpha();
    if (image.bands() < 3 || image.interpretation() == VIPS_INTERPRETATION_CMYK
        || image.interpretation() == VIPS_INTERPRETATION_LAB)
        image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    image = to_eight_bits(image);
    // Cuts surplus bands so that three or four remain: a six-band image with alpha keeps its first
    // four. Three bands then gain a constant 255 as alpha.
    if (image.bands() > 4 || (image.bands() == 4 && !alpha))
        image = image.extract_band(0, VImage::option()->set("n", alpha ? 4 : 3));
    if (image.bands() == 3)
        image = image.bandjoin_const({255});
    return detail::image_bytes(image);
}

} // namespace

QByteArray srgb_icc_profile()
{
    // Serialised once per process and shared by later calls. The first save, with a null buffer,
    // only reports the length; the second fills the array. A failure is remembered as an empty
    // array.
    static const QByteArray bytes = [] {
        const Profile profile(cmsCreate_sRGBProfile());
        cmsUInt32Number length = 0;
        if (!profile || !cmsSaveProfileToMem(profile.get(), nullptr, &length))
            return QByteArray();
        QByteArray saved(qsizetype(length), Qt::Uninitialized);
        cmsSaveProfileToMem(profile.get(), saved.data(), &length);
        return saved;
    }();
    return bytes;
}

namespace detail {

std::optional<QByteArray> icc_profile_of(const VImage& image)
{
    // Asking for the blob of an absent field would throw, so its presence is tested first.
    if (!image.get_typeof(VIPS_META_ICC_NAME))
        return std::nullopt;
    size_t length = 0;
    const void* data = image.get_blob(VIPS_META_ICC_NAME, &length);
    if (!data || length == 0)
        return std::nullopt;
    // Copies the bytes, since the blob belongs to the image and may go with it.
    return QByteArray(static_cast<const char*>(data), qsizetype(length));
}

QByteArray srgb_rgba(const VImage& image, const std::optional<QByteArray>& icc)
{
    std::optional<QByteArray> rgba;
    if (icc)
        rgba = lcms_to_srgb(to_eight_bits(image), *icc);
    // Starts again from the image as given, not from the 8-bit copy made for the profile.
    if (!rgba)
        rgba = plain_rgba(image);
    return std::move(*rgba);
}

} // namespace detail

} // namespace tsm
