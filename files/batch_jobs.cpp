/*
 * Tracks long batch operations, lets them be paused or stopped, and runs lists of jobs through a
 * worker pool. A run starts by registering an entry with the shared hub, then a driver thread
 * hands jobs to the pool and collects their futures through an inbox. Pause and stop travel the
 * other way as flags in the control object, which the driver reads between hand-overs. Each
 * completed batch of results updates the hub entry, and the entry is removed before the final
 * signal goes out.
 */
#include "files/batch_jobs.h"

#include "shell/process_pool.h"

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <deque>
#include <pthread.h>

namespace tsm {

// ---- BatchJobControl ----

bool BatchJobControl::paused() const
{
    std::lock_guard lock(mutex_);
    return !running_;
}

bool BatchJobControl::stopped() const
{
    std::lock_guard lock(mutex_);
    return stop_;
}

void BatchJobControl::pause()
{
    std::lock_guard lock(mutex_);
    // After a stop, clearing running_ would make wait_while_paused block again instead of
    // returning false.
    if (!stop_)
        running_ = false;
}

void BatchJobControl::resume()
{
    {
        std::lock_guard lock(mutex_);
        running_ = true;
    }
    running_changed_.notify_all();
}

void BatchJobControl::stop()
{
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        // The wait tests running_ alone, so a paused executor would sleep through the stop if this
        // stayed false.
        running_ = true;
    }
    running_changed_.notify_all();
}

bool BatchJobControl::wait_while_paused()
{
    std::unique_lock lock(mutex_);
    running_changed_.wait(lock, [this] { return running_; });
    return !stop_;
}

// ---- CallbackJobControl ----

CallbackJobControl::CallbackJobControl(std::function<void()> on_pause, std::function<void()> on_resume,
                                       std::function<void()> on_stop)
    : on_pause_(std::move(on_pause))
    , on_resume_(std::move(on_resume))
    , on_stop_(std::move(on_stop))
{
}

void CallbackJobControl::pause()
{
    if (stopped_ || paused_)
        return;
    // The flag changes before the callback runs, so a callback that calls back into this object
    // sees the new state and is not run twice.
    paused_ = true;
    if (on_pause_)
        on_pause_();
}

void CallbackJobControl::resume()
{
    if (stopped_ || !paused_)
        return;
    paused_ = false;
    if (on_resume_)
        on_resume_();
}

void CallbackJobControl::stop()
{
    if (stopped_)
        return;
    stopped_ = true;
    paused_ = false;
    if (on_stop_)
        on_stop_();
}

// ---- UtilityProgressHub ----

UtilityJobHandle UtilityProgressHub::register_job(const QString& label, std::shared_ptr<JobControl> control)
{
    auto job = std::make_shared<UtilityJob>();
    job->label = label;
    job->control = std::move(control);
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(job);
    }
    emit changed();
    return job;
}

void UtilityProgressHub::update(const UtilityJobHandle& job, int done, int total)
{
    {
        std::lock_guard lock(mutex_);
        // Membership is checked under the same lock that finish takes, so a late update cannot
        // revive or signal a removed entry.
        if (!job || std::find(jobs_.begin(), jobs_.end(), job) == jobs_.end())
            return;
        job->done = std::max(0, done);
        job->total = std::max(0, total);
    }
    emit changed();
}

void UtilityProgressHub::finish(const UtilityJobHandle& job)
{
    {
        std::lock_guard lock(mutex_);
        const auto found = std::find(jobs_.begin(), jobs_.end(), job);
        if (!job || found == jobs_.end())
            return;
        jobs_.erase(found);
    }
    emit changed();
}

void UtilityProgressHub::notify_changed()
{
    emit changed();
}

// Copies the entries, each sharing ownership of its control. Callers can then query or stop a
// control without holding the hub's lock, even if the entry is removed meanwhile.
std::vector<UtilityJob> UtilityProgressHub::active_jobs() const
{
    std::lock_guard lock(mutex_);
    std::vector<UtilityJob> snapshot;
    snapshot.reserve(jobs_.size());
    for (const UtilityJobHandle& job : jobs_)
        snapshot.push_back(*job);
    return snapshot;
}

