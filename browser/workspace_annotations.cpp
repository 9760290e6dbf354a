// The tab's side of annotations: a finished edit of the full view goes into the photo's record at
// once, into the folder cache as soon as it is ready, and to the service's queue of a linked
// folder. Edits the cache has not taken yet are replayed over what it loads, or written into the
// folder's own cache when the tab leaves the folder or closes first.
#include "browser/photo_grid.h"
#include "browser/workspace.h"
#include "imaging/cache.h"
#include "viewer/annotations.h"
#include "viewer/full_view.h"
#include "viewer/mark_writer.h"

#include <QDebug>

#include <utility>

namespace tsm {

namespace {

const QString ANNOTATIONS = QStringLiteral("annotations");

} // namespace

void Workspace::_connect_full_view_annotations()
{
    connect(full_view, &FullView::annotationOperation, this, &Workspace::_apply_annotation_operation);
}

void Workspace::_apply_annotation_operation(const QVariantMap& operation)
{
    if (closing || !current_path || !is_annotation_operation(operation))
        return;
    const MediaValue media = *current_path;
    const QString name = media_name(media);
    PhotoDetail& detail = photo_details[name];
    detail.insert(ANNOTATIONS, _apply_annotation_operation_to_document(detail.value(ANNOTATIONS), operation));
    // A cloud folder has no cache of ours: its edits live in this tab only.
    if (!cloud_account_id) {
        _annotation_edits_folder = current_dir;
        _pending_annotation_edits.append({ name, operation });
        _store_pending_annotation_edits();
    }
    if (_vornelix_syncer)
        _vornelix_syncer->queue_annotation(name, operation);

    const PhotoDetail shown = detail;
    if (const auto item = items_by_path.find(media); item != items_by_path.end())
        item->second->setData(DETAIL_ROLE, shown);
    full_view->set_metadata(shown, { media });
    grid->viewport()->update();
}

void Workspace::_store_pending_annotation_edits()
{
    if (!cache_ready || !folder_cache || _pending_annotation_edits.isEmpty() || !pools.cache_flush_executor)
        return;
    // The documents as the tab has them now, written on the flush thread behind the tab's other
    // writes: the GUI thread never waits on the database.
    QList<std::pair<QString, QVariant>> documents;
    QSet<QString> names;
    for (const auto& edit : std::as_const(_pending_annotation_edits))
        if (!names.contains(edit.first)) {
            names.insert(edit.first);
            documents.append({ edit.first, photo_details.value(edit.first).value(ANNOTATIONS) });
        }
    const QList<std::pair<QString, QVariantMap>> edits = std::exchange(_pending_annotation_edits, {});
    const QString folder_path = _annotation_edits_folder;
    const int generation = cache_load_generation;
    Future<void> written;
    try {
        written = pools.cache_flush_executor->submit([cache = folder_cache, documents] {
            for (const auto& [name, document] : documents)
                cache->store_photo_annotations(name, document);
        });
    } catch (const ExecutorShutdownError&) {
        _pending_annotation_edits = edits + _pending_annotation_edits;
        return;
    }
    written.add_done_callback(this, [this, edits, folder_path, generation](const Future<void>& done) {
        try {
            done.result();
            return;
        } catch (const std::exception& failure) {
            qWarning().noquote() << "Annotations not stored in the folder cache:" << failure.what();
        } catch (...) {
            qWarning().noquote() << "Annotations not stored in the folder cache";
        }
        // Replaying an edit is harmless: while the tab shows the folder the next store or the
        // folder's leaving retries; once it has left, the folder's own cache takes them now.
        if (generation == cache_load_generation && !closing) {
            _pending_annotation_edits = edits + _pending_annotation_edits;
            return;
        }
        _write_into_folder_cache(folder_path, QStringLiteral("Annotations of %1").arg(folder_path),
                                 [edits](FolderCache& cache) { store_annotation_edits(cache, edits); });
    });
}

void Workspace::_store_annotation_edits_after_load()
{
    if (_pending_annotation_edits.isEmpty())
        return;
    // The load replaced the records: the edits go over the documents it brought.
    for (const auto& [name, operation] : std::as_const(_pending_annotation_edits)) {
        PhotoDetail& detail = photo_details[name];
        detail.insert(ANNOTATIONS, _apply_annotation_operation_to_document(detail.value(ANNOTATIONS), operation));
    }
    _store_pending_annotation_edits();
}

void Workspace::_persist_annotation_edits(bool wait)
{
    if (_pending_annotation_edits.isEmpty())
        return;
    const QList<std::pair<QString, QVariantMap>> edits = std::exchange(_pending_annotation_edits, {});
    const std::optional<Future<void>> done =
        _write_into_folder_cache(_annotation_edits_folder,
                                 QStringLiteral("Annotations of %1").arg(_annotation_edits_folder),
                                 [edits](FolderCache& cache) { store_annotation_edits(cache, edits); });
    if (wait && done)
        done->result();
}

} // namespace tsm
