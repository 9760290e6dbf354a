// The folder cache holds the user's only copy of their marks: a killed program loses no committed
// mark, and a database that is merely locked or read-only is reported, never replaced.
#include "imaging/cache.h"
#include "imaging/sqlite_connection.h"

#include "tests/support/fixtures.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace tsm {
namespace {

// Indexes wrap at this count, so commit 18 writes to p2.jpg, as commit 2 did. The writing child
// and the checking parent both rely on it to agree which photo a commit touched.
constexpr int PHOTO_COUNT = 16;
// These variables carry the folder and the cache root into the child process. Without the folder
// variable the child tests skip themselves, so a plain run of the whole program passes over them.
const char* const CHILD_FOLDER = "TSM_CACHE_CHILD_FOLDER";
const char* const CHILD_ROOT = "TSM_CACHE_CHILD_ROOT";

QString photo_name(int index)
{
    return QStringLiteral("p%1.jpg").arg(index % PHOTO_COUNT);
}

// Looks at files directly in root, not in subfolders. The tests take an empty list as the sign
// that opening put no database aside.
QStringList damaged_copies(const QString& root)
{
    return QDir(root).entryList({ QStringLiteral("*.damaged-*") }, QDir::Files);
}

// Runs this same test program again, filtered to one child test, and returns as soon as the start
// is requested. The caller owns the process and has to wait for it before reading a final result.
QProcess* start_child(
    const QString& test_name, const QString& folder, const QString& root, bool drop_file_override)
{
    auto* child = new QProcess;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QLatin1String(CHILD_FOLDER), folder);
    environment.insert(QLatin1String(CHILD_ROOT), root);
    child->setProcessEnvironment(environment);
    if (drop_file_override) {
        // Root ignores file modes; without these capabilities it honours them like anyone.
        child->setChildProcessModifier([] {
            // This runs between fork and exec. Dropping a capability from the bounding set takes
            // effect at the exec, where root would otherwise get its full set back, so the parent
            // keeps its own rights.
            for (int capability : { CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER, CAP_LINUX_IMMUTABLE })
                prctl(PR_CAPBSET_DROP, capability, 0, 0, 0);
        });
    }
    child->start(QCoreApplication::applicationFilePath(),
        { QStringLiteral("--gtest_filter=FolderCacheDurabilityChild.") + test_name });
    return child;
}

// Child: writes marks and previews in a loop and says after each commit how far it got.
TEST(FolderCacheDurabilityChild, WriteMarksUntilKilled)
{
    const QString folder = qEnvironmentVariable(CHILD_FOLDER);
    if (folder.isEmpty())
        GTEST_SKIP() << "runs only as the child of WrittenMarksSurviveAKill";
    QSet<QString> names;
    for (int i = 0; i < PHOTO_COUNT; ++i)
        names.insert(photo_name(i));
    FolderCache cache(folder, names, true, qEnvironmentVariable(CHILD_ROOT));
    QByteArray pixels(64 * 48 * 4, '\x7f');
    // The loop has no exit of its own; the parent's kill ends it, at whatever point of a write it
    // happens to hit.
    for (int i = 0;; ++i) {
        // The comment field holds the loop number, which lets the parent tell how recent a
        // surviving mark is.
        cache.store_photo_selection(photo_name(i), i % 6, QStringLiteral("red"), QString::number(i));
        cache.store_pixels_batch(
            { { PixelImage { QDir(folder).filePath(photo_name(i)), pixels, 64, 48 }, 256 } });
        // Printed after both stores have returned, so a reported number stands for finished
        // writes. A kill between the stores and this line leaves one commit more than was
        // reported.
        std::printf("committed %d\n", i);
        // Output to a pipe is buffered in blocks, so without the flush the parent would learn of
        // the commits late and a kill would lose the waiting lines.
        std::fflush(stdout);
    }
}

// Child: tries to open a database it may not write.
TEST(FolderCacheDurabilityChild, OpenReadOnlyDatabase)
{
    const QString folder = qEnvironmentVariable(CHILD_FOLDER);
    if (folder.isEmpty())
        GTEST_SKIP() << "runs only as the child of ReadOnlyDatabaseIsReportedNotReplaced";
    // Each outcome prints a different line, and the parent looks for the words "sqlite error".
    // Another kind of exception prints without them and so fails the parent's check.
    try {
        FolderCache cache(folder, {}, true, qEnvironmentVariable(CHILD_ROOT));
        std::printf("opened\n");
    } catch (const SqliteError& error) {
        std::printf("sqlite error %d: %s\n", error.code(), error.what());
    } catch (const std::exception& error) {
        std::printf("error: %s\n", error.what());
    }
    std::fflush(stdout);
}

