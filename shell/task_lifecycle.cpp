#include "shell/task_lifecycle.h"

#include "shell/executor.h"

#include <mutex>
#include <vector>

namespace tsm {

namespace {

std::mutex retired_mutex;
std::vector<std::shared_ptr<Executor>>& retired_pools()
{
    static std::vector<std::shared_ptr<Executor>> pools;
    return pools;
}

} // namespace

void retire_executor(std::shared_ptr<Executor> pool, bool cancel_futures)
{
    if (!pool)
        return;
    pool->shutdown(false, cancel_futures);
    std::lock_guard lock(retired_mutex);
    retired_pools().push_back(std::move(pool));
}

void wait_for_retired_executors()
{
    for (;;) {
        std::vector<std::shared_ptr<Executor>> batch;
        {
            std::lock_guard lock(retired_mutex);
            if (retired_pools().empty())
                return;
            batch.swap(retired_pools());
        }
        for (const auto& pool : batch)
            pool->shutdown(true, false);
    }
}

} // namespace tsm
