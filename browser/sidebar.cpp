/*
 * Builds the left column of a tab and turns clicks, drops and drags in it into signals or into
 * calls on the favourites hub, the drive bar and the folder tree. The constructor wires one local
 * folder tree, a drive row and a stack of three pages; owners supply the current folder, settings
 * and optional panels through SidebarOptions, and empty callbacks or null settings switch the
 * matching feature off. Favourites live in FavoritesHub, whose changed signal refills the local
 * and the cloud list together. Questions that may block on a disk go through probe_disk, and their
 * answers act later. vornelix_active_ and volumes_known_ decide whether a loaded folder is
 * remembered, dropped or queued.
 */
#include "browser/sidebar.h"

#include "shell/disk_probe.h"

#include "browser/drives.h"
#include "browser/favorites_list.h"
#include "browser/favorites_splitter.h"
#include "browser/folder_rename.h"
#include "browser/folder_tree.h"
#include "browser/workspace.h"
#include "shell/constants.h"
#include "shell/disk_probe.h"
#include "shell/i18n.h"
#include "shell/runtime_paths.h"

#include <QButtonGroup>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QSplitter>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>

namespace tsm {

namespace {

// The row has no parent yet; the addLayout() call in the panel builders adopts it.
QHBoxLayout* header_row()
{
    auto* row = new QHBoxLayout();
    row->setContentsMargins(2, 0, 2, 0);
    row->setSpacing(0);
    return row;
}

// An icon_size of 0 keeps the style's default icon size, which is what the cloud page asks for.
// The button gets its parent when a layout takes it.
QToolButton* action_button(const QString& object_name, const QIcon& icon, const QString& tooltip, int icon_size)
{
    auto* button = new QToolButton();
    button->setObjectName(object_name);
    button->setIcon(icon);
    if (icon_size > 0)
        button->setIconSize(QSize(icon_size, icon_size));
    button->setToolTip(tooltip);
    return button;
}

} // namespace

// The order of the steps matters: the tree and its model exist before the first
// set_tree_root_for_path(), and both favourites lists exist before load_favorites(), because
// set_favorites() skips a list that is still null and that list would stay empty until the next
// reload.
Sidebar::Sidebar(SidebarOptions options, QWidget* parent)
    : QWidget(parent)
    , options_(std::move(options))
{
    dir_model = new CleanDirModel(this);
    // Created without a parent; the directory panel's layout adopts it in build_local_page().
    dir_tree = new DirectoryTree();
    dir_tree->use_model(dir_model);
    tree_editing = new FolderTreeEditing(dir_tree, dir_model, this);
    // Listens to clicks rather than to selection changes, so moving the selection from code does
    // not load a folder.
    connect(dir_tree, &QTreeView::clicked, this, [this](const QModelIndex& index) {
        const QString path = dir_model->filePath(index);
        if (!path.isEmpty())
            emit folderChosen(path);
    });
    connect(dir_tree, &DirectoryTree::pathsDropped, this, &Sidebar::pathsDropped);
    connect(dir_tree, &QWidget::customContextMenuRequested, this, &Sidebar::directoryContextMenuRequested);
    connect(tree_editing, &FolderTreeEditing::renameRequested, this, &Sidebar::renameRequested);
    // The anchor of a local path; on Linux and macOS every path's is the file-system root.
    set_tree_root_for_path(QDir::rootPath());

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->setSpacing(8);
    build_drive_row(layout);

    sidebar_stack = new QStackedWidget();
    local_page = build_local_page();
    // An empty widget stands in for a panel that was not supplied, so the stack has its three
    // pages either way and show_vornelix_page() has something to show.
    vornelix_page = options_.vornelix_panel ? options_.vornelix_panel : new QWidget();
    cloud_page = build_cloud_page();
    sidebar_stack->addWidget(local_page);
    sidebar_stack->addWidget(vornelix_page);
    sidebar_stack->addWidget(cloud_page);
    sidebar_stack->setCurrentWidget(local_page);
    layout->addWidget(sidebar_stack, 1);

    load_favorites();
    connect(&FavoritesHub::instance(), &FavoritesHub::changed, this, &Sidebar::reload_favorites);
    // The splitter has no settled height while the constructor runs, so the stored height is
    // applied on the next turn of the event loop. With this as the context, the call is dropped if
    // the sidebar is destroyed first.
    QTimer::singleShot(0, this, &Sidebar::restore_favorites_height);
    drives->refresh();
}

// The body runs before QObject deletes the children, so dir_model, a child of this sidebar, is
// still alive when it is handed over.
Sidebar::~Sidebar()
{
    // Closing a tab must not wait for the tree's listing of a share that stopped answering.
    retire_dir_model(dir_model);
}

// Without a glyph provider the icon is null and the buttons are still built, just without a
// picture.
QIcon Sidebar::glyph(const QString& name, int size, const QString& color) const
{
    return options_.glyph ? options_.glyph(name, size, color) : QIcon();
}

QString Sidebar::current_folder() const
{
    return options_.current_folder ? options_.current_folder() : QString();
}

// Falls back to the folder as spelled when it is empty, when no provider is set or when the
// provider does not know it. The result is therefore empty only for an empty folder.
QString Sidebar::known_identity(const QString& folder) const
{
    const QString known = options_.known_identity && !folder.isEmpty() ? options_.known_identity(folder) : QString();
    return known.isEmpty() ? folder : known;
}

void Sidebar::add_focus_widget(QWidget* widget)
{
    if (options_.register_focus_widget)
        options_.register_focus_widget(widget);
}

void Sidebar::build_drive_row(QBoxLayout* layout)
{
    drive_buttons = new QButtonGroup(this);
    // The service button and the volume buttons share this exclusive group, so checking one
    // unchecks the other.
    drive_buttons->setExclusive(true);
    card_import_button = new QPushButton(gettext("Импорт с карты памяти"));
    card_import_button->setObjectName(QStringLiteral("cardImportButton"));
    card_import_button->setIcon(removable_volume_icon());
    card_import_button->setIconSize(QSize(22, 22));
    // Starts hidden; DriveBar receives the button below.
    card_import_button->hide();
    connect(card_import_button, &QPushButton::clicked, this, &Sidebar::request_card_import);
    layout->addWidget(card_import_button);

    drive_button_layout = new QHBoxLayout();
    drive_button_layout->setContentsMargins(0, 0, 0, 0);
    drive_button_layout->setSpacing(3);
    drive_button_layout->setAlignment(Qt::AlignLeft);
    layout->addLayout(drive_button_layout);

    vornelix_button = new QToolButton();
    vornelix_button->setObjectName(QStringLiteral("driveButton"));
    vornelix_button->setCheckable(true);
    vornelix_button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    vornelix_button->setIconSize(QSize(16, 16));
    vornelix_button->setProperty(VOLUME_KEY_PROPERTY, QString::fromLatin1(VORNELIX_VOLUME_KEY));
    vornelix_button->setText(QStringLiteral("Vornelix"));
    vornelix_button->setToolTip(gettext("Съёмки Vornelix") + QStringLiteral(" (%1)").arg(QUrl(QString::fromLatin1(VORNELIX_BASE_URL)).host()));
    vornelix_button->setIcon(options_.vornelix_icon);
    connect(vornelix_button, &QToolButton::clicked, this, &Sidebar::vornelixClicked);
    drive_buttons->addButton(vornelix_button);
    drive_button_layout->addWidget(vornelix_button);
    add_focus_widget(vornelix_button);

    drives = new DriveBar(drive_buttons, drive_button_layout, card_import_button, this);
    drives->set_sources(options_.volume_sources);
    // Gives the folder with its links resolved where the tab knows them, so a folder reached
    // through a link can be matched to the volume it really lies on. It is a callback because the
    // current folder changes after this point.
    drives->set_current_folder_provider([this] { return known_identity(current_folder()); });
    // Buttons that DriveBar makes later pass through the same key filter as the service button
    // above.
    drives->set_button_hook([this](QWidget* button) { add_focus_widget(button); });
    connect(drives, &DriveBar::driveClicked, this, &Sidebar::driveClicked);
    connect(drives, &DriveBar::cardImportRequested, this, &Sidebar::cardImportRequested);
    // The tree leaves the vanished folder before the signal goes out, so a receiver that loads the
    // home folder finds the tree already rooted there.
    connect(drives, &DriveBar::currentFolderLost, this, [this] {
        set_tree_root_for_path(QDir::homePath());
        emit currentFolderLost();
    });
    connect(drives, &DriveBar::volumesRefreshed, this, [this] {
        // Set before the replay, otherwise remember_directory() would queue each folder again.
        // Taking the list out with std::exchange empties it first: two folders loaded before the
        // first probe are remembered here in loading order, and the next refresh finds nothing
        // left to replay.
        volumes_known_ = true;
        const QStringList pending = std::exchange(pending_remembered_, {});
        for (const QString& directory : pending)
            remember_directory(directory);
    });
    // Started after the connections are made, so a signal sent during start() already has its
    // receivers.
    drives->start();
}

// Serves the local and the cloud page. The new buttons come back through the reference parameters,
// usually straight into members, so callers can connect them only after this call. The local flag
// sets the title's object name and the fixed icon size.
QWidget* Sidebar::build_directory_panel(QWidget* tree, QToolButton*& up, QToolButton*& add_folder, bool local)
{
    auto* panel = new QWidget();
    panel->setObjectName(QStringLiteral("directoryPanel"));
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    auto* header = header_row();
    auto* title = new QLabel(gettext("ПАПКИ"));
    if (local)
        title->setObjectName(QStringLiteral("directoryTitle"));
    header->addWidget(title);
    header->addStretch();
    const int icon_size = local ? 20 : 0;
    up = action_button(QStringLiteral("directoryAction"), glyph(QStringLiteral("arrow-up"), 20, QStringLiteral("#e6e6e6")),
                       gettext("На уровень вверх"), icon_size);
    add_folder = action_button(QStringLiteral("directoryAction"), glyph(QStringLiteral("folder-plus"), 20, QStringLiteral("#e6e6e6")),
                               gettext("Создать папку"), icon_size);
    header->addWidget(up);
    header->addWidget(add_folder);
    layout->addLayout(header);
    layout->addWidget(tree, 1);
    return panel;
}

// The order of the widgets is relied on elsewhere: 0 is the tree, 1 the favourites, 2 the transfer
// queue. A null transfer gives a splitter of two, which restore_favorites_height() tells apart by
// count().
FavoritesSplitter* Sidebar::build_page_splitter(QWidget* directory, QWidget* favorites, QWidget* transfer)
{
    auto* splitter = new FavoritesSplitter(Qt::Vertical);
    splitter->setObjectName(QStringLiteral("favoritesSplitter"));
    splitter->setChildrenCollapsible(false);
    splitter->addWidget(directory);
    splitter->addWidget(favorites);
    // Only the directory part stretches, so a taller window gives its extra height to the tree and
    // leaves the favourites as the user set them.
    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 0);
    if (transfer) {
        splitter->addWidget(transfer);
        splitter->setStretchFactor(2, 0);
    }
    return splitter;
}

