#pragma once

#include "imaging/cache.h"
#include "imaging/canon_burst.h"

#include <QHash>
#include <QMetaType>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>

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

    bool is_folder(const QString& path) const { return folders.contains(path); }
    bool is_file(const QString& path) const { return stamps.contains(path); }
};

// A folder whose name begins with "." (or that the system marks hidden, where it can tell).
bool is_hidden_directory(const QString& path);

// Lists the folder; a listing that fails gives an empty scan, an entry that fails is skipped.
FolderScan scan_directory_state(const QString& directory);

// (subfolders, files) of a scan, each sorted by lower-cased name.
std::pair<QStringList, QStringList> sorted_scan_groups(const FolderScan& scan);

// Burst indexes of the rolls among the paths (".cr3", any case) that hold more than one frame;
// a roll that cannot be indexed is skipped.
QHash<QString, BurstIndex> scan_canon_bursts(const QStringList& paths);

// The paths among `paths` that miss image embeddings or face analysis in the folder cache.
QSet<QString> check_cached_ai(const std::shared_ptr<FolderCache>& cache, const QStringList& paths);

} // namespace tsm

Q_DECLARE_METATYPE(tsm::FolderScan)
