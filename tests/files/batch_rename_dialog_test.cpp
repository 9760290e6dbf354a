// The batch rename window: names built from templates, the checks of the preview, the plan it
// hands over and the settings it keeps.
#include "files/batch_rename_dialog.h"
#include "shell/ui/widgets.h"
#include "viewer/comment_editors.h"

#include "tests/support/fixtures.h"

#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <gtest/gtest.h>

namespace tsm {
namespace {

// Gives a photo the one detail the date tokens need: the capture time as ISO text under
// "original_datetime". The text is passed on unchecked, so a row can also feed in a value that is
// no date, as "yesterday" does.
QVariantMap taken_at(const QString& iso)
{
    return { { "original_datetime", iso } };
}

// Through the window itself: the template field and the counter start make the shown name, or
// the placeholder with the reason in the validation line.
TEST(BatchRenameNames, TheDialogBuildsTheNamesOfTheTable)
{
    // The file name serves twice, as the path handed to the dialog and as the key of its details.
    // A row expects either a name or a message, never both.
    struct Row {
        const char* name_template;
        int start;
        const char* file;
        QVariantMap detail;
        QString expected;  // the name, or the message
    };
    const QVariantMap may = taken_at("2024-05-31T14:03:09");
    // The counter width is a minimum: with ":04" a start of 1 gives 0001 while 10000 keeps its
    // five digits, and ":0" leaves 7 as it is. An offset in the capture time does not shift it, so
    // 14:03:09+03:00 still gives 14-03-09. An unknown token such as {foo} stays in the name as
    // plain text.
    const QList<Row> rows {
        { "IMG_{counter:04}", 1, "a.jpg", {}, "IMG_0001.jpg" },
        { "IMG_{counter:04}", 10000, "a.CR3", {}, "IMG_10000.CR3" },
        { "{counter:2}", 1, "a.jpg", {}, "01.jpg" },
        { "{counter}", 12, "a.jpg", {}, "12.jpg" },
        { "{counter:0}", 7, "a.jpg", {}, "7.jpg" },
        { "{year}{month}{day}", 1, "a.jpg", may, "20240531.jpg" },
        { "{date}_{time}", 1, "a.jpg", may, "2024-05-31_14-03-09.jpg" },
        { "{datetime}", 1, "a.jpg", may, "2024-05-31_14-03-09.jpg" },
        { "{hour}{minute}{second}", 1, "a.jpg", may, "140309.jpg" },
        { "{time}", 1, "a.jpg", taken_at("2024-05-31T14:03:09+03:00"), "14-03-09.jpg" },
        { "{date}", 1, "a.jpg", {}, "У файла «a.jpg» нет даты и времени съёмки в EXIF." },
        { "{date}", 1, "a.jpg", taken_at("yesterday"), "У файла «a.jpg» нет даты и времени съёмки в EXIF." },
        { "{foo}_{counter}", 1, "a.jpg", {}, "{foo}_1.jpg" },
        { "a:b/c", 1, "a.jpg", {}, "a_b_c.jpg" },
        { "  x. . ", 1, "a.jpg", {}, "x.jpg" },
        { "con", 1, "a.jpg", {}, "Шаблон создаёт зарезервированное имя Windows." },
        { "LPT9", 1, "a.NEF", {}, "Шаблон создаёт зарезервированное имя Windows." },
        // An empty stem would hide the photo as ".jpg"; a leading dot would hide it too.
        { "", 1, "a.jpg", {}, "Шаблон не создаёт корректное имя файла." },
        { "...", 1, "a.jpg", {}, "Шаблон не создаёт корректное имя файла." },
        { ".hidden", 1, "a.jpg", {}, "Шаблон не создаёт корректное имя файла." },
    };
    QTemporaryDir folder;
    QTemporaryDir config;
    // An ini file in a temporary folder keeps the user's own settings out of the test. QSettings
    // may still write when it is destroyed, so the folder is declared first and outlives it.
    QSettings settings(config.filePath("settings.ini"), QSettings::IniFormat);
    for (const Row& row : rows) {
        // Details are keyed by the bare file name although the dialog receives full paths. No
        // photo is written to disk: names come from paths and details alone.
        const QHash<QString, QVariantMap> details { { row.file, row.detail } };
        BatchRenameDialog dialog({ folder.filePath(row.file) }, details, settings, std::nullopt);
        dialog.template_edit->setText(row.name_template);
        dialog.counter_start->setValue(row.start);
        // Edits refresh the lists only after a timer delay, so the preview is brought up to date
        // by hand before it is read.
        dialog._update_preview();
        const QString shown = dialog.new_list->item(0)->text();
        // A dash in the new name column means that no name could be made, and the reason then
        // stands in the validation line. One comparison thus covers both kinds of row.
        EXPECT_EQ(shown == "—" ? dialog.validation->text() : shown, row.expected) << row.name_template;
        EXPECT_EQ(dialog.scope_buttons->all_button->isEnabled(), shown != "—") << row.name_template;
    }
    // Positions count from the counter start within the scope.
    EXPECT_EQ(build_rename_name("IMG_{counter:04}", 1, 9999, "a.jpg", {}).name, "IMG_10000.jpg");
}

TEST(BatchRenameNames, PreviewFindsDuplicatesAndTakenNames)
{
    // All three dates fall in 2024, so {year} gives the same stem throughout and only the
    // extension can keep two names apart.
    const QHash<QString, QVariantMap> details { { "a.jpg", taken_at("2024-01-02T03:04:05") },
                                                { "b.jpg", taken_at("2024-06-02T03:04:05") },
                                                { "b.CR3", taken_at("2024-06-02T03:04:05") } };
    const RenamePreview jpegs = build_rename_preview({ "/f/a.jpg", "/f/b.jpg" }, details, "IMG_{year}", 1, {});
    EXPECT_EQ(jpegs.messages, QStringList { "Шаблон создаёт одинаковые имена файлов." });
    EXPECT_TRUE(jpegs.plan.isEmpty());

    // The same stem is no clash when the extensions differ: IMG_2024.CR3 and IMG_2024.jpg are two
    // files, so a raw and JPEG pair keeps a common stem.
    const RenamePreview pair = build_rename_preview({ "/f/b.CR3", "/f/b.jpg" }, details, "IMG_{year}", 1, {});
    EXPECT_TRUE(pair.messages.isEmpty());
    EXPECT_EQ(pair.plan, (RenamePlan { { "b.CR3", "IMG_2024.CR3" }, { "b.jpg", "IMG_2024.jpg" } }));

    // The last argument lists the names present in the folder. other.jpg is among them but outside
    // the scope, so no rename of this plan would free the name.
    const RenamePreview taken = build_rename_preview({ "/f/a.jpg" }, details, "other", 1, { "a.jpg", "other.jpg" });
    EXPECT_EQ(taken.messages, QStringList { "Файл «other.jpg» уже существует в папке." });

    // A swap of two names of the scope passes: the rename goes through temporaries.
    const RenamePreview swap = build_rename_preview({ "/f/2.jpg", "/f/1.jpg" }, {}, "{counter}", 1, { "1.jpg", "2.jpg" });
    // The scope lists 2.jpg first, so counting from 1 turns 2.jpg into 1.jpg and 1.jpg into 2.jpg.
    // Both targets exist, but their holders move away in the same plan.
    EXPECT_TRUE(swap.messages.isEmpty());
    EXPECT_EQ(swap.changed, 2);

    // A photo keeping its name and another taking it are duplicates.
    const RenamePreview keep = build_rename_preview({ "/f/1.jpg", "/f/x.jpg" }, {}, "1", 1, {});
    EXPECT_EQ(keep.messages, QStringList { "Шаблон создаёт одинаковые имена файлов." });
}

// Each test gets a fresh fixture, hence its own settings file. The order of the members matters:
// settings takes its path from config and must be destroyed before it.
class BatchRenameDialogTest : public ::testing::Test {
protected:
    // Returns paths only and creates no files. Numbers are padded to three digits, so photos(3)
    // gives p000.jpg, p001.jpg and p002.jpg.
    QStringList photos(int count) const
    {
        QStringList list;
        for (int i = 0; i < count; ++i)
            list.append(folder.filePath(QStringLiteral("p%1.jpg").arg(i, 3, 10, QLatin1Char('0'))));
        return list;
    }
    QTemporaryDir folder;
    QTemporaryDir config;
    QSettings settings { config.filePath("settings.ini"), QSettings::IniFormat };
    QHash<QString, QVariantMap> details;
};

TEST_F(BatchRenameDialogTest, DefaultTemplateNamesAllPhotosWithThreeHundredRowsShown)
{
    BatchRenameDialog dialog(photos(301), details, settings, std::nullopt);
    EXPECT_EQ(dialog.template_edit->text(), "IMG_{counter:04}");
    // 301 photos are one more than the lists show: 300 rows of names and a last row that counts
    // the remaining one.
    ASSERT_EQ(dialog.new_list->count(), 301);
    EXPECT_EQ(dialog.new_list->item(0)->text(), "IMG_0001.jpg");
    EXPECT_EQ(dialog.new_list->item(299)->text(), "IMG_0300.jpg");
    EXPECT_EQ(dialog.old_list->item(300)->text(), "… ещё 1 файлов");
    EXPECT_EQ(dialog.new_list->item(300)->text(), "… ещё 1 новых имён");
    // The cut applies to the display alone; the plan still covers the photo behind the summary
    // row.
    EXPECT_EQ(dialog.plan().size(), 301);
    EXPECT_EQ(dialog.validation->text(), "Будет переименовано: 301 из 301");
    EXPECT_FALSE(dialog.validation->property("invalid").toBool());
    EXPECT_TRUE(dialog.scope_buttons->all_button->isEnabled());
    EXPECT_FALSE(dialog.scope_buttons->selected_button->isEnabled());
    EXPECT_EQ(dialog.token_hint->text().contains("из файла"), false);
}

TEST_F(BatchRenameDialogTest, TokensAndCounterEditsRefreshAfterTheDelay)
{
    BatchRenameDialog dialog(photos(2), details, settings, std::nullopt);
    dialog.template_edit->setText("x_");
    // The token goes in at the cursor, here behind "x_". The digits are set before the click
    // because the button writes the current width into the token, giving {counter:02}.
    dialog.template_edit->setCursorPosition(2);
    dialog.counter_digits->setValue(2);
    dialog.counter_start->setValue(5);
    ASSERT_TRUE(dialog.preview_timer->isActive());
    const auto counter = dialog.findChildren<QToolButton*>("batchRenameToken").first();
    EXPECT_EQ(counter->text(), "Счётчик");
    counter->click();
    EXPECT_EQ(dialog.template_edit->text(), "x_{counter:02}");
    // Waiting runs the event loop, without which the timer could not fire. Ten seconds is the
    // upper limit, not a fixed delay.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog.preview_timer->isActive(); }, 10000));
    EXPECT_EQ(dialog.new_list->item(0)->text(), "x_05.jpg");
    EXPECT_EQ(dialog.new_list->item(1)->text(), "x_06.jpg");
}

TEST_F(BatchRenameDialogTest, InvalidSelectedPlanEmitsNothingAndShowsTheSelection)
{
    const QStringList all = photos(3);
    // Only the first photo has a date, so a {date} template fails for the whole folder and for the
    // selection of the other two.
    details.insert("p000.jpg", taken_at("2024-05-31T14:03:09"));
    // Stored before the dialog is built, because the dialog takes its template from the settings.
    settings.setValue("batch_rename/template", "{date}_{counter}");
    BatchRenameDialog dialog(all, details, settings, QStringList { all[1], all[2] });
    EXPECT_FALSE(dialog.scope_buttons->all_button->isEnabled());
    QSignalSpy requested(&dialog, &BatchRenameDialog::renameRequested);
    // The button is forced on and the request called directly, so the refusal has to come from the
    // check of the plan and not from a disabled button.
    dialog.scope_buttons->selected_button->setEnabled(true);
    dialog._request_rename(true);
    EXPECT_EQ(requested.count(), 0);
    EXPECT_EQ(dialog.shown_scope(), (QStringList { all[1], all[2] }));
    EXPECT_EQ(dialog.old_list->item(0)->text(), "p001.jpg");
    EXPECT_EQ(dialog.new_list->item(0)->text(), "—");
    EXPECT_EQ(dialog.validation->text(), "У файла «p001.jpg» нет даты и времени съёмки в EXIF.");
    EXPECT_TRUE(dialog.validation->property("invalid").toBool());
}

TEST_F(BatchRenameDialogTest, ASelectedScopeCountsFromTheStartAndIsHandedOver)
{
    const QStringList all = photos(3);
    BatchRenameDialog dialog(all, details, settings, QStringList { all[2] });
    QSignalSpy requested(&dialog, &BatchRenameDialog::renameRequested);
    // The counter runs over the scope and not over the folder: the third photo, selected alone,
    // becomes IMG_0001.jpg and not IMG_0003.jpg.
    dialog.scope_buttons->selected_button->click();
    ASSERT_EQ(requested.count(), 1);
    EXPECT_EQ(requested.first().first().value<RenamePlan>(), (RenamePlan { { "p002.jpg", "IMG_0001.jpg" } }));
}

TEST_F(BatchRenameDialogTest, RunningStatesAndSettingsOnlyOnAccept)
{
    settings.setValue("batch_rename/template", "keep_{counter}");
    {
        // The inner block destroys the rejected dialog before the settings are read, so a write on
        // closing would be noticed as well.
        BatchRenameDialog dialog(photos(2), details, settings, std::nullopt);
        dialog.template_edit->setText("changed_{counter}");
        dialog.reject();
    }
    EXPECT_EQ(settings.value("batch_rename/template").toString(), "keep_{counter}");

    BatchRenameDialog dialog(photos(2), details, settings, std::nullopt);
    dialog.set_renaming(2);
    EXPECT_TRUE(dialog.renaming());
    EXPECT_FALSE(dialog.template_edit->isEnabled());
    EXPECT_FALSE(dialog.cancel_button->isEnabled());
    EXPECT_FALSE(dialog.scope_buttons->all_button->isEnabled());
    // QProgressBar replaces %m with its maximum, while the number of finished steps is part of the
    // format text.
    EXPECT_EQ(dialog.progress->bar->format(), "Переименование: 0/%m");
    dialog.update_rename_progress(1, 2);
    EXPECT_EQ(dialog.progress->bar->value(), 1);
    // A failure unlocks the window and puts its message in the validation line. The template is
    // still valid, so the rename can be requested again.
    dialog.rename_failed("Не удалось переименовать файлы: x");
    EXPECT_FALSE(dialog.renaming());
    EXPECT_TRUE(dialog.template_edit->isEnabled());
    EXPECT_EQ(dialog.validation->text(), "Не удалось переименовать файлы: x");
    EXPECT_TRUE(dialog.scope_buttons->all_button->isEnabled());
    dialog.template_edit->setText("new_{counter}");
    dialog.counter_start->setValue(3);
    dialog.accept();
    EXPECT_EQ(settings.value("batch_rename/template").toString(), "new_{counter}");
    EXPECT_EQ(settings.value("batch_rename/counter_start").toInt(), 3);
    // The digits were not edited, so accepting stores the default width of 4 along with the two
    // changed values.
    EXPECT_EQ(settings.value("batch_rename/counter_digits").toInt(), 4);
}

} // namespace
} // namespace tsm