// Child: another program's reader, as the sqlite3 shell would open it while the program runs.
TEST(FolderCacheDurabilityChild, ReadAndLeave)
{
    const QString folder = qEnvironmentVariable(CHILD_FOLDER);
    if (folder.isEmpty())
        GTEST_SKIP() << "runs only as the child of AnotherOpenKeepsTheLocksOfTheFirst";
    SqliteConnection reader;
    // The reader opens for writing on purpose: a connection that believes it is the last one can
    // then fold in and delete the log when it closes, which is the danger the parent test looks
    // for.
    reader.open(cache_path(folder, qEnvironmentVariable(CHILD_ROOT)), SqliteConnection::Mode::ReadWrite,
        std::chrono::milliseconds(30000));
    auto count = reader.prepare(QStringLiteral("SELECT count(*) FROM photo_selection"));
    count.step();
    std::printf("rows %lld\n", static_cast<long long>(count.int64(0)));
    std::fflush(stdout);
}

// The POSIX locks this process holds on the file, from the kernel's own list.
int locks_held_on(const QString& path)
{
    struct stat info { };
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    // The leading colon keeps a shorter inode from matching the tail of a longer one: ":678" does
    // not match "08:01:5678".
    const QString inode = QStringLiteral(":%1").arg(info.st_ino);
    const QString pid = QString::number(::getpid());
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly))
        return 0;
    int held = 0;
    for (const QByteArray& line : locks.readAll().split('\n')) {
        const QStringList fields = QString::fromLatin1(line).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        // A line such as "1: POSIX ADVISORY READ 1234 08:01:5678 0 EOF" has the kind in field 1,
        // the process in field 4 and device with inode in field 5. A waiting lock has "->" in
        // field 1 and is not counted. The size test drops the empty piece after the last newline.
        if (fields.size() > 5 && fields[1] == QLatin1String("POSIX") && fields[4] == pid
            && fields[5].endsWith(inode))
            ++held;
    }
    return held;
}

// A second cache of the same folder (the folder analysis opens one) must not drop the first's
// locks: a reader of another process would take itself for the only user, fold the log into the
// database and unlink it under us, and every later write of ours would go to the unlinked log.
TEST(FolderCacheDurabilityTest, AnotherOpenKeepsTheLocksOfTheFirst)
{
    QTemporaryDir folder;
    QTemporaryDir root;
    const QString database = cache_path(folder.path(), root.path());
    FolderCache tab(folder.path(), {}, true, root.path());
    tab.store_photo_selection(QStringLiteral("a.jpg"), 1, QString(), QString());
    // In WAL mode SQLite keeps its locks between connections on the -shm file. POSIX locks belong
    // to the process, and closing any descriptor of a file drops all the locks that process holds
    // on it, so a second open in this process can harm the first.
    const int shm_locks = locks_held_on(database + QStringLiteral("-shm"));
    ASSERT_GT(shm_locks, 0);
    {
        FolderCache analysis(folder.path(), {}, true, root.path());
        analysis.store_photo_selection(QStringLiteral("b.jpg"), 2, QString(), QString());
        EXPECT_GE(locks_held_on(database + QStringLiteral("-shm")), shm_locks);

        const auto rows_another_reader_sees = [&] {
            std::unique_ptr<QProcess> child(
                start_child(QStringLiteral("ReadAndLeave"), folder.path(), root.path(), false));
            EXPECT_TRUE(child->waitForFinished(60000));
            const QString output = QString::fromUtf8(child->readAllStandardOutput());
            const QRegularExpressionMatch rows = QRegularExpression(QStringLiteral("rows (\\d+)")).match(output);
            // Without a "rows" line the result is -1, so a child that failed or was skipped cannot
            // pass for an empty table.
            return rows.hasMatch() ? rows.captured(1).toInt() : -1;
        };
        EXPECT_EQ(rows_another_reader_sees(), 2);
        // The reader has left by now. Had it found no locks, it would have removed the log on its
        // way out.
        EXPECT_TRUE(QFile::exists(database + QStringLiteral("-wal")));

        // Both caches write after the reader is gone, and a second reader must find the two new
        // rows as well. Writes going to an unlinked log would leave it at 2 instead of 4.
        tab.store_photo_selection(QStringLiteral("c.jpg"), 3, QString(), QString());
        analysis.store_photo_selection(QStringLiteral("d.jpg"), 4, QString(), QString());
        EXPECT_EQ(rows_another_reader_sees(), 4);
    }
    tab.close(true);

    FolderCache reopened(folder.path(), {}, true, root.path());
    const auto details = reopened.load_photo_details();
    for (const char* name : { "a.jpg", "b.jpg", "c.jpg", "d.jpg" })
        EXPECT_TRUE(details.value(QLatin1String(name)).contains(QStringLiteral("rating"))) << name;
}