bool UtilityProgressHub::is_busy() const
{
    std::lock_guard lock(mutex_);
    return !jobs_.empty();
}

QStringList UtilityProgressHub::busy_labels() const
{
    QStringList labels;
    for (const UtilityJob& job : active_jobs()) {
        if (!labels.contains(job.label))
            labels.append(job.label);
    }
    return labels;
}

UtilityProgress UtilityProgressHub::progress() const
{
    const std::vector<UtilityJob> jobs = active_jobs();
    if (jobs.empty())
        return {};
    UtilityProgress sum;
    // Starts true because the loop ANDs the entries together; the early return keeps an empty
    // registry from counting as paused.
    sum.paused = true;
    for (const UtilityJob& job : jobs) {
        sum.total += job.total;
        // Entries at 3 of 10 and 12 of 5 add up to 8 of 15, so one overrunning entry cannot hide
        // the work left in another.
        sum.done += std::min(job.done, job.total);
        sum.paused = sum.paused && job.paused();
    }
    return sum;
}

void UtilityProgressHub::stop_all()
{
    // Outside the lock: a stop may end its operation, which then finishes its entry.
    for (const UtilityJob& job : active_jobs()) {
        if (job.control)
            job.control->stop();
    }
}

UtilityProgressHub& utility_progress_hub()
{
    // The hub is never deleted, so operations that end late during exit can still reach it.
    static UtilityProgressHub* hub = [] {
        auto* created = new UtilityProgressHub;
        if (QCoreApplication::instance())
            created->moveToThread(QCoreApplication::instance()->thread());
        return created;
    }();
    return *hub;
}

// ---- PoolJobFailure ----

bool is_pool_job_failure(const QVariant& result)
{
    return result.metaType() == QMetaType::fromType<PoolJobFailure>();
}

QString pool_job_failure_text(const QVariant& result)
{
    return is_pool_job_failure(result) ? result.value<PoolJobFailure>().text : QString();
}

// ---- PoolBatchJob ----

namespace {

constexpr std::chrono::milliseconds DRIVER_POLL { 200 };

// Turns a failed future into an ordinary result value. An exception escaping here would reach the
// outer catch in drive and end the whole run because of one job.
QVariant outcome_of(const Future<QVariant>& done)
{
    try {
        return done.result();
    } catch (const std::exception& error) {
        return QVariant::fromValue(PoolJobFailure { QString::fromUtf8(error.what()) });
    } catch (...) {
        return QVariant::fromValue(PoolJobFailure { QStringLiteral("unknown failure") });
    }
}

} // namespace

// The clamp reads the member jobs_, which is declared before worker_count_ and so is already
// filled. Eight workers requested for three jobs become three.
PoolBatchJob::PoolBatchJob(QString task, QVariantList jobs, QString label, int worker_count, QObject* parent)
    : QObject(parent)
    , task_(std::move(task))
    , jobs_(std::move(jobs))
    , label_(std::move(label))
    , worker_count_(std::clamp(worker_count, 1, std::max(1, int(jobs_.size()))))
{
}

PoolBatchJob::~PoolBatchJob()
{
    if (driver_.joinable()) {
        // The stop must come before the join: it wakes a driver blocked in a pause, which would
        // otherwise never end. Destroying a thread that is still joinable would terminate the
        // process.
        control->stop();
        driver_.join();
    }
}

void PoolBatchJob::start()
{
    // The driver is joined only in the destructor, so it stays joinable after the run ends and a
    // second start does nothing.
    if (driver_.joinable() || entry_)
        return;
    {
        std::lock_guard lock(entry_mutex_);
        entry_ = utility_progress_hub().register_job(label_, control);
        utility_progress_hub().update(entry_, 0, total());
    }
    driver_ = std::thread([this] {
        // Linux allows thread names of at most 15 characters, which this one fills exactly.
        pthread_setname_np(pthread_self(), "zarvo-batch-job");
        drive();
    });
}

