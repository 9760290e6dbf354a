// glib (under libvips) names a member "signals", which Qt defines as a keyword: libvips first.
#include <vips/vips8>

#include "imaging/imaging.h"

#include "imaging/cache.h"
#include "imaging/exif.h"
#include "imaging/raw_previews.h"
#include "shell/worker_priority.h"

#include <QBuffer>
#include <QFileInfo>
#include <QImageReader>
#include <exiv2/exiv2.hpp>
#include <lcms2.h>
#include <libraw/libraw.h>

#include <algorithm>
#include <cstring>
#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

namespace tsm {

using vips::VImage;
using vips::VError;

namespace {

using Kind = DecodeError::Kind;

constexpr int SMALL_PREVIEW_LIMIT = 512;
constexpr int BURST_ORIGINAL_LIMIT = 4096;

void ensure_codecs()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (VIPS_INIT("tesmaro") != 0)
            throw DecodeError(Kind::Runtime, QString::fromUtf8(vips_error_buffer()));
        // Files change under the same name: never answer a load from the operation cache.
        vips_cache_set_max(0);
        // Files come from strangers: no loader that hands them to ImageMagick and its delegates.
        vips_block_untrusted_set(TRUE);
        // One thread per pipeline: decodes already run in many processes at once, and with more
        // threads libvips 8.14 sometimes loses the error of a truncated JPEG decoded with shrink.
        vips_concurrency_set(1);
        // A damaged file's complaints arrive as the decode's error; its warnings would only flood
        // the error stream, which the program copies into the error log.
        g_log_set_handler("VIPS", G_LOG_LEVEL_WARNING, [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
        initialise_exiv2();
        // No bound on a photo's pixel count: Qt's reader (BMP, embedded previews) would refuse
        // anything above 128 MB, a stitched panorama included. Too large for memory fails anyway.
        QImageReader::setAllocationLimit(0);
    });
}

QString vips_message(const VError& error)
{
    return QString::fromUtf8(error.what()).trimmed();
}

// ---- loading -------------------------------------------------------------------------------

struct Source {
    QString path;             // a file, or empty for bytes
    const QByteArray* bytes;  // JPEG bytes in memory (kept alive by the caller), or null
};

vips::VOption* load_options()
{
    // A truncated file fails instead of decoding to grey; sequential access streams the rows.
    return VImage::option()->set("fail_on", VIPS_FAIL_ON_TRUNCATED)->set("access", VIPS_ACCESS_SEQUENTIAL);
}

VImage open_source(const Source& source, vips::VOption* options)
{
    if (source.bytes)
        return VImage::new_from_buffer(source.bytes->constData(), size_t(source.bytes->size()), "", options);
    return VImage::new_from_file(source.path.toUtf8().constData(), options);
}

bool is_jpeg(const VImage& image)
{
    return image.get_typeof("vips-loader") && std::string_view(image.get_string("vips-loader")).starts_with("jpegload");
}

// The largest DCT reduction (1/2, 1/4, 1/8) whose result still covers a max_size square.
int dct_shrink(int width, int height, int max_size)
{
    const int scale = std::min(width / max_size, height / max_size);
    for (int shrink : {8, 4, 2})
        if (scale >= shrink)
            return shrink;
    return 1;
}

// An image that owns a copy of the samples (new_from_memory would only borrow them, and
// copy_memory keeps borrowing when the source already lies in memory).
VImage image_copy(const void* data, size_t size, int width, int height, int bands, VipsBandFormat format)
{
    VipsImage* copy = vips_image_new_from_memory_copy(data, size, width, height, bands, format);
    if (!copy)
        throw VError();
    return VImage(copy);
}

// BMP, whose only loader in libvips is the blocked ImageMagick one, through Qt's own reader.
VImage load_bmp(const QString& path)
{
    QImageReader reader(path, "BMP");
    QImage image = reader.read();
    if (image.isNull())
        throw DecodeError(Kind::Runtime, reader.errorString());
    const bool alpha = image.hasAlphaChannel();
    image.convertTo(alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
    const int bands = alpha ? 4 : 3;
    QByteArray packed(qsizetype(image.width()) * image.height() * bands, Qt::Uninitialized);
    for (int y = 0; y < image.height(); ++y)
        std::memcpy(packed.data() + qsizetype(y) * image.width() * bands, image.constScanLine(y),
            size_t(image.width()) * bands);
    return image_copy(packed.constData(), size_t(packed.size()), image.width(), image.height(), bands, VIPS_FORMAT_UCHAR)
        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

VImage load_raster(const Source& source, std::optional<int> bound, bool scaled)
{
    if (!source.bytes && !QFileInfo(source.path).isFile()) {
        const Kind kind = QFileInfo::exists(source.path) ? Kind::File : Kind::FileNotFound;
        throw DecodeError(kind, QStringLiteral("No such file: ") + source.path);
    }
    if (!source.bytes && media_suffix(source.path) == QLatin1String(".bmp"))
        return load_bmp(source.path);
    VImage image = open_source(source, load_options());
    if (scaled && bound && is_jpeg(image)) {
        const int shrink = dct_shrink(image.width(), image.height(), *bound);
        if (shrink > 1)
            image = open_source(source, load_options()->set("shrink", shrink));
    }
    return image;
}

// ---- finishing -----------------------------------------------------------------------------

int orientation_of(const VImage& image)
{
    if (!image.get_typeof(VIPS_META_ORIENTATION))
        return 1;
    const int orientation = image.get_int(VIPS_META_ORIENTATION);
    return orientation >= 1 && orientation <= 8 ? orientation : 1;
}

VImage resize_exact(VImage image, int width, int height)
{
    const bool alpha = image.has_alpha();
    const VipsBandFormat format = image.format();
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

// Shrinks to fit bound x bound as the upright image will be, before the rotation itself.
VImage fit_stored(const VImage& image, int orientation, int bound)
{
    const bool swapped = orientation >= 5;
    const int upright_width = swapped ? image.height() : image.width();
    const int upright_height = swapped ? image.width() : image.height();
    const QSize target = fit_size(upright_width, upright_height, bound);
    if (target == QSize(upright_width, upright_height))
        return image;
    return swapped ? resize_exact(image, target.height(), target.width())
                   : resize_exact(image, target.width(), target.height());
}

// 8 bits per sample in the image's own colour space.
VImage to_eight_bits(const VImage& image)
{
    switch (image.format()) {
    case VIPS_FORMAT_UCHAR:
        return image;
    case VIPS_FORMAT_USHORT:
        return (image >> 8).cast(VIPS_FORMAT_UCHAR);
    default:
        return image.colourspace(VIPS_INTERPRETATION_sRGB).cast(VIPS_FORMAT_UCHAR);
    }
}

std::optional<QByteArray> icc_profile_of(const VImage& image)
{
    if (!image.get_typeof(VIPS_META_ICC_NAME))
        return std::nullopt;
    size_t length = 0;
    const void* data = image.get_blob(VIPS_META_ICC_NAME, &length);
    if (!data || length == 0)
        return std::nullopt;
    return QByteArray(static_cast<const char*>(data), qsizetype(length));
}

QByteArray image_bytes(const VImage& image)
{
    size_t length = 0;
    std::unique_ptr<void, decltype(&g_free)> memory(image.write_to_memory(&length), &g_free);
    return QByteArray(static_cast<const char*>(memory.get()), qsizetype(length));
}

struct ProfileDeleter {
    void operator()(void* profile) const { cmsCloseProfile(profile); }
};
struct TransformDeleter {
    void operator()(void* transform) const { cmsDeleteTransform(transform); }
};
using Profile = std::unique_ptr<void, ProfileDeleter>;
using Transform = std::unique_ptr<void, TransformDeleter>;

// LittleCMS input format for an 8-bit image of this profile's colour space; 0 when the image's
// bands do not fit the profile.
cmsUInt32Number lcms_input_format(cmsColorSpaceSignature space, int bands)
{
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
    const Transform transform(cmsCreateTransform(source.get(), input, srgb.get(), TYPE_RGBA_8,
        INTENT_PERCEPTUAL, alpha ? cmsFLAGS_COPY_ALPHA : 0));
    if (!transform)
        return std::nullopt;
    const QByteArray samples = image_bytes(image);
    QByteArray rgba(qsizetype(image.width()) * image.height() * 4, char(0xFF));
    cmsDoTransform(transform.get(), samples.constData(), rgba.data(), cmsUInt32Number(image.width()) * image.height());
    return rgba;
}

// RGB or RGBA without colour management: grey and other spaces are turned into sRGB, RGB and RGBA
// stay as they are.
QByteArray plain_rgba(VImage image)
{
    const bool alpha = image.has_alpha();
    if (image.bands() < 3 || image.interpretation() == VIPS_INTERPRETATION_CMYK
        || image.interpretation() == VIPS_INTERPRETATION_LAB)
        image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    image = to_eight_bits(image);
    if (image.bands() > 4 || (image.bands() == 4 && !alpha))
        image = image.extract_band(0, VImage::option()->set("n", alpha ? 4 : 3));
    if (image.bands() == 3)
        image = image.bandjoin_const({255});
    return image_bytes(image);
}

PixelImage pack(const MediaValue& media, QByteArray rgba, int width, int height, bool sharpen)
{
    if (sharpen && SHARPEN_PREVIEWS)
        sharpen_rgba(reinterpret_cast<uchar*>(rgba.data()), width, height, qsizetype(width) * 4);
    return PixelImage {media, std::move(rgba), width, height};
}

// Orientation, sRGB, the bound, sharpening and RGBA packing of a codec image.
PixelImage finish(const MediaValue& media, VImage image, std::optional<int> bound, bool sharpen)
{
    const int orientation = orientation_of(image);
    const std::optional<QByteArray> icc = icc_profile_of(image);
    if (bound)
        image = fit_stored(image, orientation, *bound);
    // Resampling before the colour transform keeps the transform on the small image; the
    // difference stays within a level.
    image = image.copy_memory();
    if (orientation != 1)
        image = image.autorot();
    std::optional<QByteArray> rgba;
    if (icc)
        rgba = lcms_to_srgb(to_eight_bits(image), *icc);
    if (!rgba)
        rgba = plain_rgba(image);
    return pack(media, std::move(*rgba), image.width(), image.height(), sharpen);
}

// ---- roads -----------------------------------------------------------------------------------

PixelImage decode_raster(const MediaValue& media, const Source& source, std::optional<int> bound, bool scaled,
    bool sharpen)
{
    try {
        return finish(media, load_raster(source, bound, scaled), bound, sharpen);
    } catch (const VError& error) {
        throw DecodeError(Kind::Runtime, vips_message(error));
    }
}

// Shrinks packed RGBA (opaque) to fit max_size with Lanczos resampling.
void lanczos_fit_rgba(QByteArray& rgba, int& width, int& height, int max_size)
{
    const QSize target = fit_size(width, height, max_size);
    if (target == QSize(width, height))
        return;
    const VImage image = VImage::new_from_memory(rgba.data(), size_t(rgba.size()), width, height, 4, VIPS_FORMAT_UCHAR);
    const VImage resized = resize_exact(image, target.width(), target.height()).copy_memory();
    rgba = image_bytes(resized);
    width = resized.width();
    height = resized.height();
}

// Embedded previews are taken as sRGB; the JPEG decoder scales while reading and the reader
// applies the JPEG's own orientation.
PixelImage decode_qt_jpeg_bytes(const MediaValue& media, const QByteArray& bytes, int max_size)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "JPG");
    reader.setAutoTransform(true);
    const int intermediate = intermediate_size(max_size);
    const QSize stored = reader.size();
    if (stored.isValid() && std::max(stored.width(), stored.height()) > intermediate) {
        if (stored.width() >= stored.height())
            reader.setScaledSize(QSize(intermediate,
                std::max(1, round_half_even(double(stored.height()) * intermediate / stored.width()))));
        else
            reader.setScaledSize(QSize(
                std::max(1, round_half_even(double(stored.width()) * intermediate / stored.height())), intermediate));
    }
    const QImage image = reader.read().convertToFormat(QImage::Format_RGBA8888);
    if (image.isNull())
        throw DecodeError(Kind::Runtime, reader.errorString());
    int width = image.width();
    int height = image.height();
    QByteArray rgba(qsizetype(width) * height * 4, Qt::Uninitialized);
    for (int y = 0; y < height; ++y)
        std::memcpy(rgba.data() + qsizetype(y) * width * 4, image.constScanLine(y), size_t(width) * 4);
    if (max_size > SMALL_PREVIEW_LIMIT) {
        try {
            lanczos_fit_rgba(rgba, width, height, max_size);
        } catch (const VError& error) {
            throw DecodeError(Kind::Runtime, vips_message(error));
        }
    }
    return pack(media, std::move(rgba), width, height, true);
}

QString libraw_message(int code)
{
    return QString::fromUtf8(libraw_strerror(code));
}

// A bitmap LibRaw made (thumbnail or development), checked against its stated size.
VImage libraw_bitmap(const libraw_processed_image_t& image)
{
    const int bytes_per_sample = image.bits == 16 ? 2 : image.bits == 8 ? 1 : 0;
    if (bytes_per_sample == 0 || (image.colors != 1 && image.colors != 3) || image.width == 0 || image.height == 0)
        throw DecodeError(Kind::Value, QStringLiteral("Unsupported RAW bitmap layout"));
    const std::uint64_t needed = std::uint64_t(image.width) * image.height * image.colors * bytes_per_sample;
    if (needed > image.data_size)
        throw DecodeError(Kind::Value, QStringLiteral("RAW bitmap shorter than its size"));
    // Copied at once: the LibRaw image is freed when the caller returns.
    VImage bitmap = image_copy(image.data, size_t(needed), image.width, image.height, image.colors,
        bytes_per_sample == 2 ? VIPS_FORMAT_USHORT : VIPS_FORMAT_UCHAR);
    const bool colour = image.colors == 3;
    return bitmap.copy(VImage::option()->set("interpretation",
        colour ? (bytes_per_sample == 2 ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB)
               : (bytes_per_sample == 2 ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_B_W)));
}

PixelImage develop_raw(const MediaValue& media, const LibRawFile& file, std::optional<int> bound)
{
    auto* data = static_cast<libraw_data_t*>(file.handle());
    data->params.use_camera_wb = 1;
    data->params.no_auto_bright = 1;
    data->params.output_bps = 8;
    int code = libraw_unpack(data);
    if (code == LIBRAW_SUCCESS)
        code = libraw_dcraw_process(data);
    if (code != LIBRAW_SUCCESS)
        throw DecodeError(Kind::Runtime, libraw_message(code));
    int error = LIBRAW_SUCCESS;
    const LibRawImage image(libraw_dcraw_make_mem_image(data, &error));
    if (!image.get() || error != LIBRAW_SUCCESS)
        throw DecodeError(Kind::Runtime, libraw_message(error));
    return finish(media, libraw_bitmap(*static_cast<libraw_processed_image_t*>(image.get())), bound, bound.has_value());
}

QByteArray libraw_jpeg_bytes(const libraw_processed_image_t& image)
{
    if (image.data_size == 0 || std::int64_t(image.data_size) > MAX_EMBEDDED_JPEG_BYTES)
        throw DecodeError(Kind::Value, QStringLiteral("RAW thumbnail has an invalid length"));
    return QByteArray(reinterpret_cast<const char*>(image.data), qsizetype(image.data_size));
}

PixelImage decode_raw_default_thumbnail(const MediaValue& media, const QString& path, std::optional<int> bound)
{
    const LibRawFile file(path);
    auto* data = static_cast<libraw_data_t*>(file.handle());
    const int unpacked = libraw_unpack_thumb(data);
    if (unpacked == LIBRAW_NO_THUMBNAIL)
        return develop_raw(media, file, bound);
    if (unpacked != LIBRAW_SUCCESS)
        throw DecodeError(Kind::Runtime, libraw_message(unpacked));
    int error = LIBRAW_SUCCESS;
    const LibRawImage made(libraw_dcraw_make_mem_thumb(data, &error));
    if (!made.get() || error != LIBRAW_SUCCESS)
        throw DecodeError(Kind::Runtime, libraw_message(error));
    const auto& thumbnail = *static_cast<libraw_processed_image_t*>(made.get());
    switch (thumbnail.type) {
    case LIBRAW_IMAGE_JPEG: {
        const QByteArray bytes = libraw_jpeg_bytes(thumbnail);
        if (bound)
            return decode_qt_jpeg_bytes(media, bytes, *bound);
        return decode_raster(media, Source {{}, &bytes}, std::nullopt, false, false);
    }
    case LIBRAW_IMAGE_BITMAP:
        try {
            return finish(media, libraw_bitmap(thumbnail), bound, bound.has_value());
        } catch (const VError& error) {
            throw DecodeError(Kind::Runtime, vips_message(error));
        }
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
    if (!preview)
        throw failure;
    if (bound)
        return decode_qt_jpeg_bytes(media, preview->data, *bound);
    return decode_raster(media, Source {{}, &preview->data}, std::nullopt, false, false);
}

PixelImage decode_raw_preview(const MediaValue& media, const QString& path, std::optional<int> bound)
{
    if (bound) {
        try {
            if (std::optional<EmbeddedPreview> preview = extract_preview(path, intermediate_size(*bound)))
                return decode_qt_jpeg_bytes(media, preview->data, *bound);
        } catch (const DecodeError& error) {
            if (error.kind() == Kind::OutOfMemory)
                throw;
        }
    }
    try {
        return decode_raw_default_thumbnail(media, path, bound);
    } catch (const DecodeError& failure) {
        if (failure.kind() != Kind::Runtime)
            throw;
        return decode_largest_preview_instead(media, path, bound, failure);
    }
}

PixelImage decode_burst_frame(const BurstFrame& frame, int max_size)
{
    QByteArray bytes;
    try {
        const std::optional<BurstIndex> index = read_burst_index(frame.source());
        if (!index || index->frame_count() != frame.count())
            throw DecodeError(Kind::Runtime, QStringLiteral("RAW Burst изменился или больше не распознаётся"));
        bytes = read_frame_preview(*index, frame.index());
    } catch (const CanonBurstError& error) {
        throw DecodeError(Kind::Runtime, error.message());
    }
    return decode_raster(frame, Source {{}, &bytes}, max_size, false, true);
}

bool is_raw(const QString& path)
{
    return RAW_EXTENSIONS.contains(media_suffix(path));
}

// ---- export metadata ---------------------------------------------------------------------------

// The default thumbnail's JPEG bytes of a RAW file; none when it has none or a bitmap.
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
    return libraw_jpeg_bytes(*thumbnail);
}

ExportMetadata export_metadata_of(Exiv2::Image& image)
{
    image.readMetadata();
    ExportMetadata metadata;
    const Exiv2::DataBuf* icc = image.iccProfile();
    if (image.iccProfileDefined() && icc && icc->size_ > 0)
        metadata.icc = srgb_icc_profile();
    Exiv2::ExifData exif = image.exifData();
    // The pixels are written upright, and the source's own profile never travels on.
    for (const char* key : {"Exif.Image.Orientation", "Exif.Image.InterColorProfile"}) {
        const auto found = exif.findKey(Exiv2::ExifKey(key));
        if (found != exif.end())
            exif.erase(found);
    }
    if (exif.empty())
        return metadata;
    Exiv2::Blob blob;
    Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, exif);
    if (!blob.empty())
        metadata.exif = QByteArray("Exif\0\0", 6) + QByteArray(reinterpret_cast<const char*>(blob.data()), qsizetype(blob.size()));
    return metadata;
}

// ---- sharpening -------------------------------------------------------------------------------

constexpr int SHARPEN_RADIUS = 3;
constexpr int SHARPEN_TAPS = 2 * SHARPEN_RADIUS + 1;

// Seven inputs spaced `step` apart, weighted.
inline float convolve7(const float* kernel, const float* __restrict in, size_t step)
{
    return kernel[0] * in[0] + kernel[1] * in[step] + kernel[2] * in[2 * step] + kernel[3] * in[3 * step]
        + kernel[4] * in[4 * step] + kernel[5] * in[5 * step] + kernel[6] * in[6 * step];
}

inline float convolve7_rows(const float* kernel, const float* const* rows, size_t j)
{
    return kernel[0] * rows[0][j] + kernel[1] * rows[1][j] + kernel[2] * rows[2][j] + kernel[3] * rows[3][j]
        + kernel[4] * rows[4][j] + kernel[5] * rows[5][j] + kernel[6] * rows[6][j];
}

PixelImage decode_fitted(const MediaValue& media, int max_size)
{
    if (max_size <= 0)
        throw DecodeError(Kind::Value, QStringLiteral("max_size must be positive"));
    ensure_codecs();
    if (const auto* frame = std::get_if<BurstFrame>(&media))
        return decode_burst_frame(*frame, max_size);
    const QString& path = std::get<QString>(media);
    if (is_raw(path))
        return decode_raw_preview(media, path, max_size);
    return decode_raster(media, Source {path, nullptr}, max_size, true, true);
}

PixelImage decode_original(const MediaValue& media)
{
    if (std::holds_alternative<BurstFrame>(media))
        return decode_fitted(media, BURST_ORIGINAL_LIMIT);
    ensure_codecs();
    const QString& path = std::get<QString>(media);
    if (is_raw(path))
        return decode_raw_preview(media, path, std::nullopt);
    return decode_raster(media, Source {path, nullptr}, std::nullopt, false, false);
}

// The stamp is taken before decoding: a file rewritten meanwhile then misses in the folder cache
// instead of keeping its old picture under the new stamp.
template <typename Decode>
PixelImage with_source_stamp(const MediaValue& media, Decode&& decode)
{
    const auto stamp = file_stamp(media_file_path(media));
    PixelImage frame = decode();
    if (stamp) {
        frame.source_size = stamp->size;
        frame.source_mtime_ns = stamp->mtime_ns;
    }
    return frame;
}

} // namespace

