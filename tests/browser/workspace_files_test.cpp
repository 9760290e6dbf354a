/*
 * Runs file operations on real files in temporary folders: paste, trash and permanent deletion
 * through a Workspace joined to a TransferManager, then drops, destination lists and the quick
 * transfer dialog without a workspace. Operations finish while events run, so a test starts one
 * and then waits for its effect on disk, in the grid or in a callback before it checks the rest.
 * Where a message box is expected, a BoxAnswer must be alive before the call that leads to it. A
 * workspace is shut down at the end of its test body, and the manager it was given only
 * afterwards, in TearDown.
 */
#include "browser/favorites_list.h"
#include "browser/folder_tree.h"
#include "browser/photo_grid.h"
#include "browser/sidebar.h"
#include "files/quick_transfer_dialog.h"
#include "files/transfer_queue.h"
#include "shell/constants.h"
#include "tests/browser/grid_page_fixture.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QDropEvent>
#include <QFileInfo>
#include <QListWidget>
#include <QMessageBox>
#include <QMimeData>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTimer>
#include <QUrl>

namespace tsm::test {
namespace {

// Answers the next modal message box with a button and records its text.
struct BoxAnswer {
    // A modal box runs its own event loop, so the code that opened it can't answer it. The timer
    // still fires inside that loop and finds the box from there.
    explicit BoxAnswer(QMessageBox::StandardButton button)
    {
        timer.setInterval(20);
        // The slot holds this, so the object has to stay where it was built. The timer is a
        // member, and polling ends when the object goes out of scope.
        QObject::connect(&timer, &QTimer::timeout, [this, button] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box)
                return;
            // Recorded before the click, which ends the box.
            texts.append(box->text());
            // button() gives null when the box doesn't offer that button; reject() then closes it,
            // so the nested loop can't hold the test up.
            if (QAbstractButton* chosen = box->button(button))
                chosen->click();
            else
                box->reject();
        });
        timer.start();
    }
    QTimer timer;
    // One entry per box answered, in order, so a size of 1 also shows that no second box had been
    // answered by then.
    QStringList texts;
};

class WorkspaceFilesTest : public GridPageFixture {
protected:
    void SetUp() override
    {
        GridPageFixture::SetUp();
        // The trash of the isolated home serves files of its own file system.
        QDir().mkpath(qEnvironmentVariable("XDG_DATA_HOME"));
        QDir().mkpath(qEnvironmentVariable("HOME"));
        manager = std::make_unique<TransferManager>(settings.get());
    }
    // Runs after the test body, when the local workspace that was given this manager is already
    // destroyed.
    void TearDown() override { manager->shutdown(); }

    // The workspace gets a plain pointer to the fixture's manager, so the caller must let go of it
    // before TearDown.
    std::unique_ptr<Workspace> open_with_queue(const QString& path)
    {
        auto workspace = std::make_unique<Workspace>(path, false, manager.get());
        workspace->resize(1400, 900);
        workspace->show();
        workspace->set_workspace_active(true);
        return workspace;
    }

    // Declared before the manager, which is built on a plain pointer to it: members are destroyed
    // in reverse order, so the settings go last.
    std::unique_ptr<QSettings> settings = application_settings();
    std::unique_ptr<TransferManager> manager;
};

TEST_F(WorkspaceFilesTest, PastingAFileBesideItsNumberedCopiesGivesTheNextFreeName)
{
    // Both "a.jpg" and "a (2).jpg" are taken, so the pasted "a.jpg" has to become "a (3).jpg".
    photos({ "a.jpg", "a (2).jpg" });
    QTemporaryDir other;
    write_photo(other.filePath("a.jpg"), Qt::red);
    auto workspace = open_with_queue(folder.path());
    GRID_PAGE_WAIT(workspace->cache_ready && workspace->grid->count() == 2);
    auto* mime = new QMimeData();
    mime->setUrls({ QUrl::fromLocalFile(other.filePath("a.jpg")) });
    // The clipboard takes ownership of the mime data, so it isn't deleted here.
    QGuiApplication::clipboard()->setMimeData(mime);
    workspace->grid->setFocus();
    workspace->_paste_file_selection();
    GRID_PAGE_WAIT(QFileInfo::exists(folder.filePath("a (3).jpg")));
    // The queue's completion reloads the shown folder.
    EXPECT_TRUE(QFileInfo::exists(other.filePath("a.jpg")));
    workspace->begin_shutdown();
}

