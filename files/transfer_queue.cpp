/*
 * Runs queued transfers on a thread pool while the lists stay with the manager's own thread. An
 * enqueued task waits in pending until pump() finds room; start() then moves it to active and
 * submits it to a worker. Progress and completion come back through queued signals, and
 * _finish_task() removes the task and pumps again. Going the other way, the task's run and cancel
 * events carry pause and cancel requests to the worker. The lists have no lock, so only the
 * manager's thread may touch them.
 */
#include "files/transfer_queue.h"

#include "shell/executor.h"
#include "shell/i18n.h"

#include <QDir>
#include <QSettings>
#include <QUuid>

#include <chrono>

namespace tsm {

namespace {

constexpr double SPEED_SMOOTHING = 0.7;

QString normalized_path(const QString& path)
{
    return QDir::cleanPath(QDir::fromNativeSeparators(path));
}

} // namespace

QString transfer_status_name(TransferStatus status)
{
    switch (status) {
    case TransferStatus::Queued: return QStringLiteral("queued");
    case TransferStatus::Preparing: return QStringLiteral("preparing");
    case TransferStatus::Running: return QStringLiteral("running");
    case TransferStatus::Paused: return QStringLiteral("paused");
    case TransferStatus::Cancelling: return QStringLiteral("cancelling");
    case TransferStatus::Cancelled: return QStringLiteral("cancelled");
    case TransferStatus::Failed: return QStringLiteral("failed");
    case TransferStatus::Finished: return QStringLiteral("finished");
    }
    return {};
}

// Seconds on a clock that does not jump when the system time is set. Only differences between two
// readings mean anything.
double transfer_clock()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void TransferEvent::set()
{
    {
        // The flag changes under the lock, so a waiter cannot miss it between its test and its
        // sleep. The notification comes after the unlock, so that a woken thread does not run
        // straight into a held mutex.
        std::lock_guard lock(mutex_);
        set_ = true;
    }
    changed_.notify_all();
}

void TransferEvent::clear()
{
    // No notification is needed: waiters wait only for the flag to be set.
    std::lock_guard lock(mutex_);
    set_ = false;
}

bool TransferEvent::is_set() const
{
    std::lock_guard lock(mutex_);
    return set_;
}

bool TransferEvent::wait_for(int milliseconds) const
{
    std::unique_lock lock(mutex_);
    // Returns at once when the flag is already set. The condition guards against spurious
    // wake-ups, and false means that the time ran out with the flag still clear.
    return changed_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return set_; });
}

QString TransferTask::title() const
{
    if (!title_override.isEmpty())
        return title_override;
    return (move ? gettext("Перемещение") : gettext("Копирование")) + QStringLiteral(" → ")
        + QDir::toNativeSeparators(destination);
}

struct TransferManager::Pool {
    // The pool is given the same limit that pump() applies to active tasks.
    std::shared_ptr<ThreadPoolExecutor> executor
        = std::make_shared<ThreadPoolExecutor>(PARALLEL_TRANSFER_LIMIT, QStringLiteral("file-transfer"));
};

TransferManager::TransferManager(QSettings* settings, QObject* parent)
    : QObject(parent), settings_(settings), pool_(std::make_unique<Pool>())
{
    qRegisterMetaType<TransferTaskPtr>();
    if (settings_)
        serial_ = settings_->value("transfers/use_queue", true).toBool();
    // Queued delivery runs both slots on the manager's thread, whichever thread emits. That is
    // what lets the lists do without a lock.
    connect(this, &TransferManager::_progressArrived, this, &TransferManager::_apply_progress, Qt::QueuedConnection);
    connect(this, &TransferManager::_finishedArrived, this, &TransferManager::_finish_task, Qt::QueuedConnection);
}

TransferManager::~TransferManager()
{
    // Submitted work holds a plain pointer to this manager, so the executor must be shut down
    // before the members are destroyed.
    shutdown();
}

TransferTaskPtr TransferManager::new_task()
{
    auto task = std::make_shared<TransferTask>();
    task->identifier = QUuid::createUuid().toString(QUuid::Id128);
    return task;
}

std::optional<QString> TransferManager::enqueue(const QList<TransferEntry>& entries, const QString& destination,
                                                bool move, bool parallel)
{
    if (closing_ || entries.isEmpty())
        return std::nullopt;
    TransferTaskPtr task = new_task();
    task->entries = entries;
    task->destination = destination;
    task->move = move;
    task->parallel = parallel;
    pending.append(task);
    emit changed();
    pump();
    return task->identifier;
}

