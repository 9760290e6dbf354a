#pragma once

#include "files/batch_rename.h"

#include <QDialog>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>

class QLabel;
class QListWidget;
class QPushButton;
class QSettings;
class QSpinBox;
class QTimer;

// The batch rename window: a name template with counter and capture-time tokens, the old and new
// names side by side in the view's order, and the whole plan checked before the tab renames. It
// renames nothing itself: it emits renameRequested with the plan the preview shows, and the tab
// drives it through set_renaming .. accept. The naming rules are free functions for tests.
//
// Thread contract: GUI thread only. The folder is listed on a disk-probe thread.
namespace tsm {

class BatchProgressBar;
class CodeCompletingLineEdit;
class ScopeButtons;

inline constexpr int RENAME_PREVIEW_ROWS = 300;
inline constexpr int RENAME_PREVIEW_DELAY_MS = 180;

// The new name of the photo at position `position` of the scope, or the reason it has none.
struct RenameName {
    QString name;     // empty when invalid
    QString message;  // set when invalid
};
RenameName build_rename_name(const QString& name_template, qint64 counter_start, int position,
                             const QString& file_name, const QVariantMap& detail);

// What one refresh shows: the new names (or "—"), the first problem, the plan when there is none.
struct RenamePreview {
    QStringList new_names;  // per photo of the scope
    QStringList messages;   // in the order found
    RenamePlan plan;        // empty when a message was collected
    int changed = 0;        // photos whose name changes
};
// folder_names: the names of every entry of the scope's folder.
RenamePreview build_rename_preview(const QStringList& photos, const QHash<QString, QVariantMap>& details,
                                   const QString& name_template, qint64 counter_start,
                                   const QSet<QString>& folder_names);

class BatchRenameDialog : public QDialog {
    Q_OBJECT
public:
    // photos: paths in the view's order; details: the tab's live map by file name.
    BatchRenameDialog(const QStringList& photos, const QHash<QString, QVariantMap>& details, QSettings& settings,
                      const std::optional<QStringList>& selection, QWidget* parent = nullptr);

    void set_renaming(int total);
    void update_rename_progress(int completed, int total);
    void set_cache_updating();
    void set_stopping();
    void rename_failed(const QString& message);
    void accept() override;
    void reject() override;

    bool renaming() const { return renaming_; }
    const RenamePlan& plan() const { return plan_; }
    const QStringList& shown_scope() const { return scope_; }
    // The refresh itself, at once (the timer calls it after the user's edits).
    void _update_preview();
    void _insert_token(const QString& token);
    void _request_rename(bool selected_only);

    CodeCompletingLineEdit* template_edit = nullptr;
    QSpinBox* counter_start = nullptr;
    QSpinBox* counter_digits = nullptr;
    QListWidget* old_list = nullptr;
    QListWidget* new_list = nullptr;
    QLabel* validation = nullptr;
    QLabel* token_hint = nullptr;
    BatchProgressBar* progress = nullptr;
    QPushButton* cancel_button = nullptr;
    ScopeButtons* scope_buttons = nullptr;
    QTimer* preview_timer = nullptr;

signals:
    void renameRequested(const tsm::RenamePlan& plan);
    void pauseToggled(bool paused);
    void stopRequested();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void schedule_preview();
    void show_validation(const QString& text, bool invalid);
    void set_inputs_enabled(bool enabled);
    void ask_stop();
    void list_folder();

    QStringList photos_;
    QStringList selected_;
    const QHash<QString, QVariantMap>& details_;
    QSettings& settings_;
    QStringList scope_;
    RenamePlan plan_;
    QSet<QString> folder_names_;
    bool renaming_ = false;
};

} // namespace tsm
