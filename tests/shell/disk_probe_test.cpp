// Questions to the disk that never return must not keep the others from being answered.
#include "shell/disk_probe.h"

#include "tests/support/fixtures.h"
#include "tests/support/wait.h"

#include <QDir>
#include <QObject>
#include <QTemporaryDir>

#include <atomic>
#include <future>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace tsm {
namespace {

constexpr int WAIT_MS = 60000;

// Questions that hang, as on a share that stopped answering, until released.
class HungShare {
public:
    // A failed check can leave a test early. Without this release the probe threads would stay
    // blocked in released.wait().
    ~HungShare() { release(); }

    // Each question counts itself in hanging and then blocks. Its answer callback runs only after
    // release(), so answered stays 0 until then.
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
        // A promise can be set only once and throws on a second set_value. The flag lets a test
        // release the share and the destructor call release() again.
        if (!std::exchange(let_go, true))
            opened.set_value();
    }

    // Raised by several probe threads at once, hence atomic. It counts the questions that have
    // begun and is never lowered, not even by release().
    std::atomic<int> hanging { 0 };
    int answered = 0;

private:
    std::promise<void> opened;
    // Must be declared after opened, because members are initialised in that order and this one
    // takes its future. It is shared so that many threads can wait on it.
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
        // Only the difference is asked. With N threads the first round asks N - 0 questions and
        // the second 2N - N, which makes 2N in all.
        share.ask(&context, hung - share.hanging);
        // The healthy question may be asked only once all the others hang; before that a thread
        // that is still free could answer it.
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
    // With a limit of L, L questions hang and 3 stay queued. They cannot raise hanging past L
    // before the release, because each thread is blocked in its first question.
    share.ask(&context, DISK_PROBE_THREAD_LIMIT + 3);
    TSM_TRY_VERIFY(share.hanging == DISK_PROBE_THREAD_LIMIT, WAIT_MS);
    EXPECT_EQ(disk_probe_threads(), DISK_PROBE_THREAD_LIMIT);
    // The questions over the limit wait for a thread to come back, and then are answered.
    share.release();
    TSM_TRY_VERIFY(share.answered == DISK_PROBE_THREAD_LIMIT + 3, WAIT_MS);
    EXPECT_EQ(disk_probe_threads(), DISK_PROBE_THREAD_LIMIT);
}

// What a player gets for a file: its bytes, or an open descriptor at the start, or nothing.
TEST(OpenFileOffThread, SmallFilesComeWholeLargerOnesOpenAndUnreadableOnesNot)
{
    QTemporaryDir dir;
    const QString small = dir.filePath("small.ogg");
    const QString large = dir.filePath("large.mp4");
    test::write_file(small, "abc");
    test::write_file(large, QByteArray(100, 'x').prepend("head"));
    QDir(dir.path()).mkdir("folder");
    // whole_up_to is the largest size in bytes that is still read whole. contents and open are the
    // expected outcome: one of them is set for a readable file, neither for an unreadable one.
    struct Case {
        QString path;
        qint64 whole_up_to;
        std::optional<QByteArray> contents;
        bool open;
    };
    // small.ogg has 3 bytes: a limit of 3 still takes it whole, a limit of 2 opens it, and -1 lies
    // below every size. large.mp4 has 4 + 100 = 104 bytes, over its limit of 64. A missing file
    // and a folder both give a null pointer.
    const Case cases[] = {
        { small, 3, QByteArray("abc"), false },
        { small, 2, std::nullopt, true },
        { small, -1, std::nullopt, true },
        { large, 64, std::nullopt, true },
        { dir.filePath("gone.ogg"), 64, std::nullopt, false },
        { dir.filePath("folder"), 64, std::nullopt, false },
    };
    QObject context;
    for (const Case& each : cases) {
        SCOPED_TRACE(each.path.toStdString() + " " + std::to_string(each.whole_up_to));
        std::optional<std::shared_ptr<OpenFile>> answer;
        open_file_off_thread(&context, each.path, each.whole_up_to, [&](std::shared_ptr<OpenFile> file) { answer = file; });
        // The callback must not run inside the call. An empty outer optional means no answer yet,
        // while a null pointer inside it is an answer.
        EXPECT_FALSE(answer);
        TSM_TRY_VERIFY(answer, WAIT_MS);
        std::shared_ptr<OpenFile> file = *answer;
        // answer holds a second reference. Dropping it leaves file as the only owner, which the
        // expiry check further down relies on.
        answer.reset();
        ASSERT_EQ(bool(file), each.contents || each.open);
        if (!file)
            continue;
        EXPECT_EQ(file->path(), each.path);
        EXPECT_EQ(file->contents(), each.contents);
        EXPECT_EQ(file->descriptor() >= 0, each.open);
        if (!each.open)
            continue;
        const int descriptor = file->descriptor();
        // Three bytes are read into four, so the last zero ends the string. Getting "abc" or "hea"
        // shows that the descriptor stands at the start of the file.
        char first[4] = {};
        ASSERT_EQ(::read(descriptor, first, 3), 3);
        EXPECT_EQ(QByteArray(first), each.path == small ? "abc" : "hea");
        EXPECT_EQ(file->url().toEncoded(), "fd://" + QByteArray::number(descriptor) + ".open");
        // Let go of, the descriptor is closed off this thread.
        std::weak_ptr<OpenFile> watched = file;
        file.reset();
        ASSERT_TRUE(watched.expired());
        // fcntl fails with -1 once the number is no longer open. The check is repeated because the
        // closing happens on another thread.
        TSM_TRY_VERIFY(::fcntl(descriptor, F_GETFD) == -1, WAIT_MS);
    }
}

TEST(ProbeExistingPaths, KeepsTheOrderAndTheKindAsked)
{
    QTemporaryDir dir;
    test::write_file(dir.filePath("a.jpg"), "x");
    QDir(dir.path()).mkdir("sub");
    // The missing path stands between the two that exist, so the answer must close the gap and
    // keep the order: sub and a.jpg, or sub alone when only folders are asked for.
    const QStringList paths { dir.filePath("sub"), dir.filePath("gone"), dir.filePath("a.jpg") };
    QObject context;
    for (const bool folders_only : { false, true }) {
        std::optional<QStringList> found;
        probe_existing_paths(&context, paths, folders_only, [&](const QStringList& answer) { found = answer; });
        TSM_TRY_VERIFY(found, WAIT_MS);
        EXPECT_EQ(*found, folders_only ? QStringList { dir.filePath("sub") }
                                       : (QStringList { dir.filePath("sub"), dir.filePath("a.jpg") }));
    }
    std::optional<QStringList> none;
    probe_existing_paths(&context, {}, false, [&](const QStringList& answer) { none = answer; });
    // Nothing lets events run between the call and this check, so an empty list has to be answered
    // inside the call itself.
    ASSERT_TRUE(none) << "no paths: answered at once";
    EXPECT_TRUE(none->isEmpty());
}

} // namespace
} // namespace tsm
