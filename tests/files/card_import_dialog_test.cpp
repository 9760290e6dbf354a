/*
 * Runs the card import dialog without showing it, over two fixed cards and a QSettings ini file in
 * a temporary directory. Stored choices go into the settings before make(), because the dialog
 * fills its fields from them when it is built. The tests then change the widgets and call _start()
 * directly, which reads the backup keys from the same settings at that moment. The outcome is read
 * from the status text, the options, the dialog result and the values written back to the
 * settings.
 */
#include "files/card_import_dialog.h"

#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QRadioButton>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using namespace tsm;

class CardImportDialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        settings = std::make_unique<QSettings>(dir.filePath("settings.ini"), QSettings::IniFormat);
    }

    // The second card has an empty label, the case in which its row must show the path instead.
    // The dialog gets a bare pointer to the settings, so the fixture's object has to outlive it.
    std::unique_ptr<CardImportDialog> make()
    {
        return std::make_unique<CardImportDialog>(
            QList<QPair<QString, QString>> { { "/media/EOS_DIGITAL", "EOS_DIGITAL (/media/EOS_DIGITAL)" },
                                             { "/media/card2", QString() } },
            settings.get());
    }

    // The check box is set as the item's widget, not as the item's own check state. The cast gives
    // null for a widget of another type, so callers rely on rows being check boxes.
    QCheckBox* option(CardImportDialog& dialog, int row)
    {
        return qobject_cast<QCheckBox*>(dialog.sources->itemWidget(dialog.sources->item(row)));
    }

    // Declared before settings so that it is destroyed after it: QSettings may still write its
    // file on destruction, and the directory must exist then.
    QTemporaryDir dir;
    std::unique_ptr<QSettings> settings;
};

TEST_F(CardImportDialogTest, OpensWithEveryCardCheckedAndTheStoredChoices)
{
    settings->setValue("card_import/destination", "/photos");
    settings->setValue("card_import/shoot_name", "Wedding");
    settings->setValue("card_import/folder_mode", "name");
    auto dialog = make();
    ASSERT_EQ(dialog->sources->count(), 2);
    EXPECT_TRUE(option(*dialog, 0)->isChecked());
    EXPECT_TRUE(option(*dialog, 1)->isChecked());
    EXPECT_EQ(option(*dialog, 0)->text(), "EOS_DIGITAL (/media/EOS_DIGITAL)");
    EXPECT_EQ(option(*dialog, 1)->text(), "/media/card2");
    // The list is sized by its rows: two cards give 10 + 2 * 32 = 74 pixels.
    EXPECT_EQ(dialog->sources->height(), 10 + 2 * 32);
    EXPECT_EQ(dialog->destination->text(), "/photos");
    // Read-only stops typing but not setText(), which the tests below use to put in a folder.
    EXPECT_TRUE(dialog->destination->isReadOnly());
    EXPECT_TRUE(dialog->name_mode->isChecked());
    EXPECT_TRUE(dialog->shoot_name->isEnabled());
    // The name field must follow the mode as soon as the button changes, without a call to
    // _start().
    dialog->date_mode->setChecked(true);
    EXPECT_FALSE(dialog->shoot_name->isEnabled());
}

