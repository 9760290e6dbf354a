/*
 * Keeps running jobs in a map under one mutex, each with a label and a stop callback. start()
 * hands out the key that finish() later erases, and both post the change signal after releasing
 * the lock. stop_all() copies the callbacks and leaves the entries in place until finish() removes
 * them.
 */
#include "files/utility_progress_hub.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <vector>

namespace tsm {

namespace {

void notify(UtilityProgressHub* hub)
{
    QMetaObject::invokeMethod(hub, &UtilityProgressHub::changed, Qt::QueuedConnection);
}

} // namespace

int UtilityProgressHub::start(const QString& label, std::function<void()> stop)
{
    int job = 0;
    {
        std::lock_guard lock(mutex_);
        job = next_job_++;
        jobs_[job] = Job{label, std::move(stop)};
    }
    notify(this);
    return job;
}

void UtilityProgressHub::finish(int job)
{
    {
        std::lock_guard lock(mutex_);
        jobs_.erase(job);
    }
    notify(this);
}

bool UtilityProgressHub::is_busy() const
{
    std::lock_guard lock(mutex_);
    return !jobs_.empty();
}

QStringList UtilityProgressHub::busy_labels() const
{
    std::lock_guard lock(mutex_);
    QStringList labels;
    // Keys count upwards, so key order is registration order; labels A, B, A come out as A, B.
    for (const auto& [id, job] : jobs_) {
        if (!labels.contains(job.label))
            labels.append(job.label);
    }
    return labels;
}

void UtilityProgressHub::stop_all()
{
    std::vector<std::function<void()>> stops;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, job] : jobs_)
            stops.push_back(job.stop);
    }
    // Outside the lock: a stop may finish its job at once.
    for (const auto& stop : stops) {
        if (stop)
            stop();
    }
}

UtilityProgressHub& utility_progress_hub()
{
    static UtilityProgressHub* hub = [] {
        auto* created = new UtilityProgressHub;
        // Without an application object the hub stays in the thread that created it.
        if (QCoreApplication::instance())
            created->moveToThread(QCoreApplication::instance()->thread());
        return created;
    }();
    return *hub;
}

} // namespace tsm
