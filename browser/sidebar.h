#pragma once

#include "browser/favorites.h"
#include "browser/volumes.h"

#include <QIcon>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QBoxLayout;
class QButtonGroup;
class QHBoxLayout;
class QListWidgetItem;
class QPushButton;
class QSettings;
class QStackedWidget;
class QToolButton;
class QTreeWidget;

// The left column of a tab's grid page: the memory-card import button, the drive row (service,
// cloud accounts, volumes) and a stack of three pages: local folders (tree, favourites, transfer
// queue), the service panel and the cloud page (cloud tree, favourites, transfer queue).
//
// The sidebar carries out what stays inside it (favourites, inline rename steps, drive buttons,
// the tree's root) and tells the workspace everything else through signals: a folder to load, a
// cloud location to open, a rename to run, a drop, a card import.
//
// How a workspace uses it (_build_grid_page builds it with the tab's settings handle, the theme's
// glyph function and its current folder):
//   folderChosen -> load_directory; cloudLocationChosen -> the cloud source at that path;
//   renameRequested -> through the release gate: flush and close the folder cache when the shown
//     folder lies in the renamed one (relative_place), rename_directory_with_caches,
//     show_folder_rename_problems, reload the same relative place;
//   driveClicked -> leave the cloud source and the service panel, then load select_drive(root);
//   currentFolderLost -> load the home folder; cardImportRequested -> the tab's signal;
//   pathsDropped, directoryContextMenuRequested, upRequested, vornelixClicked and the cloud page's
//   signals -> the handlers of their own parts.
// load_directory calls remember_directory; source changes call set_source_state and the page
// switches; shutdown calls drives->set_closing().
//
// Thread contract: GUI thread only.
namespace tsm {

class CleanDirModel;
class DirectoryTree;
class DriveBar;
class FavoritesList;
class FavoritesSplitter;
class FavoritesTrashButton;
class FolderTreeEditing;

// Icon glyphs come from the theme, which sits above the browser: the owner passes them in.
using GlyphIconProvider = std::function<QIcon(const QString& glyph, int size, const QString& color)>;

struct SidebarOptions {
    QSettings* settings = nullptr;
    GlyphIconProvider glyph;
    // The folder the tab shows.
    std::function<QString()> current_folder;
    // A folder with its links resolved, as far as the tab knows without asking the disk; the
    // folder as spelled when unset or unknown.
    std::function<QString(const QString&)> known_identity;
    CloudAccountsView accounts;
    VolumeSources volume_sources;
    // Optional pages owned by other parts of the tab; null builds the page without them.
    QWidget* transfer_queue_panel = nullptr;
    QWidget* cloud_transfer_queue_panel = nullptr;
    QWidget* vornelix_panel = nullptr;
    QIcon vornelix_icon;
    // The workspace's key filter for widgets added to the grid page.
    std::function<void(QWidget*)> register_focus_widget;
};

class Sidebar : public QWidget {
    Q_OBJECT
public:
    explicit Sidebar(SidebarOptions options, QWidget* parent = nullptr);
    ~Sidebar() override;

    // --- Favourites ---
    // Reads (and migrates) the stored favourites and fills both lists.
    void load_favorites();
    // Refills both lists from the stored value (after any tab changed it).
    void reload_favorites();
    void set_favorites(const QStringList& values);
    static FolderPresence favorite_presence();
    void add_current_directory_to_favorites();
    void add_folders_to_favorites(const QStringList& folders);
    void remove_selected_favorite();
    void remove_favorite(const QString& value);
    // A list was reordered by a drag: its order becomes the stored order.
    void save_favorites(FavoritesList* source = nullptr);
    void open_favorite(QListWidgetItem* item);
    QListWidgetItem* favorite_item_for_path(const QString& path) const;
    void restore_favorites_height();
    void save_favorites_height();

    // --- Tree ---
    // Roots the tree at `path` (a volume root, the file-system root or the home folder) and checks
    // the button of the volume that holds it.
    void set_tree_root_for_path(const QString& path);
    void create_new_folder(const std::optional<QString>& parent = std::nullopt);
    void begin_directory_inline_rename(const QString& path);