// Each case spoils one thing in a setup that has a main folder and both cards checked, then
// expects its own message, no options and a dialog that was not accepted.
TEST_F(CardImportDialogTest, StartRefusesWhatCannotBeImported)
{
    const struct {
        const char* name;
        std::function<void(QSettings&, CardImportDialog&)> arrange;
        // Two blanks must count as no folder, so the text is trimmed before the test for empty.
        QString message;
    } cases[] = {
        { "no main folder", [](QSettings&, CardImportDialog& d) { d.destination->setText("  "); },
          "Укажите основную папку для импорта." },
        { "name mode without a name",
          [](QSettings&, CardImportDialog& d) {
              d.name_mode->setChecked(true);
              d.shoot_name->setText("   ");
          },
          "Введите название съёмки." },
        { "stored name with a path, date mode",
          [](QSettings&, CardImportDialog& d) {
              // The name is checked in date mode too, where it does not name the folder and its
              // field is disabled.
              d.date_mode->setChecked(true);
              d.shoot_name->setText("a/b");
          },
          "Название съёмки не должно содержать путь." },
        { "name is ..",
          [](QSettings&, CardImportDialog& d) {
              // ".." holds no separator, yet as a folder name it would lead to the parent of the
              // main folder.
              d.name_mode->setChecked(true);
              d.shoot_name->setText("..");
          },
          "Название съёмки не должно содержать путь." },
        { "backup without a folder", [](QSettings& s, CardImportDialog&) { s.setValue("card_import/backup_enabled", true); },
          "Укажите папку резервной копии в Настройки → Поведение." },
        { "backup folder is a dot",
          [](QSettings& s, CardImportDialog&) {
              // A backup folder of "." gets the same message as one that is not set at all.
              s.setValue("card_import/backup_enabled", true);
              s.setValue("card_import/backup_destination", ".");
          },
          "Укажите папку резервной копии в Настройки → Поведение." },
        { "no card checked",
          [](QSettings&, CardImportDialog& d) {
              for (int row = 0; row < d.sources->count(); ++row)
                  qobject_cast<QCheckBox*>(d.sources->itemWidget(d.sources->item(row)))->setChecked(false);
          },
          "Выберите хотя бы одну карту памяти." },
        { "backup is the main folder",
          [](QSettings& s, CardImportDialog&) {
              // "/photos/./" and "/photos" differ as strings but are one folder, so the comparison
              // has to work on normalized paths.
              s.setValue("card_import/backup_enabled", true);
              s.setValue("card_import/backup_destination", "/photos/./");
          },
          "Основная и резервная папки должны различаться." },
    };
    for (const auto& c : cases) {
        // The settings object is shared by the whole loop; backup keys left by one case would
        // otherwise change the message of the next.
        settings->clear();
        settings->setValue("card_import/destination", "/photos");
        auto dialog = make();
        // Runs after the dialog is built, so the backup cases pass only if _start() reads those
        // keys itself rather than a copy made at opening.
        c.arrange(*settings, *dialog);
        dialog->_start();
        EXPECT_EQ(dialog->status->text(), c.message) << c.name;
        EXPECT_FALSE(dialog->options) << c.name;
        EXPECT_NE(dialog->result(), QDialog::Accepted) << c.name;
    }
}

TEST_F(CardImportDialogTest, StartReturnsTheOptionsAndRemembersTheChoices)
{
    settings->setValue("card_import/flatten", false);
    settings->setValue("card_import/delete_sources", false);
    settings->setValue("card_import/backup_enabled", true);
    // The blanks and the tilde are both part of the case: the option must come out as the home
    // path plus "/backup".
    settings->setValue("card_import/backup_destination", " ~/backup ");
    auto dialog = make();
    // Stands in for the folder chooser, so no window opens, and checks the title it is given on
    // the way.
    dialog->pick_folder = [](const QString& title, const QString&) {
        EXPECT_EQ(title, "Папка для импорта");
        return QStringLiteral("~/photos");
    };
    dialog->_choose_directory(dialog->destination);
    option(*dialog, 0)->setChecked(false);
    dialog->name_mode->setChecked(true);
    dialog->shoot_name->setText("  Wedding  ");
    dialog->_start();

    // An assertion that ends the test, since the options are dereferenced just below.
    ASSERT_TRUE(dialog->options);
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    const CardImportOptions& options = *dialog->options;
    EXPECT_EQ(options.sources, QStringList { "/media/card2" });
    EXPECT_EQ(options.destination, QDir::homePath() + "/photos");
    EXPECT_EQ(options.folder_mode, "name");
    EXPECT_EQ(options.shoot_name, "Wedding");
    EXPECT_FALSE(options.flatten);
    EXPECT_FALSE(options.delete_sources);
    EXPECT_TRUE(options.backup_enabled);
    EXPECT_EQ(options.backup_destination, QDir::homePath() + "/backup");
    // The cleaned values are stored, not the typed ones: "  Wedding  " comes back without its
    // blanks and "~/photos" with the home path written out.
    EXPECT_EQ(settings->value("card_import/shoot_name").toString(), "Wedding");
    EXPECT_EQ(settings->value("card_import/destination").toString(), QDir::homePath() + "/photos");
    EXPECT_EQ(settings->value("card_import/folder_mode").toString(), "name");
}

} // namespace
