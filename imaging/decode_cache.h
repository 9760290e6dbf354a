#pragma once

#include "imaging/canon_burst.h"
#include "imaging/imaging.h"
#include "shell/constants.h"

#include <QImage>
#include <QSize>

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace tsm {

// The decode request key: a media value and a size (THUMB_SIZE the card thumbnail, ORIGINAL_SIZE
// the original pixels, any other value a fit size for the viewer).
struct DecodeKey {
    MediaValue media;
    int size = 0;
    friend bool operator==(const DecodeKey&, const DecodeKey&) = default;
};

} // namespace tsm

template <>
struct std::hash<tsm::DecodeKey> {
    size_t operator()(const tsm::DecodeKey& key) const noexcept
    {
        return std::hash<tsm::MediaValue>()(key.media) ^ (std::hash<int>()(key.size) * 31);
    }
};

namespace tsm {

// A map kept in recency order, least recently used first, with constant-time lookups.
template <typename Key, typename Value>
class RecencyMap {
public:
    using Entry = std::pair<Key, Value>;
    using Entries = std::list<Entry>;

    // The value, made the most recently used; nullptr when absent.
    Value* touch(const Key& key)
    {
        const auto found = index_.find(key);
        if (found == index_.end())
            return nullptr;
        entries_.splice(entries_.end(), entries_, found->second);
        return &found->second->second;
    }
    const Value* peek(const Key& key) const
    {
        const auto found = index_.find(key);
        return found == index_.end() ? nullptr : &found->second->second;
    }
    // Stores or replaces the value as the most recently used.
    void put(const Key& key, Value value)
    {
        erase(key);
        entries_.emplace_back(key, std::move(value));
        index_.emplace(key, std::prev(entries_.end()));
    }
    bool erase(const Key& key)
    {
        const auto found = index_.find(key);
        if (found == index_.end())
            return false;
        entries_.erase(found->second);
        index_.erase(found);
        return true;
    }
    typename Entries::const_iterator erase(typename Entries::const_iterator at)
    {
        index_.erase(at->first);
        return entries_.erase(at);
    }
    void clear()
    {
        entries_.clear();
        index_.clear();
    }
    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    const Entries& entries() const { return entries_; }

private:
    Entries entries_;
    std::unordered_map<Key, typename Entries::iterator> index_;
};

// The tab's in-memory cache of decoded frames (bounded by count, per class) and card thumbnails
// (bounded by bytes).
//
// Thread contract: GUI thread only; no locking.
class DecodeCache {
public:
    DecodeCache(int ram_limit = RAM_CACHE_LIMIT, int full_limit = FULL_RAM_CACHE_LIMIT,
                std::int64_t thumbnail_bytes_limit = THUMBNAIL_RAM_CACHE_LIMIT_BYTES,
                int original_size = ORIGINAL_SIZE, int thumb_size = THUMB_SIZE);

    // The frame, made the most recently used.
    std::optional<DecodedImage> get(const DecodeKey& key);
    // Stores or replaces the frame as the most recently used, then trims.
    void put(const DecodeKey& key, DecodedImage image);
    // The smallest cached fit-size frame of the media value at least `size` large, made the most
    // recently used; none for sizes up to the thumbnail size.
    std::optional<DecodedImage> sufficient_preview(const MediaValue& media, int size);

    std::optional<QImage> thumbnail_get(const MediaValue& media);
    // Stores or replaces the card image as the most recently used, then evicts by bytes (an image
    // larger than the whole budget is dropped too).
    void thumbnail_put(const MediaValue& media, QImage image);

    // Called with each card image the byte budget pushes out of thumbnail_put (not for
    // remove_path or clear), after it left the map.
    using ThumbnailEvicted = std::function<void(const MediaValue& media)>;
    void set_thumbnail_evicted(ThumbnailEvicted listener) { thumbnail_evicted_ = std::move(listener); }

    // Forgets every frame of the media value (all sizes) and its card image.
    void remove_path(const MediaValue& media);
    void clear();

    // Frames in recency order, least recently used first (read only).
    const RecencyMap<DecodeKey, DecodedImage>::Entries& memory() const { return memory_.entries(); }
    size_t thumbnail_count() const { return thumbnails_.size(); }
    std::int64_t thumbnail_bytes() const { return thumbnail_bytes_; }

private:
    bool is_original(int size) const { return size == original_size_; }
    bool is_fit(int size) const { return size > thumb_size_ && !is_original(size); }
    void trim_memory();
    // Drops least recently used frames matching `matches` while more than `limit` of them remain.
    void drop_oldest_while_over(size_t limit, const std::function<bool(int)>& matches);

    RecencyMap<DecodeKey, DecodedImage> memory_;
    RecencyMap<MediaValue, QImage> thumbnails_;
    std::int64_t thumbnail_bytes_ = 0;
    ThumbnailEvicted thumbnail_evicted_;
    size_t ram_limit_;
    size_t full_limit_;
    std::int64_t thumbnail_bytes_limit_;
    int original_size_;
    int thumb_size_;
};

// The device-pixel size a preview of source_size takes when fitted into box (logical pixels) at
// the device pixel ratio, as the grid's cards draw it.
QSize card_image_device_size(const QSize& source_size, const QSize& box, qreal device_pixel_ratio);
// The preview scaled to device_size in the pixmap's own format, as the grid's cards draw it.
QImage scale_card_image(const QImage& preview, const QSize& device_size);

// Card images scaled ahead, on the thread that produced the preview, for the box the grid's cards
// draw previews in; a card's first paint adopts its image instead of scaling on the GUI thread.
// Only previews for cards on screen are prepared: they are painted soon, and the store keeps the
// newest images within its byte budget (two screens of cards and more), the oldest going first.
//
// Thread contract: every member may be called on any thread.
class PreparedCardImages {
public:
    explicit PreparedCardImages(qint64 budget_bytes = 16LL << 20) : budget_bytes_(budget_bytes) { }

    // The box of a card's preview in logical pixels and the screen's device pixel ratio; an
    // empty box stops preparing. A new box drops the images made for the old one.
    void set_box(const QSize& box, qreal device_pixel_ratio);
    // Scales the preview for the box and keeps it under the preview's cache key.
    void prepare(const QImage& preview);
    // The preview's image when it was prepared at exactly device_size, taken out of the store.
    std::optional<QImage> take(qint64 preview_key, const QSize& device_size);
    size_t size() const;
    qint64 bytes() const;
    void clear();

private:
    struct Entry {
        qint64 key;
        QImage image;
    };
    void drop_oldest();

    mutable std::mutex mutex_;
    qint64 budget_bytes_;
    qint64 bytes_ = 0;
    QSize box_;
    qreal ratio_ = 1.0;
    std::deque<Entry> entries_;
};

// The process's store: the grid sets its box, the decode scheduler prepares, the card delegate takes.
PreparedCardImages& prepared_card_images();

} // namespace tsm
