#pragma once

#include <QDialog>
#include <QKeySequence>
#include <QStringList>

#include <functional>

class QListWidget;
class QListWidgetItem;
class QKeyEvent;

// Quick copy and move: a small modal dialog that lists at most nine destination folders, numbered.
// The repeated action key, Enter, the primary button or activating a row chooses the highlighted
// folder (and it becomes the first remembered one); a digit chooses that row at once without
// touching the remembered list. The dialog only chooses: the callback receives the folder while
// the dialog is still shown, then it closes as accepted.
//
// Thread contract: GUI thread only.
namespace tsm {

inline constexpr int QUICK_TRANSFER_LIMIT = 9;

// The destination list: remembered folders first, then the folders of the tabs; existing folders
// only, each once, never the tab's own folder, at most nine. Whether a path is a folder is asked
// of `is_folder`, by default of the disk.
QStringList quick_transfer_destinations(const QStringList& remembered, const QStringList& tab_folders,
                                        const QString& own_folder,
                                        const std::function<bool(const QString&)>& is_folder = {});
// The remembered list after choosing a folder: it first, then the destination list without it.
QStringList remembered_after_choice(const QString& chosen, const QStringList& destinations);

class QuickTransferDialog : public QDialog {
    Q_OBJECT
public:
    using Callback = std::function<void(const QString& folder, bool update_recent)>;

    QuickTransferDialog(const QString& operation, const QStringList& destinations, const QKeySequence& key,
                        Callback callback, QWidget* parent = nullptr);

    void _add_path();
    // Folder picker hook (tests replace it); returns an empty text when cancelled.
    std::function<QString()> pick_folder;
    void _choose_selected(bool update_recent);
    void _choose_item(QListWidgetItem* item, bool update_recent);
    bool _choose_number(QKeyEvent* event);

    QListWidget* list = nullptr;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void append_row(const QString& folder);

    QString operation_;
    QKeySequence key_;
    Callback callback_;
    bool submitted_ = false;
};

} // namespace tsm
