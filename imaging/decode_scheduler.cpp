/*
 * Finds a picture for each request in the cheapest place that has it: the RAM cache, then the
 * folder cache through a lookup thread pool, then a decode pool, or the video thumbnailer for a
 * video. Accepted work gets a ticket, kept in the pending map under its media and size. When its
 * future finishes, a completion travels through the relay to the host and comes back through
 * handle_completion. The handlers there drop cancelled or outdated answers, show hits and turn
 * image misses into decodes. Bookkeeping must be in place before a completion hook is attached,
 * because a finished future runs the hook at once.
 */
#include "imaging/decode_scheduler.h"

#include "imaging/cache.h"
#include "imaging/imaging_tasks.h"
#include "imaging/video_thumbnailer.h"
#include "shell/error_log.h"
#include "shell/process_pool.h"
#include "shell/startup_gate.h"
#include "shell/task_lifecycle.h"

#include <QDir>
#include <QFileInfo>
#include <QThread>

#include <algorithm>
#include <mutex>
#include <utility>

namespace tsm {

namespace {

// Log prefixes: the media text is appended directly, hence the trailing space in each.
const QString CACHE_READ_FAILED = QStringLiteral("Не удалось прочитать кэш превью: ");
const QString VIDEO_PREVIEW_FAILED = QStringLiteral("Не удалось получить превью видео: ");
const QString DECODE_FAILED = QStringLiteral("Не удалось декодировать файл: ");

// The decoders as the thread pools run them when no processes are used: same functions, same
// result form as a worker's, errors thrown.
QVariant decode_in_thread(const QString& task, const MediaValue& media, int size, bool card)
{
    // The card form carries two pictures, one to show and one to store. prepare_decode_outcome
    // tells the forms apart by testing the result itself, so no flag has to travel with it.
    const auto handed_over = [card](const PixelImage& frame) {
        return card ? card_frame_to_pool(frame) : pixel_image_to_pool(frame);
    };
    // The original task ignores size. A name that matches neither test here runs the plain sized
    // decode.
    if (task == QLatin1String(DECODE_ORIGINAL_PIXELS_TASK))
        return handed_over(decode_original_pixels(media));
    if (task == QLatin1String(DECODE_THUMBNAIL_PIXELS_TASK))
        return handed_over(decode_thumbnail_pixels(media, size));
    return handed_over(decode_pixels(media, size));
}

// A file that vanished between the scan and the lookup is not a broken cache: say so by kind.
std::optional<DecodedImage> load_preview(FolderCache& cache, const MediaValue& media, int size)
{
    // Existence is checked only after a stamp error. If the file is still there, the first
    // exception goes on unchanged and on_cache or on_video logs it.
    try {
        return cache.load(media, size);
    } catch (const FileStampError& error) {
        if (!QFileInfo::exists(media_file_path(media)))
            throw DecodeError(DecodeError::Kind::FileNotFound, QString::fromUtf8(error.what()));
        throw;
    }
}

// Cards on screen get their card image scaled here too: they are painted next.
QVariant lookup_one(const std::shared_ptr<FolderCache>& cache, const MediaValue& media, int size, bool prepare_cards)
{
    // A miss is an answer without frames, not an error. The gone list stays empty on this road: a
    // vanished file travels as a FileNotFound error instead.
    PreviewLookup found;
    if (auto frame = load_preview(*cache, media, size)) {
        if (prepare_cards)
            prepared_card_images().prepare(frame->image);
        // The move comes after the card preparation, which still reads the frame's image.
        found.frames.push_back(std::move(*frame));
    }
    return QVariant::fromValue(std::move(found));
}

// One cache call answers the whole batch, and each file ends in one of three states. With A
// cached, B deleted and C merely uncached, frames holds A, gone holds B, and C is in neither list,
// which on_cache_batch takes as a miss to decode.
QVariant lookup_batch(const std::shared_ptr<FolderCache>& cache, const std::vector<MediaValue>& media, int size,
                      bool prepare_cards)
{
    const auto hits = cache->load_batch(media, size);
    PreviewLookup found;
    for (const MediaValue& value : media) {
        if (const auto hit = hits.find(value); hit != hits.end()) {
            if (prepare_cards)
                prepared_card_images().prepare(hit->second.image);
            // Copied rather than moved, because hits is const and a repeated value in media would
            // look up the same entry again.
            found.frames.push_back(hit->second);
        } else if (!QFileInfo(media_file_path(value)).isFile()) {
            found.gone.push_back(value);
        }
    }
    return QVariant::fromValue(std::move(found));
}

// Rethrowing is the way to get the type back out of an exception_ptr. The pointer must not be
// null, so callers test it first.
bool is_file_not_found(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const DecodeError& decode_error) {
        return decode_error.kind() == DecodeError::Kind::FileNotFound;
    } catch (...) {
        return false;
    }
}

// DecodeError is caught before std::exception, its base class, so that its own message() is used.
// Something thrown that is not a std::exception still yields a text for the host. The pointer must
// not be null.
QString error_text(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const DecodeError& decode_error) {
        return decode_error.message();
    } catch (const std::exception& other) {
        return QString::fromUtf8(other.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

// A decoder's own error is an expected failure of a damaged or unsupported file: one line. Anything
// else (a worker that died, a broken reply) keeps its full report.
void log_decode_failure(const MediaValue& media, const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const DecodeError& decode_error) {
        log_failure(DECODE_FAILED + media_text(media), decode_error.message());
    } catch (...) {
        log_exception(DECODE_FAILED + media_text(media), error);
    }
}

// Absolute and cleaned, so that stale() can compare folders as plain strings.
QString folder_of(const MediaValue& media)
{
    return QDir::cleanPath(QFileInfo(media_file_path(media)).absolutePath());
}

// The stamp and ticket are added once the work is accepted.
SchedulerCompletion completion_of(SchedulerCompletion::Kind kind, std::vector<MediaValue> media, int size,
                                  bool full_priority, bool visible_priority)
{
    SchedulerCompletion completion;
    completion.kind = kind;
    completion.media = std::move(media);
    completion.size = size;
    completion.full_priority = full_priority;
    completion.visible_priority = visible_priority;
    return completion;
}

// Each ticket once, oldest first: a batch is stored under all its keys.
std::vector<DecodeTicket> distinct_tickets(const std::unordered_map<DecodeKey, DecodeTicket>& map)
{
    // Map order is arbitrary, so repeats are filtered by ticket id and the sort restores
    // submission order. A batch of three files under ticket 7 and one decode under ticket 5 give
    // two tickets: 5, then 7.
    std::unordered_set<quint64> seen;
    std::vector<DecodeTicket> tickets;
    for (const auto& entry : map) {
        if (seen.insert(entry.second.id).second)
            tickets.push_back(entry.second);
    }
    std::sort(tickets.begin(), tickets.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return tickets;
}

// A pool that has been shut down refuses work; while the tab closes that is expected.
template <class Submit>
std::optional<DecodeFuture> submit_unless_closing(const DecodeHost& host, Submit submit)
{
    // An empty result tells the caller to return before it records anything, so refused work
    // leaves no pending entry. Exceptions other than a shutdown pass straight through.
    try {
        return submit();
    } catch (const ExecutorShutdownError&) {
        if (host.closing())
            return std::nullopt;
        throw;
    }
}

} // namespace

// One decode pool: worker processes, or threads of the same size when processes are off.
class DecodeScheduler::DecodePool {
public:
    // The presence of options makes the choice, and exactly one of the two executors is created.
    // The other methods rely on that when they test processes_ and otherwise use threads_
    // unchecked.
    DecodePool(int workers, const QString& name, const std::optional<PoolOptions>& processes)
    {
        if (processes)
            processes_ = std::make_shared<ProcessPool>(workers, name, *processes);
        else
            threads_ = std::make_shared<ThreadPoolExecutor>(workers, name);
    }

    // Both roads take the same task name and return the same kind of future, so the scheduler's
    // completion code need not know which one ran. A process gets its arguments packed by
    // decode_task_args, a thread calls decode_in_thread directly.
    DecodeFuture submit(const char* task, const MediaValue& media, int size, bool card)
    {
        if (processes_)
            return processes_->submit(QString::fromLatin1(task), decode_task_args(media, size, card));
        return threads_->submit(&decode_in_thread, QString::fromLatin1(task), media, size, card);
    }

    // The common base type lets retire_executor and the public accessors handle either kind of
    // pool.
    std::shared_ptr<Executor> executor() const
    {
        if (processes_)
            return processes_;
        return threads_;
    }

private:
    std::shared_ptr<ProcessPool> processes_;
    std::shared_ptr<ThreadPoolExecutor> threads_;
};

// Carries completions from pool threads to the host while the scheduler lives; late completions of
// retired pools find it detached and are dropped. Recursive: a future that has already finished
// runs its hook on the submitting thread, which may be inside a handled completion.
struct DecodeScheduler::CompletionRelay {
    // Held during the whole call into the host, so detach() waits for a post in progress on
    // another thread, and no post reaches the host after detach() has returned.
    std::recursive_mutex mutex;
    DecodeHost* host = nullptr;

    // Only a hint that saves useless conversion: the host may be detached right after the answer.
    // post() therefore tests the pointer again under the lock.
    bool attached()
    {
        std::lock_guard lock(mutex);
        return host != nullptr;
    }

    void post(const SchedulerCompletion& completion)
    {
        std::lock_guard lock(mutex);
        if (host)
            host->emit_scheduler_finished(completion);
    }

    void detach()
    {
        std::lock_guard lock(mutex);
        host = nullptr;
    }
};

// Turns a finished future into something to show, on whichever thread calls it. A failed decode or
// unpacking does not throw from here but is carried in outcome.error, which on_decode tests before
// it touches the picture.
DecodeOutcome prepare_decode_outcome(const DecodeFuture& future, const MediaValue& media, bool prepare_card)
{
    DecodeOutcome outcome;
    try {
        const QVariant result = future.result();
        // A card result brings the picture to show and the pixels to store separately. For any
        // other result the shown frame is derived from the pixels.
        if (is_card_frame_result(result)) {
            CardFrame frame = card_frame_from_pool(result, media);
            outcome.frame = std::move(frame.card);
            outcome.pixels = std::move(frame.stored);
        } else {
            outcome.pixels = pixel_image_from_pool(result, media);
            outcome.frame = pixel_to_decoded(*outcome.pixels);
        }
    } catch (...) {
        // The pixels may already be set when pixel_to_decoded throws. Clearing them keeps a failed
        // outcome from carrying half a result.
        outcome.pixels.reset();
        outcome.error = std::current_exception();
        return outcome;
    }
    if (prepare_card)
        prepared_card_images().prepare(outcome.frame.image);
    return outcome;
}

// Leaves one hardware thread free, but never goes below floor. With floor 2, eight threads give
// max(2, 7) = 7 workers and two threads give max(2, 1) = 2.
int thumbnail_decode_workers(int floor)
{
    return std::max(floor, QThread::idealThreadCount() - 1);
}

// The lookup pools are created here, while the decode pools wait for their first task in
// decode_pool.
DecodeScheduler::DecodeScheduler(DecodeHost& host, int thumb_size, int original_size, int current_workers,
                                 int background_workers, int visible_thumb_workers,
                                 int visible_thumb_lookup_workers, bool use_processes)
    : host_(host)
    , thumb_size_(thumb_size)
    , original_size_(original_size)
    , current_workers_(current_workers)
    , background_workers_(background_workers)
    , visible_thumb_workers_(visible_thumb_workers)
    , use_processes_(use_processes)
    , relay_(std::make_shared<CompletionRelay>())
    , background_cache_lookup_executor_(
          std::make_shared<ThreadPoolExecutor>(BACKGROUND_THUMB_LOOKUP_WORKERS, QStringLiteral("thumb_lookup")))
    , visible_thumb_cache_lookup_executor_(
          std::make_shared<ThreadPoolExecutor>(visible_thumb_lookup_workers, QStringLiteral("visible_lookup")))
{
    relay_->host = &host_;
    // Without processes pool_options_ stays empty, and that is what later makes each DecodePool
    // run on threads.
    if (use_processes_) {
        PoolOptions options = FILE_PARSING_POOL;
        options.program = decode_worker_program();
        pool_options_ = options;
        // The cards on screen and the photo shown find their workers running; the sweep's start
        // later and behind the visible work, and a folder whose cards are all cached needs none.
        // Only the decoder program starts cheaply enough to keep idle copies of it.
        if (!options.program.isEmpty())
            after_first_paint([count = current_workers_ + visible_thumb_workers_, options] {
                // The count and options are captured by value and the scheduler is not, so this
                // can run after the scheduler is gone. With 1 current and 4 visible workers the
                // count is 5; background workers are not included.
                keep_spare_pool_workers(count, options);
            });
    }
}

// Detaching comes first: shutdown cancels queued work, whose hooks may run at once and would
// otherwise call into the host during destruction.
DecodeScheduler::~DecodeScheduler()
{
    relay_->detach();
    shutdown();
}

// Sources are tried from cheapest to dearest, and a RAM hit is emitted before this returns. Only
// thumbnail-sized requests consult the folder cache; other sizes go from RAM straight to a decode.
void DecodeScheduler::submit_decode(const MediaValue& media, int size, bool full_priority, bool visible_priority)
{
    if (host_.closing())
        return;
    const DecodeKey key {media, size};
    DecodeCache& ram = host_.decode_cache();
    std::optional<DecodedImage> frame = ram.get(key);
    // Above thumbnail size, a miss on the exact key may still be served by another preview in RAM
    // that the cache judges sufficient. It is emitted under the requested size, so the receiver
    // sees an answer to its own request.
    if (!frame && size > thumb_size_)
        frame = ram.sufficient_preview(media, size);
    if (frame) {
        host_.emit_decoded(*frame, size);
        return;
    }
    // Null covers a scheduler already shut down, a key already in work and a host without a folder
    // cache. In each case nothing starts, not even a decode that would not read the folder cache.
    const std::shared_ptr<FolderCache> cache = cache_for_new_work(key);
    if (!cache)
        return;
    if (size != thumb_size_) {
        submit_process_decode(media, size, full_priority, visible_priority);
        return;
    }
    if (!cache->may_hold_preview(media)) {
        // A miss for sure: what the lookup's answer would have started, without the wait.
        submit_process_decode(media, size, full_priority, visible_priority);
        host_.schedule_status_refresh();
        return;
    }
    submit_lookup(completion_of(SchedulerCompletion::Kind::Cache, {media}, size, full_priority, visible_priority),
                  cache);
}

// The gate against doing the same work twice. A key already pending is refused whatever priority
// the new request has, so the running work keeps the priority it was submitted with.
std::shared_ptr<FolderCache> DecodeScheduler::cache_for_new_work(const DecodeKey& key) const
{
    if (shut_down_ || pending.contains(key))
        return nullptr;
    return host_.folder_cache();
}

// Splits the batch in three: files in RAM or already pending are skipped, files surely absent from
// the folder cache are decoded at once, and the rest share a single lookup.
void DecodeScheduler::submit_thumbnail_batch(const std::vector<MediaValue>& media, bool visible_priority)
{
    if (host_.closing() || shut_down_)
        return;
    const std::shared_ptr<FolderCache> cache = host_.folder_cache();
    if (!cache)
        return;
    DecodeCache& ram = host_.decode_cache();
    SchedulerCompletion completion =
        completion_of(SchedulerCompletion::Kind::CacheBatch, {}, thumb_size_, false, visible_priority);
    // Gathers the direct decodes into one status refresh after the loop instead of one per file.
    bool decoded_directly = false;
    for (const MediaValue& value : media) {
        const DecodeKey key {value, thumb_size_};
        // A RAM hit only refreshes its recency here: the card already shows it.
        if (ram.get(key) || pending.contains(key))
            continue;
        if (!cache->may_hold_preview(value)) {
            // Nothing to look up (a cold folder): decoded in batch order, as the lookup's misses
            // would be. A file gone meanwhile fails in the worker as not found, silently.
            submit_process_decode(value, thumb_size_, false, visible_priority);
            decoded_directly = true;
            continue;
        }
        // Keys for the lookup enter pending only in submit_lookup, after this loop, so the pending
        // test above cannot catch a repeat such as {A, A}. Repeats of directly decoded files are
        // caught there, since submit_process_decode records them immediately.
        if (std::find(completion.media.begin(), completion.media.end(), value) == completion.media.end())
            completion.media.push_back(value);
    }
    if (decoded_directly)
        host_.schedule_status_refresh();
    // Nothing is left to look up when every file was skipped or decoded directly. An empty
    // completion would be useless anyway, as handle_completion ignores it.
    if (completion.media.empty())
        return;
    submit_lookup(std::move(completion), cache);
}

// Like submit_decode, but the ready card image is tried before the decoded frame, and a cache miss
// leads to the thumbnailer instead of a decode pool. The Video kind on the completion selects that
// ending.
void DecodeScheduler::submit_video_thumbnail(const MediaValue& media, bool visible_priority)
{
    DecodeCache& ram = host_.decode_cache();
    const DecodeKey key {media, thumb_size_};
    if (const std::optional<QImage> card = ram.thumbnail_get(media)) {
        // The frame is built from the card itself, so its reported size is the card's, not the
        // video's.
        const QImage rgb = card->convertToFormat(QImage::Format_RGB888);
        host_.emit_decoded(DecodedImage {media, rgb, rgb.width(), rgb.height()}, thumb_size_);
        return;
    }
    if (const std::optional<DecodedImage> frame = ram.get(key)) {
        host_.emit_decoded(*frame, thumb_size_);
        return;
    }
    const std::shared_ptr<FolderCache> cache = cache_for_new_work(key);
    if (!cache)
        return;
    submit_lookup(completion_of(SchedulerCompletion::Kind::Video, {media}, thumb_size_, false, visible_priority), cache);
}

// Needs at least one file in completion.media, since the single lookup takes the front one. The
// lookup pools are used without a null test, so callers must have ruled out shutdown first.
void DecodeScheduler::submit_lookup(SchedulerCompletion completion, const std::shared_ptr<FolderCache>& cache)
{
    ThreadPoolExecutor& pool = completion.visible_priority ? *visible_thumb_cache_lookup_executor_
                                                           : *background_cache_lookup_executor_;
    const int size = completion.size;
    // Card images are prepared only for thumbnails about to be painted; background lookups skip
    // that work.
    const bool prepare_cards = completion.visible_priority && size == thumb_size_;
    const std::optional<DecodeFuture> future = submit_unless_closing(host_, [&] {
        if (completion.kind == SchedulerCompletion::Kind::CacheBatch)
            return pool.submit(&lookup_batch, cache, completion.media, size, prepare_cards);
        return pool.submit(&lookup_one, cache, completion.media.front(), size, prepare_cards);
    });
    if (!future)
        return;
    // Records the folder generation at submission. The handlers compare it with the host's current
    // one to recognise answers that belong to a folder already left.
    completion.directory_generation = host_.directory_generation();
    completion.ticket = next_ticket(*future);
    // Every file of a batch gets its own key but the same ticket. Newer work can thus take over
    // one file while the others still belong to the batch.
    for (const MediaValue& value : completion.media) {
        const DecodeKey key {value, size};
        pending[key] = completion.ticket;
        if (completion.visible_priority)
            visible_thumb_pending.insert(key);
    }
    post_when_done(std::move(completion));
}

// Repeats the closing, shutdown and pending tests because the completion handlers call this
// directly. They remove their own pending entry first, so a key still found here belongs to other
// work.
void DecodeScheduler::submit_process_decode(const MediaValue& media, int size, bool full_priority,
                                            bool visible_priority)
{
    if (host_.closing() || shut_down_)
        return;
    const DecodeKey key {media, size};
    if (pending.contains(key))
        return;
    const std::optional<MediaValue> current = host_.current_path();
    // All three conditions are needed: a full-priority request for a photo that is no longer the
    // host's current one goes to the background pool. Visible priority wins over full priority and
    // uses the visible pool.
    const bool current_photo = !visible_priority && full_priority && current && *current == media;
    DecodePool& pool = visible_priority ? decode_pool(visible_thumb_decode_executor_, visible_thumb_workers_, "decode_visible")
        : current_photo                 ? decode_pool(current_decode_executor_, current_workers_, "decode_current")
                                        : decode_pool(background_decode_executor_, background_workers_, "decode_bg", true);
    // Only background thumbnails run at the lowered worker priority.
    const char* task = size == original_size_              ? DECODE_ORIGINAL_PIXELS_TASK
        : (full_priority || visible_priority) ? DECODE_PIXELS_TASK
                                              : DECODE_THUMBNAIL_PIXELS_TASK;
    // Thumbnails come back as the card shows them and the folder cache stores them.
    const bool card = size == thumb_size_;
    const std::optional<DecodeFuture> future =
        submit_unless_closing(host_, [&] { return pool.submit(task, media, size, card); });
    if (!future)
        return;

    SchedulerCompletion completion =
        completion_of(SchedulerCompletion::Kind::Decode, {media}, size, full_priority, visible_priority);
    completion.directory_generation = host_.directory_generation();
    completion.ticket = next_ticket(*future);
    pending[key] = completion.ticket;
    // These marks exist only for thumbnails and are cleared by release_if_idle.
    // preview_decode_pending is keyed by media alone, which works because just one size enters it.
    if (size == thumb_size_) {
        preview_decode_pending.insert(media);
        if (visible_priority)
            visible_thumb_pending.insert(key);
    }
    // Keeps the ticket, not just the key, so that on_decode removes the entry only if it is still
    // its own.
    if (current_photo)
        foreground_full_futures[key] = completion.ticket;
    post_when_done(std::move(completion));
}

// Creates the pool on first use and keeps it in the slot. The worker count, name and background
// flag therefore matter only when the slot is empty, which it is again after
// abandon_preview_decode_work.
DecodeScheduler::DecodePool& DecodeScheduler::decode_pool(std::shared_ptr<DecodePool>& slot, int workers,
                                                          const char* name, bool background)
{
    if (!slot) {
        // A copy, so that the background flag set for one pool does not leak into the options of
        // the next.
        std::optional<PoolOptions> options = pool_options_;
        // The sweep's workers lower themselves with its first thumbnail: the previous folder's,
        // lowered already, serve it without a program start.
        if (options)
            options->background = background;
        slot = std::make_shared<DecodePool>(workers, QString::fromLatin1(name), options);
    }
    return *slot;
}

// Ids rise by one with each accepted submission, which gives distinct_tickets its oldest-first
// order.
DecodeTicket DecodeScheduler::next_ticket(DecodeFuture future)
{
    return DecodeTicket {++last_ticket_id_, std::move(future)};
}

void DecodeScheduler::post_when_done(SchedulerCompletion completion)
{
    // Every bookkeeping entry is in place: a future that is done already runs this at once.
    const DecodeFuture future = completion.ticket.future;
    const bool prepare_card = completion.visible_priority && completion.size == thumb_size_;
    // The hook holds the relay instead of the scheduler, so a future finishing after the
    // scheduler's death touches only the detached relay. The future was taken out beforehand
    // because the completion is moved into this hook.
    future.add_done_callback([relay = relay_, prepare_card, completion = std::move(completion)](const DecodeFuture& done) {
        // Lookups are posted as they are and their handlers read the result. A cancelled decode
        // has no result to convert, and with the host detached the conversion would be wasted.
        if (completion.kind != SchedulerCompletion::Kind::Decode || done.cancelled() || !relay->attached()) {
            relay->post(completion);
            return;
        }
        // Converted on the thread that finished the decode (a worker's reply reader or a pool
        // thread): the GUI thread only stores and shows the frame.
        SchedulerCompletion ready = completion;
        // Shared and const, so copies of the completion on its way through the host refer to one
        // outcome instead of duplicating its pictures.
        ready.outcome = std::make_shared<const DecodeOutcome>(
            prepare_decode_outcome(done, completion.media.front(), prepare_card));
        relay->post(ready);
    });
}

// A variant holding another type is ignored silently.
void DecodeScheduler::handle_completion(const QVariant& completion)
{
    if (completion.canConvert<SchedulerCompletion>())
        handle_completion(completion.value<SchedulerCompletion>());
}

void DecodeScheduler::handle_completion(const SchedulerCompletion& completion)
{
    // Every handler reads media.front() and queries the future, so a completion lacking either is
    // stopped here.
    if (completion.media.empty() || !completion.ticket.future.valid())
        return;
    switch (completion.kind) {
    case SchedulerCompletion::Kind::Cache:
        on_cache(completion);
        break;
    case SchedulerCompletion::Kind::CacheBatch:
        on_cache_batch(completion);
        break;
    case SchedulerCompletion::Kind::Video:
        on_video(completion);
        break;
    case SchedulerCompletion::Kind::Decode:
        on_decode(completion);
        break;
    }
}

// True when an answer no longer matches what the host shows. Besides the generation, the file's
// own folder must equal the shown one: for "/p/a/x.jpg" that is "/p/a", which matches a shown
// "/p/a/" after cleaning, while a file in "/p/a/sub" does not match.
bool DecodeScheduler::stale(const SchedulerCompletion& completion) const
{
    if (host_.closing() || completion.directory_generation != host_.directory_generation())
        return true;
    const QString shown = host_.current_dir();
    return shown.isEmpty() || folder_of(completion.media.front()) != QDir::cleanPath(QFileInfo(shown).absoluteFilePath());
}

// The key alone is not enough: after a cancel and a new request the same key may hold a later
// ticket, and the older completion must not claim it.
bool DecodeScheduler::owns(const std::unordered_map<DecodeKey, DecodeTicket>& map, const DecodeKey& key,
                           const DecodeTicket& ticket) const
{
    const auto found = map.find(key);
    return found != map.end() && found->second == ticket;
}

void DecodeScheduler::forget(std::unordered_map<DecodeKey, DecodeTicket>& map, const DecodeKey& key,
                             const DecodeTicket& ticket)
{
    if (owns(map, key, ticket))
        map.erase(key);
}

// Removes the entry as it claims it, so one ticket can claim a key only once. After cancel_pending
// it returns false for the dropped tickets.
bool DecodeScheduler::take_ownership(const DecodeKey& key, const DecodeTicket& ticket)
{
    if (!owns(pending, key, ticket))
        return false;
    pending.erase(key);
    return true;
}

// While pending still holds the key, newer work relies on the marks, so they stay. Call this after
// the finished work has removed its own entry.
void DecodeScheduler::release_if_idle(const DecodeKey& key)
{
    if (pending.contains(key))
        return;
    visible_thumb_pending.erase(key);
    if (key.size == thumb_size_)
        preview_decode_pending.erase(key.media);
}

// Stored under the requested key, so a repeated request ends at the RAM check for as long as the
// cache keeps the frame.
void DecodeScheduler::store_and_emit(const DecodeKey& key, DecodedImage frame)
{
    host_.decode_cache().put(key, frame);
    host_.emit_decoded(frame, key.size);
}

void DecodeScheduler::on_cache(const SchedulerCompletion& completion)
{
    const MediaValue& media = completion.media.front();
    const DecodeKey key {media, completion.size};
    const DecodeFuture& future = completion.ticket.future;
    // take_ownership stands first so that the pending entry is removed even when the answer then
    // proves stale or cancelled. In the reverse order short-circuiting would leave it behind and
    // block later requests for this key.
    if (!take_ownership(key, completion.ticket) || stale(completion) || future.cancelled()) {
        release_if_idle(key);
        return;
    }
    if (const std::exception_ptr error = future.exception()) {
        visible_thumb_pending.erase(key);
        if (is_file_not_found(error))
            return;
        log_exception(CACHE_READ_FAILED + media_text(media), error);
        host_.emit_failed(media, error_text(error));
        return;
    }
    const PreviewLookup found = future.result().value<PreviewLookup>();
    if (!found.frames.empty()) {
        visible_thumb_pending.erase(key);
        store_and_emit(key, found.frames.front());
        return;
    }
    submit_process_decode(media, completion.size, completion.full_priority, completion.visible_priority);
    // The visible mark was left in place for the decode that follows a miss. If that decode was
    // refused, nothing is pending and no later completion would clear the mark, so it goes here.
    if (!pending.contains(key))
        visible_thumb_pending.erase(key);
    host_.schedule_status_refresh();
}

void DecodeScheduler::on_cache_batch(const SchedulerCompletion& completion)
{
    const DecodeFuture& future = completion.ticket.future;
    // Members whose entry was cancelled or taken over by newer work are not this batch's any more.
    std::vector<MediaValue> owned;
    for (const MediaValue& media : completion.media) {
        const DecodeKey key {media, completion.size};
        if (take_ownership(key, completion.ticket)) {
            // Cleared for every claimed file; submit_process_decode sets the mark again for
            // visible misses.
            visible_thumb_pending.erase(key);
            owned.push_back(media);
        }
    }
    // No folder test: the generation covers a whole batch.
    if (owned.empty() || host_.closing() || completion.directory_generation != host_.directory_generation()
        || future.cancelled())
        return;
    // A failed lookup fails the whole batch: each file still owned is reported with the same text,
    // and none is decoded.
    if (const std::exception_ptr error = future.exception()) {
        const QString text = error_text(error);
        for (const MediaValue& media : owned)
            host_.emit_failed(media, text);
        return;
    }
    PreviewLookup found = future.result().value<PreviewLookup>();
    std::unordered_map<MediaValue, DecodedImage> hits;
    for (DecodedImage& frame : found.frames)
        hits.emplace(frame.path, std::move(frame));
    const std::unordered_set<MediaValue> gone(found.gone.begin(), found.gone.end());
    // Follows the three states of lookup_batch: a hit is stored and shown, a vanished file is
    // passed over without an error, and a file in neither list goes to a decode pool at the
    // batch's priority.
    for (const MediaValue& media : owned) {
        if (const auto hit = hits.find(media); hit != hits.end())
            store_and_emit(DecodeKey {media, completion.size}, hit->second);
        else if (!gone.contains(media))
            submit_process_decode(media, completion.size, false, completion.visible_priority);
    }
    host_.schedule_status_refresh();
}

void DecodeScheduler::on_video(const SchedulerCompletion& completion)
{
    const MediaValue& media = completion.media.front();
    const DecodeKey key {media, completion.size};
    const DecodeFuture& future = completion.ticket.future;
    const bool owned = take_ownership(key, completion.ticket);
    // Released before the tests below, so no early return leaves a mark behind. Unlike on_cache,
    // no pool decode follows a miss here that would need it.
    release_if_idle(key);
    if (!owned || stale(completion) || future.cancelled())
        return;
    if (const std::exception_ptr error = future.exception()) {
        if (is_file_not_found(error))
            return;
        log_exception(VIDEO_PREVIEW_FAILED + media_text(media), error);
        host_.emit_failed(media, error_text(error));
        return;
    }
    const PreviewLookup found = future.result().value<PreviewLookup>();
    if (!found.frames.empty()) {
        store_and_emit(key, found.frames.front());
        return;
    }
    // Videos are never decoded in a pool: the thumbnailer plays them in this process.
    if (VideoThumbnailer* thumbnailer = host_.video_thumbnailer(); thumbnailer && host_.workspace_active())
        thumbnailer->request(media_file_path(media));
}

void DecodeScheduler::on_decode(const SchedulerCompletion& completion)
{
    const MediaValue& media = completion.media.front();
    const DecodeKey key {media, completion.size};
    const DecodeFuture& future = completion.ticket.future;
    // A finished decode still shows when newer work took its entry over: its picture is right.
    take_ownership(key, completion.ticket);
    // Must follow take_ownership: with its own entry gone, a key still in pending means newer
    // work, whose marks are then kept.
    release_if_idle(key);
    forget(foreground_full_futures, key, completion.ticket);
    if (stale(completion) || future.cancelled())
        return;

    // The outcome normally arrives already converted by the hook. Without one, the conversion is
    // made here, on the handling thread.
    const std::shared_ptr<const DecodeOutcome> outcome = completion.outcome
        ? completion.outcome
        : std::make_shared<const DecodeOutcome>(prepare_decode_outcome(future, media));
    if (const std::exception_ptr error = outcome->error) {
        if (is_file_not_found(error))
            return;
        log_decode_failure(media, error);
        host_.emit_failed(media, error_text(error));
        return;
    }
    // Errors have returned above, so neither the frame used here nor the pixels written back below
    // come from a failed outcome, whose pixels are empty.
    store_and_emit(key, outcome->frame);
    // Only thumbnails decoded here are written back; folder-cache answers are there already.
    if (completion.size == thumb_size_) {
        if (const std::shared_ptr<FolderCache> cache = host_.folder_cache())
            host_.queue_preview_cache_write(cache, *outcome->pixels, completion.size);
    }
}

void DecodeScheduler::cancel_pending()
{
    // The map is emptied before anything is cancelled, because cancelling may run completion hooks
    // at once and those must find no entry to claim. Lookups still running lose their answer this
    // way; a running decode needs no ownership and is still shown unless stale.
    const auto dropped = std::exchange(pending, {});
    foreground_full_futures.clear();
    visible_thumb_pending.clear();
    preview_decode_pending.clear();
    // Queued work is dropped; running work finishes and its completion meets the checks.
    for (DecodeTicket& ticket : distinct_tickets(dropped))
        ticket.future.cancel();
}

// Empties the decode pool slots but leaves the lookup pools and the pending map alone. The next
// decode builds a new pool through decode_pool.
void DecodeScheduler::abandon_preview_decode_work()
{
    for (std::shared_ptr<DecodePool>* slot :
         {&current_decode_executor_, &background_decode_executor_, &visible_thumb_decode_executor_}) {
        // Taken out first: retiring cancels queued work, whose completions run here at once.
        if (const std::shared_ptr<DecodePool> pool = std::exchange(*slot, nullptr))
            retire_executor(pool->executor(), true);
    }
}

// One future per piece of work, oldest first: a lookup batch of 40 files counts once, not 40
// times.
std::vector<DecodeFuture> DecodeScheduler::pending_futures() const
{
    const std::vector<DecodeTicket> tickets = distinct_tickets(pending);
    std::vector<DecodeFuture> futures;
    futures.reserve(tickets.size());
    for (const DecodeTicket& ticket : tickets)
        futures.push_back(ticket.future);
    return futures;
}

void DecodeScheduler::shutdown()
{
    // Makes a second call harmless; the destructor calls this even after an explicit shutdown.
    if (shut_down_)
        return;
    // Set before the cancelling, so a completion handled meanwhile cannot submit new work. It also
    // guards the lookup pools, which are null from here on and which submit_lookup dereferences
    // untested.
    shut_down_ = true;
    cancel_pending();
    abandon_preview_decode_work();
    retire_executor(std::exchange(background_cache_lookup_executor_, nullptr), true);
    retire_executor(std::exchange(visible_thumb_cache_lookup_executor_, nullptr), true);
}

// Null until the first decode of this kind creates the pool, and again after the pools are
// abandoned.
std::shared_ptr<Executor> DecodeScheduler::current_decode_executor() const
{
    return current_decode_executor_ ? current_decode_executor_->executor() : nullptr;
}

std::shared_ptr<Executor> DecodeScheduler::background_decode_executor() const
{
    return background_decode_executor_ ? background_decode_executor_->executor() : nullptr;
}

std::shared_ptr<Executor> DecodeScheduler::visible_thumb_decode_executor() const
{
    return visible_thumb_decode_executor_ ? visible_thumb_decode_executor_->executor() : nullptr;
}

} // namespace tsm
