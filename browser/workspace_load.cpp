// Folder loading and the folder-cache lifecycle of a tab: the scan, the cache open and load, the
// write-behind of previews and sidecar states, and the ordered flush and close.
#include "browser/decode_bridge.h"
#include "browser/photo_grid.h"
#include "browser/workspace.h"
#include "browser/workspace_state.h"
#include "imaging/decode_scheduler.h"
#include "shell/constants.h"
#include "shell/error_log.h"
#include "shell/executor.h"
#include "shell/i18n.h"
#include "shell/task_lifecycle.h"
#include "viewer/mark_writer.h"

#include <QComboBox>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTimer>

namespace tsm {

namespace {

constexpr int WRITE_BEHIND_MS = 120;
constexpr int FRAME_MS = 16;  // one frame at 60 Hz

QString buffer_key(const FolderCache* cache, const QString& name, int size = 0)
{
    return QString::number(quintptr(cache), 16) + QLatin1Char('|') + name + QLatin1Char('|') + QString::number(size);
}

bool same_folder(const QString& a, const QString& b)
{
    return QDir::cleanPath(a) == QDir::cleanPath(b);
}

// Entries of a list grouped per cache object, in first-seen order.
template <class Value, class Item>
std::vector<std::pair<std::shared_ptr<FolderCache>, std::vector<Item>>> group_by_cache(
    std::vector<Value> values, const std::function<Item(Value&)>& item)
{
    std::vector<std::pair<std::shared_ptr<FolderCache>, std::vector<Item>>> groups;
    for (Value& value : values) {
        auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == value.cache; });
        if (group == groups.end())
            group = groups.insert(groups.end(), { value.cache, {} });
        group->second.push_back(item(value));
    }
    return groups;
}

} // namespace

QString Workspace::_initial_directory() const
{
    return initial_directory(*settings);
}

void Workspace::_rotate_folder_request_executors()
{
    // A scan of a slow old disk never delays the new folder: its pool goes, queued work with it,
    // and one hung on a dead share never holds the program's exit.
    retire_abandonable_executor(std::move(pools.directory_scan_executor));
    retire_abandonable_executor(std::move(pools.cache_load_executor));
    pools.directory_scan_executor = std::make_shared<ThreadPoolExecutor>(1, QStringLiteral("folder-scan"));
    pools.cache_load_executor = std::make_shared<ThreadPoolExecutor>(1, QStringLiteral("folder-cache"));
}

void Workspace::reset_folder_state()
{
    all_paths.clear();
    folder.burst_indexes.clear();
    folder.burst_frames.clear();
    folder.burst_materialized.clear();
    folder.scan = {};
    view.view_paths.clear();
    view.paths.clear();
    view.series_cards.clear();
    view.file_times.clear();
    view.capture_times.clear();
    view_context.pending_view_cursor_path.reset();
    view_context.pending_view_selection.clear();
    view_context.pending_view_scroll.reset();
    photo_details.clear();
    image_embeddings.clear();
    xmp_states.clear();
    _reset_xmp_folder_state();
    items_by_path.clear();
}

