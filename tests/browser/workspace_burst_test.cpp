/*
 * Drives a Workspace tab on a temporary folder holding one generated roll, mostly through key
 * presses on the selected frame's card. A mark starts an extraction on the tab's burst thread, and
 * clearing it starts a removal. The tests wait until both work lists are empty, then compare the
 * disk, the tab's in-memory records and the folder cache. Tests that need to see the state in
 * between block the burst thread first, act, check, and only then let the work run. Reopening a
 * tab on the same folder shows what was really stored.
 */
#include "browser/photo_grid.h"
#include "browser/workspace.h"
#include "imaging/imaging_tasks.h"
#include "imaging/metadata_pipeline.h"
#include "shell/constants.h"
#include "shell/settings.h"
#include "tests/imaging/burst_roll_builder.h"
#include "tests/support/fixtures.h"
#include "viewer/full_view.h"
#include "viewer/mark_writer.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QListWidgetItem>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

#include <future>

// Virtual frames of a RAW-burst roll in a real tab: marks extract them into files of their own
// and clearing the last mark removes those files again.
namespace tsm::test {
namespace {

// The tab's decode pools are spawned copies of this binary.
const bool tasks_registered = (register_imaging_pool_tasks(), register_metadata_pool_tasks(), true);

constexpr int WAIT_MS = 30000;
// ASSERT_TRUE leaves the enclosing function with a bare return, so this fits only in functions and
// lambdas that return void. The condition is evaluated again and again while qWaitFor runs the
// event loop, so whatever it calls must bear being repeated.
#define BURST_WAIT(condition) \
    ASSERT_TRUE(QTest::qWaitFor([&] { return bool(condition); }, WAIT_MS)) << #condition

// The generated roll has this name in each test, and the names of the extracted files are built
// from its stem.
const QString ROLL = QStringLiteral("IMG_0042.CR3");

// Holds the tab's one extraction thread while it lives: work asked for meanwhile is still running
// when the test looks at it, however quickly it would have been done (a job already done when
// asked is handled inside the call).
class BurstThreadHold {
public:
    explicit BurstThreadHold(Workspace& workspace)
    {
        // The job owns its own handle on the gate's shared state and never touches this object, so
        // it may outlive the hold. A shared future can be copied, which keeps the closure copyable
        // too.
        workspace.pools.burst_executor->submit([opened = gate_.get_future().share()] { opened.wait(); });
    }
    // Declare a hold after the tab it blocks: locals are destroyed in reverse order, so the gate
    // opens before the tab goes down, even when a failed assertion leaves the test early.
    ~BurstThreadHold() { open(); }
    void open()
    {
        // A promise takes its value once and throws on a second set_value. The flag lets a test
        // open the gate itself and the destructor call this again.
        if (!opened_)
            gate_.set_value();
        opened_ = true;
    }

private:
    std::promise<void> gate_;
    bool opened_ = false;
};

// A file that cannot be opened and an empty one both give an empty array, so compare against
// expected content that is not empty.
QByteArray read_all_bytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class WorkspaceBurstTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        // Settings outlive a single test within the process, so they are cleared before a tab can
        // read what an earlier test left. The roll is then written ahead of any tab, for the first
        // scan to find.
        application_settings()->clear();
        write_file(folder.filePath(ROLL), build_sample_roll());
    }

    // Returns a tab whose cache is ready and whose roll has been split into frames. Tests call it
    // again on the same folder to see what survives a reopen.
    std::unique_ptr<Workspace> open_tab()
    {
        auto workspace = std::make_unique<Workspace>(folder.path());
        workspace->resize(1400, 900);
        workspace->show();
        workspace->set_workspace_active(true);
        // The hook captures the fixture, which outlives the tabs because they are locals of the
        // test bodies. Title and text are joined into one string, the form the failure test
        // compares.
        workspace->warning_hook = [this](const QString& title, const QString& text) { warnings << title + ": " + text; };
        // The lambda gives the assertion a void function to return from. On a timeout only the
        // lambda ends: the failure is recorded and the tab is still returned.
        [&] { BURST_WAIT(workspace->cache_ready && !workspace->folder.burst_frames.isEmpty()); }();
        return workspace;
    }

