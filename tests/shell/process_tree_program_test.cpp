// The built program killed outright: its decode pool workers and its watchdog must not outlive it.
#include "tests/shell/program_environment.h"
#include "tests/support/fixtures.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <gtest/gtest.h>

namespace {

constexpr int PHOTO_COPIES = 60;
constexpr const char* POOL_WORKER_FLAG = "--tsm-pool-worker";

QByteArray read_proc(qint64 pid, const char* entry)
{
    QFile file(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(entry)));
    // A process may vanish at any moment, so a failed open yields an empty array and the callers
    // treat that as no such process.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The fields of /proc/<pid>/stat after the command name, which may itself hold blanks.
QList<QByteArray> stat_fields(qint64 pid)
{
    const QByteArray stat = read_proc(pid, "stat");
    const qsizetype end = stat.lastIndexOf(')');
    // Skipping the parenthesis and the blank makes index 0 the state and index 1 the parent's pid:
    // "42 (a b) S 7 ..." gives "S", "7" and so on.
    return end < 0 ? QList<QByteArray>() : stat.mid(end + 2).split(' ');
}

bool running(qint64 pid)
{
    const QList<QByteArray> fields = stat_fields(pid);
    return !fields.isEmpty() && fields[0] != "Z" && fields[0] != "X";
}

struct Descendant {
    qint64 pid = 0;
    QByteArray cmdline; // arguments separated by NUL bytes
    QByteArray name;
};

QList<Descendant> children_of(qint64 parent)
{
    QList<Descendant> children;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool numeric = false;
        // Skips entries such as /proc/self and /proc/sys, which are not process ids.
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric)
            continue;
        const QList<QByteArray> fields = stat_fields(pid);
        // A process that ended after the listing has no fields and is passed over. The match is on
        // the direct parent, so grandchildren are not found.
        if (fields.size() > 1 && fields[1].toLongLong() == parent)
            children.append({pid, read_proc(pid, "cmdline"), read_proc(pid, "comm").trimmed()});
    }
    return children;
}

QList<qint64> pool_workers_of(qint64 parent)
{
    QList<qint64> workers;
    for (const Descendant& child : children_of(parent)) {
        // Compares whole arguments, so a longer argument that merely contains the flag does not
        // match.
        if (child.cmdline.split('\0').contains(POOL_WORKER_FLAG))
            workers.append(child.pid);
    }
    return workers;
}

// Still alive as the same process: running, and still the pool worker of that parent (a reused
// process id would have another command line).
bool same_worker_running(qint64 pid, qint64 parent)
{
    const QList<QByteArray> arguments = read_proc(pid, "cmdline").split('\0');
    return running(pid) && arguments.contains(POOL_WORKER_FLAG)
        && arguments.contains(QByteArray::number(parent));
}

TEST(ProcessTree, KilledProgramLeavesNoPoolWorkerBehind)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString photos = root.filePath("photos");
    QDir().mkpath(photos);
    const QString sample = tsm::test::sample("jpeg/camera/exiv2_Canon300D_rot90.jpg");
    // The number is padded to four digits, giving IMG_0000.jpg to IMG_0059.jpg.
    for (int i = 0; i < PHOTO_COPIES; ++i)
        ASSERT_TRUE(QFile::copy(sample, QStringLiteral("%1/IMG_%2.jpg").arg(photos).arg(i, 4, 10, QLatin1Char('0'))));

    QProcess program;
    QProcessEnvironment env = tsm::test::private_program_environment(root.path());
    env.remove("QT_QPA_PLATFORM");
    program.setProcessEnvironment(env);
    program.start(QDir(tsm::test::build_dir()).filePath("tsmaro"), {photos});
    ASSERT_TRUE(program.waitForStarted(60000));
    const qint64 main_pid = program.processId();

    QList<qint64> workers;
    // The outcome is kept and asserted after the kill, so a program that starts no worker is not
    // left running by an early return.
    const bool spawned = QTest::qWaitFor(
        [&] {
            workers = pool_workers_of(main_pid);
            return !workers.isEmpty();
        },
        30000);
    QList<qint64> watchdogs;
    // Collected while the program lives: once it is dead its children get another parent and can
    // no longer be found through its pid.
    for (const Descendant& child : children_of(main_pid)) {
        if (child.name == "tsm-watchdog")
            watchdogs.append(child.pid);
    }
    ::kill(pid_t(main_pid), SIGKILL);
    // Also reaps the program, so what is looked at afterwards are processes whose parent is really
    // gone.
    ASSERT_TRUE(program.waitForFinished(60000));
    ASSERT_TRUE(spawned) << "no pool worker started: " << program.readAllStandardError().toStdString();
    EXPECT_EQ(watchdogs.size(), 1);

    // The processes end on their own after the kill, so they get two seconds before the check.
    QTest::qWait(2000);
    for (qint64 worker : workers)
        EXPECT_FALSE(same_worker_running(worker, main_pid)) << "pool worker " << worker << " outlived the program";
    // Looked up by pid and state alone, without the command line check that the workers get.
    for (qint64 watchdog : watchdogs)
        EXPECT_FALSE(running(watchdog)) << "watchdog " << watchdog << " outlived the program";
}

} // namespace