void Workspace::load_directory(const QString& directory)
{
    if (closing)
        return;
    // The running batch rename updates the cache this would close; its end loads the folder.
    if (_rename_control) {
        _rename_deferred_directory = directory;
        return;
    }
    if (cloud_account_id) {
        cloud_account_id.reset();
        cloud_path = QStringLiteral("disk:/");
    }
    const bool switching = !same_folder(directory, current_dir);
    // Only the grid's own page comes back (a service page may cover it): a reload while the
    // full view is shown leaves the user there.
    grid_content_stack->setCurrentWidget(grid);
    if (folder.folder_context_active)
        _save_folder_grid_context();
    folder.folder_context_active = false;

    scheduler->cancel_pending();
    if (switching) {
        folder.initial_folder_unchecked = false;
        _abandon_preview_decode_work();
        _persist_pending_marks();
    }
    // Also on a reload: its batches hold the old cache object, which is closed below.
    _shutdown_metadata_pipeline();
    _leave_ai_folder();
    // The person stays chosen; the new folder is searched once its cache has loaded.
    _cancel_face_search();
    _forget_face_search_index();
    _face_match_names.reset();
    _release_media_sources();
    decode_cache->clear();

    timers.populate_timer->stop();
    timers.thumb_timer->stop();
    timers.thumb_refill_timer->stop();
    feed.preview_total = 0;
    view.preview_paths.clear();
    feed.preview_finished_paths.clear();
    folder.cache_ai_waiting = false;
    folder.cache_ai_paths.clear();
    grid->setDragEnabled(true);
    _refresh_status_panel();

    ++cache_load_generation;
    link->cache_load_generation = cache_load_generation;
    ++directory_generation;
    _rotate_folder_request_executors();

    if (switching)
        _persist_annotation_edits(false);
    _flush_folder_cache(false, true);
    folder_cache.reset();
    folder.scratch_cache_root.reset();
    cache_ready = false;
    cache_failure_reported_ = false;

    current_dir = directory;
    folder.directory_scan_pending = true;

    _restore_folder_settings(directory);

    settings->setValue("last_directory", directory);
    setWindowTitle(workspace_title(directory));

    reset_folder_state();
    view_context.restoring_view_context = false;
    grid->setUpdatesEnabled(true);
    grid->clear();
    if (view_context.pending_folder_grid_context) {
        view_context.restoring_folder_grid_context = true;
        grid->setUpdatesEnabled(false);
        set_grid_loader(gettext("Папка открывается"), true);
    } else {
        view_context.restoring_folder_grid_context = false;
        set_grid_loader({}, false);
    }
    feed.thumb_priority.clear();
    feed.thumb_priority_set.clear();
    scheduler->visible_thumb_pending.clear();

    const WorkspaceRequest request = workspace_state->begin_directory(directory);
    _refresh_status_panel();

    const TaskFuture future = pools.directory_scan_executor->submit(
        [directory, journal_root = rename_cache_root] {
            // A batch rename a killed program left here is finished or undone before the listing.
            recover_interrupted_rename(directory, journal_root);
            return QVariant::fromValue(std::make_shared<ListedFolder>(list_folder(directory)));
        });
    future.add_done_callback([link = link, request, directory](const TaskFuture& done) {
        if (link->closing)
            return;
        link->emit_on_bridge([&](DecodeBridge& b) { emit b.directoryScanned(request, directory, done); });
    });
}

void Workspace::report_error(const QString& folder_path, const QString& message)
{
    emit bridge->failed(MediaValue(folder_path), message);
}

