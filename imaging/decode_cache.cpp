/*
 * Keeps decoded frames and card thumbnails in memory, and separately holds card images scaled
 * ahead of painting. Storing a frame triggers trimming by count, while storing a thumbnail
 * triggers eviction by bytes; both drop from the least recently used end, and lookups that hit
 * move an entry away from it. The scaled images follow another path: a box is set first, a preview
 * is then scaled for it, and taking the result removes it from the store. That store guards its
 * state with a mutex, whereas the frame cache has no locking.
 */
#include "imaging/decode_cache.h"

#include <algorithm>
#include <cmath>

namespace tsm {

// Negative limits become 0 before the cast; -1 cast directly to size_t would turn into a huge
// limit.
DecodeCache::DecodeCache(int ram_limit, int full_limit, std::int64_t thumbnail_bytes_limit,
                         int original_size, int thumb_size)
    : ram_limit_(static_cast<size_t>(std::max(0, ram_limit))),
      full_limit_(static_cast<size_t>(std::max(0, full_limit))),
      thumbnail_bytes_limit_(thumbnail_bytes_limit),
      original_size_(original_size),
      thumb_size_(thumb_size)
{
}

std::optional<DecodedImage> DecodeCache::get(const DecodeKey& key)
{
    if (const DecodedImage* image = memory_.touch(key))
        return *image;
    return std::nullopt;
}

void DecodeCache::put(const DecodeKey& key, DecodedImage image)
{
    memory_.put(key, std::move(image));
    trim_memory();
}

void DecodeCache::trim_memory()
{
    // Originals are cut to one first, then fit sizes, then the total over every size. Frames in
    // neither class count only toward the total, and a total limit of 0 drops even the frame just
    // stored.
    drop_oldest_while_over(1, [this](int size) { return is_original(size); });
    drop_oldest_while_over(full_limit_, [this](int size) { return is_fit(size); });
    drop_oldest_while_over(ram_limit_, [](int) { return true; });
}

void DecodeCache::drop_oldest_while_over(size_t limit, const std::function<bool(int)>& matches)
{
    const auto& entries = memory_.entries();
    size_t held = static_cast<size_t>(std::count_if(
        entries.begin(), entries.end(), [&](const auto& entry) { return matches(entry.first.size); }));
    // With limit 2 and, oldest first, fit A, an original, fit B and fit C, held starts at 3; A is
    // erased and the walk stops. Erasing returns the next iterator, so the walk never uses a
    // removed node.
    for (auto at = entries.cbegin(); held > limit && at != entries.cend();) {
        if (matches(at->first.size)) {
            at = memory_.erase(at);
            --held;
        } else {
            ++at;
        }
    }
}

std::optional<DecodedImage> DecodeCache::sufficient_preview(const MediaValue& media, int size)
{
    if (size <= thumb_size_)
        return std::nullopt;
    std::optional<int> best;
    for (const auto& [key, image] : memory_.entries()) {
        // For size 1000 with fit frames of 800, 1200 and 2000 cached, 1200 is chosen. Originals
        // never qualify, however large.
        if (key.media == media && key.size >= size && is_fit(key.size) && (!best || key.size < *best))
            best = key.size;
    }
    if (!best)
        return std::nullopt;
    return get(DecodeKey{media, *best});
}

std::optional<QImage> DecodeCache::thumbnail_get(const MediaValue& media)
{
    if (const QImage* image = thumbnails_.touch(media))
        return *image;
    return std::nullopt;
}

void DecodeCache::thumbnail_put(const MediaValue& media, QImage image)
{
    // The replaced image's bytes must come off before put destroys it, or the total would drift
    // upwards.
    if (const QImage* replaced = thumbnails_.peek(media))
        thumbnail_bytes_ -= replaced->sizeInBytes();
    thumbnail_bytes_ += image.sizeInBytes();
    thumbnails_.put(media, std::move(image));
    while (!thumbnails_.empty() && thumbnail_bytes_ > thumbnail_bytes_limit_) {
        const auto oldest = thumbnails_.entries().cbegin();
        // Copied because the erase destroys the entry that holds the key, and the listener runs
        // after it.
        const MediaValue evicted = oldest->first;
        thumbnail_bytes_ -= oldest->second.sizeInBytes();
        thumbnails_.erase(oldest);
        if (thumbnail_evicted_)
            thumbnail_evicted_(evicted);
    }
}

void DecodeCache::remove_path(const MediaValue& media)
{
    const auto& entries = memory_.entries();
    for (auto at = entries.cbegin(); at != entries.cend();)
        at = at->first.media == media ? memory_.erase(at) : std::next(at);
    if (const QImage* image = thumbnails_.peek(media)) {
        thumbnail_bytes_ -= image->sizeInBytes();
        thumbnails_.erase(media);
    }
}

void DecodeCache::clear()
{
    memory_.clear();
    thumbnails_.clear();
    thumbnail_bytes_ = 0;
}

QSize card_image_device_size(const QSize& source_size, const QSize& box, qreal device_pixel_ratio)
{
    // A 6000x4000 source in a 300x300 box fits as 300x200; at ratio 1.5 the result is 450x300.
    const QSize target = source_size.scaled(box, Qt::KeepAspectRatio);
    if (target.isEmpty())
        return {};
    return QSize(int(std::lround(target.width() * device_pixel_ratio)),
                 int(std::lround(target.height() * device_pixel_ratio)));
}

QImage scale_card_image(const QImage& preview, const QSize& device_size)
{
    return preview
        .convertToFormat(preview.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32)
        .scaled(device_size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

void PreparedCardImages::set_box(const QSize& box, qreal device_pixel_ratio)
{
    std::lock_guard lock(mutex_);
    if (box == box_ && device_pixel_ratio == ratio_)
        return;
    box_ = box;
    ratio_ = device_pixel_ratio;
    entries_.clear();
    bytes_ = 0;
}

void PreparedCardImages::prepare(const QImage& preview)
{
    QSize box;
    qreal ratio;
    {
        // Copying under a short lock lets the slow scaling run without blocking other threads.
        std::lock_guard lock(mutex_);
        box = box_;
        ratio = ratio_;
    }
    if (preview.isNull() || box.isEmpty())
        return;
    const QSize device = card_image_device_size(preview.size(), box, ratio);
    if (device.isEmpty())
        return;
    // Four bytes per pixel, computed in 64 bits. An image over budget would push out all the
    // others and then itself.
    if (qint64(device.width()) * device.height() * 4 > budget_bytes_)
        return;
    QImage scaled = scale_card_image(preview, device);
    std::lock_guard lock(mutex_);
    // The box may have changed while scaling: such an image would never be taken.
    if (box != box_ || ratio != ratio_)
        return;
    bytes_ += scaled.sizeInBytes();
    entries_.push_back({preview.cacheKey(), std::move(scaled)});
    while (bytes_ > budget_bytes_ && !entries_.empty())
        drop_oldest();
}

// The caller must hold the mutex and make sure the store isn't empty.
void PreparedCardImages::drop_oldest()
{
    bytes_ -= entries_.front().image.sizeInBytes();
    entries_.pop_front();
}

std::optional<QImage> PreparedCardImages::take(qint64 preview_key, const QSize& device_size)
{
    std::lock_guard lock(mutex_);
    // Newest first: a preview prepared twice is found at its latest.
    for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) {
        if (entry->key != preview_key)
            continue;
        std::optional<QImage> found;
        // Subtracted before the move below, which leaves the entry's image without its size. An
        // entry of the wrong size is removed too, and the result is then empty.
        bytes_ -= entry->image.sizeInBytes();
        if (entry->image.size() == device_size)
            found = std::move(entry->image);
        // A reverse iterator's base is one element further on, so it is advanced first to erase
        // this very entry.
        entries_.erase(std::next(entry).base());
        return found;
    }
    return std::nullopt;
}

size_t PreparedCardImages::size() const
{
    std::lock_guard lock(mutex_);
    return entries_.size();
}

qint64 PreparedCardImages::bytes() const
{
    std::lock_guard lock(mutex_);
    return bytes_;
}

void PreparedCardImages::clear()
{
    std::lock_guard lock(mutex_);
    entries_.clear();
    bytes_ = 0;
}

PreparedCardImages& prepared_card_images()
{
    static PreparedCardImages store;
    return store;
}

} // namespace tsm
