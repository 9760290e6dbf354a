// glib (under libvips) names a member "signals", which Qt defines as a keyword: libvips first.
#include <vips/vips8>

#include "imaging/raster_road.h"

#include "imaging/codecs.h"
#include "imaging/icc_conversion.h"
#include "imaging/raw_previews.h"
#include "imaging/jpeg_dc_decoder.h"
#include "imaging/orientation.h"
#include "imaging/pixel_finishing.h"
#include "imaging/resampling.h"
#include "imaging/vips_images.h"
#include "shell/worker_priority.h"

#include <QFile>
#include <QFileInfo>
#include <QImageReader>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <thread>
#include <libraw/libraw.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <cstring>
#include <string_view>
#include <vector>

namespace tsm::detail {

using vips::VImage;

namespace {

using Kind = DecodeError::Kind;

// A JPEG the JPEG library reduced while decoding it; the rows stay the decoding thread's.
struct ReducedJpeg {
    int source_width = 0;
    int source_height = 0;
    int width = 0;
    int height = 0;
    int bands = 0;
    const std::vector<unsigned char>* pixels = nullptr;
};

std::future<void> load_codec_library_aside();
std::optional<ReducedJpeg> decode_reduced_jpeg(const Source& source, int bound);
VImage load_raster(const Source& source, std::optional<int> bound, bool scaled, const std::optional<ReducedJpeg>& reduced);
VImage load_bmp(const QString& path);
VImage open_source(const Source& source, vips::VOption* options);
vips::VSource open_file_source(const QString& path);
vips::VOption* load_options();
bool is_jpeg(const VImage& image);
int dct_shrink(int width, int height, int max_size);
std::optional<VImage> load_dc_eighth(const Source& source, const VImage& header);
std::optional<VImage> fitted_from_reduced(const ReducedJpeg& reduced, const VImage& header, int bound);

} // namespace

PixelImage decode_raster(const MediaValue& media, const Source& source, std::optional<int> bound, bool scaled,
    bool sharpen)
{
    // A screen-sized JPEG is reduced by the JPEG library, which needs nothing of libvips: a
    // worker's first photo is decoded while libvips loads beside it. Cards keep the codec
    // library's road, which reads the file once.
    std::optional<ReducedJpeg> reduced;
    if (scaled && bound && *bound > SMALL_PREVIEW_LIMIT) {
        std::future<void> loading = load_codec_library_aside();
        reduced = decode_reduced_jpeg(source, *bound);
        if (loading.valid()) {
            try {
                loading.get();
            } catch (...) {
                // Failing again below, on this thread, it is reported as every road reports it.
            }
        }
    }
    // A previous decode's messages must not become this one's.
    vips_error_clear();
    return vips_step([&] { return finish(media, load_raster(source, bound, scaled, reduced), bound, sharpen); });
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

namespace {

VImage load_raster(const Source& source, std::optional<int> bound, bool scaled, const std::optional<ReducedJpeg>& reduced)
{
    if (!source.bytes && !QFileInfo(source.path).isFile()) {
        const Kind kind = QFileInfo::exists(source.path) ? Kind::File : Kind::FileNotFound;
        throw DecodeError(kind, QStringLiteral("No such file: ") + source.path);
    }
    if (!source.bytes && media_suffix(source.path) == QLatin1String(".bmp"))
        return load_bmp(source.path);
    VImage image = open_source(source, load_options());
    ensure_decodable_size(image.width(), image.height());
    if (scaled && bound && is_jpeg(image)) {
        const int shrink = dct_shrink(image.width(), image.height(), *bound);
        if (reduced)
            if (std::optional<VImage> fitted = fitted_from_reduced(*reduced, image, *bound))
                return *fitted;
        if (shrink == 8)
            if (std::optional<VImage> eighth = load_dc_eighth(source, image))
                return *eighth;
        if (shrink > 1)
            image = open_source(source, load_options()->set("shrink", shrink));
    }
    return image;
}

vips::VOption* load_options()
{
    // A truncated file fails instead of decoding to grey; sequential access streams the rows.
    return VImage::option()->set("fail_on", VIPS_FAIL_ON_TRUNCATED)->set("access", VIPS_ACCESS_SEQUENTIAL);
}

VImage open_source(const Source& source, vips::VOption* options)
{
    if (source.bytes)
        return VImage::new_from_buffer(source.bytes->constData(), size_t(source.bytes->size()), "", options);
    return VImage::new_from_source(open_file_source(source.path), "", options);
}

// libvips would read loader options out of a file name ending in "[...]" and open another file:
// through a descriptor the name stays a name. Only a regular file is read (a pipe would block).
vips::VSource open_file_source(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        throw DecodeError(error == ENOENT ? Kind::FileNotFound : Kind::File,
            QString::fromLocal8Bit(std::strerror(error)) + QStringLiteral(": ") + path);
    }
    struct stat info { };
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        throw DecodeError(Kind::File, QStringLiteral("Not a regular file: ") + path);
    }
    // The source keeps a duplicate of the descriptor for as long as the image reads from it.
    vips::VSource file = vips::VSource::new_from_descriptor(fd);
    ::close(fd);
    return file;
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

// The whole file into `bytes` (kept by the caller's thread, so that a camera-sized file does not
// fault in fresh pages on every card), or false when it cannot be read in one piece (the ordinary
// road then reports what is wrong with it). Read, not mapped: a file cut short while mapped would
// kill the process.
bool read_whole_file(const QString& path, std::vector<unsigned char>& bytes)
{
    constexpr off_t LIMIT = off_t(256) << 20;  // far past any camera JPEG; larger ones stream
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    bool whole = false;
    struct stat info { };
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 && info.st_size <= LIMIT) {
        bytes.resize(size_t(info.st_size));
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            done += size_t(got);
        }
        whole = done == bytes.size();
    }
    ::close(fd);
    return whole;
}

