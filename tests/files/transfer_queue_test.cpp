/*
 * Runs a real TransferManager on files in a temporary folder and checks what is left on disk, in
 * the task and in the queue. The fixture collects each task reported by taskFinished, and
 * wait_finished runs the event loop until the wanted one is in that list. Tasks that block on a
 * shared flag hold the queue in a known state, so that scheduling, pausing, cancelling and
 * reservations can be checked without racing a copy. Queue state such as active and pending is
 * read directly after a call, because the manager updates it before returning.
 */
#include "files/transfer_queue.h"

#include "imaging/cache.h"
#include "tests/support/fixtures.h"
#include "tests/support/wait.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace tsm;

// Caches and settings of this process live in a home of its own.
::testing::Environment* const isolated_home
    = ::testing::AddGlobalTestEnvironment(new test::IsolatedHome(QStringLiteral("tsm-transfer-test")));

// Upper limit for one wait, in milliseconds. A wait returns as soon as its condition holds, so
// only a failing test spends all of it.
constexpr int WAIT_MS = 20000;

// A missing or unreadable file gives the same empty array as an empty file, so tests that care
// about existence check it separately.
QByteArray read_all(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Names in a folder that look like staging or kept-aside leftovers.
QStringList staging_names(const QString& folder)
{
    QStringList found;
    // Hidden entries must be included because the staging names begin with a dot. Only this folder
    // is listed, not its subfolders.
    for (const QString& name : QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
        if (name.contains(".zarvo-part-") || name.contains(".zarvo-replaced-"))
            found.append(name);
    return found;
}

// Equal inode numbers before and after a move show a rename, since a copy is a new file. lstat
// looks at a link itself instead of its target, and 0 means the path could not be read.
ino_t inode_of(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

// Tells whether two paths share a file system, which decides if a move between them can be a
// rename. A path that cannot be read gives 0.
dev_t device_of(const QString& path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_dev : 0;
}

class TransferQueueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        settings = std::make_unique<QSettings>(root.filePath("settings.ini"), QSettings::IniFormat);
        manager = std::make_unique<TransferManager>(settings.get());
        // The manager is also the context object, so the handler runs in the manager's thread,
        // which is the test's own. That is why finished needs no lock.
        QObject::connect(manager.get(), &TransferManager::taskFinished, manager.get(),
                         [this](const TransferTaskPtr& task) { finished.append(task); });
    }
    // Stops the queue while finished still exists: members are destroyed in reverse order, so the
    // list the handler appends to would go before the manager.
    void TearDown() override { manager->shutdown(); }

    QString path(const QString& relative) const { return root.filePath(relative); }

    // Finds tasks that ended before the call as well, because the list keeps them all. After a
    // timeout the test is marked failed and null is returned, so callers assert on the result
    // before using it.
    TransferTaskPtr wait_finished(const QString& identifier)
    {
        TransferTaskPtr found;
        const bool done = QTest::qWaitFor([&] {
            for (const TransferTaskPtr& task : finished)
                if (task->identifier == identifier)
                    found = task;
            return found != nullptr;
        }, WAIT_MS);
        EXPECT_TRUE(done) << "task did not finish";
        return found;
    }

    // A network task that runs until it is released or cancelled.
    QString blocking_task(std::shared_ptr<std::atomic<bool>> release, bool parallel)
    {
        return *manager->enqueue_external(
            "block",
            [release](TransferTask& task, TransferManager& queue) {
                // The checkpoint is where a pause holds the worker and a cancel throws out of the
                // loop. Without it only the release flag could end the task.
                while (!*release) {
                    queue.checkpoint(task);
                    QThread::msleep(2);
                }
            },
            parallel);
    }

    QTemporaryDir root;
    std::unique_ptr<QSettings> settings;
    std::unique_ptr<TransferManager> manager;
    QList<TransferTaskPtr> finished;
};

TEST_F(TransferQueueTest, CopiesFilesAndFoldersWithTheirTimesAndLeavesNoStagingBehind)
{
    test::write_file(path("src/a.jpg"), "alpha");
    test::write_file(path("src/set/one.jpg"), QByteArray(100000, 'x'));
    test::write_file(path("src/set/deep/two.jpg"), "two");
    // The link targets lie outside the copied tree, so what appears for them under dst/set can
    // only have come through the links.
    test::write_file(path("outside/three.jpg"), "three");
    ASSERT_EQ(::symlink(QFile::encodeName(path("outside")).constData(),
                        QFile::encodeName(path("src/set/link-to-folder")).constData()), 0);
    ASSERT_EQ(::symlink(QFile::encodeName(path("outside/three.jpg")).constData(),
                        QFile::encodeName(path("src/set/link-to-file.jpg")).constData()), 0);
    // A time far in the past, so a copy stamped with the current time cannot pass by chance.
    const QDateTime old_time = QDateTime::fromSecsSinceEpoch(1500000000);
    QFile file(path("src/a.jpg"));
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.setFileTime(old_time, QFileDevice::FileModificationTime));
    file.close();
    QDir().mkpath(path("dst"));

    // Each entry pairs a source with its full target path, and the final argument chooses between
    // copying (false) and moving (true).
    const auto id = manager->enqueue({ { path("src/a.jpg"), path("dst/a.jpg") }, { path("src/set"), path("dst/set") } },
                                     path("dst"), false);
    ASSERT_TRUE(id);
    const TransferTaskPtr task = wait_finished(*id);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->status, TransferStatus::Finished) << task->errors.join("\n").toStdString();
    EXPECT_EQ(read_all(path("dst/a.jpg")), "alpha");
    EXPECT_EQ(QFileInfo(path("dst/a.jpg")).lastModified(), old_time);
    EXPECT_EQ(read_all(path("dst/set/deep/two.jpg")), "two");
    EXPECT_EQ(read_all(path("dst/set/one.jpg")).size(), 100000);
    // A link to a folder arrives as an empty folder, a link to a file as the file's bytes.
    EXPECT_TRUE(QFileInfo(path("dst/set/link-to-folder")).isDir());
    EXPECT_FALSE(QFileInfo(path("dst/set/link-to-folder")).isSymLink());
    EXPECT_TRUE(QDir(path("dst/set/link-to-folder")).isEmpty());
    EXPECT_FALSE(QFileInfo(path("dst/set/link-to-file.jpg")).isSymLink());
    EXPECT_EQ(read_all(path("dst/set/link-to-file.jpg")), "three");
    EXPECT_TRUE(staging_names(path("dst")).isEmpty());
    // Counted: a.jpg, one.jpg, two.jpg and the linked file.
    EXPECT_EQ(task->total_files, 4);
    // The bytes add up as alpha 5, one.jpg 100000, two.jpg 3 and the linked three.jpg 5, which
    // makes 100013. The file behind the folder link counts neither as a file nor as bytes.
    EXPECT_EQ(task->completed_files, 4);
    EXPECT_EQ(task->total_bytes, 5 + 100000 + 3 + 5);
    EXPECT_EQ(task->transferred_bytes, task->total_bytes);
    EXPECT_TRUE(QFileInfo::exists(path("src/a.jpg")));
}