QWidget* Sidebar::page_of(QWidget* splitter)
{
    auto* page = new QWidget();
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(splitter);
    return page;
}

// Both pages share this panel. Dropping a favourite on the trash is connected here because it
// means the same on both; clicks on the trash and add buttons are left to the callers, since the
// local page handles them itself and the cloud page passes them on as signals.
QWidget* Sidebar::build_favorites_panel(FavoritesList*& list, FavoritesTrashButton*& trash, QToolButton*& add, bool local)
{
    auto* panel = new QWidget();
    panel->setObjectName(QStringLiteral("favoritesPanel"));
    // The splitter does not collapse its children, so this minimum also limits how far a drag can
    // shrink the local panel.
    if (local)
        panel->setMinimumHeight(MIN_FAVORITES_HEIGHT);
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 2, 0, 0);
    layout->setSpacing(4);
    auto* header = header_row();
    auto* title = new QLabel(gettext("ИЗБРАННОЕ"));
    title->setObjectName(QStringLiteral("favoritesTitle"));
    header->addWidget(title);
    header->addStretch();
    trash = new FavoritesTrashButton();
    trash->setIcon(glyph(QStringLiteral("trash"), 13, QStringLiteral("#a8a8a8")));
    trash->setIconSize(QSize(13, 13));
    trash->setToolTip(gettext("Удалить выбранную папку из избранного или перетащить её сюда"));
    add = action_button(QStringLiteral("favoritesAdd"), glyph(QStringLiteral("plus"), 13, QStringLiteral("#d6d6d6")),
                        gettext("Добавить текущую папку в избранное"), local ? 13 : 0);
    header->addWidget(trash);
    header->addWidget(add);
    layout->addLayout(header);
    list = new FavoritesList();
    layout->addWidget(list, 1);
    connect_favorites_list(list);
    connect(trash, &FavoritesTrashButton::favoriteDropped, this, &Sidebar::remove_favorite);
    return panel;
}