// The orientation and profile the codec library read from the header, on an image made without it.
void keep_turn_and_profile(VImage& image, const VImage& header)
{
    if (header.get_typeof(VIPS_META_ORIENTATION))
        image.set(VIPS_META_ORIENTATION, header.get_int(VIPS_META_ORIENTATION));
    if (header.get_typeof(VIPS_META_ICC_NAME)) {
        size_t length = 0;
        const void* profile = header.get_blob(VIPS_META_ICC_NAME, &length);
        if (profile && length)
            vips_image_set_blob_copy(image.get_image(), VIPS_META_ICC_NAME, profile, length);
    }
}

// A JPEG card at 1/8 from its DC coefficients (jpeg_dc_decoder.h), with the orientation and
// profile the codec library read from its header. Nothing for a file that decoder leaves alone.
std::optional<VImage> load_dc_eighth(const Source& source, const VImage& header)
{
    constexpr size_t KEEP_BYTES = size_t(64) << 20;
    thread_local std::vector<unsigned char> read;
    if (read.capacity() > KEEP_BYTES)
        read = {};
    std::optional<DcImage> eighth;
    if (source.bytes)
        eighth = decode_jpeg_dc(reinterpret_cast<const unsigned char*>(source.bytes->constData()), size_t(source.bytes->size()));
    else if (read_whole_file(source.path, read))
        eighth = decode_jpeg_dc(read.data(), read.size());
    if (!eighth || eighth->width != (header.width() + 7) / 8 || eighth->height != (header.height() + 7) / 8
        || eighth->bands != header.bands())
        return std::nullopt;
    // Cropped to whole eighths, as the codec library's own reduced decode is.
    VImage image = image_copy(eighth->pixels.constData(), size_t(eighth->pixels.size()), eighth->width,
        eighth->height, eighth->bands, VIPS_FORMAT_UCHAR)
                       .crop(0, 0, std::max(1, header.width() / 8), std::max(1, header.height() / 8))
                       .copy(VImage::option()->set("interpretation",
                           eighth->bands == 1 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB));
    keep_turn_and_profile(image, header);
    return image;
}

// The file's first bytes when it starts as a JPEG does, else nothing.
bool read_file_start(const QString& path, std::vector<unsigned char>& bytes)
{
    constexpr size_t START = size_t(64) << 10;
    bytes.clear();
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat info { };
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
        bytes.resize(std::min(START, size_t(info.st_size)));
        const ssize_t got = ::pread(fd, bytes.data(), bytes.size(), 0);
        bytes.resize(got > 0 ? size_t(got) : 0);
    }
    ::close(fd);
    const bool jpeg = bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
    if (!jpeg)
        bytes.clear();
    return jpeg;
}

std::future<void> load_codec_library_aside()
{
    static std::atomic<bool> started { false };
    if (started.exchange(true))
        return {};
    // Any first call loads libvips where it is loaded on first use; elsewhere it costs nothing.
    return std::async(std::launch::async, [] { vips_error_clear(); });
}

