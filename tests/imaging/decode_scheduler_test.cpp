/*
 * Exercises the decode scheduler through a fixture that joins a real photo folder, a real folder
 * cache and a host recording what the scheduler emits. A test submits requests, lets the event
 * loop run until the pending map is empty, then compares the recorded frames, failures and cache
 * writes with the scheduler's bookkeeping. Where the moment between two stages matters,
 * completions are held in the host and handed over by the test itself, so that files, folder or
 * generation can change in between. Two further groups need no scheduler: they feed replies
 * through promises and check how a pool's answer becomes a frame or an error.
 */
#include "imaging/decode_scheduler.h"

#include "imaging/cache.h"
#include "imaging/codecs.h"

#include "imaging/imaging_tasks.h"
#include "shell/process_pool.h"
#include "shell/task_lifecycle.h"
#include "tests/imaging/decode_scheduler_host.h"
#include "tests/support/fixtures.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <thread>

namespace {

using tsm::DecodeKey;
using tsm::MediaValue;
using tsm::THUMB_SIZE;

// The test binary is its own pool worker. Its visible decodes end the worker at once for files
// named "crash-worker", as a decoder that brings its process down would.
const bool registered = [] {
    // Runs during static initialisation, so the tasks are known before main begins, in the test
    // process and equally in a worker started from this binary. The bool exists only to give that
    // initialisation something to assign.
    tsm::register_imaging_pool_tasks();
    return tsm::register_pool_task(tsm::DECODE_PIXELS_TASK, [](const QVariant& args) -> QVariant {
        const QVariantMap map = args.toMap();
        const MediaValue media = tsm::media_from_pool(map.value("media"));
        // _Exit ends the process without destructors or exit handlers, so no reply for the task is
        // ever written and the parent has to notice the death by itself.
        if (tsm::media_name(media).startsWith("crash-worker"))
            std::_Exit(3);
        try {
            return tsm::pixel_image_to_pool(tsm::decode_pixels(media, map.value("size").toInt()));
        } catch (const tsm::DecodeError& error) {
            // An exception cannot cross the process boundary, so a decode error travels as a map
            // holding its kind as an integer and its message.
            return QVariantMap {{"error_kind", int(error.kind())}, {"error", error.message()}};
        }
    });
}();

// Upper limit of a single wait. qWaitFor returns as soon as its condition holds, so only a failing
// test spends the whole time.
constexpr int WAIT_MS = 30000;

// The default 900 x 600 lies between the sizes the tests ask for: a thumbnail has to shrink it,
// while an 1800 fit request must leave it as it is.
void write_jpeg(const QString& path, int width = 900, int height = 600)
{
    // Rows are written through scanLine because QImage aligns each row to four bytes, so the
    // pixels of a width such as 255 are not contiguous.
    QImage image(width, height, QImage::Format_RGB888);
    for (int y = 0; y < height; ++y) {
        uchar* line = image.scanLine(y);
        for (int x = 0; x < width; ++x) {
            // The gradients stay inside a byte: at x = 899 of 900 the red value is 899 * 255 / 900
            // = 254.
            line[x * 3] = uchar(x * 255 / width);
            line[x * 3 + 1] = uchar(y * 255 / height);
            line[x * 3 + 2] = uchar((x ^ y) & 0xff);
        }
    }
    // A fatal assertion in a helper returns from the helper alone. The test is marked as failed,
    // but its body goes on.
    ASSERT_TRUE(image.save(path, "JPEG", 90)) << path.toStdString();
}

// Owns a fresh folder with three photos, a cache over it and the host. The scheduler is not made
// here: a test first arranges the cache it wants and then calls start() with threads or processes.
class DecodeSchedulerTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(photos_dir.isValid());
        host.folder = photos_dir.path();
        for (const char* name : {"a.jpg", "b.jpg", "c.jpg"})
            write_jpeg(photo(name));
        // Comes after the photos are written, because open_cache() lists the folder at that
        // moment.
        open_cache(host.folder);
    }

    void TearDown() override
    {
        // The bridge forwards completions only while this pointer is set. Clearing it first means
        // nothing delivered during the teardown reaches a scheduler that is being destroyed.
        host.scheduler = nullptr;
        // The scheduler goes before the cache is closed, since its lookups read from that cache.
        scheduler.reset();
        if (host.cache)
            host.cache->close();
        // Completions are reported to the host from pool threads, so retired pools have to finish
        // before the fixture's members, the host among them, are destroyed.
        tsm::wait_for_retired_executors();
    }

    QString photo(const QString& name) const { return QDir(photos_dir.path()).filePath(name); }

    // Replaces the host's cache with one for the given folder. The cache root stays the same for
    // the whole test, which lets a reopened cache find what an earlier one stored.
    void open_cache(const QString& folder)
    {
        QSet<QString> names;
        for (const QString& name : QDir(folder).entryList(QDir::Files))
            names.insert(name);
        host.cache = std::make_shared<tsm::FolderCache>(folder, names, true, cache_root.path());
    }

    // A cache that held previews when it was opened: every thumbnail is looked up first.
    void open_cache_holding_previews()
    {
        // A real file, so that the reopened cache finds its name in the folder listing as well.
        const QString seed = photo("seed.jpg");
        write_jpeg(seed, 40, 30);
        // Four bytes per pixel: 40 * 30 * 4 = 4800 bytes, matching the stated width and height.
        host.cache->store_pixels_batch({{tsm::PixelImage {seed, QByteArray(40 * 30 * 4, char(90)), 40, 30}, THUMB_SIZE}});
        host.cache->close();
        open_cache(host.folder);
        // Only the seed was stored, yet the answer for a.jpg is true: after reopening, the cache
        // says that a preview may exist, not that it does. The resulting lookup is therefore a
        // miss, which the tests using this helper rely on.
        ASSERT_TRUE(host.cache->may_hold_preview(photo("a.jpg")));
    }

    // With use_processes the decoders are worker processes in a ProcessPool; otherwise decoding
    // stays inside the test process. The 5 is the background pool's limit, which the worker reuse
    // test checks.
    void start(bool use_processes)
    {
        scheduler = std::make_unique<tsm::DecodeScheduler>(host, THUMB_SIZE, tsm::ORIGINAL_SIZE, 3, 5, 2, 2,
                                                           use_processes);
        // Has to be set before the first submission: without it the bridge drops completions that
        // are not held, and pending would never drain.
        host.scheduler = scheduler.get();
    }

    // Runs the event loop while waiting, which is what delivers completions queued from pool
    // threads. An entry leaves pending when its completion is handled, so tests that hold
    // completions wait on host.held instead.
    bool wait_until_idle() { return QTest::qWaitFor([this] { return scheduler->pending.empty(); }, WAIT_MS); }

    // Members are destroyed in reverse order: the scheduler before the host it refers to, and the
    // host with its cache before the directories on disk.
    QTemporaryDir photos_dir;
    QTemporaryDir cache_root;
    tsm::test::SchedulerHost host;
    std::unique_ptr<tsm::DecodeScheduler> scheduler;
};

