/*
 * Builds one browsing tab, switches it between shown and hidden, and takes it down in a fixed
 * order. The constructor creates pools, timers and the result bridge before the decoders and pages
 * that rely on them, then leaves the first folder load to a timer. Background results come back
 * through the bridge, whose futures are unwrapped here into a value and an error text for the
 * handlers. Shutdown raises the closing flags first, hands buffered data to the flush pool, and
 * only then retires the pools. The location helpers translate between cloud paths and their
 * one-line text form.
 */
#include "browser/workspace.h"
#include "browser/card_delegate.h"
#include "viewer/full_view.h"

#include "browser/decode_bridge.h"
#include "browser/photo_grid.h"
#include "browser/workspace_host.h"
#include "browser/workspace_state.h"
#include "files/transfer_queue.h"
#include "files/batch_jobs.h"
#include "imaging/cache_maintenance.h"
#include "imaging/decode_scheduler.h"
#include "imaging/image_reader.h"
#include "imaging/video_thumbnailer.h"
#include "shell/constants.h"
#include "shell/executor.h"
#include "shell/settings.h"
#include "shell/task_lifecycle.h"
#include "shell/taskbar_progress.h"
#include "viewer/full_view.h"
#include "viewer/mark_writer.h"
#include "viewer/media_controls.h"
#include "yandex/yandex_clients.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QMediaPlayer>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollBar>
#include <QSettings>
#include <QShortcut>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace tsm {

namespace {

constexpr int DEFERRED_SCAN_MS = 350;
// Counted from the construction of the tab, so the sweep does not compete with the first folder
// load.
constexpr int CACHE_MAINTENANCE_DELAY_MS = 5000;
constexpr const char* CLOUD_SCHEME = "yandex://";
constexpr const char* CLOUD_ROOT = "disk:/";

// Process-wide: the first tab whose delayed call finds it unset starts the sweep.
bool cache_maintenance_started_flag = false;

} // namespace

QString workspace_title(const QString& folder)
{
    // Cleaning drops a trailing slash, without which fileName would be empty: "/photos/trip/"
    // gives "trip". A root such as "/" has no file name and shows its whole path.
    const QString name = QFileInfo(QDir::cleanPath(folder)).fileName();
    return name.isEmpty() ? QDir::toNativeSeparators(folder) : name;
}

QString cloud_location_value(const QString& account_id, const QString& cloud_path)
{
    QString rest = cloud_path;
    if (rest.startsWith(CLOUD_ROOT))
        rest = rest.mid(int(qstrlen(CLOUD_ROOT)));
    return CLOUD_SCHEME + account_id + "/" + rest;
}

std::optional<QPair<QString, QString>> parse_cloud_location(const QString& text)
{
    if (!text.startsWith(CLOUD_SCHEME))
        return std::nullopt;
    const QString body = text.mid(int(qstrlen(CLOUD_SCHEME)));
    const int slash = body.indexOf('/');
    if (slash <= 0)
        return std::nullopt;
    return QPair<QString, QString>(body.left(slash), CLOUD_ROOT + body.mid(slash + 1));
}

QString initial_directory(const QSettings& settings)
{
    const QString last = settings.value("last_directory").toString();
    return last.isEmpty() ? QDir::homePath() : last;
}

