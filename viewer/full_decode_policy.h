#pragma once

#include "imaging/decode_cache.h"
#include "shell/constants.h"

#include <QList>
#include <QSize>

#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// What the full view decodes, at which size and in which order: fit sizes that follow the photo's
// aspect ratio in steps of 64 device pixels, neighbours preloaded nearest first in the direction of
// travel, and decodes cancelled once out of reach or too small.
//
// Thread contract: plain functions over plain values; any thread.
namespace tsm {

inline constexpr int FULL_REQUEST_DELAY_MS = 55;
inline constexpr int GRID_FULL_REQUEST_DELAY_MS = 70;
inline constexpr int FINISH_OPEN_DELAY_MS = 16;
inline constexpr int FIT_SIZE_STEP = 64;
inline constexpr int FIT_SIZE_WITHOUT_SCREEN = 2560;

struct ScreenGeometry {
    QSize logical;
    double device_pixel_ratio = 1.0;
};

// The long side a frame is decoded at for the screen; none for the screen means 2560. A null
// thumbnail size means the aspect ratio is unknown and the screen's long side is used.
int full_fit_size(const std::optional<ScreenGeometry>& screen, const QSize& thumbnail);

// The neighbours of list[position] to preload: up to FULL_PRELOAD_RADIUS on each side, nearest
// first, alternating sides starting with the direction of travel (+1 forward, -1 backward).
QList<MediaValue> preload_order(const QList<MediaValue>& list, int position, int direction);

// The value and the entries up to FULL_PRELOAD_RADIUS on each side of it in its context list.
std::unordered_set<MediaValue> preload_keep_set(const MediaValue& media, const QList<MediaValue>& list, int position);

// Pending fit-size decodes (above the thumbnail size, never the original) to cancel: foreground
// decodes of other photos, decodes smaller than their photo needs, photos outside the keep set.
std::vector<DecodeKey> outdated_full_keys(const std::vector<DecodeKey>& pending,
                                          const std::unordered_set<DecodeKey>& foreground, const MediaValue& media,
                                          int fit_size, const std::unordered_set<MediaValue>& keep,
                                          const std::function<int(const MediaValue&)>& fit_size_of);

} // namespace tsm