TEST_F(WorkspaceFilesTest, DeleteMovesTheCardToTheTrashAndSelectsTheNextOne)
{
    photos({ "1.jpg", "2.jpg", "3.jpg", "4.jpg", "5.jpg", "6.jpg" });
    auto workspace = open_with_queue(folder.path());
    GRID_PAGE_WAIT(workspace->cache_ready && workspace->grid->count() == 6);
    // Two cards with others between them, at rows 1 and 4, so that the choice of the next card is
    // not trivial.
    for (const QString& name : { "2.jpg", "5.jpg" })
        workspace->grid->findItems(name, Qt::MatchExactly).first()->setSelected(true);
    BoxAnswer yes(QMessageBox::Yes);
    workspace->_delete_grid_selection(false);
    // The count falls from 6 to 4, and the flag must be down as well before the selection is
    // checked.
    GRID_PAGE_WAIT(workspace->grid->count() == 4 && !workspace->_file_mutation_waiting);
    ASSERT_EQ(yes.texts.size(), 1);
    EXPECT_TRUE(yes.texts.front().startsWith(QString::fromUtf8("Переместить в корзину 2 объект(а)?")));
    EXPECT_TRUE(yes.texts.front().contains(QString::fromUtf8("• 2.jpg\n• 5.jpg")));
    EXPECT_FALSE(QFileInfo::exists(folder.filePath("2.jpg")));
    EXPECT_TRUE(QFileInfo::exists(qEnvironmentVariable("XDG_DATA_HOME") + "/Trash/files/5.jpg"));
    // The anchor lies after the highest deleted card, never between them.
    ASSERT_NE(workspace->grid->currentItem(), nullptr);
    // With rows 1 and 4 deleted, the next card is the old row 5, "6.jpg"; "3.jpg" and "4.jpg" lie
    // between the deleted ones and are passed over.
    EXPECT_EQ(workspace->grid->currentItem()->text(), "6.jpg");
    EXPECT_EQ(workspace->grid->selectedItems().size(), 1);
    EXPECT_EQ(grid_names(*workspace), (QStringList { "1.jpg", "3.jpg", "4.jpg", "6.jpg" }));
    workspace->begin_shutdown();
}

