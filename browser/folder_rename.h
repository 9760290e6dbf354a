#pragma once

#include <QLineEdit>
#include <QObject>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QString>

#include <optional>

// Creating folders in the tree with a free default name and renaming folders in place with a
// small editor laid over the tree row. The rename itself is carried out by the workspace (it waits
// for the tab's file-consumer release gate and closes the folder cache first) through
// rename_directory_with_caches.
//
// Thread contract: GUI thread only, except rename_directory_with_caches and folder_name_taken,
// which any thread may run. The editor asks whether a name is taken off the GUI thread.
namespace tsm {

class CleanDirModel;
class DirectoryTree;

// The line edit over a tree row: Return or Enter accept, Escape cancels, losing the focus accepts.
class FolderNameEditor : public QLineEdit {
    Q_OBJECT
public:
    explicit FolderNameEditor(QWidget* parent = nullptr);

signals:
    void accepted();
    void cancelled();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
};

// "Новая папка {n}" with the first n from 1 for which the parent holds no entry of that name.
QString free_new_folder_name(const QString& parent);

// Why a typed name cannot be used, or nothing: the name is stripped of blanks first.
enum class FolderNameProblem { Invalid, Taken };
struct FolderNameCheck {
    std::optional<FolderNameProblem> problem;
    QString new_path;   // empty when the name is unchanged
};
FolderNameCheck check_folder_rename(const QString& old_path, const QString& typed_name);
// The same without asking the disk: a name is never found taken.
FolderNameCheck check_folder_name(const QString& old_path, const QString& typed_name);
// Whether an entry of that path exists, a broken link included. It asks the disk.
bool folder_name_taken(const QString& new_path);

// Where `current` lies relative to `renamed`: "" for the folder itself, "a/b" inside it, nothing
// outside it.
std::optional<QString> relative_place(const QString& current, const QString& renamed);

struct FolderRenameResult {
    bool renamed = false;
    QString error;        // the system's text when the rename failed
    QString cache_error;  // set when the folder moved but its caches did not
};
// Renames the folder, then moves the folder caches of it and of every cached folder below it to
// their new keys (an empty cache root is the program's own).
FolderRenameResult rename_directory_with_caches(const QString& old_path, const QString& new_path,
                                                const QString& cache_root = {});
// The result carried through a QVariant from the thread that renamed.
QVariant folder_rename_value(const FolderRenameResult& result);
FolderRenameResult folder_rename_result(const QVariant& value);

// The warnings after a rename: the system's text when it failed, the cache's when only the cache
// stayed behind; nothing after a clean rename.
void show_folder_rename_problems(QWidget* parent, const FolderRenameResult& result);

// The tree's new-folder and inline-rename steps. It emits renameRequested once a valid new name
// is committed; the workspace renames.
class FolderTreeEditing : public QObject {
    Q_OBJECT
public:
    static constexpr int RENAME_ATTEMPTS = 20;
    static constexpr int RENAME_RETRY_MS = 50;

    FolderTreeEditing(DirectoryTree* tree, CleanDirModel* model, QObject* parent = nullptr);

    // Creates a folder with a free default name through the model and starts its rename one
    // event-loop turn later; returns the failure text, or nothing on success.
    std::optional<QString> create_new_folder(const QString& parent);
    // Same, showing a failure in a critical message box.
    void create_new_folder_or_report(const QString& parent);
    void begin_inline_rename(const QString& path, const QModelIndex& index = {}, int attempts_left = RENAME_ATTEMPTS);
    void show_editor(const QString& path, const QModelIndex& index);
    void commit();
    void cancel();
    void finish();
    // Expands every ancestor of the row, outermost first.
    void expand_tree_path(const QModelIndex& index);
    // Expands, selects and scrolls to the folder once the model has its row (retrying every 50 ms,
    // at most 20 times).
    void reveal(const QString& path, int attempts_left = RENAME_ATTEMPTS);

    FolderNameEditor* editor() const { return editor_; }

signals:
    void renameRequested(const QString& old_path, const QString& new_path);

private:
    void mark_invalid(const QString& tooltip);

    QPointer<DirectoryTree> tree_;
    QPointer<CleanDirModel> model_;
    QPointer<FolderNameEditor> editor_;
};

} // namespace tsm