TEST_F(TransferQueueTest, EntryFailuresBecomeLinesAndTheOtherEntriesStillGo)
{
    test::write_file(path("src/gone.jpg"), "x");
    test::write_file(path("src/taken.jpg"), "new");
    test::write_file(path("src/fine.jpg"), "fine");
    // This target exists before the entry is queued. Without the replace flag the entry is still
    // accepted, and is refused only when it runs.
    test::write_file(path("dst/taken.jpg"), "old");
    const auto id = manager->enqueue({ { path("src/gone.jpg"), path("dst/gone.jpg") },
                                       { path("src/taken.jpg"), path("dst/taken.jpg") },
                                       { path("src/fine.jpg"), path("dst/fine.jpg") } },
                                     path("dst"), true);
    // Vanishes after queueing (the task may already be counting; the entry runs later).
    QFile::remove(path("src/gone.jpg"));
    const TransferTaskPtr task = wait_finished(*id);
    ASSERT_TRUE(task);
    // The task ends as Failed although one of its three entries went through. The error lines keep
    // the order of the entries and begin with the file name.
    EXPECT_EQ(task->status, TransferStatus::Failed);
    EXPECT_EQ(task->errors, (QStringList { QString::fromUtf8("gone.jpg: источник больше не существует"),
                                           QString::fromUtf8("taken.jpg: цель появилась после постановки в очередь") }));
    // The appeared target is kept, and so is the source of the refused move.
    EXPECT_EQ(read_all(path("dst/taken.jpg")), "old");
    EXPECT_EQ(read_all(path("src/taken.jpg")), "new");
    EXPECT_EQ(read_all(path("dst/fine.jpg")), "fine");
    EXPECT_FALSE(QFileInfo::exists(path("src/fine.jpg")));
    EXPECT_TRUE(staging_names(path("dst")).isEmpty());
}