void Workspace::_on_directory_scanned(const WorkspaceRequest& request, const QString& folder_path,
                                      const QVariant& result, const QString& error)
{
    if (closing || !workspace_state->accepts(request))
        return;
    folder.directory_scan_pending = false;
    // Sorted and keyed on the scan thread: only moved into place here.
    const std::shared_ptr<ListedFolder> listed = error.isEmpty() && result.canConvert<std::shared_ptr<ListedFolder>>()
        ? result.value<std::shared_ptr<ListedFolder>>()
        : nullptr;
    if (std::exchange(folder.initial_folder_unchecked, false) && listed && listed->scan.missing) {
        // The last run's folder is gone: a tab without a folder shows the home folder instead.
        load_directory(QDir::homePath());
        return;
    }
    folder.folder_context_active = true;

    QStringList files;
    if (listed) {
        folder.scan = std::move(listed->scan);
        const QString cleaned = cleaned_folder_path(folder_path);
        if (!folder.scan.identity.isEmpty() && folder.scan.identity != folder_identities.value(cleaned, cleaned)) {
            // Reached through a link: the settings are those of the folder it leads to.
            folder_identities.insert(cleaned, folder.scan.identity);
            _restore_folder_settings(folder_path);
        }
        all_paths = folder.scan.entries;
        files = listed->files;
        view.paths = std::move(listed->media);
        view.view_paths = std::move(listed->entries);
        feed.preview_total = int(files.size());
        // The time sort's fallback: the scan's times, so the sort never asks the disk.
        view.file_times = std::move(listed->file_times);
        view.preview_paths = std::move(listed->file_media);
    } else {
        report_error(folder_path, error);
    }
    feed.preview_finished_paths.clear();
    ++view.view_generation;
    _rebuild_status_index();

    if (!files.isEmpty()) {
        // Named by the identity the scan resolved: the GUI thread asks the disk nothing here.
        folder_cache = std::make_shared<FolderCache>(folder_path, std::move(listed->file_names), false, QString(),
                                                     folder.scan.cache_identity);
        cache_ready = false;
        submit_cache_load(folder_cache);
    } else {
        folder_cache.reset();
        cache_ready = true;
        _update_analysis_controls();
    }

    items_by_path.clear();
    grid->clear();
    reset_feed();
    scheduler->visible_thumb_pending.clear();
    _refresh_status_panel();
    timers.populate_timer->start();
    // The first cards at once: the pump's first tick would come a whole interval later.
    _populate_next_items();

    if (const QStringList rolls = listed ? listed->rolls : QStringList(); !rolls.isEmpty()) {
        const TaskFuture bursts = pools.directory_scan_executor->submit(
            [rolls] { return QVariant::fromValue(scan_canon_bursts(rolls)); });
        bursts.add_done_callback([link = link, request, folder_path](const TaskFuture& done) {
            if (link->closing)
                return;
            link->emit_on_bridge([&](DecodeBridge& b) { emit b.burstsScanned(request, folder_path, done); });
        });
    }
}

void Workspace::_on_bursts_scanned(const WorkspaceRequest& request, const QString& folder_path, const QVariant& result)
{
    if (closing || !workspace_state->accepts(request) || !same_folder(folder_path, current_dir))
        return;
    const auto rolls = result.value<QHash<QString, BurstIndex>>();
    if (rolls.isEmpty())
        return;
    folder.burst_indexes = rolls;
    folder.burst_frames.clear();
    for (auto roll = rolls.cbegin(); roll != rolls.cend(); ++roll) {
        QList<BurstFrame> frames;
        for (int i = 0; i < roll->frame_count(); ++i)
            frames.append(BurstFrame(roll.key(), i, roll->frame_count()));
        folder.burst_frames.insert(roll.key(), frames);
    }
    _restore_burst_materializations();
    if (cache_ready)
        _apply_view();
}

void Workspace::submit_cache_load(const std::shared_ptr<FolderCache>& cache)
{
    const int generation = cache_load_generation;
    // Read here, not in the handler: a slow disk or a flush holding the cache's lock never
    // stops the window. The scan has listed the voice comments already.
    const TaskFuture future = pools.cache_load_executor->submit([cache, audio = folder.scan.audio_files] {
        FolderCacheContents contents = load_cache_contents(*cache, ENABLE_EXIF_METADATA, audio);
        contents.cameras.rebuild(contents.photo_details);
        return QVariant::fromValue(std::move(contents));
    });
    future.add_done_callback([link = link, generation, cache](const TaskFuture& done) {
        if (link->closing || generation != link->cache_load_generation) {
            // A cache of a folder the tab has left: closed here, off the GUI thread.
            try {
                cache->close(false);
            } catch (...) {
            }
            return;
        }
        link->emit_on_bridge([&](DecodeBridge& b) { emit b.cacheLoaded(generation, done); });
    });
}

