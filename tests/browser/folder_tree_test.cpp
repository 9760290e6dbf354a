/*
 * Tests the folder tree against real directories in a temporary folder: the model's rows, the
 * naming rules for folders, renaming with caches, the inline editor and drops. Listings, subfolder
 * probes and some name checks finish after the call that starts them, so a test acts first and
 * then lets the event loop run until a condition holds or WAIT_MS is over. FolderTreeTest supplies
 * the folder, and InlineRenameTest adds a visible tree, its model and the editing object. The root
 * has to be listed by the model before its rows can be counted or located on screen.
 */
#include "browser/folder_rename.h"
#include "browser/folder_tree.h"
#include "browser/photo_grid.h"
#include "imaging/cache.h"
#include "tests/support/fixtures.h"
#include "tests/support/wait.h"

#include <QAbstractFileIconProvider>
#include <QDir>
#include <QDropEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

// GoogleTest finds this printer by argument-dependent lookup, so it has to stand in the global
// namespace, where QString is declared, and not inside tsm.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace tsm {
namespace {

// Upper limit in milliseconds. A wait ends as soon as its condition holds, so the long limit costs
// time only when a test fails.
constexpr int WAIT_MS = 30000;

class FolderTreeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without
        // its folder.
        ASSERT_TRUE(dir.isValid());
        // The tree's root is one level below the temporary directory, which leaves room beside it
        // for the cache and for paths outside the tree.
        root = dir.filePath("photos");
        QDir().mkpath(root);
    }

    // Only joins the names and does not look at the disk, so it also serves for paths that do not
    // exist.
    QString path(const QString& relative) const { return QDir(root).filePath(relative); }

    // Waits until the model has listed the folder's children.
    QModelIndex listed(CleanDirModel& model, const QString& folder)
    {
        const QModelIndex index = model.index(folder);
        // The spy is attached before the fetch, so a listing that finishes early is still
        // recorded.
        QSignalSpy loaded(&model, &QFileSystemModel::directoryLoaded);
        model.fetchMore(index);
        // Either sign is enough: an empty folder never gets rows and ends the wait by the signal,
        // while a folder whose rows are already there need not signal again.
        EXPECT_TRUE(QTest::qWaitFor([&] { return model.rowCount(index) > 0 || !loaded.isEmpty(); }, WAIT_MS))
            << "never listed: " << folder.toStdString();
        return index;
    }

    QTemporaryDir dir;
    QString root;
};

TEST_F(FolderTreeTest, OnlyFoldersWithVisibleSubfoldersShowAnExpandArrow)
{
    QDir().mkpath(path("hidden_only/.thumbs"));
    QDir().mkpath(path("visible/sub"));
    QDir().mkpath(path("files_only"));
    test::write_file(path("files_only/a.jpg"), "x");
    CleanDirModel model;
    model.setRootPath(root);
    listed(model, root);
    // The index is looked up anew on each call, because a plain QModelIndex must not be kept while
    // the model adds or removes rows.
    const auto arrow = [&](const char* name) { return model.hasChildren(model.index(path(name))); };
    // Asked off the GUI thread: the arrow shows until the answer comes.
    EXPECT_TRUE(arrow("files_only"));
    QSignalSpy probed(&model, &CleanDirModel::subfoldersProbed);
    // The condition asks both questions again on every round, so it turns true once the answers
    // have replaced the provisional arrows.
    TSM_TRY_VERIFY(!arrow("hidden_only") && !arrow("files_only"), WAIT_MS);
    EXPECT_GE(probed.count(), 1);
    EXPECT_TRUE(arrow("visible"));
    // Files and hidden folders are no rows.
    EXPECT_EQ(model.rowCount(listed(model, path("files_only"))), 0);
    EXPECT_EQ(model.rowCount(listed(model, path("hidden_only"))), 0);
    // A subfolder made later brings the arrow back once the model lists it.
    QDir().mkpath(path("hidden_only/new"));
    // The folder was listed just above, so the model already watches it and can notice the new
    // subfolder without another fetch.
    TSM_TRY_VERIFY(arrow("hidden_only"), WAIT_MS);
}

