// The decoders' entry points: which road a photo takes, and the stamp its frame carries.
//
// A photo goes from here to its road, then to the finishing every road shares:
//   raster_road            any file the codec library reads, and a burst frame's stored preview
//   raw_road               a RAW file: embedded JPEG, LibRaw's thumbnail, or a development
//   embedded_preview_road  a RAW's embedded JPEG through Qt's reader
//   pixel_finishing        orientation, icc_conversion, resampling, unsharp_mask
// media_kinds holds the extension sets' tests, export_metadata what a JPEG export carries, and
// codecs the per-process set-up of the codec libraries.
#include "imaging/imaging.h"

#include "imaging/codecs.h"
#include "imaging/file_stamp.h"
#include "imaging/raster_road.h"
#include "imaging/raw_road.h"
#include "shell/worker_priority.h"

namespace tsm {

namespace {

using Kind = DecodeError::Kind;

constexpr int BURST_ORIGINAL_LIMIT = 4096;

template <typename Decode>
PixelImage with_source_stamp(const MediaValue& media, Decode&& decode);
PixelImage decode_fitted(const MediaValue& media, int max_size);
PixelImage decode_original(const MediaValue& media);

} // namespace

PixelImage decode_thumbnail_pixels(const MediaValue& media, int max_size)
{
    lower_background_priority();
    return decode_pixels(media, max_size);
}

PixelImage decode_pixels(const MediaValue& media, int max_size)
{
    return with_source_stamp(media, [&] { return decode_fitted(media, max_size); });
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

namespace {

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

PixelImage decode_fitted(const MediaValue& media, int max_size)
{
    if (max_size <= 0)
        throw DecodeError(Kind::Value, QStringLiteral("max_size must be positive"));
    detail::ensure_codecs();
    if (const auto* frame = std::get_if<BurstFrame>(&media))
        return detail::decode_burst_frame(*frame, max_size);
    const QString& path = std::get<QString>(media);
    if (is_raw(path))
        return detail::decode_raw_preview(media, path, max_size);
    return detail::decode_raster(media, detail::Source {path, nullptr}, max_size, true, true);
}

PixelImage decode_original(const MediaValue& media)
{
    if (std::holds_alternative<BurstFrame>(media))
        return decode_fitted(media, BURST_ORIGINAL_LIMIT);
    detail::ensure_codecs();
    const QString& path = std::get<QString>(media);
    if (is_raw(path))
        return detail::decode_raw_preview(media, path, std::nullopt);
    return detail::decode_raster(media, detail::Source {path, nullptr}, std::nullopt, false, false);
}

} // namespace

} // namespace tsm
