/*
 * Shuts executors down without blocking and parks them in a process-wide list that is drained at
 * exit. Which of an entry's two pointers is set decides whether the drain waits for that pool or
 * abandons it. The drain has to run before exit_now_if_threads_were_abandoned, because pools are
 * abandoned only during the drain.
 */
#include "shell/task_lifecycle.h"

#include "shell/executor.h"

#include <cstdio>
#include <iostream>
#include <mutex>
#include <vector>

#include <unistd.h>

namespace tsm {

namespace {

struct Retired {
    std::shared_ptr<Executor> pool;
    std::shared_ptr<ThreadPoolExecutor> abandonable;
};

std::mutex retired_mutex;
std::vector<Retired>& retired_pools()
{
    // Never destroyed: a pool's destructor must not run among the static destructors.
    static auto* pools = new std::vector<Retired>();
    return *pools;
}

} // namespace

void retire_executor(std::shared_ptr<Executor> pool, bool cancel_futures)
{
    if (!pool)
        return;
    // Shut down before the move below empties the pointer, and outside the list's lock.
    pool->shutdown(false, cancel_futures);
    std::lock_guard lock(retired_mutex);
    retired_pools().push_back({ std::move(pool), nullptr });
}

void retire_abandonable_executor(std::shared_ptr<ThreadPoolExecutor> pool)
{
    if (!pool)
        return;
    pool->shutdown(false, true);
    std::lock_guard lock(retired_mutex);
    retired_pools().push_back({ nullptr, std::move(pool) });
}

void wait_for_retired_executors()
{
    for (;;) {
        std::vector<Retired> batch;
        {
            std::lock_guard lock(retired_mutex);
            if (retired_pools().empty())
                return;
            batch.swap(retired_pools());
        }
        for (const Retired& retired : batch) {
            if (retired.abandonable)
                retired.abandonable->abandon();
            else
                retired.pool->shutdown(true, false);
        }
    }
}

void exit_now_if_threads_were_abandoned(int status)
{
    if (abandoned_threads_running() == 0)
        return;
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    // _exit skips static destructors and atexit handlers, and with them the usual flush of the
    // standard streams.
    _exit(status);
}

} // namespace tsm