TEST_F(FolderTreeTest, RowsShowTheSystemsFolderIconAndTypeWorkedOutOnce)
{
    QDir().mkpath(path("a"));
    QDir().mkpath(path("b"));
    CleanDirModel model;
    model.setRootPath(root);
    const QModelIndex parent = listed(model, root);
    // listed() may return when the first row is in, so the second one is waited for separately.
    TSM_TRY_VERIFY(model.rowCount(parent) == 2, WAIT_MS);
    const QAbstractFileIconProvider system;
    // QIcon has no comparison of its own, so both icons are drawn at 16 by 16 and the images
    // compared. Null icons become null images, which makes two missing icons equal.
    const auto pixels = [](const QIcon& icon) { return icon.isNull() ? QImage() : icon.pixmap(16, 16).toImage(); };
    for (const char* name : { "a", "b" }) {
        const QModelIndex row = model.index(path(name));
        EXPECT_EQ(pixels(model.fileIcon(row)), pixels(system.icon(QFileInfo(path(name))))) << name;
        EXPECT_EQ(model.type(row), system.type(QFileInfo(path(name)))) << name;
    }
    // The file system root is compared separately, since an icon and type worked out for ordinary
    // folders need not fit it.
    const QModelIndex file_system_root = model.index(QDir::rootPath());
    EXPECT_EQ(pixels(model.fileIcon(file_system_root)), pixels(system.icon(QFileInfo(QDir::rootPath()))));
    EXPECT_EQ(model.type(file_system_root), system.type(QFileInfo(QDir::rootPath())));
}

TEST_F(FolderTreeTest, NewFolderTakesTheFirstFreeNumber)
{
    // Numbering starts at 1. With folders 1 and 2 present the answer is 3, and in the other
    // directory a plain file blocks number 1 just as a folder would, which gives 2.
    EXPECT_EQ(free_new_folder_name(root), "Новая папка 1");
    QDir().mkpath(path("Новая папка 1"));
    QDir().mkpath(path("Новая папка 2"));
    EXPECT_EQ(free_new_folder_name(root), "Новая папка 3");
    QTemporaryDir other;
    test::write_file(QDir(other.path()).filePath("Новая папка 1"), "a file takes the name too");
    EXPECT_EQ(free_new_folder_name(other.path()), "Новая папка 2");
}

TEST_F(FolderTreeTest, TypedNamesAreCheckedBeforeRenaming)
{
    QDir().mkpath(path("old"));
    QDir().mkpath(path("taken"));
    test::write_file(path("file.txt"), "x");
    // The two expected fields tell three outcomes apart: a problem means the name is refused, no
    // problem with a path means rename to that path, and no problem with an empty path means the
    // name is unchanged and nothing is to be done.
    struct Case {
        QString typed;
        std::optional<FolderNameProblem> problem;
        QString new_path;
    };
    // Surrounding spaces are ignored: the first name is expected without them, " old " counts as
    // unchanged, and "   " is as invalid as an empty name. Both kinds of slash are refused, and a
    // plain file takes a name just as a folder does.
    const std::vector<Case> cases {
        { "  Свадьба  ", std::nullopt, path("Свадьба") },
        { "old", std::nullopt, {} },
        { " old ", std::nullopt, {} },
        { "", FolderNameProblem::Invalid, {} },
        { "   ", FolderNameProblem::Invalid, {} },
        { ".", FolderNameProblem::Invalid, {} },
        { "..", FolderNameProblem::Invalid, {} },
        { "a/b", FolderNameProblem::Invalid, {} },
        { "a\\b", FolderNameProblem::Invalid, {} },
        { "taken", FolderNameProblem::Taken, {} },
        { "file.txt", FolderNameProblem::Taken, {} },
        { "Old", std::nullopt, path("Old") },  // case matters on Linux
    };
    for (const Case& c : cases) {
        const FolderNameCheck check = check_folder_rename(path("old"), c.typed);
        EXPECT_EQ(check.problem, c.problem) << c.typed.toStdString();
        EXPECT_EQ(check.new_path, c.new_path) << c.typed.toStdString();
    }
}

TEST(RelativePlace, WhereTheShownFolderLiesInTheRenamedOne)
{
    // The renamed folder itself still yields a value, just one with no path in it, while nullopt
    // is kept for folders that lie outside.
    EXPECT_EQ(relative_place("/p/shoot", "/p/shoot"), QString(""));
    EXPECT_EQ(relative_place("/p/shoot/day 1/raw", "/p/shoot"), QString("day 1/raw"));
    // "/p/shooting" begins with the text "/p/shoot" but is a sibling, so a match has to end at a
    // path separator and not merely share a prefix.
    EXPECT_EQ(relative_place("/p/shooting", "/p/shoot"), std::nullopt);
    EXPECT_EQ(relative_place("/p", "/p/shoot"), std::nullopt);
}