void Workspace::open_scratch_cache(const QString& reason)
{
    // The folder's own cache cannot be opened (read-only cache root, a file SQLite refuses): the
    // photos still show, their previews decoded into a scratch cache that goes with the folder.
    qWarning().noquote() << "Folder cache unavailable for" << current_dir << ":" << reason;
    if (!cache_failure_reported_) {
        cache_failure_reported_ = true;
        _show_viewer_toast(gettext("Кэш папки недоступен, превью строятся без него"));
    }
    auto root = std::make_shared<QTemporaryDir>(QDir::temp().filePath(QStringLiteral("tsmaro-scratch-cache-XXXXXX")));
    if (!root->isValid()) {
        give_up_folder_cache(reason);
        return;
    }
    folder.scratch_cache_root = root;
    folder_cache = std::make_shared<FolderCache>(current_dir, folder_cache ? folder_cache->live_names() : QSet<QString>(),
                                                 false, root->path(), folder.scan.cache_identity);
    submit_cache_load(folder_cache);
}

void Workspace::give_up_folder_cache(const QString& reason)
{
    // No cache at all: the cards keep their names; a grid frozen for its restore must not stay so.
    report_error(current_dir, reason);
    view_context.pending_folder_grid_restore = false;
    if (std::exchange(view_context.restoring_folder_grid_context, false))
        unfreeze_grid();
}

void Workspace::_on_cache_loaded(int generation, const QVariant& contents, const QString& error)
{
    if (closing || generation != cache_load_generation)
        return;
    if (!error.isEmpty()) {
        if (!folder.scratch_cache_root) {
            open_scratch_cache(error);
            return;
        }
        give_up_folder_cache(error);
        return;
    }
    folder.cache_ai_paths.clear();
    folder.cache_ai_waiting = false;
    cache_ready = true;
    take_cache_contents(contents.value<FolderCacheContents>());
    _forget_face_search_index();
    refresh_camera_filter_from_noted();
    _apply_view();
    if (face_reference)
        _apply_face_search_view();
    _decode_shown_full(true);
    // The cards on screen go to the lookup threads first. The whole folder's feed starts here too:
    // it needs the cache, not the analysis check, which only tells the analysis what is missing.
    feed.thumb_index = 0;
    _prioritize_visible_thumbs();
    if (workspace_active && !timers.thumb_timer->isActive())
        timers.thumb_timer->start();
    // The sidecars and the checks come in later slices, a frame apart: each walks the whole
    // folder (milliseconds at 10,000 photos), and the window paints a scrolled frame between
    // them. A sidecar edit made meanwhile is found by the scan as an owed write.
    run_in_slices(this,
                  { [this] { _xmp_cache_loaded(); }, [this] { submit_ai_check(); },
                    [this] {
                        _scan_view_metadata();
                        _refresh_ai_status();
                    } },
                  [this, generation] { return !closing && generation == cache_load_generation; }, FRAME_MS);
}

void Workspace::take_cache_contents(FolderCacheContents contents)
{
    if (!contents.failure.isEmpty())
        report_error(current_dir, contents.failure);
    photo_details = std::move(contents.photo_details);
    camera_index = std::move(contents.cameras);
    if (view.capture_times.isEmpty())
        view.capture_times = std::move(contents.capture_times);
    else
        view.capture_times.insert(contents.capture_times);
    xmp_states = std::move(contents.xmp_states);
    image_embeddings = std::move(contents.image_embeddings);
    folder.vornelix_linked = contents.vornelix_linked;
    // Marks made while the cache was loading win over the rows it held.
    marks->cache_loaded();
    _store_annotation_edits_after_load();
    _restore_burst_materializations();
    for (auto& [media, item] : items_by_path)
        item->setData(DETAIL_ROLE, photo_details.value(media_name(media)));
}

void Workspace::submit_ai_check()
{
    const QStringList images = _folder_images();
    const int generation = cache_load_generation;
    const std::shared_ptr<FolderCache> cache = folder_cache;
    const Future<PathSet> future = pools.cache_load_executor->submit([cache, images] { return check_cached_ai(cache, images); });
    future.add_done_callback([link = link, generation](const Future<PathSet>& done) {
        if (link->closing || generation != link->cache_load_generation)
            return;
        link->emit_on_bridge([&](DecodeBridge& b) { emit b.aiCacheChecked(generation, done); });
    });
}

