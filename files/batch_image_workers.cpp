// glib (under libvips) names a member "signals", which Qt defines as a keyword: libvips first.
#include <vips/vips8>

#include "files/batch_image_workers.h"

#include "imaging/codecs.h"
#include "imaging/decode_error.h"
#include "imaging/imaging.h"
#include "imaging/orientation.h"
#include "imaging/raw_road.h"
#include "imaging/resampling.h"
#include "imaging/vips_images.h"
#include "shell/process_pool.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <exiv2/exiv2.hpp>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace tsm {

using vips::VImage;

namespace {

// ---- plain values ----

QVariant optional_text(const std::optional<QString>& text)
{
    // An invalid variant stands for "no error", and text_or_nothing turns it back into an empty
    // optional.
    return text ? QVariant(*text) : QVariant();
}

std::optional<QString> text_or_nothing(const QVariant& value)
{
    if (!value.isValid() || value.isNull())
        return std::nullopt;
    return value.toString();
}

// The from_variant functions index the list directly, so the length is checked here first. A value
// that is not a list converts to an empty one and is refused the same way.
QVariantList fields_of(const QVariant& value, qsizetype count)
{
    const QVariantList fields = value.toList();
    if (fields.size() != count)
        throw std::invalid_argument("batch job or result with the wrong number of values");
    return fields;
}

// ---- files ----

// ".<stem>.<32 hex digits>.tmp" beside the target.
QString temporary_sibling(const QString& target)
{
    // The same directory keeps the later rename within one filesystem, where it can replace the
    // target in a single step. The random part keeps jobs with the same stem apart.
    const QFileInfo info(target);
    return info.dir().filePath(QStringLiteral(".") + info.completeBaseName() + QStringLiteral(".")
                               + QUuid::createUuid().toString(QUuid::Id128) + QStringLiteral(".tmp"));
}

QByteArray read_whole_file(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error(QStringLiteral("Не удалось открыть %1: %2").arg(path, file.errorString()).toStdString());
    QByteArray bytes = file.readAll();
    // readAll returns whatever it got before a failure, so the error state must be checked.
    // Otherwise a cut-off read would pass for the whole file.
    if (file.error() != QFileDevice::NoError)
        throw std::runtime_error(QStringLiteral("Не удалось прочитать %1: %2").arg(path, file.errorString()).toStdString());
    return bytes;
}

// Written and flushed to the disk, so the rename that follows never publishes a torn file.
void write_durably(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    // NewOnly fails if the name is already taken, so an existing file is not overwritten.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        throw std::runtime_error(QStringLiteral("Не удалось создать %1: %2").arg(path, file.errorString()).toStdString());
    // The order matters: write may leave bytes in Qt's buffer, flush hands them to the system, and
    // fsync waits for the disk. A failure at any step stops the job before the rename.
    if (file.write(bytes) != bytes.size() || !file.flush() || ::fsync(file.handle()) != 0)
        throw std::runtime_error(QStringLiteral("Не удалось записать %1: %2").arg(path, file.errorString()).toStdString());
}

void replace_by(const QString& temporary, const QString& target)
{
    // On POSIX systems rename replaces an existing target in one step, so another reader sees
    // either the old file or the new one.
    if (std::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(target).constData()) != 0)
        throw std::runtime_error(
            QStringLiteral("Не удалось заменить %1: %2").arg(target, QString::fromLocal8Bit(strerror(errno))).toStdString());
}

void remove_temporary(const QString& temporary)
{
    // A missing file is fine, since the job may have failed before creating it or after renaming
    // it. The workers call this inside their catch block, so an exception from here leaves the
    // worker instead of becoming a result.
    if (QFileInfo::exists(temporary) && !QFile::remove(temporary))
        throw std::runtime_error(QStringLiteral("Не удалось удалить %1").arg(temporary).toStdString());
}

QString failure_text(const std::exception& error)
{
    if (const auto* vips_error = dynamic_cast<const vips::VError*>(&error))
        return detail::vips_message(*vips_error).trimmed();
    // The messages thrown above were made with toStdString, which is UTF-8, so they are read back
    // the same way.
    return QString::fromUtf8(error.what()).trimmed();
}

