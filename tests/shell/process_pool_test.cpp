/*
 * Runs small named tasks in the worker processes of a pool and checks results, errors, process
 * reuse and cleanup. The task functions are registered under names during static initialisation;
 * submit sends a name with its arguments and returns a future, through which the value or the
 * exception comes back. Many tasks return their worker's pid, which is how the tests tell reused
 * workers from new ones. The later tests follow spares, workers kept ready outside a pool: they
 * first wait until the wanted number is there, then watch which pids a pool takes and which return
 * when it is retired.
 */
#include "shell/process_pool.h"
#include "shell/task_lifecycle.h"
#include "shell/worker_priority.h"

#include <QCryptographicHash>
#include <QFile>
#include <QVariantMap>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <future>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

QVariant echo(const QVariant& args)
{
    return args;
}

QVariant worker_pid(const QVariant& args)
{
    // The argument is a time in milliseconds to keep the worker busy. A submit without arguments
    // gives 0 and returns at once.
    if (args.toInt() > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(args.toInt()));
    return qint64(getpid());
}

QVariant fail(const QVariant& args)
{
    throw std::out_of_range(args.toString().toStdString());
}

QVariant crash(const QVariant&)
{
    // Kills the worker in the middle of the task, so no reply is ever sent; the return merely
    // satisfies the signature.
    std::raise(SIGSEGV);
    return {};
}

// The worker's pid and how many tasks it has run, this one included.
QVariant sequence(const QVariant&)
{
    // Counts per process: a value of 1 together with a new pid shows a freshly started worker.
    static int count = 0;
    return QVariantList { qint64(getpid()), ++count };
}

qint64 resident_bytes(qint64 pid)
{
    QFile statm(QStringLiteral("/proc/%1/statm").arg(pid));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    // The second field of statm is the resident size in pages: with pages of 4096 bytes, 2560 of
    // them make 10 MiB. A process that no longer exists gives -1 above.
    return statm.readAll().split(' ').value(1).toLongLong() * sysconf(_SC_PAGESIZE);
}

// Frames come and go as in a decode: 48 MiB in blocks of 1 MiB, touched and freed again. Returns
// the worker's pid and its resident size afterwards.
QVariant churn(const QVariant&)
{
    std::vector<char*> blocks;
    for (int i = 0; i < 48; ++i) {
        blocks.push_back(static_cast<char*>(std::malloc(1 << 20)));
        // Memory becomes resident when it is written to, and nothing is freed until all 48 blocks
        // are filled, so the whole 48 MiB is resident at once.
        std::memset(blocks.back(), i, 1 << 20);
    }
    for (char* block : blocks)
        std::free(block);
    // Measured after the frees, so the size shows what the allocator still holds on to.
    return QVariantList { qint64(getpid()), resident_bytes(getpid()) };
}

// Reports the worker's niceness before and after lowering its priority twice.
QVariant lower_priority(const QVariant&)
{
    const int before = getpriority(PRIO_PROCESS, 0);
    tsm::lower_background_priority();
    const int once = getpriority(PRIO_PROCESS, 0);
    tsm::lower_background_priority();
    const int twice = getpriority(PRIO_PROCESS, 0);
    // The test reads these by position: before, after one call, after two calls, and the flag.
    return QVariantList { before, once, twice, tsm::background_priority_lowered() };
}

// An RGBA frame in, its digest and an inverted copy out: a frame crosses both ways.
QVariant invert_frame(const QVariant& args)
{
    const QVariantMap frame = args.toMap();
    QByteArray rgba = frame.value("rgba").toByteArray();
    // Taken before the inversion, so it describes the bytes as they arrived; the caller compares
    // it with the digest of what it sent.
    const QByteArray digest = QCryptographicHash::hash(rgba, QCryptographicHash::Sha1);
    for (char& byte : rgba)
        byte = char(~byte);
    return QVariantMap { { "width", frame.value("width") }, { "height", frame.value("height") },
        { "rgba", rgba }, { "digest", digest } };
}

