/*
 * Covers separate edge cases of a Workspace tab: a load overtaken by an account switch, a reload
 * under an open photo, card records, the thumbnail timer, a hidden tab, the custom sort entry and
 * toasts. Most tests open a tab on a few generated JPEGs, wait for the cache and the grid to
 * settle, then call a workspace method or emit a signal directly. Checks made straight after such
 * a call rely on the effect being immediate, while the others poll with a time limit.
 */
#include "browser/decode_bridge.h"
#include "browser/photo_grid.h"
#include "browser/workspace.h"
#include "shell/constants.h"
#include "shell/settings.h"
#include "tests/support/wait.h"

#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QListWidgetItem>
#include <QSettings>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

constexpr int WAIT_MS = 30000;

class WorkspaceEdgesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        tsm::application_settings()->clear();
    }

    // Returns without waiting for the folder to load, so each test waits for the state it needs. A
    // failed save is reported with EXPECT because ASSERT cannot return from a function with a
    // result.
    std::unique_ptr<tsm::Workspace> open_with_photos(int count)
    {
        for (int i = 0; i < count; ++i) {
            QImage image(320, 240, QImage::Format_RGB888);
            // Steps the hue by 40 degrees so neighbouring photos differ: P0 has hue 0, P1 40, P2
            // 80.
            image.fill(QColor::fromHsv(i * 40 % 360, 180, 200));
            EXPECT_TRUE(image.save(folder.filePath(QStringLiteral("P%1.jpg").arg(i)), "JPEG"));
        }
        auto workspace = std::make_unique<tsm::Workspace>(folder.path());
        workspace->resize(1000, 700);
        workspace->show();
        workspace->set_workspace_active(true);
        return workspace;
    }

    QTemporaryDir folder;
};

TEST_F(WorkspaceEdgesTest, ATabSwitchedToACloudAccountBeforeItsDeferredLoadNeverScansTheFolder)
{
    tsm::Workspace workspace(folder.path(), true);
    workspace.activate_yandex_account(QStringLiteral("account"));
    // Let the deferred call come and go.
    QTimer done;
    done.setSingleShot(true);
    done.start(700);
    TSM_TRY_VERIFY(!done.isActive(), WAIT_MS);
    // A generation still at 0 with no scan pending shows that the deferred call did not start a
    // load at all, not merely that a scan had already ended.
    EXPECT_EQ(workspace.directory_generation, 0);
    EXPECT_FALSE(workspace.folder.directory_scan_pending);
    workspace.begin_shutdown();
}

TEST_F(WorkspaceEdgesTest, ReloadingTheFolderLeavesTheShownPhotoOnScreen)
{
    auto workspace = open_with_photos(2);
    TSM_TRY_VERIFY(workspace->cache_ready && workspace->grid->count() == 2, WAIT_MS);
    workspace->open_full(folder.filePath("P1.jpg"));
    QWidget* shown = workspace->stack->currentWidget();
    ASSERT_NE(shown, workspace->grid_page);
    // As the change detector does when a file appears in the shown folder.
    workspace->load_directory(folder.path());
    // Checked before any event runs, so even a brief switch back to the grid would be caught. The
    // wait below then lets the reload finish.
    EXPECT_EQ(workspace->stack->currentWidget(), shown);
    TSM_TRY_VERIFY(workspace->cache_ready && workspace->grid->count() == 2, WAIT_MS);
}

TEST_F(WorkspaceEdgesTest, ABurstFrameCardCarriesTheRecordKeptUnderItsDisplayName)
{
    auto workspace = open_with_photos(1);
    TSM_TRY_VERIFY(workspace->cache_ready, WAIT_MS);
    // The file does not exist, as the card needs only the frame's value. Index 1 is shown as
    // [002], and the record is looked up under that display name, not the roll's file name.
    const tsm::BurstFrame frame(folder.filePath("IMG_0042.CR3"), 1, 5);
    workspace->photo_details.insert(frame.name(), tsm::PhotoDetail { { "rating", 4 } });
    // The card is never added to the grid, so the test owns it and must delete it.
    std::unique_ptr<QListWidgetItem> card(workspace->_grid_item_for_path(tsm::MediaValue(frame)));
    EXPECT_EQ(card->text(), "IMG_0042 [002].CR3");
    EXPECT_EQ(card->data(tsm::DETAIL_ROLE).toMap().value("rating").toInt(), 4);
}