TEST_F(TransferQueueTest, AnAgreedReplacementTakesThePlaceOfTheOldTarget)
{
    test::write_file(path("src/a.jpg"), "new");
    test::write_file(path("dst/a.jpg"), "old");
    // The third field of the entry is the agreement to replace; with it an existing target is no
    // error. The set-aside old file must be gone by the end, which the staging check covers.
    const auto id = manager->enqueue({ { path("src/a.jpg"), path("dst/a.jpg"), true } }, path("dst"), false);
    const TransferTaskPtr task = wait_finished(*id);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->status, TransferStatus::Finished);
    EXPECT_EQ(read_all(path("dst/a.jpg")), "new");
    EXPECT_TRUE(staging_names(path("dst")).isEmpty());
}

TEST_F(TransferQueueTest, AMoveWithinOneVolumeIsARenameAndTheFolderCachesFollow)
{
    test::write_file(path("shoot/day/a.jpg"), "a");
    {
        // The photo sits one level below the folder that is moved, so the marks have to follow for
        // nested folders too. The cache is closed before the move starts.
        FolderCache cache(path("shoot/day"), { "a.jpg" }, true);
        cache.store_photo_selection("a.jpg", 4, "red", "keep");
        cache.close(true);
    }
    QDir().mkpath(path("archive"));
    // Taken before the move, because afterwards the old path no longer leads anywhere.
    const ino_t before = inode_of(path("shoot"));
    const auto id = manager->enqueue({ { path("shoot"), path("archive/shoot") } }, path("archive"), true);
    const TransferTaskPtr task = wait_finished(*id);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->status, TransferStatus::Finished);
    EXPECT_EQ(inode_of(path("archive/shoot")), before);
    EXPECT_FALSE(QFileInfo::exists(path("shoot")));
    EXPECT_EQ(task->completed_files, 1);
    FolderCache moved(path("archive/shoot/day"), { "a.jpg" }, true);
    EXPECT_EQ(moved.load_photo_details().value("a.jpg").value("rating").toInt(), 4);
}

TEST_F(TransferQueueTest, AMoveIntoAFolderThatDoesNotExistYetCopiesAndDeletes)
{
    test::write_file(path("src/a.jpg"), "a");
    // The source still exists while its copy is written, so the two files cannot share an inode
    // number. A different number afterwards therefore proves a copy.
    const ino_t before = inode_of(path("src/a.jpg"));
    const auto id = manager->enqueue({ { path("src/a.jpg"), path("new/place/a.jpg") } }, path("new/place"), true);
    const TransferTaskPtr task = wait_finished(*id);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->status, TransferStatus::Finished);
    EXPECT_EQ(read_all(path("new/place/a.jpg")), "a");
    EXPECT_NE(inode_of(path("new/place/a.jpg")), before);
    EXPECT_FALSE(QFileInfo::exists(path("src/a.jpg")));
}

TEST_F(TransferQueueTest, MarksOfAMovedPhotoAreFoundAtItsNewPlaceOnEitherPath)
{
    QTemporaryDir other_volume(QStringLiteral("/dev/shm/tsm-transfer-XXXXXX"));
    // A same-volume move renames; a move to another file system copies and deletes.
    for (const QString& destination : { path("dst"), other_volume.path() }) {
        // The first destination always runs. The second is skipped when the temporary folder could
        // not be made or lies on the same device, where the move would only repeat the rename
        // case.
        if (destination.isEmpty() || (destination != path("dst") && device_of(destination) == device_of(path("."))))
            continue;
        SCOPED_TRACE(destination.toStdString());
        test::write_file(path("src/a.jpg"), "a");
        // The old name is taken at the destination, so the photo arrives as a (2).jpg. Marks are
        // looked up by file name, so they have to change their name along with the file.
        test::write_file(destination + "/a.jpg", "already there");
        {
            FolderCache cache(path("src"), { "a.jpg" }, true);
            cache.store_photo_selection("a.jpg", 5, "green", "best");
            cache.close(true);
        }
        const auto id = manager->enqueue({ { path("src/a.jpg"), destination + "/a (2).jpg" } }, destination, true);
        const TransferTaskPtr task = wait_finished(*id);
        ASSERT_TRUE(task);
        EXPECT_EQ(task->status, TransferStatus::Finished) << task->errors.join("\n").toStdString();
        FolderCache target(destination, { "a.jpg", "a (2).jpg" }, true);
        const auto details = target.load_photo_details();
        EXPECT_EQ(details.value("a (2).jpg").value("rating").toInt(), 5);
        EXPECT_EQ(details.value("a (2).jpg").value("comment").toString(), "best");
        // The photo that already had the old name keeps its own (empty) marks.
        EXPECT_FALSE(details.value("a.jpg").contains("rating"));
        target.close(false);
        // Marks must be moved, not duplicated: asking the source folder for the old name finds no
        // rating any more.
        FolderCache source(path("src"), { "a.jpg" }, true);
        EXPECT_FALSE(source.load_photo_details().value("a.jpg").contains("rating"));
        source.close(false);
        QFile::remove(destination + "/a.jpg");
        QFile::remove(destination + "/a (2).jpg");
    }
}

