#pragma once

#include "imaging/cache.h"
#include "imaging/canon_burst.h"
#include "browser/view_filters.h"

#include <QHash>
#include <QMetaType>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <unordered_set>

// The background side of opening a folder: the listing with its file stamps, the burst index of
// its CR3 rolls and the check of which photos still lack analysis results.
//
// Thread contract: plain functions of plain values, run on the tab's scan and cache-load pools.
namespace tsm {

// One folder listing: every visible subfolder and supported medium in listing order, which of them
// are folders, and (size, modification time) of each regular file. An entry that is neither a
// folder nor a regular file with a stamp is left out, so the GUI thread never has to ask the disk
// again what an entry is.
struct FolderScan {
    QStringList entries;
    QSet<QString> folders;
    QHash<QString, FileStamp> stamps;
    QStringList audio_files;  // ".ogg" and ".wav" files: the photos' voice comments
    // Sidecars (".xmp" in any letter case) and their stamps: another program may rewrite one in
    // place, which a watch of the folder's names never sees.
    QHash<QString, FileStamp> sidecar_stamps;
    QString identity;         // the folder's resolved path (resolved_folder_path)
    QString cache_identity;   // what names its folder cache (folder_identity)
    bool missing = false;     // there was no folder to list

    // Photo path to its sidecar's path, for the listed photos: made on the scan thread, since a
    // whole folder's sidecar paths cost the GUI thread about 10 ms at 10,000 photos.
    QHash<QString, QString> sidecars;

    bool is_folder(const QString& path) const { return folders.contains(path); }
    bool is_file(const QString& path) const { return stamps.contains(path); }
    // A file of the scan that is a supported photo (not a video).
    bool is_image(const QString& path) const;
    // sidecar_path of a photo, looked up for the listed ones.
    QString sidecar_of(const QString& path) const;
};

// A folder's path with "~" expanded and made absolute and clean, without asking the disk.
QString cleaned_folder_path(QString folder);
// The same with links resolved as far as the path exists: the folder's identity for settings.
// Asks the disk: never on the GUI thread.
QString resolved_folder_path(const QString& folder);

// A folder whose name begins with "." (or that the system marks hidden, where it can tell).
bool is_hidden_directory(const QString& path);

// Lists the folder; a listing that fails gives an empty scan, an entry that fails is skipped.
FolderScan scan_directory_state(const QString& directory);

// (subfolders, files) of a scan, each sorted by lower-cased name.
std::pair<QStringList, QStringList> sorted_scan_groups(const FolderScan& scan);

// A listing as a tab takes it over, made ready on the scan thread: for 10,000 photos the sort and
// the sets below cost the GUI thread tens of milliseconds, and its hand-over only moves them.
struct ListedFolder {
    FolderScan scan;
    QStringList folders;                    // sorted by lower-cased name
    QStringList files;                      // likewise
    QStringList entries;                    // folders, then files
    QList<MediaValue> media;                // the same as media values
    std::unordered_set<MediaValue> file_media;
    QSet<QString> file_names;               // what the folder cache keeps rows for
    QHash<QString, double> file_times;      // modification times in seconds
    QStringList rolls;                      // the ".cr3" files, which may hold bursts
};

// Lists the folder and makes the listing ready (scan_directory_state, then the above).
ListedFolder list_folder(const QString& directory);

// Burst indexes of the rolls among the paths (".cr3", any case) that hold more than one frame;
// a roll that cannot be indexed is skipped.
QHash<QString, BurstIndex> scan_canon_bursts(const QStringList& paths);

// What a tab keeps of its folder cache, read on the cache-load thread so that the GUI thread never
// waits on the database or its lock.
struct FolderCacheContents {
    QHash<QString, PhotoDetail> photo_details;
    QHash<QString, QVariantMap> xmp_states;
    QHash<QString, QByteArray> image_embeddings;
    bool vornelix_linked = false;  // the folder belongs to a shooting of the service
    CaptureTimes capture_times;    // of the records' dates, read here rather than by the first sort
    CameraIndex cameras;           // of the records, built here rather than by the camera filter
    QString failure;  // a read that failed once the cache was open: reported, the cache still used
};

// Opens the cache (its failure is thrown) and reads its contents; voice comments come from the
// scan's audio files. A sidecar state in conflict is handed over as not yet read, so its sidecar
// is read again.
FolderCacheContents load_cache_contents(FolderCache& cache, bool include_metadata, const QStringList& audio_files);

// The details and image embeddings read again after an analysis run, on the cache-load thread;
// voice comments come from the scan's audio files.
struct AnalysisResults {
    QHash<QString, PhotoDetail> photo_details;
    QHash<QString, QByteArray> image_embeddings;
    QHash<QString, PhotoDetail> asked;  // the tab's records when it asked, handed back untouched
};
AnalysisResults load_analysis_results(FolderCache& cache, bool include_metadata, const QStringList& audio_files);

// The tab's records after such a reload. The records read bring what the cache holds now; every
// field the tab changed after it asked (`asked`: its records then, `held`: now) stays as the tab
// has it, and so does a mark newer than its stored row. Voice comments are the tab's own (it
// follows recordings and deletions; the read only knows the folder's listing), and so are records
// the read does not have (burst frames); a record the tab dropped after it asked stays dropped.
QHash<QString, PhotoDetail> merge_reloaded_details(const QHash<QString, PhotoDetail>& held,
                                                   const QHash<QString, PhotoDetail>& asked,
                                                   QHash<QString, PhotoDetail> loaded);

// The paths among `paths` that miss image embeddings or face analysis in the folder cache.
QSet<QString> check_cached_ai(const std::shared_ptr<FolderCache>& cache, const QStringList& paths);

} // namespace tsm

Q_DECLARE_METATYPE(tsm::FolderScan)
Q_DECLARE_METATYPE(std::shared_ptr<tsm::ListedFolder>)
Q_DECLARE_METATYPE(tsm::FolderCacheContents)
Q_DECLARE_METATYPE(tsm::AnalysisResults)
