#pragma once

#include "browser/folder_scan.h"
#include "browser/status_panel.h"
#include "browser/view_filters.h"
#include "files/batch_rename.h"
#include "files/file_operations.h"
#include "imaging/cache.h"
#include "imaging/canon_burst.h"
#include "imaging/decode_cache.h"
#include "imaging/imaging.h"
#include "shell/executor.h"
#include "viewer/full_navigation.h"
#include "viewer/viewer_strip.h"
#include "viewer/xmp_sync.h"

#include <QHash>
#include <QPair>
#include <QPixmap>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

class QAction;
class QComboBox;
class QDialog;
class QFrame;
class QProgressBar;
class QToolButton;
class QLabel;
class QListWidgetItem;
class QMediaPlayer;
class QMenu;
class QSettings;
class QStackedWidget;
class QTemporaryDir;
class QTimer;

// One browsing tab: the hub that serves its folder. It owns its pools, result bridge, RAM decode
// cache, decode scheduler, video thumbnailer, the folder cache of the shown folder and its timers.
//
// Thread contract: every member runs on the GUI thread. Pool threads reach the tab only through
// the WorkspaceLink (closing flag, cache-load generation, the bridge under a lock) and the bridge's
// queued signals; every handler tests `closing` and the result's stamp first.
//
// Implementation by concern:
//   workspace.cpp         construction, activation, shutdown, media release, cache maintenance,
//                         the scheduler's host;
//   workspace_load.cpp    folder loading, the folder-cache lifecycle, write-behind and flush;
//   workspace_view.cpp    per-folder view state, context restores, the view rebuild;
//   workspace_feed.cpp    grid population, thumbnail feed, decode-result routing;
//   workspace_details.cpp photo details updates and the camera filter;
//   workspace_status.cpp  status panel and taskbar progress;
//   workspace_ai.cpp      the folder analysis: AI menu, starts, cancel, progress poll;
//   workspace_faces.cpp   the face filter, the background face search and the face library.
namespace tsm {

class YandexClientCache;
class BatchImageDialog;
class BatchJobControl;
class BatchRenameDialog;
struct UtilityJob;
struct ShrinkTotals;
struct ResizeOutput;
class AiPipeline;
class DecodeBridge;
class FaceSearchIndex;
class DecodeScheduler;
class FullView;
class MarkWriter;
class MarkWriterHost;
class RichCodeCommentEdit;
class ServiceMarkQueue;
class ViewerMetaBar;
class CommentDialog;
class MacDockProgress;
class MetadataPipeline;
class PhotoGrid;
class ThreadPoolExecutor;
class TransferManager;
class VideoThumbnailer;
class WindowsTaskbarProgress;
class WorkspaceDecodeHost;
class WorkspaceState;
struct WorkspaceRequest;
// The grid page's pieces (grid_page.h, sidebar.h, folder_watch.h, the filter pop-ups).
class CenteredSearchEdit;
class FavoritesSplitter;
class FileNumbersPopup;
class FilterComboBox;
class FolderChangeDetector;
class GridZoomControls;
class Sidebar;
class TimeRangePopup;

// A folder's tab title: its name, or its whole path text for a drive or file-system root.
QString workspace_title(const QString& folder);

// The sort box's "custom" entry, appended with its glyph when missing and never removed again
// while the tab lives; returns its index.
int ensure_custom_sort_entry(QComboBox& sort);
// The folder's custom order (file names) after dragging `dragged` before `target`: the view's order
// with the dragged cards moved, then the folder's other names. Empty when the target is dragged.
QStringList custom_order_after_drop(const QStringList& view_paths, const QStringList& all_paths,
                                    const QStringList& dragged, const QString& target);

// "yandex://" + account + "/" + path without its "disk:/" prefix.
QString cloud_location_value(const QString& account_id, const QString& cloud_path);
// (account, "disk:/..." path) of a cloud location text; nothing for anything else.
std::optional<QPair<QString, QString>> parse_cloud_location(const QString& text);

// The last folder a tab loaded, else the home folder. The disk is not asked (the folder may lie on
// a share that no longer answers): a tab that opens it goes home when its scan finds nothing there.
QString initial_directory(const QSettings& settings);

// What pool threads may read of a tab, and the bridge they emit on. Shared with every task so that
// a task finishing after the tab is gone finds a null bridge instead of a dangling one.
struct WorkspaceLink {
    std::atomic<bool> closing { false };
    std::atomic<int> cache_load_generation { 0 };

    // Runs call(bridge) while the bridge lives.
    template <class Call>
    void emit_on_bridge(Call&& call)
    {
        std::lock_guard lock(mutex);
        if (bridge)
            call(*bridge);
    }
    void detach()
    {
        std::lock_guard lock(mutex);
        bridge = nullptr;
    }

