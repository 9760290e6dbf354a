// The built program with a share that stopped answering: a favourite on it, the folder it opens
// inside it, the last folder and a saved tab on it. Every call that touches the share hangs
// (blocking_mount_shim); the window's thread must go on running its event loop and never make
// such a call itself, and quitting must not wait for the share.
#include "tests/shell/program_environment.h"
#include "tests/support/fixtures.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <csignal>
#include <gtest/gtest.h>

namespace {

struct ShimReport {
    int main_blocked = -1;
    qint64 poll_age_ms = -1;
    qint64 poll_ms = -1; // when the event loop last polled, on the monotonic clock
};

qint64 monotonic_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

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
        else if (line.startsWith("poll_ms="))
            report.poll_ms = line.mid(8).toLongLong();
    }
    return report;
}

// One start of the program under the shim, with a folder on the share and one beside it.
class DeadShare : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        share = root.filePath("mnt/share");
        on_share = share + "/shoot";
        photos = root.filePath("photos");
        QDir().mkpath(on_share);
        QDir().mkpath(photos);
        for (const QString& folder : { on_share, photos })
            ASSERT_TRUE(QFile::copy(tsm::test::sample("jpeg/camera/exiv2_Canon300D_rot90.jpg"), folder + "/IMG_0001.jpg"));
        release = root.filePath("release");
        report = root.filePath("report");
    }

    void TearDown() override
    {
        if (program.state() != QProcess::NotRunning)
            release_and_end();
    }

    // `calls`: what hangs on the share, "all" or only "reads". `settings` go into the program's
    // settings before it starts.
    void start(const QString& calls, const QStringList& arguments, const QVariantMap& settings = {})
    {
        const QString shim = QDir(tsm::test::build_dir()).filePath("tests/libblocking_mount_shim.so");
        ASSERT_TRUE(QFile::exists(shim));
        QStringList environment { "QT_QPA_PLATFORM=offscreen", "LD_PRELOAD=" + shim, "TSM_BLOCK_PATH=" + share,
                                  "TSM_BLOCK_CALLS=" + calls, "TSM_BLOCK_RELEASE=" + release, "TSM_BLOCK_REPORT=" + report };
        if (!dies.isEmpty())
            environment.append("TSM_BLOCK_FROM=" + dies);
        program.setProcessEnvironment(tsm::test::private_program_environment(root.path(), environment));
        {
            QSettings stored(config(), QSettings::IniFormat);
            stored.setValue("sidebar/favorite_paths", QStringList { on_share, photos });
            stored.setValue("updates/auto_check", false);
            for (auto value = settings.cbegin(); value != settings.cend(); ++value)
                stored.setValue(value.key(), value.value());
        }
        program.start(QDir(tsm::test::build_dir()).filePath("tsmaro"), arguments);
        ASSERT_TRUE(program.waitForStarted(60000));
    }

    QString config() const { return root.filePath("config/tsmaro/tsmaro.conf"); }

    // The share answers again and the program ends.
    void release_and_end()
    {
        tsm::test::write_file(release, "");
        program.terminate();
        if (!program.waitForFinished(30000))
            program.kill();
    }

    // The event loop has run: the window is up and the share's calls are waiting.
    bool window_running()
    {
        if (QTest::qWaitFor([&] { return read_report(report).poll_age_ms >= 0; }, 60000))
            return true;
        release_and_end();
        ADD_FAILURE() << "the event loop never ran:\n" << program.readAllStandardError().toStdString();
        return false;
    }

    // Through four seconds of the share's silence the main thread must never make a call that
    // hangs on the share, and its event loop must still run after them. A frozen window never
    // polls again; how long a pause lasts is not judged, since a loaded machine pauses any window.
    void expect_live_window()
    {
        if (!window_running())
            return;
        QTest::qWait(4000);
        const qint64 silence_over = monotonic_ms();
        ShimReport last;
        const bool polled_since = QTest::qWaitFor(
            [&] {
                last = read_report(report);
                return last.poll_ms > silence_over;
            },
            60000);
        release_and_end();
        const std::string errors = program.readAllStandardError().toStdString();
        EXPECT_EQ(last.main_blocked, 0) << errors;
        EXPECT_TRUE(polled_since) << "the window stopped polling; last poll " << last.poll_age_ms << " ms ago\n"
                                  << errors;
    }

    // Ctrl+C in the terminal closes the window as its close button does: the program must end
    // with the share still silent, its window's thread never having waited on it.
    void quit_without_the_share()
    {
        ::kill(pid_t(program.processId()), SIGINT);
        const bool ended = program.waitForFinished(60000);
        if (!ended)
            release_and_end();
        ASSERT_TRUE(ended) << program.readAllStandardError().toStdString();
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(read_report(report).main_blocked, 0) << program.readAllStandardError().toStdString();
    }

    QTemporaryDir root;
    QString share;
    QString on_share;
    QString photos;
    QString release;
    QString report;
    QString dies;  // when set, the share answers until this file exists
    QProcess program;
};

// The shown folder lies on a share whose reads hang (its attributes still answer): the listing
// waits off the GUI thread; the favourite on it shows.
TEST_F(DeadShare, TheWindowRunsWhileTheShownFoldersReadsHang)
{
    start("reads", { on_share });
    expect_live_window();
}

// A favourite on a share where every call hangs: checked off the GUI thread, hidden meanwhile.
TEST_F(DeadShare, TheWindowRunsWithAFavouriteOnADeadShare)
{
    start("all", { photos });
    expect_live_window();
}

// Where the window starts on the dead share: the launch target, a saved tab, the last folder.
TEST_F(DeadShare, TheWindowStartsOnAFolderOfADeadShare)
{
    struct Case {
        const char* name;
        bool target;
        QVariantMap settings;
    };
    const std::vector<Case> cases {
        { "launch target", true, {} },
        { "saved tab", false, { { "open_workspaces", QStringList { photos, on_share } } } },
        { "last folder", false, { { "open_workspaces", QStringList() }, { "last_directory", on_share } } },
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        start("all", each.target ? QStringList { on_share } : QStringList());
        expect_live_window();
        QFile::remove(release);
        QFile::remove(report);
    }
}

// Quitting while the shown folder's listing hangs on the share: the program ends without the
// share ever answering, and the tab on it is saved for the next start.
TEST_F(DeadShare, QuittingDoesNotWaitForAListingHungOnTheShare)
{
    for (const QString calls : { "reads", "all" }) {
        SCOPED_TRACE(calls.toStdString());
        start(calls, { on_share });
        if (!window_running())
            return;
        // Once the tab on the share is open and its listing hangs (the start waits a second at
        // most for the share to say what the target is).
        QTest::qWait(2500);
        quit_without_the_share();
        if (HasFatalFailure())
            return;
        EXPECT_EQ(QSettings(config(), QSettings::IniFormat).value("open_workspaces").toString(), on_share);
        QFile::remove(report);
    }
}

// The share dies while the shown folder on it is open, and a folder appears beside it: the folder
// tree lists the share again and that listing hangs. Quitting must not wait for it.
TEST_F(DeadShare, QuittingDoesNotWaitForTheTreeListingAShareThatDied)
{
    dies = root.filePath("dies");
    start("reads", { on_share });
    if (!window_running())
        return;
    // The folder is listed and the tree has followed it, which lists and watches it too.
    QTest::qWait(2500);
    tsm::test::write_file(dies, "");
    ASSERT_TRUE(QDir().mkpath(share + "/later"));
    QTest::qWait(2000);
    quit_without_the_share();
}

} // namespace