// ---- public ------------------------------------------------------------------------------------

QString media_suffix(const QString& path)
{
    const qsizetype slash = std::max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
    const QString name = path.mid(slash + 1);
    const qsizetype dot = name.lastIndexOf('.');
    if (dot <= 0 || dot == name.size() - 1)
        return {};
    return name.mid(dot).toLower();
}

bool is_supported_image(const MediaValue& media)
{
    if (std::holds_alternative<BurstFrame>(media))
        return true;
    return IMAGE_EXTENSIONS.contains(media_suffix(std::get<QString>(media)));
}

bool is_supported_video(const QString& path)
{
    return VIDEO_EXTENSIONS.contains(media_suffix(path));
}

bool is_supported_media(const MediaValue& media)
{
    return is_supported_image(media)
        || (std::holds_alternative<QString>(media) && is_supported_video(std::get<QString>(media)));
}

PixelImage decode_pixels(const MediaValue& media, int max_size)
{
    return with_source_stamp(media, [&] { return decode_fitted(media, max_size); });
}

PixelImage decode_thumbnail_pixels(const MediaValue& media, int max_size)
{
    lower_background_priority();
    return decode_pixels(media, max_size);
}

PixelImage decode_original_pixels(const MediaValue& media)
{
    return with_source_stamp(media, [&] { return decode_original(media); });
}

