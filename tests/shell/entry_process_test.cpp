// The built program as its users start it: a portable copy, and a second launch while one runs.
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

class ProgramRun : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        QDir(root.path()).mkpath("run");
        QFile::setPermissions(root.filePath("run"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QDir(root.path()).mkpath("photos");
    }

    void start(QProcess& process, const QString& program, const QStringList& arguments,
               const QStringList& environment = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", root.path());
        env.insert("XDG_CONFIG_HOME", root.filePath("config"));
        env.insert("XDG_STATE_HOME", root.filePath("state"));
        env.insert("XDG_DATA_HOME", root.filePath("data"));
        env.insert("XDG_CACHE_HOME", root.filePath("cache"));
        env.insert("XDG_RUNTIME_DIR", root.filePath("run"));
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.remove("ZARVO_CAPTURE_SCREENSHOT");
        env.remove("ZARVO_METADATA_SMOKE_PATH");
        for (const QString& pair : environment)
            env.insert(pair.section('=', 0, 0), pair.section('=', 1));
        process.setProcessEnvironment(env);
        process.start(program, arguments);
        ASSERT_TRUE(process.waitForStarted(10000));
    }

    QString built_program() const { return QDir(tsm::test::build_dir()).filePath("tsmaro"); }

    QTemporaryDir root;
};

TEST_F(ProgramRun, PortableCopyKeepsSettingsAndLogsUnderWork)
{
    const QString folder = root.filePath("app");
    QDir().mkpath(folder);
    ASSERT_TRUE(QFile::copy(built_program(), folder + "/tsmaro"));
    tsm::test::write_file(folder + "/portable.flag", "");

    QProcess process;
    start(process, folder + "/tsmaro", {root.filePath("photos")},
          {"ZARVO_CAPTURE_SCREENSHOT=" + root.filePath("shot.png")});
    ASSERT_TRUE(process.waitForFinished(60000));
    const QByteArray errors = process.readAllStandardError();
    EXPECT_EQ(process.exitCode(), 0) << errors.toStdString();

    EXPECT_TRUE(QFileInfo(folder + "/work/settings/tsmaro.ini").isFile());
    EXPECT_FALSE(QFileInfo::exists(root.filePath("config/tsmaro")));
    EXPECT_FALSE(QFileInfo::exists(root.filePath("state/Vornelix")));
    if (!errors.isEmpty()) {
        QFile log(folder + "/work/logs/errors.log");
        ASSERT_TRUE(log.open(QIODevice::ReadOnly));
        EXPECT_EQ(log.readAll(), errors);
    }
}

TEST_F(ProgramRun, SecondLaunchHandsItsTargetToTheFirstAndExits)
{
    QProcess first;
    start(first, built_program(), {});
    const QString socket = root.filePath(QString("run/zarvo-single-instance-v1-%1").arg(::getuid()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(socket); }, 30000))
        << first.readAllStandardError().toStdString();

    QProcess second;
    start(second, built_program(), {"--", root.filePath("photos")});
    ASSERT_TRUE(second.waitForFinished(10000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(first.state(), QProcess::Running);

    ::kill(pid_t(first.processId()), SIGINT);
    if (!first.waitForFinished(20000)) {
        first.kill();
        first.waitForFinished(5000);
    }
}

} // namespace
