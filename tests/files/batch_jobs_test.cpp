/*
 * Tests the controls that pause and stop a run, the hub that adds up the progress of registered
 * runs, and the batch job that hands items to pool workers. A started batch job enters itself in
 * the shared utility_progress_hub() and works from a driver thread. Its signals reach the test
 * thread through a context object, so a test has to let its event loop run before it can see them.
 * Runs that were stopped finish with false, while failed items alone still end in true.
 */
#include "files/batch_jobs.h"
#include "shell/process_pool.h"
#include "tests/support/wait.h"

#include <QSignalSpy>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace tsm;

namespace {

// Echoes its job after the given milliseconds; a negative job fails.
const bool echo_registered = register_pool_task("test.batch.echo", [](const QVariant& args) {
    const int value = args.toInt();
    // The exception does not end the run; it comes back to the test as a failure item carrying
    // this text.
    if (value < 0)
        throw std::runtime_error("job refused");
    // Every accepted job takes at least 40 ms, which leaves time for a stop to arrive while others
    // are still waiting.
    QThread::msleep(40);
    return QVariant(value * 10);
});

struct Calls {
    int pause = 0;
    int resume = 0;
    int stop = 0;
};

// The callbacks hold a reference to calls, so it has to live as long as they can be invoked.
std::shared_ptr<CallbackJobControl> counting_control(Calls& calls)
{
    return std::make_shared<CallbackJobControl>([&calls] { ++calls.pause; }, [&calls] { ++calls.resume; },
                                                [&calls] { ++calls.stop; });
}

} // namespace

TEST(BatchJobControlTest, StopIsFinalAndWakesAWaitingExecutor)
{
    BatchJobControl control;
    control.resume(); // running: nothing visible changes
    EXPECT_FALSE(control.paused());
    control.pause();
    EXPECT_TRUE(control.paused());

    // -1 means no answer yet, 1 that the executor may take its next item, 0 that it has to end.
    std::atomic<int> answer = -1;
    std::thread executor([&] { answer = control.wait_while_paused() ? 1 : 0; });
    // Gives the thread time to start and reach its wait, so that a control that does not block is
    // caught.
    QThread::msleep(50);
    EXPECT_EQ(answer, -1) << "a paused executor must wait";
    // The stop itself has to wake the executor; otherwise join() would never return.
    control.stop();
    executor.join();
    EXPECT_EQ(answer, 0);
    EXPECT_TRUE(control.stopped());
    EXPECT_FALSE(control.paused());
    control.pause();
    EXPECT_FALSE(control.paused()) << "a stopped control cannot be paused";
    // Called on the test's own thread, so this also shows that a stopped control answers at once
    // instead of blocking.
    EXPECT_FALSE(control.wait_while_paused());
}

TEST(BatchJobControlTest, ResumeLetsTheExecutorTakeItsNextItem)
{
    BatchJobControl control;
    control.pause();
    std::atomic<int> answer = -1;
    std::thread executor([&] { answer = control.wait_while_paused() ? 1 : 0; });
    // May come before or after the thread starts to wait; both orders give 1, so no delay is
    // needed.
    control.resume();
    executor.join();
    EXPECT_EQ(answer, 1);
}

TEST(CallbackJobControlTest, CallsBackOnlyOnRealChanges)
{
    Calls calls;
    auto control = counting_control(calls);
    control->resume(); // not paused
    control->pause();
    control->pause();
    control->resume();
    control->pause();
    // Stopping from the paused state reports the stop only, without a resume callback first.
    control->stop();
    control->stop();
    control->pause();
    control->resume();
    // The second and fourth pause() are repeats or come too late, which leaves two; only the
    // resume() between two pauses counts, and only the first stop().
    EXPECT_EQ(calls.pause, 2);
    EXPECT_EQ(calls.resume, 1);
    EXPECT_EQ(calls.stop, 1);
    EXPECT_TRUE(control->stopped());
    EXPECT_FALSE(control->paused());
}

class HubTest : public ::testing::Test {
protected:
    // Finishes every handle the test collected. Handles a test has finished itself may stay in the
    // list, because the hub ignores entries it no longer holds.
    void TearDown() override
    {
        for (const UtilityJobHandle& job : jobs)
            hub.finish(job);
    }
    // The control is paused before it is registered, so the hub never sees the entry in a running
    // state.
    UtilityJobHandle add(const QString& label, int done, int total, bool paused)
    {
        auto control = std::make_shared<BatchJobControl>();
        if (paused)
            control->pause();
        UtilityJobHandle job = hub.register_job(label, control);
        hub.update(job, done, total);
        jobs.push_back(job);
        return job;
    }

    UtilityProgressHub hub;
    std::vector<UtilityJobHandle> jobs;
};

