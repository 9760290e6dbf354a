#pragma once

#include "browser/favorites.h"
#include "shell/ui/smooth_scroll.h"

#include <QListWidget>
#include <QToolButton>

// The favourites list of a sidebar page and its remove button, which also takes one favourite
// dragged onto it.
//
// Thread contract: GUI thread only.
class QDropEvent;

namespace tsm {

// One favourite's stored value as drag data, written by FavoritesList and read by the remove button.
inline constexpr const char* FAVORITE_PATH_MIME = "application/x-zarvo-favorite-path";

// Accepts a drag that carries URLs (answered as a copy unless it started inside the program),
// ignores any other.
void accept_urls_only(QDragMoveEvent* event);
// Tells the drag's source that its data was copied, so that it deletes nothing.
void answer_drop_as_copy(QDropEvent* event);
// A drag from inside the program keeps its proposed action; any other is answered as a copy.
void answer_drop(QDropEvent* event);

class FavoritesList : public SmoothScrollMixin<QListWidget> {
    Q_OBJECT
public:
    explicit FavoritesList(QWidget* parent = nullptr);

    // Replaces the rows: one per value, in order (title, icon and tooltip by its kind).
    void set_values(const QStringList& values, const CloudAccountsView& accounts = {});
    // The stored values of the rows in row order.
    QStringList values() const;

    // The drag data of the current row: the list's own item data plus the favourite's value.
    QMimeData* current_row_mime() const;

signals:
    // The folders among a drop's local URLs (files skipped), once the disk answered off the GUI
    // thread.
    void foldersDropped(const QStringList& folders);

protected:
    void startDrag(Qt::DropActions supported) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
};

// The row of one favourite (the value under Qt::UserRole).
QListWidgetItem* make_favorite_item(const QString& value, const CloudAccountsView& accounts);

class FavoritesTrashButton : public QToolButton {
    Q_OBJECT
public:
    explicit FavoritesTrashButton(QWidget* parent = nullptr);

signals:
    void favoriteDropped(const QString& value);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void set_drop_active(bool active);
};

} // namespace tsm