    // The index counts from 0 while file names count from 1: frame(6) belongs to extracted(7).
    BurstFrame frame(int index) const { return BurstFrame(folder.filePath(ROLL), index, 8); }
    QString extracted(int number) const
    {
        // Pads the number with zeros to three digits, so 7 gives IMG_0042_007.CR3.
        return folder.filePath(QStringLiteral("IMG_0042_%1.CR3").arg(number, 3, 10, QLatin1Char('0')));
    }

    // Opens the roll's series in the grid and selects one frame's card once the grid holds it
    // (cards are populated in ticks after a rebuild).
    static bool select_frame(Workspace& workspace, const BurstFrame& frame)
    {
        const MediaValue roll(frame.source());
        // Callers poll this function until the card turns up, so the series is toggled only while
        // it is closed. An unconditional toggle would close it again on the next poll.
        if (!workspace.view.series_cards.at(roll).value(QStringLiteral("expanded")).toBool())
            workspace._toggle_grid_series(roll);
        for (int row = 0; row < workspace.grid->count(); ++row) {
            QListWidgetItem* item = workspace.grid->item(row);
            if (item->text() == frame.name()) {
                workspace.grid->clearSelection();
                workspace.grid->setCurrentItem(item, QItemSelectionModel::ClearAndSelect);
                // Key presses sent to the grid afterwards are meant for this card, so it takes the
                // focus as well as the selection.
                workspace.grid->setFocus();
                return true;
            }
        }
        // No card yet: false makes the surrounding wait try again.
        return false;
    }

    // Extractions and removals are tracked apart, so both lists have to be empty. This alone does
    // not say whether a file now exists, which is why most waits also check burst_materialized.
    static bool settled(const Workspace& workspace)
    {
        return workspace.burst_work.pending.isEmpty() && workspace.burst_work.removing.isEmpty();
    }

    static PhotoDetail stored(Workspace& workspace, const QString& name)
    {
        // Reads the row back from the folder cache, so a mark held only in the tab's memory does
        // not pass.
        return workspace.folder_cache->load_photo_details(false).value(name);
    }

    QTemporaryDir folder;
    QStringList warnings;
};

TEST_F(WorkspaceBurstTest, RatingAFrameExtractsItAndClearingTheRatingRemovesIt)
{
    auto workspace = open_tab();
    const BurstFrame seventh = frame(6);
    BURST_WAIT(select_frame(*workspace, seventh));
    QTest::keyClick(workspace->grid, Qt::Key_4);
    BURST_WAIT(settled(*workspace) && workspace->folder.burst_materialized.contains(seventh));

    const QString file = extracted(7);
    EXPECT_EQ(workspace->folder.burst_materialized.value(seventh), file);
    EXPECT_TRUE(QFileInfo(file).isFile());
    EXPECT_EQ(stored(*workspace, "IMG_0042_007.CR3").value("rating").toInt(), 4);
    // The cache keys an extraction by the roll's file name and the zero-based frame index, and
    // stores a bare file name: index 6 goes with 007.
    EXPECT_EQ(workspace->folder_cache->burst_materializations().value({ROLL, 6}), "IMG_0042_007.CR3");
    EXPECT_EQ(workspace->photo_details.value(seventh.name()).value("rating").toInt(), 4);
    EXPECT_TRUE(workspace->all_paths.contains(file));
    EXPECT_TRUE(workspace->view.series_cards.at(MediaValue(seventh)).value("materialized").toBool());
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();

    // The last mark goes: the file and its sidecar go with it, the card forgets the file.
    write_file(folder.filePath("IMG_0042_007.xmp"), "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>");
    BURST_WAIT(select_frame(*workspace, seventh));
    QTest::keyClick(workspace->grid, Qt::Key_0);
    BURST_WAIT(settled(*workspace) && !workspace->folder.burst_materialized.contains(seventh));
    EXPECT_FALSE(QFileInfo::exists(file));
    EXPECT_FALSE(QFileInfo::exists(folder.filePath("IMG_0042_007.xmp")));
    EXPECT_FALSE(workspace->all_paths.contains(file));
    EXPECT_TRUE(workspace->folder_cache->burst_materializations().isEmpty());
    EXPECT_FALSE(workspace->view.series_cards.at(MediaValue(seventh)).value("materialized").toBool());
    // Hidden files are listed too, so a leftover temporary file would fail this as surely as a
    // leftover CR3 or sidecar.
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden), QStringList({ROLL}));
}