TEST_F(HubTest, ProgressSumsCappedEntriesAndIsPausedOnlyWhenAllAre)
{
    // An empty hub is not paused, although no entry in it is running.
    EXPECT_EQ(hub.progress(), (UtilityProgress { 0, 0, false }));
    const UtilityJobHandle rename = add("A", 3, 10, true);
    // 12 done of 5 is capped at 5, so the sum is 3 + 5 = 8 done of 10 + 5 = 15.
    const UtilityJobHandle resize = add("B", 12, 5, false);
    add("C", 7, 0, true); // no planned size: adds nothing
    EXPECT_EQ(hub.progress(), (UtilityProgress { 8, 15, false }));
    // Pausing goes through the control and not through the hub, whose next answer must still
    // reflect it.
    resize->control->pause();
    EXPECT_EQ(hub.progress(), (UtilityProgress { 8, 15, true }));
    // Negative numbers are raised to zero. The entry registered first is at the front.
    hub.update(rename, -4, -1);
    EXPECT_EQ(hub.active_jobs().front().done, 0);
    EXPECT_EQ(hub.active_jobs().front().total, 0);
}

TEST_F(HubTest, LabelsAppearOnceInRegistrationOrder)
{
    add("Уменьшить JPG", 0, 0, false);
    add("Групповой резайс", 0, 0, false);
    // The repeated label keeps its first position. All three entries have no planned size, yet the
    // hub still counts as busy.
    add("Уменьшить JPG", 0, 0, false);
    EXPECT_EQ(hub.busy_labels(), (QStringList { "Уменьшить JPG", "Групповой резайс" }));
    EXPECT_TRUE(hub.is_busy());
}

TEST_F(HubTest, UnregisteredEntriesAreIgnoredSilently)
{
    const UtilityJobHandle job = add("A", 1, 2, false);
    hub.finish(job);
    // Created after the first finish(), so it records only signals caused by the calls on the
    // removed entry.
    QSignalSpy changed(&hub, &UtilityProgressHub::changed);
    hub.update(job, 2, 2);
    hub.finish(job);
    hub.finish(nullptr);
    EXPECT_EQ(changed.count(), 0);
    EXPECT_FALSE(hub.is_busy());
}

TEST_F(HubTest, StopAllStopsEveryOperationAndRemovesNothing)
{
    Calls retouch;
    UtilityJobHandle rename = add("Групповое переименование", 0, 4, false);
    UtilityJobHandle resize = add("Групповой резайс", 0, 4, true);
    // add() always builds a BatchJobControl, so the entry with callbacks is registered by hand and
    // put in the list for TearDown().
    jobs.push_back(hub.register_job("Пакетная ретушь", counting_control(retouch)));
    QSignalSpy changed(&hub, &UtilityProgressHub::changed);
    hub.stop_all();
    EXPECT_EQ(changed.count(), 0);
    EXPECT_TRUE(rename->control->stopped());
    EXPECT_TRUE(resize->control->stopped());
    EXPECT_FALSE(resize->control->paused());
    EXPECT_EQ(retouch.stop, 1);
    // Stopping only passes the request on; each entry stays until its owner finishes it.
    EXPECT_EQ(hub.active_jobs().size(), 3u);
}

class PoolBatchJobTest : public ::testing::Test {
protected:
    struct Run {
        std::unique_ptr<PoolBatchJob> job;
        QList<QVariant> items;
        QList<std::pair<int, int>> progress;
        // Empty until the finish signal arrives, so tests can tell a run still going from one that
        // ended incomplete.
        std::optional<bool> whole;
        // Each signal in the order it arrived: 'i', 'p' or 'f'.
        QString order;
    };

    std::unique_ptr<Run> make(QVariantList jobs, int workers)
    {
        auto run = std::make_unique<Run>();
        run->job = std::make_unique<PoolBatchJob>("test.batch.echo", jobs, "Test", workers);
        // The handlers keep this raw pointer. It stays valid when the unique_ptr is returned,
        // because the Run itself does not move.
        Run* r = run.get();
        QObject::connect(r->job.get(), &PoolBatchJob::itemFinished, &context, [r](const QVariant& item) {
            r->items.append(item);
            r->order += 'i';
        });
        QObject::connect(r->job.get(), &PoolBatchJob::progress, &context, [r](int done, int total) {
            r->progress.append({ done, total });
            r->order += 'p';
        });
        QObject::connect(r->job.get(), &PoolBatchJob::finished, &context, [r](bool whole) {
            r->whole = whole;
            r->order += 'f';
        });
        return run;
    }

    // Lives on the test thread, so signals from the driver thread are queued to it and the
    // handlers change a Run without locking.
    QObject context;
};

