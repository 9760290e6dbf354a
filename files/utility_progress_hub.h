#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <mutex>

// The process-wide registry of running batch utilities. Thread contract: every member may be
// called from any thread; `changed` is delivered queued on the GUI thread.
namespace tsm {

class UtilityProgressHub : public QObject {
    Q_OBJECT
public:
    // Registers a running job; `stop` asks it to stop and must not wait. Returns its handle.
    int start(const QString& label, std::function<void()> stop);
    void finish(int job);
    bool is_busy() const;
    // Labels of the registered jobs, each once, in registration order.
    QStringList busy_labels() const;
    // Asks every registered job to stop; does not wait.
    void stop_all();

signals:
    void changed();

private:
    struct Job {
        QString label;
        std::function<void()> stop;
    };
    mutable std::mutex mutex_;
    std::map<int, Job> jobs_;
    int next_job_ = 1;
};

// Created on first use; lives until the process ends.
UtilityProgressHub& utility_progress_hub();

} // namespace tsm