    // Recursive: a future that is already done runs its completion at once on the submitting
    // thread, and that may be the GUI thread inside the handler of another emission.
    std::recursive_mutex mutex;
    DecodeBridge* bridge = nullptr;
};

// The tab's thread pools. Kept at shutdown: flush, rename, file mutation, cloud operation, burst,
// XMP; the others drop their queued work.
struct WorkspacePools {
    std::shared_ptr<ThreadPoolExecutor> directory_scan_executor;
    std::shared_ptr<ThreadPoolExecutor> cache_load_executor;
    std::shared_ptr<ThreadPoolExecutor> cache_flush_executor;
    std::shared_ptr<ThreadPoolExecutor> rename_executor;
    std::shared_ptr<ThreadPoolExecutor> file_mutation_executor;
    std::shared_ptr<ThreadPoolExecutor> cloud_directory_executor;
    std::shared_ptr<ThreadPoolExecutor> cloud_thumbnail_executor;
    std::shared_ptr<ThreadPoolExecutor> cloud_full_executor;
    std::shared_ptr<ThreadPoolExecutor> cloud_operation_executor;
    std::shared_ptr<ThreadPoolExecutor> burst_executor;
    std::shared_ptr<ThreadPoolExecutor> face_search_executor;
    std::shared_ptr<ThreadPoolExecutor> cache_maintenance_executor;
    std::shared_ptr<ThreadPoolExecutor> xmp_executor;
};

// GUI-thread timers of the tab, parented to it.
struct WorkspaceTimers {
    QTimer* preview_cache_write_timer = nullptr;
    QTimer* xmp_cache_write_timer = nullptr;
    QTimer* flush_timer = nullptr;
    QTimer* populate_timer = nullptr;
    QTimer* thumb_timer = nullptr;
    QTimer* thumb_refill_timer = nullptr;
    QTimer* visible_thumb_timer = nullptr;
    QTimer* status_refresh_timer = nullptr;
    QTimer* metadata_ui_timer = nullptr;
};

// The previews that have arrived, and how many of them the view shows: the status bar reads the
// count, never walks the folder. Follows the view's preview set; retain_view() after the view
// drops paths on its own.
class FinishedPreviews {
public:
    void follow(const std::unordered_set<MediaValue>& shown) { shown_ = &shown; }
    void insert(const MediaValue& media)
    {
        if (finished_.insert(media).second && shown_ && shown_->contains(media))
            counted_.insert(media);
    }
    void erase(const MediaValue& media)
    {
        finished_.erase(media);
        counted_.erase(media);
    }
    void clear()
    {
        finished_.clear();
        counted_.clear();
    }
    bool contains(const MediaValue& media) const { return finished_.contains(media); }
    // Forgets what the view no longer shows.
    void retain_view();
    int loaded() const { return int(counted_.size()); }

private:
    const std::unordered_set<MediaValue>* shown_ = nullptr;
    std::unordered_set<MediaValue> finished_;
    std::unordered_set<MediaValue> counted_;
};

// Grid population and thumbnail feed positions.
struct FeedState {
    int populate_index = 0;
    int thumb_index = 0;
    std::deque<MediaValue> thumb_priority;
    std::unordered_set<MediaValue> thumb_priority_set;
    FinishedPreviews preview_finished_paths;
    int preview_total = 0;
    // Previews that arrived since the last hand-over to the grid, which takes them in one batch.
    std::unordered_map<MediaValue, QImage> arriving_previews;
    bool arriving_previews_posted = false;
};

// The shown folder as the last accepted scan and the cache load left it.
struct FolderState {
    FolderScan scan;                      // entries, folder set and file stamps (_media_stamps)
    bool directory_scan_pending = false;
    bool folder_context_active = false;
    QSet<QString> cache_ai_paths;
    bool cache_ai_waiting = false;
    QHash<QString, BurstIndex> burst_indexes;
    QHash<QString, QList<BurstFrame>> burst_frames;
    QHash<BurstFrame, QString> burst_materialized;
    // The folder cache says the folder is linked to a shooting of the service.
    bool vornelix_linked = false;
    // Set when the folder's own cache could not be opened: previews then live in a scratch cache.
    std::shared_ptr<QTemporaryDir> scratch_cache_root;
    // The folder came from the last run's setting unchecked: the home folder replaces it when
    // its first scan finds no folder.
    bool initial_folder_unchecked = false;
};

// Burst-frame files being written or deleted; kept across folder changes, whose results still
// finish their database record.
struct BurstWork {
    struct Pending {
        QVariantMap marks;
        bool keep = false;  // keep the file even without marks
    };
    QHash<BurstFrame, Pending> pending;
    QSet<BurstFrame> removing;
    QSet<BurstFrame> removal_keeps_marks;
};

// Per-folder grid context and the view context kept across rebuilds.
struct ViewContextState {
    QStringList custom_order;
    std::optional<QPair<QStringList, int>> pending_folder_grid_context;
    bool pending_folder_grid_restore = false;
    bool restoring_folder_grid_context = false;
    std::optional<MediaValue> pending_view_cursor_path;
    std::unordered_set<MediaValue> pending_view_selection;
    std::optional<int> pending_view_scroll;
    bool restoring_view_context = false;
    bool metadata_refresh = false;
};

// Write-behind buffers: insertion-ordered, a new value for a key replaces the old one in place.
template <class Value>
class OrderedBuffer {
public:
    void put(const QString& key, Value value)
    {
        const auto found = index_.find(key);
        if (found != index_.end()) {
            entries_[found.value()].second = std::move(value);
            return;
        }
        index_.insert(key, entries_.size());
        entries_.push_back({ key, std::move(value) });
    }
    // Removes and returns the values that match, in buffer order.
    template <class Match>
    std::vector<Value> take(Match&& matches)
    {
        std::vector<Value> taken;
        std::vector<std::pair<QString, Value>> kept;
        for (auto& entry : entries_)
            (matches(entry.second) ? taken.push_back(std::move(entry.second))
                                   : kept.push_back(std::move(entry)));
        entries_ = std::move(kept);
        index_.clear();
        for (size_t i = 0; i < entries_.size(); ++i)
            index_.insert(entries_[i].first, i);
        return taken;
    }
    bool empty() const { return entries_.empty(); }
    size_t size() const { return entries_.size(); }

private:
    std::vector<std::pair<QString, Value>> entries_;
    QHash<QString, size_t> index_;
};

struct PreviewWrite {
    std::shared_ptr<FolderCache> cache;
    PixelImage pixel;
    int size = 0;
};
struct XmpWrite {
    std::shared_ptr<FolderCache> cache;
    QVariantMap payload;
};

// Options of a file operation passing the release gate (Workspace::_run_after_file_consumers_release).
struct FileOperationOptions {
    bool restart_consumers = true;
    QString loading_text;  // empty: "Выполняется файловая операция"
    // Called with the operation's finished future instead of taking its result.
    std::function<void(const Future<QVariant>&)> operation_finished;
    bool show_loading = true;
};
// Runs on the GUI thread; may return the future of its own background work.
using FileOperation = std::function<std::optional<Future<QVariant>>()>;

class Workspace : public QWidget {
    Q_OBJECT
public:
    explicit Workspace(std::optional<QString> initial_directory = std::nullopt, bool defer_initial_scan = false,
                       TransferManager* transfer_manager = nullptr, QWidget* parent = nullptr);
    ~Workspace() override;

    // --- Lifecycle (workspace.cpp) ---
    void set_workspace_active(bool active);
    // Idempotent: stops the tab's work for good.
    void begin_shutdown();
    // Releases the files held by the video thumbnailer and the media players; true when one was held.
    bool _release_media_sources();
    void _video_playback_changed(bool playing);
    void _load_initial_local_directory();
    void _start_cache_maintenance();
    // Whether some workspace of this process started the cache maintenance sweep.
    static bool cache_maintenance_started();

