/*
 * Tests how changes in the shown folder are noticed and judged, first the bare comparison of two
 * folder states, then the detector on real files. The detector hears of changes from the system
 * watcher, through a debounce timer, and from a regular poll. Both lead to a check in the
 * background that can end in a reload, a list of changed files or nothing, and sidecar changes ask
 * for a scan of their own. The fixture supplies the clock and the quiet and active states through
 * hooks, while the timers and the watcher run in real time.
 */
#include "browser/folder_watch.h"
#include "tests/support/fixtures.h"
#include "tests/support/wait.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <sys/time.h>

namespace tsm {
namespace {

// Entries are the folders and the stamped files together. Folders get no stamp, so only their
// coming or going can be noticed.
FolderScan scan_of(const QHash<QString, FileStamp>& stamps, const QStringList& folders = {})
{
    FolderScan scan;
    scan.entries = folders + stamps.keys();
    scan.folders = QSet<QString>(folders.cbegin(), folders.cend());
    scan.stamps = stamps;
    return scan;
}

// Names decide first: any difference from the known entries asks for a reload and names no files.
// Stamps matter only when the names agree. In "size only" the first number of b.jpg goes from 20
// to 21 with the second unchanged, and that alone marks the file as changed.
TEST(FolderCheckDecision, SameEntriesWithChangedStampsNameOnlyTheChangedFiles)
{
    const QHash<QString, FileStamp> before { { "/f/a.jpg", { 10, 1 } }, { "/f/b.jpg", { 20, 2 } } };
    const QSet<QString> known { "/f/a.jpg", "/f/b.jpg", "/f/sub" };
    struct Case {
        const char* name;
        std::optional<FolderScan> scan;
        bool reload;
        QStringList changed;
    };
    const std::vector<Case> cases {
        { "unchanged", scan_of(before, { "/f/sub" }), false, {} },
        { "rewritten in place", scan_of({ { "/f/a.jpg", { 10, 5 } }, { "/f/b.jpg", { 20, 2 } } }, { "/f/sub" }), false, { "/f/a.jpg" } },
        { "size only", scan_of({ { "/f/a.jpg", { 10, 1 } }, { "/f/b.jpg", { 21, 2 } } }, { "/f/sub" }), false, { "/f/b.jpg" } },
        { "new photo", scan_of({ { "/f/a.jpg", { 10, 1 } }, { "/f/b.jpg", { 20, 2 } }, { "/f/c.jpg", { 1, 1 } } }, { "/f/sub" }), true, {} },
        { "photo deleted", scan_of({ { "/f/a.jpg", { 10, 1 } } }, { "/f/sub" }), true, {} },
        { "subfolder gone", scan_of(before), true, {} },
        { "listing failed", std::nullopt, true, {} },
    };
    for (const Case& c : cases) {
        const FolderCheckDecision decision = decide_folder_check(known, before, c.scan);
        EXPECT_EQ(decision.reload, c.reload) << c.name;
        EXPECT_EQ(decision.changed, c.changed) << c.name;
        // New stamps are compared only when no reload is due. This also keeps the failed listing,
        // which has no scan, from being dereferenced.
        if (!c.reload)
            EXPECT_EQ(decision.stamps, c.scan->stamps) << c.name;
    }
}

class FolderWatchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        folder = dir.path();
        test::write_file(path("a.jpg"), "first");
        test::write_file(path("b.jpg"), "second");
        QDir().mkpath(path("sub"));
        // The hooks read the fixture's fields at each call, so a test changes the time or a state
        // simply by assigning the field.
        FolderChangeDetector::Hooks hooks;
        hooks.now = [this] { return clock; };
        hooks.quiet = [this] { return quiet; };
        hooks.active = [this] { return active; };
        detector.set_hooks(hooks);
        watch_current();
    }

    QString path(const QString& name) const { return QDir(folder).filePath(name); }

    // Takes the folder's present state as the baseline for later checks. A test that adds a file
    // which should count as already known has to call this again.
    void watch_current()
    {
        const FolderScan scan = scan_directory_state(folder);
        detector.watch(folder, scan.entries, scan.stamps, scan.sidecar_stamps);
        // The system watcher takes the folder on its own thread.
        TSM_TRY_VERIFY(detector.watched_folder() == folder, 3000);
    }

