#include "imaging/imaging_tasks.h"

#include "imaging/codecs.h"
#include "imaging/raster_road.h"
#include "imaging/raw_previews.h"
#include "shell/process_pool.h"

#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QFileInfo>

#include <QVariantMap>

namespace tsm {

namespace {

using Kind = DecodeError::Kind;

QVariant decode_error_result(const DecodeError& error)
{
    return QVariantMap {{"error_kind", int(error.kind())}, {"error", error.message()}};
}

template <class Decode>
QVariant run_decode(const QVariant& args, Decode decode)
{
    const QVariantMap map = args.toMap();
    try {
        return pixel_image_to_pool(decode(media_from_pool(map.value("media")), map.value("size").toInt()));
    } catch (const DecodeError& error) {
        return decode_error_result(error);
    }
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
        return run_decode(args, [](const MediaValue& media, int) { return decode_original_pixels(media); });
    });
}

void warm_up_decoders()
{
    try {
        detail::ensure_codecs();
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
    return program.isExecutable() ? program.canonicalFilePath() : QString();
}

QVariant decode_task_args(const MediaValue& media, int max_size)
{
    return QVariantMap {{"media", media_to_pool(media)}, {"size", max_size}};
}

QVariant media_to_pool(const MediaValue& media)
{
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

QVariant pixel_image_to_pool(const PixelImage& frame)
{
    return QVariantMap {{"width", frame.width}, {"height", frame.height}, {"pixels", frame.pixels},
        {"source_size", frame.source_size}, {"source_mtime_ns", frame.source_mtime_ns}};
}

PixelImage pixel_image_from_pool(const QVariant& result, const MediaValue& media)
{
    const QVariantMap map = result.toMap();
    if (map.contains("error_kind")) {
        const int kind = map.value("error_kind").toInt();
        const bool known = kind >= int(Kind::Runtime) && kind <= int(Kind::OutOfMemory);
        throw DecodeError(known ? Kind(kind) : Kind::Runtime, map.value("error").toString());
    }
    PixelImage frame {media, map.value("pixels").toByteArray(), map.value("width").toInt(), map.value("height").toInt(),
        map.value("source_size", -1).toLongLong(), map.value("source_mtime_ns", -1).toLongLong()};
    if (frame.width <= 0 || frame.height <= 0 || frame.pixels.size() != qsizetype(frame.width) * frame.height * 4)
        throw DecodeError(Kind::Value, QStringLiteral("Malformed decoded frame"));
    return frame;
}

} // namespace tsm