TEST_F(PoolBatchJobTest, WithoutJobsItRegistersReportsNothingAndEndsWhole)
{
    auto run = make({}, 4);
    // An empty list still gets one worker, although four were asked for.
    EXPECT_EQ(run->job->worker_count(), 1);
    // An empty run may end on its driver thread before this thread looks again: record what the
    // registry held at each change instead of asking it afterwards.
    bool registered = false;
    // Declared after registered, so it is destroyed first and its connection ends before the
    // captured variable does.
    QObject watch;
    QObject::connect(&utility_progress_hub(), &UtilityProgressHub::changed, &watch, [&] {
        registered = registered || utility_progress_hub().busy_labels().contains("Test");
    }, Qt::DirectConnection);
    run->job->start();
    EXPECT_TRUE(registered);
    TSM_TRY_VERIFY(run->whole.has_value(), 10000);
    EXPECT_TRUE(*run->whole);
    EXPECT_TRUE(run->progress.isEmpty());
    EXPECT_FALSE(utility_progress_hub().is_busy());
}

TEST_F(PoolBatchJobTest, EveryJobReportsInWorkersAndFailuresDoNotEndTheRun)
{
    auto run = make({ 1, 2, -1, 4, 5 }, 8);
    // Eight workers were requested, but never more than there are jobs.
    EXPECT_EQ(run->job->worker_count(), 5);
    run->job->start();
    // The entry and its total are in place by the time start() returns.
    EXPECT_EQ(utility_progress_hub().progress().total, 5);
    TSM_TRY_VERIFY(run->whole.has_value(), 30000);
    EXPECT_TRUE(*run->whole);
    QList<int> values;
    QStringList failures;
    for (const QVariant& item : run->items) {
        if (is_pool_job_failure(item))
            failures << pool_job_failure_text(item);
        else
            values << item.toInt();
    }
    // Workers finish in no fixed order, so the values are sorted before they are compared.
    std::sort(values.begin(), values.end());
    EXPECT_EQ(values, (QList<int> { 10, 20, 40, 50 }));
    ASSERT_EQ(failures.size(), 1);
    EXPECT_TRUE(failures.front().contains("job refused")) << failures.front().toStdString();
    EXPECT_EQ(run->progress.last(), (std::pair { 5, 5 }));
    // The last progress comes after the last item and directly before the finish. The failed job
    // counts as done, so five items lead to 5 of 5.
    EXPECT_TRUE(run->order.endsWith("pf")) << run->order.toStdString();
    EXPECT_EQ(run->order.count('i'), 5);
    EXPECT_FALSE(utility_progress_hub().is_busy());
}

TEST_F(PoolBatchJobTest, PauseHandsNothingOverUntilResumed)
{
    auto run = make({ 1, 2, 3 }, 2);
    // A pause set before the start must hold for the first item too.
    run->job->set_paused(true);
    run->job->start();
    // Ten times as long as one job takes, and the event loop runs meanwhile, so an item handed
    // over by mistake would most likely show up.
    QTest::qWait(400);
    EXPECT_TRUE(run->items.isEmpty());
    EXPECT_TRUE(utility_progress_hub().progress().paused);
    run->job->set_paused(false);
    TSM_TRY_VERIFY(run->whole.has_value(), 30000);
    EXPECT_TRUE(*run->whole);
    EXPECT_EQ(run->items.size(), 3);
}

TEST_F(PoolBatchJobTest, StopWhilePausedWakesTheDriverAndEndsIncomplete)
{
    auto run = make({ 1, 2, 3 }, 2);
    run->job->set_paused(true);
    run->job->start();
    QTest::qWait(300);
    // No resume comes first: the stop alone has to wake the driver, and the run then ends without
    // having handed anything over.
    run->job->stop();
    TSM_TRY_VERIFY(run->whole.has_value(), 10000);
    EXPECT_FALSE(*run->whole);
    EXPECT_TRUE(run->items.isEmpty());
    EXPECT_FALSE(utility_progress_hub().is_busy());
}

TEST_F(PoolBatchJobTest, StopDropsJobsNotHandedOverAndFinishesTheRest)
{
    QVariantList jobs;
    // Forty jobs of 40 ms on two workers take at least 800 ms, so a stop at the first result
    // leaves many not yet handed over.
    for (int i = 0; i < 40; ++i)
        jobs << i;
    auto run = make(jobs, 2);
    // Runs for each item, so results arriving after the first one call stop() again, which must be
    // harmless.
    QObject::connect(run->job.get(), &PoolBatchJob::itemFinished, &context, [&run] { run->job->stop(); });
    run->job->start();
    TSM_TRY_VERIFY(run->whole.has_value(), 30000);
    EXPECT_FALSE(*run->whole);
    EXPECT_GE(run->items.size(), 1);
    EXPECT_LT(run->items.size(), 40);
    // Dropped jobs are not counted as done: the last progress equals the number of items received.
    EXPECT_EQ(run->progress.last().first, run->items.size());
}
