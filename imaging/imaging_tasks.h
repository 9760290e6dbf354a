#pragma once

#include "imaging/imaging.h"

#include <QVariant>

// The decoders as process-pool tasks: free functions of plain values that run in spawned workers.
//
// Arguments and results cross as QVariant maps. A DecodeError thrown in the worker comes back
// inside the result (kind and message) and is thrown again by pixel_image_from_pool, so that the
// caller can tell a vanished file from a broken one; any other failure reaches the future as the
// pool's own PoolTaskError or WorkerDiedError.
//
// Thread contract: every function may run on any thread.
namespace tsm {

inline constexpr const char* DECODE_PIXELS_TASK = "imaging.decode_pixels";
inline constexpr const char* DECODE_THUMBNAIL_PIXELS_TASK = "imaging.decode_thumbnail_pixels";
inline constexpr const char* DECODE_ORIGINAL_PIXELS_TASK = "imaging.decode_original_pixels";

// Registers the three decode tasks; main calls it before serving as a pool worker.
void register_imaging_pool_tasks();

// Readies this process's decoders (codec library and its loaders, the RAW preview bridge) with a
// tiny decode from memory, so that a fresh worker's first photo does not pay for it. Failures are
// left to the first real decode to report.
void warm_up_decoders();

// The program the decode pools' workers run: "tsmaro-decoder" beside the native directory
// (raw_previews.h) when it is there, the layout of the build and of an installation; else empty,
// and the workers run this program.
QString decode_worker_program();

// Arguments of the tasks: the media value and, for the sized ones, the long-side bound. With
// card, the worker hands the frame over as the grid shows it and the folder cache stores it
// (card_frame_to_pool), so that the receiving process neither converts nor encodes it.
QVariant decode_task_args(const MediaValue& media, int max_size = 0, bool card = false);

QVariant media_to_pool(const MediaValue& media);
MediaValue media_from_pool(const QVariant& value);
QVariant pixel_image_to_pool(const PixelImage& frame);
// The frame of a task result, with the media value the caller asked for. Throws the DecodeError
// the worker carried back, or DecodeError(Value) for a malformed result.
PixelImage pixel_image_from_pool(const QVariant& result, const MediaValue& media);

// A thumbnail in the forms its receiver keeps: the card's RGB888 image (pixel_to_decoded's) and,
// for the folder cache, the frame's stamp and JPEG (cache_jpeg, pixels left out).
struct CardFrame {
    DecodedImage card;
    PixelImage stored;
};
QVariant card_frame_to_pool(const PixelImage& frame);
// Whether a task result is in card_frame_to_pool's form (or carries a decode error).
bool is_card_frame_result(const QVariant& result);
// Throws as pixel_image_from_pool does, also for rows or a JPEG that do not match the size.
CardFrame card_frame_from_pool(const QVariant& result, const MediaValue& media);

} // namespace tsm
