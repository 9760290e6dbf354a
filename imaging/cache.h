#pragma once

#include "imaging/canon_burst.h"
#include "imaging/file_stamp.h"
#include "imaging/imaging.h"
#include "imaging/sqlite_connection.h"
#include "shell/constants.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

// The cache database of one photo folder: previews, per-file facts and the user's own marks.
//
// The database is the user's only copy of their ratings, labels, comments, annotations and
// unsent service marks, so it is written durably (WAL, synchronous NORMAL), replaced only when
// SQLite itself calls it damaged (and then kept aside, never deleted), and opening a folder
// forgets only derived rows of absent files, never marks.
//
// Thread contract: any thread may call any member; one reentrant lock per instance serialises
// the connection that writes. Preview lookups read through connections of their own, taken from
// a small pool, so a lookup of the cards on screen never waits behind a write, a prune or another
// lookup: WAL lets readers run beside the writer and each reads the last committed state. JPEG
// encoding and decoding of previews run outside the lock. Several instances (and other processes)
// may have one database open at once; WAL and the busy wait order them.
//
// Implementation: opening, pruning and previews in cache.cpp; the record operations (analysis
// rows, marks, annotations, burst extractions, XMP states, renames, the service tables) in
// cache_records.cpp.
namespace tsm {

inline constexpr const char* CACHE_APP_DIRECTORY = "tsmaro";
inline constexpr const char* CACHE_DIRECTORY = "folder-caches";
inline constexpr int SQLITE_PAGE_SIZE = 32768;
inline constexpr int SQLITE_CACHE_KIB = 131072;
inline constexpr qint64 SQLITE_MMAP_SIZE = 536870912;
inline constexpr int DISK_JPEG_QUALITY = 88;
inline constexpr std::chrono::milliseconds CACHE_BUSY_WAIT { 60000 };
// The preview lookups' connections: as many stay open as a tab has lookup threads. Each reads a
// preview once, so its page cache stays small.
inline constexpr int CACHE_IDLE_READERS = VISIBLE_THUMB_LOOKUP_WORKERS + BACKGROUND_THUMB_LOOKUP_WORKERS;
inline constexpr int SQLITE_READER_CACHE_KIB = 4096;
// Suffix of a damaged database moved aside: "<digest>.sqlite.damaged-<UTC time>", the time written
// in DAMAGED_CACHE_TIME_FORMAT; its "-wal" and "-shm" files keep their suffixes after it.
inline constexpr const char* DAMAGED_CACHE_INFIX = ".damaged-";
inline constexpr const char* DAMAGED_CACHE_TIME_FORMAT = "yyyyMMdd'T'HHmmsszzz'Z'";
// Tables whose rows decoding and analysis make again; every other table holds the user's own rows.
inline constexpr const char* DERIVED_TABLES[] = { "previews", "image_embeddings", "face_analysis", "photo_metadata" };

// Errors of the cache itself (not of SQLite): an instance that is not open, a refused argument.
class FolderCacheError : public std::runtime_error {
public:
    explicit FolderCacheError(const QString& message)
        : std::runtime_error(message.toStdString())
    {
    }
};

// Wall-clock nanoseconds since the Unix epoch: the times written into the cache.
qint64 now_ns();

QString cache_root();
// The folder's absolute path with symbolic links resolved as far as the path exists.
QString folder_identity(const QString& folder);
// The database file of a folder: the SHA-256 hex digest of its identity plus ".sqlite".
QString cache_path(const QString& folder, const QString& root = {});
// The same from an identity already resolved: asks no disk.
QString cache_path_of_identity(const QString& identity, const QString& root = {});
// The three files of one database: the file itself, "-wal" and "-shm".
QStringList database_files(const QString& database_path);
// Key of a media value's rows: a file's name, or a burst frame's cache name.
QString cache_key(const MediaValue& media);
// A file name's stem and last extension with its dot (empty for none, and for hidden names).
std::pair<QString, QString> split_suffix(const QString& file_name);
// Sidecar name of a file name: its last extension replaced by ".xmp", or ".xmp" appended.
QString sidecar_name(const QString& file_name);

// The per-photo record (orientation, rating, capture_settings, camera, original_datetime, faces,
// color_label, comment, keywords, _selection_updated_ns, annotations, audio_comment_path); a key
// is present only when its source row exists.
using PhotoDetail = QVariantMap;

struct VornelixPhoto {
    QString name;
    qint64 photo_id = 0;
    qint64 shooting_id = 0;
};

class FolderCache {
public:
    // Opens at once when load_from_disk is true; an empty root means cache_root(). `identity` is
    // the folder's folder_identity when the caller resolved it away from the GUI thread; empty
    // resolves it here, which asks the disk.
    FolderCache(QString folder, QSet<QString> live_names, bool load_from_disk = true, QString root = {},
                QString identity = {});
    ~FolderCache();
    FolderCache(const FolderCache&) = delete;
    FolderCache& operator=(const FolderCache&) = delete;

