// RAW burst frames of a tab: restoring earlier extractions, extracting a frame into its own CR3
// when it is marked or asked for, removing that file again when its last mark goes, and keeping
// the records, the folder cache and the views in step. Files are written and deleted on the tab's
// single burst thread; everything else runs on the GUI thread.
#include "browser/decode_bridge.h"
#include "browser/workspace.h"
#include "browser/workspace_state.h"
#include "imaging/file_stamp.h"
#include "imaging/xmp.h"
#include "shell/constants.h"
#include "shell/executor.h"
#include "shell/i18n.h"
#include "viewer/full_view.h"
#include "viewer/mark_writer.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QListWidgetItem>
#include <QToolButton>

namespace tsm {

namespace {

// The fields that travel between a frame's record and its file's record. The edit stamp is not
// among them, which is why _on_burst_materialized sets it separately.
const char* const MARK_KEYS[] = {MARK_RATING, MARK_COLOR_LABEL, MARK_COMMENT, MARK_KEYWORDS};

// Compares the cleaned path text without touching the disk: "/a/b/" and "/a/./b" count as the same
// folder, while a symbolic link and its target do not.
bool same_folder(const QString& a, const QString& b)
{
    return QDir::cleanPath(a) == QDir::cleanPath(b);
}

// Only the mark fields of a record.
QVariantMap marks_of(const PhotoDetail& record)
{
    // A field the record lacks stays out of the result instead of becoming an empty value, so a
    // later merge_marks leaves the target's own value for it alone.
    QVariantMap marks;
    for (const char* key : MARK_KEYS) {
        const auto value = record.constFind(QLatin1String(key));
        if (value != record.cend())
            marks.insert(QLatin1String(key), *value);
    }
    return marks;
}

// Values in marks win, and fields they don't name keep what the record had. A field that is
// present but empty does overwrite, which is how a cleared mark gets through.
void merge_marks(PhotoDetail& into, const QVariantMap& marks)
{
    for (auto mark = marks.cbegin(); mark != marks.cend(); ++mark)
        into.insert(mark.key(), mark.value());
}

QString burst_title()
{
    return gettext("Извлечение RAW Burst");
}

// The rating in the form handed to the folder cache: 3 stays 3, while a missing, non-numeric, zero
// or negative value becomes a null QVariant.
QVariant stored_rating(const PhotoDetail& record)
{
    bool ok = false;
    const int rating = record.value(QLatin1String(MARK_RATING)).toInt(&ok);
    return ok && rating > 0 ? QVariant(rating) : QVariant();
}

// Throws when the deletion fails, so the error travels in the task's future to _on_burst_removed.
void remove_if_present(const QString& path)
{
    QFile file(path);
    // exists() follows links and is false for a dangling one; the second test lets such a link be
    // deleted too.
    if (!file.exists() && !QFileInfo(path).isSymLink())
        return;
    if (!file.remove())
        throw std::runtime_error(
            QStringLiteral("%1: %2").arg(QFileInfo(path).fileName(), file.errorString()).toStdString());
}

// Burst thread: the frame's file, then its mapping and marks in the roll folder's own database,
// so that the file stays owned even when the tab has moved on. A file that cannot be recorded is
// deleted again.
QVariant _materialize_burst_job(const BurstFrame& frame, const QVariantMap& marks)
{
    // Stays outside the try: if writing the frame fails there is no path yet to clean up, and the
    // exception goes straight into the future.
    const QString path = materialize_frame(frame);
    try {
        // Left unset when there are no marks, so an extraction asked for without marks records
        // only the mapping.
        std::optional<QVariantMap> selection;
        if (has_mark(marks))
            selection = marks;
        persist_burst_materialization(frame.parent(), QFileInfo(frame.source()).fileName(), frame.index(),
                                      QFileInfo(path).fileName(), selection);
    } catch (...) {
        QFile::remove(path);
        throw;
    }
    return path;
}

// XMP thread: the extracted file's sidecar, then the file; a missing one is fine. Run behind the
// sidecar writes already handed to that thread, so none of them makes the sidecar again.
QVariant _delete_materialized_burst_files(const QString& path)
{
    // The sidecar goes first: if it can't be deleted, the exception leaves the extracted file in
    // place and the tab keeps its mapping.
    remove_if_present(existing_sidecar_file(sidecar_path(path)));
    remove_if_present(path);
    return path;
}

} // namespace

bool Workspace::_has_burst_selection(const PhotoDetail& record)
{
    return has_mark(record);
}

// True from the moment a job is requested until its result has been handled on the GUI thread, not
// merely until the file is written or deleted.
bool Workspace::_burst_change_pending() const
{
    return !burst_work.pending.isEmpty() || !burst_work.removing.isEmpty();
}

void Workspace::_connect_burst_work()
{
    // The signal's middle argument is ignored: the path, or the exception, is read from the future
    // itself.
    connect(bridge, &DecodeBridge::burstMaterialized, this,
            [this](const BurstFrame& frame, const QVariant&, const TaskFuture& future) {
                _on_burst_materialized(frame, future);
            });
    connect(bridge, &DecodeBridge::burstRemoved, this, &Workspace::_on_burst_removed);
    connect(full_view, &FullView::burstExtractRequested, this, &Workspace::_extract_current_burst);
}

// Joins the cache's mapping (roll name and frame index to file name) with the folder's listing.
// The records must already be loaded, because each restored frame takes over the record of its
// extracted file.
void Workspace::_restore_burst_materializations()
{
    if (!cache_ready || !folder_cache || folder.burst_frames.isEmpty())
        return;
    QHash<QPair<QString, int>, QString> stored;
    try {
        stored = folder_cache->burst_materializations();
    } catch (const std::exception& failure) {
        report_error(current_dir, QString::fromUtf8(failure.what()));
        return;
    }
    // Built aside and assigned whole at the end, so frames that no longer qualify drop out. If
    // reading the cache fails, the earlier mapping stays untouched.
    QHash<BurstFrame, QString> restored;
    for (auto roll = folder.burst_frames.cbegin(); roll != folder.burst_frames.cend(); ++roll) {
        const QString roll_name = QFileInfo(roll.key()).fileName();
        for (const BurstFrame& frame : roll.value()) {
            const QString target = stored.value({roll_name, frame.index()});
            if (target.isEmpty())
                continue;
            // Judged by the folder's listing: a file deleted outside the program is not extracted.
            const QString path = QDir(frame.parent()).filePath(target);
            if (!folder.scan.is_file(path))
                continue;
            restored.insert(frame, path);
            photo_details.insert(frame.name(), photo_details.value(target));
        }
    }
    folder.burst_materialized = restored;
}

// Keeps at most one extraction per frame in flight. Later requests only add to the waiting entry:
// with rating 3 submitted and rating 5 set meanwhile, the job still records 3, and
// _on_burst_materialized then applies the 5 from the entry.
void Workspace::_request_burst_materialization(const BurstFrame& frame, const PhotoDetail& marks,
                                               bool keep_without_marks)
{
    if (closing)
        return;
    const auto pending = burst_work.pending.find(frame);
    if (pending != burst_work.pending.end()) {
        merge_marks(pending->marks, marks_of(marks));
        // Can only turn on: once someone has asked for the file itself, a later request made for a
        // mark doesn't make it disposable.
        pending->keep = pending->keep || keep_without_marks;
        return;
    }
    const QVariantMap job_marks = marks_of(marks);
    // Entered before the job is submitted, so the entry is there whenever the result arrives.
    burst_work.pending.insert(frame, {job_marks, keep_without_marks});
    const TaskFuture future =
        pools.burst_executor->submit([frame, job_marks] { return _materialize_burst_job(frame, job_marks); });
    // The callback captures the link and not the tab, so it touches no member of the workspace;
    // the result comes back as a bridge signal.
    future.add_done_callback([link = link, frame](const TaskFuture& done) {
        link->emit_on_bridge([&](DecodeBridge& b) { emit b.burstMaterialized(frame, QVariant(), done); });
    });
}

void Workspace::_on_burst_materialized(const BurstFrame& frame, const TaskFuture& future)
{
    // Taken out before any early return, so that after a failure or a folder change the same frame
    // can be requested again.
    const BurstWork::Pending pending = burst_work.pending.take(frame);
    if (closing)
        return;
    const bool shown = same_folder(frame.parent(), current_dir) && !cloud_account_id;
    const bool current = current_path == MediaValue(frame);
    QString path;
    try {
        path = future.result().toString();
    } catch (const std::exception& failure) {
        if (!shown)
            return;
        _warn(burst_title(), QString::fromUtf8(failure.what()));
        // Puts the view back to "not extracted", since _extract_current_burst disabled its
        // controls when the request was made.
        if (current)
            full_view->set_burst_extract_state(true, false);
        return;
    }
    const QString name = QFileInfo(path).fileName();
    if (!shown) {
        // The marks made while the file was written still reach the roll folder's database.
        if (_has_burst_selection(pending.marks)) {
            const QVariantMap marks = pending.marks;
            try {
                pools.cache_flush_executor->submit([frame, name, marks] {
                    persist_burst_materialization(frame.parent(), QFileInfo(frame.source()).fileName(),
                                                  frame.index(), name, marks);
                });
            } catch (const ExecutorShutdownError&) {
            }
        }
        return;
    }

    _suppress_own_folder_refresh();
    folder.burst_materialized.insert(frame, path);
    // The path may already be listed, so it is added only when absent; a second entry would show
    // up as a duplicate.
    if (!all_paths.contains(path))
        all_paths.append(path);
    if (!folder.scan.is_file(path)) {
        folder.scan.entries.append(path);
        if (const auto stamp = file_stamp(path))
            folder.scan.stamps.insert(path, *stamp);
    }
    folder.cache_ai_paths.insert(path);
    // The merged marks are stored under the file's name and then copied to the frame's, so both
    // records show the same marks.
    PhotoDetail& record = photo_details[name];
    merge_marks(record, pending.marks);
    record.insert(QLatin1String(MARK_EDIT_STAMP), mark_edit_stamp());
    photo_details.insert(frame.name(), record);
    // A cache failure is only reported: the file exists by now and the tab keeps treating the
    // frame as extracted.
    if (folder_cache && cache_ready) {
        try {
            folder_cache->add_live_name(name);
            folder_cache->register_burst_materialization(QFileInfo(frame.source()).fileName(), frame.index(), name);
            folder_cache->store_photo_selection(name, stored_rating(record),
                                                record.value(QLatin1String(MARK_COLOR_LABEL)).toString(),
                                                record.value(QLatin1String(MARK_COMMENT)).toString(),
                                                record.value(QLatin1String(MARK_KEYWORDS)).toStringList());
        } catch (const std::exception& failure) {
            report_error(current_dir, QString::fromUtf8(failure.what()));
        }
    }
    if (_xmp_auto_enabled())
        _queue_xmp(MediaValue(path));
    _scan_metadata({path});
    _show_burst_change(frame, current, true);
    // Covers a mark that was set and taken back while the job ran: the merged marks are then
    // empty, and unless the file was asked for itself it is removed again.
    if (!pending.keep && !_has_burst_selection(pending.marks))
        _remove_materialized_burst(frame, path);
}

// Expects current to be worked out by the caller beforehand, and sets the current photo back to
// the frame after the view is rebuilt. A frame without a grid item is passed over.
void Workspace::_show_burst_change(const BurstFrame& frame, bool current, bool extracted)
{
    _apply_view();
    if (const auto item = items_by_path.find(MediaValue(frame)); item != items_by_path.end())
        item->second->setData(DETAIL_ROLE, photo_details.value(frame.name()));
    if (current) {
        workspace_state->current_photo = MediaValue(frame);
        _refresh_full_view_navigation(MediaValue(frame));
        full_view->set_burst_extract_state(true, extracted);
    }
}

void Workspace::_remove_materialized_burst(const BurstFrame& frame, const QString& extracted_path, bool keep_marks)
{
    // Acts only if the frame is still mapped to exactly this file and no removal is running, so a
    // stale or repeated request does nothing.
    if (closing || folder.burst_materialized.value(frame) != extracted_path || burst_work.removing.contains(frame))
        return;
    burst_work.removing.insert(frame);
    // Remembered here because the burstRemoved signal doesn't carry it.
    if (keep_marks)
        burst_work.removal_keeps_marks.insert(frame);
    _drop_xmp_writes_of(extracted_path);
    const TaskFuture future = pools.xmp_executor->submit(
        [extracted_path] { return _delete_materialized_burst_files(extracted_path); });
    future.add_done_callback([link = link, frame, extracted_path](const TaskFuture& done) {
        link->emit_on_bridge([&](DecodeBridge& b) { emit b.burstRemoved(frame, extracted_path, done); });
    });
}

void Workspace::_on_burst_removed(const BurstFrame& frame, const QString& extracted_path, const TaskFuture& future)
{
    // Both notes are cleared before the early returns, or the frame would stay blocked for later
    // removals. remove() also tells whether the frame was in the set, which gives keep_marks.
    burst_work.removing.remove(frame);
    const bool keep_marks = burst_work.removal_keeps_marks.remove(frame);
    // With the folder left there is nothing in the tab to update; on its next load
    // _restore_burst_materializations skips a mapping whose file is not listed.
    if (closing || !same_folder(frame.parent(), current_dir) || cloud_account_id)
        return;
    const bool current = current_path == MediaValue(frame);
    try {
        future.result();
    } catch (const std::exception& failure) {
        _warn(burst_title(), QString::fromUtf8(failure.what()));
        // The mapping is still in place after a failure, so the view goes back to "extracted" and
        // the removal can be asked for again.
        if (current)
            full_view->set_burst_extract_state(true, true);
        return;
    }
    _suppress_own_folder_refresh();
    const QString name = QFileInfo(extracted_path).fileName();
    const MediaValue file(extracted_path);
    const PhotoDetail kept = photo_details.value(frame.name());
    // A mark set while the file was being deleted landed on that file: it is not given up.
    const bool marked_meanwhile = !keep_marks && _has_burst_selection(kept);
    // Removed by the button with rating 4, the frame keeps the 4. Removed because its last mark
    // went, it gets an empty record. Rated 2 during the deletion, it keeps the 2 and is extracted
    // again below.
    photo_details.insert(frame.name(), keep_marks || marked_meanwhile ? kept : PhotoDetail());
    folder.burst_materialized.remove(frame);
    all_paths.removeAll(extracted_path);
    folder.scan.entries.removeAll(extracted_path);
    folder.scan.stamps.remove(extracted_path);
    folder.cache_ai_paths.remove(extracted_path);
    // Forgets what was decoded for this path, since a later extraction may produce a file of the
    // same name.
    feed.preview_finished_paths.erase(file);
    decode_cache->remove_path(file);
    photo_details.remove(name);
    if (folder_cache && cache_ready) {
        try {
            QSet<QString> live = folder_cache->live_names();
            live.remove(name);
            folder_cache->set_live_names(live);
            folder_cache->remove_burst_materialization(QFileInfo(frame.source()).fileName(), frame.index());
        } catch (const std::exception& failure) {
            report_error(current_dir, QString::fromUtf8(failure.what()));
        }
    }
    _show_burst_change(frame, current, false);
    // Comes after the cache's mapping is removed: the new job records its own mapping from the
    // burst thread, and a removal running later could wipe it out.
    if (marked_meanwhile)
        _request_burst_materialization(frame, kept);
}

// Works as a toggle for the frame in the full view, and ignores requests while that frame's file
// is being deleted.
void Workspace::_extract_current_burst()
{
    const auto* frame = current_path ? std::get_if<BurstFrame>(&*current_path) : nullptr;
    if (closing || !frame || burst_work.removing.contains(*frame))
        return;
    // A copy, because frame points into current_path, which may change during the calls below.
    const BurstFrame shown = *frame;
    // Repeated presses raise nothing until the result is in.
    full_view->burst_extract_button->setEnabled(false);
    full_view->burst_extract_action->setEnabled(false);
    // Removal keeps the marks on the frame. Extraction passes no marks but sets keep, so the file
    // stays even though nothing is marked; if a job is already pending, this just adds the keep to
    // it.
    const auto extracted = folder.burst_materialized.constFind(shown);
    if (extracted != folder.burst_materialized.cend())
        _remove_materialized_burst(shown, *extracted, true);
    else
        _request_burst_materialization(shown, PhotoDetail(), true);
}

} // namespace tsm
