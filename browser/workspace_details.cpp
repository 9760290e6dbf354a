// Photo details of the shown folder brought up to date while the grid is shown, and the camera
// filter built from them.
#include "browser/decode_bridge.h"
#include "browser/grid_page.h"
#include "browser/photo_grid.h"
#include "browser/workspace.h"
#include "imaging/metadata_pipeline.h"
#include "shell/i18n.h"
#include "shell/ui/theme.h"

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <QToolButton>


namespace tsm {

namespace {

// Keys the user sets explicitly; an EXIF batch never overrides them once set.
const QStringList USER_MARK_KEYS { QStringLiteral("rating"), QStringLiteral("color_label"),
                                   QStringLiteral("comment"), QStringLiteral("keywords") };

} // namespace

void Workspace::_reload_photo_details()
{
    if (closing || !folder_cache || !cache_ready || !pools.cache_load_executor)
        return;
    // Read on the cache-load thread; the GUI thread only merges the answer.
    const int generation = cache_load_generation;
    const TaskFuture future = pools.cache_load_executor->submit(
        [cache = folder_cache, audio = folder.scan.audio_files, asked = photo_details] {
            AnalysisResults results = load_analysis_results(*cache, ENABLE_EXIF_METADATA, audio);
            results.asked = asked;
            return QVariant::fromValue(results);
        });
    future.add_done_callback([link = link, generation](const TaskFuture& done) {
        if (link->closing || generation != link->cache_load_generation)
            return;
        link->emit_on_bridge([&](DecodeBridge& b) { emit b.analysisReloaded(generation, done); });
    });
}

void Workspace::_on_analysis_reloaded(int generation, const QVariant& value, const QString& error)
{
    if (closing || generation != cache_load_generation || !cache_ready)
        return;
    if (!error.isEmpty()) {
        emit bridge->failed(MediaValue(current_dir), error);
        return;
    }
    auto results = value.value<AnalysisResults>();
    // What the tab changed meanwhile (marks, a voice comment just recorded) stays.
    photo_details = merge_reloaded_details(photo_details, results.asked, std::move(results.photo_details));
    image_embeddings = std::move(results.image_embeddings);
    _forget_face_search_index();
    _refresh_camera_filter();
    for (auto& [media, item] : items_by_path)
        item->setData(DETAIL_ROLE, photo_details.value(media_name(media)));
    grid->viewport()->update();
    _update_analysis_controls();
    _apply_view();
    if (face_reference)
        _apply_face_search_view();
}

// --- EXIF metadata pipeline ---

MetadataPipeline& Workspace::metadata_pipeline()
{
    if (!_metadata_pipeline)
        _metadata_pipeline = std::make_shared<MetadataPipeline>();
    return *_metadata_pipeline;
}

void Workspace::_scan_metadata(const QStringList& paths)
{
    if (closing || !folder_cache || !cache_ready || paths.isEmpty())
        return;
    // The check asks the disk and the cache on the pipeline's own thread; the completions run on
    // its feeding thread: both only read the link and post to the bridge.
    metadata_pipeline().scan(paths, folder_cache, [link = link](const MetadataPipeline::Results& results) {
        if (link->closing)
            return;
        MetadataRecords records;
        records.reserve(qsizetype(results.size()));
        for (const auto& [path, json] : results)
            records.append({ path, json });
        link->emit_on_bridge([&](DecodeBridge& b) { emit b.metadataUpdated(records); });
    });
}

void Workspace::_scan_view_metadata()
{
    // The view's photos first, then the ones its filters hide: a rating or time filter that
    // holds when the folder opens hides every photo until its record is read.
    QStringList files;
    for (const QString& path : view.view_paths)
        if (folder.scan.is_file(path))
            files.append(path);
    // A view that lists every entry hides nothing: no set of 10,000 paths to build and ask.
    if (view.view_paths.size() == all_paths.size()) {
        _scan_metadata(files);
        return;
    }
    const QSet<QString> in_view(files.cbegin(), files.cend());
    for (const QString& path : all_paths)
        if (folder.scan.is_file(path) && !in_view.contains(path))
            files.append(path);
    _scan_metadata(files);
}

bool Workspace::view_filters_read_exif() const
{
    const ViewControls controls = read_view_controls();
    return controls.filter.rating || view.time_from || view.time_to;
}

void Workspace::_shutdown_metadata_pipeline()
{
    if (const std::shared_ptr<MetadataPipeline> pipeline = std::exchange(_metadata_pipeline, nullptr))
        pipeline->shutdown();
}

std::vector<Future<QVariant>> Workspace::_release_metadata_pipeline()
{
    if (!_metadata_pipeline)
        return {};
    std::vector<Future<QVariant>> pending = _metadata_pipeline->pending_futures();
    if (!pending.empty())
        _shutdown_metadata_pipeline();
    return pending;
}

void Workspace::_on_metadata_updated(const QList<QPair<QString, QString>>& records)
{
    if (closing || !cache_ready)
        return;
    QSet<QString> cameras;
    bool updated = false;
    bool current_updated = false;
    for (const auto& [path, json] : records) {
        // A batch posted just before a folder load may arrive after the new folder's cache: its
        // names must not land on same-named photos of the new folder.
        const QFileInfo info(path);
        if (info.isAbsolute() && QDir::cleanPath(info.absolutePath()) != QDir::cleanPath(current_dir))
            continue;
        const QJsonDocument document = QJsonDocument::fromJson(json.toUtf8());
        if (!document.isObject())
            continue;
        const QVariantMap batch = document.object().toVariantMap();
        PhotoDetail& detail = photo_details[info.fileName()];
        const bool marked = detail.contains(QStringLiteral("_selection_updated_ns"));
        for (auto value = batch.cbegin(); value != batch.cend(); ++value) {
            if (marked && USER_MARK_KEYS.contains(value.key()))
                continue;
            detail.insert(value.key(), value.value());
        }
        updated = true;
        camera_index.note(info.fileName());
        if (const auto camera = camera_filter_key(detail))
            cameras.insert(*camera);
        const MediaValue media(info.isAbsolute() ? path : QDir(current_dir).filePath(path));
        if (const auto item = items_by_path.find(media); item != items_by_path.end())
            item->second->setData(DETAIL_ROLE, detail);
        current_updated = current_updated || (current_path && *current_path == media);
    }
    const QString selected_camera = camera_combo->currentData().toString();
    if (!selected_camera.isEmpty() && cameras.contains(selected_camera))
        view_context.metadata_refresh = true;
    // Photos a rating or time filter hid for want of a record may pass now.
    if (updated && view_filters_read_exif())
        view_context.metadata_refresh = true;
    if ((!cameras.isEmpty() || view_context.metadata_refresh) && !timers.metadata_ui_timer->isActive())
        timers.metadata_ui_timer->start();
    Q_UNUSED(current_updated);  // the full view shows it once it exists
}

void Workspace::_flush_metadata_ui_updates()
{
    if (closing)
        return;
    refresh_camera_filter_from_noted();
    if (std::exchange(view_context.metadata_refresh, false))
        _apply_view();
}

void Workspace::_refresh_camera_filter()
{
    if (!camera_combo)
        return;
    camera_index.rebuild(photo_details);
    fill_camera_filter(camera_index.entries(photo_details));
}

void Workspace::refresh_camera_filter_from_noted()
{
    if (!camera_combo)
        return;
    fill_camera_filter(camera_index.entries(photo_details));
}

void Workspace::fill_camera_filter(const std::vector<CameraIndex::Entry>& entries)
{
    camera_combo->setVisible(entries.size() > 1);
    // Most EXIF batches bring no new camera: the list and the choice stay as they are.
    bool same = camera_combo->count() == int(entries.size()) + 1;
    for (size_t i = 0; same && i < entries.size(); ++i)
        same = camera_combo->itemData(int(i) + 1).toString() == entries[i].key
            && camera_combo->itemText(int(i) + 1) == entries[i].model;
    if (same)
        return;
    const QString selected = camera_combo->currentData().toString();
    const QSignalBlocker block(camera_combo);
    camera_combo->clear();
    camera_combo->addItem(fomantic_icon(QStringLiteral("images"), 12, QStringLiteral("#a8b0bd")), gettext("Все камеры"),
                          QString());
    for (const auto& [key, model] : entries)
        camera_combo->addItem(model, key);
    const int again = camera_combo->findData(selected);
    camera_combo->setCurrentIndex(again >= 0 ? again : 0);
}

bool Workspace::folder_has_faces() const
{
    for (const PhotoDetail& detail : photo_details)
        if (!detail.value(QStringLiteral("faces")).toList().isEmpty())
            return true;
    return false;
}

void Workspace::_update_analysis_controls()
{
    if (!ai_panel || !shot_filter || !eyes_filter)
        return;
    const bool faces = folder_has_faces();
    const QStringList& listed = view.view_paths.isEmpty() ? all_paths : view.view_paths;
    // Without embeddings no two photos are comparable: no walk needed.
    const bool series = !image_embeddings.isEmpty()
        && has_available_series(
            listed, [this](const QString& path) { return folder.scan.is_folder(path); },
            [this](const QString& left, const QString& right) { return path_similarity(image_embeddings, left, right); });
    ai_panel->setVisible(faces || series);
    series_faces_group->setVisible(faces || series);
    series_toggle->setVisible(true);
    faces_panel_button->setVisible(faces);
    shot_group->setVisible(faces);
    eyes_group->setVisible(faces);

    // Counted under every filter but file numbers, time, shot size and eyes.
    const ViewControls controls = read_view_controls();
    const QString needle = search_needle(controls.filter.search);
    QHash<QString, int> shots;
    int passing = 0;
    int closed = 0;
    // A folder without faces and counters without rules: every file counts, with no face.
    const bool every_file = !faces && filter_passes_all(controls.filter, needle, FilterScope::AnalysisCounters);
    for (const QString& path : all_paths) {
        if (!folder.scan.is_file(path))
            continue;
        if (every_file) {
            ++passing;
            continue;
        }
        const PhotoDetail detail = photo_details.value(path.mid(path.lastIndexOf(QLatin1Char('/')) + 1));
        if (!photo_passes(path, detail, controls.filter, needle, FilterScope::AnalysisCounters))
            continue;
        ++passing;
        ++shots[shot_size(detail)];
        closed += eyes_closed(detail) ? 1 : 0;
    }
    if (every_file && passing > 0)
        shots.insert(QStringLiteral("no_face"), passing);
    const QString shot_value = shot_filter->currentData().toString();
    for (auto button = shot_buttons.cbegin(); button != shot_buttons.cend(); ++button) {
        QString label = button.value()->property("shotLabel").toString();
        if (label.isEmpty()) {
            label = button.value()->text().section(QStringLiteral("  "), 0, 0);
            button.value()->setProperty("shotLabel", label);
        }
        const int count = button.key().isEmpty() ? passing : shots.value(button.key());
        button.value()->setText(label + QStringLiteral("  ") + QString::number(count));
        button.value()->setChecked(button.key() == shot_value);
    }
    eyes_toggle->setChecked(eyes_filter->currentData().toString() == QLatin1String("closed"));
    eyes_toggle->setText(gettext("Закрытые глаза  {n}").replace(QStringLiteral("{n}"), QString::number(closed)));
}

void Workspace::_reset_unavailable_ai_filters()
{
    // The walk over every record only when a filter holds a value it could reset: most rebuilds
    // have none.
    if (!shot_filter || !eyes_filter || (!shot_filter->currentData().isValid() && !eyes_filter->currentData().isValid())
        || folder_has_faces())
        return;
    // The rebuild that called this reads the filters right after: no signal, no second rebuild.
    for (QComboBox* filter : { static_cast<QComboBox*>(eyes_filter), static_cast<QComboBox*>(shot_filter) }) {
        if (filter->currentData().isValid()) {
            const QSignalBlocker block(filter);
            filter->setCurrentIndex(0);
        }
    }
}

} // namespace tsm