    // A folder loads in the tab; a photo or video is shown in the full view and fullViewRequested
    // follows (workspace_navigation.cpp).
    void open_full(const MediaValue& media);
    void show_grid();
    void activate_yandex_account(const QString& account_id, const QString& remote_path = QStringLiteral("disk:/"));
    void activate_vornelix();
    // The one entry for dropped, pasted and quickly sent paths: a copy (a move for the move
    // action) of the existing paths into the destination folder, the shown folder when none is
    // given, through the shared transfer queue; in a cloud tab an upload.
    void receive_dropped_paths(const QStringList& paths, const std::optional<QString>& destination,
                               Qt::DropAction action);

    // --- File operations (workspace_files.cpp: clipboard, paste, targets of a transfer) ---
    QStringList _file_panel_paths() const;
    QString _paste_destination() const;
    void _copy_file_selection(bool cut);
    void _paste_file_selection();
    void _enqueue_transfer(const TransferSurvey& survey, Qt::DropAction action);
    ConflictAnswer _resolve_transfer_conflict(const QString& source, const QString& target, bool move);
    void _show_quick_transfer(bool move);
    void _show_quick_transfer_for(const QStringList& sources, const QStringList& destinations, bool move);
    void _remember_quick_transfer_destination(const QString& folder, const QStringList& destinations);
    void _quick_transfer_to(const QStringList& sources, const QString& folder, bool move, bool update_recent,
                            const QStringList& destinations);
    // --- Delete and context menus (workspace_delete.cpp) ---
    bool _delete_permanently_for_shortcut(bool shift_held) const;
    void _delete_grid_selection(bool shift_held);
    void _delete_full_view_photo(bool shift_held);
    // The one delete command: refuses drive roots, asks (a folder is never deleted for good
    // unasked), then deletes on the file-mutation thread behind the release gate.
    void _delete_paths(const QStringList& paths, bool permanent);
    void _delete_targets(const QStringList& targets, bool permanent, bool has_folder, bool drive_root);
    bool _confirm_delete(const QStringList& targets, bool permanent, bool has_folder);
    std::optional<Future<QVariant>> _delete_paths_now(const QStringList& targets, bool permanent);
    void _on_delete_progress(int done, int total);
    void _finish_delete_paths(const Future<QVariant>& done);
    // Takes vanished paths out of the grid without rebuilding it (from 128 paths on it rebuilds).
    void _remove_paths_from_grid(const QStringList& paths);
    void _populate_folder_context_menu(QMenu& menu, const QString& folder_path);
    void _show_directory_context_menu(const QPoint& position);
    void _show_grid_context_menu(const MediaValue& media, const QPoint& global_position);
    void _reveal_file_in_system(const QString& path);
    // The cloud source's side of the file commands; each stays empty until a cloud source is built.
    struct CloudFileOperations {
        std::function<void(const QList<CloudClipboardItem>&, const QString& destination, bool move,
                           const QString& account)> download_items;
        std::function<void(const QList<CloudClipboardItem>&, const QString& account, bool move)> paste_to_cloud;
        std::function<void(const QStringList&, bool move, const std::optional<QString>& remote_root)> upload_paths;
    } cloud_operations;

    // --- Folder loading (workspace_load.cpp) ---
    void load_directory(const QString& directory);
    // The last accepted scan found no folder there; false while a scan is pending.
    bool folder_known_missing() const { return folder.scan.missing; }
    // Writes the buffered rows of the folder cache and queues its flush (and close); waiting
    // rethrows the flush's error.
    void _flush_folder_cache(bool wait, bool close = false);
    // Marks made before the folder cache was ready, written into the cache of the folder they
    // belong to when the tab leaves it or closes.
    std::optional<Future<void>> _persist_pending_marks();
    // Runs `write` on the flush thread against an instance of the folder's cache of its own; the
    // future, or nothing when the flush pool is gone. `subject` names what is written in the log.
    std::optional<Future<void>> _write_into_folder_cache(const QString& folder_path, const QString& subject,
                                                         std::function<void(FolderCache&)> write);
    void queue_preview_cache_write(const std::shared_ptr<FolderCache>& cache, const PixelImage& pixel, int max_size);
    void queue_xmp_selection_write(const QString& file_name, const QVariantMap& selection);
    void queue_xmp_state_write(const QString& sidecar_name, const QVariantMap& state);
    void _drain_preview_cache_writes(const FolderCache* only_cache = nullptr);
    void _drain_xmp_cache_writes(const FolderCache* only_cache = nullptr);
    QString _initial_directory() const;
    void _rotate_folder_request_executors();

    // --- View state (workspace_view.cpp) ---
    // The settings group of a folder: the SHA-1 of its resolved path, taken from the folder's scan
    // (links are resolved there, off the GUI thread), of its cleaned path until the scan answers.
    QString _folder_settings_prefix(const QString& folder) const;
    // Reads the folder's custom order, series switch, orientation and grid context.
    void _restore_folder_settings(const QString& folder);
    QHash<QString, QString> folder_identities;  // cleaned path -> resolved path, from the scans
    QStringList _load_custom_order(const QString& folder) const;
    void _save_custom_grid_order(const QStringList& dragged, const MediaValue& before);
    std::optional<QPair<QStringList, int>> _load_folder_grid_context(const QString& folder) const;
    void _save_folder_grid_context();
    void _restore_folder_grid_context();
    void _reset_grid_cursor();
    void _remember_view_context();
    void _begin_view_context_restore();
    void _restore_pending_view_cursor();
    void _restore_series_mode(const QString& folder);
    void set_series_mode(bool enabled, bool apply_view = true);
    bool series_enabled() const { return series_enabled_; }
    void _series_toggle_changed(bool enabled);
    // A short note over the tab; a problem the user must read (a file named) stays longer.
    void _show_viewer_toast(const QString& message);
    void _show_lasting_toast(const QString& message);
    bool _folder_orientation(const QString& folder) const;
    void _restore_orientation(const QString& folder);
    void _toggle_orientation();
    void _apply_orientation(bool vertical);
    void _remember_thumbnail_size(int size);
    void _keep_current_grid_item_visible();
    // The filtered, sorted and grouped rebuild of the grid list.
    void _apply_view();
    QList<MediaValue> _selected_paths() const;