TEST_F(WorkspaceBurstTest, MarksMadeDuringTheExtractionEndOnTheOneFile)
{
    auto workspace = open_tab();
    const BurstFrame second = frame(1);
    BURST_WAIT(select_frame(*workspace, second));
    // The second mark arrives while the first extraction runs.
    BurstThreadHold hold(*workspace);
    // Key 3 sets the rating and Shift+2 the second colour label, index 1 in COLOR_LABELS(). Both
    // are pressed while the burst thread is blocked, so the second mark finds the extraction
    // unfinished.
    QTest::keyClick(workspace->grid, Qt::Key_3);
    QTest::keyClick(workspace->grid, Qt::Key_2, Qt::ShiftModifier);
    EXPECT_FALSE(workspace->burst_work.pending.isEmpty());
    hold.open();
    BURST_WAIT(settled(*workspace) && workspace->folder.burst_materialized.contains(second));
    const PhotoDetail row = stored(*workspace, "IMG_0042_002.CR3");
    EXPECT_EQ(row.value("rating").toInt(), 3);
    EXPECT_EQ(row.value("color_label").toString(), COLOR_LABELS().at(1));
    // Exactly two files: the second mark joined the running extraction and did not produce another
    // copy.
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden),
              QStringList({ROLL, "IMG_0042_002.CR3"}));
}

TEST_F(WorkspaceBurstTest, AMarkSetWhileTheFileIsDeletedIsKept)
{
    auto workspace = open_tab();
    const BurstFrame eighth = frame(7);
    BURST_WAIT(select_frame(*workspace, eighth));
    QTest::keyClick(workspace->grid, Qt::Key_2);
    BURST_WAIT(settled(*workspace) && workspace->folder.burst_materialized.contains(eighth));
    // Cleared, and marked again before the deletion has come back.
    BURST_WAIT(select_frame(*workspace, eighth));
    // Taken only after the first extraction has settled, otherwise the hold would block that work
    // and the wait above would time out.
    BurstThreadHold hold(*workspace);
    QTest::keyClick(workspace->grid, Qt::Key_0);
    // Proves that the removal is still outstanding when key 5 arrives. Without it the test could
    // pass on a plain remove followed by a fresh extraction.
    ASSERT_TRUE(workspace->burst_work.removing.contains(eighth));
    QTest::keyClick(workspace->grid, Qt::Key_5);
    hold.open();
    BURST_WAIT(settled(*workspace) && !workspace->burst_work.removing.contains(eighth)
               && workspace->folder.burst_materialized.contains(eighth));
    EXPECT_EQ(workspace->photo_details.value(eighth.name()).value("rating").toInt(), 5);
    EXPECT_EQ(stored(*workspace, "IMG_0042_008.CR3").value("rating").toInt(), 5);
    EXPECT_TRUE(QFileInfo(extracted(8)).isFile());
}

TEST_F(WorkspaceBurstTest, ExtractedFramesComeBackAfterAReopenUnlessTheFileWasDeleted)
{
    {
        // Each block destroys its tab before the next one opens, so the second tab has to find
        // both extractions from what the first one left behind.
        auto workspace = open_tab();
        // Asked for without a mark (the context menu): kept all the same.
        workspace->_request_burst_materialization(frame(0), PhotoDetail(), true);
        BURST_WAIT(select_frame(*workspace, frame(4)));
        QTest::keyClick(workspace->grid, Qt::Key_5);
        BURST_WAIT(settled(*workspace) && workspace->folder.burst_materialized.size() == 2);
    }
    {
        auto workspace = open_tab();
        BURST_WAIT(workspace->folder.burst_materialized.size() == 2);
        EXPECT_EQ(workspace->folder.burst_materialized.value(frame(0)), extracted(1));
        EXPECT_EQ(workspace->photo_details.value(frame(4).name()).value("rating").toInt(), 5);
    }
    // Frame index 4 lives in file number 5. It is deleted while no tab is open, so the next tab
    // has to notice the missing file while loading.
    ASSERT_TRUE(QFile::remove(extracted(5)));
    auto workspace = open_tab();
    BURST_WAIT(workspace->folder.burst_materialized.size() == 1);
    EXPECT_TRUE(workspace->folder.burst_materialized.contains(frame(0)));
    EXPECT_FALSE(workspace->folder.burst_materialized.contains(frame(4)));
}

