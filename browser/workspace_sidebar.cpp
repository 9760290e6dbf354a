// The tab's side of the sidebar (folders chosen, renamed, dropped, drives) and of the folder
// change detector (reloads, cards of files rewritten in place, the program's own changes).
#include "browser/decode_bridge.h"
#include "browser/drives.h"
#include "browser/folder_rename.h"
#include "browser/folder_tree.h"
#include "browser/folder_watch.h"
#include "browser/photo_grid.h"
#include "browser/sidebar.h"
#include "browser/workspace.h"
#include "browser/workspace_state.h"
#include "imaging/decode_scheduler.h"
#include "shell/constants.h"
#include "shell/disk_probe.h"
#include "shell/error_log.h"
#include "shell/executor.h"

#include <QDir>
#include <QFileInfo>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>

namespace tsm {

namespace {

// How long the tree keeps scrolling to a newly shown folder while its model lists the ancestors.
constexpr int FOLLOW_TREE_MS = 2000;

} // namespace

void Workspace::_connect_sidebar()
{
    connect(sidebar, &Sidebar::folderChosen, this, &Workspace::load_directory);
    connect(sidebar, &Sidebar::cloudLocationChosen, this,
        [this](const QString& account, const QString& remote_path) {
            if (closing)
                return;
            // A cloud folder is never watched.
            folder_watch->clear();
            activate_yandex_account(account, remote_path);
            sidebar->set_source_state(false, account);
            sidebar->show_cloud_page();
        });
    connect(sidebar, &Sidebar::renameRequested, this, &Workspace::_rename_folder);
    connect(sidebar, &Sidebar::driveClicked, this, &Workspace::_drive_clicked);
    connect(sidebar, &Sidebar::currentFolderLost, this, [this] { load_directory(QDir::homePath()); });
    connect(sidebar, &Sidebar::cardImportRequested, this, &Workspace::cardImportRequested);
    connect(sidebar, &Sidebar::pathsDropped, this,
        [this](const QStringList& paths, const QString& destination, Qt::DropAction action) {
            receive_dropped_paths(paths, destination, action);
        });
    connect(sidebar, &Sidebar::directoryContextMenuRequested, this, &Workspace::_show_directory_context_menu);
    connect(sidebar, &Sidebar::upRequested, this, &Workspace::_go_up_directory);
    connect(sidebar, &Sidebar::vornelixClicked, this, [this] {
        if (closing)
            return;
        activate_vornelix();
        sidebar->set_source_state(true, std::nullopt);
        sidebar->show_vornelix_page();
    });

    folder_watch = new FolderChangeDetector(this);
    connect(folder_watch, &FolderChangeDetector::reloadRequested, this, [this](const QString& folder_path) {
        if (QDir::cleanPath(folder_path) == QDir::cleanPath(current_dir))
            load_directory(current_dir);
    });
    connect(folder_watch, &FolderChangeDetector::mediaChanged, this, &Workspace::_refresh_changed_media);

    // Runs after the loading code's own handler of the same signal, which accepts the scan.
    connect(bridge, &DecodeBridge::directoryScanned, this,
        [this](const WorkspaceRequest& request, const QString& folder_path, const TaskFuture&) {
            if (!closing && workspace_state->accepts(request)
                && QDir::cleanPath(folder_path) == QDir::cleanPath(current_dir)) {
                _on_folder_shown(folder_path);
                _on_folder_scan_accepted();
            }
        });
}

bool Workspace::_folder_detection_quiet() const
{
    // A running batch rename changes the folder on purpose; its end reloads it.
    return cloud_account_id.has_value() || _file_mutation_waiting || _burst_change_pending() || _rename_control;
}

void Workspace::_on_folder_shown(const QString& directory)
{
    if (!sidebar)
        return;
    // A local folder is shown: the sidebar leaves the cloud and service pages.
    sidebar->set_source_state(false, std::nullopt);
    sidebar->show_local_page();
    grid_content_stack->setCurrentWidget(grid);
    for (QWidget* button : { ai_button, xmp_button, utilities_button })
        button->setEnabled(true);
    sidebar->remember_directory(directory);
    // The tree's model looks a path up with the GUI thread's own calls to the disk: it is asked
    // only once the folder has answered here, so a share that stopped answering meanwhile leaves
    // the tree as it was.
    probe_disk(
        this, [directory] { return QVariant(QFileInfo(directory).isDir()); },
        [this, directory](const QVariant& present) {
            if (present.toBool() && !closing && QDir::cleanPath(directory) == QDir::cleanPath(current_dir))
                _follow_folder_in_tree(directory);
        });
}

void Workspace::_follow_folder_in_tree(const QString& directory)
{
    // The tree follows the shown folder when its model knows it.
    const QModelIndex row = sidebar->dir_model->index(directory);
    if (!row.isValid())
        return;
    DirectoryTree* tree = sidebar->dir_tree;
    const auto show_row = [tree, editing = sidebar->tree_editing, model = sidebar->dir_model, directory] {
        const QModelIndex again = model->index(directory);
        if (!again.isValid())
            return;
        editing->expand_tree_path(again);
        tree->scrollTo(again);
    };
    sidebar->tree_editing->expand_tree_path(row);
    tree->setCurrentIndex(row);
    show_row();
    // The model lists the ancestors in the background and sorts their rows in later: scroll
    // again as they arrive, for a moment, while the folder is still the tree's current row.
    auto follow = std::make_shared<QMetaObject::Connection>();
    *follow = connect(sidebar->dir_model, &QFileSystemModel::directoryLoaded, tree,
        [tree, model = sidebar->dir_model, directory, show_row](const QString& loaded) {
            if (tree->currentIndex() == model->index(directory)
                && (directory + QLatin1Char('/')).startsWith(QDir::cleanPath(loaded) + QLatin1Char('/')))
                QTimer::singleShot(0, tree, show_row);
        });
    QTimer::singleShot(FOLLOW_TREE_MS, tree, [follow] { QObject::disconnect(*follow); });
}

void Workspace::_on_folder_scan_accepted()
{
    if (!folder_watch || closing)
        return;
    FolderChangeDetector::Hooks hooks;
    hooks.closing = [this] { return closing; };
    hooks.quiet = [this] { return _folder_detection_quiet(); };
    hooks.active = [this] { return workspace_active; };
    hooks.known_entries = [this] { return all_paths; };
    // The scan pool is replaced on every folder load: the check runs on the current one.
    hooks.pool = pools.directory_scan_executor;
    folder_watch->set_hooks(std::move(hooks));
    folder_watch->watch(current_dir, folder.scan.entries, folder.scan.stamps, folder.scan.sidecar_stamps);
}

void Workspace::_suppress_own_folder_refresh()
{
    if (folder_watch)
        folder_watch->suppress_own_changes();
}

void Workspace::_rename_folder(const QString& old_path, const QString& new_path)
{
    FileOperationOptions options;
    options.restart_consumers = false;
    // Where the shown folder lies in the renamed one, taken when the rename starts.
    const auto place = std::make_shared<std::optional<QString>>();
    options.operation_finished = [this, old_path, new_path, place](const Future<QVariant>& done) {
        const FolderRenameResult result = folder_rename_result(done.result());
        show_folder_rename_problems(this, result);
        if (*place && !closing) {
            // The tab reloads itself; a subfolder renamed in the shown folder is left to the
            // watcher, which reloads once.
            _suppress_own_folder_refresh();
            const QString base = result.renamed ? new_path : old_path;
            load_directory((*place)->isEmpty() ? base : QDir(base).filePath(**place));
        }
    };
    _run_after_file_consumers_release(
        { old_path },
        [this, old_path, new_path, place]() -> std::optional<Future<QVariant>> {
            *place = relative_place(current_dir, old_path);
            if (*place) {
                // The shown folder moves: its cache must be written and closed before the rename,
                // marks and annotations made before it had loaded included.
                try {
                    const std::optional<Future<void>> marks_written = _persist_pending_marks();
                    _persist_annotation_edits(true);
                    if (marks_written)
                        marks_written->result();
                    _flush_folder_cache(true, true);
                } catch (...) {
                    // The cache is closed even when its last write failed: the rename goes on.
                    log_exception(
                        QStringLiteral("Folder cache flush before a rename"), std::current_exception());
                }
                folder_cache.reset();
                cache_ready = false;
            }
            // The folder may lie on a share that stopped answering: renamed off the GUI thread.
            return pools.file_mutation_executor->submit([old_path, new_path] {
                return folder_rename_value(rename_directory_with_caches(old_path, new_path));
            });
        },
        options);
}

void Workspace::_drive_clicked(const QString& volume_root)
{
    if (closing)
        return;
    cloud_account_id.reset();
    vornelix_active = false;
    sidebar->set_source_state(false, std::nullopt);
    sidebar->show_local_page();
    grid_content_stack->setCurrentWidget(grid);
    for (QWidget* button : { ai_button, xmp_button, utilities_button })
        button->setEnabled(true);
    sidebar->select_drive(volume_root, [this](const QString& folder_path) {
        if (!closing)
            load_directory(folder_path);
    });
}

namespace {

// Forgets the shown previews of the files and sends the feed over the folder again; the folder
// cache ignores rows whose stamp no longer matches, so these files are decoded anew.
void forget_previews(Workspace& tab, const QStringList& paths)
{
    if (tab.closing)
        return;
    for (const QString& path : paths) {
        const MediaValue media(path);
        tab.decode_cache->remove_path(media);
        tab.feed.preview_finished_paths.erase(media);
        if (const auto item = tab.items_by_path.find(media); item != tab.items_by_path.end())
            item->second->setData(PREVIEW_ROLE, QVariant());
        // The watcher's check has the new stamp already: the disk is asked only without one.
        std::optional<FileStamp> stamp;
        if (tab.folder_watch && tab.folder_watch->media_stamps().contains(path))
            stamp = tab.folder_watch->media_stamps().value(path);
        else
            stamp = file_stamp(path);
        if (stamp) {
            tab.folder.scan.stamps.insert(path, *stamp);
            tab.view.file_times.insert(path, double(stamp->mtime_ns) / 1e9);
        }
    }
    tab.feed.thumb_index = 0;
    tab._schedule_visible_thumb_priority();
    if (!tab.timers.thumb_timer->isActive())
        tab.timers.thumb_timer->start();
}

// A frame decoded from the old file may land after the refresh.
constexpr int LATE_FRAME_MS = 250;

} // namespace

void Workspace::_refresh_changed_media(const QStringList& paths)
{
    if (closing || paths.isEmpty())
        return;
    const QSet<QString> changed(paths.begin(), paths.end());
    // Collected first: a cancelled future runs its callbacks at once, on this thread.
    std::vector<std::pair<DecodeKey, DecodeTicket>> stale;
    for (const auto& [key, ticket] : scheduler->pending)
        if (changed.contains(media_file_path(key.media)))
            stale.emplace_back(key, ticket);
    for (auto& [key, ticket] : stale) {
        if (!ticket.future.cancel()) {
            // Already decoding the old file: forget its frame once more after it has landed.
            const QString path = media_file_path(key.media);
            ticket.future.add_done_callback(this, [this, path](const DecodeFuture&) {
                QTimer::singleShot(LATE_FRAME_MS, this, [this, path] { forget_previews(*this, { path }); });
            });
            continue;
        }
        if (const auto still = scheduler->pending.find(key);
            still != scheduler->pending.end() && still->second == ticket)
            scheduler->pending.erase(still);
        scheduler->visible_thumb_pending.erase(key);
    }
    forget_previews(*this, paths);
    if (current_path && changed.contains(media_file_path(*current_path)))
        _decode_shown_full(false);
    // Their EXIF records are stale with their stamps: read again.
    _scan_metadata(paths);
}

void Workspace::_shutdown_grid_page()
{
    if (sidebar && sidebar->drives)
        sidebar->drives->set_closing();
    if (folder_watch)
        folder_watch->stop();
    if (grid_restore_loader_timer)
        grid_restore_loader_timer->stop();
}

} // namespace tsm
