/*
 * Drives the settings and help dialogs against a temporary INI file and checks both what the
 * controls show and what reaches the disk. The settings tests fill the store, build a dialog on
 * it, change its public controls and then call save() or click a button, without running the
 * dialog modally. Message boxes opened on the way are answered by a timer-driven helper, which has
 * to exist before the call that opens them. Where file bytes are compared, the store is synced or
 * destroyed first, because QSettings may hold changes back in memory.
 */
#include "shell/app/dialogs.h"

#include "shell/ui/hotkeys.h"
#include "tests/support/wait.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

// Answers every message box that opens while it lives, remembering titles and texts.
class MessageBoxAnswerer : public QObject {
public:
    // With the default NoButton, each box gets its own default button pressed, or its first button
    // if it has no default.
    explicit MessageBoxAnswerer(QMessageBox::StandardButton answer = QMessageBox::NoButton) : answer_(answer)
    {
        // A modal box blocks the test inside its own event loop, but timers still fire there, so
        // polling can reach the box and close it. Ticks come every 10 ms and need a running event
        // loop.
        connect(&poll_, &QTimer::timeout, this, &MessageBoxAnswerer::look);
        poll_.start(10);
    }
    // Grows in step with texts: entry i of both lists belongs to the same box, in the order the
    // boxes were answered.
    QStringList titles;
    QStringList texts;

private:
    void look()
    {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            // Top-level widgets include the dialog under test and boxes that are closed but not
            // yet destroyed; the visibility check keeps an answered box from being recorded again.
            if (!box || !box->isVisible())
                continue;
            titles.append(box->windowTitle());
            texts.append(box->text());
            // button() gives null when the box doesn't offer the requested answer, and the choice
            // then falls back to the default button so that the box still closes.
            QAbstractButton* button = answer_ != QMessageBox::NoButton ? box->button(answer_) : nullptr;
            if (!button)
                button = box->defaultButton() ? static_cast<QAbstractButton*>(box->defaultButton()) : box->buttons().first();
            button->click();
        }
    }
    QMessageBox::StandardButton answer_;
    QTimer poll_;
};

// Each test gets its own fixture object and so a new folder, which is removed with the object;
// stored values can't leak from one test to the next.
class SettingsDialogTest : public testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp() keeps the test body from running, so no test works with a
        // path in a folder that wasn't created.
        ASSERT_TRUE(folder.isValid());
        path = folder.filePath("tsmaro.ini");
    }

    // Every call opens another QSettings on the same file. The caller owns it, and destroying it
    // writes out pending changes.
    std::unique_ptr<QSettings> open_settings() { return std::make_unique<QSettings>(path, QSettings::IniFormat); }

    // Reads the file past QSettings, so changes that are still pending in a store are not seen
    // here.
    QByteArray file_bytes() const
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Stores some values the way an earlier run did.
    void seed()
    {
        auto settings = open_settings();
        // The seeded values cover different kinds of state: a switched-off flag, a path that
        // saving normalises, a shortcut deliberately left empty, a language, and a JSON list with
        // one account.
        settings->setValue("restore_workspaces", false);
        settings->setValue("card_import/backup_destination", ".");
        settings->setValue("hotkeys/comment", "");
        settings->setValue("interface/language", "de");
        settings->setValue("yandex_disk/accounts", R"([{"id":"a1","title":"Work disk"}])");
        // Makes sure the values are on disk before a test takes its byte snapshot.
        settings->sync();
    }

    QTemporaryDir folder;
    QString path;
};

TEST_F(SettingsDialogTest, CancelLeavesTheFileByteForByte)
{
    seed();
    const QByteArray before = file_bytes();
    auto settings = open_settings();
    {
        // The dialog gets a raw pointer to the store, so the inner block ends its life before the
        // store is reset below.
        tsm::SettingsDialog dialog(settings.get(), {});
        dialog.check_boxes.value("restore_workspaces")->setChecked(true);
        dialog.check_boxes.value("updates/auto_check")->setChecked(false);
        dialog.hotkey_editors.value("full_view")->setKeySequence(QKeySequence("Ctrl+F"));
        dialog.language_combo->setCurrentIndex(dialog.language_combo->findData("zh"));
        dialog.cancel_button->click();
        EXPECT_EQ(dialog.result(), QDialog::Rejected);
    }
    // Destroying the store flushes anything the dialog had put into it; without this a stray write
    // could still be in memory and escape the comparison.
    settings.reset();
    EXPECT_EQ(file_bytes(), before);
}

