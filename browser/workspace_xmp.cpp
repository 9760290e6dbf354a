// The tab's side of the two-way sidecar synchronisation: the pair table, the write queue with at
// most one write per sidecar, folder scans and their merge into the tab, the sidecar records in
// the folder cache and the XMP button with its popup.
#include "browser/decode_bridge.h"
#include "browser/face_library.h"
#include "browser/folder_watch.h"
#include "browser/grid_page.h"
#include "browser/photo_grid.h"
#include "browser/workspace.h"
#include "shell/constants.h"
#include "shell/i18n.h"
#include "shell/ui/theme.h"
#include "shell/ui/widgets.h"
#include "viewer/full_view.h"
#include "viewer/mark_bar.h"
#include "viewer/mark_writer.h"

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidgetAction>

namespace tsm {

namespace {

// Number of photos one timer pass hands to _queue_xmp. With 20 waiting, the passes take 8, 8 and
// 4.
constexpr int XMP_BULK_BATCH = 8;

QString file_name_of(const QString& path)
{
    return QFileInfo(path).fileName();
}

// An absent digest becomes an invalid QVariant, which digest_of turns back into an absent one, so
// the two are inverses for a non-empty digest.
QVariant nullable_digest(const std::optional<QString>& digest)
{
    return digest ? QVariant(*digest) : QVariant();
}

// A missing key, a null value and an empty string all count as no digest. Callers may therefore
// pass the empty map that a lookup of an unknown sidecar returns.
std::optional<QString> digest_of(const QVariantMap& record)
{
    const QVariant digest = record.value(QStringLiteral("digest"));
    if (!digest.isValid() || digest.isNull() || digest.toString().isEmpty())
        return std::nullopt;
    return digest.toString();
}

} // namespace

// A button or folder watch that is still null at this point stays unconnected, so both have to be
// created before this runs.
void Workspace::_connect_xmp_sync()
{
    xmp_bulk_timer = new QTimer(this);
    xmp_bulk_timer->setSingleShot(true);
    // A zero interval fires on the next turn of the event loop, so other events get their turn
    // between two batches. The timer is single-shot because _drain_xmp_bulk_queue restarts it only
    // while something is left.
    xmp_bulk_timer->setInterval(0);
    connect(xmp_bulk_timer, &QTimer::timeout, this, &Workspace::_drain_xmp_bulk_queue);
    connect(bridge, &DecodeBridge::xmpWritten, this, &Workspace::_on_xmp_written);
    connect(bridge, &DecodeBridge::xmpScanned, this,
        [this](int generation, bool, const QVariant& priority, const TaskFuture& future) {
            _on_xmp_scanned(generation, priority, future);
        });
    if (xmp_button)
        connect(xmp_button, &QToolButton::clicked, this, &Workspace::_handle_xmp_button);
    // The signal carries a folder, and one the tab does not show is ignored. Both paths are
    // cleaned first, so that a trailing slash does not make them differ.
    if (folder_watch)
        connect(folder_watch, &FolderChangeDetector::xmpRescanRequested, this, [this](const QString& folder_path) {
            if (QDir::cleanPath(folder_path) == QDir::cleanPath(current_dir))
                _scan_xmp_changes();
        });
}

// Everything that looks up members relies on this table, which reflects all_paths as it was at the
// last rebuild. It must be rebuilt after the list changes, or new photos are missing from their
// pairs.
void Workspace::_rebuild_xmp_pairs()
{
    _xmp_pair_members.rebuild(all_paths, [this](const QString& path) { return folder.scan.is_image(path); },
        [this](const QString& path) { return folder.scan.sidecar_of(path); });
}

bool Workspace::_xmp_auto_enabled() const
{
    return settings->value(QLatin1String(XMP_AUTO_EXPORT_KEY), false).toBool();
}

QHash<QString, QString> Workspace::_xmp_replacements(const PhotoDetail& detail) const
{
    return xmp_replacements(code_replacement_sets, detail);
}

// Gathers the details of all members of the pair, since they share one sidecar. A member without
// an entry in photo_details contributes an empty detail.
std::optional<XmpFields> Workspace::_xmp_local_fields(const QString& sidecar) const
{
    QList<PhotoDetail> details;
    for (const QString& member : _xmp_pair_members.members(sidecar))
        details.append(photo_details.value(file_name_of(member)));
    return xmp_local_fields(details, [this](const PhotoDetail& detail) { return _xmp_replacements(detail); });
}

// Joins the named faces of the members in member order, without removing duplicates between them.
// Without face sets there is nothing to match against and the list stays empty.
QList<XmpFaceRegion> Workspace::_xmp_face_regions(const QStringList& members) const
{
    QList<XmpFaceRegion> regions;
    if (face_sets.isEmpty())
        return regions;
    for (const QString& member : members)
        regions += named_face_regions(photo_details.value(file_name_of(member)), face_sets, FACE_SAME_PERSON_THRESHOLD);
    return regions;
}

// xmp_states is keyed by bare file name, so a sidecar of the same name in another folder would hit
// the wrong record. Callers ask here before they touch a record for a write that may outlive a
// folder change.
bool Workspace::_xmp_in_shown_folder(const QString& sidecar) const
{
    return !cloud_account_id && QDir::cleanPath(QFileInfo(sidecar).path()) == QDir::cleanPath(current_dir);
}

// --- Writes ---

void Workspace::_queue_xmp(const MediaValue& photo)
{
    const auto* path = std::get_if<QString>(&photo);
    if (closing || !path || !is_supported_image(photo))
        return;
    const QString sidecar = sidecar_path(*path);
    // If the pair table does not list this photo under its sidecar, the photo is written as a pair
    // of one.
    QStringList members = _xmp_pair_members.members(sidecar);
    if (!members.contains(*path))
        members = { *path };
    QList<PhotoDetail> details;
    for (const QString& member : std::as_const(members))
        details.append(photo_details.value(file_name_of(member)));
    const std::optional<XmpFields> fields
        = xmp_local_fields(details, [this](const PhotoDetail& detail) { return _xmp_replacements(detail); });
    const QList<XmpFaceRegion> regions = _xmp_face_regions(members);
    // A pair never marked here keeps what other programs wrote into its sidecar.
    if (!fields && regions.isEmpty())
        return;
    // The payload may hold regions alone. The fields then stay an invalid QVariant, which tells
    // the write task that the tab has no marks to offer.
    XmpPayload payload;
    payload.fields = fields ? QVariant(fields->to_dict()) : QVariant();
    payload.regions = regions;
    // This is the digest of the sidecar as the tab last knew it. _start_xmp_write replaces it with
    // a later one if the record has moved on by then.
    payload.digest = digest_of(xmp_states.value(file_name_of(sidecar)));
    // The insert overwrites a payload still waiting for this sidecar. Three changes made during a
    // running write thus lead to one further write, carrying the last state.
    _xmp_pending.insert(sidecar, payload);
    if (!_xmp_running.contains(sidecar))
        _start_xmp_write(sidecar);
}

// Submits the waiting payload of one sidecar. The caller must make sure that no write of it is
// running: _queue_xmp checks _xmp_running, and _on_xmp_written removes the entry first.
void Workspace::_start_xmp_write(const QString& sidecar)
{
    const auto pending = _xmp_pending.find(sidecar);
    if (closing || pending == _xmp_pending.end())
        return;
    // The payload is copied out before the erase, which invalidates the iterator.
    XmpPayload payload = pending.value();
    _xmp_pending.erase(pending);
    // The digest as it stands now: after a write of ours it is that write's, so a second change
    // queued while the first ran is not refused for the first one's bytes.
    if (_xmp_in_shown_folder(sidecar) && cache_ready) {
        const auto record = xmp_states.constFind(file_name_of(sidecar));
        if (record != xmp_states.cend())
            payload.digest = digest_of(*record);
    }
    Future<XmpWriteResult> future;
    try {
        future = pools.xmp_executor->submit([sidecar, payload] {
            return write_xmp_task(sidecar, payload.fields, payload.regions, payload.digest);
        });
    } catch (const ExecutorShutdownError&) {
        return;
    }
    // Both entries are made after a successful submit and before the callback is attached. A
    // refused submit leaves no sidecar marked as running, and _on_xmp_written finds what it has to
    // remove.
    _xmp_running.insert(sidecar);
    _xmp_futures.insert(sidecar, future);
    // The callback holds the shared link and not the tab, and it hands the result over as a bridge
    // signal. The tab's tables are changed in _on_xmp_written, not here.
    future.add_done_callback([link = link, sidecar](const Future<XmpWriteResult>& done) {
        if (link->closing)
            return;
        const TaskFuture result = task_future(done);
        link->emit_on_bridge([&](DecodeBridge& b) { emit b.xmpWritten(sidecar, result); });
    });
}

// Ends one write: it frees the sidecar, stores what was written as the new agreed state or handles
// the failure, and then starts the payload that arrived meanwhile.
void Workspace::_on_xmp_written(const QString& sidecar, const Future<QVariant>& future)
{
    _xmp_running.remove(sidecar);
    // A stored future that is not done cannot be the one reported here, so it stays listed for
    // _release_xmp_writes.
    if (const auto stored = _xmp_futures.constFind(sidecar); stored != _xmp_futures.cend() && stored->done())
        _xmp_futures.remove(sidecar);
    if (closing)
        return;
    const QString name = file_name_of(sidecar);
    try {
        // result() throws again what the task threw, and the handlers below sort the cases.
        const XmpWriteResult result = qvariant_cast<XmpWriteResult>(future.result());
        if (_xmp_in_shown_folder(sidecar) && folder_cache && cache_ready) {
            // The written fields become the base that later local changes are compared with.
            // Without a digest the size and time are stored as 0, so the record does not describe
            // a file.
            xmp_states.insert(name,
                QVariantMap {
                    { QStringLiteral("size"), result.digest ? result.size : 0 },
                    { QStringLiteral("mtime_ns"), result.digest ? result.mtime_ns : 0 },
                    { QStringLiteral("digest"), nullable_digest(result.digest) },
                    { QStringLiteral("base_fields"), result.fields.to_dict() },
                    { QStringLiteral("status"), QLatin1String(XMP_SYNCHRONIZED) },
                    { QStringLiteral("conflicts"), QVariantList() },
                    { QStringLiteral("error"), QString() },
                });
            _persist_xmp_state(name);
            _update_xmp_button();
        }
    } catch (const CancelledError&) {
        // Leaves without starting a waiting payload. _release_xmp_writes cancels writes after it
        // has emptied the pending table, and nothing should start again from here.
        return;
    } catch (const XmpChangedError&) {
        // Someone else changed the file: read it again (the tab's values win), then write again.
        _xmp_retry_after_change.insert(sidecar);
        // Only this sidecar is scanned. _on_xmp_scanned then queues the write again from
        // _xmp_retry_after_change, unless the file turns out to be unreadable.
        _scan_xmp_changes(true, QLatin1String(XMP_PRIORITY_LOCAL), { sidecar });
    } catch (const std::exception& error) {
        // Any other failure is reported and, for the shown folder, kept as the record's error
        // status. The write is not repeated by itself; only a payload that was already waiting
        // still starts below.
        const QString text = QStringLiteral("XMP: ") + QString::fromUtf8(error.what());
        emit bridge->failed(MediaValue(sidecar), text);
        if (_xmp_in_shown_folder(sidecar))
            _store_xmp_status(sidecar, QLatin1String(XMP_ERROR), QString::fromUtf8(error.what()));
    }
    if (_xmp_pending.contains(sidecar))
        _start_xmp_write(sidecar);
}

// Queues many photos with one entry per sidecar, so two photos that share a sidecar cause one
// write. The actual work is left to _drain_xmp_bulk_queue, which keeps a large folder from being
// processed in one go.
void Workspace::_queue_xmp_paths(const QList<MediaValue>& photos)
{
    _rebuild_xmp_pairs();
    for (const MediaValue& photo : photos) {
        const auto* path = std::get_if<QString>(&photo);
        if (!path)
            continue;
        const QString sidecar = sidecar_path(*path);
        if (_xmp_bulk_queued.contains(sidecar))
            continue;
        const QStringList members = _xmp_pair_members.members(sidecar);
        // One member is enough to stand for the pair, because _queue_xmp collects the others
        // itself.
        _xmp_bulk_queue.push_back(members.isEmpty() ? *path : members.first());
        _xmp_bulk_queued.insert(sidecar);
    }
    if (!_xmp_bulk_queue.empty() && xmp_bulk_timer && !xmp_bulk_timer->isActive())
        xmp_bulk_timer->start(0);
}

void Workspace::_drain_xmp_bulk_queue()
{
    if (closing) {
        _xmp_bulk_queue.clear();
        _xmp_bulk_queued.clear();
        return;
    }
    for (int taken = 0; taken < XMP_BULK_BATCH && !_xmp_bulk_queue.empty(); ++taken) {
        const QString photo = _xmp_bulk_queue.front();
        _xmp_bulk_queue.pop_front();
        // The sidecar leaves the set together with its queue entry. If it stayed, _queue_xmp_paths
        // would skip every later request for it.
        _xmp_bulk_queued.remove(sidecar_path(photo));
        _queue_xmp(MediaValue(photo));
    }
    if (!_xmp_bulk_queue.empty())
        xmp_bulk_timer->start(0);
}

// Forgets everything still waiting for the photo's sidecar: the payload, the retry and the bulk
// entry. A write already handed to the executor is not stopped.
void Workspace::_drop_xmp_writes_of(const QString& photo)
{
    const QString sidecar = sidecar_path(photo);
    _xmp_pending.remove(sidecar);
    _xmp_retry_after_change.remove(sidecar);
    // The queue may hold another member of the pair than this photo, so entries are compared by
    // sidecar and not by path. The search is skipped when the set shows that nothing is queued.
    if (_xmp_bulk_queued.remove(sidecar))
        std::erase_if(_xmp_bulk_queue, [&sidecar](const QString& queued) { return sidecar_path(queued) == sidecar; });
}

// Empties the pending table first, so that no finished write starts another one, then cancels what
// has not begun. The caller gets the futures that could be neither cancelled nor found done, which
// are the writes still in progress.
std::vector<Future<XmpWriteResult>> Workspace::_release_xmp_writes()
{
    _xmp_pending.clear();
    std::vector<Future<XmpWriteResult>> running;
    for (Future<XmpWriteResult> future : std::as_const(_xmp_futures))
        if (!future.cancel() && !future.done())
            running.push_back(future);
    return running;
}

// --- Scans ---

void Workspace::_scan_xmp_changes(bool full_hash, const QString& priority, const QStringList& only)
{
    // Sidecars are scanned for local folders only, and only once the cache is loaded, because the
    // known stamps and digests come from its records.
    if (closing || !cache_ready || cloud_account_id)
        return;
    // Only one scan runs at a time. Requests made meanwhile are merged into one rescan: a full
    // hash wanted once stays wanted, and the last non-empty priority wins.
    if (_xmp_scan_running) {
        if (!_xmp_rescan_requested)
            _xmp_rescan_all = false;
        _xmp_rescan_requested = true;
        _xmp_full_hash_requested = _xmp_full_hash_requested || full_hash;
        if (!priority.isEmpty())
            _xmp_rescan_priority = priority;
        // An empty list means the whole folder and outweighs any named sidecars. A request for one
        // sidecar followed by one without a list gives a rescan of everything.
        if (only.isEmpty())
            _xmp_rescan_all = true;
        for (const QString& sidecar : only)
            if (!_xmp_rescan_only.contains(sidecar))
                _xmp_rescan_only.append(sidecar);
        return;
    }
    _rebuild_xmp_pairs();
    if (_xmp_pair_members.isEmpty())
        return;
    QStringList sidecars = _xmp_pair_members.sidecars();
    // Names that are not in the pair table drop out here. Even if none remain the scan is
    // submitted, so the steps that wait for its end still run.
    if (!only.isEmpty())
        sidecars.removeIf([&only](const QString& sidecar) { return !only.contains(sidecar); });
    QHash<QString, XmpKnownFile> known;
    for (auto record = xmp_states.cbegin(); record != xmp_states.cend(); ++record)
        known.insert(record.key(),
            { record->value(QStringLiteral("size")).toLongLong(), record->value(QStringLiteral("mtime_ns")).toLongLong(),
                digest_of(*record) });
    // Lists the sidecars with at least one member marked in this tab. _merge_xmp_snapshot can only
    // discover marks that never reached a file if the scan returns a reading for it.
    QSet<QString> must_report;
    for (const QString& sidecar : std::as_const(sidecars))
        for (const QString& member : _xmp_pair_members.members(sidecar))
            if (edit_stamp(photo_details.value(file_name_of(member))) != 0) {
                must_report.insert(file_name_of(sidecar));
                break;
            }
    // Identifies the folder load this scan belongs to. If the number has changed when the result
    // arrives, the result is dropped.
    const int generation = cache_load_generation;
    // Taken before the task is submitted, so that any mark set while it runs has a later stamp.
    // With a request at 100, a mark stamped 120 counts as newer than the reading.
    const qint64 requested_ns = mark_edit_stamp();
    Future<XmpScanResults> future;
    try {
        // The task gets copies of the tables, so the tab may go on changing its own while the scan
        // runs.
        future = pools.xmp_executor->submit(
            [sidecars, known, must_report, full_hash] { return scan_xmp_task(sidecars, known, must_report, full_hash); });
    } catch (const ExecutorShutdownError&) {
        return;
    }
    // Set only after the submit succeeded. Set earlier, a refused submit would leave the flag on
    // and turn every later scan into a mere rescan request.
    _xmp_scan_running = true;
    _xmp_scan_requested_ns = requested_ns;
    future.add_done_callback([link = link, generation, full_hash, priority](const Future<XmpScanResults>& done) {
        if (link->closing)
            return;
        const TaskFuture result = task_future(done);
        link->emit_on_bridge([&](DecodeBridge& b) {
            emit b.xmpScanned(generation, full_hash, priority.isEmpty() ? QVariant() : QVariant(priority), result);
        });
    });
}

// Merges the readings, refreshes the view and then does the work that waited for the scan. The
// order matters: a requested rescan comes first and returns, so writes are queued only after the
// last reading is in.
void Workspace::_on_xmp_scanned(int generation, const QVariant& priority, const Future<QVariant>& future)
{
    // A late result of an earlier folder load must not clear the flag, which may by now belong to
    // the scan of the current one.
    if (generation == cache_load_generation)
        _xmp_scan_running = false;
    if (closing || generation != cache_load_generation)
        return;
    // Stays empty if the scan failed. The failure is reported, nothing is merged, and the waiting
    // steps below still run.
    XmpScanResults results;
    try {
        results = qvariant_cast<XmpScanResults>(future.result());
    } catch (const std::exception& error) {
        emit bridge->failed(MediaValue(current_dir), QStringLiteral("XMP: ") + QString::fromUtf8(error.what()));
    }
    QSet<QString> changed;
    // A waiting "local" rescan reads these sidecars again; taking them in now would undo the tab's values.
    if (!(_xmp_rescan_requested && _xmp_rescan_priority == QLatin1String(XMP_PRIORITY_LOCAL))) {
        const QString given = priority.isNull() ? QString() : priority.toString();
        for (const XmpScanResult& result : std::as_const(results)) {
            if (!result.read) {
                _store_xmp_status(result.sidecar, QLatin1String(XMP_ERROR), result.error,
                    FileStamp { result.size, result.mtime_ns });
                // Never written while it cannot be read: no loop of refused writes.
                _xmp_retry_after_change.remove(result.sidecar);
            } else
                changed.unite(_merge_xmp_snapshot(*result.read, given));
        }
    }
    // Refreshed once after the whole batch, because _merge_xmp_snapshot does not update the button
    // itself.
    _update_xmp_button();
    if (_xmp_change_requires_view_rebuild(changed))
        _apply_view();
    else if (!changed.isEmpty())
        if (const auto shown = _full_view_photo())
            _refresh_full_view_navigation(*shown);

    // The request is copied and cleared before the new scan starts. Left in place, it would
    // trigger yet another scan when that one ends, and so on without end.
    if (_xmp_rescan_requested) {
        const bool full = _xmp_full_hash_requested;
        const QString next = _xmp_rescan_priority;
        const QStringList only = _xmp_rescan_all ? QStringList() : _xmp_rescan_only;
        _xmp_rescan_requested = false;
        _xmp_full_hash_requested = false;
        _xmp_rescan_priority.clear();
        _xmp_rescan_only.clear();
        _xmp_rescan_all = false;
        _scan_xmp_changes(full, next, only);
        return;
    }
    // Both flags are cleared before their work is done, so each request is served by one scan.
    if (_xmp_write_owed_after_scan) {
        _xmp_write_owed_after_scan = false;
        _queue_owed_xmp_writes();
    }
    if (_xmp_queue_all_after_scan) {
        _xmp_queue_all_after_scan = false;
        QList<MediaValue> images;
        for (const QString& path : std::as_const(all_paths))
            if (folder.scan.is_file(path) && is_supported_image(MediaValue(path)))
                images.append(MediaValue(path));
        _queue_xmp_paths(images);
    }
    // These are sidecars whose write was refused because the file had changed. They have now been
    // read, so the write can go ahead with the fresh digest. A sidecar without members in the pair
    // table is dropped.
    if (!_xmp_retry_after_change.isEmpty()) {
        QList<MediaValue> retried;
        for (const QString& sidecar : std::as_const(_xmp_retry_after_change)) {
            const QStringList members = _xmp_pair_members.members(sidecar);
            if (!members.isEmpty())
                retried.append(MediaValue(members.first()));
        }
        _xmp_retry_after_change.clear();
        _queue_xmp_paths(retried);
    }
}

// Decides between the tab and one reading, applies the result and stores the new record. It
// returns the names of the fields that changed in the tab, from which the caller decides how much
// of the view to refresh.
QSet<QString> Workspace::_merge_xmp_snapshot(const XmpReadResult& read, const QString& priority)
{
    const QString sidecar = sidecar_path(read.path);
    const QString name = file_name_of(sidecar);
    const auto record = xmp_states.constFind(name);
    const QStringList members = _xmp_pair_members.members(sidecar);
    // One marked member makes the whole pair count as marked here.
    const bool explicit_pair = std::any_of(members.cbegin(), members.cend(),
        [this](const QString& member) { return edit_stamp(photo_details.value(file_name_of(member))) != 0; });
    QString effective = priority;
    // A mark set while the scan ran is newer than what it read: the tab's values win.
    const bool marked_since_scan = std::any_of(members.cbegin(), members.cend(), [this](const QString& member) {
        return edit_stamp(photo_details.value(file_name_of(member))) > _xmp_scan_requested_ns;
    });
    if (marked_since_scan && read.exists)
        effective = QLatin1String(XMP_PRIORITY_LOCAL);
    // With automatic export on, marks of the tab that never reached the sidecar (a write that a
    // crash cut off) win over what the sidecar holds.
    if (effective.isEmpty() && read.exists && explicit_pair && _xmp_auto_enabled()) {
        const std::optional<XmpFields> local = _xmp_local_fields(sidecar);
        const XmpFields base = record != xmp_states.cend()
            ? XmpFields::from_dict(record->value(QStringLiteral("base_fields")))
            : XmpFields();
        // The tab wins only if its values differ from both the base and the file. With base rating
        // 3, file 3 and tab 4 the tab's 4 was never written and wins; with tab 3 and file 5 the
        // change came from outside.
        if (local && *local != base && *local != read.fields)
            effective = QLatin1String(XMP_PRIORITY_LOCAL);
    }
    // After an error any reading is news: the error goes, with the file when it was deleted.
    const bool agreed = record != xmp_states.cend()
        && record->value(QStringLiteral("status")).toString() != QLatin1String(XMP_ERROR);
    // Without a record, or after an error, no digest is passed and the merge treats the pair as
    // not yet agreed.
    std::optional<XmpMergeDecision> decision
        = merge_xmp_snapshot(agreed ? digest_of(*record) : std::nullopt, agreed, read, effective, explicit_pair);
    if (!decision)
        return {};
    // A pair never marked here has nothing of the tab's to write.
    if (!explicit_pair && decision->status == QLatin1String(XMP_LOCAL_CHANGES))
        decision->status = QLatin1String(XMP_SYNCHRONIZED);
    QSet<QString> changed;
    if (decision->apply_to_tab)
        changed = _apply_xmp_fields_to_pair(sidecar, read.fields);
    // The record describes the file just read, while the base fields are those the merge decision
    // chose.
    xmp_states.insert(name,
        QVariantMap {
            { QStringLiteral("size"), read.size },
            { QStringLiteral("mtime_ns"), read.mtime_ns },
            { QStringLiteral("digest"), nullable_digest(read.digest) },
            { QStringLiteral("base_fields"), decision->base_fields.to_dict() },
            { QStringLiteral("status"), decision->status },
            { QStringLiteral("conflicts"), QVariantList() },
            { QStringLiteral("error"), QString() },
        });
    _persist_xmp_state(name);
    // This has to follow the insert above: _queue_xmp takes the expected digest from the record,
    // and an older one would no longer match the file.
    if (decision->status == QLatin1String(XMP_LOCAL_CHANGES) && _xmp_auto_enabled() && !members.isEmpty())
        _queue_xmp(MediaValue(members.first()));
    return changed;
}

// Copies the sidecar's values into every member and into each place that holds its own copy: the
// grid item, the cache row, the full view and the mark bar.
QSet<QString> Workspace::_apply_xmp_fields_to_pair(const QString& sidecar, const XmpFields& fields)
{
    QSet<QString> changed;
    bool repaint = false;
    for (const QString& member : _xmp_pair_members.members(sidecar)) {
        const QString name = file_name_of(member);
        // Creates the entry if the member has no details yet.
        PhotoDetail& detail = photo_details[name];
        const QStringList differing = differing_xmp_fields(detail, fields);
        // A member that already agrees but has no stamp is still processed, so that it gets one.
        if (differing.isEmpty() && detail.contains(QLatin1String(MARK_EDIT_STAMP)))
            continue;
        for (const QString& field : differing)
            changed.insert(field);
        // Another program's values on a photo the user never marked here stay theirs.
        const bool imported = edit_stamp(detail) == 0;
        const QVariant rating = fields.rating ? QVariant(*fields.rating) : QVariant();
        detail.insert(QStringLiteral("rating"), rating);
        detail.insert(QStringLiteral("color_label"), fields.color_label);
        detail.insert(QStringLiteral("comment"), fields.comment);
        detail.insert(QStringLiteral("keywords"), fields.keywords);
        // An unstamped photo gets 1, the lowest stamp that is not zero; an existing 500 stays 500.
        // Values from a file thus never look newer than the user's own mark.
        detail.insert(QLatin1String(MARK_EDIT_STAMP),
            std::max<qint64>(detail.value(QLatin1String(MARK_EDIT_STAMP)).toLongLong(), 1));
        if (imported)
            detail.insert(QLatin1String(MARK_IMPORTED), true);
        if (const auto item = items_by_path.find(MediaValue(member)); item != items_by_path.end()) {
            item->second->setData(DETAIL_ROLE, detail);
            repaint = true;
        }
        if (folder_cache && cache_ready)
            queue_xmp_selection_write(name,
                QVariantMap {
                    { QStringLiteral("name"), name },
                    { QStringLiteral("rating"), rating },
                    { QStringLiteral("color_label"), fields.color_label },
                    { QStringLiteral("comment"), fields.comment },
                    { QStringLiteral("keywords"), QVariant(fields.keywords).toList() },
                    { QStringLiteral("imported"), imported },
                    { QStringLiteral("updated_ns"), mark_edit_stamp() },
                });
    }
    if (repaint && grid)
        grid->viewport()->update();
    if (const auto shown = _full_view_photo(); shown && std::holds_alternative<QString>(*shown)
        && sidecar_path(std::get<QString>(*shown)) == sidecar)
        full_view->set_metadata(photo_details.value(media_name(*shown)), { *shown });
    if (meta_bar) {
        // The bar is refreshed only for a single selected photo of this pair. With several
        // selected it is left as it is.
        const QList<MediaValue> selected = _selected_paths();
        if (selected.size() == 1 && std::holds_alternative<QString>(selected.first())
            && sidecar_path(std::get<QString>(selected.first())) == sidecar)
            meta_bar->set_metadata(photo_details.value(media_name(selected.first())), selected);
    }
    return changed;
}

// A rebuild is needed only if a changed field feeds an active filter, the sorting or the search. A
// new rating under a sort by another field and without a rating filter changes no order and no
// selection, and keywords alone never cause a rebuild.
bool Workspace::_xmp_change_requires_view_rebuild(const QSet<QString>& changed) const
{
    const auto has_value = [](const QComboBox* combo) {
        const QVariant data = combo ? combo->currentData() : QVariant();
        return data.isValid() && !data.isNull();
    };
    if (changed.contains(QStringLiteral("rating"))
        && (has_value(rating_filter) || (sort_combo && sort_combo->currentData().toString() == QLatin1String("rating"))))
        return true;
    if (changed.contains(QStringLiteral("color_label")) && color_filter && color_filter->currentIndex() > 0)
        return true;
    return changed.contains(QStringLiteral("comment")) && search_edit && !search_edit->text().trimmed().isEmpty();
}

// --- Records ---

void Workspace::_store_xmp_status(
    const QString& sidecar, const QString& status, const QString& error, const std::optional<FileStamp>& unreadable)
{
    const QString name = file_name_of(sidecar);
    // Creates the record if there is none. The defaults below complete it, so that later scans and
    // merges find the usual keys.
    QVariantMap& record = xmp_states[name];
    if (!record.contains(QStringLiteral("size"))) {
        record.insert(QStringLiteral("size"), 0);
        record.insert(QStringLiteral("mtime_ns"), 0);
        record.insert(QStringLiteral("digest"), QVariant());
        record.insert(QStringLiteral("base_fields"), XmpFields().to_dict());
        record.insert(QStringLiteral("conflicts"), QVariantList());
    }
    // A file that cannot be read is not read again until it changes: a hostile one costs once.
    if (unreadable && unreadable->size > 0) {
        record.insert(QStringLiteral("size"), unreadable->size);
        record.insert(QStringLiteral("mtime_ns"), unreadable->mtime_ns);
    }
    record.insert(QStringLiteral("status"), status);
    record.insert(QStringLiteral("error"), status == QLatin1String(XMP_ERROR) ? error : QString());
    _persist_xmp_state(name);
    _update_xmp_button();
}

// Queues a copy of the record for the folder cache. The added name and the default status go into
// the row only and not into xmp_states.
void Workspace::_persist_xmp_state(const QString& sidecar_name)
{
    if (!folder_cache || !cache_ready)
        return;
    QVariantMap row = xmp_states.value(sidecar_name);
    row.insert(QStringLiteral("sidecar_name"), sidecar_name);
    if (row.value(QStringLiteral("status")).toString().isEmpty())
        row.insert(QStringLiteral("status"), QLatin1String(XMP_SYNCHRONIZED));
    queue_xmp_state_write(sidecar_name, row);
}

// Clears what belongs to the folder being left. The pending, running and future tables are kept,
// so writes already requested for it can still finish.
void Workspace::_reset_xmp_folder_state()
{
    _xmp_pair_members.clear();
    _xmp_retry_after_change.clear();
    // The old scan task may still be running. Its result is ignored only because its generation no
    // longer matches, so cache_load_generation has to move on with the folder.
    _xmp_scan_running = false;
    _xmp_rescan_requested = false;
    _xmp_full_hash_requested = false;
    _xmp_rescan_priority.clear();
    _xmp_rescan_only.clear();
    _xmp_rescan_all = false;
    _xmp_queue_all_after_scan = false;
    _xmp_write_owed_after_scan = false;
    _xmp_bulk_queue.clear();
    _xmp_bulk_queued.clear();
    if (xmp_bulk_timer)
        xmp_bulk_timer->stop();
}

void Workspace::_xmp_cache_loaded()
{
    // The scan below builds the pairs itself (a whole folder's paths: 30 ms at 10,000 photos),
    // unless one is running already and only notes a rescan.
    if (_xmp_scan_running || cloud_account_id)
        _rebuild_xmp_pairs();
    if (_xmp_export_after_cache_load) {
        _xmp_export_after_cache_load = false;
        if (_xmp_auto_enabled())
            _xmp_queue_all_after_scan = true;
    }
    // Set before the scan is requested, since _on_xmp_scanned is what consumes it.
    _xmp_write_owed_after_scan = true;
    _scan_xmp_changes();
    _update_xmp_button();
}

// Finds marks that differ from the last agreed fields, for instance rating 4 against a base of 3,
// and queues their pairs. Sidecars with a write waiting or running are already served, and those
// in error are left alone.
void Workspace::_queue_owed_xmp_writes()
{
    if (!_xmp_auto_enabled())
        return;
    QList<MediaValue> owed;
    for (const QString& sidecar : _xmp_pair_members.sidecars()) {
        if (_xmp_pending.contains(sidecar) || _xmp_running.contains(sidecar))
            continue;
        const QVariantMap record = xmp_states.value(file_name_of(sidecar));
        if (record.value(QStringLiteral("status")).toString() == QLatin1String(XMP_ERROR))
            continue;
        const std::optional<XmpFields> local = _xmp_local_fields(sidecar);
        if (local && *local != XmpFields::from_dict(record.value(QStringLiteral("base_fields"))))
            owed.append(MediaValue(_xmp_pair_members.members(sidecar).first()));
    }
    _queue_xmp_paths(owed);
}

// --- Button and popup ---

void Workspace::_update_xmp_button()
{
    if (!xmp_button)
        return;
    int errors = 0;
    int local = 0;
    // Errors take precedence: two of them give "XMP · 2". Local changes appear in the tooltip
    // alone, and only when there is no error.
    for (const QVariantMap& record : std::as_const(xmp_states)) {
        const QString status = record.value(QStringLiteral("status")).toString();
        errors += status == QLatin1String(XMP_ERROR);
        local += status == QLatin1String(XMP_LOCAL_CHANGES);
    }
    if (errors > 0) {
        xmp_button->setText(QStringLiteral("XMP \u00b7 %1").arg(errors));
        xmp_button->setToolTip(gettext("XMP: ошибок {n}").replace(QLatin1String("{n}"), QString::number(errors)));
    } else {
        xmp_button->setText(QStringLiteral("XMP"));
        xmp_button->setToolTip(local > 0
                ? gettext("XMP: локальных изменений {n}").replace(QLatin1String("{n}"), QString::number(local))
                : gettext("XMP синхронизирован"));
    }
}

// Switching on scans with the tab's values preferred and then queues every image. Switching off
// only stores the setting and withdraws no write already queued.
void Workspace::_set_xmp_auto_export(bool enabled)
{
    settings->setValue(QLatin1String(XMP_AUTO_EXPORT_KEY), enabled);
    settings->sync();
    if (enabled) {
        _xmp_queue_all_after_scan = true;
        _scan_xmp_changes(false, QLatin1String(XMP_PRIORITY_LOCAL));
    }
}

void Workspace::_handle_xmp_button()
{
    if (closing || !xmp_button || cloud_account_id)
        return;
    // The menu lives on the stack, which works because exec blocks until it closes. The
    // connections below use it as context and so end with it.
    QMenu menu(this);
    QVBoxLayout* layout = toolbar_popup(menu, QStringLiteral("XMP"));
    QWidget* content = layout->parentWidget();
    auto* automatic = new SettingsCheckBox(gettext("Автоматически синхронизировать XMP"), content);
    automatic->setObjectName("xmpAutoExport");
    automatic->setChecked(_xmp_auto_enabled());
    layout->addWidget(automatic);
    const auto utility = [&](const QString& text, const char* icon, const char* object) {
        auto* button = new QPushButton(text, content);
        button->setObjectName("toolbarPopupUtilityButton");
        button->setProperty("xmpCommand", QLatin1String(object));
        button->setIcon(fomantic_icon(QLatin1String(icon), 15, QStringLiteral("#d6d6d6")));
        button->setIconSize(QSize(15, 15));
        layout->addWidget(button);
        return button;
    };
    QPushButton* write = utility(gettext("Записать XMP"), "upload", "write");
    QPushButton* read = utility(gettext("Прочитать XMP"), "download", "read");
    // The manual commands are available only while automatic synchronisation is off and the folder
    // cache is ready.
    const auto enable = [this, write, read](bool automatic_on) {
        const bool manual = !automatic_on && cache_ready && folder_cache;
        write->setEnabled(manual);
        read->setEnabled(manual);
    };
    enable(automatic->isChecked());
    // Connected after the initial setChecked, otherwise merely opening the popup would store the
    // setting and start an export.
    connect(automatic, &QCheckBox::toggled, &menu, [this, enable](bool checked) {
        _set_xmp_auto_export(checked);
        enable(checked);
    });
    connect(write, &QPushButton::clicked, &menu, [this, &menu] {
        menu.close();
        _queue_all_xmp_after_refresh();
    });
    connect(read, &QPushButton::clicked, &menu, [this, &menu] {
        menu.close();
        _read_xmp_manually();
    });
    finish_toolbar_popup(menu, layout);
    // A set hook receives the finished menu instead of having it shown. It must not keep the
    // reference, as the menu is destroyed on return.
    if (xmp_menu_hook) {
        xmp_menu_hook(menu);
        return;
    }
    menu.exec(xmp_button->mapToGlobal(xmp_button->rect().bottomLeft()));
}

// Asks for the files' values to win. A mark set after the scan was requested still beats them in
// _merge_xmp_snapshot.
void Workspace::_read_xmp_manually()
{
    _scan_xmp_changes(true, QLatin1String(XMP_PRIORITY_EXTERNAL));
}

// The flag is set first and the writes follow the scan, so each one starts from the digest just
// read.
void Workspace::_queue_all_xmp_after_refresh()
{
    _xmp_queue_all_after_scan = true;
    _scan_xmp_changes(false, QLatin1String(XMP_PRIORITY_LOCAL));
}

} // namespace tsm