// Connects one list; both pages call it. Activation is connected next to the click so that a
// favourite also opens from the keyboard.
void Sidebar::connect_favorites_list(FavoritesList* list)
{
    connect(list, &FavoritesList::foldersDropped, this, &Sidebar::add_folders_to_favorites);
    connect(list, &QListWidget::itemClicked, this, &Sidebar::open_favorite);
    connect(list, &QListWidget::itemActivated, this, &Sidebar::open_favorite);
    // The model reports the move before the view has settled; save on the next turn.
    connect(list->model(), &QAbstractItemModel::rowsMoved, this, [this, list] {
        QTimer::singleShot(0, this, [this, list] { save_favorites(list); });
    });
}

QWidget* Sidebar::build_local_page()
{
    QWidget* directory_panel = build_directory_panel(dir_tree, up_button, new_folder_button, true);
    connect(up_button, &QToolButton::clicked, this, &Sidebar::upRequested);
    // The lambda drops the bool that clicked() carries, which does not fit the optional parent;
    // with no parent given, the folder is made in the current one.
    connect(new_folder_button, &QToolButton::clicked, this, [this] { create_new_folder(); });
    favorites_panel = build_favorites_panel(favorites_list, favorites_trash, add_favorite_button, true);
    connect(favorites_trash, &QToolButton::clicked, this, &Sidebar::remove_selected_favorite);
    connect(add_favorite_button, &QToolButton::clicked, this, &Sidebar::add_current_directory_to_favorites);
    transfer_queue_panel = options_.transfer_queue_panel;
    favorites_splitter = build_page_splitter(directory_panel, favorites_panel, transfer_queue_panel);
    // QSplitter sends this for a moved handle and not for setSizes(), so restoring the height does
    // not write it back to the settings.
    connect(favorites_splitter, &QSplitter::splitterMoved, this, &Sidebar::save_favorites_height);
    return page_of(favorites_splitter);
}