TEST_F(DecodeSchedulerTest, DecodesOnceThenAnswersFromRamThenFromTheFolderCacheWithoutWritingBack)
{
    start(false);
    const MediaValue a = photo("a.jpg");
    scheduler->submit_decode(a, THUMB_SIZE, false);
    scheduler->submit_decode(a, THUMB_SIZE, false);
    // The second submission has the same key, media plus size, and joins the first: one entry, one
    // future and, further down, one emitted frame.
    EXPECT_EQ(scheduler->pending.size(), 1u);
    EXPECT_EQ(scheduler->pending_futures().size(), 1u);
    ASSERT_TRUE(wait_until_idle());
    ASSERT_EQ(host.decoded_count(a), 1);
    EXPECT_EQ(host.decoded.back().second, THUMB_SIZE);
    // The long side of the 900 x 600 photo is brought down to 256.
    EXPECT_EQ(host.decoded.back().first.width, 256);
    EXPECT_TRUE(scheduler->preview_decode_pending.empty());
    // Decoded in a pool: handed to the write-behind.
    ASSERT_EQ(host.writes.size(), 1u);
    EXPECT_EQ(host.writes.front().second, THUMB_SIZE);
    host.flush_writes();

    // A RAM hit is emitted inside the call, and nothing is queued.
    scheduler->submit_decode(a, THUMB_SIZE, false);
    EXPECT_EQ(host.decoded_count(a), 2);
    EXPECT_TRUE(scheduler->pending.empty());

    // The folder cache answers once RAM has forgotten it, and is not written again.
    host.ram.clear();
    // Lets go of the background pool used by the first decode. Otherwise the null check at the end
    // would see that old pool and say nothing about the folder-cache hit.
    scheduler->abandon_preview_decode_work();
    scheduler->submit_decode(a, THUMB_SIZE, false, true);
    ASSERT_TRUE(wait_until_idle());
    EXPECT_EQ(host.decoded_count(a), 3);
    EXPECT_TRUE(host.writes.empty());
    EXPECT_TRUE(host.ram.get(DecodeKey {a, THUMB_SIZE}).has_value());
    EXPECT_TRUE(scheduler->visible_thumb_pending.empty());
    EXPECT_EQ(scheduler->background_decode_executor(), nullptr) << "a folder-cache hit decoded nothing";
}

TEST_F(DecodeSchedulerTest, LargerCachedFitFrameAnswersASmallerFitRequestAtOnce)
{
    start(false);
    const MediaValue a = photo("a.jpg");
    // The pixels are left uninitialised, as the test looks only at the dimensions.
    const QImage frame(2560, 1707, QImage::Format_RGB888);
    host.ram.put(DecodeKey {a, 2560}, tsm::DecodedImage {a, frame, 2560, 1707});
    scheduler->submit_decode(a, 1800, true);
    ASSERT_EQ(host.decoded.size(), 1u);
    // The frame is announced under the size that was asked for, 1800, but is passed on unscaled at
    // 2560 pixels wide.
    EXPECT_EQ(host.decoded.front().second, 1800);
    EXPECT_EQ(host.decoded.front().first.width, 2560);
    EXPECT_TRUE(scheduler->pending.empty());
}

TEST_F(DecodeSchedulerTest, WithoutAFolderCacheNothingIsQueuedWhateverTheSize)
{
    start(false);
    host.cache->close();
    // From here on the host reports a null cache, which is why TearDown checks the pointer before
    // closing it.
    host.cache.reset();
    // Covers a thumbnail, a fit size and the original, so that no kind of request gets past the
    // missing cache.
    for (const int size : {THUMB_SIZE, 1800, tsm::ORIGINAL_SIZE})
        scheduler->submit_decode(photo("a.jpg"), size, true);
    scheduler->submit_thumbnail_batch({photo("b.jpg")});
    EXPECT_TRUE(scheduler->pending.empty());
    EXPECT_EQ(scheduler->current_decode_executor(), nullptr);
    EXPECT_EQ(scheduler->background_decode_executor(), nullptr);
}

TEST_F(DecodeSchedulerTest, CurrentPhotoRunsInTheCurrentPoolAndNeighboursInTheBackgroundPool)
{
    start(true);
    const MediaValue a = photo("a.jpg");
    const MediaValue b = photo("b.jpg");
    // Set before submitting, because the choice of pool depends on whether the requested media is
    // the host's current one.
    host.current = a;
    scheduler->submit_decode(a, 1800, true);
    EXPECT_TRUE(scheduler->foreground_full_futures.contains(DecodeKey {a, 1800}));
    EXPECT_NE(scheduler->current_decode_executor(), nullptr);
    // Pools are made on demand: one request for the current photo has not created the background
    // pool yet.
    EXPECT_EQ(scheduler->background_decode_executor(), nullptr);
    scheduler->submit_decode(b, 1800, true);
    EXPECT_FALSE(scheduler->foreground_full_futures.contains(DecodeKey {b, 1800}));
    EXPECT_NE(scheduler->background_decode_executor(), nullptr);
    ASSERT_TRUE(wait_until_idle());
    EXPECT_TRUE(scheduler->foreground_full_futures.empty());
    EXPECT_EQ(host.decoded_count(a), 1);
    EXPECT_EQ(host.decoded_count(b), 1);
    // Either photo may finish first, so front() can be a or b. Both are 900 wide, which is below
    // the requested 1800.
    EXPECT_EQ(host.decoded.front().first.width, 900) << "a fit size never enlarges";
    EXPECT_TRUE(host.writes.empty()) << "only thumbnails are written back";
    // The cast yields null unless the executor really is a process pool, so it also proves that
    // the decode left this process.
    const auto current = std::dynamic_pointer_cast<tsm::ProcessPool>(scheduler->current_decode_executor());
    ASSERT_NE(current, nullptr);
    ASSERT_EQ(current->worker_pids().size(), 1);
    // The decoder runs without the user's rights: no new privileges, the system-call filter on.
    QFile status(QStringLiteral("/proc/%1/status").arg(current->worker_pids().front()));
    // The worker must still be alive here, since its /proc entry disappears with it. Idle workers
    // stay in the pool after their task.
    ASSERT_TRUE(status.open(QIODevice::ReadOnly));
    const QByteArray fields = status.readAll();
    // The newlines on both sides make each check match a whole line. A Seccomp value of 2 stands
    // for filter mode; 0 would mean disabled.
    EXPECT_TRUE(fields.contains("\nNoNewPrivs:\t1\n")) << fields.toStdString();
    EXPECT_TRUE(fields.contains("\nSeccomp:\t2\n")) << fields.toStdString();
}

