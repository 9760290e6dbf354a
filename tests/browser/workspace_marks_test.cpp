/*
 * Marks photos through the tab's keys, comment field, comment dialog and annotation signal, then
 * reads the result back from the cards and from the folder's cache. A test selects cards, gives
 * the grid focus and sends the key; the first selected name becomes the current photo, which
 * decides what the comment field shows and which photo an editor gets first. Two tests hold the
 * cache load back with a promise, so that a mark is made while only the cards exist, and release
 * it after the folder has been left or renamed. The last test swaps the external editors for
 * scripts that record their arguments.
 */
#include "browser/photo_grid.h"
#include "browser/sidebar.h"
#include "imaging/cache.h"
#include "shell/constants.h"
#include "tests/browser/grid_page_fixture.h"
#include "tests/support/wait.h"
#include "viewer/code_replacements.h"
#include "viewer/comment_editors.h"
#include "viewer/full_image_view.h"
#include "viewer/full_view.h"
#include "viewer/mark_bar.h"
#include "viewer/mark_writer.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QListWidgetItem>

#include <future>
#include <unistd.h>

namespace tsm::test {
namespace {

// Adds to the grid page fixture the helpers for selecting cards by name and for reading one
// photo's details from two places: the folder cache and the card. Comparing both shows whether a
// mark was stored and also displayed.
class WorkspaceMarksTest : public GridPageFixture {
protected:
    std::unique_ptr<Workspace> open_loaded(const QStringList& names)
    {
        auto workspace = open(folder.path());
        // The wait sits in a lambda that returns nothing, so leaving it early ends only the lambda
        // and the tab is still returned to the caller.
        [&] { GRID_PAGE_WAIT(workspace->cache_ready && grid_names(*workspace).size() == names.size()); }();
        return workspace;
    }

    // The first name becomes the current item; the others are selected in grid order, whatever
    // their order in the list. Names without a card are skipped, and an empty list just clears the
    // selection.
    static void select(Workspace& workspace, const QStringList& names)
    {
        workspace.grid->clearSelection();
        for (int row = 0; row < workspace.grid->count(); ++row) {
            QListWidgetItem* item = workspace.grid->item(row);
            if (names.contains(item->text())) {
                // The Select flag makes the item current without dropping cards selected earlier
                // in the loop, which matters when the first name is not the topmost row.
                if (names.first() == item->text())
                    workspace.grid->setCurrentItem(item, QItemSelectionModel::Select);
                item->setSelected(true);
            }
        }
    }

    // Needs an open folder cache. A photo without a row gives an empty detail, so its rating reads
    // as 0.
    static PhotoDetail stored(Workspace& workspace, const QString& name)
    {
        return workspace.folder_cache->load_photo_details(false).value(name);
    }

    static PhotoDetail card(Workspace& workspace, const QString& name)
    {
        for (int row = 0; row < workspace.grid->count(); ++row)
            if (workspace.grid->item(row)->text() == name)
                return workspace.grid->item(row)->data(DETAIL_ROLE).toMap();
        return {};
    }

    // Refresh; the cache load waits behind a task held until `held` is set, so the two cards
    // come but not the cache.
    static void reload_with_cache_held(Workspace& workspace, const QString& path, std::promise<void>& held)
    {
        workspace.load_directory(path);
        // A promise hands out its future once, so each call needs a fresh promise. Sharing the
        // future makes the task copyable. If a failed assertion ends the test early, destroying
        // the promise also makes the future ready and the task ends.
        workspace.pools.cache_load_executor->submit([released = held.get_future().share()] { released.wait(); });
        GRID_PAGE_WAIT(grid_names(workspace).size() == 2);
    }

