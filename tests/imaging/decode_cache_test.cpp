/*
 * Fills an image cache and a store of ready-scaled card images just past their limits, then checks
 * what is left. The cache holds two separate collections: decoded frames, keyed by media value and
 * size and limited by count, and thumbnail cards, keyed by media value alone and limited by bytes.
 * Both drop the least recently used entry first, so the order of puts and gets in a test decides
 * its outcome. The store of scaled images works differently: it needs a box size before it
 * prepares anything, and it gives each image out once.
 */
#include "imaging/decode_cache.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tsm {
namespace {

MediaValue photo(int n)
{
    return MediaValue(QStringLiteral("/photos/IMG_%1.JPG").arg(n));
}

// The side shows up as the frame's width, so a test can tell two frames stored under the same key
// apart.
DecodedImage frame(const MediaValue& media, int side = 4)
{
    QImage image(side, side, QImage::Format_RGB888);
    image.fill(Qt::gray);
    return DecodedImage{media, image, side, side};
}

// The frame stays 4 x 4 whatever the size, because the frame limits under test go by the size in
// the key and by counts, not by pixels.
void put(DecodeCache& cache, const MediaValue& media, int size)
{
    cache.put(DecodeKey{media, size}, frame(media));
}

// Scans memory() instead of calling get(), which would make the entry the most recently used and
// change what the next put evicts.
bool holds(const DecodeCache& cache, const MediaValue& media, int size)
{
    for (const auto& [key, image] : cache.memory()) {
        if (key == DecodeKey{media, size})
            return true;
    }
    return false;
}

// A card image of exactly `bytes` bytes (RGB32: 4 bytes a pixel).
QImage card(int bytes)
{
    // Pass a multiple of 4, since the division drops any remainder. 400 gives a 100 x 1 image, and
    // a row of 32-bit pixels needs no padding.
    return QImage(bytes / 4, 1, QImage::Format_RGB32);
}

TEST(DecodeCacheTest, SecondOriginalEvictsTheFirstWhateverThePath)
{
    DecodeCache cache;
    put(cache, photo(1), ORIGINAL_SIZE);
    put(cache, photo(1), THUMB_SIZE);
    put(cache, photo(2), ORIGINAL_SIZE);
    // The two originals belong to different photos, yet only one may stay. Photo 1's thumbnail
    // survives, so the rule goes by the size in the key and not by the media.
    EXPECT_FALSE(holds(cache, photo(1), ORIGINAL_SIZE));
    EXPECT_TRUE(holds(cache, photo(2), ORIGINAL_SIZE));
    EXPECT_TRUE(holds(cache, photo(1), THUMB_SIZE));
}

TEST(DecodeCacheTest, TwentySecondFitFrameEvictsTheOldestFitFrameNotAThumbnail)
{
    DecodeCache cache;
    put(cache, photo(100), THUMB_SIZE);  // oldest of all
    for (int i = 0; i < FULL_RAM_CACHE_LIMIT; ++i)
        put(cache, photo(i), 2000);
    // The loop filled the fit-frame limit exactly, so this put goes one over. Photo 0 leaves
    // although photo 100's thumbnail is older, which gives the limit plus one frames counted
    // below.
    put(cache, photo(99), 2000);
    EXPECT_TRUE(holds(cache, photo(100), THUMB_SIZE));
    EXPECT_FALSE(holds(cache, photo(0), 2000));
    EXPECT_TRUE(holds(cache, photo(1), 2000));
    EXPECT_TRUE(holds(cache, photo(99), 2000));
    EXPECT_EQ(cache.memory().size(), size_t(FULL_RAM_CACHE_LIMIT + 1));
}

TEST(DecodeCacheTest, NinetySeventhFrameEvictsTheOldestOfAnyKind)
{
    DecodeCache cache;
    put(cache, photo(500), 1600);  // oldest, a fit frame
    // Starts at 1 because photo 500 already takes one place; the total then lands exactly on the
    // limit.
    for (int i = 1; i < RAM_CACHE_LIMIT; ++i)
        put(cache, photo(i), THUMB_SIZE);
    ASSERT_EQ(cache.memory().size(), size_t(RAM_CACHE_LIMIT));
    put(cache, photo(1000), THUMB_SIZE);
    EXPECT_EQ(cache.memory().size(), size_t(RAM_CACHE_LIMIT));
    EXPECT_FALSE(holds(cache, photo(500), 1600));
    EXPECT_TRUE(holds(cache, photo(1), THUMB_SIZE));
}

TEST(DecodeCacheTest, GetRefreshesRecencySoTheFrameSurvivesTheNextTrim)
{
    // At most three frames in total, so the fourth put trims. The last argument is the byte budget
    // of the cards, which plays no part here.
    DecodeCache cache(3, 21, 1000);
    put(cache, photo(1), THUMB_SIZE);
    put(cache, photo(2), THUMB_SIZE);
    put(cache, photo(3), THUMB_SIZE);
    // The order goes from 1, 2, 3 to 2, 3, 1, so putting photo 4 drops photo 2 and leaves 3, 1, 4.
    ASSERT_TRUE(cache.get(DecodeKey{photo(1), THUMB_SIZE}).has_value());
    put(cache, photo(4), THUMB_SIZE);
    EXPECT_TRUE(holds(cache, photo(1), THUMB_SIZE));
    EXPECT_FALSE(holds(cache, photo(2), THUMB_SIZE));
    // memory() lists the least recently used first.
    std::vector<MediaValue> order;
    for (const auto& [key, image] : cache.memory())
        order.push_back(key.media);
    EXPECT_EQ(order, (std::vector<MediaValue>{photo(3), photo(1), photo(4)}));
    EXPECT_FALSE(cache.get(DecodeKey{photo(9), THUMB_SIZE}).has_value());
}

TEST(DecodeCacheTest, PutReplacesTheFrameOfTheSameKey)
{
    DecodeCache cache;
    put(cache, photo(1), 2000);
    cache.put(DecodeKey{photo(1), 2000}, frame(photo(1), 8));
    EXPECT_EQ(cache.memory().size(), 1u);
    EXPECT_EQ(cache.get(DecodeKey{photo(1), 2000})->width, 8);
}

TEST(DecodeCacheTest, SufficientPreviewTakesTheSmallestLargeEnoughFitFrame)
{
    DecodeCache cache;
    // Inserted out of size order, so taking the first or the latest large enough frame would give
    // a wrong answer below.
    for (int size : {1600, 2560, 2000, THUMB_SIZE, ORIGINAL_SIZE})
        put(cache, photo(1), size);
    // 1900 is closer to the 1800 asked for below than 2000 is, so a lookup that ignored the media
    // value would show up.
    put(cache, photo(2), 1900);

    // The size of the frame sufficient_preview gave: a hit becomes the most recently used.
    const auto found = [&](int requested) -> std::optional<int> {
        if (!cache.sufficient_preview(photo(1), requested))
            return std::nullopt;
        return cache.memory().back().first.size;
    };
    EXPECT_EQ(found(1800), 2000);
    EXPECT_EQ(found(2001), 2560);
    EXPECT_EQ(found(1600), 1600);
    EXPECT_EQ(found(3000), std::nullopt);       // never the original
    EXPECT_EQ(found(THUMB_SIZE), std::nullopt);  // never for thumbnail requests
    // The fit frames are all large enough for 100, so the request is turned down for being small,
    // not for want of a frame.
    EXPECT_EQ(found(100), std::nullopt);

    DecodeCache only_small;
    put(only_small, photo(1), 1600);
    EXPECT_FALSE(only_small.sufficient_preview(photo(1), 1800).has_value());
}

TEST(DecodeCacheTest, ThumbnailsStayWithinTheByteBudget)
{
    DecodeCache cache(96, 21, 1000);
    cache.thumbnail_put(photo(1), card(400));
    cache.thumbnail_put(photo(2), card(400));
    ASSERT_TRUE(cache.thumbnail_get(photo(1)).has_value());  // photo 2 is now the oldest
    cache.thumbnail_put(photo(3), card(400));
    // Three cards would make 1200 bytes against a budget of 1000, so one goes and 800 remain.
    EXPECT_EQ(cache.thumbnail_bytes(), 800);
    EXPECT_TRUE(cache.thumbnail_get(photo(1)).has_value());
    EXPECT_FALSE(cache.thumbnail_get(photo(2)).has_value());
    EXPECT_TRUE(cache.thumbnail_get(photo(3)).has_value());

    // Replacing keeps only the newer image's bytes.
    cache.thumbnail_put(photo(3), card(200));
    EXPECT_EQ(cache.thumbnail_bytes(), 600);
    EXPECT_EQ(cache.thumbnail_count(), 2u);

    // An image larger than the whole budget empties the map.
    cache.thumbnail_put(photo(4), card(1200));
    // Even alone, 1200 bytes exceed the budget of 1000, so being the newest does not spare a card.
    EXPECT_EQ(cache.thumbnail_count(), 0u);
    EXPECT_EQ(cache.thumbnail_bytes(), 0);
}

TEST(DecodeCacheTest, EveryCardTheBudgetPushesOutIsReportedOnce)
{
    DecodeCache cache(96, 21, 1000);
    std::vector<MediaValue> evicted;
    cache.set_thumbnail_evicted([&](const MediaValue& media) { evicted.push_back(media); });
    cache.thumbnail_put(photo(1), card(400));
    cache.thumbnail_put(photo(2), card(400));
    cache.thumbnail_put(photo(3), card(400));
    EXPECT_EQ(evicted, std::vector<MediaValue>{photo(1)});
    EXPECT_FALSE(cache.thumbnail_get(photo(1)).has_value()) << "reported once it has left";

    // One large card pushes out both older ones, oldest first.
    cache.thumbnail_put(photo(4), card(800));
    // 400 + 400 + 800 is 1600; without photo 2 it is still 1200, and only dropping photo 3 as well
    // brings it to 800.
    EXPECT_EQ(evicted, (std::vector<MediaValue>{photo(1), photo(2), photo(3)}));

    // Forgetting a path or everything is no budget eviction.
    cache.remove_path(photo(4));
    // Gives clear() a card to forget, so the unchanged count covers it as well as remove_path().
    cache.thumbnail_put(photo(5), card(400));
    cache.clear();
    EXPECT_EQ(evicted.size(), 3u);
}

TEST(DecodeCacheTest, RemovePathForgetsEverySizeAndTheCardOfThatValueOnly)
{
    DecodeCache cache;
    const MediaValue roll(QStringLiteral("/photos/R.CR3"));
    // Shares the roll's path but is a different media value, so removal has to compare the whole
    // value and not just the path.
    const MediaValue frame_of_roll(BurstFrame(QStringLiteral("/photos/R.CR3"), 0, 3));
    for (int size : {THUMB_SIZE, 2000, ORIGINAL_SIZE})
        put(cache, roll, size);
    put(cache, frame_of_roll, THUMB_SIZE);
    cache.thumbnail_put(roll, card(400));
    cache.thumbnail_put(frame_of_roll, card(400));

    cache.remove_path(roll);
    EXPECT_EQ(cache.memory().size(), 1u);
    EXPECT_TRUE(holds(cache, frame_of_roll, THUMB_SIZE));
    EXPECT_FALSE(cache.thumbnail_get(roll).has_value());
    EXPECT_TRUE(cache.thumbnail_get(frame_of_roll).has_value());
    EXPECT_EQ(cache.thumbnail_bytes(), 400);

    cache.clear();
    EXPECT_TRUE(cache.memory().empty());
    EXPECT_EQ(cache.thumbnail_count(), 0u);
    EXPECT_EQ(cache.thumbnail_bytes(), 0);
}

// Neighbouring pixels differ, so a wrongly scaled image fails a pixel comparison. The masks keep
// each channel within 0 to 255: at x = 52, 260 wraps to 4.
QImage gradient(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB888);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixelColor(x, y, QColor((x * 5) & 0xff, (y * 9) & 0xff, (x + y) & 0xff));
    return image;
}