    // --- Feed (workspace_feed.cpp) ---
    void _populate_next_items();
    bool _populated_tail_below_screen() const;
    void _submit_next_thumbs();
    void _prioritize_visible_thumbs();
    void _schedule_visible_thumb_priority();
    void _submit_decode(const MediaValue& path, int max_size, bool full_priority, bool visible_priority = false);
    void _submit_video_thumbnail(const MediaValue& path, bool visible_priority);
    void _suspend_thumbnail_work();
    void _resume_incomplete_thumbnail_work();
    void _abandon_preview_decode_work();
    QListWidgetItem* _grid_item_for_path(const MediaValue& path);
    // Whether an entry is a supported file of the last scan (burst frames through their roll).
    bool _is_scanned_file(const MediaValue& path) const;

    // --- Full view: navigation and strips (workspace_navigation.cpp) ---
    bool full_view_shown() const;
    void _finish_open_full_video(const MediaValue& media);
    void _restore_grid_context();
    void next_image();
    void previous_image();
    void _move(int direction);
    // Rebuilt once per view generation; `rebuilt` tells whether this call rebuilt it.
    const NavigationSnapshot& _full_navigation_snapshot(bool* rebuilt = nullptr);
    QList<MediaValue> _full_series_for_path(const MediaValue& media);
    QList<MediaValue> _series_for_path(const MediaValue& media);
    std::pair<QList<MediaValue>, int> _full_navigation_context(const MediaValue& media);
    void _refresh_full_view_navigation(const MediaValue& media);
    void _maybe_extend_full_strip();
    void _prioritize_visible_full_strip_thumbs();
    void _prioritize_full_strip_thumbs(const MediaValue& current, const QList<MediaValue>& list,
                                       const QList<MediaValue>& series);
    void _prioritize_strip_thumbs(const QList<MediaValue>& values);
    StripPreviews _strip_previews_for(const QList<MediaValue>& values);
    // Opens the series of a strip or grid card (or closes it) and rebuilds the view.
    void _toggle_grid_series(const MediaValue& media);

    // --- Full view: decode policy (workspace_decode_policy.cpp) ---
    int _full_preview_size(const std::optional<MediaValue>& media = std::nullopt);
    void _show_best_cached_full(const MediaValue& media, int fit_size);
    void _finish_open_full(const MediaValue& media, bool rapid);
    void _submit_pending_full_request();
    void _promote_current_full_task(const MediaValue& media, int fit_size);
    void _preload_neighbors(const MediaValue& media);
    void _cancel_outdated_full_tasks(const MediaValue& media, int fit_size);
    void _request_original_zoom(const QVariant& position);
    void _grid_current_item_changed(QListWidgetItem* current, QListWidgetItem* previous);
    void _submit_pending_grid_full_request();
    // The shown photo's frame again, after the folder cache loaded (with neighbours and strips) or
    // its file changed on disk.
    void _decode_shown_full(bool with_neighbours);

    FullView* full_view = nullptr;
    NavigationSnapshot full_navigation;  // its generation is _full_navigation_generation
    std::optional<StripWindow> _full_strip_range;
    int _full_strip_range_gen = -1;
    double last_navigation_at = 0;
    int last_move_direction = 1;
    std::optional<MediaValue> pending_full_request;
    std::optional<MediaValue> pending_grid_full_request;
    QTimer* full_request_timer = nullptr;
    QTimer* grid_full_request_timer = nullptr;

    // --- Details (workspace_details.cpp) ---
    // Reads the analysis results again off the GUI thread; _on_analysis_reloaded applies them.
    void _reload_photo_details();
    void _on_analysis_reloaded(int generation, const QVariant& results, const QString& error);
    void _refresh_camera_filter();
    // The same from the records noted since, for a batch of new EXIF records.
    void refresh_camera_filter_from_noted();
    void fill_camera_filter(const std::vector<CameraIndex::Entry>& entries);
    void _update_analysis_controls();
    // Puts the eyes and shot-size filters back to "all" in a folder without faces.
    void _reset_unavailable_ai_filters();
    bool folder_has_faces() const;

    // --- EXIF metadata pipeline (workspace_details.cpp) ---
    // The tab's pipeline, created on first use; `_metadata_pipeline` stays null until then.
    MetadataPipeline& metadata_pipeline();
    // Reads the EXIF of the supported images among the paths (skipping those with a current
    // record) while the folder cache is loaded; each stored batch reaches _on_metadata_updated.
    void _scan_metadata(const QStringList& paths);
    // _scan_metadata of the view's files: after the cache loaded, after a release gate.
    void _scan_view_metadata();
    void _shutdown_metadata_pipeline();
    // For the release gate: the batches in flight; when there are any, the pipeline is shut
    // down and forgotten, and the gate waits for them before its operation.
    std::vector<Future<QVariant>> _release_metadata_pipeline();
    std::shared_ptr<MetadataPipeline> _metadata_pipeline;

    // --- RAW burst frames (workspace_burst.cpp) ---
    void _connect_burst_work();
    // When the rolls are known and when the folder cache has loaded; the second call completes it.
    void _restore_burst_materializations();
    void _request_burst_materialization(const BurstFrame& frame, const PhotoDetail& marks,
                                        bool keep_without_marks = false);
    void _remove_materialized_burst(const BurstFrame& frame, const QString& extracted_path, bool keep_marks = false);
    // The full view's extract control: toggles the shown frame's file.
    void _extract_current_burst();
    void _on_burst_materialized(const BurstFrame& frame, const Future<QVariant>& future);
    void _on_burst_removed(const BurstFrame& frame, const QString& extracted_path, const Future<QVariant>& future);
    bool _burst_change_pending() const;
    // The view rebuilt after a frame's file came or went; a shown frame stays shown.
    void _show_burst_change(const BurstFrame& frame, bool current, bool extracted);
    static bool _has_burst_selection(const PhotoDetail& record);
    BurstWork burst_work;

    // --- Status (workspace_status.cpp) ---
    void _refresh_status_panel();
    void _schedule_status_refresh();
    void schedule_status_refresh() { _schedule_status_refresh(); }
    void _rebuild_status_index();
    void _set_taskbar_progress(qint64 value, qint64 total);
    void _fit_status_text();
    const QString& status_text() const { return status_text_; }

