// The built program as its users start it: a portable copy, and a second launch while one runs.
#include "tests/shell/program_environment.h"
#include "tests/support/fixtures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// Each case gets a temporary root of its own. The program's environment is built from it, so
// settings, state, data and the socket are looked for under that root and not in the folders of
// whoever runs the tests.
class ProgramRun : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        QDir(root.path()).mkpath("photos");
    }

    // The environment has to be set before process.start(), which passes it on. The ASSERT ends
    // only this helper: after a failed start the calling test goes on to its own waits.
    void start(QProcess& process, const QString& program, const QStringList& arguments,
               const QStringList& environment = {})
    {
        process.setProcessEnvironment(tsm::test::private_program_environment(
            root.path(), QStringList{"QT_QPA_PLATFORM=offscreen"} + environment));
        process.start(program, arguments);
        ASSERT_TRUE(process.waitForStarted(60000));
    }

    QString built_program() const { return QDir(tsm::test::build_dir()).filePath("tsmaro"); }

    QTemporaryDir root;
};

TEST_F(ProgramRun, PortableCopyKeepsSettingsLogsAndCachesUnderWork)
{
    const QString folder = root.filePath("app");
    QDir().mkpath(folder);
    ASSERT_TRUE(QFile::copy(built_program(), folder + "/tsmaro"));
    // An empty flag file beside the copied program is enough for it to keep its data in the work
    // folder next to itself.
    tsm::test::write_file(folder + "/portable.flag", "");
    ASSERT_TRUE(QFile::copy(tsm::test::sample("jpeg/camera/exiv2_Canon300D_rot90.jpg"),
                            root.filePath("photos/IMG_0001.jpg")));

    QProcess process;
    // The start-up trace writes to the error stream, so the log has something to keep.
    start(process, folder + "/tsmaro", {root.filePath("photos")},
          {"ZARVO_CAPTURE_SCREENSHOT=" + root.filePath("shot.png"), "ZARVO_TRACE_STARTUP=1"});
    // No signal is sent: with the screenshot variable set, the program is expected to finish by
    // itself with code 0.
    ASSERT_TRUE(process.waitForFinished(60000));
    // Reading empties the buffer of the process, so the bytes are kept here for the messages and
    // for the comparison with the log.
    const QByteArray errors = process.readAllStandardError();
    EXPECT_EQ(process.exitCode(), 0) << errors.toStdString();

    EXPECT_TRUE(QFileInfo(folder + "/work/settings/tsmaro.ini").isFile());
    EXPECT_TRUE(QFileInfo(folder + "/work/cache/folder-caches").isDir());
    // The user's settings folder holds only the file the test put there, untouched.
    EXPECT_EQ(QDir(root.filePath("config/tsmaro")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList{"tsmaro.conf"});
    QFile user_settings(root.filePath("config/tsmaro/tsmaro.conf"));
    ASSERT_TRUE(user_settings.open(QIODevice::ReadOnly));
    EXPECT_EQ(user_settings.readAll(), QByteArray(tsm::test::OFFLINE_SETTINGS));
    // An ordinary run logs under state/Vornelix, so this folder or the data folder turning up
    // would mean the portable copy wrote outside its own folder.
    EXPECT_FALSE(QFileInfo::exists(root.filePath("state/Vornelix")));
    EXPECT_FALSE(QFileInfo::exists(root.filePath("data/tsmaro")));
    // Without this an empty stream and an empty log would compare equal below and prove nothing.
    ASSERT_TRUE(errors.contains("[startup-window ")) << errors.toStdString();
    QFile log(folder + "/work/logs/errors.log");
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_EQ(log.readAll(), errors);
}

TEST_F(ProgramRun, ErrorStreamPastTwoMebibytesRotatesTheLogInTheStateFolder)
{
    const QString logs = root.filePath("state/Vornelix/Tsmaro");
    // The log starts 10 bytes short of 2 MiB, so an eleventh new byte crosses the limit: 2097142 +
    // 11 = 2097153.
    const QByteArray earlier(2097152 - 10, 'x');
    tsm::test::write_file(logs + "/errors.log", earlier);
    tsm::test::write_file(logs + "/errors.previous.log", "older generation");

    QProcess process;
    start(process, built_program(), {root.filePath("photos")},
          {"ZARVO_CAPTURE_SCREENSHOT=" + root.filePath("shot.png"), "ZARVO_TRACE_STARTUP=1"});
    ASSERT_TRUE(process.waitForFinished(60000));
    const QByteArray errors = process.readAllStandardError();
    EXPECT_EQ(process.exitCode(), 0) << errors.toStdString();
    ASSERT_GT(errors.size(), 10);

    QFile previous(logs + "/errors.previous.log");
    ASSERT_TRUE(previous.open(QIODevice::ReadOnly));
    // The old log must have moved unchanged, so the first write alone has to cross the limit; ten
    // bytes or fewer would have been added to it first. The "older generation" text is gone, as
    // only one earlier log is kept.
    EXPECT_EQ(previous.readAll(), earlier);
    QFile log(logs + "/errors.log");
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_EQ(log.readAll(), errors);
}

TEST_F(ProgramRun, SecondLaunchHandsItsTargetToTheFirstAndExits)
{
    // A name beyond ASCII crosses the socket as UTF-8 both ways.
    const QString handed = root.filePath("photos/съёмка 2024");
    QDir().mkpath(handed);
    {
        // The inner block matters: QSettings writes its changes to the file when it is destroyed,
        // which has to happen before the first instance starts and reads them.
        QSettings settings(root.filePath("config/tsmaro/tsmaro.conf"), QSettings::IniFormat);
        settings.setValue("updates/auto_check", false);
    }
    QProcess first;
    // The first instance gets no folder, so the handed one can reach it only through the second
    // launch.
    start(first, built_program(), {});
    // The socket name ends in the user id, for example 1000. Its appearance shows that the first
    // instance is listening; a second launch before that would find nobody to hand its folder to.
    const QString socket = root.filePath(QString("run/zarvo-single-instance-v1-%1").arg(::getuid()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(socket); }, 30000))
        << first.readAllStandardError().toStdString();

    QProcess second;
    start(second, built_program(), {"--", handed});
    ASSERT_TRUE(second.waitForFinished(60000));
    // The exit code means something only after a normal exit, so a crash is ruled out first.
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(first.state(), QProcess::Running);
    // The second launch built no window of its own: it printed nothing and left no screenshot.
    EXPECT_TRUE(second.readAllStandardOutput().isEmpty());

    // The first instance opened the handed folder in a tab: it stores every folder it opens as the
    // last one, and the tabs it saves on closing say so too.
    const auto last_opened = [&] {
        // A new object for each check picks up what the other process has stored by then.
        return QSettings(root.filePath("config/tsmaro/tsmaro.conf"), QSettings::IniFormat).value("last_directory").toString();
    };
    EXPECT_TRUE(QTest::qWaitFor([&] { return last_opened() == handed; }, 60000)) << last_opened().toStdString();
    ::kill(pid_t(first.processId()), SIGINT);
    // The tabs are saved on closing, so the instance is asked to end with SIGINT and gets time for
    // it. Killing is the fallback that keeps it from outliving the test.
    if (!first.waitForFinished(60000)) {
        first.kill();
        first.waitForFinished(60000);
    }
    QSettings settings(root.filePath("config/tsmaro/tsmaro.conf"), QSettings::IniFormat);
    const QVariant saved = settings.value("open_workspaces");
    // The INI format does not tell a list of one from a plain string: a single saved tab reads
    // back as a string, two or more as a list.
    const QStringList tabs = saved.typeId() == QMetaType::QString ? QStringList{saved.toString()} : saved.toStringList();
    EXPECT_TRUE(tabs.contains(handed)) << tabs.join(", ").toStdString();
}

} // namespace