TEST_F(FolderTreeTest, RenamedFolderKeepsTheMarksOfItsCachesAndOfCachedSubfolders)
{
    const QString cache_root = dir.filePath("cache");
    QDir().mkpath(path("shoot/day1"));
    test::write_file(path("shoot/a.jpg"), "x");
    test::write_file(path("shoot/day1/b.jpg"), "y");
    {
        // Parent and subfolder each have a cache of their own under the same cache root, and both
        // folders' paths change with one rename. The block closes the two caches before the folder
        // is moved.
        FolderCache top(path("shoot"), { "a.jpg" }, true, cache_root);
        top.store_photo_selection("a.jpg", 5, "red", "keep");
        top.close();
        FolderCache below(path("shoot/day1"), { "b.jpg" }, true, cache_root);
        below.store_photo_selection("b.jpg", 3, {}, {});
        below.close();
    }
    const FolderRenameResult result = rename_directory_with_caches(path("shoot"), path("wedding"), cache_root);
    ASSERT_TRUE(result.renamed) << result.error.toStdString();
    // The cache error is reported apart from the rename, so a folder that moved is not taken as
    // proof that its caches followed.
    EXPECT_TRUE(result.cache_error.isEmpty()) << result.cache_error.toStdString();
    EXPECT_TRUE(QFileInfo(path("wedding/day1/b.jpg")).isFile());
    // Opening the caches under the new paths and finding ratings 5 and 3 shows that the marks are
    // now reached by the new folder names.
    FolderCache top(path("wedding"), { "a.jpg" }, true, cache_root);
    EXPECT_EQ(top.load_photo_details(false).value("a.jpg").value("rating").toInt(), 5);
    FolderCache below(path("wedding/day1"), { "b.jpg" }, true, cache_root);
    EXPECT_EQ(below.load_photo_details(false).value("b.jpg").value("rating").toInt(), 3);
}

TEST_F(FolderTreeTest, FailedRenameReportsTheSystemsText)
{
    // The source was never created, so the rename has to fail. The wording comes from the system,
    // which is why only its presence is checked.
    const FolderRenameResult result = rename_directory_with_caches(path("missing"), path("other"), dir.filePath("cache"));
    EXPECT_FALSE(result.renamed);
    EXPECT_FALSE(result.error.isEmpty());
}

class InlineRenameTest : public FolderTreeTest {
protected:
    void SetUp() override
    {
        // The base has to run first, as it creates the root that the model is pointed at below.
        FolderTreeTest::SetUp();
        tree.use_model(&model);
        tree.resize(400, 600);
        // setRootPath returns the root's index in this model. The view must already use the model,
        // because a view accepts only indexes of its own model.
        tree.setRootIndex(model.setRootPath(root));
        tree.show();
        listed(model, root);
    }

    FolderNameEditor* wait_for_editor()
    {
        // The wait sits in a lambda returning void, so that a macro giving up with a bare return
        // compiles in a function that returns a pointer. After a timeout the result may be null,
        // hence the null check in each caller.
        [&] { TSM_TRY_VERIFY(editing.editor() && editing.editor()->isVisible(), WAIT_MS); }();
        return editing.editor();
    }

    // The order of these members matters: they are destroyed in reverse, so the editing object
    // goes before the tree and the model it points to.
    CleanDirModel model;
    DirectoryTree tree;
    FolderTreeEditing editing { &tree, &model };
};

