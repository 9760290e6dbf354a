// Batch rename from a tab: the job behind the release gate, its registry entry, the cache rows
// that follow the photos, a reload held back while it runs, and the refusal in service folders.
#include "files/batch_jobs.h"
#include "files/batch_rename.h"
#include "files/batch_rename_dialog.h"
#include "shell/settings.h"
#include "tests/browser/grid_page_fixture.h"

#include <QApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>

namespace tsm::test {
namespace {

class WorkspaceRenameTest : public GridPageFixture {
protected:
    // An unreadable file and an empty one both give an empty array, so a comparison proves
    // something only when one side is known to hold bytes, such as the literal "sidecar a".
    static QByteArray read(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
};

// The two pairs form a cycle: each target name is still taken by the other photo when the job
// begins, so neither rename can simply go first.
TEST_F(WorkspaceRenameTest, ASwapMovesFilesSidecarsAndMarksAndReloads)
{
    photos({ "a.jpg", "b.jpg" });
    test::write_file(folder.filePath("a.xmp"), "sidecar a");
    const QByteArray a_bytes = read(folder.filePath("a.jpg"));
    auto workspace = open(folder.path());
    // The folder cache is dereferenced right after this, so the mark can be stored only once the
    // folder has finished opening.
    GRID_PAGE_WAIT(workspace->cache_ready && workspace->view.view_paths.size() == 2);
    workspace->folder_cache->store_photo_selection("a.jpg", 4, "red", "mark of a");

    bool registered = false;
    bool deferred = false;
    int accepted = -1;
    workspace->rename_dialog_hook = [&](BatchRenameDialog& dialog) {
        workspace->_rename_from_dialog(&dialog, { { "a.jpg", "b.jpg" }, { "b.jpg", "a.jpg" } });
        // Held at its first file: a reload now would replace the cache the job updates.
        workspace->_rename_control->pause();
        registered = utility_progress_hub().busy_labels().contains("Групповое переименование");
        const FolderCache* cache = workspace->folder_cache.get();
        workspace->load_directory(folder.path());
        // An unchanged cache pointer shows that the reload did not go through, and the filled
        // optional that it was kept for later instead of being lost.
        deferred = workspace->folder_cache.get() == cache && workspace->_rename_deferred_directory.has_value();
        workspace->_rename_control->resume();
        // Rejected is 0 and Accepted is 1, so the initial -1 can only mean that the dialog has not
        // finished yet.
        QObject::connect(&dialog, &QDialog::finished, [&](int result) { accepted = result; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return accepted >= 0; }, GRID_PAGE_WAIT_MS));
    };
    workspace->_show_batch_rename_dialog();
    EXPECT_TRUE(registered);
    EXPECT_TRUE(deferred);
    EXPECT_EQ(accepted, int(QDialog::Accepted));
    EXPECT_FALSE(workspace->_rename_control);
    EXPECT_FALSE(utility_progress_hub().is_busy());
    EXPECT_EQ(read(folder.filePath("b.jpg")), a_bytes);
    EXPECT_EQ(read(folder.filePath("b.xmp")), "sidecar a");
    EXPECT_FALSE(QFileInfo::exists(folder.filePath("a.xmp")));
    // The reload brings the mark back under the photo's new name.
    GRID_PAGE_WAIT(workspace->cache_ready
                   && workspace->photo_details.value("b.jpg").value("comment").toString() == "mark of a");
    // The photo now called a.jpg was b.jpg and had no mark; a comment here would mean the mark was
    // copied and not moved.
    EXPECT_FALSE(workspace->photo_details.value("a.jpg").contains("comment"));
}

// Unlike in the swap, taken.jpg is not itself being renamed, so its name never becomes free and
// the job has to fail.
TEST_F(WorkspaceRenameTest, AFailedJobKeepsTheDialogOpenWithTheMessage)
{
    photos({ "a.jpg", "taken.jpg" });
    auto workspace = open(folder.path());
    GRID_PAGE_WAIT(workspace->cache_ready && workspace->view.view_paths.size() == 2);
    QString shown;
    workspace->rename_dialog_hook = [&](BatchRenameDialog& dialog) {
        workspace->_rename_from_dialog(&dialog, { { "a.jpg", "taken.jpg" } });
        ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog.renaming(); }, GRID_PAGE_WAIT_MS));
        // The text is copied while the hook still has the dialog, as the reference is good only
        // for the length of the call.
        shown = dialog.validation->text();
    };
    workspace->_show_batch_rename_dialog();
    EXPECT_EQ(shown, "Не удалось переименовать файлы: Файл «taken.jpg» уже существует");
    EXPECT_TRUE(QFileInfo::exists(folder.filePath("a.jpg")));
    EXPECT_FALSE(workspace->_rename_control);
}

TEST_F(WorkspaceRenameTest, AFolderOfAShootingIsRefused)
{
    photos({ "a.jpg" });
    auto workspace = open(folder.path());
    GRID_PAGE_WAIT(workspace->cache_ready);
    workspace->settings->setValue("vornelix/shooting_folders",
                                  QString::fromUtf8(QJsonDocument(QJsonObject { { "17", folder.path() } }).toJson()));
    QString text;
    QTimer closer;
    // The message box holds up the call that shows it, so this timer, firing inside the box's own
    // event loop, has to note the text and close it. Without it the test would hang.
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            text = box->text();
            box->accept();
        }
    });
    closer.start(20);
    bool opened = false;
    workspace->rename_dialog_hook = [&](BatchRenameDialog&) { opened = true; };
    workspace->_show_batch_rename_dialog();
    // The hook standing unused shows that the refusal came before any dialog was offered.
    EXPECT_FALSE(opened);
    EXPECT_EQ(text, "Переименование недоступно для папок, связанных со съёмками Vornelix.");
}

} // namespace
} // namespace tsm::test