// ---- metadata ----

QByteArray blob_of(const VImage& image, const char* name)
{
    // An absent field has type 0. Asking get_blob for it would throw, so absence is reported as an
    // empty array.
    if (!image.get_typeof(name))
        return {};
    size_t size = 0;
    const void* data = image.get_blob(name, &size);
    // Makes a copy, because the data pointer belongs to the image.
    return QByteArray(static_cast<const char*>(data), qsizetype(size));
}

// The explicit length keeps the two zero bytes, which would otherwise end the string early.
const QByteArray EXIF_HEADER("Exif\0\0", 6);

// The EXIF block without its orientation entry.
QByteArray exif_without_orientation(const QByteArray& block)
{
    // The decoder expects the block to begin at its TIFF header, so the prefix is skipped when
    // present.
    const qsizetype offset = block.startsWith(EXIF_HEADER) ? EXIF_HEADER.size() : 0;
    Exiv2::ExifData exif;
    const Exiv2::ByteOrder order = Exiv2::ExifParser::decode(
        exif, reinterpret_cast<const Exiv2::byte*>(block.constData() + offset), uint32_t(block.size() - offset));
    // The caller turns the pixels themselves. An entry left behind would make viewers turn the
    // photo a second time.
    for (const char* key : { "Exif.Image.Orientation", "Exif.Thumbnail.Orientation" }) {
        const auto found = exif.findKey(Exiv2::ExifKey(key));
        if (found != exif.end())
            exif.erase(found);
    }
    Exiv2::Blob encoded;
    // The original byte order is kept, and little endian is used when it could not be determined.
    Exiv2::ExifParser::encode(encoded, order == Exiv2::invalidByteOrder ? Exiv2::littleEndian : order, exif);
    // With no entries left the result is empty, without even the prefix, just like a photo that
    // had no EXIF.
    if (encoded.empty())
        return {};
    return EXIF_HEADER + QByteArray(reinterpret_cast<const char*>(encoded.data()), qsizetype(encoded.size()));
}

// ---- pixels ----

// The smoothing of the sharpness step: 3 x 3, 5 in the centre, 1 around, over 13; the outermost
// rows and columns stay unsmoothed.
VImage sharpened(const VImage& image, int amount)
{
    // At 100 the formula below gives back the original, so the work is skipped.
    if (amount == 100)
        return image;
    const VImage original = image.cast(VIPS_FORMAT_FLOAT);
    VImage smooth = original;
    // An image up to two pixels wide or high has no interior, so it stays unsmoothed and any
    // amount leaves it unchanged.
    if (image.width() > 2 && image.height() > 2) {
        VImage kernel = VImage::new_matrixv(3, 3, 1.0, 1.0, 1.0, 1.0, 5.0, 1.0, 1.0, 1.0, 1.0);
        // 13 is the sum of the weights, 5 + 8 x 1, so flat areas keep their value.
        kernel.set("scale", 13.0);
        const VImage inner = original.conv(kernel, VImage::option()->set("precision", VIPS_PRECISION_FLOAT));
        // The smoothed interior is laid over the original at (1, 1). For a 10 x 10 image that is
        // an 8 x 8 patch, which leaves a one-pixel border untouched.
        smooth = original.insert(inner.crop(1, 1, image.width() - 2, image.height() - 2), 1, 1);
    }
    // Amounts below 100 soften and amounts above sharpen. With an original of 120, a smoothed
    // value of 100 and an amount of 125, the result is 100 + 20 x 1.25 = 125.
    const double factor = amount / 100.0;
    return (smooth + (original - smooth) * factor).cast(VIPS_FORMAT_UCHAR);
}

