// AiPipeline: one tab's background analysis (declared in ai.h).
#include "ai/ai.h"

#include "imaging/cache.h"
#include "imaging/imaging.h"
#include "shell/error_log.h"
#include "shell/process_pool.h"
#include "shell/task_lifecycle.h"

#include <QDir>
#include <QFileInfo>

namespace tsm {

namespace {

// Jobs and recorded counts are keyed by this form, so scan and the later lookups must both go
// through it. "/a/b/../c/" and "/a/c" give the same key; symbolic links are not resolved.
QString folder_key(const QString& folder)
{
    return QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
}

// Keeps the first occurrence of each path and the given order: [b, a, b] becomes [b, a]. scan
// takes the folder from the first entry, and the size of this list serves as the total when a
// preparation fails.
QStringList without_duplicates(const QStringList& paths)
{
    QStringList unique;
    QSet<QString> seen;
    for (const QString& path : paths)
        if (!seen.contains(path)) {
            seen.insert(path);
            unique.append(path);
        }
    return unique;
}

// Every supported medium of the folder: a cache opened with fewer names would drop the rows of
// the others (marks of photos a filter hides, previews of videos).
QSet<QString> live_media_names(const QString& folder)
{
    // A missing folder would list as empty, and a cache opened with no names would drop the rows
    // it holds. So it throws instead, and the preparation fails before the cache is opened.
    const QDir dir(folder);
    if (!dir.exists())
        throw std::runtime_error(QStringLiteral("Папка недоступна: %1").arg(folder).toStdString());
    QSet<QString> names;
    for (const QFileInfo& entry : dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System))
        if (is_supported_media(MediaValue(entry.filePath())))
            names.insert(entry.fileName());
    return names;
}

// Reads a worker's reply of [path, value] entries. An entry that does not have exactly two fields
// is skipped without an error, so its photo simply never counts as done.
template <class Value>
std::vector<std::pair<QString, Value>> pairs_from(const QVariant& value)
{
    std::vector<std::pair<QString, Value>> pairs;
    for (const QVariant& entry : value.toList()) {
        const QVariantList pair = entry.toList();
        if (pair.size() == 2)
            pairs.emplace_back(pair[0].toString(), pair[1].value<Value>());
    }
    return pairs;
}

// The source pool parses strangers' files (libvips, LibRaw): sandboxed, with the file-parsing time
// limit. The model pools only decode the small JPEGs made there and keep no limit.
PoolOptions source_pool_options()
{
    PoolOptions options = FILE_PARSING_POOL;
    options.background = true;
    return options;
}

// A face task's reply: [path, faces JSON bytes] per analysed photo, [path, null, reason] per photo
// that failed for good.
struct FaceReply {
    std::vector<std::pair<QString, QString>> faces;
    std::vector<std::pair<QString, QString>> failures;
};

// The number of fields alone tells the two kinds of entry apart: two mean faces, three mean a
// failure, whose middle field is ignored. Entries of another length are dropped.
FaceReply face_reply_from(const QVariant& value)
{
    FaceReply reply;
    for (const QVariant& entry : value.toList()) {
        const QVariantList fields = entry.toList();
        if (fields.size() == 2)
            reply.faces.emplace_back(fields[0].toString(), QString::fromUtf8(fields[1].toByteArray()));
        else if (fields.size() == 3)
            reply.failures.emplace_back(fields[0].toString(), fields[2].toString());
    }
    return reply;
}

// A model that cannot load or run: every later batch would fail alike.
bool is_model_failure(const PoolTaskError& error)
{
    return error.kind() == QLatin1String("tsm::ModelError") || error.kind() == QLatin1String("tsm::OnnxRuntimeUnavailable");
}

// The task's value; a model's failure first stops the job (see State::stop_for_model).
template <class OnModelFailure>
QVariant task_value(const Future<QVariant>& done, OnModelFailure on_model_failure)
{
    try {
        return done.result();
    } catch (const PoolTaskError& error) {
        // The callback runs before the rethrow, so the rest of the job is already stopped when the
        // caller's step ends. The rethrown error is then swallowed in State::track, which still
        // counts the task off.
        if (is_model_failure(error))
            on_model_failure(QString::fromUtf8(error.what()));
        throw;
    }
}

} // namespace