TEST_F(DecodeSchedulerTest, VisibleWorkHasItsOwnPoolsAndBookkeeping)
{
    // Needed to get a lookup stage at all: with nothing stored, the thumbnail would go straight to
    // a decoder.
    open_cache_holding_previews();
    start(false);
    const MediaValue a = photo("a.jpg");
    // Stops the request between its two stages, lookup and decode, so that the bookkeeping can be
    // inspected there.
    host.hold_completions = true;
    scheduler->submit_decode(a, THUMB_SIZE, false, true);
    EXPECT_TRUE(scheduler->visible_thumb_pending.contains(DecodeKey {a, THUMB_SIZE}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return host.held.size() == 1; }, WAIT_MS));
    // Released before the lookup is handed over, because the decode it starts must reach the
    // scheduler by itself for the wait below to end.
    host.hold_completions = false;
    scheduler->handle_completion(host.held.front());
    // The miss went on to the visible decode pool, still counted as visible work.
    EXPECT_NE(scheduler->visible_thumb_decode_executor(), nullptr);
    EXPECT_EQ(scheduler->background_decode_executor(), nullptr);
    EXPECT_TRUE(scheduler->preview_decode_pending.contains(a));
    ASSERT_TRUE(wait_until_idle());
    EXPECT_TRUE(scheduler->visible_thumb_pending.empty());
    EXPECT_EQ(host.decoded_count(a), 1);
}

TEST_F(DecodeSchedulerTest, CompletionAfterTheGenerationChangedIsDroppedEvenInTheSameFolder)
{
    start(false);
    host.hold_completions = true;
    const MediaValue a = photo("a.jpg");
    scheduler->submit_decode(a, 1800, false);
    scheduler->submit_thumbnail_batch({photo("b.jpg")});
    ASSERT_TRUE(QTest::qWaitFor([&] { return host.held.size() == 2; }, WAIT_MS));
    // The folder stays the same, so the generation number is the only thing that marks these
    // completions as stale.
    ++host.generation;
    for (const auto& completion : host.held)
        scheduler->handle_completion(completion);
    EXPECT_TRUE(host.decoded.empty());
    EXPECT_TRUE(host.failed.empty());
    // Dropping a result still clears its bookkeeping. An entry left behind would make a later
    // request for the same key look already queued.
    EXPECT_TRUE(scheduler->pending.empty());
    EXPECT_TRUE(scheduler->preview_decode_pending.empty());
}

TEST_F(DecodeSchedulerTest, CompletionOfAnotherFolderIsDropped)
{
    start(false);
    host.hold_completions = true;
    scheduler->submit_decode(photo("a.jpg"), 1800, false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return host.held.size() == 1; }, WAIT_MS));
    // The counterpart of the generation test: the number is unchanged and only the path differs.
    // The photos live in a subfolder of the temporary path, so the two are never equal.
    host.folder = QDir::tempPath();
    scheduler->handle_completion(host.held.front());
    EXPECT_TRUE(host.decoded.empty());
    EXPECT_TRUE(scheduler->pending.empty());
}

TEST_F(DecodeSchedulerTest, FailedBatchLookupFailsEveryMemberWithoutALogLine)
{
    start(false);
    host.hold_completions = true;
    const std::vector<MediaValue> batch {photo("a.jpg"), photo("b.jpg")};
    // The closed cache is still a non-null pointer, so the lookup is attempted and fails, unlike
    // the case without any cache, where nothing is queued.
    host.cache->close(); // every query now fails
    testing::internal::CaptureStderr();
    scheduler->submit_thumbnail_batch(batch);
    // One completion stands for both members; handling it reports a separate failure for each, in
    // batch order.
    ASSERT_TRUE(QTest::qWaitFor([&] { return host.held.size() == 1; }, WAIT_MS));
    scheduler->handle_completion(host.held.front());
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(host.failed.size(), 2u);
    EXPECT_EQ(host.failed[0].first, batch[0]);
    EXPECT_EQ(host.failed[1].first, batch[1]);
    EXPECT_TRUE(host.failed[0].second.contains("not been opened")) << host.failed[0].second.toStdString();
    // The searched words belong to the message that a failed single lookup writes, as the next
    // test shows.
    EXPECT_EQ(log.find("кэш превью"), std::string::npos);
    EXPECT_TRUE(scheduler->pending.empty());
}

TEST_F(DecodeSchedulerTest, FailedSingleLookupIsLoggedAndReported)
{
    start(false);
    host.cache->close();
    const MediaValue a = photo("a.jpg");
    testing::internal::CaptureStderr();
    scheduler->submit_decode(a, THUMB_SIZE, false, true);
    ASSERT_TRUE(wait_until_idle());
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(host.failed.size(), 1u);
    EXPECT_EQ(host.failed.front().first, a);
    // Only the start of the message with the file's path is searched for, so whatever reason
    // follows it is left open.
    EXPECT_NE(log.find("Не удалось прочитать кэш превью: " + std::get<QString>(a).toStdString()), std::string::npos)
        << log;
    EXPECT_TRUE(scheduler->visible_thumb_pending.empty());
    // A failed lookup ends the request. Treated as a miss, it would have gone on to a decoder and
    // created this pool.
    EXPECT_EQ(scheduler->visible_thumb_decode_executor(), nullptr) << "a broken cache is not a miss";
}

TEST_F(DecodeSchedulerTest, CompletionLeavesAnEntryOthersReplacedMeanwhile)
{
    start(false);
    host.hold_completions = true;
    const MediaValue a = photo("a.jpg");
    const DecodeKey key {a, 1800};
    host.current = a;
    scheduler->submit_decode(a, 1800, true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return host.held.size() == 1; }, WAIT_MS));
    // The viewer drops the entry and asks again before the first result is handled.
    scheduler->pending.erase(key);
    scheduler->foreground_full_futures.erase(key);
    scheduler->submit_decode(a, 1800, true);
    // The ticket tells two requests with an equal key apart; the key alone could not.
    const tsm::DecodeTicket second = scheduler->pending.at(key);
    scheduler->handle_completion(host.held.front());
    // The first result is a valid frame and is still shown. What it must not do is remove the
    // entries under its key, which now belong to the second ticket; otherwise the running request
    // would be forgotten and could be queued twice.
    EXPECT_EQ(host.decoded_count(a), 1);
    ASSERT_TRUE(scheduler->pending.contains(key));
    EXPECT_EQ(scheduler->pending.at(key), second);
    EXPECT_EQ(scheduler->foreground_full_futures.at(key), second);
}