TEST_F(SettingsDialogTest, UnchangedOkWritesNothingAndAChangeWritesOnlyItsKey)
{
    seed();
    {
        // Normalising the stored "." is the one write an untouched dialog makes: first once.
        auto settings = open_settings();
        tsm::SettingsDialog dialog(settings.get(), {});
        // The stored "." already appears as an empty field, and saving then puts that empty value
        // into the file.
        EXPECT_EQ(dialog.backup_destination->text(), "");
        ASSERT_TRUE(dialog.save());
    }
    EXPECT_EQ(open_settings()->value("card_import/backup_destination").toString(), "");
    // The snapshot is taken after the normalising save, so the second untouched save has nothing
    // left to change.
    const QByteArray before = file_bytes();
    const QStringList keys_before = open_settings()->allKeys();
    {
        auto settings = open_settings();
        tsm::SettingsDialog dialog(settings.get(), {});
        ASSERT_TRUE(dialog.save());
    }
    EXPECT_EQ(file_bytes(), before);
    {
        auto settings = open_settings();
        tsm::SettingsDialog dialog(settings.get(), {});
        dialog.check_boxes.value("telemetry/disable_usage_statistics")->setChecked(true);
        dialog.hotkey_editors.value("refresh")->setKeySequence(QKeySequence("Ctrl+Shift+R"));
        ASSERT_TRUE(dialog.save());
    }
    auto settings = open_settings();
    QStringList added = settings->allKeys();
    // Taking the old keys away leaves only those the last save added. An untouched setting written
    // with its default would appear here and fail the comparison.
    for (const QString& key : keys_before)
        added.removeAll(key);
    added.sort();
    EXPECT_EQ(added, (QStringList{"hotkeys/refresh", "telemetry/disable_usage_statistics"}));
    EXPECT_EQ(settings->value("hotkeys/refresh").toString(), "Ctrl+Shift+R");
    EXPECT_TRUE(settings->value("telemetry/disable_usage_statistics").toBool());
    EXPECT_FALSE(settings->value("restore_workspaces").toBool());
    // An empty stored shortcut means unassigned and has to survive saves that change other
    // shortcuts.
    EXPECT_EQ(settings->value("hotkeys/comment").toString(), "");
}

TEST_F(SettingsDialogTest, ShortcutsAreRefusedForDuplicatesAndBareNavigationKeys)
{
    auto settings = open_settings();
    tsm::SettingsDialog dialog(settings.get(), {});
    struct Case {
        const char* action;
        QKeySequence sequence;
        QString warning;  // empty: accepted
    };
    // F is the default of full_view, so giving it to grid is a duplicate. Up and keypad Enter are
    // refused when bare, and the keypad modifier doesn't exempt Enter. Ctrl+Up passes because of
    // its modifier, and an empty sequence simply clears the action.
    for (const Case& c : {
             Case{"grid", QKeySequence("F"), "Сочетание F уже назначено действию «Полный просмотр»."},
             Case{"refresh", QKeySequence(Qt::Key_Up), "Стрелки, Enter и Esc нельзя назначать на другие действия."},
             Case{"refresh", QKeySequence(Qt::KeypadModifier | Qt::Key_Enter),
                  "Стрелки, Enter и Esc нельзя назначать на другие действия."},
             Case{"refresh", QKeySequence("Ctrl+Up"), ""},
             Case{"full_view", QKeySequence(), ""},
         }) {
        dialog.hotkey_editors.value(c.action)->setKeySequence(c.sequence);
        // Has to be alive before save(), which would otherwise wait on its warning with nobody to
        // answer it. A new one for each case also starts with empty lists.
        MessageBoxAnswerer answerer;
        const bool saved = dialog.save();
        EXPECT_EQ(saved, c.warning.isEmpty()) << c.action;
        EXPECT_EQ(answerer.texts, c.warning.isEmpty() ? QStringList() : QStringList{c.warning}) << c.action;
        if (!c.warning.isEmpty()) {
            EXPECT_EQ(answerer.titles, QStringList{"Горячие клавиши"});
        }
        // The same dialog serves all cases, so the editor goes back to its default; grid left on
        // F, for example, would make the next save fail for the wrong reason.
        dialog.hotkey_editors.value(c.action)->setKeySequence(tsm::hotkey_default(c.action));
    }
}

TEST_F(SettingsDialogTest, RefusedSaveWritesNothing)
{
    seed();
    const QByteArray before = file_bytes();
    auto settings = open_settings();
    {
        tsm::SettingsDialog dialog(settings.get(), {});
        // This change is valid by itself. It must stay unwritten too, because one refused shortcut
        // rejects the whole save.
        dialog.check_boxes.value("restore_workspaces")->setChecked(true);
        dialog.hotkey_editors.value("grid")->setKeySequence(QKeySequence("F"));
        MessageBoxAnswerer answerer;
        EXPECT_FALSE(dialog.save());
    }
    settings.reset();
    EXPECT_EQ(file_bytes(), before);
}

