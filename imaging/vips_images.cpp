#include "imaging/vips_images.h"

#include <memory>

namespace tsm::detail {

using vips::VError;
using vips::VImage;

QString vips_message(const VError& error)
{
    // libvips appends every error to one buffer: clear it, or the next failure repeats this one.
    vips_error_clear();
    return QString::fromUtf8(error.what()).trimmed();
}

VImage image_copy(const void* data, size_t size, int width, int height, int bands, VipsBandFormat format)
{
    VipsImage* copy = vips_image_new_from_memory_copy(data, size, width, height, bands, format);
    if (!copy)
        throw VError();
    return VImage(copy);
}

QByteArray image_bytes(const VImage& image)
{
    size_t length = 0;
    std::unique_ptr<void, decltype(&g_free)> memory(image.write_to_memory(&length), &g_free);
    return QByteArray(static_cast<const char*>(memory.get()), qsizetype(length));
}

} // namespace tsm::detail