TEST_F(TransferQueueTest, SerialModeRunsOneOrdinaryTaskAtATimeAndUpToThreeParallelOnes)
{
    auto release = std::make_shared<std::atomic<bool>>(false);
    const QString first = blocking_task(release, true);
    const QString second = blocking_task(release, true);
    const QString third = blocking_task(release, true);
    const QString fourth = blocking_task(release, true);
    // Even in serial mode parallel tasks run side by side, but three is the limit, so the fourth
    // waits.
    EXPECT_EQ(manager->active.size(), 3);
    ASSERT_EQ(manager->pending.size(), 1);
    EXPECT_EQ(manager->pending.front()->identifier, fourth);

    // An ordinary task at the head holds back the parallel ones behind it.
    manager->cancel(fourth);
    const QString ordinary = blocking_task(release, false);
    const QString late_parallel = blocking_task(release, true);
    manager->cancel(first);
    // Cancelling a running task only asks it to stop. Its slot becomes free when it has ended, so
    // the counts below need this wait.
    wait_finished(first);
    // One slot is free, yet nothing starts: the ordinary task may not join the two running ones,
    // and the parallel task may not overtake it.
    EXPECT_EQ(manager->active.size(), 2);
    EXPECT_EQ(manager->pending.size(), 2);

    // Parallel mode starts the ordinary task at once; switching back stops none.
    manager->set_serial(false);
    // The ordinary task takes the third slot, so the late parallel one still waits because of the
    // limit.
    EXPECT_EQ(manager->active.size(), 3);
    EXPECT_EQ(manager->active.last()->identifier, ordinary);
    manager->set_serial(true);
    EXPECT_EQ(manager->active.size(), 3);
    EXPECT_EQ(manager->pending.front()->identifier, late_parallel);
    *release = true;
    // Released tasks end in any order; wait for each of them.
    for (const QString& identifier : { second, third, ordinary, late_parallel })
        wait_finished(identifier);
    EXPECT_FALSE(manager->has_unfinished_work());
    // A cancelled pending task never reports its end.
    for (const TransferTaskPtr& task : finished)
        EXPECT_NE(task->identifier, fourth);
    // First, second, third, ordinary and late_parallel ended; the fourth was dropped while
    // pending.
    EXPECT_EQ(finished.size(), 5);
}

TEST_F(TransferQueueTest, CancellingAPausedTaskWakesItAndItEndsCancelled)
{
    // This flag is never set, so the task can end only through the cancel.
    auto release = std::make_shared<std::atomic<bool>>(false);
    const QString id = blocking_task(release, false);
    manager->set_paused(true);
    EXPECT_EQ(manager->active.front()->status, TransferStatus::Paused);
    manager->cancel(id);
    EXPECT_EQ(manager->active.front()->status, TransferStatus::Cancelling);
    const TransferTaskPtr task = wait_finished(id);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->status, TransferStatus::Cancelled);
}

