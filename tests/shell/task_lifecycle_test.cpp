/*
 * Checks how thread pools are retired: retire_executor takes a pool over without blocking and
 * closes it to new work, and wait_for_retired_executors later waits for its tasks to end. A pool
 * retired as abandonable is let go at that wait even if a task hangs. The pools have a single
 * thread, so a blocked task keeps the ones after it queued, and outcomes are read through the
 * futures that submit returned.
 */
#include "shell/executor.h"
#include "shell/task_lifecycle.h"

#include <atomic>
#include <future>
#include <gtest/gtest.h>

using namespace std::chrono_literals;

TEST(TaskLifecycle, RetireNeverBlocksAndWaitRunsKeptWork)
{
    for (const bool cancel_futures : { false, true }) {
        SCOPED_TRACE(cancel_futures ? "cancel queued" : "keep queued");
        auto pool = std::make_shared<tsm::ThreadPoolExecutor>(1, "retire");
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::promise<void> started;
        auto running = pool->submit([&] {
            started.set_value();
            released.wait();
            return 1;
        });
        std::vector<tsm::Future<int>> queued;
        for (int i = 0; i < 3; ++i)
            queued.push_back(pool->submit([i] { return 10 + i; }));
        // The first task must be on the thread before the pool is retired; still queued, it could
        // be cancelled with the others and would have no result.
        started.get_future().wait();

        tsm::retire_executor(pool, cancel_futures); // returns although a task is blocked
        EXPECT_THROW(pool->submit([] { return 0; }), tsm::ExecutorShutdownError);
        // The release has to come before the wait, which would otherwise block on the held task
        // forever.
        release.set_value();
        tsm::wait_for_retired_executors();

        EXPECT_EQ(running.result(), 1);
        for (int i = 0; i < 3; ++i) {
            // Checking done first shows that the wait itself settled the futures, whether with a
            // value from 10 to 12 or with a cancellation.
            ASSERT_TRUE(queued[i].done());
            if (cancel_futures)
                EXPECT_THROW(queued[i].result(), tsm::CancelledError);
            else
                EXPECT_EQ(queued[i].result(), 10 + i);
        }
    }
}

TEST(TaskLifecycle, PoolRetiredByARetiredPoolsTaskIsAwaitedToo)
{
    auto outer = std::make_shared<tsm::ThreadPoolExecutor>(1, "outer");
    auto inner = std::make_shared<tsm::ThreadPoolExecutor>(1, "inner");
    std::atomic<bool> inner_done { false };
    outer->submit([inner, &inner_done] {
        std::this_thread::sleep_for(50ms);
        inner->submit([&inner_done] {
            std::this_thread::sleep_for(50ms);
            inner_done = true;
        });
        // The inner pool is retired from a task that sleeps first, normally after the wait has
        // begun. The wait must therefore look for newly retired pools when the outer one is
        // finished, or inner_done would still be false.
        tsm::retire_executor(inner, false);
    });
    tsm::retire_executor(outer, false);
    tsm::wait_for_retired_executors();
    EXPECT_TRUE(inner_done);
}

TEST(TaskLifecycle, WaitingWithNothingRetiredReturnsAtOnceAndRepeatsHarmlessly)
{
    const auto start = std::chrono::steady_clock::now();
    tsm::wait_for_retired_executors();
    tsm::wait_for_retired_executors();
    // The wide limit only tells a hang from a return; it does not measure speed.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s); // nothing to wait for: no hang
}

TEST(TaskLifecycle, ATaskFailureStaysInItsFuture)
{
    auto pool = std::make_shared<tsm::ThreadPoolExecutor>(1, "retire");
    auto failing = pool->submit([] { throw std::runtime_error("write failed"); });
    tsm::retire_executor(pool, false);
    EXPECT_NO_THROW(tsm::wait_for_retired_executors());
    EXPECT_THROW(failing.result(), std::runtime_error);
}

// A task hung for good (a listing on a dead share) must not hold the exit: the wait lets its
// thread go, cancels what was queued behind it, and says a thread is still out there until the
// task returns.
TEST(TaskLifecycle, AnAbandonablePoolIsLetGoAtTheWait)
{
    auto pool = std::make_shared<tsm::ThreadPoolExecutor>(1, "abandon");
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> started;
    // The shared future is copied into the task because its thread may go on without the pool.
    // started may be a reference, as the test waits for it before moving on.
    auto hung = pool->submit([released, &started] {
        started.set_value();
        released.wait();
        return 1;
    });
    auto queued = pool->submit([] { return 2; });
    started.get_future().wait();
    // The counter covers the whole process, so the checks compare with its value here and not with
    // zero.
    const int before = tsm::abandoned_threads_running();

    tsm::retire_abandonable_executor(pool);
    // Drops the test's own reference, so the pool is not kept alive from here.
    pool.reset();
    tsm::wait_for_retired_executors(); // returns although the task still hangs
    EXPECT_THROW(queued.result(), tsm::CancelledError);
    EXPECT_FALSE(hung.done());
    EXPECT_EQ(tsm::abandoned_threads_running(), before + 1);

    release.set_value();
    EXPECT_EQ(hung.result(), 1);
    // The result is ready slightly before the thread has ended, so the count is polled, for up to
    // 1000 × 10 ms = 10 s.
    for (int spin = 0; spin < 1000 && tsm::abandoned_threads_running() != before; ++spin)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(tsm::abandoned_threads_running(), before);
}