TEST_F(WorkspaceFilesTest, AFolderIsNeverDeletedForGoodUnaskedAndADriveRootNotAtAll)
{
    // Confirmation is switched off, yet the folder below must still bring up a question, while the
    // single file at the end must not.
    settings->setValue("behavior/delete_without_confirmation", true);
    photos({ "a.jpg" });
    QDir(folder.path()).mkdir("sub");
    write_photo(folder.filePath("sub/b.jpg"), Qt::blue);
    auto workspace = open_with_queue(folder.path());
    GRID_PAGE_WAIT(workspace->cache_ready && workspace->grid->count() == 2);
    {
        // The block ends this answerer before the next one is made. With both alive, either timer
        // could answer the box.
        BoxAnswer cancel(QMessageBox::Cancel);
        workspace->_delete_paths({ folder.filePath("sub") }, true);
        // What the paths are is asked off the GUI thread first.
        GRID_PAGE_WAIT(!cancel.texts.isEmpty());
        ASSERT_EQ(cancel.texts.size(), 1);
        EXPECT_TRUE(cancel.texts.front().startsWith(QString::fromUtf8("Удалить навсегда 1 объект(а)?")));
    }
    EXPECT_TRUE(QFileInfo::exists(folder.filePath("sub/b.jpg")));
    {
        BoxAnswer ok(QMessageBox::Ok);
        // One root in the list refuses the whole call: "a.jpg" stays too, although it could be
        // deleted by itself.
        workspace->_delete_paths({ folder.filePath("a.jpg"), QStringLiteral("/") }, false);
        GRID_PAGE_WAIT(!ok.texts.isEmpty());
        ASSERT_EQ(ok.texts.size(), 1);
        EXPECT_EQ(ok.texts.front(), QString::fromUtf8("Нельзя удалить корневую папку диска."));
    }
    EXPECT_TRUE(QFileInfo::exists(folder.filePath("a.jpg")));
    // A file goes without the question.
    workspace->_delete_paths({ folder.filePath("a.jpg") }, true);
    // No BoxAnswer is alive here, so an unexpected question would stay unanswered and the file
    // would remain.
    GRID_PAGE_WAIT(!QFileInfo::exists(folder.filePath("a.jpg")) && !workspace->_file_mutation_waiting);
    workspace->begin_shutdown();
}

// The using declaration makes the protected handler public, so a test can pass in a built event
// without a real drag.
class DropTree : public DirectoryTree {
public:
    using DirectoryTree::dropEvent;
};
class DropFavorites : public FavoritesList {
public:
    using FavoritesList::dropEvent;
};

TEST(ForeignDrops, OnTheTreeAndTheFavouritesAreAnsweredAsCopies)
{
    QTemporaryDir root;
    QDir(root.path()).mkdir("target");
    write_photo(root.filePath("a.jpg"), Qt::red);
    // Declared before the tree, so it outlives the view that uses it.
    CleanDirModel model;
    DropTree tree;
    tree.use_model(&model);
    tree.resize(400, 600);
    tree.show();
    tree.setRootIndex(model.index(root.path()));
    // The drop point is taken from the target's row, so the row must be both known to the model
    // and laid out.
    GRID_PAGE_WAIT(model.index(root.filePath("target")).isValid()
                   && tree.visualRect(model.index(root.filePath("target"))).isValid());
    QSignalSpy dropped(&tree, &DirectoryTree::pathsDropped);
    QMimeData outside;
    outside.setUrls({ QUrl::fromLocalFile(root.filePath("a.jpg")) });
    // The event offers copy and move together, so an answer of copy is the tree's choice and not
    // the sole action open to it.
    QDropEvent tree_drop(QPointF(tree.visualRect(model.index(root.filePath("target"))).center()),
                         Qt::CopyAction | Qt::MoveAction, &outside, Qt::LeftButton, Qt::NoModifier);
    tree.dropEvent(&tree_drop);
    GRID_PAGE_WAIT(dropped.count() == 1);
    // The signal's third argument carries the action, which must match what the event itself
    // reports.
    EXPECT_EQ(dropped.at(0).at(2).value<Qt::DropAction>(), Qt::CopyAction);
    // The source is told "copy", so it keeps its files while our copy waits in the queue.
    EXPECT_TRUE(tree_drop.isAccepted());
    EXPECT_EQ(tree_drop.dropAction(), Qt::CopyAction);

    DropFavorites favorites;
    QSignalSpy added(&favorites, &FavoritesList::foldersDropped);
    QMimeData folder_mime;
    folder_mime.setUrls({ QUrl::fromLocalFile(root.filePath("target")) });
    QDropEvent favorite_drop(QPointF(5, 5), Qt::CopyAction | Qt::MoveAction, &folder_mime, Qt::LeftButton,
                             Qt::NoModifier);
    favorites.dropEvent(&favorite_drop);
    GRID_PAGE_WAIT(added.count() == 1);
    EXPECT_EQ(favorite_drop.dropAction(), Qt::CopyAction);
}

