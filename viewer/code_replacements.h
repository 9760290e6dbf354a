#pragma once

#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QWidget>

#include <functional>
#include <optional>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSettings;
class QTableWidget;

// Code-replacement sets: named lists of (code, value) entries that the comment editors show as
// chips and the XMP export expands. Without a service account the sets live in the settings
// (code_replacements/local_sets, ids -1, -2, ...); the active set is code_replacements/active_set_id
// (0 for all sets).
//
// Thread contract: GUI thread only.
namespace tsm {

inline constexpr const char* LOCAL_CODE_SETS_KEY = "code_replacements/local_sets";
inline constexpr const char* ACTIVE_CODE_SET_KEY = "code_replacements/active_set_id";

// The map entries of the stored local sets.
QVariantList local_code_sets(const QSettings& settings);
// Stores the local sets and writes the store through at once.
void store_local_code_sets(QSettings& settings, const QVariantList& sets);
qint64 active_code_set_id(const QSettings& settings);
// One less than the smallest id present, never above -1.
qint64 next_local_set_id(const QVariantList& sets);
// 32 lower-case hexadecimal digits of a random UUID.
QString new_code_id();

// The settings page that lists, creates, renames and deletes sets and edits their codes.
class CodeReplacementsEditor : public QWidget {
    Q_OBJECT
public:
    using ChangeCallback = std::function<void(const QVariantList& sets)>;
    using SignInCallback = std::function<bool()>;
    CodeReplacementsEditor(QSettings& settings, ChangeCallback on_change, SignInCallback sign_in = {},
        QWidget* parent = nullptr);

    // Before the settings are saved: false (with a message) while the new-code row is half filled.
    bool commit_pending_code();

    const QVariantList& sets() const { return sets_; }
    QComboBox* set_chooser() const { return chooser_; }
    QTableWidget* table() const { return table_; }
    QLineEdit* new_code_edit() const { return new_code_; }
    QLineEdit* new_value_edit() const { return new_value_; }
    QString status_text() const;

    void create_set();
    void rename_set();
    void delete_set();
    void import_codes();
    void delete_code(const QString& code_id);

    // Dialogs, replaceable so that tests answer them: a name (nothing when cancelled), a yes to
    // deleting a set, a file to import (empty when cancelled).
    std::function<std::optional<QString>(const QString& title, const QString& current)> ask_name;
    std::function<bool()> confirm_delete;
    std::function<QString()> choose_import_file;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void load(std::optional<qint64> choose = std::nullopt, bool focus_new_code = false);
    void apply_loaded_sets(std::optional<qint64> choose, bool focus_new_code);
    void set_changed();
    void rebuild_table();
    void add_code();
    void cell_changed(int row, int column);
    void store_and_announce();
    std::optional<QVariantMap> chosen_set() const;
    void set_status(const QString& text);

    QSettings& settings_;
    ChangeCallback on_change_;
    SignInCallback sign_in_;
    QVariantList sets_;
    bool rebuilding_ = false;
    QComboBox* chooser_ = nullptr;
    QTableWidget* table_ = nullptr;
    QLineEdit* new_code_ = nullptr;
    QLineEdit* new_value_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* hint_ = nullptr;
    QPushButton* sign_in_button_ = nullptr;
};

} // namespace tsm