// One scan of one folder. It is created by scan, filled by prepare on the job thread, put to work
// by prepared and dropped from State::jobs by count_off or shutdown. The counters, the cache and
// the sets are changed under State::mutex; the prepared_ fields need no lock, because prepared
// reads them only once the preparation's future is done.
struct AiPipeline::Job {
    QString folder;
    QStringList paths;
    // Null until prepared installs it, and null again once count_off or shutdown has moved it out
    // to close it. A null value therefore tells late steps that there is nowhere to store results.
    std::shared_ptr<FolderCache> cache;
    // Photos that lack at least one of the two results, not the photos passed to scan. Only a
    // failed preparation raises it to the size of the whole list.
    int total = 0;
    int completed = 0;
    // Tasks tracked and not yet counted off, the preparation included. The job ends when this
    // reaches zero.
    int pending = 0;
    // Results still missing per photo: 2 when both the embedding and the faces are wanted, 1 when
    // only one is. The photo counts as completed when its entry reaches 0.
    QHash<QString, int> remaining;
    QSet<QString> lacks_embedding;
    QSet<QString> lacks_faces;
    // Read before any worker reads a file, written once by the preparation.
    FileStamps stamps;
    bool model_failed = false;
    // Filled on the job thread by the preparation.
    std::shared_ptr<FolderCache> prepared_cache;
    QStringList prepared_embedding, prepared_faces;
};

// The shared part of the pipeline. Callbacks hold it through shared_from_this, so it outlives the
// AiPipeline object while a task can still report back. A job passes through prepare, prepared,
// sources_ready, submit_batches and results_ready, with each task registered by track and signed
// off by count_off.
struct AiPipeline::State : std::enable_shared_from_this<AiPipeline::State> {
    mutable std::recursive_mutex mutex;
    QString models;
    QString cache_root;
    std::shared_ptr<ThreadPoolExecutor> job_thread;
    std::shared_ptr<ProcessPool> sources, embeddings, faces;
    // Holds the same ids as owner. Both maps are changed together under the mutex, because
    // stop_for_model looks up each owner id here with at(), which throws for an unknown id.
    std::map<quint64, Future<QVariant>> tracked;
    std::map<quint64, std::shared_ptr<Job>> owner;
    quint64 next_id = 0;
    QHash<QString, std::shared_ptr<Job>> jobs;
    // Last known completed and total counts per folder. They stay after the job is gone, so
    // progress can still answer for a folder that has finished.
    QHash<QString, QPair<int, int>> recorded;
    QSet<QString> completed_folders;
    bool shutting_down = false;

    // Counts the task for the job, then runs `step` with it once it is done and counts it off.
    void track(const std::shared_ptr<Job>& job, const Future<QVariant>& future,
               std::function<void(const Future<QVariant>&)> step)
    {
        quint64 id = 0;
        {
            // Registered before the callback is attached: a future that is already done may call
            // back at once, and count_off must then find the task counted.
            std::lock_guard lock(mutex);
            id = next_id++;
            tracked.emplace(id, future);
            owner.emplace(id, job);
            ++job->pending;
        }
        // The step runs before the task is counted off, so tasks submitted by the step are counted
        // while their parent still is. A preparation that submits three source batches takes
        // pending from 1 to 4 and then to 3; it cannot touch zero in between and end the job
        // early.
        future.add_done_callback([self = shared_from_this(), job, id, step = std::move(step)](const Future<QVariant>& done) {
            try {
                step(done);
            } catch (...) {
                // A failed step only leaves its photos uncounted.
            }
            // Reached after a failed step too. Otherwise pending would never fall to zero and scan
            // would go on refusing the folder.
            self->count_off(job, id);
        });
    }