TEST_F(DecodeSchedulerTest, BatchMemberDeletedMeanwhileIsNeitherEmittedNorDecoded)
{
    open_cache_holding_previews();
    start(false);
    const MediaValue a = photo("a.jpg");
    const MediaValue gone = photo("c.jpg");
    // Deleted after the cache was opened, so the name is still in the set the cache was given and
    // the file's absence comes to light only later.
    ASSERT_TRUE(QFile::remove(std::get<QString>(gone)));
    // Held: a lookup that is done before the submit returns is handled inside it.
    host.hold_completions = true;
    scheduler->submit_thumbnail_batch({a, gone}, true);
    // Each member has its own key in pending although the lookup is shared, so one card can be
    // recognised as queued without knowing its batch.
    EXPECT_EQ(scheduler->pending.size(), 2u);
    EXPECT_EQ(scheduler->pending_futures().size(), 1u) << "one future serves the whole batch";
    ASSERT_TRUE(QTest::qWaitFor([&] { return host.held.size() == 1; }, WAIT_MS));
    host.hold_completions = false;
    // Handing over the lookup splits the batch: a is a miss and goes on to a decoder, while the
    // vanished file drops out without being reported as a failure.
    scheduler->handle_completion(host.held.front());
    ASSERT_TRUE(wait_until_idle());
    EXPECT_EQ(host.decoded_count(a), 1);
    EXPECT_EQ(host.decoded_count(gone), 0);
    EXPECT_TRUE(host.failed.empty());
    EXPECT_TRUE(scheduler->visible_thumb_pending.empty());

    // A batch of vanished files alone starts no decode pool at all.
    scheduler->abandon_preview_decode_work();
    const MediaValue also_gone = photo("b.jpg");
    ASSERT_TRUE(QFile::remove(std::get<QString>(also_gone)));
    scheduler->submit_thumbnail_batch({also_gone}, true);
    ASSERT_TRUE(wait_until_idle());
    EXPECT_EQ(host.decoded_count(also_gone), 0);
    EXPECT_TRUE(host.failed.empty());
    EXPECT_EQ(scheduler->visible_thumb_decode_executor(), nullptr);
}

TEST_F(DecodeSchedulerTest, BatchSkipsRamHitsAndPendingKeys)
{
    start(false);
    host.hold_completions = true;
    const MediaValue a = photo("a.jpg");
    const MediaValue b = photo("b.jpg");
    const MediaValue c = photo("c.jpg");
    // Only the presence of the key matters, so a tiny frame is enough.
    host.ram.put(DecodeKey {a, THUMB_SIZE}, tsm::DecodedImage {a, QImage(4, 4, QImage::Format_RGB888), 4, 4});
    scheduler->submit_decode(b, THUMB_SIZE, false);
    scheduler->submit_thumbnail_batch({a, b, c});
    EXPECT_TRUE(host.decoded.empty()) << "a RAM hit in a batch is not emitted again";
    // The two entries are b, from the single request, and c. The batch adds neither a, which RAM
    // holds, nor b a second time.
    ASSERT_EQ(scheduler->pending.size(), 2u);
    // Different tickets show that b kept its own request and was not taken over by the batch.
    EXPECT_NE(scheduler->pending.at(DecodeKey {b, THUMB_SIZE}), scheduler->pending.at(DecodeKey {c, THUMB_SIZE}));
    const auto futures = scheduler->pending_futures();
    ASSERT_EQ(futures.size(), 2u);
    // Waiting on the future works although completions are held, because it resolves with the work
    // itself and not with the hand-over.
    EXPECT_TRUE(futures.front().wait_for(std::chrono::milliseconds(WAIT_MS)));
}

TEST_F(DecodeSchedulerTest, ThumbnailLookupOfAVanishedFileLeavesNoVisibleKey)
{
    open_cache_holding_previews();
    start(false);
    const MediaValue gone = photo("c.jpg");
    ASSERT_TRUE(QFile::remove(std::get<QString>(gone)));
    testing::internal::CaptureStderr();
    scheduler->submit_decode(gone, THUMB_SIZE, false, true);
    ASSERT_TRUE(wait_until_idle());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(scheduler->visible_thumb_pending.empty());
    EXPECT_TRUE(host.failed.empty());
    // A vanished file is neither a failure nor worth a log line: the lookup ends, the visible key
    // is released and no decoder starts.
    EXPECT_TRUE(log.empty()) << log;
    EXPECT_EQ(scheduler->visible_thumb_decode_executor(), nullptr);
}

