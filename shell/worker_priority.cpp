/*
 * Keeps the process-wide flags that let a marked worker lower its priority successfully at most
 * once.
 */
#include "shell/worker_priority.h"

#include <atomic>
#include <mutex>

namespace tsm {

namespace {

std::atomic<bool> worker_process { false };
std::atomic<bool> lowered { false };
std::mutex lowering;

} // namespace

void mark_worker_process()
{
    worker_process = true;
}

bool is_worker_process()
{
    return worker_process;
}

void lower_background_priority()
{
    if (!worker_process || lowered)
        return;
    std::lock_guard lock(lowering);
    // Tested again under the lock: two threads may both pass the first test, and a second success
    // would add the niceness step twice.
    if (!lowered && detail::lower_process_priority())
        lowered = true;
}

bool background_priority_lowered()
{
    return lowered;
}

} // namespace tsm
