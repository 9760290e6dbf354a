#pragma once

#include "shell/executor.h"

#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

// A tab's background queue for EXIF records: finds the photos whose record is missing, outdated or
// empty, reads them in one spawned worker process in batches of 32, stores the records in the
// folder cache and hands each batch to a completion callback.
//
// Thread contract: scan, shutdown and pending_futures are called on the GUI thread. The check of
// which records are missing runs on the pipeline's own check thread (it asks the disk and the
// folder cache), which then queues the batches. Completions run on the pool's feeding thread,
// where storing takes the folder cache's own lock and the callback is called (it should post to
// the GUI thread). The pipeline's lock guards only its own fields and is never held while the
// folder cache is called or a future is cancelled.
namespace tsm {

class FolderCache;
class ProcessPool;

inline constexpr int METADATA_BATCH_SIZE = 32;
inline constexpr const char* EXTRACT_METADATA_TASK = "imaging.extract_metadata_batch";

// Registers the EXIF batch task; main calls it before serving as a pool worker.
void register_metadata_pool_tasks();

class MetadataPipeline {
public:
    // (path, record JSON) of one stored batch.
    using Results = std::vector<std::pair<QString, QString>>;
    using Callback = std::function<void(const Results&)>;

    MetadataPipeline() = default;
    ~MetadataPipeline();
    MetadataPipeline(const MetadataPipeline&) = delete;
    MetadataPipeline& operator=(const MetadataPipeline&) = delete;

    // Queues the supported images among the paths that need a record, found on the check thread;
    // the future ends once they are queued. Scans are checked in call order. A path queued by an
    // earlier scan is queued again. Does nothing after shutdown or without a cache.
    Future<void> scan(const QStringList& paths, std::shared_ptr<FolderCache> cache, Callback callback = {});
    // Stops for good: queued batches and checks are cancelled, a batch being read is ignored when
    // it ends, and a check hung on a dead share is let go.
    void shutdown();
    // The batches in flight, so that the tab can wait until no worker holds a file open.
    std::vector<Future<QVariant>> pending_futures() const;
    // Whether the worker pool exists (it is made by the first scan that has work).
    bool has_worker_pool() const;
    bool is_shut_down() const;

    // Shared with the completions, which may outlive the pipeline object.
    struct State {
        std::mutex mutex;
        std::shared_ptr<ProcessPool> pool;
        std::shared_ptr<ThreadPoolExecutor> checker;
        std::map<quint64, Future<QVariant>> futures;
        quint64 next_id = 0;
        bool shutting_down = false;
    };

private:
    static void queue_missing(const std::shared_ptr<State>& state, const QStringList& paths,
        const std::shared_ptr<FolderCache>& cache, const Callback& callback);
    static void complete(const std::shared_ptr<State>& state, quint64 id, const Future<QVariant>& future,
        const std::shared_ptr<FolderCache>& cache, const Callback& callback);

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

} // namespace tsm