TEST(PreparedCardImagesTest, CardSizeFitsTheBoxInDevicePixels)
{
    struct Case {
        QSize source, box;
        qreal ratio;
        QSize device;
    };
    // The fit is rounded down before the ratio is applied: 152 * 256 / 171 gives 227, and at ratio
    // 2 that becomes 454, where fitting into a 456 x 304 box would give 455. A side that rounds to
    // 0 gives an invalid QSize, not a zero one.
    const Case cases[] {
        {{256, 171}, {228, 152}, 1.0, {227, 152}},
        {{171, 256}, {228, 152}, 1.0, {101, 152}},
        {{256, 171}, {228, 152}, 2.0, {454, 304}},
        {{256, 171}, {0, 152}, 1.0, {}},
        {{1, 256}, {228, 152}, 1.0, {}},  // too thin to show, as the card draws nothing
    };
    for (const Case& c : cases)
        EXPECT_EQ(card_image_device_size(c.source, c.box, c.ratio), c.device)
            << c.source.width() << "x" << c.source.height() << " at " << c.ratio;
}

TEST(PreparedCardImagesTest, PreparedOnAnotherThreadAndTakenOnceAtItsSize)
{
    PreparedCardImages store;
    const QImage preview = gradient(256, 171);
    store.prepare(preview);
    EXPECT_EQ(store.size(), 0u) << "no box, no preparing";

    store.set_box(QSize(228, 152), 1.0);
    // Joined at once, so the entry is complete before this thread reads the store.
    std::thread([&] { store.prepare(preview); }).join();
    ASSERT_EQ(store.size(), 1u);
    const QSize device = card_image_device_size(preview.size(), QSize(228, 152), 1.0);
    const std::optional<QImage> taken = store.take(preview.cacheKey(), device);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(*taken, scale_card_image(preview, device)) << "the same pixels the card would scale itself";
    EXPECT_EQ(taken->format(), QImage::Format_RGB32);
    EXPECT_FALSE(store.take(preview.cacheKey(), device)) << "taken once";

    // A card drawn at another size (a wider column) scales itself; the entry goes.
    store.prepare(preview);
    // One pixel wider is enough to miss, as the size must match exactly.
    EXPECT_FALSE(store.take(preview.cacheKey(), device + QSize(1, 0)));
    EXPECT_EQ(store.size(), 0u);

    // A zoom step drops what was made for the old box.
    store.prepare(preview);
    store.set_box(QSize(300, 200), 1.0);
    EXPECT_EQ(store.size(), 0u);
    store.set_box(QSize(), 1.0);
    store.prepare(preview);
    EXPECT_EQ(store.size(), 0u) << "an empty box stops preparing";
}