void Workspace::_on_ai_cache_checked(int generation, const std::optional<QSet<QString>>& missing, const QString& error)
{
    if (closing || generation != cache_load_generation)
        return;
    if (missing) {
        folder.cache_ai_paths = *missing;
    } else {
        // Reported, and no reason to stop the automatic start: the analysis finds for itself
        // which photos lack results.
        report_error(current_dir, error);
        const QStringList images = _folder_images();
        folder.cache_ai_paths = QSet<QString>(images.begin(), images.end());
    }
    folder.cache_ai_waiting = !folder.cache_ai_paths.isEmpty();
    // Started with the cache load already; a restart would only hold the next tick back.
    if (!timers.thumb_timer->isActive())
        timers.thumb_timer->start();
    _refresh_ai_status();
}

// --- Write-behind ---

template <class Task>
bool Workspace::submit_flush_task(Task&& task)
{
    try {
        if (!pools.cache_flush_executor)
            throw ExecutorShutdownError();
        pools.cache_flush_executor->submit(std::forward<Task>(task));
        return true;
    } catch (const ExecutorShutdownError&) {
        if (!closing)
            qWarning() << "Folder cache write refused: the flush pool has been retired";
        return false;
    }
}

void Workspace::queue_preview_cache_write(const std::shared_ptr<FolderCache>& cache, const PixelImage& pixel, int max_size)
{
    if (closing || !cache)
        return;
    _preview_cache_write_buffer.put(buffer_key(cache.get(), media_text(pixel.path), max_size),
                                    PreviewWrite { cache, pixel, max_size });
    if (!timers.preview_cache_write_timer->isActive())
        timers.preview_cache_write_timer->start(WRITE_BEHIND_MS);
}

void Workspace::queue_xmp_selection_write(const QString& file_name, const QVariantMap& selection)
{
    queue_xmp_write(_xmp_cache_selection_buffer, file_name, selection);
}

void Workspace::queue_xmp_state_write(const QString& sidecar, const QVariantMap& state)
{
    queue_xmp_write(_xmp_cache_state_buffer, sidecar, state);
}

void Workspace::queue_xmp_write(OrderedBuffer<XmpWrite>& buffer, const QString& name, const QVariantMap& payload)
{
    if (closing || !folder_cache)
        return;
    buffer.put(buffer_key(folder_cache.get(), name), XmpWrite { folder_cache, payload });
    if (!timers.xmp_cache_write_timer->isActive())
        timers.xmp_cache_write_timer->start(WRITE_BEHIND_MS);
}

void Workspace::_drain_preview_cache_writes(const FolderCache* only_cache)
{
    auto taken = _preview_cache_write_buffer.take(
        [only_cache](const PreviewWrite& write) { return !only_cache || write.cache.get() == only_cache; });
    if (_preview_cache_write_buffer.empty())
        timers.preview_cache_write_timer->stop();
    using Item = std::pair<PixelImage, int>;
    for (auto& [cache, batch] : group_by_cache<PreviewWrite, Item>(
             std::move(taken), [](PreviewWrite& write) { return Item { std::move(write.pixel), write.size }; })) {
        submit_flush_task([cache = cache, batch = std::move(batch)] {
            try {
                cache->store_pixels_batch(batch);
            } catch (...) {
                // A damaged or closed cache never changes what is shown.
            }
        });
    }
}

void Workspace::_drain_xmp_cache_writes(const FolderCache* only_cache)
{
    const auto matches = [only_cache](const XmpWrite& write) { return !only_cache || write.cache.get() == only_cache; };
    auto selections = _xmp_cache_selection_buffer.take(matches);
    auto states = _xmp_cache_state_buffer.take(matches);
    if (_xmp_cache_selection_buffer.empty() && _xmp_cache_state_buffer.empty())
        timers.xmp_cache_write_timer->stop();
    std::vector<std::pair<std::shared_ptr<FolderCache>, std::pair<QList<QVariantMap>, QList<QVariantMap>>>> groups;
    const auto group_of = [&groups](const std::shared_ptr<FolderCache>& cache) -> auto& {
        for (auto& group : groups)
            if (group.first == cache)
                return group.second;
        groups.push_back({ cache, {} });
        return groups.back().second;
    };
    for (XmpWrite& write : selections)
        group_of(write.cache).first.append(write.payload);
    for (XmpWrite& write : states)
        group_of(write.cache).second.append(write.payload);
    for (auto& [cache, batch] : groups) {
        submit_flush_task([cache = cache, batch = std::move(batch)] {
            try {
                cache->store_xmp_batch(batch.first, batch.second);
            } catch (...) {
                // Sidecars stay the source of truth: the next scan imports them again.
            }
        });
    }
}