    void count_off(const std::shared_ptr<Job>& job, quint64 id)
    {
        std::shared_ptr<FolderCache> finished_cache;
        {
            std::lock_guard lock(mutex);
            tracked.erase(id);
            owner.erase(id);
            job->pending = std::max(0, job->pending - 1);
            // Compares the job itself, not just the folder: after shutdown has emptied the map, a
            // late task must not record the folder as completed.
            if (job->pending > 0 || jobs.value(job->folder) != job)
                return;
            jobs.remove(job->folder);
            recorded.insert(job->folder, { job->completed, job->total });
            // Means that no task is left, not that each photo succeeded. A job whose preparation
            // failed or whose model stopped it ends here as well.
            completed_folders.insert(job->folder);
            // Moved out under the lock and closed after it is released, so closing does not hold
            // up the other users of the state. It is null when the preparation failed.
            finished_cache = std::exchange(job->cache, nullptr);
        }
        if (finished_cache)
            finished_cache->close(true);
    }

    // Runs on the job thread and writes only to the job. An exception travels through the future
    // to prepared, which turns it into recorded counts.
    void prepare(const std::shared_ptr<Job>& job) const
    {
        // The workers would each fail on every batch: look once, here, off the window's thread.
        if (const QString problem = onnxruntime_problem(); !problem.isEmpty()) {
            detail::note_analysis_problem(problem);
            throw OnnxRuntimeUnavailable(problem);
        }
        // Results carry the stamps their files had before the analysis read them: a file
        // replaced meanwhile keeps no row that looks valid, and is analysed again.
        for (const QString& path : job->paths)
            if (const auto stamp = file_stamp(path))
                job->stamps.insert(path, *stamp);
        // Opened after the stamps are taken, and with the names of the whole folder rather than
        // the job's paths, which may be only a part of it.
        auto cache = std::make_shared<FolderCache>(job->folder, live_media_names(job->folder), true, cache_root);
        try {
            // The two tables are asked separately, so a photo with a stored embedding but no face
            // result goes to the face model alone.
            job->prepared_embedding = cache->missing_ai_paths(job->paths, QStringLiteral("image_embeddings"));
            job->prepared_faces = cache->missing_ai_paths(job->paths, QStringLiteral("face_analysis"));
        } catch (...) {
            cache->close(false);
            throw;
        }
        job->prepared_cache = cache;
    }

    // Takes over what prepare left in the job, or rethrows its error into the handler below. It
    // runs as the step of the preparation task, so the job stays alive while the source batches
    // are being submitted.
    void prepared(const std::shared_ptr<Job>& job, const Future<QVariant>& preparation)
    {
        try {
            preparation.result();
            std::shared_ptr<FolderCache> cache = std::exchange(job->prepared_cache, nullptr);
            // Joins both lists without repeats. With embeddings missing for [a, b] and faces for
            // [b, c], the photos are [a, b, c], the total is 3 and the remaining counts are 1, 2
            // and 1.
            QStringList photos = job->prepared_embedding;
            for (const QString& path : job->prepared_faces)
                if (!photos.contains(path))
                    photos.append(path);
            std::shared_ptr<ProcessPool> source_pool;
            {
                std::lock_guard lock(mutex);
                // This cache is not in job->cache yet, so shutdown could not have seen it; it has
                // to be closed here.
                if (shutting_down) {
                    cache->close(false);
                    return;
                }
                job->cache = cache;
                job->total = int(photos.size());
                job->lacks_embedding = QSet<QString>(job->prepared_embedding.begin(), job->prepared_embedding.end());
                job->lacks_faces = QSet<QString>(job->prepared_faces.begin(), job->prepared_faces.end());
                for (const QString& path : photos)
                    job->remaining.insert(path, int(job->lacks_embedding.contains(path)) + int(job->lacks_faces.contains(path)));
                recorded.insert(job->folder, { 0, job->total });
                // Pools are made on first need and again after release_pools. When nothing is
                // missing no process starts, source_pool stays null, the loop below does not run
                // and the job ends with 0 of 0.
                if (!photos.isEmpty()) {
                    if (!sources)
                        sources = std::make_shared<ProcessPool>(1, QStringLiteral("ai-sources"), source_pool_options());
                    if (!embeddings)
                        embeddings = std::make_shared<ProcessPool>(1, QStringLiteral("ai-embed"));
                    if (!faces)
                        faces = std::make_shared<ProcessPool>(1, QStringLiteral("ai-faces"));
                    source_pool = sources;
                }
            }
            for (qsizetype start = 0; source_pool && start < photos.size(); start += ANALYSIS_SOURCE_BATCH_SIZE) {
                const QVariantMap args { { QStringLiteral("paths"), photos.mid(start, ANALYSIS_SOURCE_BATCH_SIZE) } };
                track(job, source_pool->submit(QLatin1String(PREPARE_ANALYSIS_TASK), args),
                      [self = shared_from_this(), job](const Future<QVariant>& done) { self->sources_ready(job, done); });
            }
        } catch (...) {
            // The failure may come before the total is known. Raising it to the number of paths
            // makes progress show, say, 0 of 12 rather than 0 of 0, which would look like a folder
            // with nothing to do.
            std::lock_guard lock(mutex);
            job->total = std::max(job->total, int(job->paths.size()));
            recorded.insert(job->folder, { job->completed, job->total });
        }
    }

