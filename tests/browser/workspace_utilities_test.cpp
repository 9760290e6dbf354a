// The utilities popup and batch resize and JPEG shrink run from a tab, with real pool workers.
#include "browser/folder_scan.h"
#include "files/batch_image_dialogs.h"
#include "files/batch_image_workers.h"
#include "files/batch_jobs.h"
#include "shell/ui/widgets.h"
#include "tests/browser/grid_page_fixture.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QRandomGenerator>
#include <QSpinBox>
#include <QTimer>
#include <QToolButton>

#include <functional>

namespace tsm::test {
namespace {

// Drives the workspace's utilities through their real dialogs: each test fills a temporary folder,
// opens a workspace on it, waits until the view lists the expected photos, then opens a window and
// checks the files or text it leaves. Modal windows hold up the calling test, so an OnModal helper
// must be armed before the call that opens one; its step then plays the user from inside the event
// loop. The pool tasks are registered during static initialisation, before a test can start a
// batch.
const bool tasks_registered = (register_batch_image_pool_tasks(), true);

// Runs `step` on the active modal widget of type W once it shows, then `done` stays true.
template <class W> struct OnModal {
    // The timer's callback keeps `this`, so the object has to outlive the modal call; destroying
    // it also ends the polling.
    explicit OnModal(std::function<void(W*)> step)
    {
        timer.setInterval(20);
        QObject::connect(&timer, &QTimer::timeout, [this, step] {
            if (auto* widget = qobject_cast<W*>(QApplication::activeModalWidget())) {
                // Stopped before the step, because a step may spin the event loop itself and a
                // further tick would run it again on the same widget.
                timer.stop();
                step(widget);
                // Set after the step returns, which can be earlier than the window closes.
                done = true;
            }
        });
        timer.start();
    }
    QTimer timer;
    bool done = false;
};

// A photo with grain, saved at the top quality so that a recompression saves bytes.
void write_grainy_photo(const QString& path)
{
    QImage image(900, 600, QImage::Format_RGB888);
    auto* random = QRandomGenerator::global();
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, qRgb(x * 255 / 900, int(random->bounded(256)), y * 255 / 600));
    ASSERT_TRUE(image.save(path, "JPEG", 100));
}

class WorkspaceUtilitiesTest : public GridPageFixture { };

TEST_F(WorkspaceUtilitiesTest, ThePopupListsTheFiveToolsAndOpensTheChosenOne)
{
    photos({ "a.jpg" });
    auto workspace = open(folder.path());
    GRID_PAGE_WAIT(workspace->view.view_paths.size() == 1);
    QStringList captions;
    bool popup_seen = false;
    // Queued before the click, since the popup may hold up the test. If no popup is active after
    // 200 ms nothing is clicked, and the wait for the dialog fails.
    QTimer::singleShot(200, [&] {
        auto* popup = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!popup)
            return;
        popup_seen = popup->objectName() == "toolbarPopup";
        QPushButton* shrink = nullptr;
        for (QPushButton* button : popup->findChildren<QPushButton*>("toolbarPopupUtilityButton")) {
            captions << button->text();
            if (button->text() == QString::fromUtf8("Уменьшить JPG"))
                shrink = button;
        }
        // Clicked after the loop, so the captions of all the buttons are collected before the
        // popup can go away.
        if (shrink)
            shrink->click();
    });
    OnModal<ShrinkJpegDialog> close([](ShrinkJpegDialog* dialog) { dialog->reject(); });
    workspace->utilities_button->click();
    GRID_PAGE_WAIT(close.done);
    EXPECT_TRUE(popup_seen);
    EXPECT_EQ(captions, QStringList({ "Групповое переименование", "Групповой резайс", "Уменьшить JPG", "Пакетная ретушь",
                                      "Пакетный редактор" }));
}