QWidget* Sidebar::build_cloud_page()
{
    cloud_tree = new QTreeWidget();
    cloud_tree->setObjectName(QStringLiteral("directoryTree"));
    cloud_tree->setHeaderHidden(true);
    cloud_tree->setMinimumWidth(260);
    cloud_tree->setContextMenuPolicy(Qt::CustomContextMenu);
    QWidget* directory_panel = build_directory_panel(cloud_tree, cloud_up_button, cloud_new_folder_button, false);
    connect(cloud_up_button, &QToolButton::clicked, this, &Sidebar::cloudUpRequested);
    connect(cloud_new_folder_button, &QToolButton::clicked, this, &Sidebar::cloudNewFolderRequested);
    QWidget* favorites = build_favorites_panel(cloud_favorites_list, cloud_favorites_trash, cloud_add_favorite_button, false);
    connect(cloud_favorites_trash, &QToolButton::clicked, this, &Sidebar::cloudRemoveFavoriteRequested);
    connect(cloud_add_favorite_button, &QToolButton::clicked, this, &Sidebar::cloudAddFavoriteRequested);
    cloud_transfer_queue_panel = options_.cloud_transfer_queue_panel;
    cloud_favorites_splitter = build_page_splitter(directory_panel, favorites, cloud_transfer_queue_panel);
    // Starting sizes that QSplitter fits to the height it really has. Without a transfer panel
    // there are two widgets and the third value is ignored. Unlike the local page, this splitter's
    // sizes are neither stored nor restored here.
    cloud_favorites_splitter->setSizes({ 420, 140, 108 });
    return page_of(cloud_favorites_splitter);
}