// One dimension of three extended box blurs whose variance is the Gaussian's.
std::vector<double> three_box_kernel(double sigma)
{
    constexpr int passes = 3;
    // Variances add up over successive blurs, so each pass carries a third of the total.
    const double variance = sigma * sigma / passes;
    // A box of width w has variance (w x w - 1) / 12, and this solves for w. The whole part gives
    // the full-weight cells, and the rest goes into the two edge cells.
    const double wide = std::sqrt(12.0 * variance + 1.0);
    const int inner = int(std::floor((wide - 1.0) / 2.0));
    // The edge weight makes up the exact variance. For sigma 2 the variance per pass is 1.333,
    // wide is 4.12 and inner is 1, so edge is 3 x (2 - 4) / (6 x (1.333 - 4)) = 0.375 and the box
    // is 0.375, 1, 1, 1, 0.375.
    const double edge = (2 * inner + 1) * (inner * (inner + 1) - 3.0 * variance) / (6.0 * (variance - (inner + 1) * (inner + 1)));
    std::vector<double> box(size_t(2 * inner + 3), 1.0);
    box.front() = box.back() = edge;
    const double box_sum = 2 * inner + 1 + 2 * edge;
    // With weights that sum to 1, the blur keeps flat areas at their brightness.
    for (double& weight : box)
        weight /= box_sum;
    std::vector<double> kernel { 1.0 };
    for (int pass = 0; pass < passes; ++pass) {
        // Convolving lengths n and m gives n + m - 1. A box of 5 grows the kernel from 1 to 5, 9
        // and then 13 cells, an odd length with a clear centre.
        std::vector<double> next(kernel.size() + box.size() - 1, 0.0);
        for (size_t i = 0; i < kernel.size(); ++i)
            for (size_t j = 0; j < box.size(); ++j)
                next[i + j] += kernel[i] * box[j];
        kernel = std::move(next);
    }
    return kernel;
}

VImage unsharp_masked(const VImage& image, double radius, int amount, int threshold)
{
    const std::vector<double> weights = three_box_kernel(radius);
    // new_from_memory merely points at the vector. libvips computes lazily, so the returned image
    // may be evaluated after the vector is gone, and copy_memory gives the kernel its own storage.
    VImage kernel = VImage::new_from_memory(const_cast<double*>(weights.data()), weights.size() * sizeof(double),
                                            int(weights.size()), 1, 1, VIPS_FORMAT_DOUBLE)
                        .copy_memory();
    kernel.set("scale", 1.0);
    kernel.set("offset", 0.0);
    const VImage original = image.cast(VIPS_FORMAT_FLOAT);
    // convsep runs the one-row kernel along both axes, which is cheaper than a full square.
    // Rounding to whole levels makes the threshold compare whole differences.
    const VImage blurred = original.convsep(kernel, VImage::option()->set("precision", VIPS_PRECISION_FLOAT)).rint();
    const VImage difference = original - blurred;
    // With an original of 120, a blur of 110 and an amount of 220, the difference of 10 gives 120
    // + 22 = 142.
    const VImage changed = original + difference * (amount / 100.0);
    // The comparison is strict, so at threshold 4 a difference of exactly 4 keeps the original
    // pixel. The final cast clips results to 0..255.
    return (difference.abs() > threshold).ifthenelse(changed, original).cast(VIPS_FORMAT_UCHAR);
}

// 8-bit RGB without alpha.
VImage eight_bit_rgb(VImage image)
{
    // The alpha band is dropped, not blended, so colours stored under transparent pixels become
    // visible.
    if (image.has_alpha())
        image = image.extract_band(0, VImage::option()->set("n", image.bands() - 1));
    if (image.interpretation() != VIPS_INTERPRETATION_sRGB || image.format() != VIPS_FORMAT_UCHAR || image.bands() != 3)
        image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    // The colour conversion carries extra bands along, so they are cut off afterwards.
    if (image.bands() > 3)
        image = image.extract_band(0, VImage::option()->set("n", 3));
    return image.cast(VIPS_FORMAT_UCHAR);
}

