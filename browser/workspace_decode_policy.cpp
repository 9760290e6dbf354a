// What the full view decodes, at which size and when: the best frame in memory at once, the fit
// decode deferred while the user moves fast, the current photo in its own pool ahead of the
// thumbnail feed, neighbours preloaded in the direction of travel, and decodes out of reach
// cancelled. The grid cursor's photo is decoded ahead so that opening it finds the frame in RAM.
#include "browser/photo_grid.h"
#include "browser/workspace.h"
#include "browser/workspace_state.h"
#include "imaging/decode_scheduler.h"
#include "viewer/full_decode_policy.h"
#include "viewer/full_view.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QScreen>
#include <QStackedWidget>
#include <QTimer>

#include <algorithm>

namespace tsm {

namespace {

// Forgets the key's entries in both maps while they still hold this ticket.
void forget_ticket(DecodeScheduler& scheduler, const DecodeKey& key, const DecodeTicket& ticket)
{
    // A callback may already have stored a newer ticket under the same key, so each entry is
    // compared before it is erased and a newer one stays.
    for (auto* map : { &scheduler.pending, &scheduler.foreground_full_futures })
        if (const auto still = map->find(key); still != map->end() && still->second == ticket)
            map->erase(still);
}

// Cancels the job when it has not started and forgets it once it no longer runs. A cancelled
// future runs its callbacks at once, on this thread, and they may change the maps: nothing found
// before the cancel is used after it.
void cancel_pending_decode(DecodeScheduler& scheduler, const DecodeKey& key)
{
    const auto found = scheduler.pending.find(key);
    if (found == scheduler.pending.end())
        return;
    DecodeTicket ticket = found->second;
    // A job that can't be cancelled keeps its entries, so a decode already under way still counts
    // as pending.
    if (ticket.future.cancel())
        forget_ticket(scheduler, key, ticket);
}

} // namespace

// Works out the size from the screen and the shape of the cached thumbnail, for the current photo
// when none is given. The result becomes part of the DecodeKey, so once the thumbnail arrives or
// the window moves to another screen, the same photo may get another key and an earlier decode no
// longer matches it.
int Workspace::_full_preview_size(const std::optional<MediaValue>& media)
{
    const QScreen* shown_on = screen() ? screen() : QGuiApplication::primaryScreen();
    std::optional<ScreenGeometry> geometry;
    // Without a screen the geometry stays empty, and full_fit_size has to cope with that.
    if (shown_on)
        geometry = ScreenGeometry { shown_on->size(), shown_on->devicePixelRatio() };
    const std::optional<MediaValue> photo = media ? media : current_path;
    QSize thumbnail;
    if (photo) {
        // Only the cache is asked for the shape, first for the thumbnail, then for a frame decoded
        // at THUMB_SIZE. When neither is there, the size stays an invalid QSize.
        if (const std::optional<QImage> image = decode_cache->thumbnail_get(*photo); image && !image->isNull())
            thumbnail = image->size();
        else if (const std::optional<DecodedImage> frame = decode_cache->get(DecodeKey { *photo, THUMB_SIZE }))
            thumbnail = frame->image.size();
    }
    return full_fit_size(geometry, thumbnail);
}

void Workspace::_show_best_cached_full(const MediaValue& media, int fit_size)
{
    std::optional<DecodedImage> frame = decode_cache->get(DecodeKey { media, fit_size });
    if (!frame)
        frame = decode_cache->sufficient_preview(media, fit_size);
    if (frame) {
        full_view->set_image(*frame, false);
        return;
    }
    if (const std::optional<DecodedImage> thumb = decode_cache->get(DecodeKey { media, THUMB_SIZE })) {
        full_view->set_image(*thumb, true);
        return;
    }
    QImage card;
    if (const auto item = items_by_path.find(media); item != items_by_path.end())
        card = item->second->data(PREVIEW_ROLE).value<QImage>();
    else if (const std::optional<QImage> cached = decode_cache->thumbnail_get(media))
        card = *cached;
    // The card's own width and height stand in for the photo's, since no decoded frame is at hand
    // to give the real ones.
    if (!card.isNull())
        full_view->set_image(DecodedImage { media, card, card.width(), card.height() }, true);
}

void Workspace::_finish_open_full(const MediaValue& media, bool rapid)
{
    // The user may have moved on or left the full view before this runs; work for a photo no
    // longer current would only take decode time from the one that is.
    if (closing || !current_path || !(*current_path == media) || !full_view_shown())
        return;
    _suspend_thumbnail_work();
    const int fit = _full_preview_size(media);
    _cancel_outdated_full_tasks(media, fit);
    // A photo in a series gets its thumbnail decode at once and waits for the fit decode, even
    // when the user is not moving fast.
    if (_series_for_path(media).size() > 1) {
        _submit_decode(media, THUMB_SIZE, false, true);
        // There is one slot, so a later photo replaces this one, and starting the timer again
        // restarts the wait. Of several photos passed quickly, only the last reaches the fit
        // decode.
        pending_full_request = media;
        full_request_timer->start(FULL_REQUEST_DELAY_MS);
    } else if (rapid) {
        pending_full_request = media;
        full_request_timer->start(FULL_REQUEST_DELAY_MS);
    } else {
        // A timer left running from an earlier photo then finds an empty slot, and
        // _submit_pending_full_request returns without decoding.
        pending_full_request.reset();
        _promote_current_full_task(media, fit);
        _submit_decode(media, fit, true);
        _preload_neighbors(media);
    }
    _refresh_full_view_navigation(media);
}

void Workspace::_submit_pending_full_request()
{
    // The slot is emptied as it is read, so one request can't be submitted twice. The photo is
    // then compared with the current one, which may have changed during the delay.
    const std::optional<MediaValue> media = std::exchange(pending_full_request, std::nullopt);
    if (closing || !media || !current_path || !(*current_path == *media))
        return;
    const int fit = _full_preview_size(*media);
    _promote_current_full_task(*media, fit);
    _submit_decode(*media, fit, true);
    _preload_neighbors(*media);
}

// Clears the way for a foreground submit of the same key, so callers run it right before
// _submit_decode. Unlike cancel_pending_decode, it forgets the ticket even when cancel() fails: a
// decode already running carries on, but the submit no longer finds that ticket under the key.
void Workspace::_promote_current_full_task(const MediaValue& media, int fit_size)
{
    const DecodeKey key { media, fit_size };
    const auto found = scheduler->pending.find(key);
    if (found == scheduler->pending.end())
        return;
    DecodeTicket ticket = found->second;
    ticket.future.cancel();
    forget_ticket(*scheduler, key, ticket);
}

void Workspace::_preload_neighbors(const MediaValue& media)
{
    // A negative position means that the photo is not in the navigation list, so it has no
    // neighbours to preload.
    const auto [list, position] = _full_navigation_context(media);
    if (position < 0)
        return;
    for (const MediaValue& neighbour : preload_order(list, position, last_move_direction))
        _submit_decode(neighbour, _full_preview_size(neighbour), true);
}

void Workspace::_cancel_outdated_full_tasks(const MediaValue& media, int fit_size)
{
    // Only screen-sized decodes can be outdated; without one, the navigation list (a walk over the
    // whole view, milliseconds at 10,000 photos) is not needed.
    const bool screen_sized = std::any_of(scheduler->pending.begin(), scheduler->pending.end(), [](const auto& entry) {
        // ORIGINAL_SIZE is tested apart from the comparison, so a pending original alone does not
        // lead to the walk below.
        return entry.first.size > THUMB_SIZE && entry.first.size != ORIGINAL_SIZE;
    });
    if (!screen_sized)
        return;
    const auto [list, position] = _full_navigation_context(media);
    const std::unordered_set<MediaValue> keep = preload_keep_set(media, list, position);
    // The keys are copied out before anything is cancelled: a cancel may erase entries from these
    // maps, which would break a loop still walking them.
    std::vector<DecodeKey> pending;
    for (const auto& entry : scheduler->pending)
        pending.push_back(entry.first);
    std::unordered_set<DecodeKey> foreground;
    for (const auto& entry : scheduler->foreground_full_futures)
        foreground.insert(entry.first);
    const auto fit_of = [this](const MediaValue& other) { return _full_preview_size(other); };
    for (const DecodeKey& key : outdated_full_keys(pending, foreground, media, fit_size, keep, fit_of))
        cancel_pending_decode(*scheduler, key);
}

void Workspace::_decode_shown_full(bool with_neighbours)
{
    if (closing || !full_view_shown() || !current_path || full_view->_is_video)
        return;
    // Only a photo lying directly in the shown folder is decoded here. Both sides are cleaned
    // first, so a trailing slash or a ".." does not make equal folders look different.
    const QString file = media_file_path(*current_path);
    if (QDir::cleanPath(QFileInfo(file).absolutePath()) != QDir::cleanPath(current_dir))
        return;
    const MediaValue media = *current_path;
    const int fit = _full_preview_size(media);
    // The cached frame goes up before the decode is submitted, so the view has something to show
    // while the decode runs.
    _show_best_cached_full(media, fit);
    _promote_current_full_task(media, fit);
    _submit_decode(media, fit, true);
    if (with_neighbours) {
        _preload_neighbors(media);
        _refresh_full_view_navigation(media);
    }
}

void Workspace::_request_original_zoom(const QVariant&)
{
    if (closing || cloud_account_id || !current_path)
        return;
    if (const auto* path = std::get_if<QString>(&*current_path); path && is_supported_video(*path))
        return;
    _suspend_thumbnail_work();
    const DecodeKey original { *current_path, ORIGINAL_SIZE };
    // Pending fit decodes and originals of other photos give way to this one, while thumbnails
    // stay. An original already pending for this photo is spared too, so a repeated zoom request
    // does not throw away its place in the queue.
    std::vector<DecodeKey> others;
    for (const auto& entry : scheduler->pending)
        if (entry.first.size != THUMB_SIZE && !(entry.first == original))
            others.push_back(entry.first);
    for (const DecodeKey& key : others)
        cancel_pending_decode(*scheduler, key);
    _submit_decode(*current_path, ORIGINAL_SIZE, true);
}

void Workspace::_grid_current_item_changed(QListWidgetItem* current, QListWidgetItem*)
{
    // The grid has no current item, for example after it was cleared, so a request waiting for the
    // previous card is dropped.
    if (!current) {
        pending_grid_full_request.reset();
        grid_full_request_timer->stop();
        _refresh_status_panel();
        return;
    }
    const std::optional<MediaValue> media = media_value(current->data(MEDIA_ROLE));
    if (!media || stack->currentWidget() != grid_page)
        return;
    // Set before the checks below, so the status panel also follows the cursor onto cards that get
    // no decode ahead, such as folders, videos and cloud photos.
    current_path = media;
    workspace_state->current_photo = media;
    _refresh_status_panel();
    if (cloud_account_id) {
        pending_grid_full_request.reset();
        grid_full_request_timer->stop();
        return;
    }
    // The cursor has left the photo that was waiting, so its request must go even though this card
    // brings no new one.
    if (!_is_scanned_file(*media) || !is_supported_image(*media)) {
        pending_grid_full_request.reset();
        grid_full_request_timer->stop();
        return;
    }
    pending_grid_full_request = media;
    // Every move restarts the delay, so holding an arrow key decodes nothing until the cursor
    // rests.
    grid_full_request_timer->start(GRID_FULL_REQUEST_DELAY_MS);
}

void Workspace::_submit_pending_grid_full_request()
{
    const std::optional<MediaValue> media = std::exchange(pending_grid_full_request, std::nullopt);
    if (closing || !media || stack->currentWidget() != grid_page)
        return;
    // The card is read from the grid again, because the grid may have been rebuilt or the cursor
    // moved during the delay.
    const QListWidgetItem* item = grid->currentItem();
    const std::optional<MediaValue> shown = item ? media_value(item->data(MEDIA_ROLE)) : std::nullopt;
    if (!shown || !(*shown == *media))
        return;
    const int fit = _full_preview_size(*media);
    // Outdated jobs go first, then the queued job of this key, then the new one is submitted.
    // Neighbours are not preloaded from the grid.
    _cancel_outdated_full_tasks(*media, fit);
    _promote_current_full_task(*media, fit);
    _submit_decode(*media, fit, true);
}

} // namespace tsm