TEST_F(DecodeSchedulerTest, ColdFolderCardsGoStraightToTheDecodersInBatchOrder)
{
    start(false);
    host.hold_completions = true;
    const MediaValue a = photo("a.jpg");
    const MediaValue b = photo("b.jpg");
    const MediaValue c = photo("c.jpg");
    // Nothing was ever stored for this folder, so a lookup could only miss and the scheduler
    // leaves it out.
    ASSERT_FALSE(host.cache->may_hold_preview(a));
    scheduler->submit_thumbnail_batch({b, a, c}, true);
    ASSERT_EQ(scheduler->pending.size(), 3u);
    // Ticket ids grow in the order of submission. The batch is given as b, a, c, so a scheduler
    // that sorted by name would fail here.
    const auto id = [&](const MediaValue& media) { return scheduler->pending.at(DecodeKey {media, THUMB_SIZE}).id; };
    EXPECT_LT(id(b), id(a));
    EXPECT_LT(id(a), id(c));
    EXPECT_EQ(scheduler->preview_decode_pending.size(), 3u) << "decoding without a lookup";
    EXPECT_EQ(scheduler->visible_thumb_pending.size(), 3u);
    // One refresh for the whole batch, not one per card.
    EXPECT_EQ(host.status_refreshes, 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return host.held.size() == 3; }, WAIT_MS));
    // The exchange takes the list out and leaves held empty, so the second wait counts only new
    // completions and the loop does not run over a vector that could grow.
    for (const tsm::SchedulerCompletion& completion : std::exchange(host.held, {})) {
        EXPECT_EQ(completion.kind, tsm::SchedulerCompletion::Kind::Decode);
        scheduler->handle_completion(completion);
    }
    EXPECT_EQ(host.decoded.size(), 3u);
    EXPECT_TRUE(scheduler->visible_thumb_pending.empty());
    ASSERT_EQ(host.writes.size(), 3u);

    // Once a card is stored it is looked up again; the others still go straight on.
    std::erase_if(host.writes, [&](const auto& write) { return !(write.first.path == b); });
    ASSERT_EQ(host.writes.size(), 1u);
    host.flush_writes();
    // Without this, both cards would be RAM hits and the batch would queue nothing.
    host.ram.clear();
    scheduler->submit_thumbnail_batch({a, b}, true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return host.held.size() == 2; }, WAIT_MS));
    // Sorted by kind because the lookup and the decode run independently and may finish in either
    // order.
    std::map<tsm::SchedulerCompletion::Kind, std::vector<MediaValue>> kinds;
    for (const tsm::SchedulerCompletion& completion : host.held)
        kinds[completion.kind] = completion.media;
    // In a cache that was empty when opened, each stored card is known by itself: b is looked up
    // while a still goes straight to decoding. This differs from the reopened cache, where any
    // thumbnail is looked up first.
    EXPECT_EQ(kinds[tsm::SchedulerCompletion::Kind::CacheBatch], std::vector<MediaValue> {b});
    EXPECT_EQ(kinds[tsm::SchedulerCompletion::Kind::Decode], std::vector<MediaValue> {a});
}

TEST_F(DecodeSchedulerTest, ColdFolderCardOfAVanishedFileIsDroppedSilently)
{
    start(true);
    const MediaValue a = photo("a.jpg");
    const MediaValue gone = photo("c.jpg");
    // The cold cache means no lookup comes before the decode, so this is a different route from
    // the vanished files above, here with worker processes. The missing file is put first to show
    // that it does not hold up those after it.
    ASSERT_TRUE(QFile::remove(std::get<QString>(gone)));
    testing::internal::CaptureStderr();
    scheduler->submit_thumbnail_batch({gone, a}, true);
    scheduler->submit_decode(photo("b.jpg"), THUMB_SIZE, false);
    ASSERT_TRUE(wait_until_idle());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(host.decoded_count(gone), 0);
    EXPECT_EQ(host.decoded_count(a), 1);
    EXPECT_EQ(host.decoded_count(photo("b.jpg")), 1);
    EXPECT_TRUE(host.failed.empty());
    EXPECT_TRUE(scheduler->visible_thumb_pending.empty());
    EXPECT_TRUE(scheduler->preview_decode_pending.empty());
    EXPECT_TRUE(log.empty()) << log;
}

TEST_F(DecodeSchedulerTest, BrokenFileIsLoggedAndReportedOnItsCard)
{
    start(true);
    const QString broken = photo("broken.jpg");
    tsm::test::write_file(broken, "not a jpeg at all");
    testing::internal::CaptureStderr();
    scheduler->submit_decode(broken, THUMB_SIZE, false);
    ASSERT_TRUE(wait_until_idle());
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(host.failed.size(), 1u);
    EXPECT_EQ(host.failed.front().first, MediaValue(broken));
    EXPECT_FALSE(host.failed.front().second.isEmpty());
    // An expected failure is one line naming the file and the reason, without a report or stack.
    EXPECT_EQ(QString::fromStdString(log),
        "Не удалось декодировать файл: " + broken + ": " + host.failed.front().second.trimmed().replace('\n', ' ')
            + "\n");
    EXPECT_TRUE(host.writes.empty());
}

TEST_F(DecodeSchedulerTest, WorkerPixelsArriveConvertedAndTheGuiThreadOnlyTakesTheFrame)
{
    open_cache_holding_previews();
    start(true);
    host.hold_completions = true;
    const MediaValue a = photo("a.jpg");
    scheduler->submit_decode(a, THUMB_SIZE, false, true);
    // The folder cache's lookup comes first and misses; its hand-over starts the decode.
    ASSERT_TRUE(QTest::qWaitFor([&] { return host.held.size() == 1; }, WAIT_MS));
    ASSERT_EQ(host.held.front().kind, tsm::SchedulerCompletion::Kind::Cache);
    EXPECT_EQ(host.held.front().outcome, nullptr) << "only decodes carry pixels";
    // Emptying held here lets the next wait for a size of 1 mean the decode and not the lookup
    // again.
    scheduler->handle_completion(std::exchange(host.held, {}).front());
    ASSERT_TRUE(QTest::qWaitFor([&] { return host.held.size() == 1; }, WAIT_MS));
    // The host counts only completions that carry an outcome, so the lookup adds nothing. It
    // counts before passing the completion on, so the number is already settled once the
    // completion is held.
    EXPECT_EQ(host.prepared_off_gui_thread, 1) << "converted on the thread that read the worker's reply";
    const tsm::SchedulerCompletion completion = host.held.front();
    ASSERT_EQ(completion.kind, tsm::SchedulerCompletion::Kind::Decode);
    ASSERT_NE(completion.outcome, nullptr);
    ASSERT_FALSE(completion.outcome->error);
    ASSERT_TRUE(completion.outcome->pixels.has_value());
    // The same decode done directly in this process serves as the reference for the worker's
    // pixels.
    const tsm::DecodedImage expected = tsm::pixel_to_decoded(tsm::decode_pixels(a, THUMB_SIZE));
    EXPECT_EQ(completion.outcome->frame.image, expected.image);
    EXPECT_EQ(completion.outcome->frame.image.format(), QImage::Format_RGB888);

    scheduler->handle_completion(completion);
    ASSERT_EQ(host.decoded_count(a), 1);
    // Copies of a QImage that share data have the same cacheKey, while a freshly converted image
    // gets another one. Comparing keys therefore proves identity, where comparing pixels would
    // also accept a second conversion.
    EXPECT_EQ(host.decoded.back().first.image.cacheKey(), completion.outcome->frame.image.cacheKey())
        << "the GUI thread shows the prepared frame, not a second conversion";
    ASSERT_EQ(host.writes.size(), 1u);
    EXPECT_EQ(host.writes.front().first.pixels, completion.outcome->pixels->pixels);
}

