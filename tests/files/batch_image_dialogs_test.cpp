/*
 * Drives the resize and shrink dialogs through their own widgets, then checks the functions behind
 * them without a window. The dialog tests share one settings store in a temporary folder, so a
 * value written there before a dialog is built is what that dialog loads. The windowless tests
 * pass results in their QVariant form to the collectors and compare the summary text, and they
 * plan output names against real files on disk.
 */
#include "files/batch_image_dialogs.h"
#include "files/batch_image_jobs.h"
#include "files/batch_image_workers.h"
#include "files/batch_jobs.h"
#include "shell/ui/widgets.h"
#include "tests/support/fixtures.h"
#include "tests/support/wait.h"

#include <QCheckBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

using namespace tsm;

namespace {

class DialogTest : public ::testing::Test {
protected:
    DialogTest() : settings(dir.filePath("settings.ini"), QSettings::IniFormat) { }

    // Answers the next message box with the given button role once it shows.
    void answer_next_question(QMessageBox::StandardButton button)
    {
        // The question runs its own event loop inside the call under test, so the click has to be
        // queued before that call. The box must carry the given button, because button() returns
        // null for one it does not have.
        QTimer::singleShot(50, [button] {
            for (QWidget* widget : QApplication::topLevelWidgets())
                if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible())
                    box->button(button)->click();
        });
    }

    // Declared ahead of settings, so the folder exists when the ini path is built and is removed
    // only after QSettings has written its last changes.
    QTemporaryDir dir;
    QSettings settings;
};

} // namespace

TEST_F(DialogTest, TheResizeWindowShowsItsDefaultsAndClampsStoredValues)
{
    BatchResizeDialog fresh("/photos/shoot", settings, 10, 0);
    EXPECT_EQ(fresh.output->text(), "/photos/shoot/resized");
    EXPECT_EQ(fresh.max_side->value(), 1920);
    EXPECT_FALSE(fresh.sharpen->isChecked());
    // The amount keeps its default while its checkbox is off; the box governs only whether the
    // field can be edited.
    EXPECT_EQ(fresh.sharpen_amount->value(), 125);
    EXPECT_FALSE(fresh.sharpen_amount->isEnabled());
    EXPECT_TRUE(fresh.unsharp->isChecked());
    EXPECT_DOUBLE_EQ(fresh.unsharp_radius->value(), 0.3);
    EXPECT_EQ(fresh.unsharp_amount->value(), 220);
    EXPECT_EQ(fresh.unsharp_threshold->value(), 4);
    EXPECT_TRUE(fresh.unsharp_radius->isEnabled());
    EXPECT_TRUE(fresh.keep_exif->isChecked());
    EXPECT_FALSE(fresh.scope->selected_button->isEnabled()) << "nothing selected";
    fresh.unsharp->setChecked(false);
    EXPECT_FALSE(fresh.unsharp_threshold->isEnabled());
    fresh.sharpen->setChecked(true);
    EXPECT_TRUE(fresh.sharpen_amount->isEnabled());

    // 50 is below what the field accepts, so the next dialog shows 64 instead of the stored
    // number.
    settings.setValue("batch_resize/max_side", 50);
    BatchResizeDialog stored("/photos/shoot", settings, 10, 2);
    EXPECT_EQ(stored.max_side->value(), 64);

    ShrinkJpegDialog shrink("/photos/shoot", 5, settings, 1);
    EXPECT_EQ(shrink.quality->value(), 85);
    EXPECT_TRUE(shrink.keep_exif->isChecked());
}

TEST_F(DialogTest, StartingStoresTheOptionsAndAsksForTheExpandedFolder)
{
    BatchResizeDialog dialog("/photos", settings, 3, 1);
    QSignalSpy started(&dialog, &BatchImageDialog::startRequested);
    // Spaces alone count as no folder: nothing is requested, the reason goes to the status line,
    // and the same dialog can be started again below.
    dialog.output->setText("   ");
    dialog.scope->all_button->click();
    EXPECT_EQ(started.count(), 0);
    EXPECT_EQ(dialog.status->text(), QString::fromUtf8("Укажите папку для экспорта."));

    // The text is trimmed before the tilde is expanded, so "  ~/out  " becomes the home folder
    // plus "/out".
    dialog.output->setText("  ~/out  ");
    dialog.max_side->setValue(1000);
    // The one selected photo matters here: with none the button is disabled, and click() on a
    // disabled button does nothing.
    dialog.scope->selected_button->click();
    ASSERT_EQ(started.count(), 1);
    const QVariantMap options = started.first().first().toMap();
    EXPECT_EQ(options["output_dir"].toString(), QDir::homePath() + "/out");
    EXPECT_EQ(options["max_side"].toInt(), 1000);
    EXPECT_TRUE(options["selected_only"].toBool());
    EXPECT_EQ(options["unsharp_amount"].toInt(), 220);
    // Starting also writes the options back, including ones the test never touched, such as
    // unsharp.
    EXPECT_EQ(settings.value("batch_resize/max_side").toInt(), 1000);
    EXPECT_TRUE(settings.value("batch_resize/unsharp").toBool());
}