std::optional<QString> TransferManager::enqueue_external(const QString& title, TransferRunner runner, bool parallel,
                                                         const QStringList& affected_directories)
{
    if (closing_ || !runner)
        return std::nullopt;
    TransferTaskPtr task = new_task();
    // An external task has no entries, so target_reserved() finds no targets for it.
    task->title_override = title;
    task->external_runner = std::move(runner);
    task->parallel = parallel;
    task->affected_directories = affected_directories;
    pending.append(task);
    emit changed();
    pump();
    return task->identifier;
}

void TransferManager::pump()
{
    if (closing_)
        return;
    // Tasks start strictly in order. In serial mode, when something is active, the front task
    // starts only if it and all active tasks allow parallel running. A front task that does not
    // allow it also holds back a parallel one behind it. Without serial mode only the limit
    // counts.
    while (!pending.isEmpty() && active.size() < PARALLEL_TRANSFER_LIMIT) {
        const TransferTaskPtr& next = pending.front();
        if (serial_ && !active.isEmpty()) {
            const bool all_parallel
                = std::all_of(active.cbegin(), active.cend(), [](const TransferTaskPtr& t) { return t->parallel; });
            if (!next->parallel || !all_parallel)
                break;
        }
        start(pending.takeFirst());
    }
    // Sent even when nothing started; set_serial() relies on this to announce its change.
    emit changed();
}

void TransferManager::start(const TransferTaskPtr& task)
{
    task->status = TransferStatus::Preparing;
    // Added before the submit, so that even the first report finds the task in active.
    active.append(task);
    try {
        // The worker shares ownership, so the task lives on after it leaves the active list.
        pool_->executor->submit([this, task] { run_transfer_task(*this, task); });
    } catch (const ExecutorShutdownError&) {
        // No worker will report on a refused task, so it is removed here; otherwise it would hold
        // its place for good.
        active.removeOne(task);
    }
}

TransferTaskPtr TransferManager::active_task(const QString& identifier) const
{
    for (const TransferTaskPtr& task : active)
        if (task->identifier == identifier)
            return task;
    return nullptr;
}

void TransferManager::set_serial(bool serial)
{
    serial_ = serial;
    if (settings_)
        settings_->setValue("transfers/use_queue", serial);
    pump();
}

bool TransferManager::target_reserved(const QString& path) const
{
    const QString wanted = normalized_path(path);
    for (const auto* list : { &pending, &active })
        for (const TransferTaskPtr& task : *list)
            for (const TransferEntry& entry : task->entries)
                if (normalized_path(entry.target) == wanted)
                    return true;
    return false;
}

QStringList TransferManager::reserved_targets() const
{
    // The paths are in the cleaned form that target_reserved() compares, so a caller must clean
    // its own paths the same way. A target may appear more than once.
    QStringList targets;
    for (const auto* list : { &pending, &active })
        for (const TransferTaskPtr& task : *list)
            for (const TransferEntry& entry : task->entries)
                targets.append(normalized_path(entry.target));
    return targets;
}

QPair<qint64, qint64> TransferManager::progress() const
{
    qint64 bytes_done = 0, bytes_total = 0, files_done = 0, files_total = 0;
    for (const TransferTaskPtr& task : active) {
        bytes_done += task->transferred_bytes;
        bytes_total += task->total_bytes;
        files_done += task->completed_files;
        files_total += task->total_files;
    }
    // Bytes are used as soon as any active task knows its total, file counts until then; the two
    // are never mixed. Tasks at 10 of 100 and 30 of 100 bytes give {40, 200}. Pending tasks do not
    // count, and with nothing active the result is {0, 0}.
    if (bytes_total > 0)
        return { bytes_done, bytes_total };
    return { files_done, files_total };
}

void TransferManager::set_paused(bool paused)
{
    for (const TransferTaskPtr& task : active) {
        if (paused) {
            task->run_event.clear();
            task->status = TransferStatus::Paused;
        } else {
            task->run_event.set();
            task->status = TransferStatus::Running;
            // Speed sampling starts afresh on resume. Otherwise the length of the pause would
            // count as transfer time and pull the speed down.
            task->speed_sample_at = transfer_clock();
            task->speed_sample_bytes = task->transferred_bytes;
        }
    }
    emit changed();
}

