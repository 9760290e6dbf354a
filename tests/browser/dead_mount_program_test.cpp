// The built program with a share that stopped answering: a favourite on it, and the folder it
// opens inside it. Every call that touches the share hangs (blocking_mount_shim); the window's
// thread must go on running its event loop and never make such a call itself.
#include "tests/shell/program_environment.h"
#include "tests/support/fixtures.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

struct ShimReport {
    int main_blocked = -1;
    qint64 poll_age_ms = -1;
};

ShimReport read_report(const QString& path)
{
    ShimReport report;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return report;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.startsWith("main_blocked="))
            report.main_blocked = line.mid(13).toInt();
        else if (line.startsWith("poll_age_ms="))
            report.poll_age_ms = line.mid(12).toLongLong();
    }
    return report;
}

// One run of the program under the shim: the event loop must keep running for four seconds and
// the main thread must never make a call that hangs on the share.
void expect_live_window(const QString& calls, bool open_the_share)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString share = root.filePath("mnt/share");
    const QString on_share = share + "/shoot";
    const QString photos = root.filePath("photos");
    QDir().mkpath(on_share);
    QDir().mkpath(photos);
    for (const QString& folder : { on_share, photos })
        ASSERT_TRUE(QFile::copy(tsm::test::sample("jpeg/camera/exiv2_Canon300D_rot90.jpg"), folder + "/IMG_0001.jpg"));

    const QString release = root.filePath("release");
    const QString report = root.filePath("report");
    const QString shim = QDir(tsm::test::build_dir()).filePath("tests/libblocking_mount_shim.so");
    ASSERT_TRUE(QFile::exists(shim));
    const QProcessEnvironment environment = tsm::test::private_program_environment(
        root.path(), { "QT_QPA_PLATFORM=offscreen", "LD_PRELOAD=" + shim, "TSM_BLOCK_PATH=" + share,
                       "TSM_BLOCK_CALLS=" + calls, "TSM_BLOCK_RELEASE=" + release, "TSM_BLOCK_REPORT=" + report });
    {
        QSettings settings(root.filePath("config/tsmaro/tsmaro.conf"), QSettings::IniFormat);
        settings.setValue("sidebar/favorite_paths", QStringList { on_share, photos });
        settings.setValue("updates/auto_check", false);
    }

    QProcess program;
    program.setProcessEnvironment(environment);
    program.start(QDir(tsm::test::build_dir()).filePath("tsmaro"), { open_the_share ? on_share : photos });
    ASSERT_TRUE(program.waitForStarted(10000));
    const auto release_and_end = [&] {
        tsm::test::write_file(release, "");
        program.terminate();
        if (!program.waitForFinished(30000))
            program.kill();
    };

    // The event loop has run: the window is up and the share's calls are waiting.
    const bool running = QTest::qWaitFor([&] { return read_report(report).poll_age_ms >= 0; }, 60000);
    if (!running) {
        release_and_end();
        FAIL() << "the event loop never ran:\n" << program.readAllStandardError().toStdString();
    }
    QElapsedTimer watched;
    watched.start();
    qint64 longest_pause = 0;
    ShimReport last;
    while (watched.elapsed() < 4000) {
        QTest::qWait(100);
        last = read_report(report);
        longest_pause = std::max(longest_pause, last.poll_age_ms);
    }
    release_and_end();
    const std::string errors = program.readAllStandardError().toStdString();
    EXPECT_EQ(last.main_blocked, 0) << errors;
    // A frozen window would stop here for good; the bound is loose for a loaded machine.
    EXPECT_LT(longest_pause, 2000) << errors;
}

// The shown folder lies on a share whose reads hang (its attributes still answer): the listing
// waits off the GUI thread; the favourite on it shows.
TEST(DeadMountProgram, TheWindowRunsWhileTheShownFoldersReadsHang)
{
    expect_live_window("reads", true);
}

// A favourite on a share where every call hangs: checked off the GUI thread, hidden meanwhile.
TEST(DeadMountProgram, TheWindowRunsWithAFavouriteOnADeadShare)
{
    expect_live_window("all", false);
}

} // namespace