TEST_F(TransferQueueTest, ACancelDuringACopyLeavesNeitherStagingNorAPartialTarget)
{
    // Big enough that a report arrives while blocks remain.
    const qint64 size = 8 * COPY_CHUNK_SIZE;
    {
        QFile big(path("src/big.raw"));
        // QFile merely stores its path until it is opened, so the folder may be made after the
        // object. The enclosing block closes the file before it is queued, so the copy sees all
        // eight blocks.
        QDir().mkpath(path("src"));
        ASSERT_TRUE(big.open(QIODevice::WriteOnly));
        const QByteArray block(int(COPY_CHUNK_SIZE), 'b');
        for (qint64 written = 0; written < size; written += COPY_CHUNK_SIZE)
            big.write(block);
    }
    QDir().mkpath(path("dst"));
    const auto id = manager->enqueue({ { path("src/big.raw"), path("dst/big.raw") } }, path("dst"), false);
    // Held at once; then let it run a few milliseconds at a time until a block was written (on a
    // busy machine the copy may miss many of these short windows).
    manager->set_paused(true);
    // Holding the shared pointer keeps the task readable after it leaves the active list.
    const TransferTaskPtr running = manager->active.front();
    for (int step = 0; step < 400 && running->transferred_bytes == 0; ++step) {
        manager->set_paused(false);
        // The copy runs for about 200 microseconds, then the 150 ms wait runs the event loop so
        // that reports can update transferred_bytes. Sleeping here instead of waiting keeps the
        // window short. After 400 steps, about a minute, the loop gives up and the assertion below
        // fails.
        QThread::usleep(200);
        manager->set_paused(true);
        QTest::qWait(150);
    }
    ASSERT_GT(running->transferred_bytes, 0);
    // A copy that is already complete would make the cancel meaningless, so the test goes on only
    // in mid-file.
    ASSERT_LT(running->transferred_bytes, size);
    // Held at a block boundary: the staging copy is there, the target is not.
    EXPECT_EQ(staging_names(path("dst")).size(), 1);
    EXPECT_FALSE(QFileInfo::exists(path("dst/big.raw")));
    const auto [done, total] = manager->progress();
    EXPECT_EQ(total, size);
    EXPECT_LT(done, size);
    manager->cancel(*id);
    const TransferTaskPtr task = wait_finished(*id);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->status, TransferStatus::Cancelled);
    EXPECT_TRUE(staging_names(path("dst")).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(path("dst/big.raw")));
    EXPECT_EQ(QFileInfo(path("src/big.raw")).size(), size);
}

TEST_F(TransferQueueTest, LeftoversOfAKilledRunGoAtTheNextTransferIntoThatFolder)
{
    // A staging leftover can be a file or, as in the next line, a folder with contents, which has
    // to be removed recursively.
    test::write_file(path("dst/.a.jpg.zarvo-part-0badf00d"), "half");
    test::write_file(path("dst/.set.zarvo-part-0badf00d/x.jpg"), "half");
    // Killed after the old target was set aside and before the new one arrived: it comes back.
    test::write_file(path("dst/.b.jpg.zarvo-replaced-0badf00d"), "old b");
    // Killed after the new target arrived: the old one is no longer needed.
    test::write_file(path("dst/c.jpg"), "new c");
    test::write_file(path("dst/.c.jpg.zarvo-replaced-0badf00d"), "old c");
    test::write_file(path("src/d.jpg"), "d");
    // The new transfer brings only d.jpg, so the cleanup has to cover the whole destination folder
    // and not just the names it is about to write.
    const auto id = manager->enqueue({ { path("src/d.jpg"), path("dst/d.jpg") } }, path("dst"), false);
    ASSERT_TRUE(wait_finished(*id));
    EXPECT_TRUE(staging_names(path("dst")).isEmpty());
    EXPECT_EQ(read_all(path("dst/b.jpg")), "old b");
    EXPECT_EQ(read_all(path("dst/c.jpg")), "new c");
    EXPECT_EQ(read_all(path("dst/d.jpg")), "d");
}

TEST_F(TransferQueueTest, APermissionErrorIsFinalAtOnce)
{
    test::write_file(path("open/src/locked.jpg"), "x");
    QDir().mkpath(path("open/dst"));
    ASSERT_TRUE(QFile::setPermissions(path("open/src/locked.jpg"), QFileDevice::Permissions()));
    // The temporary folder is private to its owner. Each folder on the way is opened up, so that
    // after the switch of user the locked file is the only obstacle.
    for (const QString& folder : { path("."), path("open"), path("open/src"), path("open/dst") })
        ::chmod(QFile::encodeName(folder).constData(), 0777);
    // Root reads anything: the copy then runs as an ordinary user.
    const bool as_root = ::geteuid() == 0;
    if (as_root)
        ASSERT_EQ(::seteuid(65534), 0);
    // The effective user applies to the whole process, so the worker thread reads the file without
    // root rights as well.
    const auto id = manager->enqueue({ { path("open/src/locked.jpg"), path("open/dst/locked.jpg") } },
                                     path("open/dst"), false);
    // A retried error would keep the task for 30 s.
    TransferTaskPtr task;
    // The wait is written out here with 10 s, well below the time a retried error would take, so a
    // retry shows up as a failure.
    const bool ended = QTest::qWaitFor([&] {
        for (const TransferTaskPtr& done : finished)
            if (done->identifier == *id)
                task = done;
        return task != nullptr;
    }, 10000);
    // Root rights come back before the result is asserted. A failed assertion leaves the function
    // at once and would otherwise let the later tests and the cleanup run as the other user.
    if (as_root)
        ASSERT_EQ(::seteuid(0), 0);
    ASSERT_TRUE(ended);
    EXPECT_EQ(task->status, TransferStatus::Failed);
    ASSERT_EQ(task->errors.size(), 1);
    EXPECT_TRUE(task->errors.front().startsWith("locked.jpg: ")) << task->errors.front().toStdString();
    EXPECT_TRUE(staging_names(path("open/dst")).isEmpty());
}