// Initialised before main, so a process started from this same binary knows the task names before
// it could be asked to run one. The chain stops at the first registration that fails, which leaves
// the constant false for the first test to report.
const bool registered = tsm::register_pool_task("test.echo", &echo)
    && tsm::register_pool_task("test.pid", &worker_pid) && tsm::register_pool_task("test.fail", &fail)
    && tsm::register_pool_task("test.crash", &crash)
    && tsm::register_pool_task("test.lower_priority", &lower_priority)
    && tsm::register_pool_task("test.invert_frame", &invert_frame)
    && tsm::register_pool_task("test.sequence", &sequence) && tsm::register_pool_task("test.churn", &churn);

bool process_gone(qint64 pid)
{
    // Signal 0 delivers nothing and just looks the process up. A zombie is still found, so this
    // turns true after the process has been reaped, not when it dies.
    return kill(pid_t(pid), 0) != 0 && errno == ESRCH;
}

// Waits (bounded) for a condition that another process brings about.
template <class Condition> bool eventually(Condition condition, std::chrono::milliseconds limit = 30s)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is evaluated before the clock, so one that already holds succeeds whatever the
    // limit.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Spares of a kind of their own (the program named explicitly), so that no other pool of this
// process takes them.
tsm::PoolOptions spare_kind()
{
    tsm::PoolOptions options;
    options.program = QStringLiteral("/proc/self/exe");
    return options;
}

// Another kind of spares per number: the same program under a path no other test uses.
tsm::PoolOptions own_spare_kind(int number)
{
    tsm::PoolOptions options;
    // For 2 this gives /proc/self/../self/../self/exe, which leads to the same binary but is a
    // different string. Tests that each use their own number do not find spares left over by
    // another.
    options.program = QStringLiteral("/proc/self") + QStringLiteral("/../self").repeated(number) + QStringLiteral("/exe");
    return options;
}

bool zombie(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    const qsizetype end = line.lastIndexOf(')');
    // The state follows the closing parenthesis and a blank. A process that is gone altogether is
    // not a zombie, so this and process_gone are never both true of one moment.
    return end > 0 && line.mid(end + 2, 1) == "Z";
}

} // namespace

TEST(ProcessPool, PlainValuesCrossBothWays)
{
    ASSERT_TRUE(registered);
    tsm::ProcessPool pool(1, "test");
    // Covers the values a text-based transfer would damage: a non-ASCII path, integers beside a
    // fraction, and bytes with a NUL and 0xff. The explicit length 4 keeps the leading NUL from
    // ending the array.
    const QVariantMap value { { "path", QStringLiteral("/фото/IMG_0001.CR3") },
        { "sizes", QVariantList { 256, 1024, 2.5 } }, { "bytes", QByteArray("\0\1\2\xff", 4) },
        { "flag", true }, { "nothing", QVariant() } };
    EXPECT_EQ(pool.submit("test.echo", value).result(), QVariant(value));
}