    // --- AI analysis (workspace_ai.cpp) ---
    // The tab's pipeline, created on first use; `_ai_pipeline` is null until then and after a shutdown.
    AiPipeline& ai_pipeline();
    void _connect_ai_controls();
    void _start_ai_analysis();
    bool _launch_ai_analysis();
    void _cancel_ai_analysis();
    bool _previews_ready_for_ai() const;
    bool _previews_ready_for_manual_ai() const;
    // What an analysis covers: the view's entries, then those a person filter alone hides (a photo
    // not analysed yet has no face that could match).
    QStringList _ai_view_paths() const;
    bool _maybe_auto_start_ai_after_previews();
    // The queued start, else the automatic one, once the previews are done; true when one started.
    bool _start_ai_after_previews();
    void _show_ai_menu();
    void _update_ai_progress();
    void _refresh_ai_status();
    void _reset_ai_status();
    // A folder change: a busy pipeline is shut down and dropped, an idle one lets its workers go.
    void _leave_ai_folder();
    void _shutdown_ai_pipeline();
    // For the release gate and deactivation: the tasks in flight; when there are any, the pipeline
    // is shut down and dropped.
    std::vector<Future<QVariant>> _release_ai_pipeline();
    bool ai_pending_here() const;
    QStringList _folder_images() const;
    void _fill_ai_status(StatusInputs& inputs) const;
    std::shared_ptr<AiPipeline> _ai_pipeline;
    QTimer* ai_progress_timer = nullptr;
    int _ai_requested_generation = -1;
    int _auto_ai_generation = -1;
    std::optional<std::chrono::steady_clock::time_point> _ai_progress_started_at;
    bool _ai_resume_on_activation = false;
    QString ai_models_root;  // data/models unless a test points elsewhere

    // --- Faces (workspace_faces.cpp): the face filter with its background search, and the face
    // library with its dialog. GUI thread only; the search reads only the snapshot it was given. ---
    void _filter_face_from_full_view(const QVariantMap& face);
    void _set_face_reference(const QVariantList& embedding, const std::optional<QPixmap>& avatar,
                             bool show_loading = false);
    void _apply_face_search_view();
    void _cancel_face_search();
    void _on_face_search_finished(int generation, const Future<QVariant>& task);
    void _clear_face_search();
    void _restore_face_filter_chip();
    void _set_face_search_loading(bool loading);
    // The photo details changed or the folder did: the index is built again by the next search.
    void _forget_face_search_index();

    void _load_face_sets();
    void _save_face_sets();
    std::optional<QVariantMap> _face_set_by_id(const QString& id) const;
    static QString _pixmap_to_base64(const QPixmap& pixmap);
    static QPixmap _face_avatar_from_entry(const QVariantMap& entry, int size = 40);
    QPixmap _current_face_avatar(const QVariantMap& face, int size = 80) const;
    void _add_face_to_set(const QVariantMap& face);
    void _show_face_sets(const std::optional<QString>& message = std::nullopt);
    void _rename_face_set(const QString& id, const QString& text);
    void _delete_face_set(const QString& id, const std::function<void()>& rebuild);
    void _show_face_set(const QString& id, QDialog* dialog);
    void _show_face_mark_menu(QToolButton* button, const QString& id);
    void _apply_mark_to_face(const QString& id, const QString& kind, const QVariant& value);
    // Sidecar writes for every supported image of the folder while automatic export is on.
    void _queue_xmp_for_folder_images();
    void _connect_face_controls();

    std::optional<QVariantList> face_reference;
    QPixmap face_filter_avatar;
    std::optional<QSet<QString>> _face_match_names;
    int _face_search_generation = 0;
    int _face_search_serial = 0;  // of the current task
    std::shared_ptr<const FaceSearchIndex> _face_search_index;
    std::optional<Future<QVariant>> _face_search_future;
    std::shared_ptr<std::atomic<bool>> _face_search_cancel;
    QVariantList face_sets;
    QPointer<QDialog> face_sets_dialog;
    QPointer<QMenu> face_mark_menu;

    // --- Utilities popup, batch tool launchers, batch resize and JPEG shrink (workspace_utilities.cpp) ---
    void _connect_utility_controls();
    void _show_utilities_menu();
    void _show_batch_rename_dialog();
    void _show_inpaint_dialog();
    void _show_batch_retouch_dialog();
    // Existing files of a supported image kind in the view, in view order.
    QStringList _batch_photo_paths() const;
    void _show_shrink_jpeg_dialog();
    void _start_shrink_jpeg(BatchImageDialog* dialog, const QStringList& paths, const QVariantMap& options);
    void _finish_shrink_jpeg(BatchImageDialog* dialog, const ShrinkTotals& totals, bool whole);
    void _show_batch_resize_dialog();
    void _start_batch_resize(BatchImageDialog* dialog, const QStringList& paths, const QVariantMap& options);
    void _run_batch_resize(BatchImageDialog* dialog, const QStringList& paths, const QVariantMap& options,
                           const QString& output_dir, const ResizeOutput& output);
    bool _shrink_listing = false; // the JPEG list is being read

    // --- Batch rename (workspace_rename.cpp). GUI thread only; the job runs on the rename thread. ---
    bool _is_vornelix_rename_blocked() const;
    void _rename_from_dialog(BatchRenameDialog* dialog, const RenamePlan& plan);
    void _set_rename_paused(const std::shared_ptr<BatchJobControl>& control, bool paused);
    void _stop_rename(BatchRenameDialog* dialog, const std::shared_ptr<BatchJobControl>& control);
    void _submit_file_rename(BatchRenameDialog* dialog, const RenamePlan& plan,
                             const std::shared_ptr<BatchJobControl>& control);
    void _on_rename_progress(QObject* dialog, int done, int total);
    void _on_rename_cache_updating(QObject* dialog);
    void _on_rename_finished(QObject* dialog, const QVariantMap& plan, const Future<QVariant>& future);
    // Settles what the job left (the scan recovers a journal) and restarts every consumer.
    void _reload_after_rename();
    void _release_rename_job();
    std::shared_ptr<BatchJobControl> _rename_control;
    std::shared_ptr<UtilityJob> _rename_entry;
    QPointer<BatchRenameDialog> _rename_dialog;
    QPointer<QObject> _rename_relay;
    // A reload asked for while the job ran: done when it ends, so the job's cache stays the tab's.
    std::optional<QString> _rename_deferred_directory;
    QString rename_cache_root;  // the journal's root; empty: the program's cache root
    // Tests drive the modal window here instead of exec().
    std::function<void(BatchRenameDialog&)> rename_dialog_hook;

