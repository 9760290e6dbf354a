#pragma once

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

// Work on the cache root as a whole: the start-up sweep, relocation after a folder rename or move,
// pruning and removal of one folder's database, the root's size and clearing.
//
// Thread contract: no state, no lock; each call opens and closes its own connections and may run
// on any background thread beside open FolderCache instances of the same databases. An empty root
// means cache_root().
namespace tsm {

struct FolderCacheSweep {
    int removed = 0;
    int optimized = 0;
    int skipped = 0;
};

// Removes the databases of folders that are really gone (the folder is missing but its parent
// folder is there and not empty), so a drive, card or share that is not connected keeps its
// caches; compacts the databases that hold derived rows of vanished files; deletes damaged
// databases kept aside more than 30 days ago.
FolderCacheSweep maintain_folder_caches(const QString& root = {});

// Moves the databases of old_folder and of every cached folder below it to the names of their new
// paths; returns how many moved. Throws FolderCacheError when a file cannot be moved.
int relocate_folder_caches(const QString& old_folder, const QString& new_folder, const QString& root = {});

// Forgets derived rows of files no longer in the folder, then compacts the database.
void prune_folder_cache(const QString& folder, const QString& root = {});

// Forgets every row (marks included) of files the user deleted from the folder; the derived rows
// of other absent files go too. Does nothing when the folder has no database.
void forget_folder_cache_names(
    const QString& folder, const QStringList& deleted_names, const QString& root = {});

// Carries the rows of photos moved to another folder (marks, annotations, previews, EXIF records,
// embeddings, faces) from the source folder's database into the target's under their new names
// (old name -> new name), and removes them at the source. Does nothing when the source folder has
// no database. Throws on a database failure.
void move_photo_cache_rows(const QString& source_folder, const QString& target_folder,
    const QHash<QString, QString>& renames, const QString& root = {});

// Deletes one folder's database with its "-wal" and "-shm" files; missing files are fine.
void remove_folder_cache(const QString& folder, const QString& root = {});

// Total bytes of the regular files below the root; 0 when the root is not a folder.
qint64 cache_size(const QString& root = {});

// Removes the thumbnails and analysis results (previews, EXIF records, embeddings, faces) of every
// database and compacts it; marks, annotations, burst extractions, XMP states and service rows
// stay. Deletes the damaged databases kept aside. Goes on past a database that fails and then
// throws the first error.
void clear_cache(const QString& root = {});

// The names of the regular files directly in a folder (links followed). Throws FolderCacheError
// when the folder cannot be listed.
QSet<QString> live_file_names(const QString& folder);

} // namespace tsm
