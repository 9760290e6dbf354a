#pragma once

#include "imaging/canon_burst.h"
#include "imaging/decode_cache.h"
#include "imaging/imaging.h"
#include "shell/constants.h"
#include "shell/executor.h"
#include "shell/process_pool.h"

#include <QMetaType>
#include <QString>
#include <QVariant>

#include <exception>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// A tab's decode queue: RAM cache first, then the folder cache on lookup threads, then the
// decoders in spawned worker processes. The current photo, the visible cards and the sweep over
// the folder each have their own pools, so that none of them waits behind another.
namespace tsm {

class FolderCache;
class ProcessPool;
class ThreadPoolExecutor;
class VideoThumbnailer;

// Every piece of scheduled work ends in one of these. Lookups carry a PreviewLookup, decodes the
// process-pool form of a frame (imaging_tasks.h).
using DecodeFuture = Future<QVariant>;

// A future with an identity, so that a completion removes only the entries it recorded itself
// (other code may cancel futures and replace entries meanwhile). Ids rise with each submission.
struct DecodeTicket {
    quint64 id = 0;
    DecodeFuture future;
    friend bool operator==(const DecodeTicket& a, const DecodeTicket& b) { return a.id == b.id; }
};

// What a folder-cache lookup found: nothing or one frame for a single lookup, the hits of a batch;
// and the members of a batch that missed and are no longer files (asked on the lookup thread, so
// that the GUI thread never waits on the disk for them).
struct PreviewLookup {
    std::vector<DecodedImage> frames;
    std::vector<MediaValue> gone;
};

// A finished decode as the GUI thread takes it: the frame to show and the pixels for the folder
// cache's write-behind (a thumbnail's as its cache JPEG, without the pixels), or the error the
// decode ended with.
struct DecodeOutcome {
    std::optional<PixelImage> pixels;
    DecodedImage frame;
    std::exception_ptr error;
};

// Reads a finished decode's result and converts its pixels to the frame the grid shows, and with
// prepare_card scales the card image ahead (prepared_card_images). Runs on the thread that
// finished the decode, so that the GUI thread never converts pixels itself.
DecodeOutcome prepare_decode_outcome(const DecodeFuture& future, const MediaValue& media, bool prepare_card = false);

// What a pool's completion hook posts to the GUI thread.
struct SchedulerCompletion {
    enum class Kind { Cache, CacheBatch, Video, Decode };
    Kind kind = Kind::Cache;
    // One media value, or the batch in submission order.
    std::vector<MediaValue> media;
    int size = THUMB_SIZE;
    bool full_priority = false;
    bool visible_priority = false;
    // The host's directory generation when the work was submitted.
    int directory_generation = 0;
    DecodeTicket ticket;
    // Decodes: the outcome, prepared by the completion hook; null when it was not (made on arrival).
    std::shared_ptr<const DecodeOutcome> outcome;
};

// What the scheduler needs of the tab that owns it (the workspace implements it).
//
// Thread contract: emit_scheduler_finished may be called on any thread (a pool thread, or the GUI
// thread when a future had already finished); it must only emit the bridge's schedulerFinished,
// connected with Qt's automatic connection to a handler that calls handle_completion. Everything
// else is called on the GUI thread.
class DecodeHost {
public:
    virtual ~DecodeHost() = default;

    // The tab is shutting down.
    virtual bool closing() const = 0;
    // Raised on every folder load.
    virtual int directory_generation() const = 0;
    // The folder shown.
    virtual QString current_dir() const = 0;
    // The current photo, if any.
    virtual std::optional<MediaValue> current_path() const = 0;
    // The tab is visible.
    virtual bool workspace_active() const = 0;
    // The cache database of the shown folder, or null. Shared: lookups may still be reading it
    // after the tab has moved on.
    virtual std::shared_ptr<FolderCache> folder_cache() const = 0;
    virtual DecodeCache& decode_cache() = 0;
    // May be null: video misses are then left alone.
    virtual VideoThumbnailer* video_thumbnailer() = 0;

    // The bridge's signals.
    virtual void emit_decoded(const DecodedImage& image, int size) = 0;
    virtual void emit_failed(const MediaValue& media, const QString& message) = 0;
    virtual void emit_scheduler_finished(const SchedulerCompletion& completion) = 0;

    // Buffers a thumbnail decoded in a process for the batched write-behind into that cache.
    virtual void queue_preview_cache_write(const std::shared_ptr<FolderCache>& cache, const PixelImage& image,
                                           int size) = 0;
    // Asks for a deferred refresh of the status panel.
    virtual void schedule_status_refresh() = 0;
};

// A tab's thumbnail pool size: the given floor (VISIBLE_THUMB_DECODE_WORKERS for the visible cards,
// BACKGROUND_DECODE_WORKERS for the sweep), or one worker fewer than the machine has cores when
// that is more, so that either keeps every core busy while it has work. The sweep's workers run
// at the lowered priority, so the visible cards and the interface still come first.
int thumbnail_decode_workers(int floor);

// Thread contract: every member is called on the GUI thread, and the public pending maps are read
// and changed there only. Pool threads run folder-cache reads and decodes, and the completion hooks,
// which only call DecodeHost::emit_scheduler_finished. Destroy the scheduler before the host's
// bridge: from then on late completions of retired pools are dropped.
class DecodeScheduler {
public:
    DecodeScheduler(DecodeHost& host, int thumb_size = THUMB_SIZE, int original_size = ORIGINAL_SIZE,
                    int current_workers = CURRENT_DECODE_WORKERS, int background_workers = BACKGROUND_DECODE_WORKERS,
                    int visible_thumb_workers = VISIBLE_THUMB_DECODE_WORKERS,
                    int visible_thumb_lookup_workers = VISIBLE_THUMB_LOOKUP_WORKERS, bool use_processes = true);
    ~DecodeScheduler();