QByteArray vips_jpeg(const VImage& image, int quality, std::optional<VipsForeignSubsample> subsample)
{
    // Stripping leaves the metadata to the callers, which put back the blocks they want through
    // jpeg_with_metadata.
    auto options = VImage::option()->set("Q", quality)->set("strip", true);
    if (subsample)
        options->set("subsample_mode", *subsample);
    VipsBlob* blob = image.jpegsave_buffer(options);
    size_t size = 0;
    const void* data = vips_blob_get(blob, &size);
    QByteArray bytes(static_cast<const char*>(data), qsizetype(size));
    // The blob owns the encoded data, so it is released after the bytes have been copied.
    vips_area_unref(VIPS_AREA(blob));
    return bytes;
}

// The decoded photo of a resize job, and whether its own orientation counts.
struct Decoded {
    VImage image;
    bool own_orientation = false;
};

// Raster files decode at a whole JPEG shrink while the result stays at least twice the target,
// the box reduction the resize would make anyway.
Decoded decode_for_resize(const ResizeExportJob& job)
{
    if (is_raw(job.source)) {
        Decoded decoded { detail::raw_default_image(job.source) };
        // A RAW image without an orientation field, or with 0 in it, leaves the decision to the
        // orientation given in the job.
        decoded.own_orientation = decoded.image.get_typeof(VIPS_META_ORIENTATION)
            && decoded.image.get_int(VIPS_META_ORIENTATION) != 0;
        return decoded;
    }
    const QByteArray path = QFile::encodeName(job.source);
    // Opening reads the header, and pixels are decoded on demand, so the image can still be
    // replaced below by a shrunken load at little cost.
    VImage header = VImage::new_from_file(path.constData(), VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
    int shrink = 1;
    if (header.get_typeof("vips-loader") && QByteArray(header.get_string("vips-loader")) == "jpegload") {
        const int long_side = std::max(header.width(), header.height());
        // For a long side of 6000 and a target of 500, 3000 and 1500 are still at least 1000 but
        // 750 is not, so the shrink is 4. For a target of 1920, 3000 is already below 3840 and the
        // photo loads in full.
        while (shrink < 8 && long_side / (shrink * 2) >= 2 * job.max_side)
            shrink *= 2;
    }
    if (shrink > 1)
        header = VImage::jpegload(path.constData(),
                                  VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("shrink", shrink));
    return { header, true };
}

ResizeExportResult export_resized(const ResizeExportJob& job, const QString& temporary)
{
    detail::ensure_codecs();
    Decoded decoded = decode_for_resize(job);
    VImage image = decoded.image;
    int orientation = detail::orientation_of(image);
    // A job orientation outside 1..8 counts as 1, meaning no turn.
    if (!decoded.own_orientation)
        orientation = job.orientation >= 1 && job.orientation <= 8 ? job.orientation : 1;

    const QByteArray icc = blob_of(image, VIPS_META_ICC_NAME);
    QByteArray exif = job.keep_exif ? blob_of(image, VIPS_META_EXIF_NAME) : QByteArray();
    // With orientation 1 no pixels are turned, so the block can stay byte for byte as it was.
    if (!exif.isEmpty() && orientation != 1)
        exif = exif_without_orientation(exif);

    // Fitting takes place on the pixels as stored, with the orientation passed along. The turn
    // comes afterwards.
    image = detail::fit_stored(image, orientation, job.max_side);
    // The source may be open for one sequential pass. Holding the pixels in memory lets the turn
    // and the filters read them in any order.
    image = eight_bit_rgb(image).copy_memory();
    if (orientation != 1) {
        // autorot goes by this field. When the orientation came from the job, the image does not
        // carry it yet.
        image.set(VIPS_META_ORIENTATION, orientation);
        image = image.autorot();
    }
    if (job.sharpen)
        image = sharpened(image, job.sharpen_amount);
    // Works on the result of the first sharpening step when both are on, so swapping the two would
    // change the output.
    if (job.unsharp)
        image = unsharp_masked(image, job.unsharp_radius, job.unsharp_amount, job.unsharp_threshold);

    // The complete JPEG is built in memory before the temporary file is created, so a decoding or
    // encoding failure leaves nothing on the disk.
    write_durably(temporary, jpeg_with_metadata(vips_jpeg(image, 95, VIPS_FOREIGN_SUBSAMPLE_OFF), exif, icc));
    replace_by(temporary, job.output);
    return { job.source, job.output, std::nullopt };
}

// Returns -1 when the header cannot be read. turbojpeg_encode refuses negative values, which leads
// recompress to the libvips encoder.
int turbojpeg_subsampling(const QByteArray& jpeg)
{
    tjhandle handle = tjInitDecompress();
    if (!handle)
        return -1;
    int width = 0, height = 0, subsampling = -1, colourspace = -1;
    const int failed = tjDecompressHeader3(handle, reinterpret_cast<const unsigned char*>(jpeg.constData()),
                                           static_cast<unsigned long>(jpeg.size()), &width, &height, &subsampling,
                                           &colourspace);
    tjDestroy(handle);
    return failed ? -1 : subsampling;
}

// RGB or grey pixels at the given subsampling; nothing when turbojpeg refuses.
std::optional<QByteArray> turbojpeg_encode(const VImage& image, int subsampling, int quality)
{
    if (subsampling < 0 || image.format() != VIPS_FORMAT_UCHAR || (image.bands() != 1 && image.bands() != 3))
        return std::nullopt;
    const bool grey = image.bands() == 1;
    // Grey pixels need the grey setting, and colour pixels need one of the others. A mismatch is
    // left to the fallback encoder.
    if (grey != (subsampling == TJSAMP_GRAY))
        return std::nullopt;
    const QByteArray pixels = detail::image_bytes(image);
    tjhandle handle = tjInitCompress();
    if (!handle)
        return std::nullopt;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // The pitch of 0 means rows without padding. The output buffer starts as null, so turbojpeg
    // allocates it.
    const int failed = tjCompress2(handle, reinterpret_cast<const unsigned char*>(pixels.constData()), image.width(), 0,
                                   image.height(), grey ? TJPF_GRAY : TJPF_RGB, &buffer, &size, subsampling, quality, 0);
    std::optional<QByteArray> jpeg;
    if (!failed)
        jpeg = QByteArray(reinterpret_cast<const char*>(buffer), qsizetype(size));
    // Reached on failure too, and after the bytes were copied, so neither path leaks the buffer or
    // the handle.
    tjFree(buffer);
    tjDestroy(handle);
    return jpeg;
}

RecompressResult recompress(const RecompressJob& job, const QString& temporary)
{
    detail::ensure_codecs();
    const QByteArray original = read_whole_file(job.source);
    const qint64 before = original.size();
    // Decodes everything at once, so a damaged photo fails here, before anything is written.
    VImage image = VImage::new_from_buffer(original.constData(), size_t(original.size()), "").copy_memory();
    const QByteArray icc = blob_of(image, VIPS_META_ICC_NAME);
    const QByteArray exif = job.keep_exif ? blob_of(image, VIPS_META_EXIF_NAME) : QByteArray();
    // Without its EXIF block a viewer could no longer turn the photo: the pixels are turned instead.
    const int orientation = detail::orientation_of(image);
    // When EXIF is kept, its orientation entry goes along and the pixels must stay as stored,
    // otherwise the photo would be turned twice.
    if (!job.keep_exif && orientation != 1)
        image = image.autorot();
    const VipsInterpretation mode = image.interpretation();
    // sRGB, grey and CMYK are encoded as they are. Other colour spaces are converted to 8-bit RGB
    // first.
    const bool keeps_mode = mode == VIPS_INTERPRETATION_sRGB || mode == VIPS_INTERPRETATION_B_W
        || mode == VIPS_INTERPRETATION_CMYK;
    if (!keeps_mode)
        image = eight_bit_rgb(image);
    // Reusing the source's chroma subsampling keeps its colour resolution. CMYK has four bands, so
    // it is refused there and goes to libvips.
    std::optional<QByteArray> encoded = turbojpeg_encode(image, turbojpeg_subsampling(original), job.quality);
    if (!encoded)
        encoded = vips_jpeg(image, job.quality, std::nullopt);
    const QByteArray written = jpeg_with_metadata(*encoded, exif, icc);
    // If the new file is not smaller, the source stays untouched and both sizes are reported as
    // the old one. Going from 500000 to 510000 bytes therefore counts as 0 saved.
    if (written.size() >= before)
        return { job.source, before, before, std::nullopt };
    write_durably(temporary, written);
    replace_by(temporary, job.source);
    return { job.source, before, qint64(written.size()), std::nullopt };
}

} // namespace