    // Moves a file's modification time as an editor saving in place would.
    void rewrite_in_place(const QString& file)
    {
        test::write_file(file, "rewritten!");
        // The two entries are access and modification time, in seconds since the epoch. A fixed
        // value differs from the baseline even if the file was written only moments ago, and it is
        // set after the write because writing would move the time again.
        struct timeval times[2] = { { 1700000000, 0 }, { 1700000000, 0 } };
        ASSERT_EQ(utimes(file.toLocal8Bit().constData(), times), 0);
    }

    // Where no signal is expected there is nothing to wait for, so the end of the check marks the
    // point from which an empty spy means something.
    void wait_for_check()
    {
        TSM_TRY_VERIFY(!detector.check_pending(), 3000);
    }

    QTemporaryDir dir;
    QString folder;
    FolderChangeDetector detector;
    // Seconds, as the quiet window of one and a half is measured on this clock. It moves only when
    // a test sets it.
    double clock = 100.0;
    bool quiet = false;
    bool active = true;
};

TEST_F(FolderWatchTest, PhotoRewrittenInPlaceRefreshesOnlyItsCardOnThePoll)
{
    QSignalSpy changed(&detector, &FolderChangeDetector::mediaChanged);
    QSignalSpy reload(&detector, &FolderChangeDetector::reloadRequested);
    rewrite_in_place(path("a.jpg"));
    EXPECT_EQ(detector.poll_timer().interval(), 3000);
    EXPECT_TRUE(detector.poll_timer().isActive());
    // Calling the poll directly saves waiting for the three-second timer, whose interval and
    // running state are checked above.
    detector.poll();
    ASSERT_TRUE(changed.wait(30000));
    EXPECT_EQ(changed.at(0).at(0).toStringList(), QStringList { path("a.jpg") });
    EXPECT_TRUE(reload.isEmpty());
    // The new stamps are accepted: the next poll finds nothing.
    detector.poll();
    wait_for_check();
    EXPECT_EQ(changed.size(), 1);
}

// Another program rewrites a sidecar in the file itself (same inode): the folder's names never
// change, so only the poll sees it, and asks for a sidecar scan once.
TEST_F(FolderWatchTest, SidecarRewrittenInPlaceAsksForASidecarScanOnThePoll)
{
    test::write_file(path("a.xmp"), "<x:xmpmeta/>");
    // The sidecar was written after SetUp took its baseline, so the folder is watched again to
    // include its stamp. The first poll below then shows that an unchanged sidecar asks for
    // nothing.
    watch_current();
    QSignalSpy xmp(&detector, &FolderChangeDetector::xmpRescanRequested);
    QSignalSpy reload(&detector, &FolderChangeDetector::reloadRequested);
    detector.poll();
    wait_for_check();
    EXPECT_TRUE(xmp.isEmpty());
    {
        // ReadWrite opens the file without replacing it. The text grows from 12 to 35 bytes, so
        // the size differs even if the time does not, and the block closes the file before the
        // poll reads it.
        QFile file(path("a.xmp"));
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        file.write("<x:xmpmeta><rewritten/></x:xmpmeta>");
    }
    detector.poll();
    ASSERT_TRUE(xmp.wait(30000));
    EXPECT_EQ(xmp.at(0).at(0).toString(), folder);
    EXPECT_TRUE(reload.isEmpty());
    detector.poll();
    wait_for_check();
    EXPECT_EQ(xmp.size(), 1);
}

TEST_F(FolderWatchTest, PhotoCopiedInByAnotherProgramReloadsAboutASecondAfterTheWatcherEvent)
{
    QSignalSpy reload(&detector, &FolderChangeDetector::reloadRequested);
    QSignalSpy xmp(&detector, &FolderChangeDetector::xmpRescanRequested);
    QElapsedTimer elapsed;
    // Started before the write, so the measured time includes the watcher's delay as well as the
    // debounce.
    elapsed.start();
    test::write_file(path("c.jpg"), "new");
    ASSERT_TRUE(reload.wait(30000));
    EXPECT_GE(elapsed.elapsed(), 800);  // coarse timers may fire up to 5 % early
    EXPECT_EQ(reload.at(0).at(0).toString(), folder);
    EXPECT_EQ(xmp.size(), 1);  // the watcher path also rescans sidecars
}