void TransferManager::cancel(const QString& identifier)
{
    for (int i = 0; i < pending.size(); ++i) {
        if (pending[i]->identifier == identifier) {
            // A pending task has no worker to stop, so it simply leaves the list, and taskFinished
            // is not sent for it.
            pending.takeAt(i)->status = TransferStatus::Cancelled;
            emit changed();
            return;
        }
    }
    if (const TransferTaskPtr task = active_task(identifier)) {
        task->status = TransferStatus::Cancelling;
        // Cancel is set before run, so a worker released from a pause finds the cancellation
        // already there. The task stays in active until _finish_task() takes it out.
        task->cancel_event.set();
        task->run_event.set();
        emit changed();
    }
}

void TransferManager::cancel_active()
{
    if (!active.isEmpty())
        cancel(active.front()->identifier);
}

void TransferManager::shutdown()
{
    if (closing_)
        return;
    // Set first, so that neither enqueueing nor pump() can start new work from here on. It also
    // makes a second call, such as the destructor's, do nothing.
    closing_ = true;
    pending.clear();
    for (const TransferTaskPtr& task : active) {
        // Both events are set before the executor is shut down, so that a paused worker is not
        // left waiting for a resume.
        task->cancel_event.set();
        task->run_event.set();
    }
    pool_->executor->shutdown(true, true);
}

void TransferManager::_apply_progress(const QString& identifier, qint64 completed_files, qint64 total_files,
                                      qint64 transferred_bytes, qint64 total_bytes, const QString&, double sent_at)
{
    const TransferTaskPtr task = active_task(identifier);
    // A report for a task that is no longer active is dropped.
    if (!task)
        return;
    task->completed_files = completed_files;
    task->total_files = total_files;
    task->transferred_bytes = transferred_bytes;
    task->total_bytes = total_bytes;
    const double now = sent_at;
    // The first report only sets the starting point; a speed needs two samples.
    if (!task->speed_sample_at) {
        task->speed_sample_at = now;
        task->speed_sample_bytes = transferred_bytes;
    } else {
        const double elapsed = now - *task->speed_sample_at;
        // A report without new bytes leaves the sample alone, so the next gain is measured over
        // the whole gap: 10 MB at 1 s, still 10 MB at 2 s and 30 MB at 3 s give 20 MB over 2 s, or
        // 10 MB/s.
        if (transferred_bytes > task->speed_sample_bytes && elapsed > 0) {
            const double current = double(transferred_bytes - task->speed_sample_bytes) / elapsed;
            // The first measured speed is taken as it is. Later ones are blended in to calm the
            // display: an old speed of 10 and a current one of 20 give 0.7 * 10 + 0.3 * 20 = 13.
            task->speed_bytes_per_second = task->speed_bytes_per_second == 0
                ? current
                : SPEED_SMOOTHING * task->speed_bytes_per_second + (1 - SPEED_SMOOTHING) * current;
        }
        // A count that went down moves the sample as well, but yields no speed.
        if (transferred_bytes != task->speed_sample_bytes) {
            task->speed_sample_at = now;
            task->speed_sample_bytes = transferred_bytes;
        }
    }
    // Only Preparing moves on to Running, so a late report cannot undo Paused or Cancelling.
    if (task->status == TransferStatus::Preparing)
        task->status = TransferStatus::Running;
    emit changed();
}

void TransferManager::_finish_task(const QString& identifier, const QStringList& errors, bool cancelled)
{
    const TransferTaskPtr task = active_task(identifier);
    if (!task)
        return;
    active.removeOne(task);
    task->errors += errors;
    // Cancellation outranks errors: a cancelled task that also reported errors ends as Cancelled
    // and keeps the error texts.
    if (task->status == TransferStatus::Cancelled || task->status == TransferStatus::Cancelling || cancelled)
        task->status = TransferStatus::Cancelled;
    else if (!task->errors.isEmpty())
        task->status = TransferStatus::Failed;
    else
        task->status = TransferStatus::Finished;
    // Listeners may keep the task after this, so its buffer is released now and not with the last
    // reference.
    task->copy_buffer.reset();
    // During shutdown the final status is still recorded, but nobody is told and nothing new
    // starts.
    if (closing_)
        return;
    emit taskFinished(task);
    pump();
}

} // namespace tsm