Workspace::Workspace(std::optional<QString> initial_dir, bool defer_initial_scan,
                     TransferManager* transfer_manager, QWidget* parent)
    : QWidget(parent), link(std::make_shared<WorkspaceLink>()), transfer_manager(transfer_manager)
{
    setWindowFlags(Qt::Widget);
    setWindowTitle(APP_NAME());
    // The finished-preview counter keeps a pointer to this very set, so view.preview_paths must
    // stay the same object for the life of the tab; its contents may change.
    feed.preview_finished_paths.follow(view.preview_paths);

    taskbar_progress_ = std::make_unique<WindowsTaskbarProgress>();
    dock_progress_ = std::make_unique<MacDockProgress>();
    connect(&utility_progress_hub(), &UtilityProgressHub::changed, this, [this] {
        if (!closing)
            _refresh_status_panel();
    });

    create_pools();
    create_timers();

    // The link gets the bridge before the first folder load, so every task of that load finds
    // somewhere to deliver its result.
    bridge = new DecodeBridge(this);
    link->bridge = bridge;
    connect_bridge();

    video_thumbnailer = new VideoThumbnailer(this);
    connect(video_thumbnailer, &VideoThumbnailer::previewReady, this, &Workspace::_on_video_preview);
    connect(video_thumbnailer, &VideoThumbnailer::previewFailed, this, &Workspace::_on_video_preview_failed);

    decode_cache = std::make_unique<DecodeCache>(RAM_CACHE_LIMIT, FULL_RAM_CACHE_LIMIT,
                                                 THUMBNAIL_RAM_CACHE_LIMIT_BYTES, ORIGINAL_SIZE, THUMB_SIZE);
    // The cards hold no more previews than the cache, plus those around the screen.
    decode_cache->set_thumbnail_evicted([this](const MediaValue& media) {
        // extract takes the preview out of the waiting batch, so the later hand-over cannot put it
        // back on a card whose preview was released here.
        if (const auto arriving = feed.arriving_previews.extract(media))  // shown first, then let go
            set_item_preview(media, arriving.mapped());
        // This callback is installed before build_pages runs, so the grid may still be null; a
        // path without a card has nothing to release.
        if (const auto item = items_by_path.find(media); grid && item != items_by_path.end())
            grid->release_preview(item->second);
    });
    decode_host = std::make_unique<WorkspaceDecodeHost>(*this);
    // The scheduler works through decode_host, which refers back to this tab. Both must therefore
    // be gone before the tab's other members are.
    scheduler = std::make_unique<DecodeScheduler>(*decode_host, THUMB_SIZE, ORIGINAL_SIZE, CURRENT_DECODE_WORKERS,
                                                  thumbnail_decode_workers(BACKGROUND_DECODE_WORKERS),
                                                  thumbnail_decode_workers(VISIBLE_THUMB_DECODE_WORKERS),
                                                  VISIBLE_THUMB_LOOKUP_WORKERS);

    settings = application_settings();
    cloud_clients = std::make_shared<YandexClientCache>([] { return application_settings(); });
    current_dir = initial_dir ? *initial_dir : _initial_directory();
    // Only a folder taken from the settings is marked for the fallback to the home folder. One
    // passed in by the caller stays even if it turns out to be missing, and home itself needs no
    // fallback.
    folder.initial_folder_unchecked = !initial_dir && current_dir != QDir::homePath();
    // A missing size setting gives 1, and the clamp holds a stored value within the steps 0 to 3,
    // so 7 becomes 3.
    workspace_state = std::make_unique<WorkspaceState>(
        current_dir, std::clamp(settings->value("thumbnail_size", 1).toInt(), 0, 3));
    // Read before build_pages, because build_full_view passes the orientation to the new full
    // view.
    vertical_orientation = _folder_orientation(current_dir);

    _create_mark_writer();
    build_pages();
    _connect_burst_work();
    _set_code_replacements(_local_code_replacement_sets());
    _connect_ai_controls();
    _connect_face_controls();
    _connect_xmp_sync();
    _connect_utility_controls();
    // The flush timer is the only one started here; create_timers merely sets the others up, and
    // they wait until there is work for them.
    timers.flush_timer->start();

    // Even a delay of 0 goes through the event loop, so the first load begins after the
    // constructor has returned and its caller can still switch the tab to a cloud account.
    QTimer::singleShot(defer_initial_scan ? DEFERRED_SCAN_MS : 0, this, &Workspace::_load_initial_local_directory);
    QTimer::singleShot(CACHE_MAINTENANCE_DELAY_MS, this, &Workspace::_start_cache_maintenance);
}

Workspace::~Workspace()
{
    // Returns at once when closeEvent has done the work already; a tab deleted without a close
    // event is shut down here.
    begin_shutdown();
    // Late completions of retired pools must find no bridge and no scheduler.
    link->detach();
    // Reset only after detach, which waits on the link's lock until an emission running on another
    // thread has ended.
    scheduler.reset();
}

