#pragma once

#include <QDialog>
#include <QMap>
#include <QString>
#include <QVariant>
#include <functional>
#include <memory>
#include <vector>

class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QKeySequenceEdit;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;
class QSettings;
class QTabWidget;
class QTableWidget;
class QWidget;

// The settings dialog and the shortcut help. The settings dialog reads every value when it opens
// and writes on "Готово" only the keys whose value differs from what the store held, so "Отмена"
// and an unchanged "Готово" leave the settings file as it was. Actions that take effect at once
// (cache clearing, cloud accounts, the file manager's integration) are not undone by "Отмена".
// Thread contract: GUI thread.
namespace tsm {

class ThreadPoolExecutor;

// What the dialog asks of its owner; every member may be empty.
struct SettingsDialogCallbacks {
    // The code-replacement editor of the marks subsystem and its commit of a half-typed row
    // (false refuses the save; the editor shows its own message). No page: no tab.
    std::function<QWidget*(QWidget* parent)> code_replacements_page;
    std::function<bool()> commit_pending_code;
    std::function<void()> check_for_updates;
    std::function<qint64()> cache_size;
    std::function<void()> clear_caches;
    // Connects a new Yandex Disk account; true when one was added.
    std::function<bool()> connect_yandex_disk;
    std::function<void(const QString& account_id)> remove_yandex_disk;
    // Opens the error-log dialog; defaults to the program's own.
    std::function<void(QWidget* parent)> show_error_log;
};

// "0 Б", "1023 Б", "1.5 КБ", … up to "ГБ".
QString format_size(qint64 bytes);

class SettingsDialog : public QDialog {
    Q_OBJECT
public:
    SettingsDialog(QSettings* settings, SettingsDialogCallbacks callbacks, QWidget* parent = nullptr);
    ~SettingsDialog() override;

    // "Готово": validates the shortcuts and writes what changed; false leaves the dialog open.
    bool save();

    // The language selected when the dialog opened, and now.
    QString language_at_opening() const { return language_at_opening_; }
    QString selected_language() const;

    QTabWidget* tabs = nullptr;
    QPushButton* ok_button = nullptr;
    QPushButton* cancel_button = nullptr;
    QMap<QString, QCheckBox*> check_boxes;       // by settings key
    QMap<QString, QKeySequenceEdit*> hotkey_editors;  // by action id
    QCheckBox* swap_rating_and_color = nullptr;
    QPushButton* restore_default_hotkeys = nullptr;
    QLineEdit* backup_destination = nullptr;
    QAbstractButton* backup_browse = nullptr;
    QRadioButton* photoshop_choice = nullptr;
    QRadioButton* custom_editor_choice = nullptr;
    QWidget* custom_editor_controls = nullptr;
    QLineEdit* editor_executable = nullptr;
    QLineEdit* second_editor_executable = nullptr;
    QLabel* cache_size_label = nullptr;
    QPushButton* clear_cache_button = nullptr;
    QWidget* explorer_card = nullptr;
    QWidget* default_viewer_card = nullptr;
    QPushButton* default_viewer_button = nullptr;
    QListWidget* cloud_accounts = nullptr;
    QPushButton* add_cloud_button = nullptr;
    QPushButton* remove_cloud_button = nullptr;
    QComboBox* language_combo = nullptr;
    QComboBox* intent_combo = nullptr;
    QLabel* color_status = nullptr;
    QPushButton* choose_profile_button = nullptr;
    QPushButton* automatic_profile_button = nullptr;
    QPushButton* check_updates_button = nullptr;
    QPushButton* error_log_button = nullptr;
    QString manual_profile_path;

private:
    QWidget* scrolled(QWidget* page);
    QWidget* build_behavior_tab();
    QWidget* build_hotkeys_tab();
    QWidget* build_interface_tab();
    QWidget* build_cloud_tab();
    QWidget* build_about_tab();
    QWidget* build_file_manager_cards(QWidget* page);
    QCheckBox* add_check(const char* text, const QString& key, bool fallback, QWidget* parent);
    void set_hotkeys_from_swap(bool swapped);
    void reset_hotkeys();
    void refresh_color_state();
    void refresh_cache_size();
    void rebuild_cloud_accounts();
    void ask_clear_cache();
    void make_default_viewer();
    // Every edited key in the order of writing, with the default an absent key stands for.
    struct EditedValue {
        QString key;
        QVariant value;
        QVariant fallback;
    };
    std::vector<EditedValue> edited_values() const;

    QSettings* settings_;
    SettingsDialogCallbacks callbacks_;
    std::shared_ptr<ThreadPoolExecutor> size_pool_;  // the cache size is measured off the GUI thread
    QString language_at_opening_;
};

// The read-only list of every shortcut with its current setting.
class HelpDialog : public QDialog {
    Q_OBJECT
public:
    HelpDialog(const QSettings& settings, QWidget* parent = nullptr);

    QTableWidget* table = nullptr;
};

} // namespace tsm