    DecodeScheduler(const DecodeScheduler&) = delete;
    DecodeScheduler& operator=(const DecodeScheduler&) = delete;

    // A frame of one media value: from RAM at once, else looked up (thumbnails) or decoded.
    void submit_decode(const MediaValue& media, int size, bool full_priority, bool visible_priority = false);
    // Card thumbnails of up to a feed batch, looked up in one query; misses go on to the pools.
    void submit_thumbnail_batch(const std::vector<MediaValue>& media, bool visible_priority = false);
    // A video's card image: RAM, then folder cache, then the host's video thumbnailer.
    void submit_video_thumbnail(const MediaValue& media, bool visible_priority);

    // Called by the host's schedulerFinished handler on the GUI thread.
    void handle_completion(const SchedulerCompletion& completion);
    // The same for the completion as the bridge carries it; other values are ignored.
    void handle_completion(const QVariant& completion);

    // Retires the decode pools without waiting; the next decode starts fresh ones.
    void abandon_preview_decode_work();
    // Forgets all pending work and cancels what has not started.
    void cancel_pending();
    // The distinct futures of pending, in the order first recorded.
    std::vector<DecodeFuture> pending_futures() const;
    // Cancels pending work and retires every pool; later submissions are ignored.
    void shutdown();

    // The decode pools that exist now (null before first use and after abandoning), for the
    // owner's diagnostics and tests.
    std::shared_ptr<Executor> current_decode_executor() const;
    std::shared_ptr<Executor> background_decode_executor() const;
    std::shared_ptr<Executor> visible_thumb_decode_executor() const;

    // Pending state, read and trimmed by the grid feed, the status panel and the viewer.
    std::unordered_map<DecodeKey, DecodeTicket> pending;
    std::unordered_map<DecodeKey, DecodeTicket> foreground_full_futures;
    std::unordered_set<DecodeKey> visible_thumb_pending;
    std::unordered_set<MediaValue> preview_decode_pending;

    class DecodePool;
    struct CompletionRelay;

private:
    void submit_process_decode(const MediaValue& media, int size, bool full_priority, bool visible_priority);
    // The folder cache to queue the key's work against; null when it is pending, the scheduler is
    // shut down or the tab has no folder cache.
    std::shared_ptr<FolderCache> cache_for_new_work(const DecodeKey& key) const;
    void submit_lookup(SchedulerCompletion completion, const std::shared_ptr<FolderCache>& cache);
    // The pool in `slot`, started on first use.
    DecodePool& decode_pool(std::shared_ptr<DecodePool>& slot, int workers, const char* name, bool background = false);
    DecodeTicket next_ticket(DecodeFuture future);
    void post_when_done(SchedulerCompletion completion);

    void on_cache(const SchedulerCompletion& completion);
    void on_cache_batch(const SchedulerCompletion& completion);
    void on_video(const SchedulerCompletion& completion);
    void on_decode(const SchedulerCompletion& completion);
    bool stale(const SchedulerCompletion& completion) const;
    bool owns(const std::unordered_map<DecodeKey, DecodeTicket>& map, const DecodeKey& key,
              const DecodeTicket& ticket) const;
    void forget(std::unordered_map<DecodeKey, DecodeTicket>& map, const DecodeKey& key, const DecodeTicket& ticket);
    // Drops the key's pending entry when this ticket still owns it. A cancelled or superseded
    // lookup owns nothing and must start no decode.
    bool take_ownership(const DecodeKey& key, const DecodeTicket& ticket);
    // Clears the visible and preview marks of a key that no newer work holds.
    void release_if_idle(const DecodeKey& key);
    void store_and_emit(const DecodeKey& key, DecodedImage frame);

    DecodeHost& host_;
    int thumb_size_;
    int original_size_;
    int current_workers_;
    int background_workers_;
    int visible_thumb_workers_;
    bool use_processes_;
    // The decode pools' options; nothing when they are thread pools.
    std::optional<PoolOptions> pool_options_;
    bool shut_down_ = false;
    quint64 last_ticket_id_ = 0;
    std::shared_ptr<CompletionRelay> relay_;
    std::shared_ptr<ThreadPoolExecutor> background_cache_lookup_executor_;
    std::shared_ptr<ThreadPoolExecutor> visible_thumb_cache_lookup_executor_;
    std::shared_ptr<DecodePool> current_decode_executor_;
    std::shared_ptr<DecodePool> background_decode_executor_;
    std::shared_ptr<DecodePool> visible_thumb_decode_executor_;
};

} // namespace tsm

Q_DECLARE_METATYPE(tsm::SchedulerCompletion)
Q_DECLARE_METATYPE(tsm::PreviewLookup)