TEST_F(DialogTest, ARunAsksBeforeItStopsAndEndsWithOnlyCloseEnabled)
{
    ShrinkJpegDialog dialog("/photos/shoot", 4, settings, 0);
    dialog.show();
    // From here until set_finished() the inputs and the cancel button stay locked, so the only way
    // out is the question asked on reject() or close().
    dialog.set_running(4);
    EXPECT_FALSE(dialog.cancel_button->isEnabled());
    EXPECT_FALSE(dialog.quality->isEnabled());
    dialog.update_progress(1, 4);
    EXPECT_EQ(dialog.progress->bar->format(), QString::fromUtf8("Сжатие: 1/4"));

    QSignalSpy stop(&dialog, &BatchImageDialog::stopRequested);
    answer_next_question(QMessageBox::No);
    dialog.reject();
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(stop.count(), 0);
    // Yes emits stopRequested once but leaves the window open, since it still has to show the
    // result handed to set_finished().
    answer_next_question(QMessageBox::Yes);
    dialog.close();
    EXPECT_TRUE(dialog.isVisible()) << "a running window refuses to close";
    EXPECT_EQ(stop.count(), 1);
    EXPECT_EQ(dialog.progress->bar->format(), QString::fromUtf8("Останавливаю…"));

    dialog.set_finished("Остановлено. Сэкономлено 0.0 МБ.");
    EXPECT_TRUE(dialog.cancel_button->isEnabled());
    EXPECT_EQ(dialog.cancel_button->text(), QString::fromUtf8("Закрыть"));
    EXPECT_FALSE(dialog.scope->all_button->isEnabled());
    EXPECT_FALSE(dialog.quality->isEnabled());
    // No answer is queued this time, so a question here would leave the test waiting; a finished
    // run closes without one.
    dialog.cancel_button->click();
    EXPECT_FALSE(dialog.isVisible());
}

// ---- the windowless side of the runs ----

TEST(BatchImageJobsTest, OnlyJpgAndJpegFilesAreListedByFoldedName)
{
    QTemporaryDir dir;
    // The names differ in case and extension on purpose: by character code "B" sorts before "a",
    // so only a folded comparison gives a.JPG first. The .jpe file and the folder named sub.jpg
    // must both be left out.
    for (const char* name : { "c.jpe", "B.jpeg", "a.JPG", "d.png" })
        test::write_file(dir.filePath(name), "x");
    QDir(dir.path()).mkdir("sub.jpg");
    EXPECT_EQ(folder_jpeg_paths(dir.path()), (QStringList { dir.filePath("a.JPG"), dir.filePath("B.jpeg") }));
    EXPECT_THROW(folder_jpeg_paths(dir.filePath("missing")), std::runtime_error);
}

TEST(BatchImageJobsTest, ShrinkTotalsCountSavedBytesAndErrors)
{
    struct Case {
        QList<QVariant> results;
        bool whole;
        QString summary;
    };
    // The sizes are picked in units of 1048576 bytes: 2000000 - 1475712 = 524288, which is 0.5,
    // and 3000000 - 1951424 = 1048576, which is 1.0.
    const QVariant saved_half = RecompressResult { "/a/x.jpg", 2000000, 1475712, std::nullopt }.to_variant();
    const QVariant saved_one = RecompressResult { "/a/y.jpg", 3000000, 1951424, std::nullopt }.to_variant();
    const QVariant grew = RecompressResult { "/a/z.jpg", 100, 200, std::nullopt }.to_variant();
    const QVariant broken = RecompressResult { "/a/bad.jpg", 0, 0, QString("not a JPEG") }.to_variant();
    // A job lost with its worker arrives as a PoolJobFailure instead of a result record, and the
    // collector has to take both forms.
    const QVariant lost = QVariant::fromValue(PoolJobFailure { "worker died" });
    // In the second case 1000000 / 1048576 is about 0.95 and is shown as 1.0. In the last one both
    // failures are counted, but only the first is quoted, with the file name stripped of its
    // folder.
    const std::vector<Case> cases {
        { { saved_half, saved_one, grew }, true, "Готово. Сэкономлено 1.5 МБ." },
        { { RecompressResult { "/a/m.jpg", 1000000, 0, std::nullopt }.to_variant() }, true, "Готово. Сэкономлено 1.0 МБ." },
        { { saved_half }, false, "Остановлено. Сэкономлено 0.5 МБ." },
        { { broken, saved_half, lost }, true, "Готово с ошибками (2). Сэкономлено 0.5 МБ. bad.jpg: not a JPEG" },
    };
    for (const Case& c : cases) {
        ShrinkTotals totals;
        for (const QVariant& result : c.results)
            collect_shrink_result(totals, result);
        EXPECT_EQ(shrink_summary(totals, c.whole), c.summary);
    }
}

