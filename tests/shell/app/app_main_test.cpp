// The built program under a real X server: screenshot mode and the end of a run by Ctrl+C.
#include "tests/support/fixtures.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <gtest/gtest.h>

namespace {

// Gives each test a temporary folder that serves as the home, configuration, state, data and
// runtime folder of the started program. The helpers that use ASSERT macros return void, as
// GoogleTest requires, and a failed ASSERT leaves just the helper, not the test that called it.
class Program : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        QDir(root.path()).mkpath("run");
        // The XDG rules want a runtime folder with mode 0700, and mkpath alone would leave the
        // mode to the umask.
        QFile::setPermissions(root.filePath("run"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        for (const char* name : {"Alpha", "Beta", "Gamma"})
            QDir(root.path()).mkpath(QString("photos/") + name);
    }

    QString settings_file() const { return root.filePath("config/tsmaro/tsmaro.conf"); }
    QString photos(const QString& name) const { return root.filePath("photos/" + name); }

    // Starts the program with a private home, settings and single-instance folder.
    void start(QProcess& process, const QStringList& environment = {}, const QStringList& arguments = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", root.path());
        env.insert("XDG_CONFIG_HOME", root.filePath("config"));
        env.insert("XDG_STATE_HOME", root.filePath("state"));
        env.insert("XDG_DATA_HOME", root.filePath("data"));
        env.insert("XDG_RUNTIME_DIR", root.filePath("run"));
        // Both variables are dropped from the inherited environment, so the caller's shell cannot
        // pick the Qt platform or switch on screenshot mode. This has to come before the loop,
        // which may set them again for one test.
        env.remove("QT_QPA_PLATFORM");
        env.remove("ZARVO_CAPTURE_SCREENSHOT");
        // Splits at the first equals sign and keeps later ones in the value: "A=b=c" sets A to
        // "b=c".
        for (const QString& pair : environment)
            env.insert(pair.section('=', 0, 0), pair.section('=', 1));
        process.setProcessEnvironment(env);
        process.start(QDir(tsm::test::build_dir()).filePath("tsmaro"), arguments);
        ASSERT_TRUE(process.waitForStarted(60000));
    }

    void finish(QProcess& process)
    {
        ASSERT_TRUE(process.waitForFinished(30000)) << process.readAllStandardError().toStdString();
        ASSERT_EQ(process.exitStatus(), QProcess::NormalExit);
    }

    // Runs the program on the stored tabs until its window shows, then presses Ctrl+C.
    int run_and_interrupt()
    {
        QProcess process;
        start(process, {"ZARVO_TRACE_STARTUP=1"});
        QByteArray errors;
        const QDeadlineTimer deadline(60000);
        // Standard error is gathered across reads, because a marker may arrive split in two. The
        // loop ends at the marker or after 60 seconds, and the checks below tell the two apart.
        while (!errors.contains("show-requested") && !deadline.hasExpired()) {
            process.waitForReadyRead(200);
            errors += process.readAllStandardError();
        }
        EXPECT_TRUE(errors.contains("show-requested")) << errors.toStdString();
        EXPECT_TRUE(errors.contains("] main-window-constructed")) << errors.toStdString();
        EXPECT_TRUE(errors.contains("[startup-window 0.")) << errors.toStdString();
        QTest::qWait(300);
        ::kill(pid_t(process.processId()), SIGINT);
        EXPECT_TRUE(process.waitForFinished(60000));
        // A process killed by the signal itself counts as a crash and gives -1, so a result of 130
        // proves that the program handled SIGINT and chose its own exit status.
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    QStringList saved_tabs()
    {
        QSettings settings(settings_file(), QSettings::IniFormat);
        const QVariant value = settings.value("open_workspaces");
        // QSettings reads a one-item list back from an INI file as a plain string, so that case is
        // wrapped into a list again.
        return value.typeId() == QMetaType::QString ? QStringList{value.toString()} : value.toStringList();
    }

    QTemporaryDir root;
};

TEST_F(Program, ScreenshotModeWritesTheFullHdWindowIntoANewFolder)
{
    // Neither shots nor shots/new exists yet, so the program has to create both levels before
    // saving.
    const QString path = root.filePath("shots/new/startup.png");
    QProcess process;
    start(process, {"ZARVO_CAPTURE_SCREENSHOT=" + path}, {photos("Alpha")});
    finish(process);
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    EXPECT_TRUE(process.readAllStandardOutput().contains("Startup screenshot saved: " + path.toUtf8()));
    const QImage shot(path);
    ASSERT_FALSE(shot.isNull());
    EXPECT_EQ(shot.size(), QSize(1920, 1080));
    // The title bar is black around the current tab, which is filled with the theme's grey.
    EXPECT_EQ(QColor(shot.pixel(1000, 5)).name(), "#000000");
    EXPECT_EQ(QColor(shot.pixel(240, 34)).name(), "#1f1f1f");
}

TEST_F(Program, AnUnwritableScreenshotPathEndsWithStatusOne)
{
    // The kernel provides /proc and lets nobody create folders there, so saving fails even when
    // the tests run as root.
    const QString path = "/proc/tesmaro-cannot-write-here/startup.png";
    QProcess process;
    start(process, {"ZARVO_CAPTURE_SCREENSHOT=" + path}, {photos("Alpha")});
    finish(process);
    EXPECT_EQ(process.exitCode(), 1);
    EXPECT_TRUE(process.readAllStandardError().contains("Could not save startup screenshot: " + path.toUtf8()));
}

TEST_F(Program, CtrlCWithNothingRunningEndsWith130AndTheTabsComeBack)
{
    const QStringList three{photos("Alpha"), photos("Beta"), photos("Gamma")};
    {
        // The inner scope destroys this object, which writes the file before the program starts
        // and reads it.
        QSettings settings(settings_file(), QSettings::IniFormat);
        settings.setValue("open_workspaces", three);
        settings.setValue("updates/auto_check", false);
    }
    EXPECT_EQ(run_and_interrupt(), 130);
    EXPECT_EQ(saved_tabs(), three);

    // With Beta gone the second run restores two tabs and saves just those, in their old order.
    ASSERT_TRUE(QDir(photos("Beta")).removeRecursively());
    EXPECT_EQ(run_and_interrupt(), 130);
    EXPECT_EQ(saved_tabs(), (QStringList{photos("Alpha"), photos("Gamma")}));
}

} // namespace