    // --- Shared state ---
    std::shared_ptr<WorkspaceLink> link;
    bool closing = false;
    bool workspace_active = false;
    bool single_photo_mode = false;
    bool vornelix_active = false;
    std::unique_ptr<QSettings> settings;
    DecodeBridge* bridge = nullptr;
    QString current_dir;
    std::optional<MediaValue> current_path;
    std::unique_ptr<WorkspaceState> workspace_state;
    int directory_generation = 0;
    int cache_load_generation = 0;
    std::shared_ptr<FolderCache> folder_cache;
    bool cache_ready = false;
    QHash<QString, PhotoDetail> photo_details;
    CameraIndex camera_index;  // the cameras of photo_details, for the camera filter
    QHash<QString, QByteArray> image_embeddings;
    QHash<QString, QVariantMap> xmp_states;
    QStringList all_paths;
    ViewState view;  // view_paths, paths, series_cards, expanded_series, preview_paths, view_generation
    std::unordered_map<MediaValue, QListWidgetItem*> items_by_path;
    FeedState feed;
    FolderState folder;
    ViewContextState view_context;
    StatusIndex status_index;
    std::unique_ptr<DecodeCache> decode_cache;
    std::unique_ptr<WorkspaceDecodeHost> decode_host;
    std::unique_ptr<DecodeScheduler> scheduler;
    VideoThumbnailer* video_thumbnailer = nullptr;
    TransferManager* transfer_manager = nullptr;
    std::function<QStringList()> destination_paths_provider;
    std::optional<QString> cloud_account_id;
    // One disk client per account, over the program's settings store; dropping one never frees
    // it under a running job, which holds its own reference.
    std::shared_ptr<YandexClientCache> cloud_clients;
    QString cloud_path = QStringLiteral("disk:/");
    bool vertical_orientation = false;
    WorkspacePools pools;
    WorkspaceTimers timers;
    OrderedBuffer<PreviewWrite> _preview_cache_write_buffer;
    OrderedBuffer<XmpWrite> _xmp_cache_selection_buffer;
    OrderedBuffer<XmpWrite> _xmp_cache_state_buffer;

    // Widgets.
    QStackedWidget* stack = nullptr;
    QWidget* grid_page = nullptr;
    PhotoGrid* grid = nullptr;
    QComboBox* sort_combo = nullptr;
    QComboBox* camera_combo = nullptr;
    AiProgressBar* status_progress = nullptr;
    QLabel* status_label = nullptr;
    QLabel* grid_loader = nullptr;
    QPointer<QLabel> _viewer_toast;

    // --- Grid page, keyboard actions, focus and overlays, release gate, sidebar and folder watch ---
    // grid_page.cpp               the page: toolbar, filter bar, AI panel, content stack, splitter;
    // workspace_actions.cpp       hotkey actions, Escape, the grid page's key filter, focus moves,
    //                             the zoom controls and the restore loader over the content stack;
    // workspace_release_gate.cpp  file operations on the shown folder wait for its file consumers;
    // workspace_sidebar.cpp       the sidebar's signals and the folder change detector.
    // GUI thread only.
    QWidget* _build_grid_page();
    // The filter bar's choices (search, rating, colour, media, file type, camera, shot, eyes, sort).
    void _read_filter_bar(ViewControls& controls) const;
    void _set_shot_filter(const QString& shot);
    void _toggle_eyes_filter();

    void _create_actions();
    void _reload_hotkeys();
    void _handle_escape();
    void _show_grid_or_open_single_photo_folder();
    void _go_up_directory();
    void _open_selected();
    void toggle_fullscreen();

    void _install_grid_page_key_filters();
    void _register_grid_page_focus_widget(QWidget* widget);
    bool _is_grid_page_widget(const QWidget* widget) const;
    bool _is_directory_focus_widget(const QWidget* widget) const;
    void _focus_directory_panel();
    void _focus_grid_panel();
    void _toggle_primary_panel_focus();
    bool eventFilter(QObject* watched, QEvent* event) override;

    void _position_grid_zoom_controls();
    void _set_grid_restore_loader_visible(bool visible);
    void _fit_grid_restore_loader();
    void _set_grid_restore_progress_text_visible(bool visible);
    void _schedule_grid_restore_loader();
    void _show_grid_restore_loader_if_needed();
    void _hide_grid_restore_loader();

    bool _paths_touch_current_workspace(const QStringList& paths) const;
    // The one way for file operations on the shown folder: one at a time per tab, after every
    // decoder, player and pipeline that may hold the paths has let go.
    void _run_after_file_consumers_release(const QStringList& paths, FileOperation operation,
                                           FileOperationOptions options = {});

    void _connect_sidebar();
    // Hooks of folder loading: a folder starts loading; its scan was accepted.
    void _on_folder_shown(const QString& directory);
    void _follow_folder_in_tree(const QString& directory);
    void _on_folder_scan_accepted();
    void _rename_folder(const QString& old_path, const QString& new_path);
    void _drive_clicked(const QString& volume_root);
    // Forgets and re-requests the previews of files rewritten in place.
    void _refresh_changed_media(const QStringList& paths);
    void _suppress_own_folder_refresh();
    bool _folder_detection_quiet() const;
    void _shutdown_grid_page();

