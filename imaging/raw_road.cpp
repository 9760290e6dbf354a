// glib (under libvips) names a member "signals", which Qt defines as a keyword: libvips first.
#include <vips/vips8>

#include "imaging/raw_road.h"

#include "imaging/codecs.h"
#include "imaging/embedded_preview_road.h"
#include "imaging/pixel_finishing.h"
#include "imaging/raster_road.h"
#include "imaging/raw_previews.h"
#include "imaging/vips_images.h"

#include <libraw/libraw.h>

#include <cstdint>
#include <memory>

namespace tsm::detail {

using vips::VImage;

namespace {

using Kind = DecodeError::Kind;

// Declared ahead so that the entry points can stand first; the unnamed namespaces of one source
// file are the same namespace, so the definitions below match these.
std::optional<PixelImage> decode_cr3_preview(const MediaValue& media, const QString& path, int bound);
PixelImage decode_raw_default_thumbnail(const MediaValue& media, const QString& path, std::optional<int> bound);
PixelImage decode_largest_preview_instead(const MediaValue& media, const QString& path, std::optional<int> bound,
    const DecodeError& failure);
PixelImage develop_raw(const MediaValue& media, const LibRawFile& file, std::optional<int> bound);
VImage developed_bitmap(const LibRawFile& file);
std::unique_ptr<LibRawImage> default_thumbnail(const LibRawFile& file);
VImage libraw_bitmap(const libraw_processed_image_t& image);
QByteArray libraw_jpeg_bytes(const libraw_processed_image_t& image);
QString libraw_message(int code);

} // namespace

// Tries the cheapest source first. With a bound: a CR3's own boxes, then the smallest sufficient
// embedded preview. After that, or at once without a bound, LibRaw's default thumbnail, which
// turns into a full development when the file has none. If that fails with Runtime, the largest
// embedded JPEG is the last resort.
PixelImage decode_raw_preview(const MediaValue& media, const QString& path, std::optional<int> bound)
{
    if (bound) {
        try {
            if (std::optional<PixelImage> frame = decode_cr3_preview(media, path, *bound))
                return std::move(*frame);
            // The preview is sought by intermediate_size of the bound, while the decoder gets the
            // bound itself.
            if (std::optional<EmbeddedPreview> preview = extract_preview(path, intermediate_size(*bound)))
                return decode_qt_jpeg_bytes(media, preview->data, *bound);
        } catch (const DecodeError& error) {
            // Other failures here only mean that this shortcut did not work. The default thumbnail
            // road opens the file anew and reports a lasting problem, such as an unreadable path,
            // itself.
            if (error.kind() == Kind::OutOfMemory)
                throw;
        }
    }
    try {
        return decode_raw_default_thumbnail(media, path, bound);
    } catch (const DecodeError& failure) {
        // Runtime is what default_thumbnail throws when LibRaw cannot unpack or make the
        // thumbnail. File, when the path does not open, and Value, for an invalid thumbnail
        // length, go to the caller without a second attempt.
        if (failure.kind() != Kind::Runtime)
            throw;
        return decode_largest_preview_instead(media, path, bound, failure);
    }
}

// None when the file has no thumbnail, LibRaw cannot unpack it, or it is a bitmap and not a JPEG.
// A file that does not open throws File, and a thumbnail of invalid length throws Value.
std::optional<QByteArray> raw_thumbnail_jpeg(const QString& path)
{
    const LibRawFile file(path);
    auto* data = static_cast<libraw_data_t*>(file.handle());
    if (libraw_unpack_thumb(data) != LIBRAW_SUCCESS)
        return std::nullopt;
    int error = LIBRAW_SUCCESS;
    const LibRawImage made(libraw_dcraw_make_mem_thumb(data, &error));
    const auto* thumbnail = static_cast<libraw_processed_image_t*>(made.get());
    if (!thumbnail || error != LIBRAW_SUCCESS || thumbnail->type != LIBRAW_IMAGE_JPEG)
        return std::nullopt;
    // A deep copy, needed because the LibRaw image is freed on return.
    return libraw_jpeg_bytes(*thumbnail);
}

namespace {

// Decoded into memory at once: the image must not borrow the bytes.
VImage decoded_jpeg(const QByteArray& bytes)
{
    return vips_step([&] { return VImage::new_from_buffer(bytes.constData(), size_t(bytes.size()), "").copy_memory(); });
}

} // namespace

// The default thumbnail as an image that has not gone through finish(). It takes the same turns as
// decode_raw_default_thumbnail: JPEG, bitmap, or development when there is no thumbnail, with the
// largest embedded JPEG in place of an unreadable one.
VImage raw_default_image(const QString& path)
{
    const LibRawFile file(path);
    std::unique_ptr<LibRawImage> made;
    try {
        made = default_thumbnail(file);
    } catch (const DecodeError& failure) {
        // A damaged or pruned file whose default is missing: its largest embedded JPEG instead.
        std::optional<EmbeddedPreview> preview;
        // A failure of this second search is swallowed, so that it cannot hide the first one.
        try {
            preview = extract_largest_preview(path);
        } catch (const DecodeError&) {
        }
        // The inner handler has ended by now, so the bare throw raises the default thumbnail's
        // failure again.
        if (failure.kind() != Kind::Runtime || !preview)
            throw;
        return decoded_jpeg(preview->data);
    }
    if (!made) {
        // LibRaw's development is upright already.
        VImage developed = developed_bitmap(file);
        // Orientation 1 means no turn, so a later step that follows the tag leaves the pixels as
        // they are.
        developed.set(VIPS_META_ORIENTATION, 1);
        return developed;
    }
    const auto& thumbnail = *static_cast<libraw_processed_image_t*>(made->get());
    switch (thumbnail.type) {
    case LIBRAW_IMAGE_JPEG: {
        // The byte array is a temporary that dies with this statement; decoded_jpeg has put the
        // pixels into memory of their own by then.
        return decoded_jpeg(libraw_jpeg_bytes(thumbnail));
    }
    case LIBRAW_IMAGE_BITMAP:
        return vips_step([&] { return libraw_bitmap(thumbnail); });
    default:
        throw DecodeError(Kind::Runtime,
            QStringLiteral("Unsupported RAW thumbnail format: ") + QString::number(int(thumbnail.type)));
    }
}

namespace {

// A CR3's preview read from its boxes and decoded directly: the frame LibRaw's road would make,
// without LibRaw parsing the file and Qt's reader decoding it. None when either step declines, and
// without the preview bridge, whose absence leaves every RAW to LibRaw's default thumbnail.
std::optional<PixelImage> decode_cr3_preview(const MediaValue& media, const QString& path, int bound)
{
    // Both tests come before any read of the file, so other RAW formats pay nothing for this
    // shortcut.
    if (media_suffix(path) != QLatin1String(".cr3") || !preview_bridge_available())
        return std::nullopt;
    const std::optional<Cr3EmbeddedPreview> found = extract_cr3_preview(path, intermediate_size(bound));
    if (!found)
        return std::nullopt;
    // The orientation is handed over separately because the box's JPEG does not carry it. An empty
    // result here also sends the caller on to LibRaw.
    return decode_jpeg_bytes_directly(media, found->preview.data, bound, found->orientation);
}

PixelImage decode_raw_default_thumbnail(const MediaValue& media, const QString& path, std::optional<int> bound)
{
    const LibRawFile file(path);
    // Null means the file has no thumbnail and leads to development. A thumbnail that exists but
    // cannot be read throws instead, and decode_raw_preview then looks for another embedded JPEG
    // rather than developing the sensor data.
    const std::unique_ptr<LibRawImage> made = default_thumbnail(file);
    if (!made)
        return develop_raw(media, file, bound);
    const auto& thumbnail = *static_cast<libraw_processed_image_t*>(made->get());
    switch (thumbnail.type) {
    case LIBRAW_IMAGE_JPEG: {
        // Source keeps only a pointer, so this copy has to live until decode_raster returns.
        const QByteArray bytes = libraw_jpeg_bytes(thumbnail);
        if (bound)
            return decode_qt_jpeg_bytes(media, bytes, *bound);
        // With no bound there is nothing to reduce to, so scaling while reading is off, as is
        // sharpening. The empty path tells decode_raster to use the bytes.
        return decode_raster(media, Source {{}, &bytes}, std::nullopt, false, false);
    }
    case LIBRAW_IMAGE_BITMAP:
        return vips_step([&] { return finish(media, libraw_bitmap(thumbnail), bound, bound.has_value()); });
    default:
        throw DecodeError(Kind::Runtime,
            QStringLiteral("Unsupported RAW thumbnail format: ") + QString::number(int(thumbnail.type)));
    }
}

// When LibRaw's default thumbnail is unreadable, the largest embedded JPEG still in the file.
PixelImage decode_largest_preview_instead(const MediaValue& media, const QString& path, std::optional<int> bound,
    const DecodeError& failure)
{
    std::optional<EmbeddedPreview> preview;
    try {
        preview = extract_largest_preview(path);
    } catch (const DecodeError&) {
    }
    // The caller then learns why the default thumbnail failed, not why the search for a
    // replacement did.
    if (!preview)
        throw failure;
    if (bound)
        return decode_qt_jpeg_bytes(media, preview->data, *bound);
    return decode_raster(media, Source {{}, &preview->data}, std::nullopt, false, false);
}

PixelImage develop_raw(const MediaValue& media, const LibRawFile& file, std::optional<int> bound)
{
    const VImage developed = developed_bitmap(file);
    return vips_step([&] { return finish(media, developed, bound, bound.has_value()); });
}

// LibRaw's default thumbnail, or nothing when the file has none.
std::unique_ptr<LibRawImage> default_thumbnail(const LibRawFile& file)
{
    auto* data = static_cast<libraw_data_t*>(file.handle());
    // Three outcomes: no thumbnail gives null, any other failure throws Runtime with LibRaw's
    // text, and success leaves the thumbnail unpacked in the handle for the next call.
    const int unpacked = libraw_unpack_thumb(data);
    if (unpacked == LIBRAW_NO_THUMBNAIL)
        return nullptr;
    if (unpacked != LIBRAW_SUCCESS)
        throw DecodeError(Kind::Runtime, libraw_message(unpacked));
    int error = LIBRAW_SUCCESS;
    // Owned from the moment it is made, so the throw below frees it too.
    auto made = std::make_unique<LibRawImage>(libraw_dcraw_make_mem_thumb(data, &error));
    if (!made->get() || error != LIBRAW_SUCCESS)
        throw DecodeError(Kind::Runtime, libraw_message(error));
    return made;
}

// Develops the sensor data in LibRaw's fixed order: parameters, unpack, process, make the image.
// This is the costly road, taken only when the file has no thumbnail.
VImage developed_bitmap(const LibRawFile& file)
{
    auto* data = static_cast<libraw_data_t*>(file.handle());
    // The camera's white balance, no automatic brightening, and 8 bits a sample, which
    // libraw_bitmap turns into one-byte samples. They must be set before libraw_dcraw_process,
    // which reads them.
    data->params.use_camera_wb = 1;
    data->params.no_auto_bright = 1;
    data->params.output_bps = 8;
    // Opening the file has already filled in the sizes, so an excessive one is refused before
    // libraw_unpack allocates memory for the sensor data.
    ensure_decodable_size(data->sizes.raw_width, data->sizes.raw_height);
    int code = libraw_unpack(data);
    // Processing needs unpacked data, so it is skipped after a failure, and code holds the result
    // of whichever step ran last.
    if (code == LIBRAW_SUCCESS)
        code = libraw_dcraw_process(data);
    if (code != LIBRAW_SUCCESS)
        throw DecodeError(Kind::Runtime, libraw_message(code));
    int error = LIBRAW_SUCCESS;
    const LibRawImage image(libraw_dcraw_make_mem_image(data, &error));
    if (!image.get() || error != LIBRAW_SUCCESS)
        throw DecodeError(Kind::Runtime, libraw_message(error));
    const auto& developed = *static_cast<libraw_processed_image_t*>(image.get());
    return vips_step([&] { return libraw_bitmap(developed); });
}

// A bitmap LibRaw made (thumbnail or development), checked against its stated size.
VImage libraw_bitmap(const libraw_processed_image_t& image)
{
    // 0 marks a depth other than 8 or 16 and is refused below together with odd channel counts and
    // empty sides.
    const int bytes_per_sample = image.bits == 16 ? 2 : image.bits == 8 ? 1 : 0;
    if (bytes_per_sample == 0 || (image.colors != 1 && image.colors != 3) || image.width == 0 || image.height == 0)
        throw DecodeError(Kind::Value, QStringLiteral("Unsupported RAW bitmap layout"));
    // Computed in 64 bits: 6000 x 4000 in three colours needs 72,000,000 bytes at 8 bits and
    // 144,000,000 at 16. A shorter buffer is refused, since the copy would read past its end;
    // surplus bytes are ignored.
    const std::uint64_t needed = std::uint64_t(image.width) * image.height * image.colors * bytes_per_sample;
    if (needed > image.data_size)
        throw DecodeError(Kind::Value, QStringLiteral("RAW bitmap shorter than its size"));
    // Copied at once: the LibRaw image is freed when the caller returns.
    VImage bitmap = image_copy(image.data, size_t(needed), image.width, image.height, image.colors,
        bytes_per_sample == 2 ? VIPS_FORMAT_USHORT : VIPS_FORMAT_UCHAR);
    const bool colour = image.colors == 3;
    // Raw memory says nothing about colour, so the meaning is set from channels and depth: three
    // channels become sRGB or RGB16, one becomes B_W or GREY16. Later libvips colour steps go by
    // this tag.
    return bitmap.copy(VImage::option()->set("interpretation",
        colour ? (bytes_per_sample == 2 ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB)
               : (bytes_per_sample == 2 ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_B_W)));
}

QByteArray libraw_jpeg_bytes(const libraw_processed_image_t& image)
{
    // Checked before the copy, with the same limits as copy_embedded_jpeg, but here a bad length
    // throws instead of giving none. The FF D8 start is not tested.
    if (image.data_size == 0 || std::int64_t(image.data_size) > MAX_EMBEDDED_JPEG_BYTES)
        throw DecodeError(Kind::Value, QStringLiteral("RAW thumbnail has an invalid length"));
    return QByteArray(reinterpret_cast<const char*>(image.data), qsizetype(image.data_size));
}

QString libraw_message(int code)
{
    return QString::fromUtf8(libraw_strerror(code));
}

} // namespace

} // namespace tsm::detail