void Workspace::create_pools()
{
    // A pool of one worker runs its tasks one at a time. Flushes, renames, file mutations and XMP
    // work rely on that to keep two tasks of the same kind from overlapping within a tab.
    const auto pool = [](int workers, const char* prefix) {
        return std::make_shared<ThreadPoolExecutor>(workers, QString::fromLatin1(prefix));
    };
    pools.directory_scan_executor = pool(1, "pool");
    pools.cache_load_executor = pool(1, "pool");
    pools.cache_flush_executor = pool(1, "cache-flush");
    pools.rename_executor = pool(1, "batch-rename");
    pools.file_mutation_executor = pool(1, "file-mutation");
    pools.cloud_directory_executor = pool(2, "yandex-directory");
    pools.cloud_thumbnail_executor = pool(CLOUD_THUMBNAIL_WORKERS, "yandex-thumbnail");
    pools.cloud_full_executor = pool(4, "yandex-full-preview");
    pools.cloud_operation_executor = pool(1, "yandex-operation");
    pools.burst_executor = pool(1, "burst-materialize");
    pools.face_search_executor = pool(1, "face-search");
    pools.cache_maintenance_executor = pool(1, "cache-maintenance");
    pools.xmp_executor = pool(1, "xmp");
}

void Workspace::create_timers()
{
    // The slot may be a lambda or a member function. The tab is both parent and receiver, so the
    // timers and their connections end with it.
    const auto timer = [this](int interval, bool single_shot, auto slot) {
        auto* t = new QTimer(this);
        t->setInterval(interval);
        t->setSingleShot(single_shot);
        connect(t, &QTimer::timeout, this, slot);
        return t;
    };
    // Single-shot with a short delay: previews that arrive close together are written in one drain
    // instead of one write each.
    timers.preview_cache_write_timer = timer(120, true, [this] { _drain_preview_cache_writes(); });
    timers.xmp_cache_write_timer = timer(120, true, [this] { _drain_xmp_cache_writes(); });
    // Repeats for as long as the tab lives. The false argument means the GUI thread does not wait
    // for the flush.
    timers.flush_timer = timer(FLUSH_INTERVAL_MS, false, [this] { _flush_folder_cache(false); });
    timers.populate_timer = timer(WORK_PUMP_INTERVAL_MS, false, &Workspace::_populate_next_items);
    timers.thumb_timer = timer(WORK_PUMP_INTERVAL_MS, false, &Workspace::_submit_next_thumbs);
    // An interval of 0 fires on the next turn of the event loop, so several starts within one turn
    // lead to a single run.
    timers.thumb_refill_timer = timer(0, true, &Workspace::_submit_next_thumbs);
    timers.visible_thumb_timer = timer(0, true, &Workspace::_prioritize_visible_thumbs);
    // Limits how often the panel is redrawn while many results come in; the metadata timer below
    // does the same with a longer pause.
    timers.status_refresh_timer = timer(80, true, &Workspace::_refresh_status_panel);
    timers.metadata_ui_timer = timer(250, true, &Workspace::_flush_metadata_ui_updates);
}

namespace {

// The value of a finished task future, or its error text.
std::pair<QVariant, QString> outcome(const TaskFuture& future)
{
    // result() rethrows what the task threw. Turning it into text here keeps the exception from
    // leaving a slot, which Qt does not support.
    try {
        return { future.result(), {} };
    } catch (const std::exception& error) {
        return { {}, QString::fromUtf8(error.what()) };
    } catch (...) {
        return { {}, QStringLiteral("unknown error") };
    }
}

} // namespace