TEST_F(InlineRenameTest, NewFolderOpensTheEditorAndReturnCommitsTheTypedName)
{
    QSignalSpy renamed(&editing, &FolderTreeEditing::renameRequested);
    // nullopt means success. The folder exists on disk as soon as the call returns, whereas the
    // editor may open later and is waited for.
    ASSERT_EQ(editing.create_new_folder(root), std::nullopt);
    EXPECT_TRUE(QFileInfo(path("Новая папка 1")).isDir());
    FolderNameEditor* editor = wait_for_editor();
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->text(), "Новая папка 1");
    // The whole name is selected, so typing replaces it.
    EXPECT_EQ(editor->selectedText(), "Новая папка 1");
    EXPECT_EQ(editor->property("folderPath").toString(), path("Новая папка 1"));
    editor->setText("  Съёмка  ");
    QTest::keyClick(editor, Qt::Key_Return);
    // Whether the name is taken is asked off the GUI thread; a second commit meanwhile (the focus
    // leaving) asks nothing more.
    editing.commit();
    // wait() reacts only to signals emitted from now on, so the size check accepts a request that
    // came earlier.
    ASSERT_TRUE(renamed.wait(WAIT_MS) || renamed.size() == 1);
    // The count is taken after the earlier disk probes are through, so that a second request
    // caused by the extra commit would be included in it.
    ASSERT_TRUE(test::wait_for_earlier_disk_probes());
    ASSERT_EQ(renamed.size(), 1);
    EXPECT_EQ(renamed.at(0).at(0).toString(), path("Новая папка 1"));
    EXPECT_EQ(renamed.at(0).at(1).toString(), path("Съёмка"));
    EXPECT_EQ(editing.editor(), nullptr);
}

TEST_F(InlineRenameTest, BadNamesKeepTheEditorOpenAndEscapeCancels)
{
    QDir().mkpath(path("a"));
    QDir().mkpath(path("b"));
    QSignalSpy renamed(&editing, &FolderTreeEditing::renameRequested);
    editing.begin_inline_rename(path("a"));
    FolderNameEditor* editor = wait_for_editor();
    ASSERT_NE(editor, nullptr);
    editor->setText("x/y");
    QTest::keyClick(editor, Qt::Key_Enter);
    // A name with a slash is refused without waiting for the disk, so the same editor can be
    // checked right after the key press.
    EXPECT_EQ(editing.editor(), editor);
    EXPECT_EQ(editor->toolTip(), "Введите корректное имя папки");
    EXPECT_TRUE(editor->styleSheet().contains("#c43d2f"));
    editor->setText("b");
    QTest::keyClick(editor, Qt::Key_Return);
    // "b" is well formed, and only the disk can tell that it is taken, so this message is waited
    // for.
    TSM_TRY_COMPARE(editor->toolTip(), QString("Папка с таким именем уже существует"), WAIT_MS);
    QTest::keyClick(editor, Qt::Key_Escape);
    EXPECT_EQ(editing.editor(), nullptr);
    EXPECT_TRUE(renamed.isEmpty());
}

TEST_F(InlineRenameTest, UnchangedNameJustClosesAndAPathNeverListedGivesUpSilently)
{
    QDir().mkpath(path("a"));
    QSignalSpy renamed(&editing, &FolderTreeEditing::renameRequested);
    editing.begin_inline_rename(path("a"));
    FolderNameEditor* editor = wait_for_editor();
    ASSERT_NE(editor, nullptr);
    // The text was not touched, so the commit closes the editor at once and asks for no rename.
    editing.commit();
    EXPECT_EQ(editing.editor(), nullptr);
    EXPECT_TRUE(renamed.isEmpty());

    editing.begin_inline_rename(path("never/there"), {}, 1);
    // A timer of the same length started later fires after the last retry; then what that retry
    // queued runs.
    bool retried = false;
    QTimer::singleShot(FolderTreeEditing::RENAME_RETRY_MS, &editing, [&] { retried = true; });
    TSM_TRY_VERIFY(retried, WAIT_MS);
    QCoreApplication::processEvents();
    EXPECT_EQ(editing.editor(), nullptr);
}

TEST_F(InlineRenameTest, NewFolderFailsClearlyWhenTheParentIsNotInTheModel)
{
    // This path lies beside the tree's root and was never created, so the model has no row for it.
    // The returned optional then carries the message, where success gives nullopt.
    const auto error = editing.create_new_folder(dir.filePath("not-there"));
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, "Текущая директория еще не готова в модели дерева.");
}