TEST_F(WorkspaceBurstTest, FullViewControlTogglesTheFileAndKeepsTheMarks)
{
    auto workspace = open_tab();
    const BurstFrame third = frame(2);
    BURST_WAIT(select_frame(*workspace, third));
    QTest::keyClick(workspace->grid, Qt::Key_2);
    BURST_WAIT(settled(*workspace) && workspace->folder.burst_materialized.contains(third));

    workspace->open_full(MediaValue(third));
    BURST_WAIT(!workspace->full_view->burst_extract_button->isHidden());
    // Keeps the removal unfinished long enough to see the button disabled. Once the work has
    // settled the button must be enabled again.
    BurstThreadHold hold(*workspace);
    workspace->full_view->burst_extract_action->trigger();
    EXPECT_FALSE(workspace->full_view->burst_extract_button->isEnabled());
    hold.open();
    BURST_WAIT(settled(*workspace) && !workspace->folder.burst_materialized.contains(third));
    EXPECT_FALSE(QFileInfo::exists(extracted(3)));
    // Here the file goes but the rating of 2 stays on the virtual frame, unlike clearing the mark,
    // where the file goes because no mark is left.
    EXPECT_EQ(workspace->photo_details.value(third.name()).value("rating").toInt(), 2);
    EXPECT_TRUE(workspace->full_view->burst_extract_button->isEnabled());

    // Again: extracted with no new mark and kept.
    workspace->full_view->burst_extract_action->trigger();
    BURST_WAIT(settled(*workspace) && workspace->folder.burst_materialized.contains(third));
    EXPECT_TRUE(QFileInfo(extracted(3)).isFile());
}

TEST_F(WorkspaceBurstTest, AnExtractionThatFailsIsSaidAndTheFrameStaysVirtual)
{
    // Occupies the name that frame index 5 would be extracted to, before the tab exists.
    write_file(extracted(6), "someone else's file");
    auto workspace = open_tab();
    BURST_WAIT(select_frame(*workspace, frame(5)));
    QTest::keyClick(workspace->grid, Qt::Key_1);
    BURST_WAIT(settled(*workspace) && !warnings.isEmpty());
    EXPECT_EQ(warnings.value(0), QStringLiteral("Извлечение RAW Burst: Файл IMG_0042_006.CR3 уже существует; "
                                                "существующий CR3 не будет перезаписан"));
    EXPECT_FALSE(workspace->folder.burst_materialized.contains(frame(5)));
    // The failed extraction does not take the mark back: the rating stays on the virtual frame,
    // and the bytes of the occupying file are untouched.
    EXPECT_EQ(workspace->photo_details.value(frame(5).name()).value("rating").toInt(), 1);
    EXPECT_EQ(read_all_bytes(extracted(6)), QByteArray("someone else's file"));
}

TEST_F(WorkspaceBurstTest, AnExtractionFinishingAfterAFolderChangeIsStillRecorded)
{
    QTemporaryDir other;
    {
        auto workspace = open_tab();
        BurstThreadHold hold(*workspace);
        // Requested directly with the rating as its detail. The job waits behind the hold while
        // the tab moves to another folder, so it can finish only after the change.
        workspace->_request_burst_materialization(frame(3), PhotoDetail({{"rating", 3}}));
        workspace->load_directory(other.path());
        hold.open();
        // The tab now shows the other folder, so its burst_materialized cannot tell about this
        // frame. The result is checked on disk and through a new tab.
        BURST_WAIT(settled(*workspace));
    }
    EXPECT_TRUE(QFileInfo(extracted(4)).isFile());
    auto workspace = open_tab();
    BURST_WAIT(workspace->folder.burst_materialized.contains(frame(3)));
    EXPECT_EQ(workspace->photo_details.value(frame(3).name()).value("rating").toInt(), 3);
}

} // namespace
} // namespace tsm::test