TEST_F(WorkspaceUtilitiesTest, ShrinkRewritesTheFolderAndReportsTheBytesItSaved)
{
    for (const char* name : { "a.jpg", "b.JPEG", "c.jpg" })
        write_grainy_photo(folder.filePath(name));
    qint64 before = 0;
    for (const QFileInfo& file : QDir(folder.path()).entryInfoList(QDir::Files))
        before += file.size();
    auto workspace = open(folder.path());
    GRID_PAGE_WAIT(workspace->view.view_paths.size() == 3);

    QString summary;
    bool registered = false;
    OnModal<ShrinkJpegDialog> run([&](ShrinkJpegDialog* dialog) {
        dialog->quality->setValue(40);
        dialog->scope->all_button->click();
        // Read straight after the click, while the batch should still be listed as busy.
        registered = utility_progress_hub().busy_labels().contains(QString::fromUtf8("Уменьшить JPG"));
        // The step returns at once and this timer, owned by the dialog, watches for the end of the
        // batch. It copies the dialog pointer because the step's parameter is gone by then.
        auto* wait = new QTimer(dialog);
        QObject::connect(wait, &QTimer::timeout, [&summary, dialog, wait] {
            if (dialog->running())
                return;
            wait->stop();
            // Taken before the button press that dismisses the finished window.
            summary = dialog->status->text();
            dialog->cancel_button->click();
        });
        wait->start(20);
    });
    workspace->_show_shrink_jpeg_dialog();
    GRID_PAGE_WAIT(run.done);
    qint64 after = 0;
    // Hidden files count here, so a leftover temporary file would spoil the total.
    for (const QFileInfo& file : QDir(folder.path()).entryInfoList(QDir::Files | QDir::Hidden))
        after += file.size();
    EXPECT_TRUE(registered);
    EXPECT_FALSE(utility_progress_hub().is_busy());
    EXPECT_LT(after, before);
    // The text must match the real difference to one decimal: 1,572,864 bytes saved reads as 1.5.
    EXPECT_EQ(summary, QString("Готово. Сэкономлено %1 МБ.").arg(double(before - after) / 1048576.0, 0, 'f', 1));
    EXPECT_EQ(QDir(folder.path()).entryList({ "*.tmp" }, QDir::Files | QDir::Hidden), QStringList());
}

TEST_F(WorkspaceUtilitiesTest, ResizeExportsTheViewAndClosesItsWindow)
{
    photos({ "IMG_1.jpg", "IMG_2.jpg" });
    write_photo(folder.filePath("wide.png"), Qt::red, 3000, 1000);
    auto workspace = open(folder.path());
    GRID_PAGE_WAIT(workspace->view.view_paths.size() == 3);
    const QString out = folder.filePath("out");
    OnModal<BatchResizeDialog> run([&](BatchResizeDialog* dialog) {
        EXPECT_EQ(dialog->output->text(), folder.filePath("resized"));
        dialog->output->setText(out);
        dialog->max_side->setValue(1000);
        // Nothing dismisses the dialog after this, so the test goes on only if a successful export
        // closes it.
        dialog->scope->all_button->click();
    });
    workspace->_show_batch_resize_dialog();
    ASSERT_TRUE(run.done);
    EXPECT_EQ(QDir(out).entryList(QDir::Files | QDir::Hidden), QStringList({ "IMG_1.jpg", "IMG_2.jpg", "wide.jpg" }));
    // The longer side goes from 3000 to 1000, a third, so 1000 becomes 333. The PNG comes out as a
    // JPEG.
    EXPECT_EQ(QImage(QDir(out).filePath("wide.jpg")).size(), QSize(1000, 333));
}

TEST_F(WorkspaceUtilitiesTest, TheEditorLauncherNeedsRasterPhotos)
{
    QFile::copy(sample("raw/Canon_EOS_R6_pruned.CR3"), folder.filePath("a.CR3"));
    auto workspace = open(folder.path());
    // The raw file must be listed first, so that the message is about its kind and not about an
    // empty view.
    GRID_PAGE_WAIT(workspace->view.view_paths.size() == 1);
    QString text;
    OnModal<QMessageBox> answer([&](QMessageBox* box) {
        text = box->text();
        box->accept();
    });
    workspace->_show_inpaint_dialog();
    ASSERT_TRUE(answer.done);
    EXPECT_EQ(text, QString::fromUtf8("В текущем списке нет подходящих растровых фотографий."));
}

TEST_F(WorkspaceUtilitiesTest, AnExportFolderThatCannotBeMadeLeavesTheWindowReady)
{
    photos({ "IMG_1.jpg" });
    // A regular file takes the parent's name, so the folder "blocker/out" cannot be created.
    test::write_file(folder.filePath("blocker"), "a file, not a folder");
    auto workspace = open(folder.path());
    GRID_PAGE_WAIT(workspace->view.view_paths.contains(folder.filePath("IMG_1.jpg")));
    QString status;
    bool ready = false;
    OnModal<BatchResizeDialog> run([&](BatchResizeDialog* dialog) {
        dialog->output->setText(folder.filePath("blocker/out"));
        dialog->scope->all_button->click();
        // The folder is made off the window's thread.
        QTest::qWaitFor([&] { return !dialog->status->text().isEmpty(); }, 60000);
        status = dialog->status->text();
        // Sampled before the reject: after a failure the window must be idle with its inputs
        // enabled, so another folder can be tried.
        ready = !dialog->running() && dialog->scope->all_button->isEnabled() && dialog->output->isEnabled();
        dialog->reject();
    });
    workspace->_show_batch_resize_dialog();
    ASSERT_TRUE(run.done);
    EXPECT_TRUE(status.startsWith(QString::fromUtf8("Не удалось создать папку: "))) << status.toStdString();
    EXPECT_TRUE(ready);
}

} // namespace
} // namespace tsm::test