TEST_F(InlineRenameTest, DropsCopyFilesFromOutsideAndKeepTheActionOfInternalDrags)
{
    QDir().mkpath(path("target"));
    test::write_file(path("a.jpg"), "x");
    const QPoint target_row = tree.visualRect(model.index(path("target"))).center();
    // An index without a row gives an empty rectangle whose centre is (0, 0), so this stops the
    // test before it drops on the wrong place.
    ASSERT_FALSE(target_row.isNull());
    QMimeData outside;
    outside.setUrls({ QUrl::fromLocalFile(path("a.jpg")), QUrl::fromLocalFile(dir.filePath("gone.jpg")) });
    auto plan = tree.plan_drop(&outside, target_row, Qt::MoveAction);
    ASSERT_TRUE(plan);
    // The disk is asked about the paths off this thread, when the drop is handled.
    EXPECT_EQ(plan->paths, (QStringList { path("a.jpg"), dir.filePath("gone.jpg") }));
    EXPECT_EQ(plan->destination, path("target"));
    // A move was proposed, but without the internal mark the plan turns it into a copy, which
    // leaves the source files where they are.
    EXPECT_EQ(plan->action, Qt::CopyAction);

    QMimeData inside;
    inside.setUrls({ QUrl::fromLocalFile(path("a.jpg")) });
    // This mark tells a drag begun in the program from one coming from outside, and with it the
    // proposed action is kept.
    inside.setData(INTERNAL_DRAG_MIME, "1");
    EXPECT_EQ(tree.plan_drop(&inside, target_row, Qt::MoveAction)->action, Qt::MoveAction);
    EXPECT_EQ(tree.plan_drop(&inside, target_row, Qt::CopyAction)->action, Qt::CopyAction);

    EXPECT_FALSE(tree.plan_drop(&inside, QPoint(5, 590), Qt::MoveAction));  // outside any row
    QMimeData no_paths;
    no_paths.setText("text");
    EXPECT_FALSE(tree.plan_drop(&no_paths, target_row, Qt::MoveAction));

    tree.selectionModel()->select(model.index(path("target")), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    // The caller owns the returned data. It carries the internal mark, so dropping it back on the
    // tree can stay a move.
    std::unique_ptr<QMimeData> dragged(tree.selection_mime());
    ASSERT_TRUE(dragged);
    EXPECT_EQ(dragged->urls(), QList<QUrl> { QUrl::fromLocalFile(path("target")) });
    EXPECT_EQ(dragged->data(INTERNAL_DRAG_MIME), "1");
}

// The tree's drop handler; a drop event sent without a drag in progress would not reach it.
struct TreeDrop : DirectoryTree {
    using DirectoryTree::dropEvent;
};

TEST_F(InlineRenameTest, ADropPassesOnOnlyThePathsThatExistOnceTheDiskAnswered)
{
    QDir().mkpath(path("target"));
    test::write_file(path("a.jpg"), "x");
    const QPoint target_row = tree.visualRect(model.index(path("target"))).center();
    QMimeData outside;
    outside.setUrls({ QUrl::fromLocalFile(dir.filePath("gone.jpg")), QUrl::fromLocalFile(path("a.jpg")) });
    QSignalSpy dropped(&tree, &DirectoryTree::pathsDropped);
    QDropEvent drop(target_row, Qt::CopyAction | Qt::MoveAction, &outside, Qt::LeftButton, Qt::ShiftModifier);
    drop.setDropAction(Qt::MoveAction);
    // Naming the handler through TreeDrop gets past its protected access, yet the pointer's type
    // is a member of DirectoryTree, so it can be called on the plain tree without a cast.
    void (DirectoryTree::*const handle)(QDropEvent*) = &TreeDrop::dropEvent;
    (tree.*handle)(&drop);
    EXPECT_TRUE(drop.isAccepted());
    // The event has to be answered before the handler returns, so it is accepted as a copy at
    // once, while the signal comes only after the disk was asked and without gone.jpg.
    EXPECT_EQ(drop.dropAction(), Qt::CopyAction);
    EXPECT_EQ(dropped.size(), 0);
    TSM_TRY_VERIFY(dropped.size() == 1, WAIT_MS);
    EXPECT_EQ(dropped.at(0).at(0).toStringList(), QStringList { path("a.jpg") });
    EXPECT_EQ(dropped.at(0).at(1).toString(), path("target"));
    EXPECT_EQ(dropped.at(0).at(2).value<Qt::DropAction>(), Qt::CopyAction);
}

TEST_F(InlineRenameTest, FocusChangesFlipTheTreeFocusedProperty)
{
    // A widget gets keyboard focus only in an active window, so the window is activated first.
    tree.activateWindow();
    tree.setFocus();
    TSM_TRY_VERIFY(tree.property("treeFocused").toBool(), WAIT_MS);
    tree.clearFocus();
    TSM_TRY_VERIFY(!tree.property("treeFocused").toBool(), WAIT_MS);
}

} // namespace
} // namespace tsm
