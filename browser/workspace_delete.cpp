// Deleting local files and folders (to the trash or for good) behind the tab's release gate,
// taking vanished paths out of the grid in place, and the context menus of the folder tree and of
// the grid cards. GUI thread only; the deletion itself runs on the tab's file-mutation thread.
#include "browser/decode_bridge.h"
#include "browser/folder_rename.h"
#include "browser/folder_tree.h"
#include "browser/photo_grid.h"
#include "browser/sidebar.h"
#include "browser/workspace.h"
#include "files/file_operations.h"
#include "imaging/cache_maintenance.h"
#include "shell/disk_probe.h"
#include "shell/ui/theme.h"
#include "shell/i18n.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSettings>
#include <QStackedWidget>
#include <QTimer>
#include <QUrl>

namespace tsm {

namespace {

// A longer list would make the confirmation box outgrow the screen; the rest is given as a number.
constexpr int LISTED_DELETE_NAMES = 8;
// From this many removed paths on, the grid is rebuilt through _apply_view instead of being edited
// card by card.
constexpr int REBUILD_FROM_REMOVED = 128;
// The change debounce of the folder watch plus half a second.
constexpr int OWN_CHANGE_QUIET_MS = 1500;

// What was true when the deletion began. It travels with the result, because by the time the task
// ends the tab may show another folder.
struct PendingDelete {
    bool own_folder_deleted = false;
    QString shown_folder;
    bool permanent = false;
};

} // namespace

// Shift reverses the setting. With the setting off, Del means trash and Shift+Del means for good;
// with it on, Del means for good and Shift+Del means trash.
bool Workspace::_delete_permanently_for_shortcut(bool shift_held) const
{
    return settings->value("behavior/delete_permanently_on_del", false).toBool() != shift_held;
}

void Workspace::_delete_grid_selection(bool shift_held)
{
    if (closing || cloud_account_id)
        return; // cloud items are deleted by the cloud source
    QStringList paths;
    // Entries that are not plain paths, such as frames inside a RAW burst, have no file of their
    // own to delete and are passed over.
    for (const MediaValue& media : _selected_paths())
        if (const auto* path = std::get_if<QString>(&media))
            paths.append(*path);
    _delete_paths(paths, _delete_permanently_for_shortcut(shift_held));
}

void Workspace::_delete_full_view_photo(bool shift_held)
{
    if (closing || cloud_account_id || !current_path)
        return;
    if (const auto* path = std::get_if<QString>(&*current_path))
        _delete_paths({ *path }, _delete_permanently_for_shortcut(shift_held));
}

bool Workspace::_confirm_delete(const QStringList& targets, bool permanent, bool has_folder)
{
    // Without confirmation a whole folder still never goes for good unasked.
    if (settings->value("behavior/delete_without_confirmation", false).toBool() && !(permanent && has_folder))
        return true;
    // The count covers all targets, while the list below is cut. With 10 targets the text says 10,
    // names the first 8 and ends with a line for the other 2.
    QString text = (permanent ? gettext("Удалить навсегда {count} объект(а)?")
                              : gettext("Переместить в корзину {count} объект(а)?"))
                       .replace("{count}", QString::number(targets.size()));
    text += QStringLiteral("\n");
    for (int i = 0; i < std::min<int>(LISTED_DELETE_NAMES, int(targets.size())); ++i)
        text += QStringLiteral("\n• ") + QFileInfo(targets[i]).fileName();
    if (targets.size() > LISTED_DELETE_NAMES)
        text += QStringLiteral("\n• ")
            + gettext("и ещё {n}").replace("{n}", QString::number(targets.size() - LISTED_DELETE_NAMES));
    QMessageBox box(QMessageBox::Warning, gettext("Удаление"), text, QMessageBox::Yes | QMessageBox::Cancel, this);
    box.setObjectName("deleteConfirmation");
    box.button(QMessageBox::Yes)->setText(gettext("Удалить"));
    box.button(QMessageBox::Cancel)->setText(gettext("Отмена"));
    // Enter pressed without reading then cancels instead of deleting.
    box.setDefaultButton(QMessageBox::Cancel);
    return box.exec() == QMessageBox::Yes;
}

// First of three steps: this one sorts the paths on a probe thread, _delete_targets asks the user,
// and _delete_paths_now starts the task. Nothing on the disk changes before the third.
void Workspace::_delete_paths(const QStringList& paths, bool permanent)
{
    if (closing)
        return;
    // What the paths are is asked off the GUI thread: they may lie on a share that stopped
    // answering, and a delete whose answer never comes never starts.
    probe_disk(
        this,
        [paths] {
            QStringList targets;
            bool has_folder = false;
            bool drive_root = false;
            for (const QString& path : paths) {
                const QFileInfo info(path);
                // exists() follows a link, so a link whose target is gone looks missing;
                // isSymLink() keeps it deletable. Paths already gone and repeated paths are
                // dropped, so the count shown to the user is of distinct entries.
                if ((!info.exists() && !info.isSymLink()) || targets.contains(path))
                    continue;
                targets.append(path);
                // A link to a folder does not count as a folder here, so it does not force the
                // confirmation that _confirm_delete keeps for whole folders.
                has_folder = has_folder || (info.isDir() && !info.isSymLink());
                drive_root = drive_root || (info.isDir() && is_drive_root(path));
            }
            return QVariant(QVariantMap { { "targets", targets }, { "has_folder", has_folder },
                                          { "drive_root", drive_root } });
        },
        [this, permanent](const QVariant& answer) {
            const QVariantMap facts = answer.toMap();
            _delete_targets(facts.value("targets").toStringList(), permanent, facts.value("has_folder").toBool(),
                            facts.value("drive_root").toBool());
        });
}

void Workspace::_delete_targets(const QStringList& targets, bool permanent, bool has_folder, bool drive_root)
{
    // Time has passed since the probe was asked, so closing is checked again. An empty list means
    // that nothing was left to delete, and it ends without a message.
    if (closing || targets.isEmpty())
        return;
    // One drive root among the targets refuses the whole batch, not just that entry.
    if (drive_root) {
        QMessageBox::warning(this, gettext("Удаление"), gettext("Нельзя удалить корневую папку диска."));
        return;
    }
    if (!_confirm_delete(targets, permanent, has_folder))
        return;
    FileOperationOptions options;
    options.loading_text = gettext("Выполняется удаление");
    // A single target is deleted without the loader; the counter set up in _delete_paths_now
    // follows the same limit.
    options.show_loading = targets.size() > 1;
    options.operation_finished = [this](const Future<QVariant>& done) { _finish_delete_paths(done); };
    // The lambda holds its own copy of the targets, since it may run after this method has
    // returned.
    _run_after_file_consumers_release(
        targets, [this, targets, permanent] { return _delete_paths_now(targets, permanent); }, options);
}

std::optional<Future<QVariant>> Workspace::_delete_paths_now(const QStringList& targets, bool permanent)
{
    PendingDelete facts;
    // Must be read before load_directory below, which moves the tab to another folder.
    facts.shown_folder = current_dir;
    facts.permanent = permanent;
    const QString shown = QDir::cleanPath(current_dir);
    facts.own_folder_deleted = std::any_of(targets.cbegin(), targets.cend(),
        [&](const QString& target) { return QDir::cleanPath(target) == shown; });
    // The tab moves to the parent before the task starts, so it is not left showing a folder that
    // is about to vanish. When cdUp() finds no parent, it stays where it is.
    if (facts.own_folder_deleted) {
        QDir parent(current_dir);
        if (parent.cdUp())
            load_directory(parent.absolutePath());
    }
    // Comes before the task is submitted, so the tab's own deletions do not set off a folder
    // refresh.
    _suppress_own_folder_refresh();
    if (targets.size() > 1) {
        grid_restore_loader_progress->setRange(0, int(targets.size()));
        grid_restore_loader_progress->setValue(0);
        // Qt fills in the value and the maximum, so the third of twelve targets reads "3 / 12".
        grid_restore_loader_progress->setFormat(QStringLiteral("%v / %m"));
        _set_grid_restore_progress_text_visible(true);
        if (grid_restore_loader->isVisible())
            _set_grid_restore_loader_visible(true);
    }
    // Progress is reported from the worker thread and may outlive the tab. The weak pointer does
    // not keep the link alive, and once it is gone the reports are dropped. Widgets are not
    // touched here: the number goes through the bridge to _on_delete_progress.
    std::weak_ptr<WorkspaceLink> weak = link;
    const auto progress = [weak](int done, int total) {
        if (const auto strong = weak.lock())
            strong->emit_on_bridge([&](DecodeBridge& bridge) { emit bridge.deleteProgress(done, total); });
    };
    Future<DeleteResult> task = pools.file_mutation_executor->submit(
        [targets, permanent, progress] { return delete_paths_task(targets, permanent, progress); });
    // The facts recorded now travel with the result.
    Promise<QVariant> promise;
    // Passes the task's result on together with the recorded facts, which the lambda holds by
    // value.
    task.add_done_callback([promise, facts](const Future<DeleteResult>& done) mutable {
        // result() rethrows what the task threw. Handing it to the promise makes the returned
        // future end in that case too; otherwise whoever waits for it would wait forever.
        try {
            QVariantMap value;
            value.insert("result", QVariant::fromValue(done.result()));
            value.insert("own_folder_deleted", facts.own_folder_deleted);
            value.insert("shown_folder", facts.shown_folder);
            value.insert("permanent", facts.permanent);
            promise.set_result(value);
        } catch (...) {
            promise.set_exception(std::current_exception());
        }
    });
    return promise.future();
}

void Workspace::_on_delete_progress(int done, int total)
{
    // A report may arrive after the operation has ended, when the progress bar may already serve
    // something else.
    if (closing || !_file_mutation_waiting)
        return;
    grid_restore_loader_progress->setRange(0, total);
    grid_restore_loader_progress->setValue(done);
}

// Cleans the folder cache, takes the deleted paths out of the grid, then reports errors. A
// deletion can succeed in part, so the grid is updated for what went even when a message follows.
void Workspace::_finish_delete_paths(const Future<QVariant>& done)
{
    if (closing)
        return;
    DeleteResult result;
    QVariantMap facts;
    try {
        facts = done.result().toMap();
        result = facts.value("result").value<DeleteResult>();
    } catch (const std::exception& error) {
        // The facts stay empty after a failure, so the cache and grid steps below find nothing to
        // do and only the message is shown.
        result.errors = { QString::fromUtf8(error.what()) };
    }
    const QString shown_folder = facts.value("shown_folder").toString();
    // The recorded folder is used, not current_dir, which may have changed since. Only files
    // directly in it give names, because the cache is addressed by folder and bare file name.
    if (!result.deleted_files.isEmpty() && !shown_folder.isEmpty() && pools.cache_flush_executor) {
        QStringList names;
        for (const QString& path : result.deleted_files)
            if (QDir::cleanPath(QFileInfo(path).absolutePath()) == QDir::cleanPath(shown_folder))
                names.append(QFileInfo(path).fileName());
        const bool permanent = facts.value("permanent").toBool();
        // An executor that is shutting down refuses the job by throwing. The cache cleanup is then
        // given up, while the grid is still updated.
        try {
            pools.cache_flush_executor->submit([shown_folder, names, permanent] {
                // Marks of a photo in the trash stay for the day it comes back; gone for good,
                // they go with the derived rows.
                if (permanent)
                    forget_folder_cache_names(shown_folder, names);
                prune_folder_cache(shown_folder);
            });
        } catch (const ExecutorShutdownError&) {
        }
    }
    const QStringList deleted = result.deleted_files + result.deleted_folders;
    // When the shown folder itself was deleted, the tab has already been sent to its parent, so
    // there are no cards of that folder to take out.
    if (!deleted.isEmpty() && !facts.value("own_folder_deleted").toBool())
        _remove_paths_from_grid(deleted);
    if (!result.errors.isEmpty())
        QMessageBox::warning(this, gettext("Удаление"),
                             gettext("Не удалось удалить:") + QLatin1Char('\n') + result.errors.join(QLatin1Char('\n')));
}

// --- Removal from the grid ---

void Workspace::_remove_paths_from_grid(const QStringList& paths)
{
    if (closing || !grid)
        return;
    const QSet<QString> removed(paths.cbegin(), paths.cend());
    // A burst frame holds no plain path, so it is not matched here; its card goes later if the
    // rebuilt order no longer lists it.
    const auto is_removed = [&](const MediaValue& media) {
        const auto* path = std::get_if<QString>(&media);
        return path && removed.contains(*path);
    };
    // Noted before the lists change, as it decides at the end whether the full view must move to
    // another photo.
    const bool full_view_showed = stack->currentIndex() == 1 && current_path && is_removed(*current_path);

    // The anchor: the first survivor after the highest removed row, else the nearest before the lowest.
    std::optional<MediaValue> anchor;
    // With rows 0 to 5 and rows 2 and 4 removed, the highest is 4 and row 5 becomes the anchor.
    // With rows 2 and 5 removed, nothing follows row 5, so the search goes down from row 2 and
    // takes row 1.
    int lowest = -1, highest = -1;
    for (int row = 0; row < view.paths.size(); ++row)
        if (is_removed(view.paths[row])) {
            lowest = lowest < 0 ? row : lowest;
            highest = row;
        }
    if (highest >= 0) {
        for (int row = highest + 1; row < view.paths.size() && !anchor; ++row)
            if (!is_removed(view.paths[row]))
                anchor = view.paths[row];
        for (int row = lowest - 1; row >= 0 && !anchor; --row)
            if (!is_removed(view.paths[row]))
                anchor = view.paths[row];
    }

    // Both source lists are trimmed first, because the order with its series is worked out from
    // view_paths below.
    all_paths.removeIf([&](const QString& path) { return removed.contains(path); });
    view.view_paths.removeIf([&](const QString& path) { return removed.contains(path); });
    SeriesInputs inputs;
    inputs.ai_series = series_enabled();
    inputs.burst_frames = &folder.burst_frames;
    inputs.burst_materialized = &folder.burst_materialized;
    inputs.similarity = [this](const QString& left, const QString& right) {
        return path_similarity(image_embeddings, left, right);
    };
    inputs.is_folder = [this](const QString& path) { return folder.scan.is_folder(path); };
    // The series are grouped anew rather than patched: losing one member can change a series card
    // or dissolve the series.
    GridList order = grid_paths_with_series(view.view_paths, inputs, view.expanded_series);
    view.paths = std::move(order.paths);
    view.series_cards = std::move(order.series_cards);
    for (const QString& path : paths) {
        // These two maps are keyed by bare file name. Without the folder check, removing a file
        // elsewhere would drop the record of a same-named photo in the shown folder.
        if (QDir::cleanPath(QFileInfo(path).absolutePath()) == QDir::cleanPath(current_dir)) {
            photo_details.remove(QFileInfo(path).fileName());
            image_embeddings.remove(QFileInfo(path).fileName());
        }
        view.preview_paths.erase(MediaValue(path));
        feed.preview_finished_paths.erase(MediaValue(path));
    }
    ++view.view_generation;
    _rebuild_status_index();
    // Step-by-step filling must stop, since the code below puts every card in place itself.
    // Thumbnail positions start over because the row numbers have shifted.
    timers.populate_timer->stop();
    feed.thumb_index = 0;
    feed.thumb_priority.clear();
    feed.thumb_priority_set.clear();

    if (removed.size() >= REBUILD_FROM_REMOVED) {
        _apply_view();
        return;
    }
    // Edit in place: drop the cards that left the order, then walk the order row by row.
    const std::unordered_set<MediaValue> kept(view.paths.cbegin(), view.paths.cend());
    // Goes from the last row up, so taking a card out does not shift the rows still to be visited.
    for (int row = grid->count() - 1; row >= 0; --row) {
        const auto media = media_value(grid->item(row)->data(MEDIA_ROLE));
        if (!media || !kept.contains(*media)) {
            // The map entry goes before the card is deleted, so items_by_path is not left with a
            // dangling pointer.
            if (media)
                items_by_path.erase(*media);
            // takeItem() hands the card over to the caller, so it must be deleted here.
            delete grid->takeItem(row);
        }
    }
    // After each step, rows 0 to row match the order. If the grid holds A, B, C and the order is
    // A, C, B, then at row 1 card C is taken from row 2 and inserted at 1; B slides to row 2 and
    // is already right.
    for (int row = 0; row < view.paths.size(); ++row) {
        const MediaValue& media = view.paths[row];
        QListWidgetItem* item = nullptr;
        if (const auto found = items_by_path.find(media); found != items_by_path.end()) {
            item = found->second;
            const int at = grid->row(item);
            if (at != row) {
                grid->takeItem(at);
                grid->insertItem(row, item);
            }
        } else {
            // The order can list media with no card yet, such as rows the stopped filling had not
            // reached.
            item = _grid_item_for_path(media);
            grid->insertItem(row, item);
            items_by_path[media] = item;
        }
        item->setData(DETAIL_ROLE, photo_details.value(media_name(media)));
        const auto card = view.series_cards.find(media);
        // An empty SeriesCard is written when the photo heads no series any more, or the card
        // would keep its old series mark.
        item->setData(SERIES_ROLE, card != view.series_cards.end() ? card->second : SeriesCard());
    }
    // Every row now has its card, so a later filling step must find nothing left to add.
    feed.populate_index = int(view.paths.size());
    _update_analysis_controls();
    _refresh_status_panel();
    _schedule_visible_thumb_priority();
    if (cache_ready)
        timers.thumb_timer->start();

    // The anchor may have lost its card in the regrouping, so it is looked up again rather than
    // assumed.
    if (anchor)
        if (const auto found = items_by_path.find(*anchor); found != items_by_path.end()) {
            grid->setCurrentItem(found->second, QItemSelectionModel::ClearAndSelect);
            grid->scrollToItem(found->second);
        }
    grid->setFocus();
    // The photo on screen is gone: the full view moves on to the anchor, or gives way to the grid
    // when there is none.
    if (full_view_showed) {
        if (anchor)
            open_full(media_text(*anchor));
        else
            show_grid();
    }
}

// --- Context menus ---

void Workspace::_populate_folder_context_menu(QMenu& menu, const QString& folder_path)
{
    menu.addAction(fomantic_icon("folder", 13), gettext("Открыть в новой вкладке"), this,
                   [this, folder_path] { emit openFolderRequested(folder_path); });
    menu.addSeparator();
    menu.addAction(fomantic_icon("folder-plus", 14), gettext("Создать папку"), this, [this, folder_path] {
        // The zero timer puts the work off until control is back in the event loop, so the inline
        // editor does not open while the menu is still handling the click. The tab may start
        // closing in between, hence the second check.
        QTimer::singleShot(0, this, [this, folder_path] {
            if (!closing)
                sidebar->tree_editing->create_new_folder_or_report(folder_path);
        });
    });
    menu.addAction(fomantic_icon("edit", 13), gettext("Переименовать"), this, [this, folder_path] {
        QTimer::singleShot(0, this, [this, folder_path] {
            if (!closing)
                sidebar->tree_editing->begin_inline_rename(folder_path);
        });
    });
    // Deleting a folder from the menu goes to the trash whatever the shortcut setting says, and
    // still passes through the checks of _delete_paths.
    menu.addAction(fomantic_icon("trash", 13), gettext("Удалить"), this,
                   [this, folder_path] { _delete_paths({ folder_path }, false); });
}

void Workspace::_show_directory_context_menu(const QPoint& position)
{
    if (closing || cloud_account_id)
        return;
    const QModelIndex index = sidebar->dir_tree->indexAt(position);
    // A click below the last row gives an invalid index and so an empty path, which ends without a
    // menu.
    const QString folder_path = index.isValid() ? sidebar->dir_model->filePath(index) : QString();
    // The model's own record answers: the disk may be a share that stopped answering.
    if (folder_path.isEmpty() || !sidebar->dir_model->isDir(index))
        return;
    // The clicked folder becomes the current one, so the user sees which folder the menu acts on.
    sidebar->dir_tree->setCurrentIndex(index);
    QMenu menu(this);
    _populate_folder_context_menu(menu, folder_path);
    // The position is in viewport coordinates, as indexAt() expects, so the viewport does the
    // mapping; the tree's own frame or header would shift the menu.
    menu.exec(sidebar->dir_tree->viewport()->mapToGlobal(position));
}

void Workspace::_show_grid_context_menu(const MediaValue& media, const QPoint& global_position)
{
    if (closing || cloud_account_id)
        return;
    QMenu menu(this);
    // A burst frame is not a file on the disk, so it gets a menu of its own with extraction alone.
    // Once it has been extracted, a disabled line says so.
    if (const auto* frame = std::get_if<BurstFrame>(&media)) {
        if (folder.burst_materialized.contains(*frame)) {
            menu.addAction(gettext("Кадр RAW Burst уже извлечён"))->setEnabled(false);
        } else {
            // Kept although it carries no mark: the user asked for the file itself.
            menu.addAction(fomantic_icon(QStringLiteral("download"), 13), gettext("Извлечь кадр RAW Burst"), this,
                           [this, frame = *frame] { _request_burst_materialization(frame, PhotoDetail(), true); });
        }
        menu.exec(global_position);
        return;
    }
    // The scan's listing answers what a card is: the disk may be a share that stopped answering.
    const QString path = media_text(media);
    if (folder.scan.is_folder(path)) {
        _populate_folder_context_menu(menu, path);
    } else if (folder.scan.is_file(path)) {
        menu.addAction(gettext("Открыть"), this,
                       [path] { QDesktopServices::openUrl(QUrl::fromLocalFile(path)); });
        menu.addAction(gettext("Показать в папке"), this, [this, path] { _reveal_file_in_system(path); });
    } else {
        // The scan lists this path neither as a folder nor as a file, so there is nothing to offer
        // and no menu opens.
        return;
    }
    menu.exec(global_position);
}

void Workspace::_reveal_file_in_system(const QString& path)
{
    // Opens the containing folder; the file itself is not selected in it.
    QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
}

} // namespace tsm