    const QString& folder() const { return folder_; }
    const QString& path() const { return path_; }

    // The wait for another connection's lock; tests shorten it. Takes effect at the next open.
    void set_busy_wait(std::chrono::milliseconds wait) { busy_wait_ = wait; }

    // Names of the files present in the folder; rows of other names are derived data to forget.
    QSet<QString> live_names() const;
    void set_live_names(const QSet<QString>& names);
    void add_live_name(const QString& name);
    void remove_live_name(const QString& name);

    // Opens (creating) the database if it is not open. A file SQLite reports damaged or not a
    // database is moved aside under a new name and an empty one is made; every other error (busy,
    // read-only, disk full, I/O) is thrown and the file is left as it is.
    void load_from_disk();
    bool is_open() const;
    // Closing twice does nothing. An instance is never reopened after closing.
    void close(bool flush = true);
    void flush();

    // Previews (variant = decode request size).
    std::optional<DecodedImage> load(const MediaValue& media, int size);
    std::unordered_map<MediaValue, DecodedImage> load_batch(const std::vector<MediaValue>& media, int size);
    // A frame that carries its cache_jpeg is stored as those bytes; the others are encoded here.
    void store_pixels_batch(const std::vector<std::pair<PixelImage, int>>& previews);
    // False only when no row of this media's preview can exist: the database held no previews
    // when this instance opened it, and this instance has not stored one for the media since.
    // Their lookups are then skipped (a cold folder's cards go straight to the decoders). Other
    // writers of previews on the same file (another tab's instance) are not seen: a card they
    // stored is decoded once more, never shown wrong.
    bool may_hold_preview(const MediaValue& media) const;

    // Forgets derived rows (previews, EXIF records, embeddings, faces) of names that are not
    // live; with vacuum also checkpoints the log and compacts the file.
    void prune_deleted_entries(bool vacuum = false);
    // Forgets every row of names the user deleted: marks, annotations and service mapping too.
    void forget_names(const QStringList& names);

    // Analysis rows and EXIF records, keyed by file name and stamped with the file. An analysis
    // passes the stamps its files had before it read them (by path): a file replaced meanwhile
    // then keeps no row that looks valid. Paths it has no stamp for are stamped now.
    // missing_ai_paths leaves out a photo whose analysis of that table failed for good while the
    // file's stamp is unchanged.
    QStringList missing_ai_paths(const QStringList& paths, const QString& table);
    QStringList missing_metadata_paths(const QStringList& paths);
    void store_image_embeddings(const std::vector<std::pair<QString, QByteArray>>& rows, const FileStamps& stamps = {});
    void store_face_analysis(const std::vector<std::pair<QString, QString>>& rows, const FileStamps& stamps = {});
    // (path, reason) of photos whose analysis of a table ("image_embeddings", "face_analysis")
    // gave a result that cannot be kept; not tried again until the file changes.
    void store_ai_failures(const QString& table, const std::vector<std::pair<QString, QString>>& rows,
        const FileStamps& stamps = {});
    // File name -> reason, stale records included.
    QHash<QString, QString> load_ai_failures(const QString& table);
    void store_photo_metadata(const std::vector<std::pair<QString, QString>>& rows);
    QHash<QString, QByteArray> load_image_embeddings();
    QHash<QString, QString> load_face_analysis();
    // Voice comments found by listing the folder.
    QHash<QString, PhotoDetail> load_audio_details();
    QHash<QString, PhotoDetail> load_photo_details(bool include_metadata = true);
    // With the voice comments already known (from a listing the caller made).
    QHash<QString, PhotoDetail> load_photo_details(bool include_metadata, const QHash<QString, PhotoDetail>& audio);

    // Marks. A rating is an integer or an invalid QVariant for none; keywords left out keep the
    // stored ones. The row's time is the edit's stamp (now when none is given).
    void store_photo_selection(const QString& name, const QVariant& rating, const QString& color_label,
        const QString& comment, const std::optional<QStringList>& keywords = std::nullopt, qint64 edit_ns = 0);
    void store_photo_annotations(const QString& name, const QVariant& document);

    // Extracted burst frames: (roll name, frame index) -> extracted file name.
    void register_burst_materialization(
        const QString& roll_name, int frame_index, const QString& target_name);
    QHash<QPair<QString, int>, QString> burst_materializations();
    void remove_burst_materialization(const QString& roll_name, int frame_index);