    // Sends the prepared images of one batch on to the models. A photo goes to the embedding list,
    // the face list or both, depending on what it lacks.
    void sources_ready(const std::shared_ptr<Job>& job, const Future<QVariant>& done)
    {
        if (done.cancelled())
            return;
        const auto prepared = pairs_from<QByteArray>(done.result());
        QVariantList for_embedding, for_faces;
        std::shared_ptr<ProcessPool> embedding_pool, face_pool;
        {
            std::lock_guard lock(mutex);
            // Any of these can have changed while the batch was being read. Returning drops the
            // batch: its photos stay uncounted, and track still signs the task off.
            if (shutting_down || job->model_failed || !job->cache || !embeddings || !faces)
                return;
            for (const auto& [path, bytes] : prepared) {
                const QVariant source = QVariantList { path, bytes };
                if (job->lacks_embedding.contains(path))
                    for_embedding.append(source);
                if (job->lacks_faces.contains(path))
                    for_faces.append(source);
            }
            // Local copies keep the pools alive after the lock is released, even if release_pools
            // clears the members meanwhile.
            embedding_pool = embeddings;
            face_pool = faces;
        }
        submit_batches(job, embedding_pool, EXTRACT_EMBEDDING_TASK, for_embedding, EMBEDDING_BATCH_SIZE, true);
        submit_batches(job, face_pool, RECOGNIZE_FACE_TASK, for_faces, FACE_BATCH_SIZE, false);
    }

    void submit_batches(const std::shared_ptr<Job>& job, const std::shared_ptr<ProcessPool>& pool, const char* task,
                        const QVariantList& sources, int batch_size, bool embedding)
    {
        for (qsizetype start = 0; start < sources.size(); start += batch_size) {
            {
                // Looked at again before each batch, since an earlier batch may have failed on the
                // model while this loop was still submitting.
                std::lock_guard lock(mutex);
                if (shutting_down || job->model_failed)
                    return;
            }
            const QVariantMap args { { QStringLiteral("items"), sources.mid(start, batch_size) },
                                     { QStringLiteral("models"), models } };
            Future<QVariant> future;
            try {
                future = pool->submit(QLatin1String(task), args);
            } catch (const ExecutorShutdownError&) {
                // The pool was retired after the caller copied its pointer. This batch has not
                // been tracked yet, so there is nothing to count off.
                return;
            }
            track(job, future, [self = shared_from_this(), job, embedding](const Future<QVariant>& done) {
                self->results_ready(job, done, embedding);
            });
        }
    }

