#include "shell/worker_priority.h"

#include <QDir>
#include <QString>

#include <cerrno>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

namespace tsm::detail {

namespace {

constexpr int NICENESS_STEP = 5;

bool raise_thread_niceness(id_t thread_id)
{
    errno = 0;
    const int current = getpriority(PRIO_PROCESS, thread_id);
    if (current == -1 && errno != 0)
        return false;
    return setpriority(PRIO_PROCESS, thread_id, current + NICENESS_STEP) == 0;
}

} // namespace

// Linux keeps the niceness per thread: lower every thread that exists now, the calling one
// included; threads created later inherit it from their creator.
bool lower_process_priority()
{
    const QStringList threads
        = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    if (threads.isEmpty())
        return raise_thread_niceness(0);
    bool all = true;
    for (const QString& name : threads) {
        bool ok = false;
        const id_t thread_id = name.toUInt(&ok);
        // A thread that ended meanwhile is no failure.
        if (ok && !raise_thread_niceness(thread_id) && errno != ESRCH)
            all = false;
    }
    return all;
}

} // namespace tsm::detail