TEST_F(FolderWatchTest, AFileOfAnUnsupportedKindChangesNoEntry)
{
    QSignalSpy reload(&detector, &FolderChangeDetector::reloadRequested);
    QSignalSpy changed(&detector, &FolderChangeDetector::mediaChanged);
    test::write_file(path("notes.txt"), "x");
    test::write_file(path("a.xmp"), "<x/>");
    detector.start_check(true);
    // The check is pending as soon as it is started, so the wait below cannot end before it has
    // run.
    ASSERT_TRUE(detector.check_pending());
    wait_for_check();
    EXPECT_TRUE(reload.isEmpty());
    EXPECT_TRUE(changed.isEmpty());
}

TEST_F(FolderWatchTest, OwnChangesAreQuietForOneAndAHalfSeconds)
{
    QSignalSpy reload(&detector, &FolderChangeDetector::reloadRequested);
    // The clock stays at 100.0 and the window lasts until 101.5, so neither the watcher event nor
    // the poll may start anything.
    detector.suppress_own_changes();
    test::write_file(path("own.jpg"), "moved in by the program");
    detector.folder_changed(folder);
    EXPECT_FALSE(detector.debounce_running());
    detector.poll();
    EXPECT_FALSE(detector.check_pending());

    // A check that was already running when the program acted is dropped on return.
    clock = 102.0;
    detector.start_check(false);
    clock = 102.1;
    // This opens a new window from 102.1 to 103.6. The running check may well have found own.jpg,
    // but its result must not ask for a reload.
    detector.suppress_own_changes();
    wait_for_check();
    EXPECT_TRUE(reload.isEmpty());

    clock = 103.7;  // the window is over: the next poll sees the new photo
    detector.poll();
    ASSERT_TRUE(reload.wait(30000));
}

TEST_F(FolderWatchTest, QuietSourcesAndInactiveTabsStartNoCheck)
{
    test::write_file(path("c.jpg"), "new");
    quiet = true;  // a service upload of the folder runs
    // Calling the slot directly stands in for the watcher, so the debounce can be read at once.
    detector.folder_changed(folder);
    EXPECT_FALSE(detector.debounce_running());
    detector.poll();
    EXPECT_FALSE(detector.check_pending());

    quiet = false;
    active = false;  // a hidden tab does not poll, but its watcher events still start a check
    detector.poll();
    EXPECT_FALSE(detector.check_pending());
    detector.folder_changed(path("sub"));  // only the shown folder counts
    EXPECT_FALSE(detector.debounce_running());
    detector.folder_changed(folder);
    EXPECT_TRUE(detector.debounce_running());
}

TEST_F(FolderWatchTest, ALoadOfAnotherFolderDropsTheOldCheckAndAGoneFolderIsNotJudged)
{
    QSignalSpy reload(&detector, &FolderChangeDetector::reloadRequested);
    test::write_file(path("c.jpg"), "new");
    // This check would find c.jpg and ask for a reload, but watching another folder before it
    // returns makes its result void.
    detector.start_check(false);
    QTemporaryDir other;
    detector.watch(other.path(), {}, {});
    EXPECT_FALSE(detector.check_pending());
    TSM_TRY_VERIFY(detector.watched_folder() == other.path(), 3000);

    detector.watch(path("sub"), {}, { { "x", {} } });
    // In the decision table a failed listing means reload, but for a watched folder that has
    // vanished the detector asks for none.
    QDir(path("sub")).removeRecursively();
    detector.poll();
    wait_for_check();
    // The first check ran before the second on the same one-thread pool, so its (dropped)
    // result has arrived by now.
    EXPECT_TRUE(reload.isEmpty());
}

TEST_F(FolderWatchTest, ShutdownStopsTimersAndWatching)
{
    // Starts the debounce, so that stop() has a running timer to end. The system watcher lets go
    // of the folder later, hence the wait.
    detector.folder_changed(folder);
    detector.stop();
    EXPECT_FALSE(detector.debounce_running());
    EXPECT_FALSE(detector.poll_timer().isActive());
    TSM_TRY_VERIFY(detector.watched_folder().isEmpty(), 3000);
}

} // namespace
} // namespace tsm