TEST(BatchImageJobsTest, ResizeSummaryClosesOnlyAWholeCleanRun)
{
    QStringList errors;
    collect_resize_result(errors, ResizeExportResult { "/a/x.CR3", "/o/x.jpg", std::nullopt }.to_variant());
    // An empty answer means there is nothing to tell: the run was whole and had no errors. The
    // same empty error list gives a text once the run was stopped.
    EXPECT_FALSE(resize_summary(errors, true));
    EXPECT_EQ(resize_summary(errors, false), QString::fromUtf8("Экспорт остановлен."));
    collect_resize_result(errors, ResizeExportResult { "/a/y.png", "/o/y.jpg", QString("broken") }.to_variant());
    // Errors take precedence over the stop, so this text names the failed file although the run
    // was not whole.
    EXPECT_EQ(resize_summary(errors, false), QString::fromUtf8("Готово с ошибками (1): y.png: broken"));
}

TEST(BatchImageJobsTest, TargetsAreNumberedAndExistingOnesAsked)
{
    QTemporaryDir dir;
    const QString out = dir.filePath("resized");
    QDir().mkpath(out);
    int questions = 0;
    // Cancels and counts, so an unexpected question shows up both as a missing plan and in the
    // counter.
    const auto never = [&](const QString&) {
        ++questions;
        return ExistingTargetAnswer::Cancel;
    };
    // Scans the folder anew on each call, so files written between two plans are seen by the
    // second.
    const auto existing = [&] { return prepare_resize_output(out).existing_keys; };
    // Both sources map to IMG_1.jpg. A clash inside the run is settled by numbering, and only a
    // file already on disk leads to a question.
    auto targets = resolve_resize_targets({ "/s/IMG_1.CR3", "/s/IMG_1.JPG" }, out, existing(), never);
    ASSERT_TRUE(targets);
    EXPECT_EQ(targets->at(0).second, out + "/IMG_1.jpg");
    EXPECT_EQ(targets->at(1).second, out + "/IMG_1 (2).jpg");
    EXPECT_EQ(questions, 0);

    test::write_file(out + "/IMG_1.jpg", "old");
    test::write_file(out + "/IMG_2.jpg", "old");
    test::write_file(out + "/IMG_1 (2).jpg", "old");
    // Cancel gives up the whole plan, not just the one file.
    EXPECT_FALSE(resolve_resize_targets({ "/s/IMG_1.CR3" }, out, existing(), never));
    targets = resolve_resize_targets({ "/s/IMG_1.CR3" }, out, existing(),
                                     [](const QString&) { return ExistingTargetAnswer::Rename; });
    EXPECT_EQ(targets->at(0).second, out + "/IMG_1 (3).jpg") << "a numbered name that exists is passed over";
    int asked = 0;
    // The first clash is answered for the whole run, so IMG_2.jpg is overwritten without a second
    // question. The last source may not reuse IMG_1.jpg, already planned for the first, and "(2)"
    // exists on disk, so it gets "(3)".
    targets = resolve_resize_targets({ "/s/IMG_1.CR3", "/s/IMG_2.png", "/s/IMG_1.JPG" }, out, existing(), [&](const QString& name) {
        ++asked;
        EXPECT_EQ(name, "IMG_1.jpg");
        return ExistingTargetAnswer::OverwriteAll;
    });
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(targets->at(1).second, out + "/IMG_2.jpg");
    EXPECT_EQ(targets->at(2).second, out + "/IMG_1 (3).jpg") << "a name is never planned twice";
}

TEST(BatchImageJobsTest, TheOutputFolderIsMadeWithItsParentsOrItsFailureNamed)
{
    QTemporaryDir dir;
    const QString out = dir.filePath("a/b/resized");
    ResizeOutput made = prepare_resize_output(out);
    EXPECT_FALSE(made.error);
    EXPECT_TRUE(QFileInfo(out).isDir());
    EXPECT_TRUE(made.existing_keys.isEmpty());
    // The scan has to report folders and hidden entries as well as files, since any of them
    // occupies a name.
    test::write_file(out + "/x.jpg", "old");
    ASSERT_TRUE(QDir(out).mkdir(".hidden"));
    EXPECT_EQ(prepare_resize_output(out).existing_keys, (QSet<QString> { "x.jpg", ".hidden" }));

    // A regular file in the place of a parent folder makes creation fail, and the reason comes
    // back in error instead of as an exception.
    test::write_file(dir.filePath("blocker"), "a file, not a folder");
    made = prepare_resize_output(dir.filePath("blocker/out"));
    ASSERT_TRUE(made.error);
    EXPECT_FALSE(made.error->isEmpty());
}