void Workspace::connect_bridge()
{
    connect(bridge, &DecodeBridge::decoded, this, &Workspace::_on_decoded);
    connect(bridge, &DecodeBridge::failed, this, &Workspace::_on_decode_failed);
    connect(bridge, &DecodeBridge::schedulerFinished, this, &Workspace::_on_scheduler_finished);
    connect(bridge, &DecodeBridge::metadataUpdated, this, &Workspace::_on_metadata_updated);
    connect(bridge, &DecodeBridge::deleteProgress, this, &Workspace::_on_delete_progress);
    connect(bridge, &DecodeBridge::renameProgress, this, &Workspace::_on_rename_progress);
    connect(bridge, &DecodeBridge::renameCacheUpdating, this, &Workspace::_on_rename_cache_updating);
    connect(bridge, &DecodeBridge::renameFinished, this, &Workspace::_on_rename_finished);
    // The future is opened in a lambda bound to this tab, so the handler receives plain values and
    // a failed scan arrives as a null value with its error text.
    connect(bridge, &DecodeBridge::directoryScanned, this,
            [this](const WorkspaceRequest& request, const QString& folder, const TaskFuture& future) {
                const auto [value, error] = outcome(future);
                _on_directory_scanned(request, folder, value, error);
            });
    connect(bridge, &DecodeBridge::cacheLoaded, this, [this](int generation, const TaskFuture& future) {
        const auto [contents, error] = outcome(future);
        _on_cache_loaded(generation, contents, error);
    });
    connect(bridge, &DecodeBridge::analysisReloaded, this, [this](int generation, const TaskFuture& future) {
        const auto [results, error] = outcome(future);
        _on_analysis_reloaded(generation, results, error);
    });
    // This future carries a typed set, which outcome cannot take. A failure passes nullopt, so the
    // handler can tell it from an empty set, the answer that nothing is missing.
    connect(bridge, &DecodeBridge::aiCacheChecked, this, [this](int generation, const Future<PathSet>& future) {
        try {
            _on_ai_cache_checked(generation, future.result(), {});
        } catch (const std::exception& error) {
            _on_ai_cache_checked(generation, std::nullopt, QString::fromUtf8(error.what()));
        }
    });
    // The error text is dropped: a failed burst scan reaches the handler as a null result.
    connect(bridge, &DecodeBridge::burstsScanned, this,
            [this](const WorkspaceRequest& request, const QString& folder, const TaskFuture& future) {
                _on_bursts_scanned(request, folder, outcome(future).first);
            });
}

