/*
 * Keeps callables in one mutex-guarded list while the gate is held; the gate starts open, so
 * without a hold the work runs directly on the caller's thread.
 */
#include "shell/startup_gate.h"

#include <mutex>
#include <vector>

namespace tsm {

namespace {

struct Gate {
    std::mutex mutex;
    bool held = false;
    std::vector<std::function<void()>> waiting;
};

Gate& gate()
{
    static Gate instance;
    return instance;
}

} // namespace

void hold_work_until_first_paint()
{
    std::lock_guard lock(gate().mutex);
    gate().held = true;
}

void release_work_after_first_paint()
{
    std::vector<std::function<void()>> waiting;
    {
        std::lock_guard lock(gate().mutex);
        gate().held = false;
        waiting.swap(gate().waiting);
    }
    // Outside the lock: held work may ask for more.
    for (auto& work : waiting)
        work();
}

void after_first_paint(std::function<void()> work)
{
    {
        std::lock_guard lock(gate().mutex);
        if (gate().held) {
            gate().waiting.push_back(std::move(work));
            return;
        }
    }
    // The lock is already gone here, so the work may call after_first_paint itself without
    // deadlocking.
    work();
}

} // namespace tsm
