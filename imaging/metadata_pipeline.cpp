/*
 * Carries a list of paths through two executors to the folder cache: scan hands it to the check
 * thread, queue_missing turns the photos without a record into pool batches, and complete stores
 * each result and passes it on. The steps are static and work on a shared State instead of the
 * pipeline object, so they can finish after it is gone. Shutdown sets a flag there that is never
 * cleared, and each step looks at it again under the lock before it creates a pool, records a
 * batch or stores anything.
 */
#include "imaging/metadata_pipeline.h"

#include "imaging/cache.h"
#include "imaging/exif.h"
#include "imaging/imaging.h"
#include "imaging/imaging_tasks.h"
#include "shell/error_log.h"
#include "shell/process_pool.h"
#include "shell/task_lifecycle.h"

#include <QVariantList>

namespace tsm {

namespace {

MetadataPipeline::Results results_from_pool(const QVariant& value)
{
    MetadataPipeline::Results results;
    for (const QVariant& entry : value.toList()) {
        const QVariantList pair = entry.toList();
        // An entry that is no pair is dropped, and the rest of the batch is still used.
        if (pair.size() == 2)
            results.emplace_back(pair[0].toString(), pair[1].toString());
    }
    return results;
}

} // namespace

void register_metadata_pool_tasks()
{
    register_pool_task(QLatin1String(EXTRACT_METADATA_TASK), &extract_metadata_pool_task);
}

MetadataPipeline::~MetadataPipeline()
{
    shutdown();
}

Future<void> MetadataPipeline::scan(const QStringList& paths, std::shared_ptr<FolderCache> cache, Callback callback)
{
    // An already finished future, so that a caller waiting on a scan with nothing to do does not
    // hang.
    Promise<void> nothing;
    nothing.set_result();
    // A shut-down pipeline belongs to a folder the tab has left, whose cache may be closed already.
    if (!cache || paths.isEmpty())
        return nothing.future();
    std::shared_ptr<ThreadPoolExecutor> checker;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->shutting_down)
            return nothing.future();
        if (!state_->checker)
            state_->checker = std::make_shared<ThreadPoolExecutor>(1, QStringLiteral("metadata-check"));
        // The local copy keeps the executor alive once the lock is released; if shutdown retires
        // it before the submit, the exception below ends the scan quietly.
        checker = state_->checker;
    }
    try {
        return checker->submit([state = state_, paths, cache = std::move(cache), callback = std::move(callback)] {
            queue_missing(state, paths, cache, callback);
        });
    } catch (const ExecutorShutdownError&) {
        return nothing.future();
    }
}

void MetadataPipeline::queue_missing(const std::shared_ptr<State>& state, const QStringList& paths,
    const std::shared_ptr<FolderCache>& cache, const Callback& callback)
{
    // The answer may be outdated as soon as the lock is released, so the steps that change the
    // state test the flag again under their own lock.
    const auto shutting_down = [&state] {
        std::lock_guard lock(state->mutex);
        return state->shutting_down;
    };
    if (shutting_down())
        return;
    QStringList images;
    for (const QString& path : paths)
        if (is_supported_image(MediaValue(path)))
            images.append(path);
    QStringList missing;
    try {
        missing = cache->missing_metadata_paths(images);
    } catch (...) {
        // The tab may have left the folder and closed its cache meanwhile: only a live pipeline's
        // failure is worth a line.
        if (!shutting_down())
            log_exception(QStringLiteral("Не удалось проверить записи Exiv2"), std::current_exception());
        return;
    }
    if (missing.isEmpty())
        return;
    std::shared_ptr<ProcessPool> pool;
    {
        std::lock_guard lock(state->mutex);
        // Shutdown has already taken the pool out of the state: one made after that would never be
        // retired.
        if (state->shutting_down)
            return;
        if (!state->pool) {
            // The decoders' program reads EXIF too: a spare of theirs, started ahead, serves the
            // batches, instead of a start of the whole program while the first screen decodes. It
            // lowers itself with the first batch, and one lowered by an earlier folder comes first.
            PoolOptions options = FILE_PARSING_POOL;
            options.program = decode_worker_program();
            options.background = true;
            state->pool = std::make_shared<ProcessPool>(1, QStringLiteral("metadata"), options);
        }
        pool = state->pool;
    }
    // 70 missing paths give batches of 32, 32 and 6, as mid() stops at the end of the list.
    for (qsizetype start = 0; start < missing.size(); start += METADATA_BATCH_SIZE) {
        Future<QVariant> future;
        try {
            future
                = pool->submit(QLatin1String(EXTRACT_METADATA_TASK), missing.mid(start, METADATA_BATCH_SIZE));
        } catch (const ExecutorShutdownError&) {
            return;
        }
        quint64 id = 0;
        {
            std::unique_lock lock(state->mutex);
            // A shutdown since the submit did not find this future in the map, so it is cancelled
            // here.
            if (state->shutting_down) {
                lock.unlock();
                future.cancel();
                return;
            }
            id = state->next_id++;
            state->futures.emplace(id, future);
        }
        // Attached only after the future is in the map, or a quick completion could erase the id
        // before it was stored and leave the entry behind. Outside the lock, because complete
        // takes the same mutex.
        future.add_done_callback([state, id, cache, callback](const Future<QVariant>& done) {
            complete(state, id, done, cache, callback);
        });
    }
}

void MetadataPipeline::complete(const std::shared_ptr<State>& state, quint64 id,
    const Future<QVariant>& future, const std::shared_ptr<FolderCache>& cache, const Callback& callback)
{
    {
        std::lock_guard lock(state->mutex);
        state->futures.erase(id);
        if (state->shutting_down)
            return;
    }
    if (future.cancelled())
        return;
    try {
        // Stored before the callback runs, so the callback finds the records in the cache; if
        // storing throws, it is not called. An exception from the callback is logged here too.
        const Results results = results_from_pool(future.result());
        cache->store_photo_metadata(results);
        if (callback)
            callback(results);
    } catch (...) {
        log_exception(QStringLiteral("Не удалось обработать результаты Exiv2"), std::current_exception());
    }
}

void MetadataPipeline::shutdown()
{
    std::map<quint64, Future<QVariant>> futures;
    std::shared_ptr<ProcessPool> pool;
    std::shared_ptr<ThreadPoolExecutor> checker;
    {
        std::lock_guard lock(state_->mutex);
        // Flag and swaps share one lock, so a batch is either in the map taken here or sees the
        // flag. A second call, such as the destructor's, finds nothing left to stop.
        state_->shutting_down = true;
        futures.swap(state_->futures);
        pool.swap(state_->pool);
        checker.swap(state_->checker);
    }
    // Done on the local map without the lock, since a cancelled future's completion may lock the
    // mutex and erase from the state's map.
    for (auto& [id, future] : futures)
        future.cancel();
    if (checker)
        retire_abandonable_executor(std::move(checker));
    if (pool)
        retire_executor(pool, true);
}

std::vector<Future<QVariant>> MetadataPipeline::pending_futures() const
{
    std::lock_guard lock(state_->mutex);
    std::vector<Future<QVariant>> futures;
    for (const auto& [id, future] : state_->futures)
        futures.push_back(future);
    return futures;
}

bool MetadataPipeline::is_shut_down() const
{
    std::lock_guard lock(state_->mutex);
    return state_->shutting_down;
}

bool MetadataPipeline::has_worker_pool() const
{
    std::lock_guard lock(state_->mutex);
    // False again after shutdown, which takes the pool out of the state.
    return static_cast<bool>(state_->pool);
}

} // namespace tsm