TEST_F(DecodeSchedulerTest, CardsOnScreenArriveWithTheirCardImageScaledAhead)
{
    start(true);
    // Shared by the whole process rather than owned by the fixture, so the box set here outlives
    // the test unless it is reset at the end.
    tsm::PreparedCardImages& cards = tsm::prepared_card_images();
    const QSize box(200, 133);
    // Must come before the submissions, as the images are scaled for the box while the frames are
    // being prepared.
    cards.set_box(box, 1.0);
    const MediaValue a = photo("a.jpg");
    const MediaValue b = photo("b.jpg");
    const MediaValue c = photo("c.jpg");
    // Decoded for a card on screen, and from the folder cache on the next visit.
    scheduler->submit_thumbnail_batch({a}, true);
    // Decoded for the sweep over the folder: no card image.
    scheduler->submit_thumbnail_batch({b}, false);
    ASSERT_TRUE(wait_until_idle());
    ASSERT_EQ(host.decoded.size(), 2u);
    // Searches by path because frames arrive in any order; a null image means that no frame came
    // for this media.
    const auto frame_of = [&](const MediaValue& media) {
        for (const auto& [frame, size] : host.decoded)
            if (frame.path == media)
                return frame.image;
        return QImage();
    };
    const QImage decoded_a = frame_of(a);
    // The single entry belongs to a. The frame of b was decoded too, but without the visible flag.
    EXPECT_EQ(cards.size(), 1u);
    EXPECT_TRUE(cards.take(decoded_a.cacheKey(), tsm::card_image_device_size(decoded_a.size(), box, 1.0)));

    // Stores a's preview so that the next batch covers both sources at once: a comes from the
    // folder cache and c from a decoder.
    host.flush_writes();
    host.ram.clear();
    // Otherwise frame_of would find a's earlier frame, whose cacheKey does not belong to the image
    // prepared this time.
    host.decoded.clear();
    scheduler->submit_thumbnail_batch({a, c}, true);
    ASSERT_TRUE(wait_until_idle());
    for (const MediaValue& media : {a, c}) {
        const QImage image = frame_of(media);
        ASSERT_FALSE(image.isNull());
        EXPECT_TRUE(cards.take(image.cacheKey(), tsm::card_image_device_size(image.size(), box, 1.0)))
            << tsm::media_name(media).toStdString();
    }
    // take() removes what it returns, so zero shows that no image was prepared beyond the two that
    // were claimed.
    EXPECT_EQ(cards.size(), 0u);
    // An empty box undoes the setting for the tests that follow in this process.
    cards.set_box(QSize(), 1.0);
}

TEST(DecodeOutcome, PreparedOnAnotherThreadIsTheSameImage)
{
    struct Case {
        const char* name;
        int width, height;
    };
    // Odd widths pad RGB888 rows; portrait and landscape frames, a single pixel and a single row.
    const Case cases[] {{"landscape", 256, 171}, {"portrait", 171, 256}, {"odd width", 255, 7}, {"pixel", 1, 1},
                        {"row", 256, 1}, {"column", 1, 256}};
    for (const Case& shape : cases) {
        tsm::PixelImage frame;
        frame.path = QStringLiteral("/p/%1.jpg").arg(shape.name);
        frame.width = shape.width;
        frame.height = shape.height;
        // The cast comes first so that the product is computed in qsizetype and not in int.
        frame.pixels.resize(qsizetype(shape.width) * shape.height * 4);
        for (qsizetype i = 0; i < frame.pixels.size(); ++i)
            frame.pixels[i] = char((i * 37 + i / 4) & 0xff);  // alpha varies too
        tsm::Promise<QVariant> promise;
        // Joining at once keeps the steps in sequence while each still runs on a thread of its
        // own, and makes the result visible to this thread without a lock.
        std::thread([&] { promise.set_result(tsm::pixel_image_to_pool(frame)); }).join();
        tsm::DecodeOutcome outcome;
        std::thread([&] { outcome = tsm::prepare_decode_outcome(promise.future(), frame.path); }).join();
        const tsm::DecodedImage direct = tsm::pixel_to_decoded(frame);
        ASSERT_FALSE(outcome.error) << shape.name;
        EXPECT_EQ(outcome.frame.path, frame.path) << shape.name;
        EXPECT_EQ(outcome.frame.width, shape.width) << shape.name;
        EXPECT_EQ(outcome.frame.height, shape.height) << shape.name;
        EXPECT_EQ(outcome.frame.image, direct.image) << shape.name;
        ASSERT_TRUE(outcome.pixels.has_value());
        // The raw bytes come through unchanged, alpha included, next to the RGB frame made from
        // them.
        EXPECT_EQ(outcome.pixels->pixels, frame.pixels) << shape.name;
    }

    // A reply that claims more pixels than it carries is an error, not a frame.
    tsm::PixelImage short_frame;
    // The claimed 64 x 64 needs 64 * 64 * 4 = 16384 bytes, but the reply carries 100. The frame
    // must be refused before any row is read beyond the data.
    short_frame.width = 64;
    short_frame.height = 64;
    short_frame.pixels = QByteArray(100, '\0');
    tsm::Promise<QVariant> lying;
    lying.set_result(tsm::pixel_image_to_pool(short_frame));
    const tsm::DecodeOutcome refused = tsm::prepare_decode_outcome(lying.future(), QStringLiteral("/p/x.jpg"));
    EXPECT_TRUE(refused.error);
    EXPECT_FALSE(refused.pixels.has_value());

    tsm::Promise<QVariant> failed;
    // An exception stored in the future turns up as the outcome's error and is not thrown at the
    // caller, which would otherwise have to catch it on a pool thread.
    failed.set_exception(std::make_exception_ptr(tsm::DecodeError(tsm::DecodeError::Kind::Value, "bad")));
    const tsm::DecodeOutcome error = tsm::prepare_decode_outcome(failed.future(), QStringLiteral("/p/x.jpg"));
    EXPECT_TRUE(error.error);
    EXPECT_FALSE(error.pixels.has_value());
}