TEST(PreparedCardImagesTest, KeepsTheNewestWithinItsBudget)
{
    // Each card image is 60 x 40 RGB32: three fit.
    PreparedCardImages store(3 * 60 * 40 * 4);
    store.set_box(QSize(60, 40), 1.0);
    std::vector<QImage> previews;
    for (int i = 0; i < 5; ++i) {
        // Each call builds a new image with its own cacheKey, so five equal-looking previews make
        // five entries.
        previews.push_back(gradient(90, 60));
        store.prepare(previews.back());
    }
    // A 90 x 60 preview fills the 60 x 40 box exactly, at 9600 bytes each, so the budget of 28800
    // keeps the last three of five.
    EXPECT_EQ(store.size(), 3u);
    EXPECT_EQ(store.bytes(), 3 * 60 * 40 * 4);
    const auto device = [&](int i) { return card_image_device_size(previews[i].size(), QSize(60, 40), 1.0); };
    EXPECT_FALSE(store.take(previews[0].cacheKey(), device(0)));
    EXPECT_FALSE(store.take(previews[1].cacheKey(), device(1)));
    for (int i = 2; i < 5; ++i)
        EXPECT_TRUE(store.take(previews[i].cacheKey(), device(i))) << i;
    EXPECT_EQ(store.bytes(), 0);

    store.set_box(QSize(6000, 4000), 1.0);
    // Scaled up to this box the image would take 6000 * 4000 * 4 = 96000000 bytes.
    store.prepare(gradient(90, 60));
    EXPECT_EQ(store.size(), 0u) << "an image larger than the whole budget is never made";
}

} // namespace
} // namespace tsm
