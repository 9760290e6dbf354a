/*
 * Drives a whole workspace tab through its hotkeys, its sidebar, the gate that file operations
 * pass through, and its reaction to changes on disk. Each test fills the fixture's folder and
 * opens a tab on it. Most then wait for cache_ready, and often for a card count, before acting,
 * because loading goes on in the event loop. Input is either a real key click, which needs an
 * active window and the right focus, or a direct method call, triggered action or emitted sidebar
 * signal. Results are read from the tab's own fields, the disk, the clipboard or the transfer
 * queue.
 */
#include "browser/favorites_list.h"
#include "browser/folder_rename.h"
#include "browser/folder_tree.h"
#include "browser/grid_page.h"
#include "browser/photo_grid.h"
#include "browser/sidebar.h"
#include "files/transfer_queue.h"
#include "imaging/cache.h"
#include "imaging/decode_scheduler.h"
#include "shell/constants.h"
#include "tests/browser/grid_page_fixture.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMimeData>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTreeView>
#include <QThread>
#include <QUrl>

#include <stdexcept>

namespace tsm::test {
namespace {

// Adds a way to open a tab that holds the keyboard focus. Tests that only call methods, trigger
// actions or emit signals get by with the plain open() of the base fixture.
class WorkspaceActionsTest : public GridPageFixture {
protected:
    // Shown, active and focusable: key presses reach the page's filter as a user's would.
    std::unique_ptr<Workspace> open_focused(const QString& path)
    {
        auto workspace = open(path);
        // QApplication::focusWidget() is null while no window of the application is active, so
        // without this step the waits on it in the tests would time out.
        workspace->activateWindow();
        // EXPECT rather than ASSERT, because the fatal gtest assertions compile only in functions
        // that return void. The tab is returned even when the activation failed.
        EXPECT_TRUE(QTest::qWaitForWindowActive(workspace.get()));
        return workspace;
    }
};

TEST_F(WorkspaceActionsTest, EveryHotkeyHasItsActionWithTheStoredOrDefaultKeys)
{
    // Three cases are prepared before the tab reads its keys: an entry stored without a key, which
    // must leave its action with no shortcut, an entry stored with a key, and all the entries not
    // written here, which take their defaults.
    application_settings()->setValue("hotkeys/comment", QString());
    application_settings()->setValue("hotkeys/refresh", QStringLiteral("F5"));
    auto workspace = open(folder.path());
    // The exact size is pinned, so adding or removing a hotkey means changing this number too.
    EXPECT_EQ(workspace->_hotkey_actions.size(), 28);
    EXPECT_EQ(workspace->_hotkey_actions.value("full_view")->shortcut(), QKeySequence(QStringLiteral("F")));
    EXPECT_EQ(
        workspace->_hotkey_actions.value("color_3")->shortcut(), QKeySequence(QStringLiteral("Shift+3")));
    EXPECT_TRUE(workspace->_hotkey_actions.value("comment")->shortcut().isEmpty());
    EXPECT_EQ(workspace->_hotkey_actions.value("refresh")->shortcut(), QKeySequence(QStringLiteral("F5")));
    // Viewer actions live in the full view and work only with the focus inside it.
    QAction* annotations = workspace->_hotkey_actions.value("annotations");
    // A shortcut with this context fires only while the widget that owns the action, or a child of
    // it, has the focus. That is why the next check asks whether the action was added to the full
    // view page of the stack.
    EXPECT_EQ(annotations->shortcutContext(), Qt::WidgetWithChildrenShortcut);
    EXPECT_TRUE(workspace->stack->widget(1)->actions().contains(annotations));

    // The settings dialog writes, then every tab reloads.
    workspace->settings->setValue("hotkeys/comment", QStringLiteral("Ctrl+K"));
    // The action is looked up again after the reload, so the check holds whether the reload
    // changes the QAction in place or puts a new one into the map.
    workspace->_reload_hotkeys();
    EXPECT_EQ(
        workspace->_hotkey_actions.value("comment")->shortcut(), QKeySequence(QStringLiteral("Ctrl+K")));
}

TEST_F(WorkspaceActionsTest, EscapeLeavesTheFullViewThenGoesUpButNotAboveARoot)
{
    QDir(folder.path()).mkdir("inner");
    const QString inner = folder.filePath("inner");
    write_photo(QDir(inner).filePath("a.jpg"), Qt::red);
    auto workspace = open(inner);
    GRID_PAGE_WAIT(workspace->cache_ready && workspace->grid->count() == 1);

    // The tab starts one level below the fixture's folder and in the full view, so two escapes
    // have two different things to undo: first the page at stack index 1, then the directory.
    workspace->open_full(QDir(inner).filePath("a.jpg"));
    EXPECT_EQ(workspace->stack->currentIndex(), 1);
    workspace->_handle_escape();
    EXPECT_EQ(workspace->stack->currentWidget(), workspace->grid_page);
    // The first escape may change only the page. If current_dir moved as well, one key press would
    // have done both steps.
    EXPECT_EQ(workspace->current_dir, inner);

    workspace->_handle_escape();
    // Both sides are cleaned, so a trailing slash or a leftover ".." does not make the same folder
    // compare as different.
    EXPECT_EQ(QDir::cleanPath(workspace->current_dir), QDir::cleanPath(folder.path()));

    // The file system root has no parent, so escape has nowhere to go and current_dir must stay as
    // it is.
    workspace->load_directory(QDir::rootPath());
    workspace->_handle_escape();
    EXPECT_EQ(workspace->current_dir, QDir::rootPath());
}

TEST_F(WorkspaceActionsTest, GridHotkeyOpensTheFolderOfASinglePhotoTabElseShowsTheGrid)
{
    write_photo(folder.filePath("a.jpg"), Qt::blue);
    auto workspace = open(folder.path());
    GRID_PAGE_WAIT(workspace->cache_ready);
    // The spy is attached before the first trigger, so that the count of 0 below really covers the
    // press in an ordinary tab.
    QSignalSpy folder_requests(workspace.get(), &Workspace::singlePhotoFolderRequested);
    workspace->open_full(folder.filePath("a.jpg"));
    workspace->_hotkey_actions.value("grid")->trigger();
    EXPECT_EQ(workspace->stack->currentWidget(), workspace->grid_page);
    EXPECT_EQ(folder_requests.count(), 0);

    // The mode is switched on directly instead of opening such a tab. The same action must now ask
    // for the folder through the signal, which carries the tab itself so that the receiver knows
    // who asked.
    workspace->single_photo_mode = true;
    workspace->_hotkey_actions.value("grid")->trigger();
    // Fatal on purpose of the next line: first() on a spy that recorded nothing would read past an
    // empty list.
    ASSERT_EQ(folder_requests.count(), 1);
    EXPECT_EQ(folder_requests.first().first().value<Workspace*>(), workspace.get());
}

TEST_F(WorkspaceActionsTest, TabMovesBetweenTheFolderTreeAndTheGrid)
{
    photos({ "a.jpg", "b.jpg" });
    auto workspace = open_focused(folder.path());
    GRID_PAGE_WAIT(workspace->cache_ready && workspace->grid->count() == 2);
    // Without a current item at the start, the currentRow() of 0 checked below has to come from
    // moving into the grid and cannot be left over from loading.
    workspace->grid->setCurrentItem(nullptr);

    workspace->search_edit->setFocus();
    GRID_PAGE_WAIT(QApplication::focusWidget() == workspace->search_edit);
    QTest::keyClick(workspace->search_edit, Qt::Key_Tab);
    // The tab's own predicate is asked instead of comparing with the tree, so the test does not
    // depend on which widget of the folder side takes the focus.
    EXPECT_TRUE(workspace->_is_directory_focus_widget(QApplication::focusWidget()));

    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), workspace->grid);
    EXPECT_EQ(workspace->grid->currentRow(), 0);

