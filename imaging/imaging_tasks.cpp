/*
 * Carries decode requests to pool workers and frames back as QVariant maps, and holds the task
 * bodies that the workers run. decode_task_args packs a request; run_decode unpacks it, decodes,
 * and replies with raw RGBA or, when the card flag is set, with RGB888 rows and a JPEG. The
 * receiver unpacks each form with its matching from_pool function, which checks the byte counts
 * against the claimed size before it hands out a frame. The two sides agree only through the
 * string keys of the maps, so a key must change in the packing and unpacking functions together.
 */
#include "imaging/imaging_tasks.h"

#include "imaging/cache.h"
#include "imaging/codecs.h"
#include "imaging/raster_road.h"
#include "imaging/raw_previews.h"
#include "shell/process_pool.h"

#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QFileInfo>

#include <QVariantMap>

#include <algorithm>

#include <turbojpeg.h>

namespace tsm {

namespace {

using Kind = DecodeError::Kind;

// The presence of "error_kind" is what marks a reply as a failure; the unpacking functions test
// for that key before they read anything else.
QVariant decode_error_result(const DecodeError& error)
{
    return QVariantMap {{"error_kind", int(error.kind())}, {"error", error.message()}};
}

// Packing the reply happens inside the try as well, so a DecodeError raised while the card or its
// JPEG is made is carried back like one from the decoder itself.
template <class Decode>
QVariant run_decode(const QVariant& args, Decode decode)
{
    const QVariantMap map = args.toMap();
    try {
        const PixelImage frame = decode(media_from_pool(map.value("media")), map.value("size").toInt());
        return map.value("card").toBool() ? card_frame_to_pool(frame) : pixel_image_to_pool(frame);
    } catch (const DecodeError& error) {
        return decode_error_result(error);
    }
}

// QImage's rows of RGB888: each padded to four bytes.
qsizetype rgb888_row_bytes(int width)
{
    // Rounds up to a multiple of four: width 5 gives (15 + 3) / 4 * 4 = 16, width 4 gives 15 / 4 *
    // 4 = 12. Sender and receiver both use it, and the receiver passes it to QImage as the stride.
    return (qsizetype(width) * 3 + 3) / 4 * 4;
}

// The JPEG's own header must give the frame's size: a reply is not trusted further than that.
bool jpeg_of_size(const QByteArray& jpeg, int width, int height)
{
    int jpeg_width = 0, jpeg_height = 0, subsampling = 0, colourspace = 0;
    // Without a decompressor for this thread the answer is false, so the reply counts as
    // malformed. Only the header is parsed; no pixels are decoded.
    return !jpeg.isEmpty() && detail::thread_jpeg_decompressor()
        && tjDecompressHeader3(detail::thread_jpeg_decompressor(),
               reinterpret_cast<const unsigned char*>(jpeg.constData()), static_cast<unsigned long>(jpeg.size()),
               &jpeg_width, &jpeg_height, &subsampling, &colourspace)
        == 0
        && jpeg_width == width && jpeg_height == height;
}

// The card's RGB888 rows as QImage lays them out. Opaque pixels lose only their alpha byte, as in
// pixel_to_decoded's conversion, in one pass; a frame with any other alpha goes through it.
QByteArray card_rows(const PixelImage& frame)
{
    const qsizetype row_bytes = rgb888_row_bytes(frame.width);
    const qsizetype pixel_count = qsizetype(frame.width) * frame.height;
    // The loop reads exactly width * height * 4 bytes, so any other buffer size is left to
    // pixel_to_decoded.
    if (frame.width > 0 && frame.height > 0 && frame.pixels.size() == pixel_count * 4) {
        QByteArray rows(row_bytes * frame.height, Qt::Uninitialized);
        const auto* in = reinterpret_cast<const uchar*>(frame.pixels.constData());
        auto* out = reinterpret_cast<uchar*>(rows.data());
        uchar opaque = 0xff;
        for (int y = 0; y < frame.height; ++y) {
            const uchar* pixel = in + qsizetype(y) * frame.width * 4;
            uchar* target = out + qsizetype(y) * row_bytes;
            for (int x = 0; x < frame.width; ++x, pixel += 4, target += 3) {
                target[0] = pixel[0];
                target[1] = pixel[1];
                target[2] = pixel[2];
                // Collects alpha by AND: a single pixel of 0x80 clears bits for good, and the
                // finished rows are then dropped for the slower conversion.
                opaque &= pixel[3];
            }
            // The buffer starts uninitialised, so the padding is zeroed: at width 5, the one byte
            // after the 15 colour bytes.
            std::fill(target, out + qsizetype(y + 1) * row_bytes, uchar(0));
        }
        if (opaque == 0xff)
            return rows;
    }
    const QImage card = pixel_to_decoded(frame).image;
    // This constructor copies the bytes, which is needed because the image is destroyed on return.
    return QByteArray(reinterpret_cast<const char*>(card.constBits()), card.sizeInBytes());
}

[[noreturn]] void throw_carried_error(const QVariantMap& map)
{
    const int kind = map.value("error_kind").toInt();
    // Relies on Runtime being the lowest kind and OutOfMemory the highest. A number outside that
    // range becomes Runtime instead of an invalid enum value.
    const bool known = kind >= int(Kind::Runtime) && kind <= int(Kind::OutOfMemory);
    throw DecodeError(known ? Kind(kind) : Kind::Runtime, map.value("error").toString());
}

} // namespace

void register_imaging_pool_tasks()
{
    register_pool_task(DECODE_PIXELS_TASK, [](const QVariant& args) {
        return run_decode(args, [](const MediaValue& media, int size) { return decode_pixels(media, size); });
    });
    register_pool_task(DECODE_THUMBNAIL_PIXELS_TASK, [](const QVariant& args) {
        return run_decode(args, [](const MediaValue& media, int size) { return decode_thumbnail_pixels(media, size); });
    });
    register_pool_task(DECODE_ORIGINAL_PIXELS_TASK, [](const QVariant& args) {
        // The size argument is ignored here, so callers may leave it at its default of 0.
        return run_decode(args, [](const MediaValue& media, int) { return decode_original_pixels(media); });
    });
}

void warm_up_decoders()
{
    try {
        detail::ensure_codecs();
        // Larger than the bound of 32 passed below, so the warm-up decode has to scale down too.
        QImage card(64, 48, QImage::Format_RGB888);
        card.fill(Qt::gray);
        QByteArray jpeg;
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        card.save(&buffer, "JPEG");
        detail::decode_raster(QStringLiteral("warm-up.jpg"), detail::Source {{}, &jpeg}, 32, true, true);
        preview_bridge_available();
    } catch (...) {
    }
}

QString decode_worker_program()
{
    const QFileInfo program(QDir(native_directory()).absoluteFilePath(QStringLiteral("../tsmaro-decoder")));
    // A missing file is not executable, so it gives the empty string; otherwise the ".." and
    // symbolic links are resolved.
    return program.isExecutable() ? program.canonicalFilePath() : QString();
}

QVariant decode_task_args(const MediaValue& media, int max_size, bool card)
{
    QVariantMap args {{"media", media_to_pool(media)}, {"size", max_size}};
    // The key is left out when false; run_decode reads a missing key as false.
    if (card)
        args.insert(QStringLiteral("card"), true);
    return args;
}

QVariant media_to_pool(const MediaValue& media)
{
    // A burst frame travels as the three values that rebuild it, and its "roll" key is what
    // media_from_pool uses to tell it from a plain path.
    if (const auto* frame = std::get_if<BurstFrame>(&media))
        return QVariantMap {{"roll", frame->source()}, {"index", frame->index()}, {"count", frame->count()}};
    return QVariantMap {{"path", std::get<QString>(media)}};
}

MediaValue media_from_pool(const QVariant& value)
{
    const QVariantMap map = value.toMap();
    if (map.contains("roll"))
        return BurstFrame(map.value("roll").toString(), map.value("index").toInt(), map.value("count").toInt());
    return map.value("path").toString();
}

// The media value is not sent back; the receiver supplies its own.
QVariant pixel_image_to_pool(const PixelImage& frame)
{
    return QVariantMap {{"width", frame.width}, {"height", frame.height}, {"pixels", frame.pixels},
        {"source_size", frame.source_size}, {"source_mtime_ns", frame.source_mtime_ns}};
}

PixelImage pixel_image_from_pool(const QVariant& result, const MediaValue& media)
{
    const QVariantMap map = result.toMap();
    // Must come before the size check, since an error map has no width and would be reported as
    // malformed, losing its kind.
    if (map.contains("error_kind"))
        throw_carried_error(map);
    PixelImage frame {media, map.value("pixels").toByteArray(), map.value("width").toInt(), map.value("height").toInt(),
        map.value("source_size", -1).toLongLong(), map.value("source_mtime_ns", -1).toLongLong()};
    // A 2 x 3 frame needs exactly 24 bytes. The product is widened first so that large sizes do
    // not overflow int.
    if (frame.width <= 0 || frame.height <= 0 || frame.pixels.size() != qsizetype(frame.width) * frame.height * 4)
        throw DecodeError(Kind::Value, QStringLiteral("Malformed decoded frame"));
    return frame;
}

// The card is made here as the receiver made it before (pixel_to_decoded), and the JPEG as the
// cache's write-behind encoded it: what is shown and stored stays the same, only where it is done
// moves into the worker, which has the pixels at hand.
QVariant card_frame_to_pool(const PixelImage& frame)
{
    return QVariantMap {{"width", frame.width}, {"height", frame.height}, {"card", card_rows(frame)},
        {"jpeg", detail::encode_preview_jpeg(frame, DISK_JPEG_QUALITY)}, {"source_size", frame.source_size},
        {"source_mtime_ns", frame.source_mtime_ns}};
}

// Lets a receiver choose the unpacking function. An error map also answers true, which is harmless
// because both functions rethrow it the same way.
bool is_card_frame_result(const QVariant& result)
{
    const QVariantMap map = result.toMap();
    return map.contains("card") || map.contains("error_kind");
}

CardFrame card_frame_from_pool(const QVariant& result, const MediaValue& media)
{
    const QVariantMap map = result.toMap();
    if (map.contains("error_kind"))
        throw_carried_error(map);
    const int width = map.value("width").toInt();
    const int height = map.value("height").toInt();
    QByteArray rows = map.value("card").toByteArray();
    QByteArray jpeg = map.value("jpeg").toByteArray();
    // The row check protects the QImage below, which reads stride * height bytes without knowing
    // the buffer's length: a 5 x 2 card needs 16 * 2 = 32.
    if (width <= 0 || height <= 0 || qint64(width) * height > MAX_FRAME_PIXELS
        || rows.size() != rgb888_row_bytes(width) * height || !jpeg_of_size(jpeg, width, height))
        throw DecodeError(Kind::Value, QStringLiteral("Malformed decoded frame"));
    // The card image keeps the reply's bytes instead of copying them.
    auto* kept = new QByteArray(std::move(rows));
    // The byte array lives on the heap because the image outlives this function; the cleanup
    // callback deletes it once the last QImage sharing the data is gone.
    QImage card(reinterpret_cast<uchar*>(kept->data()), width, height, rgb888_row_bytes(width), QImage::Format_RGB888,
        [](void* bytes) { delete static_cast<QByteArray*>(bytes); }, kept);
    CardFrame frame;
    frame.card = DecodedImage {media, std::move(card), width, height};
    // Filled in member order: pixels stay empty, and the JPEG lands in cache_jpeg. A missing stamp
    // becomes -1, meaning unknown.
    frame.stored = PixelImage {media, {}, width, height, map.value("source_size", -1).toLongLong(),
        map.value("source_mtime_ns", -1).toLongLong(), std::move(jpeg)};
    return frame;
}

} // namespace tsm