// A card reply carries rows ready for display plus a JPEG for the folder cache, in place of the
// raw four-byte pixels of the test above.
TEST(DecodeOutcome, CardFramesAreTakenAsTheyCameAndCheckedAgainstTheirSize)
{
    struct Case {
        const char* name;
        int width, height;
    };
    const Case cases[] {{"landscape", 256, 171}, {"portrait", 171, 256}, {"odd width", 255, 7}, {"pixel", 1, 1}};
    for (const Case& shape : cases) {
        tsm::PixelImage frame;
        frame.path = QStringLiteral("/p/%1.jpg").arg(shape.name);
        frame.width = shape.width;
        frame.height = shape.height;
        // Arbitrary but distinct numbers, so that a lost or swapped field shows in the checks
        // below.
        frame.source_size = 1234;
        frame.source_mtime_ns = 5678;
        frame.pixels.resize(qsizetype(shape.width) * shape.height * 4);
        for (qsizetype i = 0; i < frame.pixels.size(); ++i)
            frame.pixels[i] = char((i * 37 + i / 4) & 0xff);
        tsm::Promise<QVariant> promise;
        std::thread([&] { promise.set_result(tsm::card_frame_to_pool(frame)); }).join();
        tsm::DecodeOutcome outcome;
        std::thread([&] { outcome = tsm::prepare_decode_outcome(promise.future(), frame.path); }).join();
        ASSERT_FALSE(outcome.error) << shape.name;
        EXPECT_EQ(outcome.frame.image, tsm::pixel_to_decoded(frame).image) << shape.name;
        EXPECT_EQ(QSize(outcome.frame.width, outcome.frame.height), QSize(shape.width, shape.height));
        ASSERT_TRUE(outcome.pixels.has_value());
        // No raw pixels are kept for a card: the finished JPEG takes their place for the cache
        // write, so nothing has to be encoded again.
        EXPECT_TRUE(outcome.pixels->pixels.isEmpty());
        EXPECT_EQ(outcome.pixels->cache_jpeg, tsm::detail::encode_preview_jpeg(frame, tsm::DISK_JPEG_QUALITY));
        EXPECT_EQ(outcome.pixels->source_size, 1234);
        EXPECT_EQ(outcome.pixels->source_mtime_ns, 5678);
    }

    // Replies whose rows or JPEG do not fit the size they claim are errors, not frames.
    tsm::PixelImage frame {QStringLiteral("/p/x.jpg"), QByteArray(64 * 48 * 4, char(120)), 64, 48};
    const QVariantMap good = tsm::card_frame_to_pool(frame).toMap();
    // A consistent 48 x 48 frame. Its JPEG is perfectly readable, so the reply that borrows it can
    // be refused only by comparing its dimensions with the claimed 64 x 48.
    tsm::PixelImage other = frame;
    other.width = 48;
    other.pixels.resize(48 * 48 * 4);
    // Each entry spoils one aspect of a good reply. For the huge one, 2^30 * 2^30 is 2^60 pixels,
    // a product that would wrap to 0 in 32 bits and so seem to need no data.
    const std::pair<const char*, std::function<void(QVariantMap&)>> lies[] {
        {"short rows", [](QVariantMap& map) { map["card"] = map["card"].toByteArray().chopped(4); }},
        {"unpadded rows", [](QVariantMap& map) { map["width"] = 63; }},
        {"no jpeg", [](QVariantMap& map) { map.remove("jpeg"); }},
        {"garbage jpeg", [](QVariantMap& map) { map["jpeg"] = QByteArray("\xff\xd8 not a picture"); }},
        {"jpeg of another size",
            [&](QVariantMap& map) { map["jpeg"] = tsm::detail::encode_preview_jpeg(other, tsm::DISK_JPEG_QUALITY); }},
        {"no width", [](QVariantMap& map) { map["width"] = 0; }},
        {"huge", [](QVariantMap& map) { map["width"] = 1 << 30; map["height"] = 1 << 30; }},
    };
    for (const auto& [name, lie] : lies) {
        // A fresh copy for each case, so one lie does not carry over into the next; QVariantMap
        // detaches on the first change.
        QVariantMap reply = good;
        lie(reply);
        tsm::Promise<QVariant> lying;
        lying.set_result(reply);
        const tsm::DecodeOutcome refused = tsm::prepare_decode_outcome(lying.future(), frame.path);
        EXPECT_TRUE(refused.error) << name;
        // No pixels beside the error, so there is nothing that could be written to the folder
        // cache by mistake.
        EXPECT_FALSE(refused.pixels.has_value()) << name;
    }
}

TEST_F(DecodeSchedulerTest, DeadWorkerFailsItsTaskAndIsReplaced)
{
    start(true);
    const QString crash = photo("crash-worker.jpg");
    // A valid photo, so the only thing that brings the worker down is its name.
    write_jpeg(crash);
    testing::internal::CaptureStderr();
    scheduler->submit_decode(crash, 1800, true, true);
    ASSERT_TRUE(wait_until_idle());
    // Ends the capture and discards the text; what is logged about a dead worker is not part of
    // this test.
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(host.failed.size(), 1u);
    EXPECT_EQ(host.failed.front().first, MediaValue(crash));
    // The same pool serves the next request with a fresh worker.
    const auto pool = scheduler->visible_thumb_decode_executor();
    scheduler->submit_decode(photo("a.jpg"), 1800, true, true);
    ASSERT_TRUE(wait_until_idle());
    // The same executor object shows that the loss of a worker does not cost the whole pool.
    EXPECT_EQ(scheduler->visible_thumb_decode_executor(), pool);
    EXPECT_EQ(host.decoded_count(photo("a.jpg")), 1);
}

TEST_F(DecodeSchedulerTest, WorkersAreReusedAndBoundedPerPool)
{
    start(true);
    std::vector<MediaValue> batch;
    // Twelve files are more than the pool's five workers, so some worker has to take several
    // tasks.
    for (int i = 0; i < 12; ++i) {
        const QString path = photo(QString("p%1.jpg").arg(i));
        write_jpeg(path, 600, 400);
        batch.push_back(path);
    }
    scheduler->submit_thumbnail_batch(batch);
    ASSERT_TRUE(wait_until_idle());
    EXPECT_EQ(host.decoded.size(), batch.size());
    const auto background = std::dynamic_pointer_cast<tsm::ProcessPool>(scheduler->background_decode_executor());
    ASSERT_NE(background, nullptr);
    // May hold fewer than five, since a quick worker can empty the queue before the others have
    // started.
    const QList<qint64> first_round = background->worker_pids();
    EXPECT_GE(first_round.size(), 1);
    EXPECT_LE(first_round.size(), 5);

    // Nothing was written back, so the second round decodes again, in the same workers.
    host.ram.clear();
    host.writes.clear();
    scheduler->submit_thumbnail_batch(batch);
    ASSERT_TRUE(wait_until_idle());
    EXPECT_EQ(host.decoded.size(), 2 * batch.size());
    // A feeding thread that found the queue empty in the first round starts its worker only now;
    // every worker of the first round serves again and the pool stays within its five.
    const QList<qint64> second_round = background->worker_pids();
    EXPECT_LE(second_round.size(), 5);
    for (const qint64 pid : first_round)
        EXPECT_TRUE(second_round.contains(pid)) << "a worker of the first round was replaced";
    // With all five present in the first round there is no room for a late starter, so both rounds
    // must show exactly the same processes.
    if (first_round.size() == 5) {
        for (const qint64 pid : second_round)
            EXPECT_TRUE(first_round.contains(pid)) << "a new worker was started for the second round";
    }
}

