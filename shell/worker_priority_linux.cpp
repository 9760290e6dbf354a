#include "shell/worker_priority.h"

#include <QDir>
#include <QString>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

namespace tsm::detail {

namespace {

std::optional<int> niceness_of(id_t thread_id)
{
    errno = 0;
    const int current = getpriority(PRIO_PROCESS, thread_id);
    if (current == -1 && errno != 0)
        return std::nullopt;
    return current;
}

// The parent's main thread: the one that started the program's interface.
std::optional<int> parent_niceness()
{
    const pid_t parent = getppid();
    return parent > 1 ? niceness_of(id_t(parent)) : std::nullopt;
}

bool raise_thread_niceness(id_t thread_id)
{
    const std::optional<int> current = niceness_of(thread_id);
    if (!current)
        return false;
    // A worker started from a lowered helper thread has that thread's niceness already.
    const int target = worker_niceness(*current, parent_niceness());
    return target == *current || setpriority(PRIO_PROCESS, thread_id, target) == 0;
}

} // namespace

bool lower_thread_priority(int step)
{
    const id_t self = id_t(gettid());
    const std::optional<int> current = niceness_of(self);
    return current && setpriority(PRIO_PROCESS, self, std::min(19, *current + step)) == 0;
}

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