    // XMP synchronisation states by sidecar name. A selection row of the batch holds values taken in
    // from a sidecar ("imported": not an edit of the user's) and the stamp of that import
    // ("updated_ns"); it never replaces a row stored with a newer stamp.
    QHash<QString, QVariantMap> load_xmp_states();
    void store_xmp_batch(const QList<QVariantMap>& selections, const QList<QVariantMap>& states);
    void relocate_xmp_states(const QHash<QString, QStringList>& plan);

    // Moves every row keyed by an old name to its new name (swaps and cycles included), in one
    // transaction; the live names follow on success.
    void rename_photo_names(const QHash<QString, QString>& renames);
    // A batch rename's rows and sidecar states in one transaction, at most once per job token:
    // false when that job's rows had already moved.
    bool apply_batch_rename(const QString& token, const QHash<QString, QString>& renames,
        const QHash<QString, QStringList>& xmp_plan);

    // The service session, photo map and durable queues.
    void set_vornelix_session(qint64 shooting_id, const QString& title);
    std::optional<std::pair<qint64, QString>> vornelix_session();
    void clear_vornelix_session();
    void set_vornelix_photos(const QList<VornelixPhoto>& photos);
    void replace_vornelix_photos(const QList<VornelixPhoto>& photos);
    QStringList vornelix_photo_names();
    std::optional<qint64> vornelix_photo_id(const QString& name);
    std::optional<QString> vornelix_local_name_for_photo_id(qint64 photo_id);
    void enqueue_vornelix_mark(
        qint64 photo_id, qint64 shooting_id, const QString& kind, const QString& payload_json);
    QList<QVariantMap> pending_vornelix_marks();
    void clear_vornelix_mark(qint64 photo_id, const QString& kind);
    int pending_vornelix_count();
    void enqueue_vornelix_annotation(
        const QString& operation_id, qint64 photo_id, qint64 shooting_id, const QString& operation_json);
    QList<QVariantMap> pending_vornelix_annotations();
    void clear_vornelix_annotation(const QString& operation_id);

private:
    class ReadLease;

    SqliteConnection& connection();
    // A read connection for a preview lookup; the writing connection under the lock when none
    // can be opened. Throws FolderCacheError when the cache is not open.
    ReadLease read_connection();
    void give_back_reader(std::unique_ptr<SqliteConnection> reader);
    void close_readers();
    void open_database();
    void remove_deleted_entries();
    void fill_live_tables();
    void drop_live_tables();
    void store_analysis_rows(const QString& table, const char* value_column, const FileStamps& stamps,
        const std::vector<std::pair<QString, QVariant>>& rows);
    QStringList missing_rows(const QStringList& paths, const QString& table, bool check_metadata);
    static QHash<QString, QString> checked_renames(const QHash<QString, QString>& renames);
    void rename_rows(SqliteConnection& db, const QHash<QString, QString>& pairs);
    void follow_renames(const QHash<QString, QString>& pairs);

    QString folder_;
    QSet<QString> live_names_;
    QString path_;
    QString root_;
    QString identity_;
    std::chrono::milliseconds busy_wait_ = CACHE_BUSY_WAIT;
    bool closed_ = false;
    SqliteConnection connection_;
    mutable std::recursive_mutex mutex_;
    // Taken after mutex_ when both are held, never before it.
    std::mutex readers_mutex_;
    std::vector<std::unique_ptr<SqliteConnection>> idle_readers_;
    bool readers_open_ = false;
    // What may_hold_preview knows; set by the open, the names by store_pixels_batch before its rows
    // are committed.
    mutable std::mutex stored_mutex_;
    bool previews_empty_at_open_ = false;
    QSet<QString> stored_since_open_;
};

// A voice comment of a photo: a ".ogg" or ".wav" file (any case) of the photo's stem.
bool is_audio_comment_file(const QString& file_name);
// The audio_comment_path records of the names among a folder's audio files (".ogg" preferred to
// ".wav" of one stem, stems compared case-folded).
QHash<QString, PhotoDetail> audio_comment_details(const QSet<QString>& names, const QStringList& audio_files);

// Applies the connection settings of every cache connection that writes.
void configure_cache_connection(SqliteConnection& connection, std::chrono::milliseconds busy_wait);
// Creates the tables that do not exist yet and adds the columns older databases lack.
void create_cache_schema(SqliteConnection& connection);

// The photos whose image embedding or face analysis is missing or stale: what an AI run still has
// to cover. The tab asks this on its cache-load thread once the cache has loaded.
QSet<QString> check_cached_ai(FolderCache& cache, const QStringList& paths);

// Records an extracted burst frame (and optionally its marks) in the roll folder's database
// through a connection of its own, whatever folder the tab shows by then. Does not prune.
void persist_burst_materialization(const QString& folder, const QString& roll_name, int frame_index,
    const QString& target_name, const std::optional<QVariantMap>& selection = std::nullopt,
    const QString& root = {});

} // namespace tsm