    // --- Drives ---
    // A click on a volume button: the disk is asked off the GUI thread what it opens; then the tree
    // is rooted at the volume and `open` gets the folder. Nothing happens when the volume root is
    // gone, nor for a click a later one overtook.
    void select_drive(const QString& volume_root, std::function<void(const QString&)> open);
    // Called for every loaded folder: remembered as its volume's last folder unless the service
    // panel is active. Waits for the first volume probe when it has not returned yet.
    void remember_directory(const QString& directory);
    void set_source_state(bool vornelix_active, const std::optional<QString>& cloud_account_id);
    void request_card_import();

    // --- Pages ---
    void show_local_page();
    void show_vornelix_page();
    void show_cloud_page();

    // The widgets, for the workspace's connections and key filter.
    CleanDirModel* dir_model = nullptr;
    DirectoryTree* dir_tree = nullptr;
    FolderTreeEditing* tree_editing = nullptr;
    DriveBar* drives = nullptr;
    QButtonGroup* drive_buttons = nullptr;
    QHBoxLayout* drive_button_layout = nullptr;
    QPushButton* card_import_button = nullptr;
    QToolButton* vornelix_button = nullptr;
    QToolButton* up_button = nullptr;
    QToolButton* new_folder_button = nullptr;
    QStackedWidget* sidebar_stack = nullptr;
    QWidget* local_page = nullptr;
    QWidget* vornelix_page = nullptr;
    QWidget* cloud_page = nullptr;
    FavoritesList* favorites_list = nullptr;
    FavoritesTrashButton* favorites_trash = nullptr;
    QToolButton* add_favorite_button = nullptr;
    QWidget* favorites_panel = nullptr;
    FavoritesSplitter* favorites_splitter = nullptr;
    QWidget* transfer_queue_panel = nullptr;
    QTreeWidget* cloud_tree = nullptr;
    QToolButton* cloud_up_button = nullptr;
    QToolButton* cloud_new_folder_button = nullptr;
    FavoritesList* cloud_favorites_list = nullptr;
    FavoritesTrashButton* cloud_favorites_trash = nullptr;
    QToolButton* cloud_add_favorite_button = nullptr;
    FavoritesSplitter* cloud_favorites_splitter = nullptr;
    QWidget* cloud_transfer_queue_panel = nullptr;

signals:
    void folderChosen(const QString& folder);
    void cloudLocationChosen(const QString& account_id, const QString& remote_path);
    void renameRequested(const QString& old_path, const QString& new_path);
    void pathsDropped(const QStringList& paths, const QString& destination, Qt::DropAction action);
    void directoryContextMenuRequested(const QPoint& position);
    void upRequested();
    void driveClicked(const QString& volume_root);
    void vornelixClicked();
    void cardImportRequested(const QList<QPair<QString, QString>>& volumes);
    // The shown local folder vanished (a card was pulled out); the tree is rooted at the home
    // folder already, the workspace loads it.
    void currentFolderLost();
    // The cloud page's own actions (the cloud source carries them out).
    void cloudUpRequested();
    void cloudNewFolderRequested();
    void cloudAddFavoriteRequested();
    void cloudRemoveFavoriteRequested();

private:
    QIcon glyph(const QString& name, int size, const QString& color) const;
    QString current_folder() const;
    QString known_identity(const QString& folder) const;
    QWidget* build_directory_panel(QWidget* tree, QToolButton*& up, QToolButton*& add_folder, bool local);
    FavoritesSplitter* build_page_splitter(QWidget* directory, QWidget* favorites, QWidget* transfer);
    static QWidget* page_of(QWidget* splitter);
    QWidget* build_favorites_panel(FavoritesList*& list, FavoritesTrashButton*& trash, QToolButton*& add, bool local);
    QWidget* build_local_page();
    QWidget* build_cloud_page();
    void build_drive_row(QBoxLayout* layout);
    void connect_favorites_list(FavoritesList* list);
    void add_focus_widget(QWidget* widget);

    SidebarOptions options_;
    QStringList pending_remembered_;
    bool volumes_known_ = false;
    bool vornelix_active_ = false;
    int drive_clicks_ = 0;
};

} // namespace tsm