// --- Favourites ---

void Sidebar::load_favorites()
{
    if (!options_.settings)
        return;
    const QStringList stored = FavoritesHub::instance().load(*options_.settings, options_.accounts);
    // Asked for on the first load only. reload_favorites(), which runs on the hub's changed
    // signal, just reads what is stored and known.
    FavoritesHub::instance().recheck();
    set_favorites(shown_favorites(stored, options_.accounts, favorite_presence()));
}

void Sidebar::reload_favorites()
{
    if (!options_.settings)
        return;
    set_favorites(shown_favorites(stored_favorites(*options_.settings, options_.accounts), options_.accounts,
                                  favorite_presence()));
}

FolderPresence Sidebar::favorite_presence()
{
    // Known answers only: the disk is asked off the GUI thread and the list follows the answer.
    return [](const QString& value) { return FavoritesHub::instance().present(value); };
}

// Both lists show the same values, so a change made on one page appears on the other.
void Sidebar::set_favorites(const QStringList& values)
{
    if (favorites_list)
        favorites_list->set_values(values, options_.accounts);
    if (cloud_favorites_list)
        cloud_favorites_list->set_values(values, options_.accounts);
}

void Sidebar::save_favorites(FavoritesList* source)
{
    if (!options_.settings)
        return;
    // A null source means the local list. The reload afterwards brings the other list into the
    // order of the one that was dragged.
    FavoritesList* list = source ? source : favorites_list;
    FavoritesHub::instance().reorder(*options_.settings, list->values());
    reload_favorites();
}

// Compares normalised keys instead of raw strings, so different spellings with the same key count
// as one favourite. Looks in the local list and returns null when nothing matches.
QListWidgetItem* Sidebar::favorite_item_for_path(const QString& path) const
{
    const QString key = favorite_value_key(path);
    for (int row = 0; row < favorites_list->count(); ++row)
        if (favorite_value_key(favorites_list->item(row)->data(Qt::UserRole).toString()) == key)
            return favorites_list->item(row);
    return nullptr;
}

void Sidebar::add_current_directory_to_favorites()
{
    const QString folder = current_folder();
    if (folder.isEmpty() || !options_.settings)
        return;
    // A folder that is already listed is selected instead of being added a second time.
    if (QListWidgetItem* existing = favorite_item_for_path(folder)) {
        favorites_list->setCurrentItem(existing);
        return;
    }
    add_folders_to_favorites({ folder });
}

// The probing lambda holds its own copy of the folders and nothing of the sidebar, as it runs on
// another thread after this method has returned. No list is updated here: they are refilled when
// the hub sends its changed signal.
void Sidebar::add_folders_to_favorites(const QStringList& folders)
{
    if (!options_.settings)
        return;
    // Which of them exist is asked off the GUI thread: one may lie on a share that stopped answering.
    probe_disk(
        this, [folders] { return QVariant(existing_folders(folders)); },
        [this](const QVariant& present) {
            if (options_.settings)
                FavoritesHub::instance().add_present(*options_.settings, present.toStringList());
        });
}

