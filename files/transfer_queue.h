#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

class QSettings;

// The window's one copy and move queue, shared by all tabs, and the runner of network transfers.
// Callers settle every target name before they enqueue; the engine guarantees that a target never
// shows a half-written state (data is staged in a hidden sibling and published by one rename), that
// a replaced target is kept aside until the new object is in place, that a move within one volume
// is a rename (folder caches follow), and that a move deletes its source only once the target is
// final.
//
// Thread contract: every public member runs on the GUI thread, except checkpoint,
// set_external_total and advance_external, which runners call on their worker thread. The GUI
// thread owns `pending`, `active` and each task's shown fields; a worker owns its task's live
// counters. They meet only through each task's two events and two queued signals.
namespace tsm {

constexpr qint64 COPY_CHUNK_SIZE = 16777216;
constexpr int PARALLEL_TRANSFER_LIMIT = 3;

struct TransferEntry {
    QString source;
    QString target;  // the full path the object is to have
    bool replace = false;
};

enum class TransferStatus { Queued, Preparing, Running, Paused, Cancelling, Cancelled, Failed, Finished };
QString transfer_status_name(TransferStatus status);

// A set-or-clear flag that threads wait on with a time-out.
class TransferEvent {
public:
    explicit TransferEvent(bool set) : set_(set) {}
    void set();
    void clear();
    bool is_set() const;
    // True once set; false when the time ran out first.
    bool wait_for(int milliseconds) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool set_;
};

// Raised at a checkpoint of a cancelled task; runners let it pass out of them.
class TransferCancelled : public std::exception {
public:
    const char* what() const noexcept override { return "transfer cancelled"; }
};

class TransferManager;
struct TransferTask;
using TransferTaskPtr = std::shared_ptr<TransferTask>;
using TransferRunner = std::function<void(TransferTask&, TransferManager&)>;

struct TransferTask {
    QList<TransferEntry> entries;
    QString destination;
    bool move = false;
    bool parallel = false;
    QString identifier;
    TransferStatus status = TransferStatus::Queued;

    // Shown counters, as last reported (GUI side).
    qint64 completed_files = 0;
    qint64 total_files = 0;
    qint64 transferred_bytes = 0;
    qint64 total_bytes = 0;
    double speed_bytes_per_second = 0;
    std::optional<double> speed_sample_at;
    qint64 speed_sample_bytes = 0;
    QStringList errors;

    // Live counters (worker side).
    struct Live {
        qint64 completed_files = 0;
        qint64 total_files = 0;
        qint64 transferred_bytes = 0;
        qint64 total_bytes = 0;
    } live;
    double last_report_at = 0;
    QHash<QString, QPair<qint64, qint64>> entry_totals;
    std::unique_ptr<char[]> copy_buffer;

    TransferEvent run_event { true };
    TransferEvent cancel_event { false };

    QString title_override;
    QStringList affected_directories;
    TransferRunner external_runner;

    bool is_network() const { return bool(external_runner); }
    QString title() const;
    // The first 8 characters of the identifier: the mark of the task's staging and backup names.
    QString mark() const { return identifier.left(8); }
};

class TransferManager : public QObject {
    Q_OBJECT
public:
    explicit TransferManager(QSettings* settings, QObject* parent = nullptr);
    ~TransferManager() override;

    // Nothing when closing or with no entries; otherwise the new task's identifier.
    std::optional<QString> enqueue(const QList<TransferEntry>& entries, const QString& destination, bool move,
                                   bool parallel = false);
    std::optional<QString> enqueue_external(const QString& title, TransferRunner runner, bool parallel = false,
                                            const QStringList& affected_directories = {});

    // Worker side, for runners.
    void checkpoint(TransferTask& task);
    void set_external_total(TransferTask& task, qint64 files, qint64 bytes);
    void advance_external(TransferTask& task, qint64 bytes = 0, bool file_completed = false,
                          const QString& name = {});

    void set_serial(bool serial);
    bool serial() const { return serial_; }
    bool target_reserved(const QString& path) const;
    QStringList reserved_targets() const;
    // (done, total) over the active tasks: bytes when any are counted, else files.
    QPair<qint64, qint64> progress() const;
    void set_paused(bool paused);
    void cancel(const QString& identifier);
    void cancel_active();
    // Once: drops the pending tasks, cancels the active ones and blocks until every worker ended.
    void shutdown();
    bool is_closing() const { return closing_; }
    bool has_unfinished_work() const { return !pending.isEmpty() || !active.isEmpty(); }
    TransferTaskPtr active_task(const QString& identifier) const;

    QList<TransferTaskPtr> pending;
    QList<TransferTaskPtr> active;  // in start order; the first is the one the panel details

signals:
    void changed();
    void taskFinished(const tsm::TransferTaskPtr& task);
    // sent_at: the worker's clock when it sent the report, so that reports delivered in a burst
    // still give the speed of the copy, not of their delivery.
    void _progressArrived(const QString& identifier, qint64 completed_files, qint64 total_files,
                          qint64 transferred_bytes, qint64 total_bytes, const QString& detail, double sent_at);
    void _finishedArrived(const QString& identifier, const QStringList& errors, bool cancelled);

private:
    void pump();
    void start(const TransferTaskPtr& task);
    void _apply_progress(const QString& identifier, qint64 completed_files, qint64 total_files,
                         qint64 transferred_bytes, qint64 total_bytes, const QString& detail, double sent_at);
    void _finish_task(const QString& identifier, const QStringList& errors, bool cancelled);
    TransferTaskPtr new_task();

    QSettings* settings_ = nullptr;
    bool serial_ = true;
    bool closing_ = false;
    struct Pool;
    std::unique_ptr<Pool> pool_;

    friend class TransferRun;
};

// Runs one task on the calling thread (a worker of the queue) and sends its finish notice.
void run_transfer_task(TransferManager& manager, const TransferTaskPtr& task);

// Monotonic seconds, the clock of reports and speed samples.
double transfer_clock();

// Removes the staging leftovers of killed runs in a folder: a partial copy goes, a kept-aside old
// target is put back when its target is missing and removed when the target is there. Names of
// tasks still running in this process are left alone.
void remove_transfer_leftovers(const QString& folder);

} // namespace tsm

Q_DECLARE_METATYPE(tsm::TransferTaskPtr)