// The stored image's size once fitted to the bound as the upright image will be.
QSize stored_fit(int width, int height, int orientation, int bound)
{
    const bool swapped = swaps_sides(orientation);
    const QSize upright = fit_size(swapped ? height : width, swapped ? width : height, bound);
    return swapped ? upright.transposed() : upright;
}

// A JPEG decoded by the JPEG library at the reduction the codec library would pick (1/2 or 1/4
// covering the bound's square), so that the resampling after it can run here on a few threads and
// libvips can load beside a worker's first decode. Nothing for what this road leaves to the codec
// library: what is no JPEG, CMYK, no reduction or 1/8 (the DC decoder's), a reduced image too
// large to hold, and any file the JPEG library warns about (the codec library then reports what
// is wrong with it).
std::optional<ReducedJpeg> decode_reduced_jpeg(const Source& source, int bound)
{
    constexpr size_t KEEP_BYTES = size_t(64) << 20;
    constexpr qint64 MAX_REDUCED_PIXELS = 40'000'000;
    auto* decompressor = static_cast<tjhandle>(thread_jpeg_decompressor());
    if (!decompressor || bound <= 0 || (!source.bytes && media_suffix(source.path) == QLatin1String(".bmp")))
        return std::nullopt;
    thread_local std::vector<unsigned char> read;
    thread_local std::vector<unsigned char> pixels;
    for (auto* buffer : { &read, &pixels })
        if (buffer->capacity() > KEEP_BYTES)
            *buffer = {};
    // The header first, from the file's start where it nearly always lies: the whole file is
    // read only for a reduction this road makes.
    const unsigned char* data = nullptr;
    size_t size = 0;
    if (source.bytes) {
        data = reinterpret_cast<const unsigned char*>(source.bytes->constData());
        size = size_t(source.bytes->size());
    } else if (read_file_start(source.path, read)) {
        data = read.data();
        size = read.size();
    }
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    const auto read_header = [&] {
        return data
            && tjDecompressHeader3(decompressor, data, static_cast<unsigned long>(size), &width, &height, &subsampling,
                   &colorspace)
            == 0;
    };
    bool whole = source.bytes != nullptr;
    if (!read_header()) {
        if (whole || !read.size() || !read_whole_file(source.path, read))
            return std::nullopt;
        data = read.data();
        size = read.size();
        whole = true;
        if (!read_header())
            return std::nullopt;
    }
    if (width <= 0 || height <= 0 || colorspace == TJCS_CMYK || colorspace == TJCS_YCCK)
        return std::nullopt;
    ensure_decodable_size(width, height);
    const int shrink = dct_shrink(width, height, bound);
    if (shrink != 2 && shrink != 4)
        return std::nullopt;
    const std::optional<tjscalingfactor> factor = tjscalingfactor { 1, shrink };
    if (!whole) {
        if (!read_whole_file(source.path, read))
            return std::nullopt;
        data = read.data();
        size = read.size();
    }
    const bool grey = colorspace == TJCS_GRAY;
    ReducedJpeg reduced { width, height, TJSCALED(width, (*factor)), TJSCALED(height, (*factor)), grey ? 1 : 3, &pixels };
    if (reduced.width <= 0 || reduced.height <= 0 || qint64(reduced.width) * reduced.height > MAX_REDUCED_PIXELS)
        return std::nullopt;
    pixels.resize(size_t(reduced.width) * size_t(reduced.height) * size_t(reduced.bands));
    // A warning stops the decode: a truncated file must fail, not come out half grey.
    if (tjDecompress2(decompressor, data, static_cast<unsigned long>(size), pixels.data(), reduced.width,
            reduced.width * reduced.bands, reduced.height, grey ? TJPF_GRAY : TJPF_RGB,
            TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS)
        != 0)
        return std::nullopt;
    return reduced;
}

// Lets libvips resample one large photo (a full-view fit, not a card) on a few threads. Only in
// a decode worker, which runs one task at a time: the main process decodes on several threads at
// once, and the codec library's JPEG loader wants one thread per pipeline.
class ResamplingThreads {
public:
    ResamplingThreads()
        : raised_(is_worker_process())
    {
        if (raised_)
            vips_concurrency_set(int(std::clamp(std::thread::hardware_concurrency(), 1U, 4U)));
    }
    ~ResamplingThreads()
    {
        if (raised_)
            vips_concurrency_set(1);
    }
    ResamplingThreads(const ResamplingThreads&) = delete;
    ResamplingThreads& operator=(const ResamplingThreads&) = delete;

private:
    bool raised_;
};