TEST(ProcessPool, LargeByteArraysCrossAtAnyDepthAndSize)
{
    tsm::ProcessPool pool(1, "test");
    const auto filled = [](qsizetype size, char seed) {
        QByteArray bytes(size, Qt::Uninitialized);
        // The pattern repeats after 251 bytes, a prime, so a block displaced by a power of two
        // does not match: offset 4096 holds seed + 80, not seed, as 4096 is 16 * 251 + 80.
        for (qsizetype i = 0; i < size; ++i)
            bytes[i] = char(seed + i % 251);
        return bytes;
    };
    const QVariantHash nested { { "inner", filled(200'000, 3) } };
    // Large and small arrays are mixed inside maps, lists and hashes, with one of exactly 64 KiB.
    // The order matters, since the 1 MiB case has to follow the 40 MiB one on the same worker.
    const QVariantList cases {
        QVariantMap { { "list", QVariantList { filled(70'000, 1), QByteArray("small"), nested } },
            { "other", filled(65'536, 2) } },
        filled(40 << 20, 4), // grows the shared regions past the size they keep
        filled(1 << 20, 5), // and shrinks them again
        QVariantList { filled(3 << 20, 6), filled(3 << 20, 7) },
    };
    for (const QVariant& value : cases)
        EXPECT_TRUE(pool.submit("test.echo", value).result() == value);
}

TEST(ProcessPool, FullResolutionFrameCrossesIntact)
{
    tsm::ProcessPool pool(1, "test");
    QByteArray rgba(2560 * 1440 * 4, Qt::Uninitialized);
    // The first term repeats after 256 bytes and the second moves the pattern on by one per 4096,
    // so neighbouring pages differ: byte 0 is 0 and byte 4096 is 1. Swapped pages would change the
    // digest.
    for (qsizetype i = 0; i < rgba.size(); ++i)
        rgba[i] = char(i * 31 + (i >> 12));
    const QVariantMap frame { { "width", 2560 }, { "height", 1440 }, { "rgba", rgba } };
    const QVariantMap result = pool.submit("test.invert_frame", frame).result().toMap();
    // The digest checks the way in over all 14,745,600 bytes; the size and the two end bytes below
    // check the way back.
    EXPECT_EQ(result.value("digest").toByteArray(), QCryptographicHash::hash(rgba, QCryptographicHash::Sha1));
    const QByteArray inverted = result.value("rgba").toByteArray();
    ASSERT_EQ(inverted.size(), rgba.size());
    EXPECT_EQ(inverted.front(), char(~rgba.front()));
    EXPECT_EQ(inverted.back(), char(~rgba.back()));
    EXPECT_EQ(result.value("width").toInt(), 2560);
}

TEST(ProcessPool, TaskErrorsCarryMessageAndKind)
{
    tsm::ProcessPool pool(1, "test");
    try {
        // The exception is thrown inside the worker and rethrown here by result, with the text
        // intact beyond ASCII and the C++ type name as its kind.
        pool.submit("test.fail", QStringLiteral("кадр 7 вне ролика")).result();
        FAIL() << "no error";
    } catch (const tsm::PoolTaskError& error) {
        EXPECT_EQ(QString::fromUtf8(error.what()), QStringLiteral("кадр 7 вне ролика"));
        EXPECT_EQ(error.kind(), QStringLiteral("std::out_of_range"));
    }
    // A name that was never registered raises a standard exception and not a PoolTaskError.
    EXPECT_THROW(pool.submit("test.no_such_task").result(), std::invalid_argument);
    // The worker survives a task's exception.
    EXPECT_EQ(pool.submit("test.echo", 5).result(), QVariant(5));
}

TEST(ProcessPool, StartsWorkersLazilyAndReusesThem)
{
    tsm::ProcessPool pool(2, "test");
    // Creating the pool starts nothing; the first submit does.
    EXPECT_TRUE(pool.worker_pids().isEmpty());
    QSet<qint64> pids;
    for (int i = 0; i < 6; ++i)
        pids.insert(pool.submit("test.pid").result().toLongLong());
    EXPECT_EQ(pids.size(), 1); // one task at a time needs one worker

    std::vector<tsm::Future<QVariant>> futures;
    // Eight tasks of 200 ms would take one worker 1.6 seconds, long enough for the pool to bring
    // in its second.
    for (int i = 0; i < 8; ++i)
        futures.push_back(pool.submit("test.pid", 200)); // the first worker cannot take them all
    for (auto& future : futures)
        pids.insert(future.result().toLongLong());
    // The set still holds the pid from the first loop, so a size of 2 also shows that the first
    // worker was kept; a pair of new ones would make it 3.
    EXPECT_EQ(pids.size(), 2);
    EXPECT_FALSE(pids.contains(getpid()));
}

TEST(ProcessPool, ACrashingWorkerFailsOnlyItsTaskAndIsReplaced)
{
    tsm::ProcessPool pool(2, "test");
    auto slow = pool.submit("test.pid", 300);
    std::this_thread::sleep_for(20ms); // the slow task holds the other worker
    auto crashed = pool.submit("test.crash");
    try {
        crashed.result();
        FAIL() << "no error";
    } catch (const tsm::WorkerDiedError& error) {
        const QString message = QString::fromUtf8(error.what());
        EXPECT_TRUE(message.contains("SIGSEGV")) << error.what();
        EXPECT_TRUE(message.contains("test.crash")) << error.what();
    }
    // The task on the other worker finishes normally although its neighbour crashed meanwhile.
    EXPECT_GT(slow.result().toLongLong(), 0);
    // Both workers serve again: the crashed one has been replaced.
    // Each long enough that the other is taken by the second worker meanwhile.
    auto first = pool.submit("test.pid", 1000);
    auto second = pool.submit("test.pid", 1000);
    // Two tasks that overlap in time must report different pids, which needs two live workers.
    EXPECT_NE(first.result(), second.result());
    EXPECT_EQ(pool.worker_pids().size(), 2);
}

TEST(ProcessPool, AKilledWorkerFailsItsTask)
{
    tsm::ProcessPool pool(1, "test");
    const qint64 first = pool.submit("test.pid").result().toLongLong();
    auto held = pool.submit("test.pid", 60'000);
    // The kill has to hit the worker while it holds the task; earlier, the task might still be
    // queued and run on a replacement.
    ASSERT_TRUE(eventually([&] { return held.running(); }));
    kill(pid_t(first), SIGKILL);
    // The task would sleep for 60 seconds, so a future that is done within 30 has been failed by
    // the worker's death.
    EXPECT_TRUE(held.wait_for(30s));
    EXPECT_THROW(held.result(), tsm::WorkerDiedError);
    const qint64 replacement = pool.submit("test.pid").result().toLongLong();
    EXPECT_NE(replacement, first);
}

TEST(ProcessPool, DoneCallbacksMaySubmitToTheirOwnPool)
{
    tsm::ProcessPool pool(1, "test");
    std::promise<int> last;
    // Each completion submits the next number from inside the callback, so 0, 1, 2 and 3 run one
    // after another and the promise is set once, at 3.
    std::function<void(const tsm::Future<QVariant>&)> next = [&](const tsm::Future<QVariant>& done) {
        const int value = done.result().toInt();
        if (value == 3)
            last.set_value(value);
        else
            pool.submit("test.echo", value + 1).add_done_callback(next);
    };
    pool.submit("test.echo", 0).add_done_callback(next);
    auto chained = last.get_future();
    // A pool that blocked on a submit from its own callback would show up here as a timeout.
    ASSERT_EQ(chained.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(chained.get(), 3);
    EXPECT_EQ(pool.worker_pids().size(), 1);
}

TEST(ProcessPool, CancelsQueuedTasksAndShutsDown)
{
    tsm::ProcessPool pool(1, "test");
    // Long enough to be still running when the queued one is cancelled, even on a busy machine.
    auto running = pool.submit("test.pid", 2000);
    auto queued = pool.submit("test.pid");
    // Once the first task occupies the single worker, the second is certain to be still queued and
    // can be cancelled.
    ASSERT_TRUE(eventually([&] { return running.running() && !pool.worker_pids().isEmpty(); }));
    EXPECT_TRUE(queued.cancel());
    EXPECT_THROW(queued.result(), tsm::CancelledError);
    const QList<qint64> pids = pool.worker_pids();
    ASSERT_EQ(pids.size(), 1);
    pool.shutdown(true);
    // The shutdown was told to wait, so the task that was already running has been allowed to
    // finish.
    EXPECT_GT(running.result().toLongLong(), 0);
    EXPECT_TRUE(pool.worker_pids().isEmpty());
    // Holds only if the pool has also reaped the worker, since a zombie still counts as present.
    EXPECT_TRUE(process_gone(pids.front()));
    EXPECT_THROW(pool.submit("test.pid"), tsm::ExecutorShutdownError);
}

TEST(ProcessPool, AbandonKillsWorkersWithoutWaiting)
{
    tsm::ProcessPool pool(2, "test");
    auto held = pool.submit("test.pid", 60'000);
    // With two workers and three tasks of a minute, one task is left in the queue when the pool is
    // abandoned.
    auto queued = { pool.submit("test.pid", 60'000), pool.submit("test.pid", 60'000) };
    ASSERT_TRUE(eventually([&] { return pool.worker_pids().size() == 2 && held.running(); }));
    const QList<qint64> pids = pool.worker_pids();

    const auto start = std::chrono::steady_clock::now();
    pool.abandon();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s); // far short of the tasks' minute
    EXPECT_TRUE(held.wait_for(30s));
    EXPECT_THROW(held.result(), tsm::WorkerDiedError);
    // One of these was running and the other queued, and which is which is not fixed, so the test
    // asks just that both futures complete.
    for (const auto& future : queued)
        EXPECT_TRUE(future.wait_for(30s));
    // Polled, because abandon returns without waiting for the processes to end.
    EXPECT_TRUE(eventually([&] { return process_gone(pids[0]) && process_gone(pids[1]); }));
}

TEST(ProcessPool, OnlyWorkerProcessesLowerTheirPriority)
{
    const int own_before = getpriority(PRIO_PROCESS, 0);
    tsm::lower_background_priority(); // an in-process caller: the main process keeps its priority
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), own_before);
    EXPECT_FALSE(tsm::background_priority_lowered());

    tsm::ProcessPool pool(1, "test");
    const QVariantList niceness = pool.submit("test.lower_priority").result().toList();
    ASSERT_EQ(niceness.size(), 4);
    // Lowering adds 5 to the niceness, and 19 is the Linux maximum: 0 becomes 5, while 16 becomes
    // 19 and not 21.
    EXPECT_EQ(niceness[1].toInt(), std::min(19, niceness[0].toInt() + 5));
    EXPECT_EQ(niceness[2].toInt(), niceness[1].toInt()); // once per process
    EXPECT_TRUE(niceness[3].toBool());
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), own_before);
}

TEST(TaskLifecycle, RetiredProcessPoolKeepsOrDropsItsQueue)
{
    for (const bool cancel_futures : { false, true }) {
        SCOPED_TRACE(cancel_futures ? "cancel queued" : "keep queued");
        // The test keeps its own reference, so the pool can still be asked for its workers after
        // it has been retired.
        auto pool = std::make_shared<tsm::ProcessPool>(1, "test");
        auto running = pool->submit("test.pid", 2000);
        auto queued = pool->submit("test.echo", 4);
        ASSERT_TRUE(eventually([&] { return running.running(); }));
        tsm::retire_executor(pool, cancel_futures);
        tsm::wait_for_retired_executors();
        EXPECT_GT(running.result().toLongLong(), 0);
        // The running task completes in both rounds; the flag decides just the fate of the queued
        // one, which is either cancelled or still run to return its 4.
        if (cancel_futures)
            EXPECT_TRUE(queued.cancelled());
        else
            EXPECT_EQ(queued.result(), QVariant(4));
        EXPECT_TRUE(pool->worker_pids().isEmpty());
    }
}

TEST(ProcessPool, TakesWorkersStartedAheadAndStartsTheirReplacements)
{
    const tsm::PoolOptions options = spare_kind();
    tsm::keep_spare_pool_workers(2, options);
    ASSERT_TRUE(eventually([&] { return tsm::spare_pool_worker_pids(options).size() == 2; }, 60s));
    // Noted before the pool exists, so a pid found in this list was started ahead and not on the
    // pool's demand.
    const QList<qint64> spares = tsm::spare_pool_worker_pids(options);

    tsm::ProcessPool pool(1, "spares", options);
    const qint64 pid = pool.submit("test.pid").result().toLongLong();
    EXPECT_TRUE(spares.contains(pid)) << "the pool started a worker of its own";
    EXPECT_EQ(pool.worker_pids(), QList<qint64> { pid });
    // Taking one spare leaves one; a count of 2 means that a replacement has been started.
    ASSERT_TRUE(eventually([&] { return tsm::spare_pool_worker_pids(options).size() == 2; }, 60s));
    EXPECT_FALSE(tsm::spare_pool_worker_pids(options).contains(pid));

    // Another kind of pool never takes them.
    tsm::ProcessPool other(1, "other");
    EXPECT_FALSE(tsm::spare_pool_worker_pids(options).contains(other.submit("test.pid").result().toLongLong()));
}

TEST(ProcessPool, ASpareWorkerThatDiedWhileWaitingIsNotHandedOut)
{
    const tsm::PoolOptions options = spare_kind();
    tsm::keep_spare_pool_workers(2, options);
    ASSERT_TRUE(eventually([&] { return tsm::spare_pool_worker_pids(options).size() == 2; }, 60s));
    const qint64 dead = tsm::spare_pool_worker_pids(options).front();
    ASSERT_EQ(kill(pid_t(dead), SIGKILL), 0);
    // Waits until the spare is dead but not yet reaped. Its pid still exists in that state, so
    // looking the pid up would not reveal the death.
    ASSERT_TRUE(eventually([&] { return zombie(dead); }));

    tsm::ProcessPool pool(1, "spares", options);
    const qint64 pid = pool.submit("test.pid").result().toLongLong();
    EXPECT_NE(pid, dead);
    EXPECT_TRUE(process_gone(dead)) << "the dead spare was not reaped";
}

TEST(ProcessPool, QueuedTasksRunInOrderAndADeathMidQueueFailsOnlyItsTask)
{
    // Everything is queued before the worker starts: each reply is followed at once by the next
    // task, and the crash in the middle must take only itself down.
    tsm::ProcessPool pool(1, "test");
    const QStringList tasks { "test.sequence", "test.sequence", "test.crash", "test.sequence", "test.sequence" };
    std::vector<tsm::Future<QVariant>> futures;
    for (const QString& task : tasks)
        futures.push_back(pool.submit(task));
    const QVariantList first = futures[0].result().toList();
    const QVariantList second = futures[1].result().toList();
    EXPECT_EQ(first.value(1).toInt(), 1);
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(second, (QVariantList { first.value(0), 2 }));
    EXPECT_THROW(futures[2].result(), tsm::WorkerDiedError);
    const QVariantList fourth = futures[3].result().toList();
    const QVariantList fifth = futures[4].result().toList();
    // The expected sequence is (A, 1), (A, 2), crash, (B, 1), (B, 2): a new pid and a counter that
    // starts again.
    EXPECT_NE(fourth.value(0), first.value(0)) << "the task after the crash ran on the dead worker";
    EXPECT_EQ(fourth.value(1).toInt(), 1);
    EXPECT_EQ(fifth, (QVariantList { fourth.value(0), 2 }));
}

TEST(ProcessPool, ACancelledTaskIsSkippedWhenTheNextIsSent)
{
    tsm::ProcessPool pool(1, "test");
    auto running = pool.submit("test.pid", 2000);
    auto cancelled = pool.submit("test.sequence");
    auto after = pool.submit("test.sequence");
    ASSERT_TRUE(eventually([&] { return running.running(); }));
    EXPECT_TRUE(cancelled.cancel());
    // The same pid shows that the worker went on to the third task and was not replaced because of
    // the cancelled one.
    EXPECT_EQ(after.result().toList().value(0), running.result());
    EXPECT_TRUE(cancelled.cancelled());
}

TEST(ProcessPool, IdleWorkersOfAShutDownPoolBecomeSpares)
{
    const tsm::PoolOptions options = own_spare_kind(1);
    tsm::keep_spare_pool_workers(3, options);
    ASSERT_TRUE(eventually([&] { return tsm::spare_pool_worker_pids(options).size() == 3; }, 60s));

    // Four workers at once: three spares taken, one started for the pool.
    auto pool = std::make_shared<tsm::ProcessPool>(4, "spares", options);
    std::vector<tsm::Future<QVariant>> futures;
    for (int i = 0; i < 4; ++i)
        futures.push_back(pool->submit("test.pid", 300));
    QSet<qint64> used;
    for (auto& future : futures)
        used.insert(future.result().toLongLong());
    // Four different pids prove that the tasks really ran side by side, which the counting below
    // relies on.
    ASSERT_EQ(used.size(), 4);
    // One of them lowers its priority, as background decodes do: it must not serve again.
    ASSERT_EQ(pool->submit("test.lower_priority").result().toList().size(), 4);
    // The task does not say which worker ran it, so the lowered one is found from outside, by a
    // niceness above that of the test process.
    qint64 lowered = 0;
    for (const qint64 pid : pool->worker_pids())
        if (getpriority(PRIO_PROCESS, id_t(pid)) > getpriority(PRIO_PROCESS, 0))
            lowered = pid;
    ASSERT_NE(lowered, 0);

    // Replacements wait for a second without tasks, and the shutdown follows the last one at once.
    tsm::retire_executor(pool, true);
    tsm::wait_for_retired_executors();
    const QList<qint64> spares = tsm::spare_pool_worker_pids(options);
    // Four workers less the lowered one leave three, exactly the number to keep, so no new process
    // is needed.
    EXPECT_EQ(spares.size(), 3) << "the kept count bounds the spares";
    for (const qint64 pid : spares)
        EXPECT_TRUE(used.contains(pid)) << "a spare was started although the pool's workers came back";
    EXPECT_FALSE(spares.contains(lowered)) << "a worker at the lowered priority came back";

    // The next pool of the kind takes them: no program starts.
    tsm::ProcessPool next(1, "spares", options);
    EXPECT_TRUE(spares.contains(next.submit("test.pid").result().toLongLong()));
}

TEST(ProcessPool, AnAbandonedPoolsWorkersNeverBecomeSpares)
{
    const tsm::PoolOptions options = own_spare_kind(2);
    tsm::keep_spare_pool_workers(1, options);
    ASSERT_TRUE(eventually([&] { return tsm::spare_pool_worker_pids(options).size() == 1; }, 60s));
    tsm::ProcessPool pool(1, "spares", options);
    const qint64 pid = pool.submit("test.pid").result().toLongLong();
    pool.abandon();
    // Either state will do: the test is about the worker being dead, not about when it is reaped.
    EXPECT_TRUE(eventually([&] { return process_gone(pid) || zombie(pid); }));
    EXPECT_FALSE(tsm::spare_pool_worker_pids(options).contains(pid));
}

TEST(ProcessPool, AWorkerThatLoweredItselfServesOnlyBackgroundPoolsAgain)
{
    const tsm::PoolOptions options = own_spare_kind(3);
    tsm::keep_spare_pool_workers(1, options);
    ASSERT_TRUE(eventually([&] { return tsm::spare_pool_worker_pids(options).size() == 1; }, 60s));
    auto sweep = std::make_shared<tsm::ProcessPool>(1, "sweep", options);
    ASSERT_EQ(sweep->submit("test.lower_priority").result().toList().size(), 4);
    // Read before the pool is retired, since a retired pool lists no workers. An empty list would
    // give 0 and stop the test on the next line.
    const qint64 lowered = sweep->worker_pids().value(0);
    ASSERT_GT(lowered, 0);
    tsm::retire_executor(sweep, true);
    tsm::wait_for_retired_executors();
    // Not listed for these options, yet still alive, as the background pool below shows by
    // receiving it.
    EXPECT_FALSE(tsm::spare_pool_worker_pids(options).contains(lowered));

    tsm::ProcessPool visible(1, "visible", options);
    EXPECT_NE(visible.submit("test.pid").result().toLongLong(), lowered);
    tsm::PoolOptions background = options;
    background.background = true;
    tsm::ProcessPool next_sweep(1, "sweep", background);
    // The two option sets differ in the background flag alone, so the flag is what gives access to
    // the lowered worker.
    EXPECT_EQ(next_sweep.submit("test.pid").result().toLongLong(), lowered);
}

TEST(ProcessPool, ASpareGivesItsFrameMemoryBack)
{
    const tsm::PoolOptions options = own_spare_kind(4);
    tsm::keep_spare_pool_workers(1, options);
    ASSERT_TRUE(eventually([&] { return tsm::spare_pool_worker_pids(options).size() == 1; }, 60s));
    auto pool = std::make_shared<tsm::ProcessPool>(1, "frames", options);
    // The pool has not taken the spare yet, as it starts with its first submit, so this is the
    // size of the waiting worker before any frames.
    const qint64 before = resident_bytes(tsm::spare_pool_worker_pids(options).value(0));
    const QVariantList churned = pool->submit("test.churn").result().toList();
    const qint64 pid = churned.value(0).toLongLong();
    const qint64 kept = churned.value(1).toLongLong();
    // At least 32 of the 48 MiB must still be resident after the frees; otherwise the drop checked
    // at the end would prove nothing.
    ASSERT_GT(kept, before + (32 << 20)) << "the worker gave the frames back by itself: no test";
    tsm::retire_executor(pool, true);
    tsm::wait_for_retired_executors();
    // Has to come before the comparison: for a process that is gone resident_bytes gives -1, which
    // would pass it.
    ASSERT_TRUE(tsm::spare_pool_worker_pids(options).contains(pid));
    EXPECT_LT(resident_bytes(pid), kept - (32 << 20));
}