    FilterComboBox* rating_filter = nullptr;
    FilterComboBox* color_filter = nullptr;
    FilterComboBox* media_filter = nullptr;
    FilterComboBox* file_type_filter = nullptr;
    FilterComboBox* camera_filter = nullptr;
    FilterComboBox* shot_filter = nullptr;
    FilterComboBox* eyes_filter = nullptr;
    CenteredSearchEdit* search_edit = nullptr;
    QToolButton* time_filter_button = nullptr;
    QToolButton* file_numbers_open_button = nullptr;
    TimeRangePopup* time_popup = nullptr;
    FileNumbersPopup* file_numbers_popup = nullptr;
    QFrame* face_filter_chip = nullptr;
    QLabel* face_filter_avatar_label = nullptr;
    QToolButton* face_clear_button = nullptr;
    QToolButton* ai_button = nullptr;
    QToolButton* xmp_button = nullptr;
    QToolButton* utilities_button = nullptr;
    bool ai_analysis_available = false;
    QWidget* status_panel = nullptr;
    QWidget* ai_panel = nullptr;
    QWidget* series_faces_group = nullptr;
    QToolButton* series_toggle = nullptr;
    QToolButton* faces_panel_button = nullptr;
    QWidget* shot_group = nullptr;
    QWidget* eyes_group = nullptr;
    QToolButton* eyes_toggle = nullptr;
    QHash<QString, QToolButton*> shot_buttons;  // "" for all shots
    QStackedWidget* grid_content_stack = nullptr;
    QFrame* grid_restore_loader = nullptr;
    QLabel* grid_restore_loader_label = nullptr;
    QProgressBar* grid_restore_loader_progress = nullptr;
    QTimer* grid_restore_loader_timer = nullptr;
    GridZoomControls* grid_zoom_controls = nullptr;
    FavoritesSplitter* panel_splitter = nullptr;
    Sidebar* sidebar = nullptr;
    FolderChangeDetector* folder_watch = nullptr;
    QHash<QString, QAction*> _hotkey_actions;
    bool _file_mutation_waiting = false;
    // --- end of the grid page block ---

    // --- Marks (workspace_marks.cpp): the mark writer's side in the tab, the grid page's mark
    // bar, the comment dialog, code-replacement sets and external editors. GUI thread only. ---
    void _create_mark_writer();
    ViewerMetaBar* _build_meta_bar(QWidget* parent);
    // The full view's mark bar and its requests.
    void _connect_full_view_marks();
    void _update_selection(const QVariantMap& changes);
    void _set_selected_rating(const QVariant& rating);
    void _set_selected_color(const QString& color);
    void _save_comment();
    void _save_full_comment(const QString& comment);
    void _configure_quick_mark(const QString& kind, const QVariant& value);
    void _set_auto_advance(bool enabled);
    void _apply_quick_mark();
    void _toggle_full_view_mark_indicator();
    void _selection_changed();
    void _show_comment_dialog();
    QVariantList _local_code_replacement_sets() const;
    void _set_code_replacements(const QVariantList& sets);
    void _open_in_editor();
    void _open_in_second_editor();
    void _open_paths_in_editor(const QStringList& files);
    void _start_editor(const QStringList& command);
    // The full view's photo while the full view is the shown page.
    std::optional<MediaValue> _full_view_photo() const;
    QList<MediaValue> _collapsed_series_members(const MediaValue& card) const;
    void _show_written_marks(const QList<MediaValue>& selection);
    void _advance_after_mark();
    std::optional<MediaValue> _file_on_screen() const;
    void _warn(const QString& title, const QString& text);
    // --- XMP sidecar synchronisation (workspace_xmp.cpp). GUI thread only; the file work runs
    // on pools.xmp_executor. ---
    void _rebuild_xmp_pairs();
    bool _xmp_auto_enabled() const;
    void _queue_xmp(const MediaValue& photo);
    void _queue_xmp_paths(const QList<MediaValue>& photos);
    void _drain_xmp_bulk_queue();
    QHash<QString, QString> _xmp_replacements(const PhotoDetail& detail) const;
    std::optional<XmpFields> _xmp_local_fields(const QString& sidecar) const;
    QList<XmpFaceRegion> _xmp_face_regions(const QStringList& members) const;
    void _start_xmp_write(const QString& sidecar);
    void _on_xmp_written(const QString& sidecar, const Future<QVariant>& future);
    // only: the sidecars to look at, all when empty.
    void _scan_xmp_changes(bool full_hash = false, const QString& priority = {}, const QStringList& only = {});
    void _on_xmp_scanned(int generation, const QVariant& priority, const Future<QVariant>& future);
    QSet<QString> _merge_xmp_snapshot(const XmpReadResult& read, const QString& priority);
    QSet<QString> _apply_xmp_fields_to_pair(const QString& sidecar, const XmpFields& fields);
    bool _xmp_change_requires_view_rebuild(const QSet<QString>& changed) const;
    // unreadable: the stamp of a sidecar that could not be read, kept so that it is read again
    // only once it changes.
    void _store_xmp_status(const QString& sidecar, const QString& status, const QString& error = {},
        const std::optional<FileStamp>& unreadable = std::nullopt);
    void _persist_xmp_state(const QString& sidecar_name);
    void _update_xmp_button();
    void _handle_xmp_button();
    void _read_xmp_manually();
    void _queue_all_xmp_after_refresh();
    void _set_xmp_auto_export(bool enabled);
    void _connect_xmp_sync();
    void _reset_xmp_folder_state();
    void _xmp_cache_loaded();
    bool _xmp_in_shown_folder(const QString& sidecar) const;
    // The release gate: pending writes are dropped, the running ones returned to wait for.
    std::vector<Future<XmpWriteResult>> _release_xmp_writes();
    // The photo's sidecar is about to be deleted: writes not yet handed to the XMP thread go.
    void _drop_xmp_writes_of(const QString& photo);
    struct XmpPayload {
        QVariant fields;  // a field map, or null to keep the sidecar's own
        QList<XmpFaceRegion> regions;
        std::optional<QString> digest;
    };
    QHash<QString, XmpPayload> _xmp_pending;
    QSet<QString> _xmp_running;
    QHash<QString, Future<XmpWriteResult>> _xmp_futures;
    QSet<QString> _xmp_retry_after_change;
    bool _xmp_scan_running = false;
    // When the running scan was asked for: a mark set after it is newer than what the scan read.
    qint64 _xmp_scan_requested_ns = 0;
    bool _xmp_rescan_requested = false;
    bool _xmp_full_hash_requested = false;
    QString _xmp_rescan_priority;
    QStringList _xmp_rescan_only;  // empty: every sidecar
    bool _xmp_rescan_all = false;
    bool _xmp_queue_all_after_scan = false;
    bool _xmp_export_after_cache_load = false;
    // After the first scan of a loaded folder: write what a crash kept from being written.
    bool _xmp_write_owed_after_scan = false;
    void _queue_owed_xmp_writes();
    std::deque<QString> _xmp_bulk_queue;
    QSet<QString> _xmp_bulk_queued;
    QTimer* xmp_bulk_timer = nullptr;
    // Tests see the popup before it opens.
    std::function<void(QMenu&)> xmp_menu_hook;

