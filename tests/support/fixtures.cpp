/*
 * Gives tests their sample and build folders, file writing, a way to wait for background disk
 * work, and a private home folder. The folders come from environment variables that the test run
 * has to set. The disk wait holds the probe threads one by one until all are held, then lets them
 * go together. The home environment redirects the process through its variables, so it must be set
 * up before code reads those paths.
 */
#include "tests/support/fixtures.h"
#include "tests/support/offline_settings.h"

#include "shell/disk_probe.h"

#include <QDir>
#include <QFile>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QTest>
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace tsm::test {

QString samples_dir()
{
    return qEnvironmentVariable("TSM_SAMPLES");
}

QString sample(const QString& relative_path)
{
    return QDir(samples_dir()).filePath(relative_path);
}

QString build_dir()
{
    return qEnvironmentVariable("TSM_BUILD_DIR");
}

// The ASSERT macros leave only this function, so after a failed write the calling test goes on
// unless it checks for a fatal failure itself.
void write_file(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size());
}

bool wait_for_earlier_disk_probes(int timeout_ms)
{
    struct Meeting {
        std::mutex mutex;
        std::condition_variable changed;
        int arrived = 0;
        bool released = false;
    };
    // Shared with the questions, since after a timeout this function returns while a probe thread
    // may still be using the mutex.
    const auto meeting = std::make_shared<Meeting>();
    const auto release = [&meeting] {
        std::lock_guard lock(meeting->mutex);
        meeting->released = true;
        meeting->changed.notify_all();
    };
    QObject context;
    int answered = 0;
    // One time budget covers all the waits: if the first thread takes 10000 of 30000 ms, 20000 ms
    // are left for the others and the final answers.
    QDeadlineTimer deadline(timeout_ms);
    // One question at a time: the next is asked only once a thread holds the previous one, so
    // each goes to a thread of its own (an idle one, a new one, or one that finished earlier work).
    for (int i = 1; i <= DISK_PROBE_THREADS; ++i) {
        probe_disk(
            &context,
            [meeting] {
                std::unique_lock lock(meeting->mutex);
                ++meeting->arrived;
                meeting->changed.notify_all();
                meeting->changed.wait(lock, [&] { return meeting->released; });
                return QVariant();
            },
            [&answered](const QVariant&) { ++answered; });
        const bool held = QTest::qWaitFor(
            [&] {
                std::lock_guard lock(meeting->mutex);
                return meeting->arrived == i;
            },
            int(deadline.remainingTime()));
        if (!held) {
            // Threads already held would otherwise wait for ever and block later probes.
            release();
            return false;
        }
    }
    release();
    return QTest::qWaitFor([&] { return answered == DISK_PROBE_THREADS; }, int(deadline.remainingTime()));
}

IsolatedHome::IsolatedHome(const QString& prefix)
    : prefix_(prefix)
{
}

void IsolatedHome::SetUp()
{
    home_.emplace(QDir::temp().filePath(prefix_ + QStringLiteral("-XXXXXX")));
    ASSERT_TRUE(home_->isValid());
    // Each variable gets a subfolder of its own name, so HOME becomes the HOME folder inside the
    // temporary one.
    for (const char* name : { "HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME" })
        qputenv(name, home_->filePath(QString::fromLatin1(name)).toLocal8Bit());
    write_offline_settings(home_->filePath(QStringLiteral("XDG_CONFIG_HOME")));
    // Without a runtime folder the sound library makes one in the temporary folder per process
    // and never removes it.
    const QString runtime = home_->filePath(QStringLiteral("XDG_RUNTIME_DIR"));
    ASSERT_TRUE(QDir().mkpath(runtime));
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", runtime.toLocal8Bit());
}

void IsolatedHome::TearDown()
{
    // Deletes the folder with its contents. The variables still name it, so nothing may rely on
    // those paths afterwards.
    home_.reset();
}

} // namespace tsm::test