TEST_F(TransferQueueTest, ReservationsAndProgressFollowTheQueue)
{
    auto release = std::make_shared<std::atomic<bool>>(false);
    // Occupies the queue so that the next task stays pending and its reservations can be looked at
    // in peace.
    blocking_task(release, false);
    test::write_file(path("src/a.jpg"), "");
    test::write_file(path("src/b.jpg"), "");
    const auto id = manager->enqueue({ { path("src/a.jpg"), path("dst/./a.jpg") }, { path("src/b.jpg"), path("dst/b.jpg") } },
                                     path("dst"), false);
    // The entry was queued as dst/./a.jpg and is asked for as dst/a.jpg, so paths are normalised
    // before they are compared. The blocking task has no targets and adds nothing to the count of
    // two.
    EXPECT_TRUE(manager->target_reserved(path("dst/a.jpg")));
    EXPECT_FALSE(manager->target_reserved(path("dst/c.jpg")));
    EXPECT_EQ(manager->reserved_targets().size(), 2);
    // An empty list of entries makes no task, and the returned optional is empty.
    EXPECT_FALSE(manager->enqueue({}, path("dst"), false));
    *release = true;
    const TransferTaskPtr task = wait_finished(*id);
    ASSERT_TRUE(task);
    // Empty files only: counted by files.
    EXPECT_EQ(task->total_bytes, 0);
    EXPECT_EQ(task->completed_files, 2);
    EXPECT_FALSE(manager->target_reserved(path("dst/a.jpg")));
    // After a shutdown both ways of queueing refuse new work with an empty result.
    manager->shutdown();
    EXPECT_FALSE(manager->enqueue({ { path("src/a.jpg"), path("dst/x.jpg") } }, path("dst"), false));
    EXPECT_FALSE(manager->enqueue_external("late", [](TransferTask&, TransferManager&) {}));
}

TEST_F(TransferQueueTest, ReportsDeliveredInABurstStillGiveTheSpeedOfTheCopy)
{
    auto release = std::make_shared<std::atomic<bool>>(false);
    const QString id = blocking_task(release, false);
    // Three reports one second apart on the worker's clock, all handled in one turn of the loop.
    const double start = transfer_clock();
    // The reports say 0, 1 and 2 MiB at start, start + 1 s and start + 2 s, which is 1 MiB/s.
    // Measured by arrival they would be almost simultaneous, so the speed has to come from the
    // time carried in each report.
    for (int second = 0; second < 3; ++second)
        emit manager->_progressArrived(id, 0, 1, qint64(second) * 1048576, 4 * 1048576, "a.jpg", start + second);
    QCoreApplication::processEvents();
    const TransferTaskPtr task = manager->active_task(id);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->status, TransferStatus::Running);
    EXPECT_EQ(task->transferred_bytes, 2 * 1048576);
    EXPECT_NEAR(task->speed_bytes_per_second, 1048576.0, 1.0);
    *release = true;
}

TEST_F(TransferQueueTest, ShutdownWaitsUntilARunningTaskHasStopped)
{
    auto release = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> stopped { false };
    std::atomic<bool> started { false };
    // Both flags are locals captured by reference. That holds only because shutdown returns after
    // the worker has finished with them.
    manager->enqueue_external("block", [release, &stopped, &started](TransferTask& task, TransferManager& queue) {
        started = true;
        try {
            while (!*release) {
                queue.checkpoint(task);
                QThread::msleep(2);
            }
        } catch (const TransferCancelled&) {
            stopped = true;
            // Passed on so that the queue still sees the cancellation and not a normal end.
            throw;
        }
    });
    // Without this wait the shutdown could come before the worker has entered the loop, and
    // stopped would stay false.
    TSM_TRY_VERIFY(started, WAIT_MS);
    manager->shutdown();
    // Read without any waiting, as the shutdown itself must have waited for the worker.
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(manager->is_closing());
}

} // namespace