// ---- records ----

QVariant ResizeExportJob::to_variant() const
{
    // The position in the list is the format: from_variant reads by index and expects 11 values. A
    // new field has to be added in both places, together with the count.
    return QVariantList { source, output, max_side, sharpen, sharpen_amount, unsharp, unsharp_radius, unsharp_amount,
                          unsharp_threshold, keep_exif, orientation };
}

ResizeExportJob ResizeExportJob::from_variant(const QVariant& value)
{
    const QVariantList f = fields_of(value, 11);
    return { f[0].toString(), f[1].toString(), f[2].toInt(), f[3].toBool(), f[4].toInt(), f[5].toBool(),
             f[6].toDouble(), f[7].toInt(), f[8].toInt(), f[9].toBool(), f[10].toInt() };
}

QVariant ResizeExportResult::to_variant() const
{
    return QVariantList { source, output, optional_text(error) };
}

ResizeExportResult ResizeExportResult::from_variant(const QVariant& value)
{
    // A RecompressJob also travels as three values, so the length check cannot tell the two
    // records apart.
    const QVariantList f = fields_of(value, 3);
    return { f[0].toString(), f[1].toString(), text_or_nothing(f[2]) };
}

QVariant RecompressJob::to_variant() const
{
    return QVariantList { source, quality, keep_exif };
}