    // Qt delivers Shift+Tab as Key_Backtab with the shift modifier, so this is the key event a
    // real Shift+Tab produces.
    QTest::keyClick(workspace->grid, Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_TRUE(workspace->_is_directory_focus_widget(QApplication::focusWidget()));
}

TEST_F(WorkspaceActionsTest, CtrlDClearsTheSelectionOfThePanelWithTheFocusOnly)
{
    QDir(folder.path()).mkdir("child");
    photos({ "a.jpg", "b.jpg" });
    auto workspace = open_focused(folder.path());
    // Three cards for two photos, because the subfolder has a card of its own.
    GRID_PAGE_WAIT(workspace->cache_ready && workspace->grid->count() == 3);
    workspace->grid->selectAll();
    DirectoryTree* tree = workspace->sidebar->dir_tree;
    // The model gets its rows some time after the tab opens. Until then index() gives an invalid
    // index for the path, and making that current would select nothing.
    GRID_PAGE_WAIT(workspace->sidebar->dir_model->index(folder.filePath("child")).isValid());
    tree->setCurrentIndex(workspace->sidebar->dir_model->index(folder.filePath("child")));
    ASSERT_TRUE(tree->selectionModel()->hasSelection());

    // Both panels hold a selection now. The first Ctrl+D, with the focus in the tree, must clear
    // the tree and leave all three cards selected; only the second one, sent with the focus in the
    // grid, may clear those.
    tree->setFocus();
    GRID_PAGE_WAIT(QApplication::focusWidget() == tree);
    QTest::keyClick(tree, Qt::Key_D, Qt::ControlModifier);
    EXPECT_FALSE(tree->selectionModel()->hasSelection());
    EXPECT_EQ(workspace->grid->selectedItems().size(), 3);

    workspace->grid->setFocus();
    QTest::keyClick(workspace->grid, Qt::Key_D, Qt::ControlModifier);
    EXPECT_TRUE(workspace->grid->selectedItems().isEmpty());
}

TEST_F(WorkspaceActionsTest, EnterInTheTreeOpensItsCurrentFolder)
{
    QDir(folder.path()).mkdir("child");
    auto workspace = open_focused(folder.path());
    GRID_PAGE_WAIT(workspace->cache_ready);
    DirectoryTree* tree = workspace->sidebar->dir_tree;
    GRID_PAGE_WAIT(workspace->sidebar->dir_model->index(folder.filePath("child")).isValid());
    tree->setCurrentIndex(workspace->sidebar->dir_model->index(folder.filePath("child")));
    tree->setFocus();
    GRID_PAGE_WAIT(QApplication::focusWidget() == tree);
    QTest::keyClick(tree, Qt::Key_Return);
    // Checked without a wait: current_dir has to change during the key press itself, not when the
    // new folder has finished loading.
    EXPECT_EQ(QDir::cleanPath(workspace->current_dir), QDir::cleanPath(folder.filePath("child")));
}

// --- Release gate ---

TEST_F(WorkspaceActionsTest, PathsTouchTheShownFolderWhenTheyAreItLieInItOrContainIt)
{
    QDir(folder.path()).mkpath("shown/inner");
    const QString shown = folder.filePath("shown");
    auto workspace = open(shown);
    // Only the folder itself, its direct children and its ancestors count. "shown/inner/deep.jpg"
    // lies two levels down and does not, and "shown-other" merely begins with the same text, which
    // a plain prefix comparison would take for a match. "photo.jpg" is never created, so a path
    // must count even when there is no such file.
    const struct {
        QString path;
        bool touches;
    } cases[] = {
        { shown, true },
        { QDir(shown).filePath("photo.jpg"), true },
        { QDir(shown).filePath("inner"), true },
        { folder.path(), true }, // deleting a parent takes the shown folder along
        { QDir(shown).filePath("inner/deep.jpg"), false },
        { folder.filePath("shown-other"), false },
        { folder.filePath("other/photo.jpg"), false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(workspace->_paths_touch_current_workspace({ c.path }), c.touches) << c.path.toStdString();
}

TEST_F(WorkspaceActionsTest, AnOperationElsewhereRunsAtOnceAndStopsNothing)
{
    photos({ "a.jpg" });
    auto workspace = open(folder.path());
    GRID_PAGE_WAIT(workspace->cache_ready);
    // Started by hand to serve as a witness: if the request stopped the thumbnail work of the
    // shown folder, the timer would no longer be active after the call.
    workspace->timers.thumb_timer->start();
    bool ran = false;
    FileOperationOptions options;
    options.show_loading = false;
    workspace->_run_after_file_consumers_release(
        { QDir::temp().filePath("elsewhere/photo.jpg") },
        [&]() -> std::optional<Future<QVariant>> {
            ran = true;
            // The flag is up while the operation runs, even though its path lies outside the shown
            // folder and nothing has to be released for it.
            EXPECT_TRUE(workspace->_file_mutation_waiting);
            // Returning no future means the work ended inside this call, so the gate has nothing
            // more to wait for and must lower the flag by itself.
            return std::nullopt;
        },
        options);
    EXPECT_TRUE(workspace->timers.thumb_timer->isActive());
    GRID_PAGE_WAIT(ran && !workspace->_file_mutation_waiting);
    EXPECT_FALSE(workspace->grid_restore_loader->isVisible());
}

TEST_F(WorkspaceActionsTest, OperationsPassOneAtATimeAndAFailingFutureStillFreesTheGate)
{
    photos({ "a.jpg" });
    auto workspace = open(folder.path());
    GRID_PAGE_WAIT(workspace->cache_ready);
    // The test holds the promise, so the first operation counts as running until the test itself
    // ends it.
    Promise<QVariant> first_work;
    QStringList order;
    FileOperationOptions first;
    first.loading_text = QStringLiteral("Выполняется удаление");
    workspace->_run_after_file_consumers_release(
        { folder.filePath("a.jpg") },
        [&]() -> std::optional<Future<QVariant>> {
            order.append("first");
            return first_work.future();
        },
        first);
    // Asks for the same file while the first operation holds the gate, so it has to queue behind
    // it.
    workspace->_run_after_file_consumers_release(
        { folder.filePath("a.jpg") }, [&]() -> std::optional<Future<QVariant>> {
            order.append("second");
            return std::nullopt;
        });
    // Read before any wait, so the loader has to be up straight from the request. The text is the
    // one from the first request; the second, made without options, must not replace it.
    EXPECT_TRUE(workspace->grid_restore_loader->isVisible());
    EXPECT_EQ(workspace->grid_restore_loader_label->text(), "Выполняется удаление");
    GRID_PAGE_WAIT(order == QStringList { "first" });
    // The wait above returns the moment "first" is recorded, which alone proves nothing about the
    // second operation. These 120 ms give the event loop time to start it wrongly.
    QTest::qWait(120);
    EXPECT_EQ(order, QStringList { "first" }); // the second waits while the first's work runs

    // An exception must end the operation just as a result would. Otherwise the second operation
    // would wait behind the first for good.
    first_work.set_exception(std::make_exception_ptr(std::runtime_error("disk gone")));
    GRID_PAGE_WAIT(order == (QStringList { "first", "second" }));
    GRID_PAGE_WAIT(!workspace->_file_mutation_waiting);
    EXPECT_FALSE(workspace->grid_restore_loader->isVisible());
}

TEST_F(WorkspaceActionsTest, ClosingTheTabDropsTheWaitingOperationAndFreesTheGate)
{
    auto workspace = open(folder.path());
    // Stays without a result across the shutdown, so the tab closes while the first operation is
    // unfinished.
    Promise<QVariant> held;
    bool finished_called = false;
    bool second_ran = false;
    FileOperationOptions options;
    // Must stay uncalled: the result arrives only after the shutdown, when the tab should no
    // longer react to it.
    options.operation_finished = [&](const Future<QVariant>&) { finished_called = true; };
    workspace->_run_after_file_consumers_release(
        { folder.path() }, [&]() -> std::optional<Future<QVariant>> { return held.future(); }, options);
    workspace->_run_after_file_consumers_release({ folder.path() }, [&]() -> std::optional<Future<QVariant>> {
        second_ran = true;
        return std::nullopt;
    });
    // Time for the first operation to start and hand over its future, so that shutdown can meet
    // one operation under way and one waiting.
    QTest::qWait(50);
    workspace->begin_shutdown();
    // The promise is still open here, so the gate has to be freed by the shutdown itself and not
    // by the end of the work.
    GRID_PAGE_WAIT(!workspace->_file_mutation_waiting);
    held.set_result(QVariant());
    // The late result has 150 ms to reach a listener that was left connected, or to let the queued
    // operation through.
    QTest::qWait(150);
    EXPECT_FALSE(finished_called);
    EXPECT_FALSE(second_ran);
}

// --- Sidebar and folder watch ---

TEST_F(WorkspaceActionsTest, APhotoRewrittenInPlaceRefreshesOnlyItsCard)
{
    photos({ "a.jpg", "b.jpg", "c.jpg" });
    auto workspace = open(folder.path());
    GRID_PAGE_WAIT(workspace->cache_ready && workspace->grid->count() == 3 && previews_shown(*workspace));
    // Gives a null image both when no card has the name and when the card has no preview yet, so
    // callers have to check before they read pixels.
    const auto preview = [&](const QString& name) {
        const auto found = workspace->grid->findItems(name, Qt::MatchExactly);
        return found.isEmpty() ? QImage() : found.first()->data(PREVIEW_ROLE).value<QImage>();
    };
    const auto centre
        = [](const QImage& image) { return image.pixel(image.width() / 2, image.height() / 2); };
    // Copies of a QImage share their cacheKey(), while a newly made image gets another one. An
    // unchanged key at the end therefore shows that the preview of a.jpg was not replaced, which
    // equal pixels could not show.
    const qint64 kept = preview("a.jpg").cacheKey();
    const QRgb before = centre(preview("b.jpg"));

    // Once the preview write-behind has stored it: a preview written after the file changed is
    // stored under the new stamp (the writer stamps at writing time), which this test is not about.
    GRID_PAGE_WAIT(workspace->folder_cache->load(MediaValue(folder.filePath("b.jpg")), THUMB_SIZE).has_value());
    write_photo(folder.filePath("b.jpg"), Qt::white, 300, 300);
    // The card may be without a preview for a while during the refresh. isNull() comes first
    // because centre() would otherwise ask a null image for a pixel it does not have.
    GRID_PAGE_WAIT(!preview("b.jpg").isNull() && centre(preview("b.jpg")) != before);
    EXPECT_EQ(centre(preview("b.jpg")), QColor(Qt::white).rgb());
    EXPECT_EQ(preview("a.jpg").cacheKey(), kept);
    EXPECT_EQ(workspace->grid->count(), 3);
}

TEST_F(WorkspaceActionsTest, AFileCopiedInByAnotherProgramReloadsTheFolder)
{
    photos({ "a.jpg" });
    auto workspace = open(folder.path());
    GRID_PAGE_WAIT(workspace->cache_ready && workspace->grid->count() == 1);
    // Nothing tells the tab about this file, so the second card can appear only if the tab notices
    // the change on disk itself.
    write_photo(folder.filePath("new.jpg"), Qt::green);
    GRID_PAGE_WAIT(workspace->grid->count() == 2);
}

TEST_F(WorkspaceActionsTest, ARenamedShownFolderKeepsItsThumbnailsAndIsShownUnderItsNewName)
{
    QDir(folder.path()).mkdir("before");
    const QString before = folder.filePath("before");
    const QString after = folder.filePath("after");
    for (const QString& name : { "a.jpg", "b.jpg" })
        write_photo(QDir(before).filePath(name), Qt::darkCyan);
    auto workspace = open(before);
    GRID_PAGE_WAIT(workspace->cache_ready && workspace->grid->count() == 2 && previews_shown(*workspace));

    // Stands in for a rename made in the sidebar. The slot behind the signal has to rename the
    // folder on disk as well as lead the tab to the new path, which is why the old path is checked
    // next.
    emit workspace->sidebar->renameRequested(before, after);
    GRID_PAGE_WAIT(QDir::cleanPath(workspace->current_dir) == QDir::cleanPath(after));
    EXPECT_FALSE(QFileInfo::exists(before));
    // Both previews have to be back before the executors are looked at. Earlier, a null pointer
    // could simply mean that loading had not got that far.
    GRID_PAGE_WAIT(workspace->cache_ready && workspace->grid->count() == 2 && previews_shown(*workspace));
    // Straight from the moved folder cache: no decode worker was needed.
    EXPECT_EQ(workspace->scheduler->background_decode_executor(), nullptr);
    EXPECT_EQ(workspace->scheduler->visible_thumb_decode_executor(), nullptr);
}

TEST_F(WorkspaceActionsTest, TheTreeOpensFoldersAndFavouritesChangedInOneTabSurviveARestart)
{
    QDir(folder.path()).mkdir("a");
    QDir(folder.path()).mkdir("b");
    const QString a = folder.filePath("a");
    const QString b = folder.filePath("b");
    {
        // The block ends the life of this tab before the next one opens, so the second tab can
        // know the favourites only from what was stored.
        auto workspace = open(a);
        GRID_PAGE_WAIT(workspace->cache_ready);
        workspace->sidebar->add_current_directory_to_favorites();
        emit workspace->sidebar->folderChosen(b);
        // As with Return in the tree, the directory has to change within the signal, without
        // waiting for the load.
        EXPECT_EQ(workspace->current_dir, b);
        GRID_PAGE_WAIT(workspace->cache_ready);
        workspace->sidebar->add_current_directory_to_favorites();
        // The folders' presence is asked off the GUI thread: they show once it has answered.
        GRID_PAGE_WAIT(workspace->sidebar->favorites_list->values() == (QStringList { a, b }));

        // A drag in the list moves the row; the new order is stored.
        QAbstractItemModel* model = workspace->sidebar->favorites_list->model();
        // Takes row 1 and puts it before row 0, so [a, b] becomes [b, a]. The source and
        // destination parents are both the invalid index, meaning the top level of the list.
        ASSERT_TRUE(model->moveRow(QModelIndex(), 1, QModelIndex(), 0));
        GRID_PAGE_WAIT(workspace->sidebar->favorites_list->values() == (QStringList { b, a }));
        workspace->sidebar->remove_favorite(a);
        // Unlike adding, removing needs no answer about the folder's presence, so the list is
        // compared at once.
        EXPECT_EQ(workspace->sidebar->favorites_list->values(), QStringList { b });
        workspace->begin_shutdown();
    }
    auto restarted = open(folder.path());
    // The tab is opened on the parent folder and nothing is waited for: the stored list alone must
    // give b, without the removed a.
    EXPECT_EQ(restarted->sidebar->favorites_list->values(), QStringList { b });
}

TEST_F(WorkspaceActionsTest, EscapeInTheFolderNameEditorCancelsTheRenameInsteadOfGoingUp)
{
    QDir(folder.path()).mkdir("child");
    auto workspace = open_focused(folder.path());
    GRID_PAGE_WAIT(workspace->cache_ready);
    GRID_PAGE_WAIT(workspace->sidebar->dir_model->index(folder.filePath("child")).isValid());
    workspace->sidebar->begin_directory_inline_rename(folder.filePath("child"));
    // editor() is null until the edit has started, and Escape must go to the widget that has the
    // focus, so both are waited for.
    GRID_PAGE_WAIT(
        workspace->sidebar->tree_editing->editor() && workspace->sidebar->tree_editing->editor()->hasFocus());
    QTest::keyClick(workspace->sidebar->tree_editing->editor(), Qt::Key_Escape);
    GRID_PAGE_WAIT(!workspace->sidebar->tree_editing->editor());
    // An unchanged directory shows that the editor consumed the key and it did not also reach the
    // escape hotkey, which would have gone up one level.
    EXPECT_EQ(workspace->current_dir, folder.path());
    EXPECT_TRUE(QFileInfo(folder.filePath("child")).isDir());
}

TEST_F(WorkspaceActionsTest, ASubfolderRenamedInTheShownFolderReloadsTheGridOnce)
{
    QDir(folder.path()).mkdir("old name");
    photos({ "a.jpg" });
    auto workspace = open(folder.path());
    GRID_PAGE_WAIT(workspace->cache_ready && workspace->grid->count() == 2);
    // The counter is compared with its own earlier value, so the test does not depend on how many
    // loads opening the tab took.
    const int generation = workspace->directory_generation;

    emit workspace->sidebar->renameRequested(folder.filePath("old name"), folder.filePath("new name"));
    GRID_PAGE_WAIT(grid_names(*workspace).contains("new name"));
    QTest::qWait(3500); // past the debounce and a poll: nothing loads again
    // The rename made by the tab also changes the folder on disk, where the folder watch could see
    // it and load a second time. Exactly one step up means that did not happen.
    EXPECT_EQ(workspace->directory_generation, generation + 1);
    EXPECT_EQ(workspace->current_dir, folder.path());
}

TEST_F(WorkspaceActionsTest, CtrlCAndCtrlXPutTheSelectionOnTheClipboardAndCtrlVQueuesItsTransfer)
{
    QDir(folder.path()).mkdir("target");
    photos({ "a.jpg", "b.jpg", "c.jpg" });
    // The manager gets a raw pointer to the settings and the tab one to the manager. Locals are
    // destroyed in reverse order, the tab first, so neither pointer outlives what it points to.
    auto settings = application_settings();
    TransferManager transfers(settings.get());
    // A transfer that runs until it is cancelled holds the commands' tasks in the queue.
    transfers.enqueue_external("hold", [](TransferTask& task, TransferManager& manager) {
        while (true) {
            // The loop has no exit of its own: checkpoint() has to leave it by an exception when
            // the task is cancelled. The short sleep keeps it from using up a core.
            manager.checkpoint(task);
            QThread::msleep(5);
        }
    });
    // Built by hand because the manager has to be passed to the constructor. Size, showing,
    // activation and the wait for the active window are therefore done here as well.
    auto workspace = std::make_unique<Workspace>(folder.path(), false, &transfers);
    workspace->resize(1400, 900);
    workspace->show();
    workspace->set_workspace_active(true);
    workspace->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(workspace.get()));
    // Four cards: the folder "target" and the three photos.
    GRID_PAGE_WAIT(workspace->cache_ready && workspace->grid->count() == 4);
    for (const QString& name : { "a.jpg", "b.jpg" })
        workspace->grid->findItems(name, Qt::MatchExactly).first()->setSelected(true);
    workspace->grid->setFocus();

    QTest::keyClick(workspace->grid, Qt::Key_C, Qt::ControlModifier);
    // The files are checked off the GUI thread before they go on the clipboard.
    GRID_PAGE_WAIT(
        QGuiApplication::clipboard()->mimeData() && QGuiApplication::clipboard()->mimeData()->hasUrls());
    // The clipboard owns this object and may replace it when its contents change, so everything is
    // read from it before the cut below.
    const QMimeData* copied = QGuiApplication::clipboard()->mimeData();
    ASSERT_NE(copied, nullptr);
    QStringList names;
    for (const QUrl& url : copied->urls())
        names.append(QFileInfo(url.toLocalFile()).fileName());
    // Sorted because the order of the URLs is not what this check is about.
    names.sort();
    EXPECT_EQ(names, (QStringList { "a.jpg", "b.jpg" }));
    // The length is given because the value contains zero bytes: without it QByteArray would stop
    // at the first one and hold one byte instead of four. The first byte is 1 for a copy and 2 for
    // the cut below.
    EXPECT_EQ(copied->data(PREFERRED_DROP_EFFECT_MIME), QByteArray("\x01\x00\x00\x00", 4));
    EXPECT_FALSE(copied->hasFormat("application/x-zarvo-cut"));

    // Pasted with the focus on a tree row: into that folder, copied, through the transfer queue.
    DirectoryTree* tree = workspace->sidebar->dir_tree;
    GRID_PAGE_WAIT(workspace->sidebar->dir_model->index(folder.filePath("target")).isValid());
    tree->setCurrentIndex(workspace->sidebar->dir_model->index(folder.filePath("target")));
    tree->setFocus();
    GRID_PAGE_WAIT(QApplication::focusWidget() == tree);
    QTest::keyClick(tree, Qt::Key_V, Qt::ControlModifier);
    // The held transfer is already running and does not count as pending, so the paste is the only
    // entry here and stays in place to be inspected.
    GRID_PAGE_WAIT(transfers.pending.size() == 1);
    EXPECT_FALSE(transfers.pending.last()->move);
    EXPECT_EQ(transfers.pending.last()->destination, folder.filePath("target"));
    ASSERT_EQ(transfers.pending.last()->entries.size(), 2);
    EXPECT_EQ(transfers.pending.last()->entries.at(0).target, folder.filePath("target/a.jpg"));

    // Without this a.jpg and b.jpg would still be selected and would be cut together with c.jpg.
    workspace->grid->clearSelection();
    workspace->grid->findItems("c.jpg", Qt::MatchExactly).first()->setSelected(true);
    workspace->grid->setFocus();
    QTest::keyClick(workspace->grid, Qt::Key_X, Qt::ControlModifier);
    // The clipboard still has URLs from the copy, so waiting for URLs would pass at once. Only the
    // cut marker shows that the new contents have arrived.
    GRID_PAGE_WAIT(QGuiApplication::clipboard()->mimeData()->hasFormat("application/x-zarvo-cut"));
    EXPECT_EQ(QGuiApplication::clipboard()->mimeData()->data(PREFERRED_DROP_EFFECT_MIME).at(0), 2);
    EXPECT_EQ(QGuiApplication::clipboard()->mimeData()->data("application/x-zarvo-cut"), "1");
    // Pasted on the grid: into the shown folder, where a cut file stays where it is.
    QTest::keyClick(workspace->grid, Qt::Key_V, Qt::ControlModifier);
    // The one entry is the copy queued before; the cut must add nothing.
    EXPECT_EQ(transfers.pending.size(), 1);
    // Pasted into the tree's folder: moved there.
    tree->setFocus();
    GRID_PAGE_WAIT(QApplication::focusWidget() == tree);
    QTest::keyClick(tree, Qt::Key_V, Qt::ControlModifier);
    GRID_PAGE_WAIT(transfers.pending.size() == 2);
    EXPECT_TRUE(transfers.pending.last()->move);
    EXPECT_EQ(transfers.pending.last()->destination, folder.filePath("target"));
    ASSERT_EQ(transfers.pending.last()->entries.size(), 1);
    EXPECT_EQ(transfers.pending.last()->entries.at(0).source, folder.filePath("c.jpg"));
    // The tab goes first, while the manager it uses still works. The manager's shutdown then has
    // to cancel the held task, whose loop would otherwise go on.
    workspace->begin_shutdown();
    transfers.shutdown();
}

TEST_F(WorkspaceActionsTest, TheTreeOpensAncestorsOfTheShownFolderAndScrollsToIt)
{
    const QString deep = folder.filePath("one/two/three");
    ASSERT_TRUE(QDir().mkpath(deep));
    auto workspace = open(deep);
    DirectoryTree* tree = workspace->sidebar->dir_tree;
    CleanDirModel* model = workspace->sidebar->dir_model;
    GRID_PAGE_WAIT(workspace->cache_ready && tree->currentIndex() == model->index(deep));
    // visualRect() is given in viewport coordinates and is empty for a row under a collapsed
    // parent. The row can be seen only if its ancestors are expanded and its centre lies inside
    // the viewport, so both are waited for.
    GRID_PAGE_WAIT(tree->isExpanded(model->index(folder.filePath("one/two")))
        && tree->viewport()->rect().contains(tree->visualRect(model->index(deep)).center()));
}

TEST_F(WorkspaceActionsTest, KeysReachTheirActionsThroughTheWindowsShortcuts)
{
    QDir(folder.path()).mkdir("inner");
    const QString inner = folder.filePath("inner");
    write_photo(QDir(inner).filePath("a.jpg"), Qt::red);
    auto workspace = open_focused(inner);
    GRID_PAGE_WAIT(workspace->cache_ready && workspace->grid->count() == 1);
    // The full view hotkey needs a current photo to open, and a freshly loaded grid is not relied
    // on to have one.
    workspace->grid->setCurrentRow(0);
    workspace->grid->setFocus();
    GRID_PAGE_WAIT(QApplication::focusWidget() == workspace->grid);

    QTest::keyClick(workspace->grid, Qt::Key_F);
    EXPECT_EQ(workspace->stack->currentIndex(), 1);
    // In the full view the focus may be on a widget the test does not know, or on none, in which
    // case the window itself takes the key.
    QTest::keyClick(
        QApplication::focusWidget() ? QApplication::focusWidget() : workspace.get(), Qt::Key_Escape);
    EXPECT_EQ(workspace->stack->currentWidget(), workspace->grid_page);
    // The focus goes back to the grid so that the second Escape starts from there and climbs to
    // the parent folder.
    workspace->grid->setFocus();
    QTest::keyClick(workspace->grid, Qt::Key_Escape);
    EXPECT_EQ(QDir::cleanPath(workspace->current_dir), QDir::cleanPath(folder.path()));
}

} // namespace
} // namespace tsm::test
