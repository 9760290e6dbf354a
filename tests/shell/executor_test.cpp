/*
 * Checks how work given to a thread pool comes back through futures, as a result, an exception, a
 * cancellation or a callback, and how the pool limits, wakes and ends its threads. Several cases
 * hold the only worker inside a task with a gate, so that what is submitted next is known to be
 * queued. Where it matters that the first task has begun, it says so through a promise, since
 * submit alone does not tell. The gate has to be opened before the held result is asked for or the
 * pool is waited on, or both sides would wait forever.
 */
#include "shell/executor.h"

#include <QCoreApplication>
#include <QObject>
#include <QSignalSpy>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <future>
#include <gtest/gtest.h>
#include <pthread.h>

using namespace std::chrono_literals;

namespace {

// A gate the test opens: tasks block on it so the test controls what is running and what waits.
class Gate {
public:
    // May be called once, as a promise throws when set again. Once open the gate stays open, and a
    // later wait() returns at once.
    void open() { promise_.set_value(); }
    void wait() const { opened_.wait(); }

private:
    std::promise<void> promise_;
    // Has to follow promise_, from which it takes its future during initialisation.
    std::shared_future<void> opened_ = promise_.get_future().share();
};

} // namespace

TEST(Executor, ResultAndExceptionReachTheFuture)
{
    tsm::ThreadPoolExecutor pool(2, "test");
    // Arguments after the callable are handed on to it, here 2 and 3.
    auto sum = pool.submit([](int a, int b) { return a + b; }, 2, 3);
    // The return type is spelled out because a body that only throws would be deduced as void.
    auto failing = pool.submit([]() -> QString { throw std::runtime_error("broken file"); });
    auto nothing = pool.submit([] {});

    EXPECT_EQ(sum.result(), 5);
    EXPECT_EQ(sum.exception(), nullptr);
    EXPECT_THROW(
        {
            try {
                failing.result();
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "broken file");
                // Thrown on after its text was checked, so that the enclosing EXPECT_THROW can
                // check the type.
                throw;
            }
        },
        std::runtime_error);
    // Rethrowing the exception through result() does not use it up; it can still be asked for.
    EXPECT_NE(failing.exception(), nullptr);
    EXPECT_TRUE(failing.done());
    // result() of a task without a value serves as the wait that makes done() certain.
    nothing.result();
    EXPECT_TRUE(nothing.done());
}

TEST(Executor, CancelsQueuedWorkOnlyAndRunsItsCallbacks)
{
    // With one worker, the second task cannot start while the first is blocked at the gate.
    tsm::ThreadPoolExecutor pool(1, "test");
    Gate gate;
    std::promise<void> started;
    auto running = pool.submit([&] {
        started.set_value();
        gate.wait();
        return 1;
    });
    auto queued = pool.submit([] { return 2; });
    // Until the first task has begun it is only queued itself, and the cancel() that is expected
    // to fail below would succeed.
    started.get_future().wait();

    std::atomic<int> callbacks { 0 };
    queued.add_done_callback([&](const tsm::Future<int>& done) {
        EXPECT_TRUE(done.cancelled());
        ++callbacks;
    });

    EXPECT_TRUE(running.running());
    EXPECT_FALSE(running.cancel());
    EXPECT_TRUE(queued.cancel());
    EXPECT_TRUE(queued.cancel()); // again: still cancelled
    // The callback ran inside the first cancel(), so no wait is needed, and the second cancel()
    // did not run it again.
    EXPECT_EQ(callbacks, 1);
    EXPECT_TRUE(queued.cancelled());
    EXPECT_TRUE(queued.done());
    // A cancelled future has neither a result nor an exception to hand out, so both questions
    // throw CancelledError instead of waiting.
    EXPECT_THROW(queued.result(), tsm::CancelledError);
    EXPECT_THROW(queued.exception(), tsm::CancelledError);

    gate.open();
    EXPECT_EQ(running.result(), 1);
    EXPECT_FALSE(running.cancel());
}

TEST(Executor, DoneCallbackRunsAtOnceWhenAlreadyDoneElseOnThePoolThread)
{
    tsm::ThreadPoolExecutor pool(1, "test");
    Gate gate;
    // The gate keeps the task unfinished until the callback is attached; otherwise it might run on
    // this thread at once.
    auto future = pool.submit([&] {
        gate.wait();
        return 7;
    });

    std::promise<std::thread::id> callback_thread;
    future.add_done_callback([&](const tsm::Future<int>& done) {
        EXPECT_EQ(done.result(), 7);
        callback_thread.set_value(std::this_thread::get_id());
    });
    gate.open();
    // Blocks until the callback has run and told its thread.
    const auto pool_thread = callback_thread.get_future().get();
    EXPECT_NE(pool_thread, std::this_thread::get_id());

    bool ran = false;
    // The future is done by now, so the callback runs inside this call, and a plain bool is
    // enough.
    future.add_done_callback([&](const tsm::Future<int>&) { ran = true; });
    EXPECT_TRUE(ran);
}

TEST(Executor, FailingCallbackDoesNotStopTheOthers)
{
    tsm::ThreadPoolExecutor pool(1, "test");
    tsm::Promise<int> promise;
    auto future = promise.future();
    bool second = false;
    future.add_done_callback([](const tsm::Future<int>&) { throw std::runtime_error("callback failed"); });
    future.add_done_callback([&](const tsm::Future<int>&) { second = true; });
    // Runs both callbacks before it returns. The exception of the first must stop neither the
    // second nor the caller.
    promise.set_result(1);
    EXPECT_TRUE(second);
}