TEST_F(SettingsDialogTest, DigitSwitchAndDefaults)
{
    auto settings = open_settings();
    settings->setValue("hotkeys/rating_3", "Ctrl+3");
    tsm::SettingsDialog dialog(settings.get(), {});
    // Portable text keeps the expected strings independent of the platform and the interface
    // language.
    const auto keys = [&](const QString& id) {
        return dialog.hotkey_editors.value(id)->keySequence().toString(QKeySequence::PortableText);
    };
    EXPECT_EQ(keys("rating_3"), "Ctrl+3");
    // Switching on gives ratings Shift with the digit and colours the bare digit. Switching off
    // sets the plain layout, not the earlier custom keys: rating_3 goes from Ctrl+3 to 3.
    // Shortcuts outside the two groups, such as refresh, keep their edits.
    dialog.swap_rating_and_color->setChecked(true);
    EXPECT_EQ(keys("rating_0"), "Shift+0");
    EXPECT_EQ(keys("color_5"), "5");
    dialog.hotkey_editors.value("refresh")->setKeySequence(QKeySequence("F5"));
    dialog.swap_rating_and_color->setChecked(false);
    EXPECT_EQ(keys("rating_3"), "3");
    EXPECT_EQ(keys("color_3"), "Shift+3");
    EXPECT_EQ(keys("refresh"), "F5");

    // Turned on again so that restoring the defaults has both the switch and the digit keys to
    // undo, along with the F5 set above.
    dialog.swap_rating_and_color->setChecked(true);
    dialog.restore_default_hotkeys->click();
    EXPECT_FALSE(dialog.swap_rating_and_color->isChecked());
    for (const tsm::HotkeyDefault& action : tsm::HOTKEY_DEFAULTS())
        EXPECT_EQ(dialog.hotkey_editors.value(action.id)->keySequence(), action.sequence) << action.id.toStdString();
}

TEST_F(SettingsDialogTest, ControlsStartFromTheStore)
{
    seed();
    auto settings = open_settings();
    settings->setValue("editor/executable", "/usr/bin/gimp");
    // A stored 7 is not shown as it is: the combo must come up on the entry whose data is 1.
    settings->setValue("color_management/intent", 7);
    tsm::SettingsDialog dialog(settings.get(), {});
    // isVisible() is false for children of a window that hasn't been shown, so the visibility
    // checks need this call.
    dialog.show();
    EXPECT_TRUE(dialog.custom_editor_choice->isChecked());
    EXPECT_TRUE(dialog.custom_editor_controls->isVisible());
    EXPECT_EQ(dialog.intent_combo->currentData().toInt(), 1);
    EXPECT_EQ(dialog.language_at_opening(), "de");
    EXPECT_EQ(dialog.cloud_accounts->count(), 1);
    EXPECT_EQ(dialog.cloud_accounts->item(0)->text(), "Work disk");
    EXPECT_FALSE(dialog.add_cloud_button->isEnabled());
    // Linux has no Explorer verbs; the default-viewer card stands in.
    EXPECT_EQ(dialog.explorer_card, nullptr);
    EXPECT_TRUE(dialog.default_viewer_card->isVisible());
    // The destination field follows the backup check box at once, without a save.
    EXPECT_FALSE(dialog.backup_destination->isEnabled());
    dialog.check_boxes.value("card_import/backup_enabled")->setChecked(true);
    EXPECT_TRUE(dialog.backup_destination->isEnabled());

    dialog.check_boxes.value("color_management/enabled")->setChecked(false);
    EXPECT_EQ(dialog.color_status->text(), "Коррекция под монитор выключена.");
    EXPECT_FALSE(dialog.intent_combo->isEnabled());
    EXPECT_FALSE(dialog.choose_profile_button->isEnabled());

    // The editor choice is read when a dialog is built, so a second dialog is needed to see the
    // state without a stored executable.
    settings->remove("editor/executable");
    tsm::SettingsDialog fresh(settings.get(), {});
    fresh.show();
    EXPECT_TRUE(fresh.photoshop_choice->isChecked());
    EXPECT_FALSE(fresh.custom_editor_controls->isVisible());
}

