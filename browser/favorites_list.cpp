/*
 * Shows the favourites as a list reordered by dragging, and handles drops on it and on a trash
 * button. Each row carries its stored value in Qt::UserRole; values() reads the order back from
 * there, and a drag carries the value under FAVORITE_PATH_MIME for the button to recognise. The
 * list leaves drags of its own rows to the base class and treats others as folders to add, checked
 * in the background. Both widgets only report drops by signal and leave storing to the receivers.
 */
#include "browser/favorites_list.h"

#include "browser/card_delegate.h"
#include "browser/photo_grid.h"
#include "browser/workspace.h"
#include "shell/disk_probe.h"
#include "shell/i18n.h"

#include <QDir>
#include <QDrag>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QMimeData>
#include <QStyle>

namespace tsm {

namespace {

QString trimmed_last_component(QString remote)
{
    // "disk:/Photos/2024/" gives "2024". The root "disk:/" is cut to "disk:", which has no folder
    // name and gives an empty text.
    while (remote.endsWith(QLatin1Char('/')))
        remote.chop(1);
    if (remote.endsWith(QLatin1Char(':')))
        return {};
    return remote.mid(remote.lastIndexOf(QLatin1Char('/')) + 1);
}

} // namespace

QListWidgetItem* make_favorite_item(const QString& value, const CloudAccountsView& accounts)
{
    auto* item = new QListWidgetItem();
    item->setData(Qt::UserRole, value);
    if (const auto cloud = parse_cloud_location(value)) {
        // The title function is empty while no accounts are known and must not be called then; the
        // general service name stands in for a missing or empty title.
        const auto title = accounts.account_title ? accounts.account_title(cloud->first) : std::nullopt;
        const QString account = title && !title->isEmpty() ? *title : gettext("Яндекс.Диск");
        const QString folder = trimmed_last_component(cloud->second);
        item->setText((folder.isEmpty() ? account : folder) + QStringLiteral(" \u00b7 ") + account);
        item->setIcon(folder_icon_provider().icon(QFileIconProvider::Folder));
        item->setToolTip(account + QLatin1Char('\n') + cloud->second);
        return item;
    }
    // cleanPath drops a trailing slash, which would otherwise leave the file name empty. A root
    // folder has no name at all, so its full value is shown.
    const QString name = QFileInfo(QDir::cleanPath(value)).fileName();
    item->setText(name.isEmpty() ? value : name);
    // Favourites are folders: the plain folder icon asks no disk, which may have stopped answering.
    item->setIcon(folder_icon_provider().icon(QFileIconProvider::Folder));
    item->setToolTip(value);
    return item;
}

FavoritesList::FavoritesList(QWidget* parent)
    : SmoothScrollMixin<QListWidget>(parent)
{
    init_smooth_scroll();
    setObjectName(QStringLiteral("favoritesList"));
    setSelectionMode(QAbstractItemView::SingleSelection);
    setDragEnabled(true);
    setAcceptDrops(true);
    viewport()->setAcceptDrops(true);
    setDropIndicatorShown(true);
    // In this mode the base class refuses drags from other sources, which is why the overrides
    // below answer those themselves.
    setDragDropMode(QAbstractItemView::InternalMove);
    setDefaultDropAction(Qt::MoveAction);
}

void FavoritesList::set_values(const QStringList& values, const CloudAccountsView& accounts)
{
    clear();
    for (const QString& value : values)
        addItem(make_favorite_item(value, accounts));
}

QStringList FavoritesList::values() const
{
    QStringList result;
    // Follows the rows as they stand, so after a drag this is the new order that
    // FavoritesHub::reorder takes.
    for (int row = 0; row < count(); ++row)
        result.append(item(row)->data(Qt::UserRole).toString());
    return result;
}

QMimeData* FavoritesList::current_row_mime() const
{
    QListWidgetItem* current = currentItem();
    if (!current)
        return nullptr;
    QList<QListWidgetItem*> rows = selectedItems();
    if (rows.isEmpty())
        rows = { current };
    // The base data describes the row for a move within the list; the format added below is what
    // the trash button looks for. The caller owns the returned object.
    QMimeData* mime = mimeData(rows);
    if (!mime)
        mime = new QMimeData();
    mime->setData(QString::fromLatin1(FAVORITE_PATH_MIME), current->data(Qt::UserRole).toString().toUtf8());
    return mime;
}

void FavoritesList::startDrag(Qt::DropActions)
{
    QMimeData* mime = current_row_mime();
    if (!mime)
        return;
    auto* drag = new QDrag(this);
    // The drag takes ownership of the data.
    drag->setMimeData(mime);
    // Only a move is offered, so that is also the action the trash button accepts.
    drag->exec(Qt::MoveAction, Qt::MoveAction);
}

void accept_urls_only(QDragMoveEvent* event)
{
    // The order matters: a drag with the internal format keeps its proposed action, while any
    // other source must allow a copy. One that offers only a move is refused.
    if (!event->mimeData()->hasUrls())
        event->ignore();
    else if (event->mimeData()->hasFormat(QString::fromLatin1(INTERNAL_DRAG_MIME)))
        event->acceptProposedAction();
    else if (event->possibleActions().testFlag(Qt::CopyAction))
        answer_drop_as_copy(event);
    else
        event->ignore();
}

void answer_drop_as_copy(QDropEvent* event)
{
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void answer_drop(QDropEvent* event)
{
    if (event->mimeData()->hasFormat(QString::fromLatin1(INTERNAL_DRAG_MIME)))
        event->acceptProposedAction();
    else
        answer_drop_as_copy(event);
}

void FavoritesList::dragEnterEvent(QDragEnterEvent* event)
{
    // source() is null for a drag from another program, so only the list's own rows take this
    // path.
    if (event->source() == this)
        return SmoothScrollMixin<QListWidget>::dragEnterEvent(event);
    accept_urls_only(event);
}

void FavoritesList::dragMoveEvent(QDragMoveEvent* event)
{
    if (event->source() == this)
        return SmoothScrollMixin<QListWidget>::dragMoveEvent(event);
    accept_urls_only(event);
}

void FavoritesList::dropEvent(QDropEvent* event)
{
    if (event->source() == this)
        return SmoothScrollMixin<QListWidget>::dropEvent(event);
    // The paths are copied out now, because the event's data is not available once the handler has
    // returned and the check answers later.
    const QStringList paths = local_file_paths_from_mime(event->mimeData());
    if (paths.isEmpty()) {
        event->ignore();
        return;
    }
    // Which of them are folders is asked off this thread: they may lie on a share that stopped
    // answering. The drop is answered now, as a copy.
    probe_existing_paths(this, paths, true, [this](const QStringList& folders) {
        // Runs when the check has answered; a drop without any folder ends silently.
        if (!folders.isEmpty())
            emit foldersDropped(folders);
    });
    // Only a favourite is added: telling another program "move" would make it delete the folder.
    answer_drop_as_copy(event);
}

FavoritesTrashButton::FavoritesTrashButton(QWidget* parent)
    : QToolButton(parent)
{
    setObjectName(QStringLiteral("favoritesTrash"));
    setAcceptDrops(true);
    setProperty("dropActive", false);
}

void FavoritesTrashButton::set_drop_active(bool active)
{
    setProperty("dropActive", active);
    // A style sheet rule that depends on a property is not applied again when the property
    // changes; unpolishing and polishing makes the style evaluate it.
    style()->unpolish(this);
    style()->polish(this);
    update();
}

void FavoritesTrashButton::dragEnterEvent(QDragEnterEvent* event)
{
    // The enter event needs the same answer, since move events follow only after it has been
    // accepted.
    dragMoveEvent(event);
}

void FavoritesTrashButton::dragMoveEvent(QDragMoveEvent* event)
{
    if (!event->mimeData()->hasFormat(QString::fromLatin1(FAVORITE_PATH_MIME))) {
        event->ignore();
        return;
    }
    set_drop_active(true);
    event->acceptProposedAction();
}

void FavoritesTrashButton::dragLeaveEvent(QDragLeaveEvent* event)
{
    set_drop_active(false);
    QToolButton::dragLeaveEvent(event);
}

void FavoritesTrashButton::dropEvent(QDropEvent* event)
{
    const QString value = QString::fromUtf8(event->mimeData()->data(QString::fromLatin1(FAVORITE_PATH_MIME)));
    // A drop is not followed by a leave event, so the highlight has to be cleared here as well.
    set_drop_active(false);
    // Data without the favourite format reads as empty and is refused.
    if (value.isEmpty()) {
        event->ignore();
        return;
    }
    emit favoriteDropped(value);
    event->acceptProposedAction();
}

} // namespace tsm
