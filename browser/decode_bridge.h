#pragma once

#include "browser/workspace_state.h"
#include "imaging/canon_burst.h"
#include "imaging/imaging.h"
#include "shell/executor.h"

#include <QList>
#include <QObject>
#include <QPair>
#include <QSet>
#include <QString>
#include <QVariant>
#include <QVariantMap>

namespace tsm {

// A finished background task whose result type belongs to the module that handles it; the
// handler takes its value with qvariant_cast, or its exception.
using TaskFuture = Future<QVariant>;
// EXIF records of one metadata batch: (file name, record as compact JSON text).
using MetadataRecords = QList<QPair<QString, QString>>;
using PathSet = QSet<QString>;

// A typed future seen as a TaskFuture: same outcome, value wrapped in a QVariant.
template <class T>
TaskFuture task_future(const Future<T>& future)
{
    Promise<QVariant> promise;
    future.add_done_callback([promise](const Future<T>& done) mutable {
        try {
            if constexpr (std::is_void_v<T>) {
                done.result();
                promise.set_result(QVariant());
            } else {
                promise.set_result(QVariant::fromValue(done.result()));
            }
        } catch (...) {
            promise.set_exception(std::current_exception());
        }
    });
    return promise.future();
}

// One per tab: every background result of the tab's pools reaches the GUI thread through these
// signals. The workspace connects them with Qt's automatic connection, so handlers always run on
// the GUI thread (queued when emitted elsewhere); they check the stamp before applying anything.
//
// Thread contract: created on the GUI thread; signals may be emitted from any thread.
class DecodeBridge : public QObject {
    Q_OBJECT

public:
    explicit DecodeBridge(QObject* parent = nullptr);

signals:
    // Decode scheduler: a frame and the size it was asked for; a failure of any decode, scan,
    // cache load, sidecar job or search, with the path (or path text) it concerns.
    void decoded(const tsm::DecodedImage& image, int size);
    void failed(const tsm::MediaValue& path, const QString& message);
    void schedulerFinished(const QVariant& completion);

    // Folder loading.
    void cacheLoaded(int cache_load_generation, const tsm::TaskFuture& future);
    void aiCacheChecked(int cache_load_generation, const tsm::Future<tsm::PathSet>& missing_ai_paths);
    void analysisReloaded(int cache_load_generation, const tsm::TaskFuture& future);
    void directoryScanned(const tsm::WorkspaceRequest& request, const QString& folder,
                          const tsm::TaskFuture& future);
    void burstsScanned(const tsm::WorkspaceRequest& request, const QString& folder,
                       const tsm::TaskFuture& future);
    void folderChecked(int cache_load_generation, const QString& folder, const tsm::TaskFuture& future);
    void metadataUpdated(const tsm::MetadataRecords& records);

    // Burst frames: extraction (the second value is always null) and removal of an extracted file.
    void burstMaterialized(const tsm::BurstFrame& frame, const QVariant& none, const tsm::TaskFuture& future);
    void burstRemoved(const tsm::BurstFrame& frame, const QString& extracted_path, const tsm::TaskFuture& future);

    // File operations; `dialog` is the batch-rename dialog that asked.
    void deleteProgress(int done, int total);
    void renameProgress(QObject* dialog, int done, int total);
    void renameCacheUpdating(QObject* dialog);
    void renameFinished(QObject* dialog, const QVariantMap& old_to_new_name, const tsm::TaskFuture& future);

    // Sidecars; `priority` is a media value or null.
    void xmpWritten(const QString& sidecar_path, const tsm::TaskFuture& future);
    void xmpScanned(int cache_load_generation, bool forced, const QVariant& priority, const tsm::TaskFuture& future);

    // Face search.
    void faceSearchFinished(int face_search_generation, const tsm::TaskFuture& future);

    // Cloud results, as maps with the keys named by the cloud source.
    void cloudDirectoryLoaded(const QVariantMap& result);  // account, generation, path, tree_only, items, error
    void cloudPreviewLoaded(const QVariantMap& result);    // account, generation, key, size, image, error
    void cloudVideoLoaded(const QVariantMap& result);      // account, generation, request_id, key, url, error
    void cloudOperationFinished(const QVariantMap& result); // account, error
};

} // namespace tsm