TEST(FolderCacheDurabilityTest, WrittenMarksSurviveAKill)
{
    QTemporaryDir folder;
    QTemporaryDir root;
    for (int i = 0; i < PHOTO_COUNT; ++i)
        test::write_file(folder.filePath(photo_name(i)), QByteArray::number(i));

    std::unique_ptr<QProcess> child(
        start_child(QStringLiteral("WriteMarksUntilKilled"), folder.path(), root.path(), false));
    ASSERT_TRUE(child->waitForStarted(60000));
    int last_committed = -1;
    QByteArray pending;
    // Output arrives in arbitrary pieces, so an unfinished line stays in pending for the next
    // call. "committed 12\ncommit" sets 12 and leaves "commit". The prefix is 10 characters long,
    // and lines of the test framework are passed over.
    const auto read_lines = [&] {
        pending += child->readAllStandardOutput();
        qsizetype newline;
        while ((newline = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(newline);
            pending.remove(0, newline + 1);
            if (line.startsWith("committed "))
                last_committed = line.mid(10).toInt();
        }
    };
    // Ends at commit 300, when the child stops, or after 60 seconds without output; the assertion
    // below tells the first case from the other two.
    while (last_committed < 300 && child->state() == QProcess::Running && child->waitForReadyRead(60000))
        read_lines();
    ASSERT_GE(last_committed, 300) << child->readAllStandardError().toStdString();
    child->kill();
    ASSERT_TRUE(child->waitForFinished(60000));
    // Lines may still sit in the pipe when the child dies. Reading them now makes last_committed
    // the last number reported, which the range below starts from.
    read_lines();

    QSet<QString> names;
    for (int i = 0; i < PHOTO_COUNT; ++i)
        names.insert(photo_name(i));
    FolderCache reopened(folder.path(), names, true, root.path());
    EXPECT_TRUE(damaged_copies(root.path()).isEmpty());
    const auto details = reopened.load_photo_details();
    // Every photo holds its last reported mark, or a later one the child committed before dying.
    for (int i = std::max(0, last_committed - PHOTO_COUNT + 1); i <= last_committed; ++i) {
        const PhotoDetail detail = details.value(photo_name(i));
        ASSERT_TRUE(detail.contains(QStringLiteral("comment"))) << photo_name(i).toStdString();
        // With 305 as the last report the loop covers 290 to 305, each photo once. Photo p2.jpg
        // must hold at least 290, and may hold 306 if that commit finished before its line was
        // printed.
        EXPECT_GE(detail.value(QStringLiteral("comment")).toString().toInt(), i);
    }
    EXPECT_EQ(reopened.load_batch({ MediaValue(folder.filePath(photo_name(0))) }, 256).size(), 1u);
}

TEST(FolderCacheDurabilityTest, ReadOnlyDatabaseIsReportedNotReplaced)
{
    QTemporaryDir folder;
    QTemporaryDir root;
    {
        FolderCache cache(folder.path(), {}, true, root.path());
        cache.store_photo_selection(
            QStringLiteral("a.jpg"), 5, QStringLiteral("green"), QStringLiteral("mine"));
    }
    const QString database = cache_path(folder.path(), root.path());
    QFile file(database);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The bytes are taken after the cache above went out of scope and before the modes change, so
    // any difference later comes from the refused open.
    const QByteArray before = file.readAll();
    file.close();
    ASSERT_TRUE(QFile::setPermissions(database, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));

    QString outcome;
    // Root could write the file despite its mode, so the attempt has to run in a child without
    // those capabilities. Any other user can try it in this process.
    if (geteuid() == 0) {
        std::unique_ptr<QProcess> child(
            start_child(QStringLiteral("OpenReadOnlyDatabase"), folder.path(), root.path(), true));
        ASSERT_TRUE(child->waitForFinished(60000));
        outcome = QString::fromUtf8(child->readAllStandardOutput());
    } else {
        try {
            FolderCache cache(folder.path(), {}, true, root.path());
            outcome = QStringLiteral("opened");
        } catch (const SqliteError& error) {
            // Built in the same form as the child's output, so one check below serves both
            // branches.
            outcome = QStringLiteral("sqlite error %1: %2")
                          .arg(error.code())
                          .arg(QString::fromUtf8(error.what()));
        }
    }
    EXPECT_TRUE(outcome.contains(QLatin1String("sqlite error"))) << outcome.toStdString();
    EXPECT_TRUE(damaged_copies(root.path()).isEmpty());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), before);
    file.close();

    // With write access back, the same database opens and still has the mark, which shows that the
    // refused open lasted no longer than its cause.
    QFile::setPermissions(database, QFile::ReadOwner | QFile::WriteOwner);
    FolderCache writable(folder.path(), {}, true, root.path());
    EXPECT_EQ(writable.load_photo_details()
                  .value(QStringLiteral("a.jpg"))
                  .value(QStringLiteral("comment"))
                  .toString(),
        QStringLiteral("mine"));
}

} // namespace
} // namespace tsm