RecompressJob RecompressJob::from_variant(const QVariant& value)
{
    const QVariantList f = fields_of(value, 3);
    return { f[0].toString(), f[1].toInt(), f[2].toBool() };
}

QVariant RecompressResult::to_variant() const
{
    return QVariantList { source, size_before, size_after, optional_text(error) };
}

RecompressResult RecompressResult::from_variant(const QVariant& value)
{
    const QVariantList f = fields_of(value, 4);
    // Sizes are read as 64-bit numbers, so files above 2 GB keep their value.
    return { f[0].toString(), f[1].toLongLong(), f[2].toLongLong(), text_or_nothing(f[3]) };
}

// ---- the workers ----

ResizeExportResult resize_export_worker(const ResizeExportJob& job)
{
    // The name is fixed outside the try block so that the handler can remove the same file.
    const QString temporary = temporary_sibling(job.output);
    try {
        return export_resized(job, temporary);
    } catch (const std::exception& error) {
        // A failure before the rename leaves any earlier file at the output path as it was, and
        // just the temporary one has to go.
        remove_temporary(temporary);
        return { job.source, job.output, failure_text(error) };
    }
}

RecompressResult recompress_jpeg_worker(const RecompressJob& job)
{
    const QString temporary = temporary_sibling(job.source);
    try {
        return recompress(job, temporary);
    } catch (const std::exception& error) {
        remove_temporary(temporary);
        // The sizes are 0 because the error is what counts: collect_shrink_result returns before
        // it adds up any savings.
        return { job.source, 0, 0, failure_text(error) };
    }
}

void register_batch_image_pool_tasks()
{
    // The pool passes plain variants, so each task unpacks its job and packs its result. Unpacking
    // happens outside the worker's try block, so a malformed job surfaces as an exception and not
    // as a result with an error text.
    register_pool_task(QLatin1String(RESIZE_EXPORT_TASK), [](const QVariant& args) {
        return resize_export_worker(ResizeExportJob::from_variant(args)).to_variant();
    });
    register_pool_task(QLatin1String(RECOMPRESS_JPEG_TASK), [](const QVariant& args) {
        return recompress_jpeg_worker(RecompressJob::from_variant(args)).to_variant();
    });
}

} // namespace tsm
