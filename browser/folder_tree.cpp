#include "browser/folder_tree.h"

#include "browser/favorites_list.h"
#include "browser/photo_grid.h"
#include "shell/disk_probe.h"

#include <QAbstractFileIconProvider>
#include <QDir>
#include <QDirIterator>
#include <QDrag>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QHeaderView>
#include <QMimeData>
#include <QStyle>
#include <QUrl>

#include <mutex>

namespace tsm {

namespace {

// Every row of the tree is a folder or a drive root, so every row has the same icon and type as
// the others of its kind. The model asks its provider for each folder it lists, on the GUI thread
// (a theme lookup and a type name per row); the answers are worked out once per kind instead.
class FolderIconProvider : public QAbstractFileIconProvider {
public:
    using QAbstractFileIconProvider::icon;

    QIcon icon(const QFileInfo& info) const override
    {
        std::lock_guard lock(mutex_);
        std::optional<QIcon>& known = info.isRoot() ? root_icon_ : folder_icon_;
        if (!known)
            known = QAbstractFileIconProvider::icon(info);
        return *known;
    }

    QString type(const QFileInfo& info) const override
    {
        std::lock_guard lock(mutex_);
        std::optional<QString>& known = info.isRoot() ? root_type_ : folder_type_;
        if (!known)
            known = QAbstractFileIconProvider::type(info);
        return *known;
    }

private:
    mutable std::mutex mutex_;
    mutable std::optional<QIcon> root_icon_;
    mutable std::optional<QIcon> folder_icon_;
    mutable std::optional<QString> root_type_;
    mutable std::optional<QString> folder_type_;
};

// Shared by every tab's model and never deleted: a retired model is deleted late, once its
// listing thread lets go.
QAbstractFileIconProvider* folder_icon_provider()
{
    static auto* provider = new FolderIconProvider;
    return provider;
}

} // namespace

CleanDirModel::CleanDirModel(QObject* parent)
    : QFileSystemModel(parent)
{
    setIconProvider(folder_icon_provider());
    setFilter(QDir::AllDirs | QDir::Drives | QDir::NoDotAndDotDot);
    setRootPath(QDir::rootPath());
    // Rows the model itself lists (on its own thread) settle the question, and make it new again.
    const auto relisted = [this](const QModelIndex& parent) {
        if (const QString path = filePath(parent); !path.isEmpty())
            has_subfolders_.insert(path, rowCount(parent) > 0);
    };
    connect(this, &QAbstractItemModel::rowsInserted, this, relisted);
    connect(this, &QAbstractItemModel::rowsRemoved, this, relisted);
    connect(this, &QFileSystemModel::directoryLoaded, this,
            [this, relisted](const QString& path) { relisted(index(path)); });
}

bool has_visible_subfolder(const QString& path)
{
    QDirIterator subfolders(path, QDir::Dirs | QDir::NoDotAndDotDot);
    return subfolders.hasNext();
}

bool CleanDirModel::hasChildren(const QModelIndex& parent) const
{
    if (!parent.isValid() || !QFileSystemModel::hasChildren(parent))
        return QFileSystemModel::hasChildren(parent);
    const QString path = filePath(parent);
    if (path.isEmpty())
        return true;
    if (const auto known = has_subfolders_.constFind(path); known != has_subfolders_.cend())
        return *known;
    if (!probing_.contains(path)) {
        probing_.insert(path);
        auto* self = const_cast<CleanDirModel*>(this);
        probe_disk(
            self, [path] { return QVariant(has_visible_subfolder(path)); },
            [self, path](const QVariant& found) { self->take_probe(path, found.toBool()); });
    }
    return true;
}

void CleanDirModel::fetchMore(const QModelIndex& parent)
{
    if (const QString path = filePath(parent); !path.isEmpty())
        fetched_.insert(path);
    QFileSystemModel::fetchMore(parent);
}

QStringList CleanDirModel::listed_folders() const
{
    QStringList folders(fetched_.cbegin(), fetched_.cend());
    if (!rootPath().isEmpty() && !fetched_.contains(rootPath()))
        folders.append(rootPath());
    return folders;
}

void retire_dir_model(CleanDirModel* model)
{
    if (!model)
        return;
    QObject::disconnect(model, nullptr, nullptr, nullptr);
    model->setParent(nullptr);
    const QStringList folders = model->listed_folders();
    probe_disk(
        model,
        [folders] {
            for (const QString& folder : folders)
                QFileInfo::exists(folder);
            return QVariant(true);
        },
        [model](const QVariant&) { model->deleteLater(); });
}

void CleanDirModel::take_probe(const QString& path, bool found)
{
    probing_.remove(path);
    has_subfolders_.insert(path, found);
    if (!found)
        emit subfoldersProbed();
}

DirectoryTree::DirectoryTree(QWidget* parent)
    : SmoothScrollMixin<QTreeView>(parent)
{
    init_smooth_scroll();
    setProperty("treeFocused", false);
    setDragEnabled(true);
    setAcceptDrops(true);
    viewport()->setAcceptDrops(true);
    setDropIndicatorShown(true);
    // Every row is one line: the view need not measure each row of a parent with thousands of
    // folders on the GUI thread.
    setUniformRowHeights(true);
}

void DirectoryTree::use_model(CleanDirModel* model)
{
    setModel(model);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setSortingEnabled(true);
    sortByColumn(0, Qt::AscendingOrder);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setHeaderHidden(true);
    for (int column = 1; column < model->columnCount(); ++column)
        hideColumn(column);
    setContextMenuPolicy(Qt::CustomContextMenu);
    setMinimumWidth(260);
    connect(model, &CleanDirModel::subfoldersProbed, this, [this] { scheduleDelayedItemsLayout(); });
}

void DirectoryTree::set_tree_focused(bool focused)
{
    setProperty("treeFocused", focused);
    style()->unpolish(this);
    style()->polish(this);
    viewport()->update();
}

void DirectoryTree::focusInEvent(QFocusEvent* event)
{
    set_tree_focused(true);
    SmoothScrollMixin<QTreeView>::focusInEvent(event);
}

void DirectoryTree::focusOutEvent(QFocusEvent* event)
{
    set_tree_focused(false);
    SmoothScrollMixin<QTreeView>::focusOutEvent(event);
}

QMimeData* DirectoryTree::selection_mime() const
{
    auto* fs_model = qobject_cast<QFileSystemModel*>(model());
    if (!fs_model || !selectionModel())
        return nullptr;
    QList<QUrl> urls;
    for (const QModelIndex& index : selectionModel()->selectedRows(0)) {
        const QString path = index.isValid() ? fs_model->filePath(index) : QString();
        if (!path.isEmpty())
            urls.append(QUrl::fromLocalFile(path));
    }
    if (urls.isEmpty())
        return nullptr;
    auto* mime = new QMimeData();
    mime->setUrls(urls);
    mime->setData(QString::fromLatin1(INTERNAL_DRAG_MIME), QByteArrayLiteral("1"));
    return mime;
}

void DirectoryTree::startDrag(Qt::DropActions)
{
    QMimeData* mime = selection_mime();
    if (!mime)
        return;
    auto* drag = new QDrag(this);
    drag->setMimeData(mime);
    drag->exec(Qt::CopyAction | Qt::MoveAction, Qt::MoveAction);
}

void DirectoryTree::dragEnterEvent(QDragEnterEvent* event)
{
    accept_urls_only(event);
}

void DirectoryTree::dragMoveEvent(QDragMoveEvent* event)
{
    accept_urls_only(event);
}

std::optional<DirectoryTree::DropPlan> DirectoryTree::plan_drop(const QMimeData* mime, const QPoint& position,
                                                                Qt::DropAction proposed) const
{
    auto* fs_model = qobject_cast<QFileSystemModel*>(model());
    const QStringList paths = local_file_paths_from_mime(mime);
    const QModelIndex index = indexAt(position);
    if (paths.isEmpty() || !index.isValid() || !fs_model)
        return std::nullopt;
    const QString destination = fs_model->filePath(index);
    // The row's kind as the model last read it, off this thread: the model's own answer.
    if (destination.isEmpty() || !fs_model->isDir(index))
        return std::nullopt;
    // Files from other programs are always copied; a drag from inside keeps the user's choice.
    const Qt::DropAction action = mime->hasFormat(QString::fromLatin1(INTERNAL_DRAG_MIME)) ? proposed : Qt::CopyAction;
    return DropPlan { paths, destination, action };
}

void DirectoryTree::dropEvent(QDropEvent* event)
{
    const auto plan = plan_drop(event->mimeData(), event->position().toPoint(), event->proposedAction());
    if (!plan) {
        event->ignore();
        return;
    }
    // The dropped paths may lie on a share that stopped answering: only those that exist go on,
    // once the disk answered off this thread.
    probe_existing_paths(this, plan->paths, false, [this, plan = *plan](const QStringList& existing) {
        if (!existing.isEmpty())
            emit pathsDropped(existing, plan.destination, plan.action);
    });
    // The queued copy must find its sources: another program is never told "move".
    answer_drop(event);
}

} // namespace tsm