// The reduced JPEG brought to the fit size from the original's proportions (so that it comes
// out as large as the whole-size road's), with the orientation and profile the codec library
// read from its header. Nothing when that header describes another image.
std::optional<VImage> fitted_from_reduced(const ReducedJpeg& reduced, const VImage& header, int bound)
{
    if (reduced.source_width != header.width() || reduced.source_height != header.height()
        || reduced.bands != header.bands() || !reduced.pixels)
        return std::nullopt;
    const QSize target = stored_fit(header.width(), header.height(), orientation_of(header), bound);
    // A reduction that falls short by a rounding: the codec library's own road then.
    if (reduced.width < target.width() || reduced.height < target.height())
        return std::nullopt;
    const auto interpretation = [&reduced] {
        return VImage::option()->set(
            "interpretation", reduced.bands == 1 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB);
    };
    const std::vector<unsigned char>& pixels = *reduced.pixels;
    VImage image;
    if (QSize(reduced.width, reduced.height) == target) {
        image = image_copy(pixels.data(), pixels.size(), reduced.width, reduced.height, reduced.bands, VIPS_FORMAT_UCHAR)
                    .copy(interpretation());
    } else {
        // Rendered here, while the rows are still there to borrow.
        const ResamplingThreads threads;
        image = resize_exact(VImage::new_from_memory(const_cast<unsigned char*>(pixels.data()), pixels.size(),
                                 reduced.width, reduced.height, reduced.bands, VIPS_FORMAT_UCHAR)
                                 .copy(interpretation()),
            target.width(), target.height())
                    .copy_memory();
    }
    keep_turn_and_profile(image, header);
    return image;
}

// BMP, whose only loader in libvips is the blocked ImageMagick one, through Qt's own reader.
VImage load_bmp(const QString& path)
{
    QImageReader reader(path, "BMP");
    reader.setAutoDetectImageFormat(false);
    if (const QSize stored = reader.size(); stored.isValid())
        ensure_decodable_size(stored.width(), stored.height());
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

} // namespace

} // namespace tsm::detail

namespace tsm {

PixelRegion decode_original_region(const QString& path, const QRect& region)
{
    using namespace detail;
    ensure_codecs();
    vips_error_clear();
    return vips_step([&] {
        vips::VImage image = media_suffix(path) == QLatin1String(".bmp") ? load_bmp(path) : open_source(Source { path, nullptr }, load_options());
        ensure_decodable_size(image.width(), image.height());
        const int orientation = orientation_of(image);
        const std::optional<QByteArray> icc = icc_profile_of(image);
        image = upright(image.copy_memory(), orientation);
        const int W = image.width();
        const int H = image.height();
        const int left = std::min(std::max(0, region.x()), W - 1);
        const int top = std::min(std::max(0, region.y()), H - 1);
        const int right = std::max(left + 1, std::min(W, region.x() + region.width()));
        const int bottom = std::max(top + 1, std::min(H, region.y() + region.height()));
        // Only the region goes through the colour transform.
        const vips::VImage part = image.crop(left, top, right - left, bottom - top).copy_memory();
        PixelRegion result;
        result.frame = pack(QString(path), srgb_rgba(part, icc), part.width(), part.height(), false);
        result.origin = QPoint(left, top);
        result.full_size = QSize(W, H);
        return result;
    });
}

std::optional<QSize> read_pixel_size(const QString& path, bool upright)
{
    try {
        detail::ensure_codecs();
        if (is_raw(path)) {
            const LibRawFile file(path);
            const auto* data = static_cast<const libraw_data_t*>(file.handle());
            if (data->sizes.width == 0 || data->sizes.height == 0)
                return std::nullopt;
            return QSize(data->sizes.width, data->sizes.height);
        }
        if (media_suffix(path) == QLatin1String(".bmp")) {
            const QSize stored = QImageReader(path, "BMP").size();
            return stored.isValid() ? std::optional<QSize>(stored) : std::nullopt;
        }
        const vips::VImage header = detail::open_source(detail::Source { path, nullptr }, detail::load_options());
        QSize size(header.width(), header.height());
        if (upright && detail::swaps_sides(detail::orientation_of(header)))
            size.transpose();
        return size;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace tsm