TEST(QuickTransferDestinations, RememberedFirstThenTabsAndNeverTheOwnFolder)
{
    QTemporaryDir root;
    for (const char* name : { "D1", "D2", "T1", "own" })
        QDir(root.path()).mkdir(name);
    const auto at = [&](const char* name) { return root.filePath(name); };
    // From the remembered folders, "own" is left out as the current one and "gone" because it was
    // never created. Of the tabs, "D1" is already listed and "own" is left out again, which leaves
    // D1, D2, T1.
    const QStringList list = quick_transfer_destinations({ at("D1"), at("own"), at("D2"), root.filePath("gone") },
                                                         { at("T1"), at("D1"), at("own") }, at("own"));
    EXPECT_EQ(list, (QStringList { at("D1"), at("D2"), at("T1") }));
    // The chosen folder moves to the front and the others keep their order: T1, D1, D2.
    EXPECT_EQ(remembered_after_choice(at("T1"), list), (QStringList { at("T1"), at("D1"), at("D2") }));
}

TEST(QuickTransferDialogKeys, EnterAndTheRepeatedKeyChooseWithUpdateADigitWithout)
{
    QTemporaryDir root;
    QStringList folders;
    for (const char* name : { "one", "two", "three" }) {
        QDir(root.path()).mkdir(name);
        folders.append(root.filePath(name));
    }
    struct Case {
        QKeySequence keys;
        QString chosen;
        bool update;
    };
    // Return and the repeated shortcut Shift+C both take the first row and pass true for the
    // recent list; the digit 3 takes the third row and passes false.
    for (const Case& c : { Case { QKeySequence(Qt::Key_Return), folders[0], true },
                           Case { QKeySequence(Qt::Key_3), folders[2], false },
                           Case { QKeySequence(Qt::SHIFT | Qt::Key_C), folders[0], true } }) {
        QString chosen;
        bool update = false;
        int calls = 0;
        QuickTransferDialog dialog(QString::fromUtf8("скопировать"), folders, QKeySequence(QStringLiteral("Shift+C")),
                                   [&](const QString& folder, bool update_recent) {
                                       chosen = folder;
                                       update = update_recent;
                                       ++calls;
                                   });
        dialog.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
        dialog.activateWindow();
        dialog.list->setFocus();
        // The sequence's first chord is split into key and modifiers, so that Shift+C arrives with
        // Shift held.
        QTest::keyClick(dialog.list, c.keys[0].key(), c.keys[0].keyboardModifiers());
        // Whether the folder is still there is asked off the GUI thread.
        GRID_PAGE_WAIT(calls == 1);
        EXPECT_EQ(calls, 1) << c.keys.toString().toStdString();
        EXPECT_EQ(chosen, c.chosen);
        EXPECT_EQ(update, c.update);
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
    }
    // A listed folder deleted while the dialog is open is not taken, and the dialog stays.
    int calls = 0;
    QuickTransferDialog dialog(QString::fromUtf8("переместить"), folders, QKeySequence(QStringLiteral("Shift+M")),
                               [&](const QString&, bool) { ++calls; });
    dialog.show();
    // Removed after the dialog was built, so its row is still listed and the digit 2 still points
    // at it.
    QDir(folders[1]).removeRecursively();
    QTest::keyClick(dialog.list, Qt::Key_2);
    EXPECT_FALSE(dialog.list->isEnabled()) << "the list rests while the disk answers";
    // The list being enabled again marks the end of the disk check; only then does a count of zero
    // calls mean that the folder was refused.
    GRID_PAGE_WAIT(dialog.list->isEnabled());
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(dialog.isVisible());
    // Another folder is then taken.
    QTest::keyClick(dialog.list, Qt::Key_1);
    // Shows that a refused choice leaves the dialog usable; this is the first call counted for it.
    GRID_PAGE_WAIT(calls == 1);
}

} // namespace
} // namespace tsm::test
