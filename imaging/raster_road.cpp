// glib (under libvips) names a member "signals", which Qt defines as a keyword: libvips first.
#include <vips/vips8>

#include "imaging/raster_road.h"

#include "imaging/codecs.h"
#include "imaging/jpeg_dc_decoder.h"
#include "imaging/pixel_finishing.h"
#include "imaging/vips_images.h"

#include <QFile>
#include <QFileInfo>
#include <QImageReader>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstring>
#include <string_view>
#include <vector>

namespace tsm::detail {

using vips::VImage;

namespace {

using Kind = DecodeError::Kind;

VImage load_raster(const Source& source, std::optional<int> bound, bool scaled);
VImage load_bmp(const QString& path);
VImage open_source(const Source& source, vips::VOption* options);
vips::VSource open_file_source(const QString& path);
vips::VOption* load_options();
bool is_jpeg(const VImage& image);
int dct_shrink(int width, int height, int max_size);
std::optional<VImage> load_dc_eighth(const Source& source, const VImage& header);

} // namespace

PixelImage decode_raster(const MediaValue& media, const Source& source, std::optional<int> bound, bool scaled,
    bool sharpen)
{
    // A previous decode's messages must not become this one's.
    vips_error_clear();
    return vips_step([&] { return finish(media, load_raster(source, bound, scaled), bound, sharpen); });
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

VImage load_raster(const Source& source, std::optional<int> bound, bool scaled)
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
    if (header.get_typeof(VIPS_META_ORIENTATION))
        image.set(VIPS_META_ORIENTATION, header.get_int(VIPS_META_ORIENTATION));
    if (header.get_typeof(VIPS_META_ICC_NAME)) {
        size_t length = 0;
        const void* profile = header.get_blob(VIPS_META_ICC_NAME, &length);
        if (profile && length)
            vips_image_set_blob_copy(image.get_image(), VIPS_META_ICC_NAME, profile, length);
    }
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
