#pragma once

#include <QMetaType>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Control of long batch utilities (rename, resize, JPEG shrink, retouch), the process-wide
// registry of the running ones that the taskbar progress and the exit question read, and the
// driver that runs one pool task over a list of jobs in spawned worker processes.
//
// How a utility that runs in this process takes part (batch rename does it this way):
//
//     auto control = std::make_shared<BatchJobControl>();
//     UtilityJobHandle entry = utility_progress_hub().register_job(label, control);
//     utility_progress_hub().update(entry, 0, count);
//     // on its own thread, per item:
//     if (!control->wait_while_paused()) break;     // false: stop requested
//     ... one item, always finished once begun ...
//     utility_progress_hub().update(entry, done, count);
//     // when its result has been handled (or its tab closes):
//     utility_progress_hub().finish(entry);
//
// Its dialog's pause, resume and stop call control->pause()/resume()/stop() and then
// utility_progress_hub().notify_changed(). A utility whose work runs in another process wraps
// its commands in a CallbackJobControl instead. Resize and shrink use PoolBatchJob, which does
// all of this itself.
namespace tsm {

// The control of one long operation. The registry reaches operations only through it.
class JobControl {
public:
    virtual ~JobControl() = default;
    virtual bool paused() const = 0;
    // A stop was requested; final.
    virtual bool stopped() const = 0;
    virtual void pause() = 0;
    virtual void resume() = 0;
    // Ends the operation at its next item boundary.
    virtual void stop() = 0;
};

// For an executor in this process that checks the flags between items. Safe from any thread.
class BatchJobControl : public JobControl {
public:
    bool paused() const override;
    bool stopped() const override;
    // Ignored once stopped.
    void pause() override;
    void resume() override;
    // Also wakes an executor waiting in a pause.
    void stop() override;
    // Called by the executor before each item: blocks while paused; true when it may take the
    // next item, false when it must end.
    bool wait_while_paused();

private:
    mutable std::mutex mutex_;
    std::condition_variable running_changed_;
    bool running_ = true;
    bool stop_ = false;
};

// For an executor in another process: each real change of state calls the owner's callback
// (the stop callback at most once). GUI thread only.
class CallbackJobControl : public JobControl {
public:
    CallbackJobControl(std::function<void()> on_pause, std::function<void()> on_resume,
                       std::function<void()> on_stop);

    bool paused() const override { return paused_; }
    bool stopped() const override { return stopped_; }
    void pause() override;
    void resume() override;
    void stop() override;

private:
    std::function<void()> on_pause_;
    std::function<void()> on_resume_;
    std::function<void()> on_stop_;
    bool paused_ = false;
    bool stopped_ = false;
};

// One registry entry as read back from the registry.
struct UtilityJob {
    QString label; // as the exit question names it
    std::shared_ptr<JobControl> control;
    int done = 0;
    int total = 0; // 0: no planned size, the entry adds nothing to the progress
    bool paused() const { return control && control->paused(); }
};
// The registering operation's handle to its entry.
using UtilityJobHandle = std::shared_ptr<UtilityJob>;

struct UtilityProgress {
    qint64 done = 0;
    qint64 total = 0;
    bool paused = false; // every registered entry is paused
    friend bool operator==(const UtilityProgress&, const UtilityProgress&) = default;
};

// The one registry of running batch utilities: numbers and controls, no widgets. Every member
// is safe from any thread; `changed` is emitted after the lock is released and reaches the GUI
// thread's receivers queued when emitted elsewhere.
class UtilityProgressHub : public QObject {
    Q_OBJECT
public:
    // Appends an entry (0 of 0) and returns its handle.
    UtilityJobHandle register_job(const QString& label, std::shared_ptr<JobControl> control);
    // Negative numbers count as 0; an entry no longer registered is ignored, without a signal.
    void update(const UtilityJobHandle& job, int done, int total);
    // Removes the entry; ignored, without a signal, when it is not registered.
    void finish(const UtilityJobHandle& job);
    // After a pause or stop that the registry did not see.
    void notify_changed();

    std::vector<UtilityJob> active_jobs() const;
    bool is_busy() const;
    // Labels in registration order, each once.
    QStringList busy_labels() const;
    // Sums over the entries, each entry's done capped at its total.
    UtilityProgress progress() const;
    // Asks every registered operation to stop; each removes its own entry when it has ended.
    void stop_all();

signals:
    void changed();

private:
    mutable std::mutex mutex_;
    std::vector<UtilityJobHandle> jobs_;
};

// Created on the first call, which is made on the GUI thread.
UtilityProgressHub& utility_progress_hub();

// The result value of a job whose worker failed or that the pool failed.
struct PoolJobFailure {
    QString text;
};
bool is_pool_job_failure(const QVariant& result);
QString pool_job_failure_text(const QVariant& result);

// Runs a registered pool task (shell/process_pool.h) over plain job values in a pool of spawned
// workers, from a driver thread of its own, at most twice the worker count handed over at a
// time. Pause stops the hand-over; stop drops what was not handed over. Every handed-over job
// reports through itemFinished (its result or a PoolJobFailure), then progress; finished comes
// last. The signals are emitted on the driver thread (queued to GUI receivers, in order).
// start, set_paused and stop: GUI thread. Destroying a running job stops it and waits for the
// jobs already handed over.
class PoolBatchJob : public QObject {
    Q_OBJECT
    Q_PROPERTY(int total READ total CONSTANT)
    Q_PROPERTY(bool paused READ paused)
public:
    // worker_count is clamped to 1..number of jobs (1 without jobs).
    PoolBatchJob(QString task, QVariantList jobs, QString label, int worker_count = 1,
                 QObject* parent = nullptr);
    ~PoolBatchJob() override;

    int total() const { return int(jobs_.size()); }
    bool paused() const { return control->paused(); }
    int worker_count() const { return worker_count_; }

    // Once: registers, reports 0 of total to the registry and starts the driver.
    void start();
    void set_paused(bool paused);
    void stop();

    const std::shared_ptr<BatchJobControl> control = std::make_shared<BatchJobControl>();

signals:
    void progress(int completed, int total);
    void itemFinished(const QVariant& result);
    void finished(bool whole);

private:
    void drive();
    void report(int completed);
    void release();

    QString task_;
    QVariantList jobs_;
    QString label_;
    int worker_count_ = 1;
    UtilityJobHandle entry_;
    std::mutex entry_mutex_;
    std::thread driver_;
};

// min(8, processors), a processor count that cannot be read counting as 1.
int batch_worker_count();

} // namespace tsm

Q_DECLARE_METATYPE(tsm::PoolJobFailure)
