/*
 * Maintains the per-folder cache databases under one root: sweeping stale ones, following moved
 * folders and photos, deleting, measuring and clearing. An empty root argument means the default
 * cache root. The sweep and the relocation list the database files and read from each the folder
 * it recorded, since the digest in a file name cannot be turned back into a path. Work that needs
 * the pruning or renaming rules opens a FolderCache; the rest uses plain SQLite connections or
 * file operations. Live names are listed from the folder before pruning, because derived rows of
 * absent names are dropped.
 */
#include "imaging/cache_maintenance.h"

#include "imaging/cache.h"
#include "shell/private_files.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTimeZone>

#include <exception>

namespace tsm {

namespace {

// Far shorter than CACHE_BUSY_WAIT: walking the whole root must not stall for a minute on one
// locked database. A database still locked after a second is passed over by the caller.
constexpr std::chrono::milliseconds READ_ONLY_BUSY_WAIT { 1000 };
// How long a damaged database kept aside waits for a repair before the start-up sweep reclaims it.
constexpr int DAMAGED_COPY_KEEP_DAYS = 30;

QString root_or_default(const QString& root)
{
    return root.isEmpty() ? cache_root() : root;
}

// The program's own databases: a link planted among them is never opened or followed.
QStringList database_names(const QString& root)
{
    return QDir(root).entryList(
        { QStringLiteral("*.sqlite") }, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDir::Name);
}

// The files of the damaged databases kept aside, with their "-wal" and "-shm" files.
QStringList damaged_copies(const QString& root)
{
    return QDir(root).entryList({ QStringLiteral("*.sqlite") + QLatin1String(DAMAGED_CACHE_INFIX) + QLatin1Char('*') },
        QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

// When a damaged copy was moved aside, from its name; invalid for a name that carries no time.
QDateTime damaged_copy_time(const QString& name)
{
    // For "ab.sqlite.damaged-20240102T030405678Z-wal" the text after the infix is
    // "20240102T030405678Z-wal", and cutting at the first "-" leaves "20240102T030405678Z". The
    // database and its side files therefore get the same time and expire together.
    const qsizetype infix = name.indexOf(QLatin1String(DAMAGED_CACHE_INFIX));
    // The time holds no "-": what follows one is the "-wal" or "-shm" of a database's side file.
    const QString stamp = name.mid(infix + qstrlen(DAMAGED_CACHE_INFIX)).section(QLatin1Char('-'), 0, 0);
    QDateTime time = QDateTime::fromString(stamp, QLatin1String(DAMAGED_CACHE_TIME_FORMAT));
    // The "Z" is a quoted literal in the format, so parsing yields local time. This keeps the
    // clock fields and declares them UTC; without it the age would be off by the machine's UTC
    // offset.
    time.setTimeZone(QTimeZone::utc());
    return time;
}

// Deletes damaged copies moved aside before `cutoff` (all of them when it is invalid); a copy that
// cannot be deleted is the first error, and the others are still tried.
void remove_damaged_copies(const QString& root, const QDateTime& cutoff, std::exception_ptr& first_error)
{
    for (const QString& name : damaged_copies(root)) {
        // With a cutoff, a copy whose name carries no readable time is kept, as its age is
        // unknown. Without one, the name is not parsed at all and such copies go too.
        if (cutoff.isValid()) {
            const QDateTime moved = damaged_copy_time(name);
            if (!moved.isValid() || moved >= cutoff)
                continue;
        }
        const QString file = QDir(root).filePath(name);
        // A failed removal counts as an error only if the file is still there; one that vanished
        // meanwhile is already what the caller wanted.
        if (!QFile::remove(file) && QFileInfo::exists(file) && !first_error)
            first_error = std::make_exception_ptr(FolderCacheError(QStringLiteral("Cannot delete %1").arg(file)));
    }
}

// What the root-wide walks need from one database. The names are the union over the derived
// tables, and stay empty when only the folder was asked for or none is recorded.
struct CacheInfo {
    QString folder;
    QSet<QString> derived_names;
};

// The recorded folder of a database, or an empty text when it has none.
CacheInfo read_cache_info(const QString& database, bool with_names)
{
    SqliteConnection db;
    // Read-only, so looking at a database changes none of its rows. A failure to open or query is
    // thrown, and both callers answer it by leaving that database alone.
    db.open(database, SqliteConnection::Mode::ReadOnly, READ_ONLY_BUSY_WAIT);
    CacheInfo info;
    if (!db.table_exists(QStringLiteral("cache_info")))
        return info;
    auto query = db.prepare(QStringLiteral("SELECT folder_path FROM cache_info WHERE id=1"));
    if (query.step())
        info.folder = query.text(0);
    if (info.folder.isEmpty() || !with_names)
        return info;
    // Only rows that pruning removes count: marks of absent files stay by design.
    for (const char* table : DERIVED_TABLES) {
        // An older database may lack some of these tables, and selecting from a missing one would
        // fail the whole read.
        if (!db.table_exists(QLatin1String(table)))
            continue;
        auto names = db.prepare(QStringLiteral("SELECT DISTINCT name FROM %1").arg(QLatin1String(table)));
        while (names.step())
            info.derived_names.insert(names.text(0));
    }
    return info;
}

void delete_database_files(const QString& database)
{
    for (const QString& file : database_files(database)) {
        // exists() follows links and is false for a dangling one, so the link test is needed to
        // remove that as well. The link itself is deleted, not its target.
        if (QFileInfo(file).isSymLink() || QFileInfo::exists(file)) {
            if (!QFile::remove(file) && QFileInfo::exists(file))
                throw FolderCacheError(QStringLiteral("Cannot delete %1").arg(file));
        }
    }
}

// Burst frames are cached under the roll's name plus a suffix: "A.CR3#burst-0004" is live while
// "A.CR3" is in the folder. The full name is tried first, so a real file whose name contains
// "#burst-" also counts.
bool is_live(const QString& name, const QSet<QString>& live)
{
    if (live.contains(name))
        return true;
    const qsizetype burst = name.indexOf(QLatin1String("#burst-"));
    return burst >= 0 && live.contains(name.left(burst));
}

// A folder is gone for good only when the folder that held it is still there and holds
// something: a missing or empty parent looks like a drive, card or share that is not mounted.
bool folder_really_gone(const QString& folder)
{
    // Example: for "/media/card/trip", an empty "/media/card" gives false and the cache is kept,
    // while a "/media/card" that still holds another folder gives true. A folder that is its own
    // parent, the file system root, is never reported gone.
    if (QFileInfo(folder).isDir())
        return false;
    const QFileInfo parent(QFileInfo(folder).absolutePath());
    if (!parent.isDir() || parent.absoluteFilePath() == QFileInfo(folder).absoluteFilePath())
        return false;
    return !QDir(parent.absoluteFilePath())
                .isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
}

void optimize_database(const QString& folder, const QSet<QString>& live, const QString& root)
{
    // Every write commits at once; the instance closes without a flush however this ends.
    FolderCache cache(folder, live, true, root);
    cache.prune_deleted_entries(true);
}

bool lies_within(const QString& path, const QString& folder)
{
    if (path == folder)
        return true;
    // The trailing slash makes the match stop at a path component: "/p/2023-old" starts with
    // "/p/2023" but not with "/p/2023/". A folder that already ends in a slash, such as "/", gets
    // no second one.
    const QString prefix = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    return path.startsWith(prefix);
}

// The table keeps a single row with id 1, so replacing it overwrites the former folder. Without
// this step a moved database would still name its old path, and a later sweep would judge it by
// that path.
void record_folder(const QString& database, const QString& folder)
{
    SqliteConnection db;
    db.open(database, SqliteConnection::Mode::ReadWrite, std::chrono::milliseconds(30000));
    auto statement
        = db.prepare(QStringLiteral("INSERT OR REPLACE INTO cache_info (id, folder_path) VALUES (1, ?)"));
    statement.bind(1, folder).run();
}

void clear_derived_rows(const QString& database)
{
    SqliteConnection db;
    db.open(database, SqliteConnection::Mode::ReadWrite, CACHE_BUSY_WAIT);
    // Only a file this program wrote is touched.
    if (!db.table_exists(QStringLiteral("cache_info")) && !db.table_exists(QStringLiteral("previews")))
        return;
    {
        // The inner scope ends the transaction before the VACUUM below, which SQLite refuses to
        // run inside one. All derived tables are emptied together or not at all.
        SqliteTransaction transaction(db);
        for (const char* table : DERIVED_TABLES) {
            if (db.table_exists(QLatin1String(table)))
                db.exec(QStringLiteral("DELETE FROM %1").arg(QLatin1String(table)));
        }
        transaction.commit();
    }
    db.exec("VACUUM");
    // In WAL mode the compacted pages go to the log first. The checkpoint writes them into the
    // main file and truncates the log, so the space is really given back to the disk.
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

} // namespace

// Throws instead of returning an empty set when the folder cannot be listed: callers prune against
// this set, and an empty one would make every derived row look stale.
QSet<QString> live_file_names(const QString& folder)
{
    QDir dir(folder);
    if (!dir.exists() || !dir.isReadable())
        throw FolderCacheError(QStringLiteral("Cannot list the folder %1").arg(folder));
    QSet<QString> names;
    const QFileInfoList entries = dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo& entry : entries) {
        // The System filter also lists dangling links and special files; isFile() drops them, so
        // only names that lead to a regular file count as live.
        if (entry.isFile())
            names.insert(entry.fileName());
    }
    return names;
}

// One pass over the root that carries on past a failing database. A database is deleted only when
// its folder is really gone, and compacted only when it holds stale derived names; one that is up
// to date appears in no counter.
FolderCacheSweep maintain_folder_caches(const QString& root_argument)
{
    FolderCacheSweep counts;
    const QString root = root_or_default(root_argument);
    if (!QFileInfo(root).isDir())
        return counts;
    // A copy that cannot be deleted now is tried again at the next start.
    std::exception_ptr ignored;
    remove_damaged_copies(root, QDateTime::currentDateTimeUtc().addDays(-DAMAGED_COPY_KEEP_DAYS), ignored);
    for (const QString& name : database_names(root)) {
        const QString database = QDir(root).filePath(name);
        CacheInfo info;
        try {
            info = read_cache_info(database, true);
        } catch (const std::exception&) {
            ++counts.skipped;
            continue;
        }
        // Without a recorded folder there is nothing to compare against, so the file is kept
        // rather than taken for an orphan.
        if (info.folder.isEmpty()) {
            ++counts.skipped;
            continue;
        }
        if (!QFileInfo(info.folder).isDir()) {
            // This deletion takes the user's marks with it, so an unmounted drive must not lead
            // here; a doubtful case is skipped and looked at again in the next sweep.
            if (!folder_really_gone(info.folder)) {
                ++counts.skipped;
                continue;
            }
            delete_database_files(database);
            ++counts.removed;
            continue;
        }
        try {
            const QSet<QString> live = live_file_names(info.folder);
            // Checked on the names already read, so a database with nothing to forget is spared
            // the writing open and the costly compaction.
            const bool stale = std::any_of(info.derived_names.cbegin(), info.derived_names.cend(),
                [&](const QString& cached) { return !is_live(cached, live); });
            if (!stale)
                continue;
            optimize_database(info.folder, live, root);
            ++counts.optimized;
        } catch (const std::exception&) {
            ++counts.skipped;
        }
    }
    return counts;
}

// Database file names derive from the folder's path, so a moved folder needs its file renamed and
// its recorded path rewritten, and so does each cached folder below it. Returns how many databases
// moved. A failed rename throws and leaves the moves done before it in place.
int relocate_folder_caches(const QString& old_folder, const QString& new_folder, const QString& root_argument)
{
    const QString root = root_or_default(root_argument);
    if (!QFileInfo(root).isDir())
        return 0;
    const QString old_identity = folder_identity(old_folder);
    const QString new_identity = folder_identity(new_folder);
    struct Move {
        QString database;
        QString destination_folder;
    };
    // Destinations are worked out for the whole list before the first file is renamed, so each is
    // based on the folder recorded before the relocation began.
    std::vector<Move> moves;
    for (const QString& name : database_names(root)) {
        const QString database = QDir(root).filePath(name);
        QString folder;
        try {
            folder = read_cache_info(database, false).folder;
        } catch (const SqliteError&) {
            continue;
        }
        if (folder.isEmpty() || !lies_within(folder, old_identity))
            continue;
        // Moving "/p/2023" to "/q/old" turns a recorded "/p/2023/june" into "/june" and then
        // "/q/old/june"; the folder itself leaves an empty remainder. When the old identity is
        // "/", the cut also takes the slash, which is put back here.
        QString below = folder.mid(old_identity.size());
        if (!below.isEmpty() && !below.startsWith(QLatin1Char('/')))
            below.prepend(QLatin1Char('/'));
        moves.push_back({ database, new_identity + below });
    }
    int moved = 0;
    for (const Move& move : moves) {
        const QString destination = cache_path(move.destination_folder, root);
        if (destination == move.database)
            continue;
        // QFile::rename does not overwrite, so a database already kept for the destination has to
        // go first; its rows are not merged.
        delete_database_files(destination);
        const QStringList sources = database_files(move.database);
        const QStringList targets = database_files(destination);
        // The "-wal" file moves along because it can hold commits not yet written into the main
        // file. Both lists come from database_files, so equal positions mean the same kind of
        // file.
        for (int i = 0; i < sources.size(); ++i) {
            if (QFileInfo::exists(sources[i]) && !QFile::rename(sources[i], targets[i]))
                throw FolderCacheError(QStringLiteral("Cannot move %1 to %2").arg(sources[i], targets[i]));
        }
        record_folder(destination, folder_identity(move.destination_folder));
        ++moved;
    }
    return moved;
}

void prune_folder_cache(const QString& folder, const QString& root)
{
    optimize_database(folder, live_file_names(folder), root_or_default(root));
}

void forget_folder_cache_names(
    const QString& folder, const QStringList& deleted_names, const QString& root_argument)
{
    const QString root = root_or_default(root_argument);
    // Opening a FolderCache creates a missing database, so without this check forgetting names in
    // a folder never cached would leave an empty one behind.
    if (!QFileInfo::exists(cache_path(folder, root)))
        return;
    FolderCache cache(folder, live_file_names(folder), true, root);
    cache.forget_names(deleted_names);
}

namespace {

// The per-photo tables and the column that holds the file name.
constexpr const char* PHOTO_TABLES[] = { "previews", "image_embeddings", "face_analysis", "photo_metadata",
    "photo_selection", "photo_annotations" };

QStringList table_columns(SqliteConnection& db, const QString& schema, const QString& table)
{
    QStringList columns;
    auto info = db.prepare(QStringLiteral("PRAGMA %1.table_info(%2)").arg(schema, table));
    while (info.step())
        columns.append(info.text(1));
    return columns;
}

} // namespace

void move_photo_cache_rows(const QString& source_folder, const QString& target_folder,
    const QHash<QString, QString>& renames, const QString& root_argument)
{
    const QString root = root_or_default(root_argument);
    const QString source = cache_path(source_folder, root);
    if (renames.isEmpty() || !QFileInfo::exists(source))
        return;
    const QString target = cache_path(target_folder, root);
    // Both folders share one database, so this is a plain rename. It goes through FolderCache,
    // whose rename copes with swaps and cycles inside one set of tables.
    if (source == target) {
        FolderCache cache(source_folder, live_file_names(source_folder), true, root);
        cache.rename_photo_names(renames);
        return;
    }
    // The plain connection below creates no tables, and a target without them would share no
    // columns with the source, so no rows would be copied. Opening a FolderCache first builds the
    // schema.
    if (!QFileInfo::exists(target)) {
        // Made as any tab would make it: with the names the folder holds now.
        FolderCache created(target_folder, live_file_names(target_folder), true, root);
        created.close(true);
    }
    SqliteConnection db;
    db.open(target, SqliteConnection::Mode::ReadWrite, CACHE_BUSY_WAIT);
    // Attaching the source lets one statement copy rows between the two files. It happens outside
    // the transaction, as does the detach, which SQLite refuses while one is open.
    auto attach = db.prepare(QStringLiteral("ATTACH DATABASE ? AS moved_from"));
    attach.bind(1, source).run();
    {
        SqliteTransaction transaction(db);
        for (const char* table_name : PHOTO_TABLES) {
            const QString table = QLatin1String(table_name);
            const QStringList source_columns = table_columns(db, QStringLiteral("moved_from"), table);
            const QStringList target_columns = table_columns(db, QStringLiteral("main"), table);
            QStringList columns;
            // Databases of different ages may differ in columns. Only those found on both sides
            // are copied, named explicitly so that their order does not matter; target columns the
            // source lacks take their defaults.
            for (const QString& column : target_columns)
                if (source_columns.contains(column))
                    columns.append(column);
            if (!columns.contains(QStringLiteral("name")))
                continue;
            QStringList selected = columns;
            // The name column is selected as parameter 1, the new name, while parameter 2 picks
            // the row by its old one. Shared columns "name,rating" become "SELECT ?1,rating ...
            // WHERE name = ?2".
            selected[columns.indexOf(QStringLiteral("name"))] = QStringLiteral("?1");
            auto copy = db.prepare(QStringLiteral("INSERT OR REPLACE INTO main.%1 (%2) SELECT %3 FROM moved_from.%1 "
                                                  "WHERE name = ?2")
                                       .arg(table, columns.join(','), selected.join(',')));
            auto clear_target = db.prepare(QStringLiteral("DELETE FROM main.%1 WHERE name = ?").arg(table));
            auto clear_source = db.prepare(QStringLiteral("DELETE FROM moved_from.%1 WHERE name = ?").arg(table));
            // Reading from one database and writing to another keeps a swap from colliding: with a
            // to b and b to a, writing the target's b leaves the source's b untouched until its
            // own turn.
            for (auto rename = renames.cbegin(); rename != renames.cend(); ++rename) {
                // Rows a former file of the new name left behind belong to no file any more.
                clear_target.bind(1, rename.value()).run();
                clear_target.reset();
                copy.bind(1, rename.value()).bind(2, rename.key()).run();
                copy.reset();
                clear_source.bind(1, rename.key()).run();
                clear_source.reset();
            }
        }
        transaction.commit();
    }
    db.exec("DETACH DATABASE moved_from");
}

// Unlike clear_cache, this deletes the database files themselves, so the folder's ratings,
// comments and other marks go with the previews.
void remove_folder_cache(const QString& folder, const QString& root)
{
    delete_database_files(cache_path(folder, root_or_default(root)));
}

// Totals everything under the root, subfolders included, so logs and damaged copies kept aside
// count as well as the databases. Links are left out: their targets lie elsewhere.
qint64 cache_size(const QString& root_argument)
{
    const QString root = root_or_default(root_argument);
    if (!QFileInfo(root).isDir())
        return 0;
    qint64 total = 0;
    QDirIterator it(
        root, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        if (info.isFile())
            total += info.size();
    }
    return total;
}

// Empties the derived tables but keeps the databases, since they also hold the user's marks. Other
// plain files and subfolders in the root stay.
void clear_cache(const QString& root_argument)
{
    const QString root = root_or_default(root_argument);
    const QFileInfo info(root);
    // A link where the cache folder should be goes as a link: nothing it points to is touched.
    if (info.isSymLink()) {
        if (!remove_without_following_links(root))
            throw FolderCacheError(QStringLiteral("Cannot delete %1").arg(root));
        return;
    }
    if (!info.isDir())
        return;
    const QFileInfoList entries
        = QDir(root).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    // Links go before any database is opened. A link that cannot be deleted ends the call here,
    // whereas failures in the later steps are collected.
    for (const QFileInfo& entry : entries) {
        if (entry.isSymLink() && !QFile::remove(entry.filePath()))
            throw FolderCacheError(QStringLiteral("Cannot delete %1").arg(entry.filePath()));
    }
    std::exception_ptr first_error;
    for (const QString& name : database_names(root)) {
        try {
            clear_derived_rows(QDir(root).filePath(name));
        } catch (...) {
            if (!first_error)
                first_error = std::current_exception();
        }
    }
    // The invalid time means no age limit: damaged copies go however recent they are, including
    // those the start-up sweep would still keep for repair.
    remove_damaged_copies(root, QDateTime(), first_error);
    // Only the first failure is reported, and only after the remaining databases and copies have
    // had their turn, so one locked file does not stop the rest from being cleared.
    if (first_error)
        std::rethrow_exception(first_error);
}

} // namespace tsm