TEST_F(WorkspaceEdgesTest, AFullSizeFrameOfTheCurrentPhotoRestartsTheThumbnailFeed)
{
    auto workspace = open_with_photos(2);
    // The timer has to be idle with both previews done first. Otherwise a timer still running from
    // the initial load would satisfy the final check.
    TSM_TRY_VERIFY(workspace->cache_ready && !workspace->timers.thumb_timer->isActive()
                       && workspace->feed.preview_finished_paths.loaded() == 2,
                   WAIT_MS);
    const tsm::MediaValue photo(folder.filePath("P0.jpg"));
    workspace->current_path = photo;
    QImage full(1920, 1440, QImage::Format_RGB888);
    full.fill(Qt::gray);
    // Stands in for a finished decode of the current photo, delivered at full size without going
    // through a decode pool.
    emit workspace->bridge->decoded(tsm::DecodedImage { photo, full, 1920, 1440 }, 1920);
    EXPECT_TRUE(workspace->timers.thumb_timer->isActive());
}

TEST_F(WorkspaceEdgesTest, AHiddenTabRebuildsItsViewWithoutStartingItsPump)
{
    auto workspace = open_with_photos(3);
    TSM_TRY_VERIFY(workspace->cache_ready && workspace->grid->count() == 3, WAIT_MS);
    workspace->set_workspace_active(false);
    // Rebuilding while inactive must leave the populate timer stopped. Activating the tab again
    // has to bring the grid to all three cards.
    workspace->_apply_view();
    EXPECT_FALSE(workspace->timers.populate_timer->isActive());
    workspace->set_workspace_active(true);
    TSM_TRY_VERIFY(workspace->grid->count() == 3, WAIT_MS);
}

TEST_F(WorkspaceEdgesTest, TheCustomSortEntryOfOneFolderStaysOnceInLaterFolders)
{
    auto workspace = open_with_photos(2);
    TSM_TRY_VERIFY(workspace->cache_ready && workspace->grid->count() == 2, WAIT_MS);
    workspace->_save_custom_grid_order({ folder.filePath("P1.jpg") }, tsm::MediaValue(folder.filePath("P0.jpg")));
    QTemporaryDir other;
    workspace->load_directory(other.path());
    // Leaving the folder and coming back gives the combo box a second chance to gain the entry, so
    // the loop counts entries and does not merely look for one.
    workspace->load_directory(folder.path());
    int entries = 0;
    for (int i = 0; i < workspace->sort_combo->count(); ++i)
        entries += workspace->sort_combo->itemData(i).toString() == QLatin1String("custom") ? 1 : 0;
    EXPECT_EQ(entries, 1);
    // Asking for the entry once more must return the position of the existing one.
    EXPECT_EQ(tsm::ensure_custom_sort_entry(*workspace->sort_combo), workspace->sort_combo->findData("custom"));
}

TEST_F(WorkspaceEdgesTest, ASecondToastReplacesTheFirstAtOnce)
{
    auto workspace = open_with_photos(1);
    workspace->_show_viewer_toast(QStringLiteral("one"));
    QPointer<QLabel> first = workspace->_viewer_toast;
    workspace->_show_viewer_toast(QStringLiteral("two"));
    // The pointer turns null if the label is deleted, so this guards the next line. The first
    // toast must already be hidden here, with no event loop run since the second appeared.
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->isHidden());
    EXPECT_EQ(workspace->_viewer_toast->text(), "two");
}

} // namespace