    // Stores one batch of model results and then counts its photos. Counting comes last, so a
    // photo is reported as completed only after the store calls for it have returned.
    void results_ready(const std::shared_ptr<Job>& job, const Future<QVariant>& done, bool embedding)
    {
        if (done.cancelled())
            return;
        std::shared_ptr<FolderCache> cache;
        {
            std::lock_guard lock(mutex);
            cache = job->cache;
        }
        if (!cache)
            return;
        // Called without the lock held here, because a model failure leads into stop_for_model,
        // which cancels other tasks.
        const QVariant value = task_value(done, [&](const QString& why) { stop_for_model(job, why); });
        QStringList stored;
        if (embedding) {
            const auto rows = pairs_from<QByteArray>(value);
            cache->store_image_embeddings(rows, job->stamps);
            for (const auto& row : rows)
                stored.append(row.first);
        } else {
            const FaceReply reply = face_reply_from(value);
            cache->store_face_analysis(reply.faces, job->stamps);
            cache->store_ai_failures(QStringLiteral("face_analysis"), reply.failures, job->stamps);
            for (const auto& row : reply.faces)
                stored.append(row.first);
            // Settled as well: recorded once, not tried again until the file changes.
            for (const auto& [path, reason] : reply.failures) {
                log_failure(QStringLiteral("Face analysis of %1").arg(path), reason);
                stored.append(path);
            }
        }
        std::lock_guard lock(mutex);
        for (const QString& path : stored) {
            auto found = job->remaining.find(path);
            // Skips paths the job did not ask for and photos already settled, so completed cannot
            // rise above the number of photos.
            if (found == job->remaining.end() || found.value() <= 0)
                continue;
            // A photo that needs both results goes from 2 to 1 with the first and is counted with
            // the second, whichever model answers first.
            if (--found.value() == 0)
                ++job->completed;
        }
        if (jobs.value(job->folder) == job)
            recorded.insert(job->folder, { job->completed, job->total });
    }

    // A model that cannot load or run fails every batch alike: the user is told once which file
    // and why, and the job stops instead of sending the rest of the folder to the same failure.
    void stop_for_model(const std::shared_ptr<Job>& job, const QString& why)
    {
        std::vector<Future<QVariant>> queued;
        {
            std::lock_guard lock(mutex);
            // Both model pools can fail, and several batches of each; only the first caller gets
            // past this line, which keeps the report to one per job.
            if (std::exchange(job->model_failed, true))
                return;
            // Collected under the lock and cancelled after it. A count_off set off by a cancel
            // erases from these maps, which must not happen while a loop is walking them.
            for (const auto& [id, owner_job] : owner)
                if (owner_job == job)
                    queued.push_back(tracked.at(id));
        }
        detail::note_analysis_problem(why, analysis_model_files(models));
        for (Future<QVariant>& future : queued)
            future.cancel();
    }

    // Takes the pools out under the lock and retires them outside it. The empty members make
    // prepared build new pools for the next job, while sources_ready drops its batch when it finds
    // them gone.
    void release_pools()
    {
        std::shared_ptr<ProcessPool> pools[3];
        {
            std::lock_guard lock(mutex);
            pools[0].swap(sources);
            pools[1].swap(embeddings);
            pools[2].swap(faces);
        }
        for (auto& pool : pools)
            if (pool)
                retire_executor(pool, true);
    }
};

AiPipeline::AiPipeline(QString models, QString cache_root) : state_(std::make_shared<State>())
{
    state_->models = models.isEmpty() ? model_root() : std::move(models);
    state_->cache_root = std::move(cache_root);
    // A single thread, so the preparations of several folders run one after another.
    state_->job_thread = std::make_shared<ThreadPoolExecutor>(1, QStringLiteral("ai-jobs"));
}

AiPipeline::~AiPipeline()
{
    shutdown();
}