    // The CR2 and the JPG share the base name IMG_0001 and so form a pair; OTHER.jpg is the photo
    // that must stay unmarked.
    void raw_and_jpeg()
    {
        photos({ "IMG_0001.JPG", "OTHER.jpg" });
        write_file(folder.filePath(QStringLiteral("IMG_0001.CR2")), "not really raw");
    }
};

TEST_F(WorkspaceMarksTest, RatingAndColourKeysMarkBothFilesOfAPairAndZeroClears)
{
    raw_and_jpeg();
    auto workspace = open_loaded({ "IMG_0001.CR2", "IMG_0001.JPG", "OTHER.jpg" });
    select(*workspace, { "IMG_0001.JPG" });
    workspace->grid->setFocus();
    QTest::keyClick(workspace->grid, Qt::Key_4);
    QTest::keyClick(workspace->grid, Qt::Key_4, Qt::ShiftModifier);
    // Only the JPG was selected, so a mark on the CR2 shows that the pair is marked together.
    for (const char* name : { "IMG_0001.CR2", "IMG_0001.JPG" }) {
        const PhotoDetail row = stored(*workspace, QString::fromLatin1(name));
        EXPECT_EQ(row.value(QStringLiteral("rating")).toInt(), 4) << name;
        EXPECT_EQ(row.value(QStringLiteral("color_label")).toString(), QStringLiteral("blue")) << name;
        EXPECT_EQ(card(*workspace, QString::fromLatin1(name)).value(QStringLiteral("rating")).toInt(), 4) << name;
    }
    EXPECT_FALSE(stored(*workspace, QStringLiteral("OTHER.jpg")).contains(QStringLiteral("color_label")));
    EXPECT_TRUE(workspace->meta_bar->rating_buttons.value(4)->isChecked());

    QTest::keyClick(workspace->grid, Qt::Key_0);
    // Zero clears the rating alone; the colour label set before it has to remain.
    EXPECT_TRUE(stored(*workspace, QStringLiteral("IMG_0001.CR2")).value(QStringLiteral("rating")).isNull());
    EXPECT_EQ(stored(*workspace, QStringLiteral("IMG_0001.CR2")).value(QStringLiteral("color_label")).toString(),
        QStringLiteral("blue"));
}

// Entering and leaving the bar's comment field with several photos selected kept one photo's
// text in the field: it must not land on the others.
// A mark made while the reloaded folder's cache still loads, and the user moves on before it is
// ready (or closes the tab): the mark lands in the cache of the folder it was made in.
TEST_F(WorkspaceMarksTest, MarksMadeBeforeTheCacheIsReadySurviveLeavingTheFolder)
{
    photos({ "a.jpg", "b.jpg" });
    QTemporaryDir elsewhere;
    write_photo(elsewhere.filePath(QStringLiteral("c.jpg")), Qt::gray);
    // Opens a cache of its own on the folder, because by then the tab shows another folder or is
    // gone. No rating reads as 0, which keys 1 to 5 never produce.
    const auto stored_rating = [this](const QString& name) {
        FolderCache cache(folder.path(), { QStringLiteral("a.jpg"), QStringLiteral("b.jpg") });
        const QVariant rating = cache.load_photo_details(false).value(name).value(QStringLiteral("rating"));
        cache.close();
        return rating.isValid() && !rating.isNull() ? rating.toInt() : 0;
    };
    auto workspace = open_loaded({ "a.jpg", "b.jpg" });
    struct Leave {
        const char* how;
        int rating;
        std::function<void(std::unique_ptr<Workspace>&)> leave;
    };
    // The two ratings differ, so the 4 stored by the first way cannot satisfy the wait of the
    // second, which expects 2.
    const std::vector<Leave> ways {
        { "another folder chosen in the tree", 4,
          [&](std::unique_ptr<Workspace>& tab) { emit tab->sidebar->folderChosen(elsewhere.path()); } },
        { "the tab closed", 2, [](std::unique_ptr<Workspace>& tab) { tab.reset(); } },
    };
    for (const Leave& way : ways) {
        SCOPED_TRACE(way.how);
        if (!workspace)
            workspace = open(folder.path());
        std::promise<void> held;
        reload_with_cache_held(*workspace, folder.path(), held);
        // Without this check the mark could be made after the load, and the test would pass
        // without covering the early case.
        ASSERT_FALSE(workspace->cache_ready);
        select(*workspace, { "a.jpg" });
        workspace->grid->setFocus();
        // Qt numbers the digit keys consecutively, so Key_0 + 4 is Key_4.
        QTest::keyClick(workspace->grid, Qt::Key(Qt::Key_0 + way.rating));
        ASSERT_EQ(card(*workspace, QStringLiteral("a.jpg")).value(QStringLiteral("rating")).toInt(), way.rating);
        // The folder is left while the cache load is still blocked, and the release comes only
        // afterwards on this same thread. Closing the tab must therefore not wait for that load,
        // or the test would hang here.
        way.leave(workspace);
        held.set_value();
        GRID_PAGE_WAIT(stored_rating(QStringLiteral("a.jpg")) == way.rating);
        EXPECT_EQ(stored_rating(QStringLiteral("b.jpg")), 0);
    }
}

// The shown folder is renamed while its cache still loads: a mark and an annotation made meanwhile
// go with the folder to its new name.
TEST_F(WorkspaceMarksTest, MarksAndAnnotationsMadeBeforeTheCacheIsReadyFollowARenamedFolder)
{
    const QString before = folder.filePath(QStringLiteral("before"));
    const QString after = folder.filePath(QStringLiteral("after"));
    QDir().mkpath(before);
    for (const QString name : { "a.jpg", "b.jpg" })
        write_photo(QDir(before).filePath(name), Qt::darkCyan);
    auto workspace = open(before);
    GRID_PAGE_WAIT(workspace->cache_ready && grid_names(*workspace).size() == 2);
    std::promise<void> held;
    reload_with_cache_held(*workspace, before, held);
    ASSERT_FALSE(workspace->cache_ready);
    select(*workspace, { "a.jpg" });
    workspace->grid->setFocus();
    QTest::keyClick(workspace->grid, Qt::Key_3);
    // The annotation signal names no photo, so the current path is set by hand to say which one it
    // belongs to.
    workspace->current_path = MediaValue(QDir(before).filePath(QStringLiteral("a.jpg")));
    emit workspace->full_view->image_view->annotationOperation(
        { { "kind", "add" }, { "item", QVariantMap { { "id", "n" }, { "t", "t" }, { "x", "n" }, { "a", 1 }, { "b", 2 } } } });

    emit workspace->sidebar->renameRequested(before, after);
    GRID_PAGE_WAIT(QDir::cleanPath(workspace->current_dir) == QDir::cleanPath(after));
    // Released only once the tab has taken the new name, so the load finishes after the rename and
    // the earlier marks have to follow the folder.
    held.set_value();
    GRID_PAGE_WAIT(workspace->cache_ready && grid_names(*workspace).size() == 2);
    // The tab is closed before the cache is opened separately, so the rows read below come from
    // what was stored and not from the tab's memory.
    workspace.reset();
    FolderCache cache(after, { QStringLiteral("a.jpg"), QStringLiteral("b.jpg") });
    const QHash<QString, PhotoDetail> rows = cache.load_photo_details(false);
    cache.close();
    EXPECT_EQ(rows.value("a.jpg").value(QStringLiteral("rating")).toInt(), 3);
    EXPECT_EQ(rows.value("a.jpg").value(QStringLiteral("annotations")).toMap().value("i").toList().size(), 1);
}

TEST_F(WorkspaceMarksTest, CommentFieldEnteredAndLeftWritesNothingOverASelection)
{
    photos({ "a.jpg", "b.jpg", "c.jpg" });
    auto workspace = open_loaded({ "a.jpg", "b.jpg", "c.jpg" });
    select(*workspace, { "a.jpg" });
    workspace->comment_edit->setFocus();
    QTest::keyClicks(workspace->comment_edit, QStringLiteral("only a"));
    // Moving the focus away is what commits the text typed into the field.
    workspace->grid->setFocus();
    QApplication::processEvents();
    ASSERT_EQ(stored(*workspace, QStringLiteral("a.jpg")).value(QStringLiteral("comment")).toString(),
        QStringLiteral("only a"));

    select(*workspace, { "a.jpg", "b.jpg", "c.jpg" });
    EXPECT_EQ(workspace->comment_edit->text(), QStringLiteral("only a"));
    // The edit stamp catches a rewrite that leaves the text the same, which comparing comments
    // would miss.
    const qint64 stamp = workspace->photo_details.value("a.jpg").value(QLatin1String(MARK_EDIT_STAMP)).toLongLong();
    workspace->comment_edit->setFocus();
    QApplication::processEvents();
    workspace->grid->setFocus();
    QApplication::processEvents();
    EXPECT_FALSE(stored(*workspace, QStringLiteral("b.jpg")).contains(QStringLiteral("comment")));
    EXPECT_EQ(workspace->photo_details.value("a.jpg").value(QLatin1String(MARK_EDIT_STAMP)).toLongLong(), stamp);

    // A real change does land on all of them.
    workspace->comment_edit->setFocus();
    QTest::keyClicks(workspace->comment_edit, QStringLiteral("!"));
    workspace->grid->setFocus();
    QApplication::processEvents();
    EXPECT_EQ(stored(*workspace, QStringLiteral("c.jpg")).value(QStringLiteral("comment")).toString(),
        QStringLiteral("only a!"));
}

TEST_F(WorkspaceMarksTest, CommentDialogWritesThroughTheWriterAndCodesSurviveARestart)
{
    photos({ "a.jpg", "b.jpg" });
    {
        // The block ends this tab's life, so the second tab below must get both the comment and
        // the code from storage.
        auto workspace = open_loaded({ "a.jpg", "b.jpg" });
        CodeReplacementsEditor page(*workspace->settings,
            [&](const QVariantList& sets) { workspace->_set_code_replacements(sets); });
        page.new_code_edit()->setText(QStringLiteral("c1"));
        page.new_value_edit()->setText(QStringLiteral("soft light"));
        ASSERT_TRUE(page.commit_pending_code());

        select(*workspace, { "b.jpg" });
        // The hook plays the user: it fills in the editor and returns true to accept. It has to be
        // set before the action is triggered.
        workspace->comment_dialog_hook = [](CommentDialog& dialog) {
            EXPECT_EQ(dialog.set_chooser(), nullptr);
            dialog.editor()->setText(QStringLiteral("{c1} #wedding"));
            return true;
        };
        workspace->_hotkey_actions.value(QStringLiteral("comment"))->trigger();
        // The comment is stored with its code unexpanded, while the field displays the
        // replacement: {c1} becomes "soft light" in the plain text only.
        EXPECT_EQ(stored(*workspace, QStringLiteral("b.jpg")).value(QStringLiteral("comment")).toString(),
            QStringLiteral("{c1} #wedding"));
        EXPECT_EQ(workspace->comment_edit->toPlainText(), QStringLiteral("soft light #wedding"));
    }
    auto workspace = open_loaded({ "a.jpg", "b.jpg" });
    select(*workspace, { "b.jpg" });
    EXPECT_EQ(workspace->comment_edit->text(), QStringLiteral("{c1} #wedding"));
    EXPECT_EQ(workspace->comment_edit->toPlainText(), QStringLiteral("soft light #wedding"));
}

// Writes a script that records its arguments one per line. The record is written under a temporary
// name and then moved into place, so a polling test sees either no record or a whole one.
QString stub_editor(const QString& path, const QString& record)
{
    write_file(path, QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$@\" > '%1.tmp'\nmv '%1.tmp' '%1'\n").arg(record).toUtf8());
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

// A record that does not exist yet gives an empty list, which lets callers poll until the editor
// has run.
QStringList recorded(const QString& record)
{
    QFile file(record);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

TEST_F(WorkspaceMarksTest, EditorKeysStartTheEditorsWithTheShownPhotoAndTheSelection)
{
    photos({ "a.jpg", "b.jpg", "c.jpg" });
    QTemporaryDir bin;
    const QString main_record = bin.filePath(QStringLiteral("main"));
    const QString second_record = bin.filePath(QStringLiteral("second"));
    stub_editor(bin.filePath(QStringLiteral("photoshop")), main_record);
    const QByteArray old_path = qgetenv("PATH");
    // The stub's directory goes in front, so its photoshop is found before any other on the path;
    // the old value is kept to be restored once both editors have run.
    qputenv("PATH", bin.path().toUtf8() + ":" + old_path);
    auto workspace = open_loaded({ "a.jpg", "b.jpg", "c.jpg" });
    workspace->settings->setValue(QStringLiteral("editor/second_executable"),
        stub_editor(bin.filePath(QStringLiteral("second.sh")), second_record));
    QStringList warnings;
    workspace->warning_hook = [&](const QString& title, const QString&) { warnings.append(title); };

    // With b.jpg named first it is the current photo. The main editor gets b alone, and the second
    // gets b, then a and c.
    select(*workspace, { "b.jpg", "a.jpg", "c.jpg" });
    workspace->grid->setFocus();
    QTest::keyClick(workspace->grid, Qt::Key_E);
    QTest::keyClick(workspace->grid, Qt::Key_E, Qt::ShiftModifier);
    const QString b = folder.filePath(QStringLiteral("b.jpg"));
    TSM_TRY_VERIFY(recorded(main_record) == QStringList { b }, 10000);
    TSM_TRY_VERIFY(recorded(second_record)
            == QStringList({ b, folder.filePath("a.jpg"), folder.filePath("c.jpg") }),
        10000);
    qputenv("PATH", old_path);
    EXPECT_TRUE(warnings.isEmpty());

    // Nothing exists at this path, so starting the second editor must fail and bring exactly one
    // warning, recorded by its title.
    workspace->settings->setValue(QStringLiteral("editor/second_executable"), bin.filePath(QStringLiteral("gone")));
    QTest::keyClick(workspace->grid, Qt::Key_E, Qt::ShiftModifier);
    // The photos are checked off the window's thread, so the warning comes with the answer.
    TSM_TRY_VERIFY(!warnings.isEmpty(), 10000);
    EXPECT_EQ(warnings, QStringList { "Второй внешний редактор" });
}

} // namespace
} // namespace tsm::test
