// The tab between its grid and its full view: opening a photo, the list Right and Left walk
// through (built once per view generation), the photo strip's page window and the series strip,
// the strip thumbnails raised in the feed, and the return to the grid at the card last shown.
#include "browser/photo_grid.h"
#include "browser/workspace.h"
#include "browser/workspace_state.h"
#include "imaging/decode_scheduler.h"
#include "imaging/video_thumbnailer.h"
#include "viewer/full_decode_policy.h"
#include "viewer/full_view.h"

#include <QFileInfo>
#include <QStackedWidget>
#include <QTimer>

#include <chrono>

namespace tsm {

namespace {

// Read from the steady clock, so a change of the system time cannot distort the gap that open_full
// measures between two openings.
double monotonic_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Half-open range [from, to) with both ends clamped, so callers may pass a position minus or plus
// a radius unchecked. With 10 entries, -3 to 4 gives the first four and 8 to 15 the last two.
QList<MediaValue> slice(const QList<MediaValue>& list, int from, int to)
{
    from = std::clamp(from, 0, int(list.size()));
    // Clamped against the already clamped from, so the length given to mid is never negative; mid
    // would read a length of -1 as "to the end".
    to = std::clamp(to, from, int(list.size()));
    return list.mid(from, to - from);
}

} // namespace

bool Workspace::full_view_shown() const
{
    return full_view && stack && stack->currentWidget() == full_view;
}

void Workspace::open_full(const MediaValue& media)
{
    if (closing)
        return;
    // A folder path is loaded as a directory and leaves the current photo untouched. A burst frame
    // holds no path string, so it skips this test.
    if (const auto* path = std::get_if<QString>(&media); path && folder_or_missing_is_folder(*path)) {
        load_directory(*path);
        return;
    }
    const double now = monotonic_seconds();
    // Compared before last_navigation_at is overwritten; the other way round the gap would be zero
    // and each opening would count as rapid.
    const bool rapid = now - last_navigation_at < RAPID_NAVIGATION_SECONDS;
    last_navigation_at = now;
    // Must run before current_path is assigned, since it compares the old photo with the new one.
    // Opening the same photo again leaves its audio alone.
    if (!current_path || !(*current_path == media))
        full_view->stop_audio();

    current_path = media;
    _refresh_status_panel();
    full_view->cancel_zoom();
    full_view->clear_error();
    // _restore_grid_context looks here first, so this decides which card is selected on the way
    // back to the grid.
    workspace_state->current_photo = media;
    workspace_state->thumbnail_size = grid->card_size();

    const PhotoDetail detail = photo_details.value(media_name(media));
    full_view->set_faces(detail.value(QStringLiteral("faces")).toList());
    full_view->set_metadata(detail, { media });
    if (const auto* frame = std::get_if<BurstFrame>(&media))
        full_view->set_burst_extract_state(true, folder.burst_materialized.contains(*frame));
    else
        full_view->set_burst_extract_state(false);

    stack->setCurrentWidget(full_view);
    emit fullViewRequested(this);
    full_view->setFocus();

    const auto* path = std::get_if<QString>(&media);
    // For a video with a grid item only the item's preview is considered; the thumbnail cache is
    // asked just for media without an item.
    if (path && is_supported_video(*path)) {
        QImage poster;
        if (const auto item = items_by_path.find(media); item != items_by_path.end())
            poster = item->second->data(PREVIEW_ROLE).value<QImage>();
        else if (const std::optional<QImage> cached = decode_cache->thumbnail_get(media))
            poster = *cached;
        // Without a poster the video still opens and plays; the poster follows when it is made.
        full_view->set_video(media, poster.isNull() ? QPixmap() : QPixmap::fromImage(poster));
        if (poster.isNull())
            video_thumbnailer->request(*path);
        // Runs once control is back in the event loop. The media is captured by value, because
        // current_path may have moved on by then.
        QTimer::singleShot(0, this, [this, media] { _finish_open_full_video(media); });
        return;
    }
    // Whatever the cache can offer is shown at once and the rest of the opening waits for the
    // timer. The rapid flag travels with it, as last_navigation_at already holds this opening's
    // time.
    const int fit = _full_preview_size(media);
    _show_best_cached_full(media, fit);
    QTimer::singleShot(FINISH_OPEN_DELAY_MS, this, [this, media, rapid] { _finish_open_full(media, rapid); });
}

bool Workspace::folder_or_missing_is_folder(const QString& path) const
{
    // The scan knows the folders of the shown one; anything else asks the disk once.
    return folder.scan.is_folder(path) || (!folder.scan.is_file(path) && QFileInfo(path).isDir());
}

void Workspace::_finish_open_full_video(const MediaValue& media)
{
    // Another photo may have been opened, or the grid shown, since the timer was set; a late call
    // must not put the strips on the wrong photo.
    if (!closing && current_path && *current_path == media && full_view_shown())
        _refresh_full_view_navigation(media);
}

void Workspace::show_grid()
{
    full_view->stop_video();
    full_view->stop_audio();
    // In single photo mode playback is stopped, but the stack stays on the full view and only the
    // exit signal is sent.
    if (single_photo_mode) {
        emit singlePhotoExitRequested(this);
        return;
    }
    stack->setCurrentWidget(grid_page);
    _restore_grid_context();
    _resume_incomplete_thumbnail_work();
    _refresh_status_panel();
    emit gridRequested();
}

void Workspace::_restore_grid_context()
{
    const std::optional<MediaValue> photo = workspace_state->current_photo ? workspace_state->current_photo : current_path;
    if (!photo)
        return;
    const auto found = items_by_path.find(*photo);
    // A photo without a card in the present view leaves selection and scroll position as they are.
    if (found == items_by_path.end())
        return;
    QListWidgetItem* item = found->second;
    grid->clearSelection();
    // NoUpdate moves the current item without touching the selection, so the card is selected
    // explicitly on the next line.
    grid->setCurrentItem(item, QItemSelectionModel::NoUpdate);
    item->setSelected(true);
    grid->scrollToItem(item, QAbstractItemView::PositionAtCenter);
}

void Workspace::next_image()
{
    // Set before _move, so the direction is already in place while open_full runs; it changes even
    // when there is no photo to move to.
    last_move_direction = 1;
    _move(1);
}

void Workspace::previous_image()
{
    last_move_direction = -1;
    _move(-1);
}

void Workspace::_move(int direction)
{
    if (!current_path)
        return;
    // The target is held by value, so it stays usable even if the snapshot is rebuilt while
    // open_full runs. Without a target the photo shown stays.
    if (const std::optional<MediaValue> target = full_move_target(_full_navigation_snapshot(), *current_path, direction))
        open_full(*target);
}

// Returns a reference to the member, so its contents change with the next rebuild. The optional
// flag tells the caller whether this call rebuilt it.
const NavigationSnapshot& Workspace::_full_navigation_snapshot(bool* rebuilt)
{
    if (rebuilt)
        *rebuilt = false;
    // The generation is the only test of freshness: a change to the view's paths, series cards or
    // expanded series shows up here only once view_generation changes too.
    if (full_navigation.generation == view.view_generation)
        return full_navigation;
    NavigationInputs inputs;
    for (const QString& path : view.view_paths)
        if (_is_scanned_file(path))
            inputs.candidates.append(path);
    inputs.series_mode = series_enabled_;
    inputs.burst_frames = &folder.burst_frames;
    inputs.expanded = &view.expanded_series;
    inputs.series_cards = &view.series_cards;
    inputs.materialized = [this](const BurstFrame& frame) { return folder.burst_materialized.contains(frame); };
    // Similarity exists between two files only; a pair with a burst frame in it gets -1.
    inputs.similarity = [this](const MediaValue& left, const MediaValue& right) {
        const auto* a = std::get_if<QString>(&left);
        const auto* b = std::get_if<QString>(&right);
        return a && b ? path_similarity(image_embeddings, *a, *b) : -1.0;
    };
    full_navigation = build_full_navigation(inputs, view.view_generation);
    if (rebuilt)
        *rebuilt = true;
    return full_navigation;
}

QList<MediaValue> Workspace::_full_series_for_path(const MediaValue& media)
{
    return full_series_for(_full_navigation_snapshot(), media);
}

QList<MediaValue> Workspace::_series_for_path(const MediaValue& media)
{
    return _full_series_for_path(media);
}

std::pair<QList<MediaValue>, int> Workspace::_full_navigation_context(const MediaValue& media)
{
    return full_navigation_context(_full_navigation_snapshot(), media);
}

void Workspace::_refresh_full_view_navigation(const MediaValue& media)
{
    if (closing)
        return;
    bool rebuilt = false;
    const NavigationSnapshot& snapshot = _full_navigation_snapshot(&rebuilt);
    const QList<MediaValue> series = full_series_for(snapshot, media);
    const MediaValue strip_current = strip_current_for(snapshot, media);
    // strip_current may stand for the opened media under another entry, so the position is looked
    // up by it; an entry not in the list falls back to position 0.
    const auto found = snapshot.indices.find(strip_current);
    const int position = found == snapshot.indices.end() ? 0 : found->second;
    const int count = int(snapshot.paths.size());

    // The page window is kept while the position stays inside it, so stepping along does not
    // replace the strip. With a window of 40 to 80, positions 40 to 79 keep it and 80 makes a new
    // one. A new generation always does, as the old indices belong to another list.
    if (!_full_strip_range || _full_strip_range_gen != view.view_generation || position < _full_strip_range->first
        || position >= _full_strip_range->second) {
        _full_strip_range = strip_page_window(position, count);
        _full_strip_range_gen = view.view_generation;
    }
    // The strip gets its whole page of paths, but previews are gathered only for the series and
    // the neighbours within the preview radius.
    const QList<MediaValue> strip_paths = slice(snapshot.paths, _full_strip_range->first, _full_strip_range->second);
    const StripPreviews previews = _strip_previews_for(
        series + slice(snapshot.paths, position - FULL_STRIP_PREVIEW_RADIUS, position + FULL_STRIP_PREVIEW_RADIUS + 1));

    // Left empty when neither the snapshot, the view's generation nor the strip's paths changed,
    // which spares collecting the cards at each step.
    std::optional<StripSeriesCards> cards;
    if (rebuilt || full_view->_photo_generation != view.view_generation || strip_paths != full_view->photo_strip->paths()) {
        cards.emplace();
        for (const MediaValue& entry : strip_paths)
            if (const auto card = snapshot.cards.find(entry); card != snapshot.cards.end())
                (*cards)[entry] = card->second;
    }
    // False only for a series of two or more whose first member is in expanded_series; a lone
    // photo gives true.
    const bool show_series = !(series.size() > 1 && view.expanded_series.contains(series.first()));
    full_view->set_navigation(strip_paths, strip_current, photo_details, previews, series, view.view_generation, media,
                              cards, show_series);

    for (const MediaValue& member : series) {
        QListWidgetItem* item = full_view->series_strip->item_for_path(member);
        if (!item)
            continue;
        // Snapshot values are merged over the item's own: equal keys are replaced, other keys
        // survive.
        QVariantMap card = item->data(SERIES_ROLE).toMap();
        if (const auto entry = snapshot.cards.find(member); entry != snapshot.cards.end())
            for (auto value = entry->second.cbegin(); value != entry->second.cend(); ++value)
                card.insert(value.key(), value.value());
        // Read from the live set, because the snapshot may date from before this frame was
        // materialized within the same generation.
        if (const auto* frame = std::get_if<BurstFrame>(&member))
            card.insert(QStringLiteral("materialized"), folder.burst_materialized.contains(*frame));
        item->setData(SERIES_ROLE, card);
    }
    // Raised in two steps: now by position in the list, then from the event loop by what the
    // strips report as visible.
    _prioritize_full_strip_thumbs(strip_current, snapshot.paths, series);
    QTimer::singleShot(0, this, &Workspace::_prioritize_visible_full_strip_thumbs);
}

void Workspace::_maybe_extend_full_strip()
{
    // A window from an older generation would index into a different list, so it is left for
    // _refresh_full_view_navigation to replace.
    if (closing || !full_view_shown() || !_full_strip_range || _full_strip_range_gen != view.view_generation)
        return;
    const QList<MediaValue> visible = full_view->photo_strip->visible_paths();
    if (visible.isEmpty())
        return;
    const NavigationSnapshot& snapshot = _full_navigation_snapshot();
    const auto first = snapshot.indices.find(visible.first());
    const auto last = snapshot.indices.find(visible.last());
    if (first == snapshot.indices.end() || last == snapshot.indices.end())
        return;
    const StripExtension plan
        = plan_strip_extension(*_full_strip_range, first->second, last->second, int(snapshot.paths.size()));
    // Adds only the new entries at one end; an empty range means that end needs nothing.
    const auto extend = [&](const StripWindow& range, bool at_start) {
        if (range.second <= range.first)
            return;
        const QList<MediaValue> added = slice(snapshot.paths, range.first, range.second);
        StripSeriesCards cards;
        for (const MediaValue& entry : added)
            if (const auto card = snapshot.cards.find(entry); card != snapshot.cards.end())
                cards[entry] = card->second;
        full_view->photo_strip->extend_paths(added, photo_details, _strip_previews_for(added), cards, at_start);
    };
    extend(plan.append, false);
    extend(plan.prepend, true);
    // The window is stored only after the strip has received the entries, and the visible
    // thumbnails are raised again because the strip now holds more.
    if (plan.window != *_full_strip_range) {
        _full_strip_range = plan.window;
        QTimer::singleShot(0, this, &Workspace::_prioritize_visible_full_strip_thumbs);
    }
}

void Workspace::_prioritize_full_strip_thumbs(const MediaValue& current, const QList<MediaValue>& list,
                                              const QList<MediaValue>& series)
{
    // Reads full_navigation directly without checking its generation, so the caller must have
    // brought the snapshot up to date and pass that snapshot's paths as the list.
    const auto found = full_navigation.indices.find(current);
    const int position = found == full_navigation.indices.end() ? 0 : found->second;
    _prioritize_strip_thumbs(
        series + slice(list, position - FULL_STRIP_THUMB_RADIUS, position + FULL_STRIP_THUMB_RADIUS + 1));
}

void Workspace::_prioritize_visible_full_strip_thumbs()
{
    if (closing || !full_view_shown())
        return;
    _prioritize_strip_thumbs(full_view->photo_strip->visible_paths() + full_view->series_strip->visible_paths());
}

void Workspace::_prioritize_strip_thumbs(const QList<MediaValue>& values)
{
    if (closing || !cache_ready)
        return;
    QList<MediaValue> raised;
    std::unordered_set<MediaValue> seen;
    for (const MediaValue& media : values) {
        if (!seen.insert(media).second)
            continue;
        // Skips what is not a scanned file, what is already being decoded at thumbnail size and
        // what already waits in the priority queue; the last keeps its place there.
        if (!_is_scanned_file(media) || scheduler->pending.contains(DecodeKey { media, THUMB_SIZE })
            || feed.thumb_priority_set.contains(media))
            continue;
        raised.append(media);
    }
    // Walked backwards because each entry goes to the front: raising A, B, C onto a queue holding
    // X gives A, B, C, X. Queue and set must change together, as the set is what prevents
    // duplicates.
    for (auto media = raised.crbegin(); media != raised.crend(); ++media) {
        feed.thumb_priority.push_front(*media);
        feed.thumb_priority_set.insert(*media);
    }
    if (!feed.thumb_priority.empty())
        timers.thumb_timer->start();
}

void Workspace::_toggle_grid_series(const MediaValue& media)
{
    if (!toggle_series(media, view.series_cards, view.expanded_series))
        return;
    // The view is applied before the strips are refreshed, because the refresh reads the view's
    // generation and expanded series.
    _apply_view();
    if (full_view_shown() && current_path)
        _refresh_full_view_navigation(*current_path);
}

// Tries the grid item, then the thumbnail cache, then the decoded image at thumbnail size, each
// only while no image was found. Media without any is left out of the result, so callers must
// expect gaps.
StripPreviews Workspace::_strip_previews_for(const QList<MediaValue>& values)
{
    StripPreviews previews;
    for (const MediaValue& media : values) {
        if (previews.contains(media))
            continue;
        QImage image;
        if (const auto item = items_by_path.find(media); item != items_by_path.end())
            image = item->second->data(PREVIEW_ROLE).value<QImage>();
        if (image.isNull())
            if (const std::optional<QImage> cached = decode_cache->thumbnail_get(media))
                image = *cached;
        if (image.isNull())
            if (const std::optional<DecodedImage> frame = decode_cache->get(DecodeKey { media, THUMB_SIZE }))
                image = frame->image;
        if (!image.isNull())
            previews[media] = image;
    }
    return previews;
}

} // namespace tsm