// Returns true once the preparation is queued, not when the analysis is done. False means that
// nothing was started: analysis disabled, no paths, the folder already being analysed, or the
// pipeline shut down.
bool AiPipeline::scan(const QStringList& paths)
{
    if (analysis_disabled())
        return false;
    const QStringList unique = without_duplicates(paths);
    if (unique.isEmpty())
        return false;
    auto job = std::make_shared<Job>();
    // Taken from the first path alone, so the caller must pass photos of one folder.
    job->folder = folder_key(QFileInfo(unique.front()).path());
    job->paths = unique;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->shutting_down || state_->jobs.contains(job->folder) || !state_->job_thread)
            return false;
        state_->jobs.insert(job->folder, job);
        // Resets the counts of an earlier run, which progress would otherwise fall back on.
        state_->recorded.insert(job->folder, { 0, 0 });
    }
    Future<QVariant> preparation;
    try {
        preparation = state_->job_thread->submit([state = state_, job] {
            state->prepare(job);
            return QVariant();
        });
    } catch (const ExecutorShutdownError&) {
        std::lock_guard lock(state_->mutex);
        // Without this the folder would stay busy for good: no task was tracked, so no count_off
        // would ever remove it.
        state_->jobs.remove(job->folder);
        return false;
    }
    state_->track(job, preparation,
                  [state = state_, job](const Future<QVariant>& done) { state->prepared(job, done); });
    return true;
}

// Counts tasks, not photos: a batch of many photos is one. Without a folder it covers the tasks of
// every folder.
int AiPipeline::pending_count(const std::optional<QString>& folder) const
{
    std::lock_guard lock(state_->mutex);
    if (!folder)
        return int(state_->tracked.size());
    const auto job = state_->jobs.value(folder_key(*folder));
    return job ? job->pending : 0;
}

std::vector<Future<QVariant>> AiPipeline::pending_futures() const
{
    std::lock_guard lock(state_->mutex);
    std::vector<Future<QVariant>> futures;
    for (const auto& [id, future] : state_->tracked)
        futures.push_back(future);
    return futures;
}

// The last field tells whether a job is still running. A finished folder answers with its recorded
// counts, and one that was never scanned with 0 of 0.
AiPipeline::Progress AiPipeline::progress(const QString& folder) const
{
    const QString key = folder_key(folder);
    std::lock_guard lock(state_->mutex);
    if (const auto job = state_->jobs.value(key))
        return { job->completed, job->total, true };
    const auto counts = state_->recorded.value(key, { 0, 0 });
    return { counts.first, counts.second, false };
}

// Hands the set over and empties it, so each finished job's folder is reported to one caller only.
QSet<QString> AiPipeline::take_completed_folders()
{
    std::lock_guard lock(state_->mutex);
    return std::exchange(state_->completed_folders, {});
}

void AiPipeline::release_analysis_workers()
{
    state_->release_pools();
}

// Later calls return at once, so the destructor may follow an explicit call. State is emptied
// under the lock, while the cancelling, closing and retiring happen outside it.
void AiPipeline::shutdown()
{
    std::map<quint64, Future<QVariant>> tasks;
    std::vector<std::shared_ptr<FolderCache>> caches;
    std::shared_ptr<ThreadPoolExecutor> job_thread;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->shutting_down)
            return;
        // Set in the same locked section that empties the maps: from here on scan refuses new
        // jobs, and prepared closes its own cache instead of installing it.
        state_->shutting_down = true;
        tasks.swap(state_->tracked);
        state_->owner.clear();
        for (const auto& job : std::as_const(state_->jobs))
            if (job->cache)
                caches.push_back(std::exchange(job->cache, nullptr));
        state_->jobs.clear();
        job_thread.swap(state_->job_thread);
    }
    for (auto& [id, future] : tasks)
        future.cancel();
    for (const auto& cache : caches)
        cache->close(false);
    if (job_thread)
        retire_executor(job_thread, true);
    // No new pool can appear after this, because prepared checks the flag under the same lock
    // before it makes one.
    state_->release_pools();
}

QList<qint64> AiPipeline::worker_pids() const
{
    std::lock_guard lock(state_->mutex);
    QList<qint64> pids;
    for (const auto& pool : { state_->sources, state_->embeddings, state_->faces })
        if (pool)
            pids += pool->worker_pids();
    return pids;
}

} // namespace tsm
