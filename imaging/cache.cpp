/*
 * Stores what was computed for the photos of one folder in an SQLite file named after a hash of
 * the folder's resolved path. Preview rows carry the size and modification time of their source
 * file, and lookups accept a row only while both still match. Writes go through one connection
 * guarded by a recursive mutex; lookups borrow pooled read connections, so they need not wait for
 * the writer. load_from_disk() must succeed before either kind is available, and close() ends
 * both. A third mutex guards a small in-memory record that tells callers when a preview lookup
 * would be pointless.
 */
#include "imaging/cache.h"

#include "imaging/codecs.h"
#include "shell/private_files.h"
#include "shell/runtime_paths.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <turbojpeg.h>

namespace tsm {

namespace {

// Runs on every open, so each statement tolerates an existing table. That also means a column
// added here does not reach an older database; create_cache_schema() has to add it separately.
// CHECK (id = 1) holds a table to a single row, and the (name, variant) key lets one photo have a
// preview row per variant.
const char* const SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS previews (
    name TEXT NOT NULL,
    variant INTEGER NOT NULL,
    file_size INTEGER NOT NULL,
    mtime_ns INTEGER NOT NULL,
    width INTEGER NOT NULL,
    height INTEGER NOT NULL,
    format TEXT NOT NULL,
    pixels BLOB NOT NULL,
    accessed_ns INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (name, variant)
);
CREATE TABLE IF NOT EXISTS image_embeddings (
    name TEXT PRIMARY KEY,
    file_size INTEGER NOT NULL,
    mtime_ns INTEGER NOT NULL,
    embedding BLOB NOT NULL,
    processed_ns INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS face_analysis (
    name TEXT PRIMARY KEY,
    file_size INTEGER NOT NULL,
    mtime_ns INTEGER NOT NULL,
    faces_json TEXT NOT NULL,
    processed_ns INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS photo_metadata (
    name TEXT PRIMARY KEY,
    file_size INTEGER NOT NULL,
    mtime_ns INTEGER NOT NULL,
    metadata_json TEXT NOT NULL,
    processed_ns INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS photo_selection (
    name TEXT PRIMARY KEY,
    rating INTEGER,
    color_label TEXT NOT NULL DEFAULT '',
    comment TEXT NOT NULL DEFAULT '',
    keywords_json TEXT NOT NULL DEFAULT '[]',
    updated_ns INTEGER NOT NULL,
    imported INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS xmp_state (
    sidecar_name TEXT PRIMARY KEY,
    file_size INTEGER NOT NULL DEFAULT 0,
    mtime_ns INTEGER NOT NULL DEFAULT 0,
    digest TEXT,
    base_fields_json TEXT NOT NULL DEFAULT '{}',
    status TEXT NOT NULL DEFAULT 'synchronized',
    conflicts_json TEXT NOT NULL DEFAULT '[]',
    error TEXT NOT NULL DEFAULT '',
    updated_ns INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS cache_info (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    folder_path TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS vornelix_session (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    shooting_id INTEGER NOT NULL,
    title TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS vornelix_photos (
    name TEXT PRIMARY KEY,
    photo_id INTEGER NOT NULL,
    shooting_id INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS burst_materializations (
    source_name TEXT NOT NULL,
    frame_index INTEGER NOT NULL,
    target_name TEXT NOT NULL UNIQUE,
    PRIMARY KEY (source_name, frame_index)
);
CREATE TABLE IF NOT EXISTS vornelix_pending (
    photo_id INTEGER NOT NULL,
    kind TEXT NOT NULL,
    shooting_id INTEGER NOT NULL,
    payload_json TEXT NOT NULL,
    updated_ns INTEGER NOT NULL,
    PRIMARY KEY (photo_id, kind)
);
CREATE TABLE IF NOT EXISTS photo_annotations (
    name TEXT PRIMARY KEY,
    document_json TEXT NOT NULL DEFAULT '{}',
    updated_ns INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS vornelix_pending_annotations (
    operation_id TEXT PRIMARY KEY,
    photo_id INTEGER NOT NULL,
    shooting_id INTEGER NOT NULL,
    operation_json TEXT NOT NULL,
    updated_ns INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS ai_failures (
    name TEXT NOT NULL,
    kind TEXT NOT NULL,
    file_size INTEGER NOT NULL,
    mtime_ns INTEGER NOT NULL,
    reason TEXT NOT NULL,
    failed_ns INTEGER NOT NULL,
    PRIMARY KEY (name, kind)
);
CREATE TABLE IF NOT EXISTS rename_applied (
    token TEXT PRIMARY KEY,
    applied_ns INTEGER NOT NULL
);
)sql";

QString damaged_copy_name(const QString& database)
{
    return database + QLatin1String(DAMAGED_CACHE_INFIX)
        + QDateTime::currentDateTimeUtc().toString(QLatin1String(DAMAGED_CACHE_TIME_FORMAT));
}

// Keeps a damaged database beside the cache under a name no sweep or open will touch: it may
// still hold marks that a repair tool can rescue.
void move_damaged_database_aside(const QString& database)
{
    // Computed once, so that all three files get the same time in their names and still belong
    // together as a database with its log.
    const QString target = damaged_copy_name(database);
    const QStringList sources = database_files(database);
    const QStringList targets = database_files(target);
    for (int i = 0; i < sources.size(); ++i) {
        // The log and shared-memory files are often absent, for instance after an orderly close.
        if (!QFileInfo::exists(sources[i]))
            continue;
        // QFile::rename does not overwrite, so an existing copy of that name makes this fail
        // rather than be lost.
        if (!QFile::rename(sources[i], targets[i]))
            throw FolderCacheError(QStringLiteral("Cannot move the damaged cache %1 aside").arg(sources[i]));
    }
}

} // namespace

// Nanoseconds since 1970 by the wall clock, which may be set back: good for stamps in rows, not
// for measuring durations. The value fits 64 signed bits until the year 2262.
qint64 now_ns()
{
    using namespace std::chrono;
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

QString cache_root()
{
    return QDir(application_cache_path()).filePath(QLatin1String(CACHE_DIRECTORY));
}

QString folder_identity(const QString& folder)
{
    const QString absolute = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    // Resolve links in the longest part that exists; a missing tail (a renamed or unplugged
    // folder) keeps its spelling, so one folder always yields one text.
    QString existing = absolute;
    QStringList tail;
    // Moves missing parts from the end of the path into tail. With /photos/trip/day1 where only
    // /photos exists, tail becomes trip, day1; if /photos links to /mnt/p, the result is
    // /mnt/p/trip/day1.
    while (!QFileInfo::exists(existing)) {
        const QFileInfo info(existing);
        const QString parent = info.path();
        // A root is its own parent, so without this check a path on an absent drive would loop
        // forever.
        if (parent == existing)
            return absolute;
        tail.prepend(info.fileName());
        existing = parent;
    }
    QString resolved = QFileInfo(existing).canonicalFilePath();
    // canonicalFilePath() is empty for a path that does not exist, which happens if the folder
    // vanishes after the loop has seen it.
    if (resolved.isEmpty())
        return absolute;
    for (const QString& part : tail)
        resolved = QDir(resolved).filePath(part);
    return QDir::cleanPath(resolved);
}

QString cache_path(const QString& folder, const QString& root)
{
    return cache_path_of_identity(folder_identity(folder), root);
}

// The SHA-256 digest turns a path of any length into 64 hex digits, free of separators and other
// characters a file name cannot hold. The identity must already be resolved by folder_identity(),
// since any difference in spelling gives another database. An empty root selects the default cache
// folder.
QString cache_path_of_identity(const QString& identity, const QString& root)
{
    const QByteArray digest = QCryptographicHash::hash(identity.toUtf8(), QCryptographicHash::Sha256);
    return QDir(root.isEmpty() ? cache_root() : root)
        .filePath(QString::fromLatin1(digest.toHex()) + ".sqlite");
}

// The suffixes are the ones SQLite itself appends. move_damaged_database_aside() pairs two of
// these lists by index, so the order must stay fixed.
QStringList database_files(const QString& database_path)
{
    return { database_path, database_path + QStringLiteral("-wal"), database_path + QStringLiteral("-shm") };
}

// A plain file is keyed by its name without the folder, which suffices because a database serves
// one folder. The SQL that prunes and forgets rows expects frame keys to be the source name
// followed by '#burst-' and more.
QString cache_key(const MediaValue& media)
{
    if (const auto* frame = std::get_if<BurstFrame>(&media))
        return frame->cache_name();
    return QFileInfo(std::get<QString>(media)).fileName();
}

// The suffix keeps its dot, so joining both halves restores the name: "a.tar.gz" gives "a.tar" and
// ".gz", while ".hidden" and "name." come back whole with an empty suffix.
std::pair<QString, QString> split_suffix(const QString& file_name)
{
    const qsizetype dot = file_name.lastIndexOf(QLatin1Char('.'));
    // A leading dot makes a hidden name, a trailing one no extension.
    if (dot <= 0 || dot == file_name.size() - 1)
        return { file_name, QString() };
    return { file_name.left(dot), file_name.mid(dot) };
}

// Photos that differ only in their extension share one sidecar: a.cr2 and a.jpg both lead to
// a.xmp.
QString sidecar_name(const QString& file_name)
{
    return split_suffix(file_name).first + QStringLiteral(".xmp");
}

// Call this outside a transaction: SQLite does not change the journal mode to WAL or the
// synchronous level inside one.
void configure_cache_connection(SqliteConnection& connection, std::chrono::milliseconds busy_wait)
{
    // Has to come before the switch to WAL, after which the page size is fixed; on a database that
    // already has pages it changes nothing here.
    connection.exec(QStringLiteral("PRAGMA page_size=%1").arg(SQLITE_PAGE_SIZE));
    // A file just created holds nothing to lose: its switch to the log is written without the
    // four syncs of a rollback journal (tens of milliseconds on a busy disk, on the way to a cold
    // folder's first screen). A crash meanwhile leaves an empty or damaged file, which the next
    // open starts afresh.
    const bool fresh = [&] {
        // A file without a single page has just been created; one with a schema has at least one
        // page.
        auto pages = connection.prepare(QStringLiteral("PRAGMA page_count"));
        return pages.step() && pages.int64(0) == 0;
    }();
    if (fresh)
        connection.exec("PRAGMA synchronous=OFF");
    auto journal = connection.prepare(QStringLiteral("PRAGMA journal_mode=WAL"));
    // A read-only file answers "delete" here instead of failing; writes then fail as read-only.
    journal.run();
    // NORMAL: in WAL mode a committed transaction survives a crash of the program; only a power
    // cut may lose the last ones, and never corrupts the file.
    connection.exec("PRAGMA synchronous=NORMAL");
    connection.exec("PRAGMA temp_store=MEMORY");
    // A negative cache_size is an amount in KiB; a positive one would count pages.
    connection.exec(QStringLiteral("PRAGMA cache_size=-%1").arg(SQLITE_CACHE_KIB));
    connection.exec(QStringLiteral("PRAGMA mmap_size=%1").arg(SQLITE_MMAP_SIZE));
    connection.exec(QStringLiteral("PRAGMA busy_timeout=%1").arg(busy_wait.count()));
    // Copies the log back into the database once it reaches 4096 pages, rather than at SQLite's
    // default of 1000, so bursts of preview writes are interrupted less often.
    connection.exec("PRAGMA wal_autocheckpoint=4096");
    // SQLite reuses its log file instead of shrinking it; this cuts it back to 256 MiB (256 * 1024
    // * 1024 bytes) once it has been reset.
    connection.exec("PRAGMA journal_size_limit=268435456");
}

// The column checks follow the table creation because a fresh table already has both columns and
// an older one is left as it was. SQLite accepts a new NOT NULL column only with a non-null
// default, which also fills the existing rows.
void create_cache_schema(SqliteConnection& connection)
{
    connection.exec(SCHEMA);
    // Older databases lack the keywords column.
    if (!connection.column_exists(QStringLiteral("photo_selection"), QStringLiteral("keywords_json")))
        connection.exec("ALTER TABLE photo_selection ADD COLUMN keywords_json TEXT NOT NULL DEFAULT '[]'");
    // Rows taken in from a sidecar are not the user's edits; older rows read as edits, as before.
    if (!connection.column_exists(QStringLiteral("photo_selection"), QStringLiteral("imported")))
        connection.exec("ALTER TABLE photo_selection ADD COLUMN imported INTEGER NOT NULL DEFAULT 0");
}

// The identity is taken from folder_, as the parameter has been moved from by then; folder_ must
// therefore stay declared before identity_. With load false no file is touched, and
// load_from_disk() has to be called before the first read or write.
FolderCache::FolderCache(QString folder, QSet<QString> live_names, bool load, QString root, QString identity)
    : folder_(std::move(folder))
    , live_names_(std::move(live_names))
    , root_(root.isEmpty() ? cache_root() : std::move(root))
    , identity_(identity.isEmpty() ? folder_identity(folder_) : std::move(identity))
{
    path_ = cache_path_of_identity(identity_, root_);
    if (load)
        load_from_disk();
}

// Does not commit: SQLite rolls back a transaction still open when its connection closes, so
// pending writes need flush() or close(true) beforehand.
FolderCache::~FolderCache()
{
    close(false);
}

// Returns a copy, since a reference would be read after the lock is gone.
QSet<QString> FolderCache::live_names() const
{
    std::lock_guard lock(mutex_);
    return live_names_;
}

// Changes the set in memory alone; rows of names that dropped out stay until the next prune or
// open.
void FolderCache::set_live_names(const QSet<QString>& names)
{
    std::lock_guard lock(mutex_);
    live_names_ = names;
}

void FolderCache::add_live_name(const QString& name)
{
    std::lock_guard lock(mutex_);
    live_names_.insert(name);
}

void FolderCache::remove_live_name(const QString& name)
{
    std::lock_guard lock(mutex_);
    live_names_.remove(name);
}

bool FolderCache::is_open() const
{
    std::lock_guard lock(mutex_);
    return connection_.is_open();
}

// Takes no lock itself: the caller must hold mutex_ for as long as it uses the reference, or
// close() could shut the connection underneath it.
SqliteConnection& FolderCache::connection()
{
    if (!connection_.is_open())
        throw FolderCacheError(QStringLiteral("Folder cache has not been opened"));
    return connection_;
}

// A pooled read connection, given back at the end; or the writing connection, locked meanwhile.
class FolderCache::ReadLease {
public:
    ReadLease(FolderCache& owner, std::unique_ptr<SqliteConnection> reader)
        : owner_(owner)
        , reader_(std::move(reader))
    {
    }
    // Holds the writer's mutex for the whole life of the lease, because db() then hands out the
    // writing connection.
    explicit ReadLease(FolderCache& owner)
        : owner_(owner)
        , writer_lock_(owner.mutex_)
    {
    }
    // Leaves the source without reader or lock, so its destructor returns nothing and the
    // connection goes back to the pool once.
    ReadLease(ReadLease&& other) noexcept
        : owner_(other.owner_)
        , reader_(std::move(other.reader_))
        , writer_lock_(std::move(other.writer_lock_))
    {
    }
    ReadLease(const ReadLease&) = delete;
    ReadLease& operator=(const ReadLease&) = delete;
    ReadLease& operator=(ReadLease&&) = delete;
    ~ReadLease()
    {
        if (reader_)
            owner_.give_back_reader(std::move(reader_));
    }
    SqliteConnection& db() { return reader_ ? *reader_ : owner_.connection(); }

private:
    FolderCache& owner_;
    std::unique_ptr<SqliteConnection> reader_;
    // Owns no mutex while a pooled reader is in use.
    std::unique_lock<std::recursive_mutex> writer_lock_;
};

// Tries an idle reader first, then opens a new one, and falls back to the writing connection if
// that fails. The number of readers out at once is not limited here; give_back_reader() limits how
// many are kept afterwards.
FolderCache::ReadLease FolderCache::read_connection()
{
    {
        std::lock_guard lock(readers_mutex_);
        if (!readers_open_)
            throw FolderCacheError(QStringLiteral("Folder cache has not been opened"));
        if (!idle_readers_.empty()) {
            // Takes the reader returned last, whose page cache is the most likely to be still
            // warm.
            auto reader = std::move(idle_readers_.back());
            idle_readers_.pop_back();
            return ReadLease(*this, std::move(reader));
        }
    }
    // Opened outside every lock: other lookups and the writer go on meanwhile. The file exists
    // and is in WAL mode already; this connection never writes.
    auto reader = std::make_unique<SqliteConnection>();
    try {
        reader->open(path_, SqliteConnection::Mode::ReadWrite, busy_wait_);
        // The file is opened for reading and writing, so this is what makes SQLite refuse a write
        // on the connection.
        reader->exec("PRAGMA query_only=1");
        reader->exec("PRAGMA temp_store=MEMORY");
        reader->exec(QStringLiteral("PRAGMA cache_size=-%1").arg(SQLITE_READER_CACHE_KIB));
        reader->exec(QStringLiteral("PRAGMA mmap_size=%1").arg(SQLITE_MMAP_SIZE));
    } catch (const SqliteError&) {
        // Lookups still work, one at a time beside the writer, as they always could.
        std::lock_guard lock(mutex_);
        // Called for its check: it throws if the cache was closed meanwhile. The lease then locks
        // the recursive mutex a second time before this guard lets go, so close() cannot slip in
        // between.
        connection();
        return ReadLease(*this);
    }
    return ReadLease(*this, std::move(reader));
}

// A reader that is not kept is destroyed with the parameter, after the lock has been released, so
// closing its file holds up no other lookup.
void FolderCache::give_back_reader(std::unique_ptr<SqliteConnection> reader)
{
    std::lock_guard lock(readers_mutex_);
    // A reader that outlived a close is closed here, by the thread that used it last.
    if (readers_open_ && idle_readers_.size() < size_t(CACHE_IDLE_READERS))
        idle_readers_.push_back(std::move(reader));
}

void FolderCache::close_readers()
{
    // Declared outside the locked block so that the swapped-out connections close after the mutex
    // is free.
    std::vector<std::unique_ptr<SqliteConnection>> idle;
    {
        std::lock_guard lock(readers_mutex_);
        // Stops new leases, and makes readers that are still out close when they are given back.
        readers_open_ = false;
        idle.swap(idle_readers_);
    }
}

// Does nothing if already open, and refuses once close() has run. A damaged file is moved aside
// and replaced by a new database; a second failure goes to the caller. Other SQLite errors, such
// as a locked file, leave the database where it is.
void FolderCache::load_from_disk()
{
    std::lock_guard lock(mutex_);
    if (connection_.is_open())
        return;
    if (closed_)
        throw FolderCacheError(QStringLiteral("Folder cache has not been opened"));
    if (!make_private_folder(root_))
        throw FolderCacheError(QStringLiteral("Cannot create the cache folder %1").arg(root_));
    try {
        open_database();
    } catch (const SqliteError& error) {
        if (!error.is_damaged_file())
            throw;
        move_damaged_database_aside(path_);
        open_database();
    }
    // Readers are let in last, because read_connection() relies on the file existing and being in
    // WAL mode. It takes this mutex after mutex_; code that needs both must keep that order, or
    // two threads can block each other.
    std::lock_guard readers_lock(readers_mutex_);
    readers_open_ = true;
}

void FolderCache::open_database()
{
    using namespace std::chrono;
    // The wait handed to open is capped at 30 seconds, while configure_cache_connection() then
    // sets the full one: with busy_wait_ at 60 seconds, 30 apply here and 60 to later statements.
    connection_.open(
        path_, SqliteConnection::Mode::ReadWriteCreate, std::min(busy_wait_, milliseconds(30000)));
    try {
        configure_cache_connection(connection_, busy_wait_);
        create_cache_schema(connection_);
        // Groups the folder path, the dropped table and the pruning into one commit.
        SqliteTransaction transaction(connection_);
        // Written only when it changes: an open that changes nothing commits nothing, and the
        // first write of a fresh log (which syncs it) waits for the write-behind, off the way to
        // the first screen.
        auto info = connection_.prepare(QStringLiteral(
            "INSERT INTO cache_info (id, folder_path) VALUES (1, ?) ON CONFLICT (id) DO UPDATE "
            "SET folder_path=excluded.folder_path WHERE folder_path IS NOT excluded.folder_path"));
        info.bind(1, identity_).run();
        connection_.exec("DROP TABLE IF EXISTS audio_transcripts");
        remove_deleted_entries();
        // Asked after the pruning, so a table whose last rows have just gone counts as empty.
        auto any_preview = connection_.prepare(QStringLiteral("SELECT 1 FROM previews LIMIT 1"));
        const bool empty = !any_preview.step();
        // Ends the SELECT, which stopped at its first row; left unfinished, it would hold its read
        // snapshot beyond the commit.
        any_preview.reset();
        transaction.commit();
        // Recorded after the commit, so a failed open does not leave a claim about an empty table.
        std::lock_guard stored(stored_mutex_);
        previews_empty_at_open_ = empty;
        stored_since_open_.clear();
    } catch (...) {
        // By now the statements and the transaction are unwound. Closing lets load_from_disk()
        // rename the files and try again, and keeps is_open() from reporting a half-prepared
        // database.
        connection_.close();
        throw;
    }
}

// May be called repeatedly; nothing in this class's load path reopens the cache afterwards, since
// closed_ stays set.
void FolderCache::close(bool flush_first)
{
    std::lock_guard lock(mutex_);
    closed_ = true;
    {
        std::lock_guard stored(stored_mutex_);
        // Makes may_hold_preview() answer true from now on, because the record of stored keys no
        // longer proves a preview absent.
        previews_empty_at_open_ = false;
    }
    close_readers();
    if (!connection_.is_open())
        return;
    if (flush_first)
        flush();
    connection_.close();
}

// Commits whatever transaction is open on the writing connection and does nothing when there is
// none. The recursive mutex lets close() call it with the lock already held.
void FolderCache::flush()
{
    std::lock_guard lock(mutex_);
    if (connection_.is_open() && connection_.in_transaction())
        connection_.exec("COMMIT");
}

// Puts the live names where SQL can join against them, free of the limit on bound parameters. The
// table is temporary and so visible to this connection alone. The caller holds mutex_.
void FolderCache::fill_live_tables()
{
    connection_.exec("CREATE TEMP TABLE IF NOT EXISTS live_names (name TEXT PRIMARY KEY)");
    // Clears names left from an earlier fill, which would otherwise protect rows of deleted files.
    connection_.exec("DELETE FROM temp.live_names");
    auto insert
        = connection_.prepare(QStringLiteral("INSERT OR IGNORE INTO temp.live_names (name) VALUES (?)"));
    for (const QString& name : std::as_const(live_names_)) {
        insert.bind(1, name).run();
        // SQLite refuses new bindings on a statement that has been stepped until it is reset.
        insert.reset();
    }
}

void FolderCache::drop_live_tables()
{
    // Also runs inside a catch block, where a second exception would hide the first.
    try {
        connection_.exec("DROP TABLE IF EXISTS temp.live_names");
    } catch (const SqliteError&) {
        // A failed prune has its own error to report.
    }
}

// Only rows that can be computed again go: a file that is briefly absent or unreadable (a card
// being remounted, a sync client at work) keeps its marks, annotations, burst extractions, XMP
// state and service rows.
// The rows to go are found on each table's name index: a plain DELETE ... WHERE name walks the
// table itself, pixel pages and all (20 ms on every open of a folder of 1,000 photos, 0.5 ms so).
void FolderCache::remove_deleted_entries()
{
    // An empty live set matches no name, so all rows of the five tables below would go; the live
    // names must be in place before an open or a prune.
    fill_live_tables();
    try {
        // A burst frame lives as long as its source. For "a.heic#burst-3", instr gives 7 and
        // substr takes the first 6 characters, so the row stays while "a.heic" is live.
        connection_.exec(R"sql(
DELETE FROM previews WHERE rowid IN (
    SELECT rowid FROM previews WHERE name NOT IN (SELECT name FROM temp.live_names)
        AND NOT (instr(name, '#burst-') > 0
                 AND substr(name, 1, instr(name, '#burst-') - 1) IN (SELECT name FROM temp.live_names)));
DELETE FROM image_embeddings WHERE rowid IN (
    SELECT rowid FROM image_embeddings WHERE name NOT IN (SELECT name FROM temp.live_names));
DELETE FROM face_analysis WHERE rowid IN (
    SELECT rowid FROM face_analysis WHERE name NOT IN (SELECT name FROM temp.live_names));
DELETE FROM photo_metadata WHERE rowid IN (
    SELECT rowid FROM photo_metadata WHERE name NOT IN (SELECT name FROM temp.live_names));
DELETE FROM ai_failures WHERE rowid IN (
    SELECT rowid FROM ai_failures WHERE name NOT IN (SELECT name FROM temp.live_names));
)sql");
    } catch (...) {
        drop_live_tables();
        throw;
    }
    drop_live_tables();
}

// Prunes in its own transaction and, on request, shrinks the file, which takes longer and holds
// the writer's mutex throughout.
void FolderCache::prune_deleted_entries(bool vacuum)
{
    std::lock_guard lock(mutex_);
    auto& db = connection();
    {
        SqliteTransaction transaction(db);
        remove_deleted_entries();
        transaction.commit();
    }
    // SQLite refuses VACUUM inside a transaction, hence its place after the commit.
    if (vacuum) {
        // VACUUM writes the whole file through the log: trim it again afterwards.
        db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        db.exec("VACUUM");
        db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
}

// Erases marks and annotations too, unlike remove_deleted_entries(), so it is meant for names that
// are really gone. The xmp_state rows stay; they are keyed by sidecar, which several photos may
// share.
void FolderCache::forget_names(const QStringList& names)
{
    if (names.isEmpty())
        return;
    std::lock_guard lock(mutex_);
    auto& db = connection();
    SqliteTransaction transaction(db);
    // Table names cannot be bound as parameters, so they are put into the SQL text from this
    // constant list; photo names are bound.
    static const char* const by_name[] = { "previews", "image_embeddings", "face_analysis", "photo_metadata",
        "photo_selection", "photo_annotations", "vornelix_photos", "ai_failures" };
    for (const QString& name : names) {
        for (const char* table : by_name) {
            auto statement
                = db.prepare(QStringLiteral("DELETE FROM %1 WHERE name=?").arg(QLatin1String(table)));
            statement.bind(1, name).run();
        }
        // '#burst-' has 7 characters: for "a.heic" the first 6 + 7 = 13 characters must equal
        // "a.heic#burst-". LIKE would treat % and _ in a file name as wildcards.
        auto frames = db.prepare(
            QStringLiteral("DELETE FROM previews WHERE substr(name, 1, length(?) + 7) = ? || '#burst-'"));
        frames.bind(1, name).bind(2, name).run();
        // The name may be the burst itself or a photo extracted from it; either way the link
        // between them has lost an end.
        auto bursts = db.prepare(
            QStringLiteral("DELETE FROM burst_materializations WHERE source_name=? OR target_name=?"));
        bursts.bind(1, name).bind(2, name).run();
    }
    // Queued service marks stay: they describe the photo on the service, which still has it.
    transaction.commit();
}

// Previews --------------------------------------------------------------------------------------

namespace {

// A damaged row must not make us allocate gigabytes: no preview is larger than a full frame.
bool plausible_preview_size(int width, int height)
{
    // Widened before multiplying: 50000 x 50000 is 2,500,000,000, more than a 32-bit int holds.
    return width > 0 && height > 0 && qint64(width) * height <= MAX_FRAME_PIXELS;
}

// A cached JPEG as RGB888 when it decodes to the stored size; a null image otherwise.
QImage decode_preview_jpeg(const QByteArray& jpeg, int width, int height)
{
    if (!detail::thread_jpeg_decompressor() || jpeg.isEmpty())
        return {};
    auto* data = reinterpret_cast<const unsigned char*>(jpeg.constData());
    int jpeg_width = 0, jpeg_height = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(
            detail::thread_jpeg_decompressor(), data, jpeg.size(), &jpeg_width, &jpeg_height, &subsampling, &colorspace)
        != 0)
        return {};
    // Tested before allocating, so that a wrong header or row cannot decide how much memory is
    // taken, and the decoder writes exactly the size of the image below.
    if (jpeg_width != width || jpeg_height != height || !plausible_preview_size(width, height))
        return {};
    QImage image(width, height, QImage::Format_RGB888);
    if (image.isNull())
        return {};
    // QImage pads its rows to 4 bytes, so the row length is passed along: at width 5, 15 bytes of
    // pixels take up 16.
    if (tjDecompress2(detail::thread_jpeg_decompressor(), data, jpeg.size(), image.bits(), width, int(image.bytesPerLine()),
            height, TJPF_RGB, 0)
        != 0)
        return {};
    return image;
}

QImage rgba_rows_to_rgb(const QByteArray& pixels, int width, int height)
{
    // The QImage below reads the blob in place, so a short one would be read past its end; 100 x
    // 50 pixels need 20,000 bytes.
    if (!plausible_preview_size(width, height) || pixels.size() < qint64(width) * height * 4)
        return {};
    const QImage rgba(reinterpret_cast<const uchar*>(pixels.constData()), width, height, width * 4,
        QImage::Format_RGBA8888);
    // The conversion creates an image with its own memory, which may outlive the blob, and drops
    // the alpha channel.
    return rgba.convertToFormat(QImage::Format_RGB888);
}

// A row copied out of its query, so that decoding can wait until the read connection has been
// given back.
struct StoredPreview {
    FileStamp stamp;
    int width = 0;
    int height = 0;
    QString format;
    QByteArray pixels;
};

// Expects file_size, mtime_ns, width, height, format and pixels in this order from first_column
// on: 0 in load(), 1 in load_batch(), where the name comes first.
StoredPreview read_preview_row(const SqliteStatement& query, int first_column)
{
    return { { query.int64(first_column), query.int64(first_column + 1) }, int(query.int64(first_column + 2)),
        int(query.int64(first_column + 3)), query.text(first_column + 4), query.blob(first_column + 5) };
}

// Stays below SQLite's limit on parameters, 999 in older builds: a full chunk binds 500 names and
// the variant, 501 in all.
constexpr int MAX_KEYS_PER_QUERY = 500;

} // namespace

// Returns nothing for a missing or outdated row, a size mismatch or an unknown format, and throws
// for a JPEG that cannot be decoded. Since the stamp is part of the WHERE clause, a photo
// rewritten after its preview was stored counts as a miss.
std::optional<DecodedImage> FolderCache::load(const MediaValue& media, int size)
{
    const FileStamp stamp = stamp_or_throw(media_file_path(media));
    StoredPreview row;
    {
        // The block ends the lease before decoding starts, freeing the connection for other
        // lookups.
        ReadLease lease = read_connection();
        auto query = lease.db().prepare(
            QStringLiteral("SELECT file_size, mtime_ns, width, height, format, pixels FROM previews "
                           "WHERE name=? AND variant=? AND file_size=? AND mtime_ns=?"));
        query.bind(1, cache_key(media)).bind(2, size).bind(3, stamp.size).bind(4, stamp.mtime_ns);
        if (!query.step())
            return std::nullopt;
        row = read_preview_row(query, 0);
    }
    QImage image;
    if (row.format == QLatin1String("jpeg")) {
        if (row.pixels.isEmpty())
            throw FolderCacheError(QStringLiteral("Failed to decode cached JPEG preview"));
        // The header is read here as well because decode_preview_jpeg() returns a null image both
        // for a wrong size, which is a miss, and for damage, which is an error.
        int jpeg_width = 0, jpeg_height = 0, subsampling = 0, colorspace = 0;
        if (!detail::thread_jpeg_decompressor()
            || tjDecompressHeader3(detail::thread_jpeg_decompressor(),
                   reinterpret_cast<const unsigned char*>(row.pixels.constData()), row.pixels.size(),
                   &jpeg_width, &jpeg_height, &subsampling, &colorspace)
                != 0)
            throw FolderCacheError(QStringLiteral("Failed to decode cached JPEG preview"));
        if (jpeg_width != row.width || jpeg_height != row.height)
            return std::nullopt;
        image = decode_preview_jpeg(row.pixels, row.width, row.height);
        if (image.isNull())
            throw FolderCacheError(QStringLiteral("Failed to decode cached JPEG preview"));
    } else if (row.format == QLatin1String("rgba")) {
        image = rgba_rows_to_rgb(row.pixels, row.width, row.height);
        if (image.isNull())
            return std::nullopt;
    } else {
        return std::nullopt;
    }
    return DecodedImage { media, image, row.width, row.height };
}

// The lenient counterpart of load(): photos that are absent, outdated or undecodable are left out
// of the result, and one bad row does not spoil the batch.
std::unordered_map<MediaValue, DecodedImage> FolderCache::load_batch(
    const std::vector<MediaValue>& media, int size)
{
    std::unordered_map<MediaValue, DecodedImage> result;
    // Runs parallel to keys: entry i of both belongs to the same photo, so they must grow
    // together.
    std::vector<std::pair<MediaValue, FileStamp>> stamped;
    QStringList keys;
    for (const MediaValue& value : media) {
        if (const auto stamp = file_stamp(media_file_path(value))) {
            stamped.emplace_back(value, *stamp);
            keys.append(cache_key(value));
        }
    }
    if (stamped.empty())
        return result;
    QHash<QString, StoredPreview> rows;
    {
        ReadLease lease = read_connection();
        auto& db = lease.db();
        // 1,200 keys are asked for in chunks of 500, 500 and 200.
        for (qsizetype start = 0; start < keys.size(); start += MAX_KEYS_PER_QUERY) {
            const QStringList chunk = keys.mid(start, MAX_KEYS_PER_QUERY);
            QStringList marks(chunk.size(), QStringLiteral("?"));
            auto query
                = db.prepare(QStringLiteral("SELECT name, file_size, mtime_ns, width, height, format, pixels "
                                            "FROM previews WHERE variant=? AND name IN (%1)")
                                 .arg(marks.join(QLatin1Char(','))));
            query.bind(1, size);
            // Parameter 1 is the variant, so the names start at 2.
            for (int i = 0; i < chunk.size(); ++i)
                query.bind(i + 2, chunk[i]);
            while (query.step())
                rows.insert(query.text(0), read_preview_row(query, 1));
        }
    }
    for (size_t i = 0; i < stamped.size(); ++i) {
        // The stamps are compared here because the IN list selects by name alone. Rows in the rgba
        // format are skipped too, although load() can read them.
        const auto found = rows.constFind(keys[qsizetype(i)]);
        if (found == rows.cend() || found->stamp != stamped[i].second
            || found->format != QLatin1String("jpeg"))
            continue;
        const QImage image = decode_preview_jpeg(found->pixels, found->width, found->height);
        if (image.isNull())
            continue;
        result.insert_or_assign(
            stamped[i].first, DecodedImage { stamped[i].first, image, found->width, found->height });
    }
    return result;
}

// False is a firm no: the table was empty at open and nothing has been stored under this key
// since. True means a lookup is worthwhile, not that it will succeed; the variant is not
// considered. It takes just the small mutex, so it does not wait for a running write.
bool FolderCache::may_hold_preview(const MediaValue& media) const
{
    std::lock_guard stored(stored_mutex_);
    return !previews_empty_at_open_ || stored_since_open_.contains(cache_key(media));
}

// Works in three steps: encode without a lock, announce the keys, then write all rows in one
// transaction. Encoding is the slow part, and doing it first keeps the writer's mutex free
// meanwhile.
void FolderCache::store_pixels_batch(const std::vector<std::pair<PixelImage, int>>& previews)
{
    struct Row {
        QString key;
        int variant;
        FileStamp stamp;
        int width;
        int height;
        QByteArray jpeg;
    };
    std::vector<Row> rows;
    for (const auto& [frame, variant] : previews) {
        // Rows carry the stamp the file had when it was decoded; a frame of a file rewritten since
        // would hide the new picture under the new stamp, so it is not written at all.
        const auto stamp = file_stamp(media_file_path(frame.path));
        if (!stamp)
            continue;
        // A negative source_size means the frame carries no stamp, so the comparison is skipped
        // and the file's present stamp is used.
        if (frame.source_size >= 0 && !(FileStamp {frame.source_size, frame.source_mtime_ns} == *stamp))
            continue;
        QByteArray jpeg
            = frame.cache_jpeg.isEmpty() ? detail::encode_preview_jpeg(frame, DISK_JPEG_QUALITY) : frame.cache_jpeg;
        if (jpeg.isEmpty())
            continue;
        rows.push_back(
            { cache_key(frame.path), variant, *stamp, frame.width, frame.height, std::move(jpeg) });
    }
    if (rows.empty())
        return;
    {
        // Known before the rows can be read: a lookup never misses a row it was told to skip.
        std::lock_guard stored(stored_mutex_);
        // Needed just while the empty table is what lets lookups be skipped. If the write below
        // fails, the announced keys remain, at the cost of a lookup that finds nothing.
        if (previews_empty_at_open_)
            for (const Row& row : rows)
                stored_since_open_.insert(row.key);
    }
    const qint64 now = now_ns();
    std::lock_guard lock(mutex_);
    auto& db = connection();
    SqliteTransaction transaction(db);
    // Replaces by the (name, variant) key, so a newer preview takes the place of the outdated one
    // instead of piling up beside it.
    auto insert = db.prepare(QStringLiteral("INSERT OR REPLACE INTO previews (name, variant, file_size, "
                                            "mtime_ns, width, height, format, pixels, accessed_ns) "
                                            "VALUES (?, ?, ?, ?, ?, ?, 'jpeg', ?, ?)"));
    for (const Row& row : rows) {
        insert.bind(1, row.key).bind(2, row.variant).bind(3, row.stamp.size).bind(4, row.stamp.mtime_ns);
        insert.bind(5, row.width).bind(6, row.height).bind_blob(7, row.jpeg).bind(8, now).run();
        insert.reset();
    }
    transaction.commit();
}

} // namespace tsm
