// Grid population, the thumbnail feed (visible cards first) and the routing of decoded frames,
// video posters and failures to their cards.
#include "browser/photo_grid.h"
#include "browser/workspace.h"
#include "imaging/decode_scheduler.h"
#include "imaging/video_thumbnailer.h"
#include "viewer/full_view.h"
#include "shell/disk_probe.h"
#include "shell/constants.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <set>

namespace tsm {

namespace {

// GUI time one population step may spend on cards below the screen: well inside a frame.
constexpr qint64 POPULATE_UNSEEN_BUDGET_NS = 4'000'000;

bool in_folder(const QString& path, const QString& folder)
{
    return QDir::cleanPath(QFileInfo(path).absolutePath()) == QDir::cleanPath(folder);
}

// The frame as the folder cache stores it: tightly packed RGBA rows.
PixelImage pixel_image(const QString& path, const QImage& image)
{
    const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
    PixelImage pixel;
    pixel.path = path;
    pixel.width = rgba.width();
    pixel.height = rgba.height();
    pixel.pixels.reserve(qsizetype(rgba.width()) * rgba.height() * 4);
    for (int y = 0; y < rgba.height(); ++y)
        pixel.pixels.append(reinterpret_cast<const char*>(rgba.constScanLine(y)), qsizetype(rgba.width()) * 4);
    return pixel;
}

// The batch cut into up to `lookups` runs of nearly equal length, in its order.
std::vector<std::vector<MediaValue>> split_lookup_batch(std::vector<MediaValue> batch, int lookups)
{
    std::vector<std::vector<MediaValue>> parts;
    const size_t count = std::max<size_t>(1, std::min<size_t>(size_t(std::max(lookups, 1)), batch.size()));
    for (size_t part = 0, begin = 0; part < count && begin < batch.size(); ++part) {
        const size_t end = begin + (batch.size() - begin + (count - part) - 1) / (count - part);
        parts.emplace_back(std::make_move_iterator(batch.begin() + begin),
                           std::make_move_iterator(batch.begin() + end));
        begin = end;
    }
    return parts;
}

} // namespace

bool Workspace::_is_scanned_file(const MediaValue& path) const
{
    return folder.scan.is_file(media_file_path(path));
}

void Workspace::reset_feed()
{
    feed.populate_index = 0;
    feed.thumb_index = 0;
    feed.thumb_priority.clear();
    feed.thumb_priority_set.clear();
}

QListWidgetItem* Workspace::_grid_item_for_path(const MediaValue& path)
{
    auto* item = new QListWidgetItem(media_name(path));
    item->setTextAlignment(Qt::AlignHCenter);
    item->setToolTip(QDir::toNativeSeparators(media_text(path)));
    item->setData(MEDIA_ROLE, media_variant(path));
    const auto* text = std::get_if<QString>(&path);
    item->setData(DIRECTORY_ROLE, text && folder.scan.is_folder(*text));
    // A burst frame's record is kept under its display name, not its cache key.
    item->setData(DETAIL_ROLE, photo_details.value(media_name(path)));
    const auto series = view.series_cards.find(path);
    item->setData(SERIES_ROLE, series != view.series_cards.end() ? series->second : SeriesCard());
    if (std::optional<QImage> thumbnail = decode_cache->thumbnail_get(path))
        item->setData(PREVIEW_ROLE, *thumbnail);
    else if (std::optional<DecodedImage> frame = decode_cache->get(DecodeKey { path, THUMB_SIZE }))
        item->setData(PREVIEW_ROLE, frame->image);
    return item;
}

bool Workspace::_populated_tail_below_screen() const
{
    // The grid grows at its end: while the last card made lies a whole card below the screen,
    // the next ones cannot be seen until the user scrolls there. The range lags behind the last
    // additions until the grid lays them out, which only errs towards the screen.
    const int card_height = grid->card_size_hint(0).height();
    if (grid->count() == 0 || card_height <= 0)
        return false;
    const QScrollBar* bar = grid->verticalScrollBar();
    return bar->maximum() - bar->value() >= card_height;
}

void Workspace::_populate_next_items()
{
    if (closing || !workspace_active) {
        timers.populate_timer->stop();
        return;
    }
    // The first step fills the screen, so that its cards are asked for in one pass.
    const bool first = feed.populate_index == 0;
    // Cards the user cannot see yet, in the view the cache gave (an earlier one is rebuilt when
    // the cache loads), once the cards on screen wait for nothing: made in larger steps, each
    // within a small share of a frame, so that they never hold back the screen's own pictures.
    const bool unseen = !first && cache_ready && feed.thumb_priority.empty()
        && scheduler->visible_thumb_pending.empty() && _populated_tail_below_screen();
    // A frozen grid waiting for its saved place or its cursor paints nothing between steps: fill
    // it back to back.
    const bool frozen = view_context.restoring_folder_grid_context || view_context.restoring_view_context;
    timers.populate_timer->setInterval(frozen || unseen ? 0 : WORK_PUMP_INTERVAL_MS);
    QElapsedTimer spent;
    spent.start();
    int batch = first ? std::max(POPULATE_BATCH, grid->cards_on_screen()) : POPULATE_BATCH;
    while (true) {
        const int end = std::min(feed.populate_index + batch, int(view.paths.size()));
        for (int i = feed.populate_index; i < end; ++i) {
            const MediaValue& path = view.paths[i];
            QListWidgetItem* item = _grid_item_for_path(path);
            grid->addItem(item);
            items_by_path[path] = item;
            if (!item->data(PREVIEW_ROLE).isNull())
                feed.preview_finished_paths.insert(path);
        }
        feed.populate_index = end;
        if (!unseen || end >= int(view.paths.size()) || spent.nsecsElapsed() >= POPULATE_UNSEEN_BUDGET_NS)
            break;
        batch = POPULATE_BATCH;
    }
    _schedule_visible_thumb_priority();
    // Coalesced: a folder of thousands fills in many ticks, the panel shows it a few times.
    _schedule_status_refresh();
    if (feed.populate_index < view.paths.size())
        return;
    timers.populate_timer->stop();
    if (view_context.pending_view_cursor_path || !view_context.pending_view_selection.empty()
        || view_context.pending_view_scroll)
        QTimer::singleShot(0, this, &Workspace::_restore_pending_view_cursor);
    if (cache_ready && view_context.pending_folder_grid_restore)
        QTimer::singleShot(0, this, &Workspace::_restore_folder_grid_context);
}

void Workspace::_schedule_visible_thumb_priority()
{
    if (closing || !workspace_active || timers.visible_thumb_timer->isActive())
        return;
    timers.visible_thumb_timer->start(0);
}

void Workspace::_prioritize_visible_thumbs()
{
    if (closing || !workspace_active || !folder_cache || !cache_ready || grid->count() == 0)
        return;
    const QSize cell = grid->card_size_hint(0);
    if (cell.width() <= 0 || cell.height() <= 0)
        return;
    const QSize viewport = grid->viewport()->size();
    std::set<int> hit;
    for (int y = cell.height() / 2; y < viewport.height(); y += cell.height())
        for (int x = cell.width() / 2; x < viewport.width(); x += cell.width())
            if (const QModelIndex index = grid->indexAt(QPoint(x, y)); index.isValid())
                hit.insert(index.row());
    if (hit.empty())
        return;
    const int first = *hit.begin();
    const int last = *hit.rbegin();
    const int span = std::max(1, last - first + 1);
    const double centre = (first + last) / 2.0;
    std::vector<int> rows(hit.begin(), hit.end());
    std::stable_sort(rows.begin(), rows.end(),
                     [centre](int a, int b) { return std::abs(a - centre) < std::abs(b - centre); });
    std::vector<int> overscan;
    for (int row = first - 1; row >= std::max(0, first - span); --row)
        overscan.push_back(row);
    for (int row = last + 1; row <= std::min(grid->count() - 1, last + span); ++row)
        overscan.push_back(row);
    std::stable_sort(overscan.begin(), overscan.end(), [first, last](int a, int b) {
        const auto distance = [first, last](int row) { return std::min(std::abs(row - first), std::abs(row - last)); };
        return distance(a) < distance(b);
    });
    rows.insert(rows.end(), overscan.begin(), overscan.end());

    feed.thumb_priority.clear();
    feed.thumb_priority_set.clear();
    for (int row : rows) {
        QListWidgetItem* item = grid->item(row);
        if (!item || !item->data(PREVIEW_ROLE).isNull())
            continue;
        const std::optional<MediaValue> media = media_value(item->data(MEDIA_ROLE));
        if (!media || scheduler->pending.contains(DecodeKey { *media, THUMB_SIZE })
            || feed.thumb_priority_set.contains(*media))
            continue;
        feed.thumb_priority.push_back(*media);
        feed.thumb_priority_set.insert(*media);
    }
    if (feed.thumb_priority.empty())
        return;
    timers.thumb_timer->start();
    // The cards on screen go out now, not a pump interval later.
    _submit_next_thumbs();
}

int Workspace::pending_thumb_keys() const
{
    return int(std::count_if(scheduler->pending.begin(), scheduler->pending.end(),
                             [](const auto& entry) { return entry.first.size == THUMB_SIZE; }));
}

int Workspace::pending_visible_thumb_keys() const
{
    return int(scheduler->visible_thumb_pending.size());
}

bool Workspace::show_thumbnail_from_memory(const MediaValue& media)
{
    // A frame that arrived while the tab was hidden waits in RAM: the scheduler would answer a
    // request for it with nothing, so the card takes it here.
    std::optional<QImage> image = decode_cache->thumbnail_get(media);
    if (!image)
        if (std::optional<DecodedImage> frame = decode_cache->get(DecodeKey { media, THUMB_SIZE }))
            image = frame->image;
    if (!image)
        return false;
    set_item_preview(media, *image);
    feed.preview_finished_paths.insert(media);
    return true;
}

std::optional<std::pair<MediaValue, bool>> Workspace::_next_thumb_path()
{
    while (!feed.thumb_priority.empty()) {
        MediaValue media = feed.thumb_priority.front();
        feed.thumb_priority.pop_front();
        feed.thumb_priority_set.erase(media);
        if (!_is_scanned_file(media) || !is_supported_media(media) || show_thumbnail_from_memory(media))
            continue;
        if (!scheduler->pending.contains(DecodeKey { media, THUMB_SIZE }))
            return std::pair { media, true };
    }
    while (feed.thumb_index < view.paths.size()) {
        const MediaValue& media = view.paths[feed.thumb_index++];
        const auto item = items_by_path.find(media);
        const bool shown = item != items_by_path.end() && !item->second->data(PREVIEW_ROLE).isNull();
        // The scan's stamps say what is a file: the walk never asks the disk.
        if (!_is_scanned_file(media) || !is_supported_media(media) || shown) {
            if (view.preview_paths.contains(media))
                feed.preview_finished_paths.insert(media);
            continue;
        }
        if (scheduler->pending.contains(DecodeKey { media, THUMB_SIZE }) || show_thumbnail_from_memory(media))
            continue;
        return std::pair { media, false };
    }
    return std::nullopt;
}

void Workspace::_submit_next_thumbs()
{
    if (closing || !workspace_active) {
        timers.thumb_timer->stop();
        timers.thumb_refill_timer->stop();
        return;
    }
    if (!folder_cache || !cache_ready || pending_full_request || !scheduler->foreground_full_futures.empty())
        return;
    const int thumbs_pending = pending_thumb_keys();
    const int visible_pending = pending_visible_thumb_keys();
    int limit = 0;
    if (!feed.thumb_priority.empty()) {
        if (visible_pending >= MAX_VISIBLE_THUMB_PENDING)
            return;
        limit = std::min(VISIBLE_THUMB_SUBMIT_BATCH, MAX_VISIBLE_THUMB_PENDING - visible_pending);
    } else {
        // Visible work has its own lookup threads and pool: the sweep fills the cores it leaves
        // idle, at the lowered priority, instead of waiting for the last visible card.
        const int background_pending = std::max(0, thumbs_pending - visible_pending);
        if (background_pending >= MAX_PENDING_THUMBS)
            return;
        limit = std::min(THUMB_SUBMIT_BATCH, MAX_PENDING_THUMBS - background_pending);
    }
    std::vector<MediaValue> visible_batch;
    std::vector<MediaValue> background_batch;
    for (int count = 0; count < limit; ++count) {
        const auto next = _next_thumb_path();
        if (!next)
            break;
        const auto& [media, visible] = *next;
        const auto* path = std::get_if<QString>(&media);
        if (path && is_supported_video(*path))
            _submit_video_thumbnail(media, visible);
        else
            (visible ? visible_batch : background_batch).push_back(media);
        if (!visible_batch.empty() && feed.thumb_priority.empty())
            break;  // one tick never mixes visible and background photos
    }
    // One lookup per lookup thread: the folder cache's pictures of a batch are unpacked one
    // after the other, and the lookups in flight stay within the same limits.
    for (const auto& part : split_lookup_batch(std::move(visible_batch), VISIBLE_THUMB_LOOKUP_WORKERS))
        scheduler->submit_thumbnail_batch(part, true);
    for (const auto& part : split_lookup_batch(std::move(background_batch), BACKGROUND_THUMB_LOOKUP_WORKERS))
        scheduler->submit_thumbnail_batch(part, false);
    if (feed.thumb_index >= view.paths.size() && feed.thumb_priority.empty()) {
        timers.thumb_timer->stop();
        timers.thumb_refill_timer->stop();
    }
    _schedule_status_refresh();
}

void Workspace::_on_scheduler_finished(const QVariant& completion)
{
    if (!scheduler)
        return;
    scheduler->handle_completion(completion);
    _resume_incomplete_thumbnail_work();
    if (!closing && workspace_active && cache_ready && !cloud_account_id && timers.thumb_timer->isActive()
        && !timers.thumb_refill_timer->isActive())
        timers.thumb_refill_timer->start(0);
}

void Workspace::set_item_preview(const MediaValue& path, const QImage& image)
{
    const auto item = items_by_path.find(path);
    if (item != items_by_path.end())
        item->second->setData(PREVIEW_ROLE, image);  // repaints that card only
}

void Workspace::show_arriving_preview(const MediaValue& path, const QImage& image)
{
    feed.arriving_previews[path] = image;
    if (std::exchange(feed.arriving_previews_posted, true))
        return;
    // Posted behind the arrivals already queued: they all reach the grid as one batch.
    QMetaObject::invokeMethod(this, &Workspace::show_arriving_previews, Qt::QueuedConnection);
}

void Workspace::show_arriving_previews()
{
    feed.arriving_previews_posted = false;
    const auto arriving = std::exchange(feed.arriving_previews, {});
    if (closing || !grid)
        return;
    // Looked up now, not when they arrived: a rebuild in between made new cards.
    std::vector<std::pair<QListWidgetItem*, QImage>> batch;
    batch.reserve(arriving.size());
    for (const auto& [media, image] : arriving)
        if (const auto item = items_by_path.find(media); item != items_by_path.end())
            batch.emplace_back(item->second, image);
    grid->set_previews(batch);
}

void Workspace::_on_decoded(const DecodedImage& frame, int size)
{
    scheduler->visible_thumb_pending.erase(DecodeKey { frame.path, size });
    if (closing || !workspace_active)
        return;
    const bool current = current_path && *current_path == frame.path;
    if (size == ORIGINAL_SIZE) {
        if (current && full_view_shown())
            full_view->show_original(frame);
        return;
    }
    if (current && !full_view->_is_video) {
        const std::optional<MediaValue> shown = full_view->displayed_path();
        if (size > THUMB_SIZE || !shown || !(*shown == frame.path) || !full_view->has_image() || full_view->is_fallback())
            full_view->set_image(frame, size == THUMB_SIZE);
    }
    if (size != THUMB_SIZE) {
        // The feed paused for the current photo's frame.
        if (current)
            timers.thumb_timer->start();
        return;
    }
    feed.preview_finished_paths.insert(frame.path);
    decode_cache->thumbnail_put(frame.path, frame.image);
    show_arriving_preview(frame.path, frame.image);
    full_view->update_preview(frame.path, frame.image);
    _schedule_status_refresh();
}

void Workspace::_on_decode_failed(const MediaValue& path, const QString& message)
{
    scheduler->visible_thumb_pending.erase(DecodeKey { path, THUMB_SIZE });
    if (closing)
        return;
    feed.preview_finished_paths.insert(path);
    const auto item = items_by_path.find(path);
    if (item != items_by_path.end())
        item->second->setText(media_name(path) + QLatin1Char('\n') + message);
    if (current_path && *current_path == path) {
        timers.thumb_timer->start();
        if (full_view_shown())
            full_view->show_error(path, message);
    }
    _schedule_status_refresh();
}

void Workspace::_on_video_preview(const QString& path, const QImage& image)
{
    if (closing || !workspace_active || image.isNull() || !in_folder(path, current_dir))
        return;
    const QImage card = image.scaled(THUMB_SIZE, THUMB_SIZE, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    const MediaValue media(path);
    decode_cache->thumbnail_put(media, card);
    set_item_preview(media, card);
    full_view->update_preview(media, card);
    full_view->set_video_preview(media, QPixmap::fromImage(card));
    if (folder_cache && cache_ready)
        queue_preview_cache_write(folder_cache, pixel_image(path, card), THUMB_SIZE);
    feed.preview_finished_paths.insert(media);
    _schedule_status_refresh();
    _resume_incomplete_thumbnail_work();
}

void Workspace::_on_video_preview_failed(const QString& path)
{
    if (closing || !in_folder(path, current_dir))
        return;
    feed.preview_finished_paths.insert(MediaValue(path));
    _schedule_status_refresh();
    _resume_incomplete_thumbnail_work();
}

void Workspace::_submit_decode(const MediaValue& path, int max_size, bool full_priority, bool visible_priority)
{
    if (closing || !is_supported_image(path))
        return;
    // The scan knows the folder's files: the disk is asked only of a file it did not list, off
    // the GUI thread.
    if (const QString file = media_file_path(path); !folder.scan.is_file(file)) {
        probe_disk(
            this, [file] { return QVariant(QFileInfo(file).isFile()); },
            [this, path, max_size, full_priority, visible_priority](const QVariant& present) {
                if (!closing && present.toBool())
                    scheduler->submit_decode(path, max_size, full_priority, visible_priority);
            });
        return;
    }
    scheduler->submit_decode(path, max_size, full_priority, visible_priority);
}

void Workspace::_submit_video_thumbnail(const MediaValue& path, bool visible_priority)
{
    scheduler->submit_video_thumbnail(path, visible_priority);
}

void Workspace::_suspend_thumbnail_work()
{
    timers.thumb_timer->stop();
    timers.thumb_refill_timer->stop();
    timers.visible_thumb_timer->stop();
    std::vector<std::pair<DecodeKey, DecodeTicket>> thumbs;
    for (const auto& [key, ticket] : scheduler->pending)
        if (key.size == THUMB_SIZE)
            thumbs.emplace_back(key, ticket);
    for (auto& [key, ticket] : thumbs) {
        if (ticket.future.cancel()) {
            const auto still = scheduler->pending.find(key);
            if (still != scheduler->pending.end() && still->second == ticket)
                scheduler->pending.erase(still);
        }
        scheduler->visible_thumb_pending.erase(key);
    }
}

void Workspace::_resume_incomplete_thumbnail_work()
{
    if (closing || cloud_account_id || !workspace_active || !folder_cache || !cache_ready
        || stack->currentWidget() != grid_page || timers.thumb_timer->isActive())
        return;
    if (pending_thumb_keys() > 0 || video_thumbnailer->has_pending())
        return;
    if (!feed.thumb_priority.empty() || feed.thumb_index < view.paths.size()) {
        timers.thumb_timer->start();
        return;
    }
    QStringList left;
    for (const MediaValue& media : view.preview_paths)
        if (!feed.preview_finished_paths.contains(media))
            left.append(media_file_path(media));
    if (left.isEmpty())
        return;
    // Only the few left over are checked on disk, off the GUI thread: a file deleted since the
    // scan is done with.
    probe_disk(
        this,
        [left] {
            QStringList gone;
            for (const QString& file : left)
                if (!QFileInfo(file).isFile())
                    gone.append(file);
            return QVariant(gone);
        },
        [this, generation = directory_generation](const QVariant& answer) {
            if (closing || generation != directory_generation)
                return;
            const QStringList gone = answer.toStringList();
            bool unfinished = false;
            for (const MediaValue& media : view.preview_paths) {
                if (feed.preview_finished_paths.contains(media))
                    continue;
                if (gone.contains(media_file_path(media)))
                    feed.preview_finished_paths.insert(media);
                else
                    unfinished = true;
            }
            if (unfinished && !timers.thumb_timer->isActive()) {
                feed.thumb_index = 0;
                timers.thumb_timer->start();
            }
        });
}

void Workspace::_abandon_preview_decode_work()
{
    scheduler->abandon_preview_decode_work();
}

} // namespace tsm