TEST_F(SettingsDialogTest, LanguageChangeAnnouncesTheRestartOnlyWhenItChanged)
{
    auto settings = open_settings();
    // The dialog presents a stored "fr" as "system". Saving without touching the combo must not
    // count that as a language change, so no box may appear.
    settings->setValue("interface/language", "fr");
    {
        tsm::SettingsDialog dialog(settings.get(), {});
        EXPECT_EQ(dialog.selected_language(), "system");
        MessageBoxAnswerer answerer;
        ASSERT_TRUE(dialog.save());
        EXPECT_TRUE(answerer.texts.isEmpty());
    }
    tsm::SettingsDialog dialog(settings.get(), {});
    dialog.language_combo->setCurrentIndex(dialog.language_combo->findData("zh"));
    MessageBoxAnswerer answerer;
    ASSERT_TRUE(dialog.save());
    EXPECT_EQ(answerer.texts, QStringList{"Новый язык применится после перезапуска приложения."});
    EXPECT_EQ(settings->value("interface/language").toString(), "zh");
}

TEST_F(SettingsDialogTest, CacheSizeAndClearing)
{
    auto settings = open_settings();
    // The callbacks capture these locals by reference; they are declared before the dialog and so
    // outlive it.
    qint64 size = 1536;
    int clears = 0;
    tsm::SettingsDialogCallbacks callbacks;
    callbacks.cache_size = [&size] { return size; };
    callbacks.clear_caches = [&] {
        ++clears;
        size = 0;
    };
    tsm::SettingsDialog dialog(settings.get(), std::move(callbacks));
    // 1536 bytes divided by 1024 give the 1.5 in the label.
    TSM_TRY_COMPARE(dialog.cache_size_label->text(), QString("Размер: 1.5 КБ"), 5000);
    {
        // Cancelling the confirmation must leave the clearing callback uncalled, which the counter
        // shows.
        MessageBoxAnswerer cancel(QMessageBox::Cancel);
        dialog.clear_cache_button->click();
    }
    EXPECT_EQ(clears, 0);
    {
        MessageBoxAnswerer yes(QMessageBox::Yes);
        dialog.clear_cache_button->click();
        EXPECT_EQ(yes.texts, QStringList{"Удалить все миниатюры и результаты анализа?"});
    }
    EXPECT_EQ(clears, 1);
    // The callback set the size to 0, so the label can only reach this text if the dialog asks for
    // the size again after clearing.
    TSM_TRY_COMPARE(dialog.cache_size_label->text(), QString("Размер: 0 Б"), 5000);
}

TEST(SizeText, UnitsUpToGigabytes)
{
    // Units step by 1024: 1023 stays in bytes without a decimal, and 3 << 20 is exactly 3.0 of the
    // megabyte unit. Gigabytes are the largest unit, so 5 << 40 becomes 5 * 1024 = 5120.0 of them.
    for (const auto& [bytes, text] : std::vector<std::pair<qint64, QString>>{
             {0, "0 Б"}, {1023, "1023 Б"}, {1536, "1.5 КБ"}, {5LL << 40, "5120.0 ГБ"}, {3 << 20, "3.0 МБ"}})
        EXPECT_EQ(tsm::format_size(bytes), text) << bytes;
}

TEST(HelpDialogTest, ListsCurrentAndFixedShortcuts)
{
    QTemporaryDir folder;
    QSettings settings(folder.filePath("s.ini"), QSettings::IniFormat);
    // One shortcut is cleared and one changed, while full_view has no stored value; together they
    // cover the unassigned text, a stored key and the default.
    settings.setValue("hotkeys/comment", "");
    settings.setValue("hotkeys/refresh", "F5");
    tsm::HelpDialog dialog(settings);
    const int configurable = int(tsm::HOTKEY_DEFAULTS().size());
    ASSERT_EQ(dialog.table->rowCount(), configurable + int(tsm::FIXED_HOTKEYS().size()));
    // Finds a row by the label in its first column, so the checks don't depend on the order of the
    // configurable actions; gives -1 if there is none.
    const auto row_of = [&](const QString& label) {
        for (int row = 0; row < dialog.table->rowCount(); ++row) {
            if (dialog.table->item(row, 0)->text() == label)
                return row;
        }
        return -1;
    };
    EXPECT_EQ(dialog.table->item(row_of("Комментарий"), 1)->text(), "Не назначено");
    EXPECT_EQ(dialog.table->item(row_of("Обновить"), 1)->text(), "F5");
    EXPECT_EQ(dialog.table->item(row_of("Полный просмотр"), 1)->text(), "F");
    // Fixed shortcuts follow the configurable ones, so the count of the latter is also the index
    // of the first fixed row.
    EXPECT_EQ(dialog.table->item(configurable, 0)->text(), "Следующая вкладка");
    EXPECT_EQ(dialog.table->selectionMode(), QAbstractItemView::NoSelection);
}

} // namespace