void PoolBatchJob::set_paused(bool paused)
{
    if (paused)
        control->pause();
    else
        control->resume();
    utility_progress_hub().notify_changed();
}

void PoolBatchJob::stop()
{
    control->stop();
    utility_progress_hub().notify_changed();
}

void PoolBatchJob::report(int completed)
{
    {
        std::lock_guard lock(entry_mutex_);
        if (entry_)
            utility_progress_hub().update(entry_, completed, total());
    }
    emit progress(completed, total());
}

void PoolBatchJob::release()
{
    UtilityJobHandle entry;
    {
        std::lock_guard lock(entry_mutex_);
        // The handle is taken out under the lock but finished outside it. A repeated release
        // passes a null handle, which the hub ignores.
        entry = std::move(entry_);
        entry_.reset();
    }
    utility_progress_hub().finish(entry);
}

void PoolBatchJob::drive()
{
    const int count = total();
    // Four workers give a window of eight: enough queued work to keep them busy, while a pause or
    // stop leaves at most eight jobs to finish.
    const int window = std::max(1, 2 * worker_count_);
    int completed = 0;
    int next = 0;
    int in_flight = 0;
    bool broken = false;

    struct Inbox {
        std::mutex mutex;
        std::condition_variable arrived;
        std::deque<Future<QVariant>> done;
    };
    // Shared with the callbacks, so the inbox outlives this function if a callback still holds it.
    auto inbox = std::make_shared<Inbox>();

    try {
        ProcessPool pool(worker_count_, QStringLiteral("zarvo-batch-worker"));
        for (;;) {
            while (!broken && !control->stopped() && !control->paused() && in_flight < window && next < count) {
                Future<QVariant> handed;
                try {
                    handed = pool.submit(task_, jobs_.at(next));
                } catch (const std::exception&) {
                    broken = true; // the pool takes no more work: finish what it holds
                    break;
                }
                ++next;
                ++in_flight;
                handed.add_done_callback([inbox](const Future<QVariant>& done) {
                    {
                        std::lock_guard lock(inbox->mutex);
                        inbox->done.push_back(done);
                    }
                    inbox->arrived.notify_one();
                });
            }
            // With nothing in flight no callback can wake the loop, so it either ends or blocks on
            // the control until a resume or stop.
            if (in_flight == 0) {
                if (broken || control->stopped() || next >= count)
                    break;
                if (!control->wait_while_paused())
                    break;
                continue;
            }
            std::deque<Future<QVariant>> done;
            {
                std::unique_lock lock(inbox->mutex);
                // The timeout matters after a resume, which does not signal the inbox: the loop
                // comes round within 200 ms and refills the window.
                inbox->arrived.wait_for(lock, DRIVER_POLL, [&] { return !inbox->done.empty(); });
                // Swapping empties the inbox quickly, so signals are emitted without blocking the
                // callbacks.
                done.swap(inbox->done);
            }
            for (const Future<QVariant>& item : done) {
                --in_flight;
                ++completed;
                emit itemFinished(outcome_of(item));
            }
            if (!done.empty())
                report(completed);
        }
        pool.shutdown(true, true);
    } catch (const std::exception&) {
        // The pool itself failed: the run ends incomplete, as any other broken run.
        broken = true;
    }
    release();
    // Failed jobs count as completed, so a whole run may still contain failures. An empty list
    // counts as whole unless it was stopped.
    emit finished(!broken && !control->stopped() && completed >= count);
}

int batch_worker_count()
{
    const unsigned processors = std::thread::hardware_concurrency();
    // 16 processors give 8 workers, and an unknown count of 0 gives 1.
    return std::min(8, std::max(1, int(processors)));
}

} // namespace tsm
