// Questions to the disk that never return must not keep the others from being answered.
#include "shell/disk_probe.h"

#include "tests/support/wait.h"

#include <QObject>

#include <atomic>
#include <future>
#include <gtest/gtest.h>

namespace tsm {
namespace {

constexpr int WAIT_MS = 60000;

// Questions that hang, as on a share that stopped answering, until released.
class HungShare {
public:
    ~HungShare() { release(); }

    void ask(QObject* context, int count)
    {
        for (int i = 0; i < count; ++i)
            probe_disk(
                context,
                [this] {
                    ++hanging;
                    released.wait();
                    return QVariant(true);
                },
                [this](const QVariant&) { ++answered; });
    }

    void release()
    {
        if (!std::exchange(let_go, true))
            opened.set_value();
    }

    std::atomic<int> hanging { 0 };
    int answered = 0;

private:
    std::promise<void> opened;
    std::shared_future<void> released { opened.get_future().share() };
    bool let_go = false;
};

TEST(DiskProbe, AQuestionIsAnsweredWhileEveryThreadHangsOnADeadShare)
{
    QObject context;
    HungShare share;
    // Twice as many hung questions as threads: the replacements hang as well.
    for (const int hung : { DISK_PROBE_THREADS, 2 * DISK_PROBE_THREADS }) {
        SCOPED_TRACE(hung);
        share.ask(&context, hung - share.hanging);
        TSM_TRY_VERIFY(share.hanging == hung, WAIT_MS);
        bool healthy = false;
        probe_disk(&context, [] { return QVariant(true); }, [&](const QVariant& answer) { healthy = answer.toBool(); });
        TSM_TRY_VERIFY(healthy, WAIT_MS);
    }
    share.release();
    TSM_TRY_VERIFY(share.answered == 2 * DISK_PROBE_THREADS, WAIT_MS);
}

TEST(DiskProbe, HungThreadsAreReplacedOnlyUpToTheLimit)
{
    QObject context;
    HungShare share;
    share.ask(&context, DISK_PROBE_THREAD_LIMIT + 3);
    TSM_TRY_VERIFY(share.hanging == DISK_PROBE_THREAD_LIMIT, WAIT_MS);
    EXPECT_EQ(disk_probe_threads(), DISK_PROBE_THREAD_LIMIT);
    // The questions over the limit wait for a thread to come back, and then are answered.
    share.release();
    TSM_TRY_VERIFY(share.answered == DISK_PROBE_THREAD_LIMIT + 3, WAIT_MS);
    EXPECT_EQ(disk_probe_threads(), DISK_PROBE_THREAD_LIMIT);
}

} // namespace
} // namespace tsm
