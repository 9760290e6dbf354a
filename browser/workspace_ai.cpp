// The tab's side of the folder analysis: the AI menu, the manual, queued and automatic starts, the
// cancel cross of the status bar, the 250 ms progress poll and the AI status.
#include "ai/ai.h"
#include "browser/grid_page.h"
#include "browser/photo_grid.h"
#include "browser/workspace.h"
#include "shell/ui/theme.h"
#include "shell/ui/widgets.h"
#include "shell/i18n.h"

#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidgetAction>

#include <atomic>

namespace tsm {

namespace {

// Launches the analysis of the folder's photos and follows it until nothing is pending. A manual
// start runs at once or is remembered by view generation until the previews are finished, and an
// automatic start is tried when no such request applies. Both go through _launch_ai_analysis,
// which hands the photos to a pipeline created on first use and starts the poll timer.
// _update_ai_progress then collects finished folders and stops the timer at the end. Cancelling,
// leaving the folder and releasing the pipeline each drop pending work, and -1 in
// _ai_requested_generation means that no request waits. _connect_ai_controls has to run before a
// launch, because it creates the timer.
constexpr int AI_PROGRESS_INTERVAL_MS = 250;
constexpr int AI_MENU_HINT_WIDTH = 270;

// Said once per process: every tab would otherwise repeat it at each automatic start.
std::atomic<bool> missing_models_told { false };

QString missing_models_text(const QStringList& missing)
{
    QStringList files;
    for (const QString& file : missing)
        files.append(QDir::toNativeSeparators(file));
    return gettext("Для AI-анализа нужны файлы моделей: {files}").replace(QStringLiteral("{files}"),
                                                                        files.join(QStringLiteral(", ")));
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    // The steady clock is unaffected by changes to the system time, so the elapsed time cannot
    // jump.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

AiPipeline& Workspace::ai_pipeline()
{
    // Built lazily, and built anew on the next call after _shutdown_ai_pipeline has emptied the
    // pointer.
    if (!_ai_pipeline)
        _ai_pipeline = std::make_shared<AiPipeline>(ai_models_root);
    return *_ai_pipeline;
}

void Workspace::_connect_ai_controls()
{
    // A root that was set earlier is kept; model_root() only fills an empty one.
    if (ai_models_root.isEmpty())
        ai_models_root = model_root();
    ai_progress_timer = new QTimer(this);
    ai_progress_timer->setInterval(AI_PROGRESS_INTERVAL_MS);
    connect(ai_progress_timer, &QTimer::timeout, this, &Workspace::_update_ai_progress);
    if (ai_button)
        connect(ai_button, &QToolButton::clicked, this, &Workspace::_show_ai_menu);
    if (status_progress)
        connect(status_progress, &AiProgressBar::cancelRequested, this, &Workspace::_cancel_ai_analysis);
}

QStringList Workspace::_folder_images() const
{
    QStringList images;
    for (const QString& path : all_paths)
        if (folder.scan.is_image(path))
            images.append(path);
    return images;
}

bool Workspace::ai_pending_here() const
{
    // Tests the pointer instead of calling ai_pipeline(), so asking never creates a pipeline. Only
    // the current folder is counted, not the whole pipeline.
    return _ai_pipeline && _ai_pipeline->pending_count(current_dir) > 0;
}

namespace {

// Both readiness tests share everything but the photos they look for in the view.
bool previews_ready(const Workspace& tab)
{
    if (!tab.workspace_active || !tab.cache_ready || !tab.folder_cache)
        return false;
    // The grid must be fully populated, and a view without preview paths counts as not ready.
    if (tab.feed.populate_index < tab.view.paths.size() || tab.view.preview_paths.empty())
        return false;
    // With 40 preview paths, a loaded count of 39 still means waiting.
    return tab.feed.preview_finished_paths.loaded() == int(tab.view.preview_paths.size());
}

} // namespace

QStringList Workspace::_ai_view_paths() const
{
    ViewControls controls = read_view_controls();
    if (!controls.filter.person_names)
        return view.view_paths;
    // The person filter is dropped from this local copy only. Photos hidden by it alone are then
    // analysed too, while those excluded by the other filters stay out.
    controls.filter.person_names.reset();
    const ViewFilter filter = view_filter(view, controls);
    const QString needle = search_needle(filter.search);
    QStringList paths = view.view_paths;
    // Guards against duplicates. If 10 of 50 photos are shown and 45 pass without the person
    // filter, the 35 others are appended after the 10.
    const QSet<QString> shown(view.view_paths.cbegin(), view.view_paths.cend());
    for (const QString& path : all_paths)
        if (!shown.contains(path) && !folder.scan.is_folder(path)
            && photo_passes(path, photo_details.value(QFileInfo(path).fileName()), filter, needle))
            paths.append(path);
    return paths;
}

bool Workspace::_previews_ready_for_ai() const
{
    if (!previews_ready(*this))
        return false;
    // Stricter than the manual test: at least one photo must be listed in cache_ai_paths, not
    // merely be a supported image.
    for (const QString& path : _ai_view_paths())
        if (folder.cache_ai_paths.contains(path))
            return true;
    return false;
}

bool Workspace::_previews_ready_for_manual_ai() const
{
    if (!previews_ready(*this))
        return false;
    for (const QString& path : _ai_view_paths())
        if (folder.scan.is_file(path) && is_supported_image(MediaValue(path)))
            return true;
    return false;
}

void Workspace::_start_ai_analysis()
{
    if (closing || !cache_ready || !folder_cache || analysis_disabled())
        return;
    if (!_previews_ready_for_manual_ai()) {
        // The request belongs to this view generation, so it no longer matches once the generation
        // changes.
        _ai_requested_generation = view.view_generation;
        _show_viewer_toast(gettext("AI-анализ поставлен в очередь"));
        _refresh_status_panel();
        return;
    }
    _launch_ai_analysis();
}

// Returns true only if the pipeline accepted the photos. On each false return the timer and the
// start time are left as they were.
bool Workspace::_launch_ai_analysis()
{
    QStringList photos;
    for (const QString& path : _ai_view_paths())
        if (folder.scan.is_file(path) && is_supported_image(MediaValue(path)))
            photos.append(path);
    // Cleared before the checks below, so a launch that fails uses up the manual request as well.
    _ai_requested_generation = -1;
    if (photos.isEmpty() || analysis_disabled() || !known_analysis_problem().isEmpty())
        return false;
    const QStringList missing = missing_analysis_models(ai_models_root);
    if (!missing.isEmpty()) {
        // exchange returns the previous value, so just the first caller in the process logs and
        // shows the message, even with several tabs.
        if (!missing_models_told.exchange(true)) {
            qWarning().noquote() << "AI analysis needs its model files:" << missing.join(QStringLiteral(", "));
            _show_lasting_toast(missing_models_text(missing));
        }
        return false;
    }
    if (!ai_pipeline().scan(photos))
        return false;
    _ai_progress_started_at = std::chrono::steady_clock::now();
    ai_progress_timer->start();
    _refresh_status_panel();
    return true;
}

bool Workspace::_maybe_auto_start_ai_after_previews()
{
    // At most one automatic start succeeds for each view generation.
    if (closing || _auto_ai_generation == view.view_generation)
        return false;
    if (!settings->value(QStringLiteral("ai/auto_after_previews"), false).toBool())
        return false;
    if (!_previews_ready_for_ai() || ai_pending_here())
        return false;
    if (!_launch_ai_analysis())
        return false;
    // Set only after a successful launch, so an attempt that failed can be repeated within the
    // same generation.
    _auto_ai_generation = view.view_generation;
    return true;
}

bool Workspace::_start_ai_after_previews()
{
    // The launch stands last because it has side effects: it must not run, and so clear the
    // request, until the other conditions hold.
    if (_ai_requested_generation >= 0 && _ai_requested_generation == view.view_generation && _previews_ready_for_ai()
        && _launch_ai_analysis())
        return true;
    return _maybe_auto_start_ai_after_previews();
}

void Workspace::_cancel_ai_analysis()
{
    if (!ai_pending_here())
        return;
    ai_progress_timer->stop();
    // The pipeline is shared by all its folders, so work pending for another folder is dropped
    // too.
    _shutdown_ai_pipeline();
    _ai_progress_started_at.reset();
    _ai_requested_generation = -1;
    folder.cache_ai_paths.clear();
    folder.cache_ai_waiting = false;
    // Marks this view as already started; otherwise the automatic start could bring back the
    // analysis just cancelled.
    _auto_ai_generation = view.view_generation;
    _refresh_status_panel();
}

void Workspace::_update_ai_progress()
{
    // Taken before the pipeline test, so a problem is still reported when the pipeline is already
    // gone.
    if (const std::optional<QString> problem = take_analysis_problem())
        _show_lasting_toast(*problem);
    if (!_ai_pipeline) {
        ai_progress_timer->stop();
        return;
    }
    const QSet<QString> completed = _ai_pipeline->take_completed_folders();
    // The path is made absolute and cleaned because it is compared as plain text with the names of
    // the completed folders.
    if (completed.contains(QDir::cleanPath(QFileInfo(current_dir).absoluteFilePath())) && cache_ready) {
        const AiPipeline::Progress done = _ai_pipeline->progress(current_dir);
        _reload_photo_details();
        // The people found reach the sidecars as regions and keywords.
        if (_xmp_auto_enabled()) {
            QList<MediaValue> images;
            for (const QString& path : std::as_const(view.view_paths))
                if (is_supported_image(MediaValue(path)))
                    images.append(MediaValue(path));
            _queue_xmp_paths(images);
        }
        // With 30 of 40 photos done the list of waiting paths is kept; it is emptied only when the
        // counts meet.
        if (done.completed >= done.total) {
            folder.cache_ai_paths.clear();
            folder.cache_ai_waiting = false;
        }
    }
    // Counts every folder of the pipeline, so the poll goes on while another one still has work.
    // The workers are released only when all is done.
    if (_ai_pipeline->pending_count() == 0) {
        ai_progress_timer->stop();
        _ai_pipeline->release_analysis_workers();
        _ai_progress_started_at.reset();
    }
    _refresh_status_panel();
}

void Workspace::_refresh_ai_status()
{
    if (!cache_ready || !folder_cache) {
        _reset_ai_status();
        return;
    }
    // Analysis is offered only if photos are waiting and none of this folder is already in work.
    ai_analysis_available = !folder.cache_ai_paths.isEmpty() && !ai_pending_here();
    _refresh_status_panel();
}

void Workspace::_reset_ai_status()
{
    ai_analysis_available = false;
    if (status_progress)
        _refresh_status_panel();
}

void Workspace::_fill_ai_status(StatusInputs& inputs) const
{
    // Without a pipeline, or in a cloud tab, the inputs keep the values the caller gave them.
    if (!_ai_pipeline || cloud_account_id)
        return;
    const AiPipeline::Progress progress = _ai_pipeline->progress(current_dir);
    inputs.ai_running = progress.running;
    inputs.ai_done = progress.completed;
    inputs.ai_total = progress.total;
    if (_ai_progress_started_at)
        inputs.ai_elapsed_seconds = seconds_since(*_ai_progress_started_at);
    inputs.format_remaining = [](double seconds) { return format_remaining_time(seconds); };
}

void Workspace::_leave_ai_folder()
{
    if (_ai_pipeline) {
        // Pending work is abandoned with its pipeline. An idle pipeline is kept for the next
        // folder and only gives up its workers.
        if (_ai_pipeline->pending_count() > 0)
            _shutdown_ai_pipeline();
        else
            _ai_pipeline->release_analysis_workers();
    }
    // The null test lets this run before _connect_ai_controls has made the timer.
    if (ai_progress_timer && !(_ai_pipeline && _ai_pipeline->pending_count() > 0))
        ai_progress_timer->stop();
    _ai_progress_started_at.reset();
    _ai_requested_generation = -1;
    folder.cache_ai_paths.clear();
    folder.cache_ai_waiting = false;
}

void Workspace::_shutdown_ai_pipeline()
{
    // The member is emptied before shutdown() runs, so code reached meanwhile sees no pipeline,
    // and the local pointer keeps the object alive until the call returns.
    if (const std::shared_ptr<AiPipeline> pipeline = std::exchange(_ai_pipeline, nullptr))
        pipeline->shutdown();
}

std::vector<Future<QVariant>> Workspace::_release_ai_pipeline()
{
    if (!_ai_pipeline || _ai_pipeline->pending_count() == 0)
        return {};
    // Must be collected before the shutdown, which takes away the pointer. The caller receives the
    // unfinished work; an idle pipeline gives an empty list and stays in place.
    std::vector<Future<QVariant>> futures = _ai_pipeline->pending_futures();
    _shutdown_ai_pipeline();
    ai_progress_timer->stop();
    _ai_progress_started_at.reset();
    return futures;
}

void Workspace::_show_ai_menu()
{
    if (closing || !ai_button)
        return;
    QMenu menu(this);
    QVBoxLayout* layout = toolbar_popup(menu, gettext("AI: серии и лица"));
    QWidget* content = layout->parentWidget();
    const auto hint = [&](const QString& text, bool fixed_width) {
        auto* label = new QLabel(text, content);
        label->setObjectName("toolbarPopupHint");
        label->setWordWrap(true);
        if (fixed_width)
            label->setFixedWidth(AI_MENU_HINT_WIDTH);
        layout->addWidget(label);
    };
    hint(gettext("Находит похожие кадры и лица среди фотографий, которые ещё не были обработаны."), true);
    const bool pending = ai_pending_here();
    // While this folder is in work only the general hint is shown. Otherwise the first obstacle
    // found is explained, and the start button appears only if there is none and the folder cache
    // is ready.
    if (!pending) {
        if (analysis_disabled()) {
            hint(gettext("AI-анализ отключён переменной окружения ZARVO_DISABLE_AI."), true);
        } else if (const QStringList missing = missing_analysis_models(ai_models_root); !missing.isEmpty()) {
            hint(missing_models_text(missing), true);
        } else if (const QString problem = known_analysis_problem(); !problem.isEmpty()) {
            hint(problem, true);
        } else if (cache_ready && folder_cache) {
            auto* start = new QPushButton(gettext("Обработать серии и лица"), content);
            start->setObjectName("toolbarPopupPrimaryButton");
            start->setIcon(fomantic_icon(QStringLiteral("magic"), 16, QStringLiteral("#ffffff")));
            start->setIconSize(QSize(16, 16));
            // Capturing the local menu by reference works because exec() below blocks until the
            // menu is closed, and the menu is also the context of the connection.
            connect(start, &QPushButton::clicked, &menu, [this, &menu] {
                menu.close();
                _start_ai_analysis();
            });
            layout->addWidget(start);
        } else {
            hint(gettext("В текущей папке все фото уже обработаны."), false);
        }
    }
    finish_toolbar_popup(menu, layout);
    menu.exec(ai_button->mapToGlobal(ai_button->rect().bottomLeft()));
}

} // namespace tsm