TEST_F(DecodeSchedulerTest, VideoMissReachesTheThumbnailerOnlyWhileTheTabIsVisible)
{
    const QString video_dir = QFileInfo(tsm::test::sample("video/photoprism_isom-avc1.mp4")).absolutePath();
    host.folder = video_dir;
    // The fixture's cache belongs to the photo folder; the video needs one opened for its own
    // folder, which the host must name as the current one.
    host.cache->close();
    open_cache(video_dir);
    tsm::VideoThumbnailer thumbnailer;
    host.thumbnailer = &thumbnailer;
    start(false);
    const MediaValue video = tsm::test::sample("video/photoprism_isom-avc1.mp4");

    // The lookup still runs for a hidden tab. Only its miss ends there, with the visible key
    // released and nothing passed to the thumbnailer.
    host.active = false;
    scheduler->submit_video_thumbnail(video, true);
    ASSERT_TRUE(wait_until_idle());
    EXPECT_FALSE(thumbnailer.has_pending());
    EXPECT_TRUE(scheduler->visible_thumb_pending.empty());

    host.active = true;
    scheduler->submit_video_thumbnail(video, false);
    ASSERT_TRUE(wait_until_idle());
    // The scheduler is already idle at this point: after the hand-over the work is counted by the
    // thumbnailer and no longer in pending.
    EXPECT_TRUE(thumbnailer.has_pending());
    thumbnailer.cancel();

    // A card image in RAM is answered at once.
    host.ram.thumbnail_put(video, QImage(320, 180, QImage::Format_ARGB32));
    scheduler->submit_video_thumbnail(video, false);
    // A single frame in total: neither of the earlier requests emitted anything.
    ASSERT_EQ(host.decoded.size(), 1u);
    EXPECT_EQ(host.decoded.front().first.width, 320);
    EXPECT_EQ(host.decoded.front().first.image.format(), QImage::Format_RGB888);
}

TEST_F(DecodeSchedulerTest, CancelPendingDropsQueuedWork)
{
    open_cache_holding_previews();
    start(false);
    host.hold_completions = true;
    scheduler->submit_thumbnail_batch({photo("a.jpg"), photo("b.jpg")}, true);
    scheduler->submit_decode(photo("c.jpg"), 1800, false);
    const auto futures = scheduler->pending_futures();
    // One future for the lookup shared by the two cards and one for the single decode.
    ASSERT_EQ(futures.size(), 2u);
    scheduler->cancel_pending();
    EXPECT_TRUE(scheduler->pending.empty());
    EXPECT_TRUE(scheduler->visible_thumb_pending.empty());
    // Cancelling must not leave a future unresolved: whether the work was dropped or had already
    // begun, a waiter gets an answer.
    for (const auto& future : futures)
        EXPECT_TRUE(future.wait_for(std::chrono::milliseconds(WAIT_MS)));
    // Both completions still arrive after the cancel, so the scheduler has to recognise them as no
    // longer wanted.
    ASSERT_TRUE(QTest::qWaitFor([&] { return host.held.size() == 2; }, WAIT_MS));
    for (const auto& completion : host.held)
        scheduler->handle_completion(completion);
    EXPECT_TRUE(host.decoded.empty()) << "a cancelled or stale completion was applied";
    EXPECT_TRUE(scheduler->pending.empty());
}

TEST_F(DecodeSchedulerTest, AbandonedPoolsAreReplacedAndTheirOldResultsDropped)
{
    start(true);
    host.hold_completions = true;
    const MediaValue a = photo("a.jpg");
    scheduler->submit_decode(a, 1800, false);
    // Holding this pointer keeps the old pool object alive, so the new pool cannot be given the
    // same address and the comparison below is meaningful.
    const auto old_pool = scheduler->background_decode_executor();
    ASSERT_NE(old_pool, nullptr);
    scheduler->abandon_preview_decode_work();
    EXPECT_EQ(scheduler->background_decode_executor(), nullptr);

    // The tab moves to another folder; the old decode's result must not land there.
    QTemporaryDir other;
    host.folder = other.path();
    ++host.generation;
    write_jpeg(QDir(other.path()).filePath("d.jpg"));
    open_cache(other.path());
    // The old decode may not have been delivered yet. If it arrives later it goes straight to the
    // scheduler, and the loop below covers the case where it was already held.
    host.hold_completions = false;
    for (const auto& completion : host.held)
        scheduler->handle_completion(completion);
    const MediaValue d = QDir(other.path()).filePath("d.jpg");
    scheduler->submit_decode(d, 1800, false);
    const auto new_pool = scheduler->background_decode_executor();
    EXPECT_NE(new_pool, nullptr);
    EXPECT_NE(new_pool, old_pool);
    ASSERT_TRUE(QTest::qWaitFor([&] { return host.decoded_count(d) == 1 && scheduler->pending.empty(); }, WAIT_MS));
    // The order matters: first the old pool's threads finish, then the event loop delivers
    // whatever they queued. Only after both does a count of zero prove that the late result was
    // dropped and not merely still on its way.
    tsm::wait_for_retired_executors();
    QCoreApplication::processEvents();
    EXPECT_EQ(host.decoded_count(a), 0);
    // Done here and not left to TearDown, because the temporary folder of this test is removed
    // when its body ends.
    host.scheduler = nullptr;
    scheduler.reset();
}

TEST_F(DecodeSchedulerTest, AfterShutdownNothingIsQueued)
{
    start(false);
    scheduler->submit_decode(photo("a.jpg"), 1800, false);
    scheduler->shutdown();
    EXPECT_TRUE(scheduler->pending.empty());
    // The host reports that it is closing, as a tab does on its way out; each of the three ways to
    // submit has to respect that.
    host.closing_flag = true;
    scheduler->submit_decode(photo("b.jpg"), 1800, false);
    scheduler->submit_thumbnail_batch({photo("b.jpg")});
    scheduler->submit_video_thumbnail(photo("b.jpg"), false);
    EXPECT_TRUE(scheduler->pending.empty());
    // Covers both halves: the pool of the first decode is gone after the shutdown, and the later
    // submissions did not create a new one.
    EXPECT_EQ(scheduler->background_decode_executor(), nullptr);
}

} // namespace