void Sidebar::remove_selected_favorite()
{
    // The user role holds the stored value of the favourite, which is the form the hub expects,
    // not the text on show.
    if (QListWidgetItem* current = favorites_list->currentItem())
        remove_favorite(current->data(Qt::UserRole).toString());
}

void Sidebar::remove_favorite(const QString& value)
{
    if (options_.settings)
        FavoritesHub::instance().remove(*options_.settings, value);
}

void Sidebar::open_favorite(QListWidgetItem* item)
{
    if (!item)
        return;
    const QString value = item->data(Qt::UserRole).toString();
    // Cloud values are sorted out first, because they name an account and a remote path and must
    // not be probed as a local folder.
    if (const auto cloud = parse_cloud_location(value)) {
        emit cloudLocationChosen(cloud->first, cloud->second);
        return;
    }
    // Asked off the GUI thread: the share behind a favourite may have died since it was listed.
    const QString folder = expand_user(value);
    probe_disk(
        this, [folder] { return QVariant(QFileInfo(folder).isDir()); },
        [this, folder](const QVariant& present) {
            // An answer without a value also converts to false, so a folder that is gone or could
            // not be checked leaves the tab where it is.
            if (!present.toBool())
                return;
            // Direct receivers finish before the next line, so any change they make to the tree's
            // root comes before the folder is revealed in it.
            emit folderChosen(folder);
            tree_editing->reveal(folder);
        });
}

// Splits the splitter's height between tree, favourites and transfer queue. Supposing a minimum of
// 80 and handles of 6, a height of 700 with three visible parts leaves 700 - 12 = 688. A stored
// 200 is kept, a queue hinting 90 gets 108, and the tree gets 688 - 200 - 108 = 380.
void Sidebar::restore_favorites_height()
{
    if (!favorites_splitter)
        return;
    const int requested = options_.settings
        ? options_.settings->value(QString::fromLatin1(FAVORITES_HEIGHT_KEY), DEFAULT_FAVORITES_HEIGHT).toInt()
        : DEFAULT_FAVORITES_HEIGHT;
    // isHidden() reports an explicit hide, while isVisible() would be false for every part as long
    // as the window itself is not shown.
    int visible = 0;
    for (int i = 0; i < favorites_splitter->count(); ++i)
        visible += favorites_splitter->widget(i)->isHidden() ? 0 : 1;
    const int handles = std::max(0, visible - 1);
    // The lower bound covers a splitter that has little or no height yet.
    const int available = std::max(MIN_FAVORITES_HEIGHT, favorites_splitter->height() - favorites_splitter->handleWidth() * handles);
    // The inner limit leaves at least the minimum for the tree; the outer one lifts a stored value
    // that is too small, including the 0 that toInt() gives for text that is not a number.
    const int height = std::max(MIN_FAVORITES_HEIGHT, std::min(requested, std::max(MIN_FAVORITES_HEIGHT, available - MIN_FAVORITES_HEIGHT)));
    // count() includes hidden widgets, so a hidden queue still needs its own entry, with the size
    // 0. When the minimums add up to more than the height, QSplitter shares out the shortage.
    if (favorites_splitter->count() == 3) {
        QWidget* transfer = favorites_splitter->widget(2);
        const int transfer_height = transfer->isHidden() ? 0 : std::max(108, transfer->sizeHint().height());
        const int tree = std::max(MIN_FAVORITES_HEIGHT, available - height - transfer_height);
        favorites_splitter->setSizes({ tree, height, transfer_height });
    } else {
        favorites_splitter->setSizes({ std::max(MIN_FAVORITES_HEIGHT, available - height), height });
    }
}

void Sidebar::save_favorites_height()
{
    if (!options_.settings || !favorites_panel)
        return;
    const int height = favorites_panel->height();
    // A height below the minimum is not stored, so the last usable value stays in the settings.
    if (height >= MIN_FAVORITES_HEIGHT)
        options_.settings->setValue(QString::fromLatin1(FAVORITES_HEIGHT_KEY), height);
}