DecodedImage pixel_to_decoded(const PixelImage& frame)
{
    const QImage wrapped(reinterpret_cast<const uchar*>(frame.pixels.constData()), frame.width, frame.height,
        qsizetype(frame.width) * 4, QImage::Format_RGBA8888);
    return DecodedImage {frame.path, wrapped.convertToFormat(QImage::Format_RGB888), frame.width, frame.height};
}

ExportMetadata read_export_metadata(const QString& path)
{
    try {
        ensure_codecs();
        if (is_raw(path)) {
            const std::optional<QByteArray> jpeg = raw_thumbnail_jpeg(path);
            if (!jpeg)
                return {};
            auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(jpeg->constData()), long(jpeg->size()));
            return export_metadata_of(*image);
        }
        auto image = Exiv2::ImageFactory::open(QFile::encodeName(path).toStdString());
        return export_metadata_of(*image);
    } catch (const std::exception&) {
        return {};
    }
}

QByteArray srgb_icc_profile()
{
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

int round_half_even(double value)
{
    return int(std::nearbyint(value));
}

int intermediate_size(int max_size)
{
    return max_size <= SMALL_PREVIEW_LIMIT ? max_size : round_half_even(1.25 * max_size);
}

QSize fit_size(int width, int height, int max_size)
{
    if (width <= max_size && height <= max_size)
        return QSize(width, height);
    const double aspect = double(width) / height;
    // The neighbouring integer whose ratio comes closest, at least 1.
    const auto closest = [](double exact, auto error) {
        const int low = std::max(1, int(std::floor(exact)));
        const int high = std::max(1, int(std::ceil(exact)));
        return error(low) <= error(high) ? low : high;
    };
    if (width >= height)
        return QSize(max_size, closest(max_size / aspect, [&](int h) { return std::abs(aspect - double(max_size) / h); }));
    return QSize(closest(max_size * aspect, [&](int w) { return std::abs(aspect - double(w) / max_size); }), max_size);
}

void sharpen_rgba(uchar* pixels, int width, int height, qsizetype stride)
{
    constexpr double sigma = 0.7;
    constexpr float strength = 1.10f;  // 110 %
    constexpr int threshold = 3;
    if (width <= 0 || height <= 0)
        return;
    float kernel[SHARPEN_TAPS];
    float sum = 0;
    for (int i = -SHARPEN_RADIUS; i <= SHARPEN_RADIUS; ++i)
        sum += kernel[i + SHARPEN_RADIUS] = float(std::exp(-(i * i) / (2 * sigma * sigma)));
    for (float& weight : kernel)
        weight /= sum;
    // Separable Gaussian with edges repeated. A ring of rows blurred across (row y in slot
    // y % SHARPEN_TAPS, each blurred before it is sharpened), and flat loops over a row's samples
    // that the compiler vectorises.
    const size_t samples = size_t(width) * 4;
    std::vector<float> ring(samples * SHARPEN_TAPS);
    std::vector<float> padded(samples + 2 * SHARPEN_RADIUS * 4);
    const auto blur_across = [&](int y) {
        const uchar* __restrict row = pixels + y * stride;
        float* __restrict pad = padded.data();
        for (int i = 0; i < SHARPEN_RADIUS * 4; ++i) {
            pad[i] = row[i % 4];
            pad[SHARPEN_RADIUS * 4 + samples + i] = row[samples - 4 + i % 4];
        }
        for (size_t j = 0; j < samples; ++j)
            pad[SHARPEN_RADIUS * 4 + j] = row[j];
        float* __restrict out = ring.data() + samples * (y % SHARPEN_TAPS);
        for (size_t j = 0; j < samples; ++j)
            out[j] = convolve7(kernel, pad + j, 4);
    };
    for (int y = 0; y < std::min(SHARPEN_RADIUS, height); ++y)
        blur_across(y);
    std::vector<int> levels(samples);
    for (int y = 0; y < height; ++y) {
        if (y + SHARPEN_RADIUS < height)
            blur_across(y + SHARPEN_RADIUS);
        const float* rows[SHARPEN_TAPS];
        for (int k = 0; k < SHARPEN_TAPS; ++k)
            rows[k] = ring.data() + samples * (std::clamp(y + k - SHARPEN_RADIUS, 0, height - 1) % SHARPEN_TAPS);
        int* __restrict blurred = levels.data();
        for (size_t j = 0; j < samples; ++j)
            blurred[j] = int(convolve7_rows(kernel, rows, j) + 0.5f);
        uchar* __restrict row = pixels + y * stride;
        for (size_t j = 3; j < samples; j += 4)
            blurred[j] = row[j];  // alpha stays as it is
        for (size_t j = 0; j < samples; ++j) {
            const int source = row[j];
            const int difference = source - blurred[j];
            const int sharpened = std::clamp(source + int(float(difference) * strength), 0, 255);
            row[j] = uchar(difference >= threshold || difference <= -threshold ? sharpened : source);
        }
    }
}

} // namespace tsm