TEST(Executor, ContextCallbackRunsOnTheContextThreadAndNeverAfterItsDestruction)
{
    tsm::ThreadPoolExecutor pool(1, "test");
    QObject context;
    std::thread::id seen;
    QObject done_marker; // renamed by the callback, for a bounded wait
    QSignalSpy spy(&done_marker, &QObject::objectNameChanged);
    auto future = pool.submit([] { return 3; });
    future.add_done_callback(&context, [&](const tsm::Future<int>& done) {
        seen = std::this_thread::get_id();
        EXPECT_EQ(done.result(), 3);
        done_marker.setObjectName("done");
    });
    // Waiting on the spy runs an event loop on this thread, which is also what delivers the
    // callback to the context.
    ASSERT_TRUE(spy.wait(30000));
    EXPECT_EQ(seen, std::this_thread::get_id());

    // The context goes away before the result arrives: the callback is dropped.
    Gate gate;
    bool late_ran = false;
    auto late = pool.submit([&] { gate.wait(); });
    {
        // The context dies at the end of this block while the gate is still closed, so the
        // callback cannot have run or been posted before that.
        QObject short_lived;
        late.add_done_callback(&short_lived, [&](const tsm::Future<void>&) { late_ran = true; });
    }
    gate.open();
    late.wait();
    // A callback that had been posted in spite of the dead context would be delivered here, so
    // false below means dropped and not merely late.
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
    EXPECT_FALSE(late_ran);
}

TEST(Executor, RunsAtMostMaxWorkersAtOnceOnNamedThreads)
{
    tsm::ThreadPoolExecutor pool(2, "cms");
    std::atomic<int> active { 0 };
    std::atomic<int> peak { 0 };
    std::vector<tsm::Future<QString>> futures;
    for (int i = 0; i < 8; ++i) {
        futures.push_back(pool.submit([&] {
            const int now = ++active;
            int seen = peak;
            // Raises peak to now unless it is already as high. A failed exchange reloads seen: if
            // now is 2 and another task stored 2 meanwhile, seen becomes 2 and the loop ends.
            while (now > seen && !peak.compare_exchange_weak(seen, now)) { }
            // Keeps the tasks active long enough to overlap, so that a third thread at work would
            // show in peak.
            std::this_thread::sleep_for(5ms);
            --active;
            // Linux thread names have at most 15 characters and an ending zero.
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            return QString::fromLatin1(name);
        }));
    }
    for (auto& future : futures)
        EXPECT_TRUE(future.result().startsWith("cms_")) << future.result().toStdString();
    EXPECT_LE(peak, 2);
    // Two tasks overlapping is likely but depends on the scheduler, so only one is demanded.
    EXPECT_GE(peak, 1);
}

// A burst of submissions wakes every idle thread it needs: tasks that can only finish together
// (each waits until all have started) complete, whether the threads are new, idle or still finishing
// the last round.
TEST(Executor, ABurstReachesEveryIdleThread)
{
    constexpr int THREADS = 4;
    tsm::ThreadPoolExecutor pool(THREADS, "burst");
    for (int round = 0; round < 20; ++round) {
        std::mutex mutex;
        std::condition_variable all_in;
        int started = 0;
        std::vector<tsm::Future<bool>> futures;
        for (int i = 0; i < THREADS; ++i)
            futures.push_back(pool.submit([&] {
                // The lock guards started, and wait_for gives it up while waiting so that the next
                // task can enter. Three tasks wait at 1, 2 and 3; the fourth raises the count to 4
                // and wakes them all.
                std::unique_lock lock(mutex);
                ++started;
                all_in.notify_all();
                // Generous: only a thread that was never woken keeps the others here.
                return all_in.wait_for(lock, 30s, [&] { return started == THREADS; });
            }));
        for (auto& future : futures)
            ASSERT_TRUE(future.result()) << "round " << round << ": " << started << " of " << THREADS << " started";
    }
}

TEST(Executor, ShutdownKeepsOrDropsQueuedWork)
{
    for (const bool cancel_futures : { false, true }) {
        SCOPED_TRACE(cancel_futures ? "cancel queued" : "keep queued");
        tsm::ThreadPoolExecutor pool(1, "test");
        Gate gate;
        std::promise<void> started;
        auto running = pool.submit([&] {
            started.set_value();
            gate.wait();
            return 1;
        });
        auto queued = pool.submit([] { return 2; });
        started.get_future().wait();

        // Must not wait: the running task is still held at the gate, which this thread opens only
        // further down.
        pool.shutdown(false, cancel_futures);
        // New work is refused in both modes, even though a kept task is still waiting to run.
        EXPECT_THROW(pool.submit([] { return 3; }), tsm::ExecutorShutdownError);
        EXPECT_EQ(queued.cancelled(), cancel_futures);
        gate.open();
        // A second shutdown is allowed, and this one waits for the running task and, if it was
        // kept, the queued one. The task that had begun delivers its result in both modes.
        pool.shutdown(true);
        EXPECT_EQ(running.result(), 1);
        if (cancel_futures)
            EXPECT_THROW(queued.result(), tsm::CancelledError);
        else
            EXPECT_EQ(queued.result(), 2);
    }
}

TEST(Executor, ATaskMayShutDownItsOwnPool)
{
    auto pool = std::make_shared<tsm::ThreadPoolExecutor>(1, "test");
    // The task runs on the pool's own worker, so shutdown(true) must not wait for that thread: it
    // would be waiting for itself. The captured pointer keeps the pool alive for the task.
    auto future = pool->submit([pool] { pool->shutdown(true); });
    // The time limit turns such a deadlock into a failed check instead of a test that hangs here.
    EXPECT_TRUE(future.wait_for(30s));
    pool->shutdown(true);
}