// --- Tree ---

void Sidebar::set_tree_root_for_path(const QString& path)
{
    // An empty path means the file-system root.
    const QString root = path.isEmpty() ? QDir::rootPath() : path;
    QModelIndex index = dir_model->setRootPath(root);
    // When setRootPath() gives no valid index, the model is asked for the path directly; if that
    // fails as well, the tree keeps its old root and no drive button changes.
    if (!index.isValid())
        index = dir_model->index(root);
    if (!index.isValid())
        return;
    dir_tree->setRootIndex(index);
    // drives is still null on the first call from the constructor. While the service panel is
    // active, checking a volume button would uncheck the service button through the exclusive
    // group.
    if (drives && !vornelix_active_)
        drives->check_volume_of(path);
}

void Sidebar::create_new_folder(const std::optional<QString>& parent)
{
    tree_editing->create_new_folder_or_report(parent.value_or(current_folder()));
}

void Sidebar::begin_directory_inline_rename(const QString& path)
{
    // The sidebar renames nothing on disk: renameRequested from FolderTreeEditing is passed on for
    // the owner to carry out.
    tree_editing->begin_inline_rename(path);
}

// --- Drives ---

void Sidebar::select_drive(const QString& volume_root, std::function<void(const QString&)> open)
{
    // Works out where the click should lead from the current folder and the settings; without
    // settings it is the volume root itself.
    const QString target = options_.settings
        ? drive_click_target(volume_root, known_identity(current_folder()), drives->volume_roots(), *options_.settings)
        : volume_root;
    // Numbers the click so that its answer can be recognised. If volume A is click 1 and volume B
    // click 2, an answer for A that comes in last carries 1 while the counter stands at 2, and it
    // is ignored.
    const int click = ++drive_clicks_;
    probe_disk(
        this,
        [volume_root, target] {
            // Runs off the GUI thread, so it uses only captured copies. No usable target becomes
            // an empty QVariant, which the receiver checks with isNull().
            const std::optional<QString> checked = checked_drive_click_target(volume_root, target);
            return checked ? QVariant(*checked) : QVariant();
        },
        [this, click, volume_root, open = std::move(open)](const QVariant& checked) {
            // A volume that answered late must not pull the tab away from a later click.
            if (click != drive_clicks_ || checked.isNull())
                return;
            // This also checks the volume's button, but not while vornelix_active_ is set, so
            // set_source_state() has to have cleared the flag by the time the answer arrives.
            set_tree_root_for_path(volume_root);
            open(checked.toString());
        });
}

void Sidebar::remember_directory(const QString& directory)
{
    if (vornelix_active_ || !options_.settings)
        return;
    // Before the first refresh the volume roots are not known and the folder could not be assigned
    // to a volume, so it waits for the volumesRefreshed handler.
    if (!volumes_known_) {
        pending_remembered_.append(directory);
        return;
    }
    // Passes the folder both as spelled and with its links resolved where known.
    remember_directory_for_volume(*options_.settings, directory, drives->volume_roots(), known_identity(directory));
}

void Sidebar::set_source_state(bool vornelix_active, const std::optional<QString>& cloud_account_id)
{
    // This flag stops remember_directory() and the drive check in set_tree_root_for_path(). It
    // does not switch the page; the show methods do that.
    vornelix_active_ = vornelix_active;
    drives->set_source_state(vornelix_active, cloud_account_id);
}

void Sidebar::request_card_import()
{
    drives->request_card_import();
}

// --- Pages ---

void Sidebar::show_local_page()
{
    // Changes only the visible page. Flags and drive buttons stay as they are, so a change of
    // source needs set_source_state() as well.
    sidebar_stack->setCurrentWidget(local_page);
}

void Sidebar::show_vornelix_page()
{
    sidebar_stack->setCurrentWidget(vornelix_page);
}

void Sidebar::show_cloud_page()
{
    sidebar_stack->setCurrentWidget(cloud_page);
}

} // namespace tsm