void Workspace::build_pages()
{
    stack = new QStackedWidget(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(stack);

    // The first page added to a stacked widget becomes its current one, so the tab opens on the
    // grid. The full view has to exist before the three connect calls that follow its creation.
    grid_page = _build_grid_page();
    stack->addWidget(grid_page);
    build_full_view();
    _connect_full_view_marks();
    _connect_full_view_annotations();
    _connect_audio_comments();
    _install_grid_page_key_filters();
    _create_actions();
    // Focus is set from the event loop, after construction has finished, because a widget that is
    // not shown yet cannot take it properly.
    QTimer::singleShot(0, this, &Workspace::_focus_grid_panel);
}

void Workspace::build_full_view()
{
    // The delegate is made through a factory that receives its parent, so the full view decides
    // who owns it.
    full_view = new FullView(stack, [](QObject* parent) { return new PhotoCardDelegate(true, parent); });
    full_view->set_vertical(vertical_orientation);
    stack->addWidget(full_view);
    // Neither request timer gets an interval here, so whoever starts one also chooses the delay.
    // Being single-shot, a timer started again during quick navigation submits only the request
    // pending at the end.
    full_request_timer = new QTimer(this);
    full_request_timer->setSingleShot(true);
    connect(full_request_timer, &QTimer::timeout, this, &Workspace::_submit_pending_full_request);
    grid_full_request_timer = new QTimer(this);
    grid_full_request_timer->setSingleShot(true);
    connect(grid_full_request_timer, &QTimer::timeout, this, &Workspace::_submit_pending_grid_full_request);

    connect(full_view, &FullView::exitRequested, this, &Workspace::show_grid);
    connect(full_view, &FullView::nextRequested, this, &Workspace::next_image);
    connect(full_view, &FullView::previousRequested, this, &Workspace::previous_image);
    connect(full_view, &FullView::pathRequested, this, [this](const MediaValue& media) { open_full(media); });
    connect(full_view, &FullView::seriesToggleRequested, this, &Workspace::_toggle_grid_series);
    connect(full_view, &FullView::originalRequested, this, &Workspace::_request_original_zoom);
    // Slots of one signal run in the order they were connected: the thumbnails now in sight are
    // queued before the strip is extended.
    connect(full_view, &FullView::stripViewportChanged, this, &Workspace::_prioritize_visible_full_strip_thumbs);
    connect(full_view, &FullView::stripViewportChanged, this, &Workspace::_maybe_extend_full_strip);
    connect(full_view, &FullView::videoPlaybackChanged, this, &Workspace::_video_playback_changed);
}

QWidget* Workspace::build_status_panel(QWidget* parent)
{
    auto* panel = new QWidget(parent);
    panel->setObjectName("viewerStatusPanel");
    panel->setMaximumWidth(300);
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    status_progress = new AiProgressBar(panel);
    status_progress->setObjectName("viewerStatusProgress");
    status_progress->setFixedHeight(14);
    status_progress->setTextVisible(true);
    // A hidden bar keeps its place in the layout, so the status text below does not jump when
    // progress starts or ends.
    QSizePolicy keep = status_progress->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    status_progress->setSizePolicy(keep);
    status_progress->hide();
    status_label = new QLabel(panel);
    status_label->setObjectName("viewerStatusText");
    status_label->setAlignment(Qt::AlignCenter);
    // Plain text keeps a message containing "<" or "&" from being read as markup.
    status_label->setTextFormat(Qt::PlainText);
    layout->addWidget(status_progress);
    layout->addWidget(status_label);
    return panel;
}

void Workspace::_load_initial_local_directory()
{
    // During the delay the tab may have closed or moved to a cloud account, whose view a local
    // load would replace. current_dir is read only now, so a change made meanwhile counts.
    if (closing || cloud_account_id)
        return;
    load_directory(current_dir);
}

void Workspace::set_workspace_active(bool active)
{
    if (active == workspace_active || closing)
        return;
    // Set before the player is paused below: a playback change reported by that pause then finds
    // the tab hidden and does not restart thumbnail work.
    workspace_active = active;
    video_thumbnailer->set_active(active);
    if (!active) {
        // Pausing rather than stopping keeps the position, so the user can go on from there after
        // returning to the tab.
        if (full_view->video_player && full_view->video_player->playbackState() == QMediaPlayer::PlayingState)
            full_view->video_player->pause();
        // Only the timers that feed new work stop. Those for flushing and cache writes go on, so
        // previews already buffered still reach the folder cache.
        timers.populate_timer->stop();
        timers.thumb_timer->stop();
        timers.thumb_refill_timer->stop();
        timers.visible_thumb_timer->stop();
        scheduler->abandon_preview_decode_work();
        scheduler->cancel_pending();
        // A hidden tab analyses nothing; it takes the analysis up again when shown.
        if (!_release_ai_pipeline().empty())
            _ai_resume_on_activation = true;
        return;
    }
    // exchange clears the mark while reading it, so one interruption leads to one restart.
    if (std::exchange(_ai_resume_on_activation, false))
        _start_ai_analysis();
    // The feed positions survive while the tab is hidden: with populate_index at 200 of 500 paths,
    // population continues at 200.
    if (feed.populate_index < view.paths.size())
        timers.populate_timer->start();
    _schedule_visible_thumb_priority();
    // The priority queue is tested as well, since it can hold paths after thumb_index has reached
    // the end of the list.
    if (!feed.thumb_priority.empty() || feed.thumb_index < view.paths.size())
        timers.thumb_timer->start();
    _resume_incomplete_thumbnail_work();
}

void Workspace::_video_playback_changed(bool playing)
{
    // Thumbnails of videos pause while a video plays, so that both do not decode at once; a hidden
    // tab keeps them off even when playback ends.
    video_thumbnailer->set_active(workspace_active && !playing);
    if (!playing && workspace_active) {
        _schedule_visible_thumb_priority();
        _resume_incomplete_thumbnail_work();
    }
}

bool Workspace::_release_media_sources()
{
    // Must be asked before anything is released, because the calls below clear the very sources it
    // looks at. A caller learns from it whether some file was still in use.
    const bool held = video_thumbnailer->current().has_value() || holds_media_source(full_view->video_player)
        || holds_media_source(full_view->audio_player) || holds_media_source(grid_audio_player);
    full_view->stop_video();
    full_view->stop_audio();
    release_media_source(grid_audio_player);
    grid_audio_path.clear();
    video_thumbnailer->cancel();
    return held;
}

bool Workspace::cache_maintenance_started()
{
    return cache_maintenance_started_flag;
}

void Workspace::_start_cache_maintenance()
{
    if (closing || cache_maintenance_started_flag)
        return;
    // Set before the submit, so later tabs skip the sweep while it is still queued. A plain bool
    // is enough, as every tab runs on the GUI thread.
    cache_maintenance_started_flag = true;
    try {
        // A pool that has been shut down refuses the task by throwing; the sweep is then skipped
        // without a message.
        pools.cache_maintenance_executor->submit([] { maintain_folder_caches(); });
    } catch (const ExecutorShutdownError&) {
    }
}

void Workspace::stop_all_timers()
{
    // Stopping an idle timer does nothing, so none needs to be tested first. A timer that can
    // start work on the folder cache or the decoders belongs in this list.
    for (QTimer* timer : { timers.flush_timer, timers.populate_timer, timers.thumb_timer, timers.thumb_refill_timer,
                           timers.visible_thumb_timer, timers.status_refresh_timer, timers.metadata_ui_timer,
                           timers.preview_cache_write_timer, timers.xmp_cache_write_timer, ai_progress_timer })
        timer->stop();
}

void Workspace::retire_pools()
{
    // The flag is inverted on the way, since retire_executor is told whether to drop queued tasks.
    // Moving the pointer out leaves null in the tab, so later code cannot submit to a retired pool
    // by accident.
    const auto retire = [](std::shared_ptr<ThreadPoolExecutor>& pool, bool keep_queued) {
        if (pool)
            retire_executor(std::move(pool), !keep_queued);
    };
    // A listing or cache open hung on a dead share must not hold the exit.
    retire_abandonable_executor(std::move(pools.directory_scan_executor));
    retire_abandonable_executor(std::move(pools.cache_load_executor));
    // Queued work survives here because losing it would lose data or leave a file operation half
    // done; the pools passed false only serve a view that is going away.
    retire(pools.cache_flush_executor, true);
    retire(pools.rename_executor, true);
    retire(pools.file_mutation_executor, true);
    retire(pools.cloud_directory_executor, false);
    retire(pools.cloud_thumbnail_executor, false);
    retire(pools.cloud_full_executor, false);
    retire(pools.cloud_operation_executor, true);
    retire(pools.burst_executor, true);
    retire(pools.face_search_executor, false);
    retire(pools.cache_maintenance_executor, false);
    retire(pools.xmp_executor, true);
}

void Workspace::begin_shutdown()
{
    if (closing)
        return;
    // Raised before any other step, so a handler triggered by the steps below sees the flag and
    // leaves; the copy in the link tells the pool threads the same.
    closing = true;
    link->closing = true;
    // The hub is shared by the whole process and would go on calling into this tab until its
    // destruction.
    disconnect(&utility_progress_hub(), nullptr, this, nullptr);
    _release_rename_job();
    _set_taskbar_progress(0, 0);
    taskbar_progress_->close();

    // Reads the grid's state, so it has to come before the grid page is shut down.
    _save_folder_grid_context();
    workspace_state->close();
    stop_all_timers();
    _cancel_face_search();
    _shutdown_grid_page();
    _release_media_sources();
    // Buffered previews, then the flush and close of the folder cache, in pool order.
    _persist_annotation_edits(false);
    _persist_pending_marks();
    // The arguments say not to wait but to close. The flush runs on a pool that keeps its queue,
    // so it completes even after the tab is gone.
    _flush_folder_cache(false, true);
    folder_cache.reset();
    cache_ready = false;
    scheduler->shutdown();
    // Comes after the last flush is queued, because the pool pointers are null from here on.
    retire_pools();
    _shutdown_metadata_pipeline();
    _shutdown_ai_pipeline();
}

void Workspace::closeEvent(QCloseEvent* event)
{
    // A closed tab stops its work now, even if the widget is deleted much later.
    begin_shutdown();
    QWidget::closeEvent(event);
}

void Workspace::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    _fit_status_text();
}

void Workspace::activate_yandex_account(const QString& account_id, const QString& remote_path)
{
    vornelix_active = false;
    cloud_account_id = account_id;
    cloud_path = remote_path;
    // The last path part becomes the title: "disk:/Photos/Trip" gives "Trip". The disk root has an
    // empty last part and shows the service's name instead.
    const QString name = remote_path.section('/', -1);
    setWindowTitle(name.isEmpty() || remote_path == CLOUD_ROOT ? QStringLiteral("Yandex Disk") : name);
}

void Workspace::activate_vornelix()
{
    // The two sources exclude each other, so each activation clears the other's mark. cloud_path
    // keeps its last value and means nothing without an account.
    cloud_account_id.reset();
    vornelix_active = true;
}

} // namespace tsm