void Workspace::_flush_folder_cache(bool wait, bool close)
{
    if (!folder_cache)
        return;
    const std::shared_ptr<FolderCache> cache = folder_cache;
    _drain_preview_cache_writes(cache.get());
    _drain_xmp_cache_writes(cache.get());
    // A scratch cache's folder goes once its database is closed.
    std::shared_ptr<QTemporaryDir> scratch = close ? folder.scratch_cache_root : nullptr;
    if (!pools.cache_flush_executor)
        return;
    Future<void> done;
    try {
        done = pools.cache_flush_executor->submit([cache, close, scratch] {
            std::exception_ptr failure;
            try {
                if (cache->is_open())
                    cache->flush();
            } catch (...) {
                failure = std::current_exception();
            }
            if (close)
                cache->close(false);
            if (failure)
                std::rethrow_exception(failure);
        });
    } catch (const ExecutorShutdownError&) {
        if (!closing)
            qWarning() << "Folder cache flush refused: the flush pool has been retired";
        return;
    }
    if (wait)
        done.result();
}

std::optional<Future<void>> Workspace::_write_into_folder_cache(const QString& folder_path, const QString& subject,
                                                                std::function<void(FolderCache&)> write)
{
    if (!pools.cache_flush_executor) {
        qWarning().noquote() << subject << "lost: the cache flush pool is gone";
        return std::nullopt;
    }
    // On the flush thread, behind the tab's own writes and close: an instance of our own, since the
    // tab's may still be loading or be closed by then, opened with every media name of the folder.
    const bool same = folder_cache && same_folder(folder_cache->folder(), folder_path);
    const std::optional<QSet<QString>> names = same ? std::optional(folder_cache->live_names()) : std::nullopt;
    const std::shared_ptr<QTemporaryDir> scratch = same ? folder.scratch_cache_root : nullptr;
    try {
        return pools.cache_flush_executor->submit([folder_path, subject, names, scratch, write = std::move(write)] {
            try {
                QSet<QString> live;
                if (names) {
                    live = *names;
                } else {
                    for (const QString& file : sorted_scan_groups(scan_directory_state(folder_path)).second)
                        live.insert(QFileInfo(file).fileName());
                }
                FolderCache cache(folder_path, live, true, scratch ? scratch->path() : QString());
                write(cache);
                cache.close();
            } catch (...) {
                log_exception(subject + QStringLiteral(" not stored"), std::current_exception());
            }
        });
    } catch (const ExecutorShutdownError&) {
        qWarning().noquote() << subject << "lost: the cache flush pool has been retired";
        return std::nullopt;
    }
}

std::optional<Future<void>> Workspace::_persist_pending_marks()
{
    const QList<PendingMarks> pending = marks->take_pending_rows();
    if (pending.isEmpty())
        return std::nullopt;
    const QString folder_path = current_dir;
    return _write_into_folder_cache(folder_path, QStringLiteral("Marks of %1").arg(folder_path),
                             [folder_path, pending](FolderCache& cache) {
                                 for (const PendingMarks& lost : store_pending_marks(cache, pending))
                                     log_failure(QStringLiteral("Marks of %1 not stored")
                                                     .arg(QDir(folder_path).filePath(lost.name)),
                                                 QStringLiteral("the folder cache refused them"));
                             });
}

} // namespace tsm
