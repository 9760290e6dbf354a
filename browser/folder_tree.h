#pragma once

#include "shell/ui/smooth_scroll.h"

#include <QFileSystemModel>
#include <QHash>
#include <QSet>
#include <QTreeView>

#include <optional>

// The local folder tree of the sidebar: a file-system model that shows folders only and draws no
// expand arrow for a folder without visible subfolders, and the tree view that drags folders out
// and takes drops of files and folders onto a row. Whether a folder has subfolders is asked off the
// GUI thread: the arrow shows until the answer says none, so a dead share never freezes the tree.
//
// Thread contract: GUI thread only.
namespace tsm {

class CleanDirModel : public QFileSystemModel {
    Q_OBJECT
public:
    // Folders and drive roots only, without "." and "..", hidden folders left out; rooted at "/".
    explicit CleanDirModel(QObject* parent = nullptr);

    bool hasChildren(const QModelIndex& parent = QModelIndex()) const override;
    void fetchMore(const QModelIndex& parent) override;

    // The folders the model has listed or is listing on its thread: its root and each one fetched.
    QStringList listed_folders() const;

signals:
    // A folder turned out to have no visible subfolders: its arrow goes at the next layout.
    void subfoldersProbed();

private:
    void take_probe(const QString& path, bool found);

    mutable QHash<QString, bool> has_subfolders_;  // answered probes, by path
    mutable QSet<QString> probing_;
    QSet<QString> fetched_;
};

// Deleting the model waits for its listing thread, which a share that stopped answering holds. The
// model is let go instead: it leaves its parent and every connection, and is deleted once the
// folders it listed answer on a probe thread. A model whose share never answers is left to the end
// of the process.
void retire_dir_model(CleanDirModel* model);

// Whether the folder holds a visible subfolder; stops at the first one.
bool has_visible_subfolder(const QString& path);

class DirectoryTree : public SmoothScrollMixin<QTreeView> {
    Q_OBJECT
public:
    explicit DirectoryTree(QWidget* parent = nullptr);

    // Sets the model and the tree's look: name column only, sorted by name, no header, no edit
    // triggers (folders are renamed through FolderNameEditor), extended selection.
    void use_model(CleanDirModel* model);

    bool tree_focused() const { return property("treeFocused").toBool(); }

    // The drag data of the selected rows: file URLs plus the internal-drag marker; null without
    // a selected path.
    QMimeData* selection_mime() const;
    // The outcome of a drop at a position: (paths, destination, action), or nothing to do. The
    // paths are not checked yet: the drop's handler asks the disk for them off the GUI thread.
    struct DropPlan {
        QStringList paths;
        QString destination;
        Qt::DropAction action = Qt::CopyAction;
    };
    std::optional<DropPlan> plan_drop(const QMimeData* mime, const QPoint& position, Qt::DropAction proposed) const;

signals:
    void pathsDropped(const QStringList& paths, const QString& destination, Qt::DropAction action);

protected:
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void startDrag(Qt::DropActions supported) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void set_tree_focused(bool focused);
};

} // namespace tsm