    std::unique_ptr<MarkWriterHost> mark_host_;
    std::unique_ptr<MarkWriter> marks;
    ViewerMetaBar* meta_bar = nullptr;
    RichCodeCommentEdit* comment_edit = nullptr;
    ViewerMetaBar* full_meta_bar = nullptr;
    QVariantList code_replacement_sets;
    XmpPairTable _xmp_pair_members;
    // The service's mark queue of a linked folder; none until the service client exists.
    ServiceMarkQueue* _vornelix_syncer = nullptr;

    // --- Annotations (workspace_annotations.cpp). GUI thread only. ---
    void _connect_full_view_annotations();
    void _apply_annotation_operation(const QVariantMap& operation);
    void _store_pending_annotation_edits();
    void _store_annotation_edits_after_load();
    // Hands edits the cache has not taken to the folder's own cache on the flush pool.
    void _persist_annotation_edits(bool wait);
    // Edits not yet in the folder cache: (file name, operation), oldest first, of this folder.
    QString _annotation_edits_folder;
    QList<std::pair<QString, QVariantMap>> _pending_annotation_edits;
    // Tests answer the modal boxes: a warning (title, text); the comment dialog (true = accepted).
    std::function<void(const QString&, const QString&)> warning_hook;
    std::function<bool(CommentDialog&)> comment_dialog_hook;

    // --- Audio comments (workspace_audio.cpp): registering, deleting and playing them from the
    // grid. GUI thread only. ---
    void _connect_audio_comments();
    // A comment file became the comment of `media` (the photo it was recorded for).
    void _annotation_audio_recorded(const QString& path, const MediaValue& media);
    void _delete_annotation_audio();
    // Deletes the comment file off the GUI thread, retrying while the system still holds it.
    void _delete_annotation_audio_file(const MediaValue& media, const QString& path);
    // The photo's PhotoDetail, card and shown page take the comment path (empty: none).
    void _set_audio_comment_detail(const MediaValue& media, const QString& path);
    void _open_grid_audio(const QString& path);
    void _set_grid_audio_hover(const std::optional<MediaValue>& media);

    QMediaPlayer* grid_audio_player = nullptr;  // made when a badge first plays
    QString grid_audio_path;
    // Hovers of audio badges, and the last one whose file check has answered.
    int grid_audio_hover = 0;
    int grid_audio_hover_checked = 0;

signals:
    void fullViewRequested(tsm::Workspace* workspace);
    void fullscreenRequested(tsm::Workspace* workspace);
    void gridRequested();
    void singlePhotoExitRequested(tsm::Workspace* workspace);
    void singlePhotoFolderRequested(tsm::Workspace* workspace);
    void openFolderRequested(const QString& folder);
    void vornelixFolderChanged(bool linked);
    void seriesModeChanged(bool enabled);
    void cardImportRequested(const QList<QPair<QString, QString>>& volumes);

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void show_toast(const QString& message, int lifetime_ms);
    void create_pools();
    void create_timers();
    void connect_bridge();
    void build_pages();
    void build_full_view();
    bool folder_or_missing_is_folder(const QString& path) const;
    QWidget* build_status_panel(QWidget* parent);
    void retire_pools();
    void stop_all_timers();

    // Folder loading steps and handlers (workspace_load.cpp).
    void _on_directory_scanned(const WorkspaceRequest& request, const QString& folder, const QVariant& result,
                               const QString& error);
    void _on_cache_loaded(int generation, const QVariant& contents, const QString& error);
    void _on_ai_cache_checked(int generation, const std::optional<QSet<QString>>& missing, const QString& error);
    void _on_bursts_scanned(const WorkspaceRequest& request, const QString& folder, const QVariant& result);
    void submit_cache_load(const std::shared_ptr<FolderCache>& cache);
    void open_scratch_cache(const QString& reason);
    void give_up_folder_cache(const QString& reason);
    void take_cache_contents(FolderCacheContents contents);
    void submit_ai_check();
    void reset_folder_state();
    void report_error(const QString& folder, const QString& message);
    template <class Task>
    bool submit_flush_task(Task&& task);
    void queue_xmp_write(OrderedBuffer<XmpWrite>& buffer, const QString& name, const QVariantMap& payload);

    // Feed internals (workspace_feed.cpp).
    void _on_decoded(const DecodedImage& frame, int size);
    void _on_decode_failed(const MediaValue& path, const QString& message);
    void _on_scheduler_finished(const QVariant& completion);
    void _on_video_preview(const QString& path, const QImage& image);
    void _on_video_preview_failed(const QString& path);
    std::optional<std::pair<MediaValue, bool>> _next_thumb_path();
    int pending_thumb_keys() const;
    int pending_visible_thumb_keys() const;
    void set_item_preview(const MediaValue& path, const QImage& image);
    // The card gets its preview with the others that arrive in the same turn of the event loop.
    void show_arriving_preview(const MediaValue& path, const QImage& image);
    void show_arriving_previews();
    bool show_thumbnail_from_memory(const MediaValue& media);
    void reset_feed();

    // View internals (workspace_view.cpp).
    ViewControls read_view_controls() const;
    void after_view_rebuild();
    void unfreeze_grid();
    void set_grid_loader(const QString& text, bool shown);

    // Details internals (workspace_details.cpp).
    void _on_metadata_updated(const QList<QPair<QString, QString>>& records);
    void _flush_metadata_ui_updates();
    // Whether a filter of the view reads values that EXIF records bring (rating, capture time).
    bool view_filters_read_exif() const;

    bool series_enabled_ = true;
    QString status_text_;
    std::unique_ptr<WindowsTaskbarProgress> taskbar_progress_;
    std::unique_ptr<MacDockProgress> dock_progress_;
    bool cache_failure_reported_ = false;
};

} // namespace tsm
