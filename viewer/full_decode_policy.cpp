/*
 * Decides the size of a full-view decode, which neighbours to load ahead, and which pending
 * decodes have become useless. The keep set and the fit size computed here are meant to be fed
 * into outdated_full_keys, which only reports keys and cancels nothing itself. Nothing is stored
 * between calls.
 */
#include "viewer/full_decode_policy.h"

#include "shell/constants.h"

#include <algorithm>
#include <cmath>

namespace tsm {

int full_fit_size(const std::optional<ScreenGeometry>& screen, const QSize& thumbnail)
{
    if (!screen || screen->logical.isEmpty())
        return FIT_SIZE_WITHOUT_SCREEN;
    const double dpr = screen->device_pixel_ratio > 0 ? screen->device_pixel_ratio : 1.0;
    // THUMB_SIZE is the floor here as well, which keeps the bounds of the final clamp in order on
    // a very small screen.
    const int limit = std::max(THUMB_SIZE, int(std::ceil(std::max(screen->logical.width(), screen->logical.height()) * dpr)));
    if (thumbnail.isEmpty())
        return limit;
    // Qt's keep-aspect-ratio scaling: whole pixels, truncated.
    const QSize fitted = thumbnail.scaled(screen->logical, Qt::KeepAspectRatio);
    const int needed = int(std::ceil(std::max(fitted.width(), fitted.height()) * dpr));
    // Rounds up to a whole step: a 3:2 thumbnail on a 1920x1080 screen at ratio 1 fits as
    // 1620x1080, and 1620 becomes 26 * 64 = 1664.
    const int rounded = (needed + FIT_SIZE_STEP - 1) / FIT_SIZE_STEP * FIT_SIZE_STEP;
    return std::clamp(rounded, THUMB_SIZE, limit);
}

QList<MediaValue> preload_order(const QList<MediaValue>& list, int position, int direction)
{
    QList<MediaValue> order;
    if (position < 0 || position >= list.size())
        return order;
    const int first = direction >= 0 ? 1 : -1;
    for (int distance = 1; distance <= FULL_PRELOAD_RADIUS; ++distance)
        for (const int side : { first, -first }) {
            // Going forward from position 5 the order starts 6, 4, 7, 3 as far as the radius
            // allows. An index past either end is skipped while the other side goes on.
            const int index = position + side * distance;
            if (index >= 0 && index < list.size())
                order.append(list[index]);
        }
    return order;
}

std::unordered_set<MediaValue> preload_keep_set(const MediaValue& media, const QList<MediaValue>& list, int position)
{
    // The photo itself is kept even when it has no place in the list.
    std::unordered_set<MediaValue> keep { media };
    if (position < 0)
        return keep;
    const int from = std::max(0, position - FULL_PRELOAD_RADIUS);
    const int to = std::min(int(list.size()) - 1, position + FULL_PRELOAD_RADIUS);
    for (int index = from; index <= to; ++index)
        keep.insert(list[index]);
    return keep;
}

std::vector<DecodeKey> outdated_full_keys(const std::vector<DecodeKey>& pending,
                                          const std::unordered_set<DecodeKey>& foreground, const MediaValue& media,
                                          int fit_size, const std::unordered_set<MediaValue>& keep,
                                          const std::function<int(const MediaValue&)>& fit_size_of)
{
    std::vector<DecodeKey> outdated;
    for (const DecodeKey& key : pending) {
        if (key.size <= THUMB_SIZE || key.size == ORIGINAL_SIZE)
            continue;
        // Being in the foreground set counts against other photos only. The current photo's decode
        // goes when it is smaller than fit_size or its photo is not in the keep set.
        const bool other = !(key.media == media);
        const int needed = other ? fit_size_of(key.media) : fit_size;
        if ((other && foreground.contains(key)) || key.size < needed || !keep.contains(key.media))
            outdated.push_back(key);
    }
    return outdated;
}

} // namespace tsm
