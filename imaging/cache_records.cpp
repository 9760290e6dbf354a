// Record operations of FolderCache: analysis rows, marks, annotations, audio comments, burst
// extractions, XMP states, renames and the service tables.
#include "imaging/cache.h"
#include "imaging/face_records.h"
#include "shell/private_files.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <tuple>

namespace tsm {

namespace {

// Gives the text form used for the JSON columns; an empty array comes out as "[]", which
// json_list() reads back as an empty list.
QString compact_json(const QJsonArray& array)
{
    return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

// The object counterpart: an empty object is written as "{}", so a column filled through it holds
// parsable JSON even when there was nothing to store.
QString compact_json(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Unparsable JSON or a value of the wrong shape reads as the empty value.
QJsonDocument parse_json(const QString& text)
{
    QJsonParseError error {};
    // Callers test the result with isArray() or isObject(). The null document returned after a
    // parse error fails both tests, so damaged text and a wrong shape end in the same fallback.
    QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    return error.error == QJsonParseError::NoError ? document : QJsonDocument();
}

// Text that holds an object, a broken array or nothing gives an empty list, so a damaged column
// costs its own value and does not stop the reading of the other rows.
QVariantList json_list(const QString& text)
{
    const QJsonDocument document = parse_json(text);
    return document.isArray() ? document.array().toVariantList() : QVariantList();
}

// Mirror of json_list() for object columns: an array or unparsable text gives an empty map.
QVariantMap json_map(const QString& text)
{
    const QJsonDocument document = parse_json(text);
    return document.isObject() ? document.object().toVariantMap() : QVariantMap();
}

// Keywords as the user gave them: trimmed, empty ones dropped, first of duplicates kept.
QString normalized_keywords_json(const QVariantList& keywords)
{
    QJsonArray result;
    QSet<QString> seen;
    for (const QVariant& keyword : keywords) {
        // Trimming comes before the duplicate test, and the comparison is case-sensitive: " Sea",
        // "sea", "Sea", "" becomes ["Sea","sea"].
        const QString text = keyword.toString().trimmed();
        if (text.isEmpty() || seen.contains(text))
            continue;
        seen.insert(text);
        result.append(text);
    }
    return compact_json(result);
}

// Goes through the QVariantList overload, so both kinds of caller get the same trimming and
// duplicate rule.
QString normalized_keywords_json(const QStringList& keywords)
{
    QVariantList list;
    for (const QString& keyword : keywords)
        list.append(keyword);
    return normalized_keywords_json(list);
}

QString text_or_empty(const QVariant& value)
{
    return value.isValid() && !value.isNull() ? value.toString() : QString();
}

// Turns a null of whatever type into the plain invalid QVariant, so bind_variant() meets one form
// of "no value" instead of, say, a null string or a null number.
QVariant nullable(const QVariant& value)
{
    return value.isValid() && !value.isNull() ? value : QVariant();
}

// Four 32-bit words are 16 bytes, hence 32 hex digits. Only 0-9 and a-f occur, so rename_rows()
// can put the result into an SQL identifier without quoting.
QString random_hex32()
{
    quint32 words[4];
    QRandomGenerator::global()->fillRange(words);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(words), sizeof(words)).toHex());
}

// A record without any of the five facts is what a failed read gives: read the file again.
bool usable_metadata(const QString& payload)
{
    const QJsonDocument document = parse_json(payload);
    if (!document.isObject())
        return false;
    const QJsonObject record = document.object();
    // A key that is absent and a key with JSON null both count as no fact. A rating of 0 is a
    // number and therefore does count as one.
    const auto is_null = [&](const char* key) {
        return record.value(QLatin1String(key)).isNull() || record.value(QLatin1String(key)).isUndefined();
    };
    // Only an empty object counts as empty here; another non-null value, such as a string, counts
    // as a fact.
    const auto is_empty_map = [&](const char* key) {
        const QJsonValue value = record.value(QLatin1String(key));
        return value.isUndefined() || value.isNull() || (value.isObject() && value.toObject().isEmpty());
    };
    // One fact is enough: {"orientation":1} is usable, while {"rating":null,"camera":{}} is not,
    // and missing_rows() then lists the file again.
    return !(is_null("orientation") && is_null("rating") && is_null("original_datetime")
        && is_empty_map("capture_settings") && is_empty_map("camera"));
}

// Writes the complete row: INSERT OR REPLACE drops the old one, so a caller that wants to keep an
// old column value must read it first and pass it in. The row is marked as not imported. Opens no
// transaction of its own; the callers hold one.
void insert_selection_row(SqliteConnection& db, const QString& name, const QVariant& rating,
    const QString& color_label, const QString& comment, const QString& keywords_json, qint64 updated_ns)
{
    auto statement = db.prepare(QStringLiteral("INSERT OR REPLACE INTO photo_selection (name, rating, "
                                               "color_label, comment, keywords_json, updated_ns, imported) "
                                               "VALUES (?, ?, ?, ?, ?, ?, 0)"));
    statement.bind(1, name).bind_variant(2, nullable(rating)).bind(3, color_label).bind(4, comment);
    statement.bind(5, keywords_json).bind(6, updated_ns).run();
}

// Values taken in from a sidecar reach the cache late (they wait in the tab's write buffer): a row
// written since, with a newer stamp, is the newer edit and stays.
void insert_imported_selection_row(SqliteConnection& db, const QVariantMap& selection, qint64 fallback_ns)
{
    // An upsert rather than INSERT OR REPLACE, because only DO UPDATE can carry the WHERE that
    // compares the stamps. With a stored stamp of 500, an incoming 400 changes nothing, while 500
    // or 600 overwrites every column. Equal stamps favour the incoming row.
    auto statement = db.prepare(QStringLiteral(
        "INSERT INTO photo_selection (name, rating, color_label, comment, keywords_json, updated_ns, imported) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (name) DO UPDATE SET rating=excluded.rating, "
        "color_label=excluded.color_label, comment=excluded.comment, keywords_json=excluded.keywords_json, "
        "updated_ns=excluded.updated_ns, imported=excluded.imported "
        "WHERE photo_selection.updated_ns <= excluded.updated_ns"));
    // A missing or non-numeric stamp converts to 0, and the bind below then uses the batch time
    // instead, so the row competes as an edit made now.
    const qint64 stamp = selection.value(QStringLiteral("updated_ns")).toLongLong();
    statement.bind(1, selection.value(QStringLiteral("name")).toString());
    statement.bind_variant(2, nullable(selection.value(QStringLiteral("rating"))));
    statement.bind(3, text_or_empty(selection.value(QStringLiteral("color_label"))));
    statement.bind(4, text_or_empty(selection.value(QStringLiteral("comment"))));
    statement.bind(5, compact_json(QJsonArray::fromVariantList(selection.value(QStringLiteral("keywords")).toList())));
    statement.bind(6, stamp > 0 ? stamp : fallback_ns);
    statement.bind(7, selection.value(QStringLiteral("imported")).toBool() ? 1 : 0).run();
}

} // namespace

namespace {

// The stamp an analysis took before reading the file, else the file's own now.
std::optional<FileStamp> stamp_for(const QString& path, const FileStamps& stamps)
{
    // Preferring the earlier stamp matters when the file changes during the analysis: the row then
    // carries the old size and time, no longer matches the file, and missing_rows() reports the
    // file again. A stamp taken now would make the outdated result look current.
    if (const auto known = stamps.constFind(path); known != stamps.cend())
        return *known;
    return file_stamp(path);
}

} // namespace

// Shared writer of the analysis tables. Each row is bound to the size and modification time of the
// file it was computed from, which is what missing_rows() compares later. The table and column
// names become part of the SQL text, so they must be fixed identifiers from the callers, not
// outside input; the values themselves are bound.
void FolderCache::store_analysis_rows(const QString& table, const char* value_column, const FileStamps& stamps,
    const std::vector<std::pair<QString, QVariant>>& rows)
{
    struct Row {
        QString name;
        FileStamp stamp;
        QVariant value;
    };
    std::vector<Row> stamped;
    // The files are asked before the lock is taken, so a slow drive delays this caller and not the
    // others that wait for the mutex. A file that gives no stamp gets no row, since nothing could
    // tell later whether the row still fits.
    for (const auto& [path, value] : rows) {
        if (const auto stamp = stamp_for(path, stamps))
            stamped.push_back({ QFileInfo(path).fileName(), *stamp, value });
    }
    std::lock_guard lock(mutex_);
    auto& db = connection();
    if (stamped.empty())
        return;
    const qint64 now = now_ns();
    // One transaction for the batch: the rows become visible together at commit(), and SQLite does
    // not have to commit once per row.
    SqliteTransaction transaction(db);
    auto insert
        = db.prepare(QStringLiteral("INSERT OR REPLACE INTO %1 (name, file_size, mtime_ns, %2, processed_ns) "
                                    "VALUES (?, ?, ?, ?, ?)")
                         .arg(table, QLatin1String(value_column)));
    for (const Row& row : stamped) {
        insert.bind(1, row.name).bind(2, row.stamp.size).bind(3, row.stamp.mtime_ns);
        insert.bind_variant(4, row.value).bind(5, now).run();
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
        // reset must precede the next round.
        insert.reset();
    }
    transaction.commit();
}

// Takes full paths; store_analysis_rows() reduces them to file names for the key. Pass the stamps
// taken before the files were read, otherwise each file is stamped at the time of storing.
void FolderCache::store_image_embeddings(
    const std::vector<std::pair<QString, QByteArray>>& rows, const FileStamps& stamps)
{
    std::vector<std::pair<QString, QVariant>> values;
    for (const auto& [path, bytes] : rows)
        values.emplace_back(path, QVariant(bytes));
    store_analysis_rows(QStringLiteral("image_embeddings"), "embedding", stamps, values);
}

// Same path as the embeddings, but the value is JSON text. Stamps behave the same way: a path
// without an entry is stamped now.
void FolderCache::store_face_analysis(const std::vector<std::pair<QString, QString>>& rows, const FileStamps& stamps)
{
    std::vector<std::pair<QString, QVariant>> values;
    for (const auto& [path, json] : rows)
        values.emplace_back(path, QVariant(json));
    store_analysis_rows(QStringLiteral("face_analysis"), "faces_json", stamps, values);
}

namespace {

// Guards the functions that take a table name from outside: missing_rows() pastes the name into
// its SQL, and the failure rows use it as their kind. Another name throws before any SQL is built.
void check_ai_table(const QString& table)
{
    if (table != QLatin1String("image_embeddings") && table != QLatin1String("face_analysis"))
        throw FolderCacheError(QStringLiteral("Unknown AI cache table: %1").arg(table));
}

} // namespace

// Remembers that an analysis failed for this exact state of the file. missing_rows() accepts a
// failure row with the same size and time as an answer, so the file is not tried again until one
// of them changes.
void FolderCache::store_ai_failures(
    const QString& table, const std::vector<std::pair<QString, QString>>& rows, const FileStamps& stamps)
{
    check_ai_table(table);
    std::vector<std::tuple<QString, FileStamp, QString>> stamped;
    for (const auto& [path, reason] : rows)
        if (const auto stamp = stamp_for(path, stamps))
            stamped.emplace_back(QFileInfo(path).fileName(), *stamp, reason);
    // With nothing to write, neither the lock nor the connection is touched.
    if (stamped.empty())
        return;
    std::lock_guard lock(mutex_);
    auto& db = connection();
    SqliteTransaction transaction(db);
    auto insert = db.prepare(QStringLiteral("INSERT OR REPLACE INTO ai_failures "
                                            "(name, kind, file_size, mtime_ns, reason, failed_ns) VALUES (?, ?, ?, ?, ?, ?)"));
    const qint64 now = now_ns();
    for (const auto& [name, stamp, reason] : stamped) {
        // The kind column holds the name of the AI table, so an embedding failure does not hide a
        // missing face analysis of the same photo.
        insert.bind(1, name).bind(2, table).bind(3, stamp.size).bind(4, stamp.mtime_ns);
        insert.bind(5, reason).bind(6, now).run();
        insert.reset();
    }
    transaction.commit();
}

// Does not compare stamps: a reason recorded for an earlier state of a file is returned as well.
// Use missing_ai_paths() to learn whether a file needs another attempt.
QHash<QString, QString> FolderCache::load_ai_failures(const QString& table)
{
    check_ai_table(table);
    std::lock_guard lock(mutex_);
    auto query = connection().prepare(QStringLiteral("SELECT name, reason FROM ai_failures WHERE kind=?"));
    query.bind(1, table);
    QHash<QString, QString> failures;
    while (query.step())
        failures.insert(query.text(0), query.text(1));
    return failures;
}

// Passes no stamps, so each file is stamped when its record is stored, not when it was read.
void FolderCache::store_photo_metadata(const std::vector<std::pair<QString, QString>>& rows)
{
    std::vector<std::pair<QString, QVariant>> values;
    for (const auto& [path, json] : rows)
        values.emplace_back(path, QVariant(json));
    store_analysis_rows(QStringLiteral("photo_metadata"), "metadata_json", {}, values);
}

// Returns the paths whose current size and time have no matching row. A file that cannot be
// stamped is left out of the result, so "not missing" does not prove that a row exists. The table
// name goes into the SQL text and must come from a checked or fixed source.
QStringList FolderCache::missing_rows(const QStringList& paths, const QString& table, bool check_metadata)
{
    // The files are asked first, without the lock: a slow or dead share then holds only this
    // caller, never the thumbnail lookups that share the cache.
    std::vector<std::pair<QString, FileStamp>> stamped;
    stamped.reserve(size_t(paths.size()));
    for (const QString& path : paths)
        if (const auto stamp = file_stamp(path))
            stamped.emplace_back(path, *stamp);
    // A metadata row has to be read to judge its content; for the AI tables the existence of a row
    // is enough, so a constant is selected.
    const QString value_column = check_metadata ? QStringLiteral("metadata_json") : QStringLiteral("1");
    // Numbered parameters let the failure branch added below reuse the same three bindings.
    QString sql = QStringLiteral("SELECT %1 FROM %2 WHERE name=?1 AND file_size=?2 AND mtime_ns=?3").arg(value_column, table);
    // A recorded failure counts as found, but only with the same stamp. Metadata has no such
    // branch: an unusable record stays missing.
    if (!check_metadata)
        sql += QStringLiteral(" UNION ALL SELECT 1 FROM ai_failures WHERE name=?1 AND kind='%1' AND file_size=?2 "
                              "AND mtime_ns=?3").arg(table);
    QStringList missing;
    // In slices, so that a lookup waiting for the lock gets it between them.
    constexpr size_t SLICE = 256;
    // For 600 files the lock is taken three times, for 0-255, 256-511 and 512-599. It is released
    // at the end of each round, and the statement, declared after the guard, is destroyed before
    // that.
    for (size_t start = 0; start < stamped.size(); start += SLICE) {
        std::lock_guard lock(mutex_);
        auto query = connection().prepare(sql);
        for (size_t i = start; i < std::min(stamped.size(), start + SLICE); ++i) {
            const auto& [path, stamp] = stamped[i];
            query.bind(1, QFileInfo(path).fileName()).bind(2, stamp.size).bind(3, stamp.mtime_ns);
            // The first row decides; for the AI tables it does not matter whether it came from the
            // result table or from the failures.
            const bool found = query.step() && (!check_metadata || usable_metadata(query.text(0)));
            // Needed also after a hit, because the statement still stands on a row and would not
            // take the next file's bindings.
            query.reset();
            if (!found)
                missing.append(path);
        }
    }
    return missing;
}

// Checks the name first, because missing_rows() builds its SQL from it.
QStringList FolderCache::missing_ai_paths(const QStringList& paths, const QString& table)
{
    check_ai_table(table);
    return missing_rows(paths, table, false);
}

// Gives the union of both analyses: a file that lacks only its faces is listed just like one that
// lacks both, and once. The two lookups ask the file system separately, so the cost per file is
// paid twice.
QSet<QString> check_cached_ai(FolderCache& cache, const QStringList& paths)
{
    QSet<QString> missing;
    for (const QString& path : cache.missing_ai_paths(paths, QStringLiteral("image_embeddings")))
        missing.insert(path);
    for (const QString& path : cache.missing_ai_paths(paths, QStringLiteral("face_analysis")))
        missing.insert(path);
    return missing;
}

// Besides files without a current row, this returns files whose stored record holds none of the
// facts usable_metadata() looks for.
QStringList FolderCache::missing_metadata_paths(const QStringList& paths)
{
    return missing_rows(paths, QStringLiteral("photo_metadata"), true);
}

namespace {

// Rows of a name and one value column, empty values left out.
template <typename Value, typename Read>
QHash<QString, Value> load_non_empty(SqliteConnection& db, const QString& sql, Read read)
{
    // Runs on the caller's connection, so the caller must hold the mutex until the result is
    // complete.
    auto query = db.prepare(sql);
    QHash<QString, Value> result;
    while (query.step()) {
        const Value value = read(query);
        // A row with an empty value is invisible here, although missing_rows() counts it as
        // present. A photo can therefore be absent from the result without being due for analysis.
        if (!value.isEmpty())
            result.insert(query.text(0), value);
    }
    return result;
}

} // namespace

// Returns what is stored, without comparing stamps or asking whether the file still exists.
QHash<QString, QByteArray> FolderCache::load_image_embeddings()
{
    std::lock_guard lock(mutex_);
    return load_non_empty<QByteArray>(connection(),
        QStringLiteral("SELECT name, embedding FROM image_embeddings"),
        [](const SqliteStatement& query) { return query.blob(1); });
}

// The emptiness test looks at the text, not at the JSON: a stored "[]" is two characters long and
// stays in the result.
QHash<QString, QString> FolderCache::load_face_analysis()
{
    std::lock_guard lock(mutex_);
    return load_non_empty<QString>(connection(), QStringLiteral("SELECT name, faces_json FROM face_analysis"),
        [](const SqliteStatement& query) { return query.text(1); });
}

// Matches photos and sound files by case-folded stem. With img_1.wav and IMG_1.ogg in the list,
// IMG_1.JPG gets the .ogg, and so does IMG_1.CR2, since photos with the same stem share one
// comment. Photos without a match have no entry.
QHash<QString, PhotoDetail> audio_comment_details(const QSet<QString>& names, const QStringList& audio_files)
{
    QHash<QString, QString> audio_by_stem;
    for (const QString& path : audio_files) {
        const auto [stem, suffix] = split_suffix(QFileInfo(path).fileName());
        const QString key = stem.toCaseFolded();
        // An .ogg overwrites whatever is there, a .wav only fills a gap, so the preference holds
        // in whichever order the files arrive. Among several .ogg files of one stem the last wins,
        // among .wav files the first.
        if (suffix.compare(QLatin1String(".ogg"), Qt::CaseInsensitive) == 0)
            audio_by_stem.insert(key, path);
        else if (suffix.compare(QLatin1String(".wav"), Qt::CaseInsensitive) == 0 && !audio_by_stem.contains(key))
            audio_by_stem.insert(key, path);
    }
    QHash<QString, PhotoDetail> result;
    if (audio_by_stem.isEmpty())
        return result;
    for (const QString& name : names) {
        const auto found = audio_by_stem.constFind(split_suffix(name).first.toCaseFolded());
        if (found != audio_by_stem.cend())
            result.insert(name, PhotoDetail { { QStringLiteral("audio_comment_path"), *found } });
    }
    return result;
}

// Judges by the suffix alone, in any letter case; whether the name belongs to a regular file is
// for the caller to check.
bool is_audio_comment_file(const QString& file_name)
{
    const QString suffix = split_suffix(file_name).second;
    return suffix.compare(QLatin1String(".ogg"), Qt::CaseInsensitive) == 0
        || suffix.compare(QLatin1String(".wav"), Qt::CaseInsensitive) == 0;
}

// Lists the folder itself, so it costs a directory read on each call and is done here without
// holding the mutex.
QHash<QString, PhotoDetail> FolderCache::load_audio_details()
{
    QStringList audio_files;
    const QFileInfoList entries = QDir(folder_).entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
    // The System filter can also bring in entries that are not regular files, such as sockets or
    // broken links; isFile() drops them.
    for (const QFileInfo& entry : entries)
        if (entry.isFile() && is_audio_comment_file(entry.fileName()))
            audio_files.append(entry.absoluteFilePath());
    return audio_comment_details(live_names(), audio_files);
}

// The audio listing is evaluated as an argument, before the other overload takes the lock, so a
// slow folder does not block other users of the cache.
QHash<QString, PhotoDetail> FolderCache::load_photo_details(bool include_metadata)
{
    return load_photo_details(include_metadata, load_audio_details());
}

// Merges the stored sources into one map per photo, with later ones overwriting equal keys:
// metadata, faces, marks, annotations, then audio. If the metadata says rating 3 and the marks say
// 5, the result is 5. Names come from the tables, so a photo whose file is gone still appears if
// it has rows.
QHash<QString, PhotoDetail> FolderCache::load_photo_details(
    bool include_metadata, const QHash<QString, PhotoDetail>& audio)
{
    QHash<QString, PhotoDetail> details;
    {
        std::lock_guard lock(mutex_);
        auto& db = connection();
        if (include_metadata) {
            auto query = db.prepare(QStringLiteral("SELECT name, metadata_json FROM photo_metadata"));
            // This insert replaces the whole map of a name, so it has to come first; the later
            // steps add single keys to what is there.
            while (query.step())
                details.insert(query.text(0), json_map(query.text(1)));
        }
        auto faces = db.prepare(QStringLiteral("SELECT name, faces_json FROM face_analysis"));
        // operator[] creates the entry when the photo has no metadata row, so faces and marks also
        // show up without metadata.
        while (faces.step())
            details[faces.text(0)].insert(QStringLiteral("faces"), face_records_from_json(faces.text(1)));
        auto selection = db.prepare(QStringLiteral(
            "SELECT name, rating, color_label, comment, keywords_json, updated_ns, imported FROM photo_selection"));
        while (selection.step()) {
            PhotoDetail& detail = details[selection.text(0)];
            // Inserted even when the column is NULL, so a photo with a marks row and no rating
            // hides the rating from its metadata.
            detail.insert(QStringLiteral("rating"), selection.value(1));
            detail.insert(QStringLiteral("color_label"), selection.text(2));
            detail.insert(QStringLiteral("comment"), selection.text(3));
            detail.insert(QStringLiteral("keywords"), json_list(selection.text(4)));
            detail.insert(QStringLiteral("_selection_updated_ns"), selection.int64(5));
            // The key exists only for imported rows; test for its presence or read it with a false
            // default.
            if (selection.int64(6) != 0)
                detail.insert(QStringLiteral("_selection_imported"), true);
        }
        auto annotations = db.prepare(QStringLiteral("SELECT name, document_json FROM photo_annotations"));
        while (annotations.step())
            details[annotations.text(0)].insert(QStringLiteral("annotations"), json_map(annotations.text(1)));
    }
    // The map overload of insert() merges key by key, so the audio path joins the details already
    // collected.
    for (auto it = audio.cbegin(); it != audio.cend(); ++it)
        details[it.key()].insert(it.value());
    return details;
}

// Without keywords (nullopt) the stored ones are kept; an empty list clears them. All other
// columns are replaced by the arguments.
void FolderCache::store_photo_selection(const QString& name, const QVariant& rating,
    const QString& color_label, const QString& comment, const std::optional<QStringList>& keywords, qint64 edit_ns)
{
    std::lock_guard lock(mutex_);
    auto& db = connection();
    SqliteTransaction transaction(db);
    QString keywords_json = QStringLiteral("[]");
    if (keywords) {
        keywords_json = normalized_keywords_json(*keywords);
    } else {
        // The row is about to be replaced as a whole, so its keywords have to be fetched first,
        // within the same lock and transaction. A photo without a row keeps the "[]" set above.
        auto stored = db.prepare(QStringLiteral("SELECT keywords_json FROM photo_selection WHERE name=?"));
        stored.bind(1, name);
        if (stored.step())
            keywords_json = stored.text(0);
    }
    // The time of the edit decides against sidecar values that arrive later, see
    // insert_imported_selection_row(). A caller that writes late should pass the real edit time; 0
    // or less means now.
    insert_selection_row(db, name, rating, color_label, comment, keywords_json, edit_ns > 0 ? edit_ns : now_ns());
    transaction.commit();
}

// Accepts a QVariantMap or a QJsonObject. Anything else, an invalid variant included, is stored as
// "{}": the row stays, with an empty document, and is not deleted.
void FolderCache::store_photo_annotations(const QString& name, const QVariant& document)
{
    const QJsonObject object = document.typeId() == QMetaType::QVariantMap
        ? QJsonObject::fromVariantMap(document.toMap())
        : (document.typeId() == QMetaType::QJsonObject ? document.toJsonObject() : QJsonObject());
    std::lock_guard lock(mutex_);
    auto statement = connection().prepare(QStringLiteral(
        "INSERT OR REPLACE INTO photo_annotations (name, document_json, updated_ns) VALUES (?, ?, ?)"));
    statement.bind(1, name).bind(2, compact_json(object)).bind(3, now_ns()).run();
}

// Records which file a frame of a roll was extracted to. rename_rows() later follows both names,
// so the link survives a rename of the roll or of the extracted file.
void FolderCache::register_burst_materialization(
    const QString& roll_name, int frame_index, const QString& target_name)
{
    std::lock_guard lock(mutex_);
    auto statement
        = connection().prepare(QStringLiteral("INSERT OR REPLACE INTO burst_materializations (source_name, "
                                              "frame_index, target_name) VALUES (?, ?, ?)"));
    statement.bind(1, roll_name).bind(2, frame_index).bind(3, target_name).run();
}

// Keyed by roll name and frame index together, since one roll can have many extracted frames.
QHash<QPair<QString, int>, QString> FolderCache::burst_materializations()
{
    std::lock_guard lock(mutex_);
    auto query = connection().prepare(
        QStringLiteral("SELECT source_name, frame_index, target_name FROM burst_materializations"));
    QHash<QPair<QString, int>, QString> result;
    while (query.step())
        result.insert({ query.text(0), int(query.int64(1)) }, query.text(2));
    return result;
}

// Drops only the link; the extracted file and its marks are not touched.
void FolderCache::remove_burst_materialization(const QString& roll_name, int frame_index)
{
    std::lock_guard lock(mutex_);
    auto statement = connection().prepare(
        QStringLiteral("DELETE FROM burst_materializations WHERE source_name=? AND frame_index=?"));
    statement.bind(1, roll_name).bind(2, frame_index).run();
}

// Works without a FolderCache instance: it opens its own connection, so it takes no mutex and
// relies on SQLite's locking beside other connections to the same database. The link and the
// optional marks of the new file are committed together.
void persist_burst_materialization(const QString& folder, const QString& roll_name, int frame_index,
    const QString& target_name, const std::optional<QVariantMap>& selection, const QString& root)
{
    const QString cache_folder = root.isEmpty() ? cache_root() : root;
    // SQLite creates a missing database file but not the folder around it, so the folder must
    // exist before open().
    if (!make_private_folder(cache_folder))
        throw FolderCacheError(QStringLiteral("Cannot create the cache folder %1").arg(cache_folder));
    SqliteConnection db;
    db.open(cache_path(folder, cache_folder), SqliteConnection::Mode::ReadWriteCreate,
        std::chrono::milliseconds(30000));
    configure_cache_connection(db, CACHE_BUSY_WAIT);
    // The file may have been created just now, so the tables must exist before the inserts are
    // prepared.
    create_cache_schema(db);
    SqliteTransaction transaction(db);
    auto burst = db.prepare(QStringLiteral("INSERT OR REPLACE INTO burst_materializations (source_name, "
                                           "frame_index, target_name) VALUES (?, ?, ?)"));
    burst.bind(1, roll_name).bind(2, frame_index).bind(3, target_name).run();
    // Marks handed over with the frame are written under the extracted file's name as a normal,
    // not imported, edit made now. Without them the new file gets no marks row.
    if (selection) {
        const QVariant keywords = selection->value(QStringLiteral("keywords"));
        insert_selection_row(db, target_name, selection->value(QStringLiteral("rating")),
            text_or_empty(selection->value(QStringLiteral("color_label"))),
            text_or_empty(selection->value(QStringLiteral("comment"))),
            normalized_keywords_json(keywords.toList()), now_ns());
    }
    transaction.commit();
}

// Some map keys differ from the column names: file_size becomes "size", base_fields_json
// "base_fields". store_xmp_batch() reads these same keys, but it also needs "sidecar_name", which
// here is the key of the hash and not part of the map.
QHash<QString, QVariantMap> FolderCache::load_xmp_states()
{
    std::lock_guard lock(mutex_);
    auto query = connection().prepare(QStringLiteral(
        "SELECT sidecar_name, file_size, mtime_ns, digest, base_fields_json, status, conflicts_json, error "
        "FROM xmp_state"));
    QHash<QString, QVariantMap> states;
    while (query.step()) {
        states.insert(query.text(0),
            QVariantMap {
                { QStringLiteral("size"), query.int64(1) },
                { QStringLiteral("mtime_ns"), query.int64(2) },
                { QStringLiteral("digest"), query.value(3) },
                { QStringLiteral("base_fields"), json_map(query.text(4)) },
                { QStringLiteral("status"), query.text(5) },
                { QStringLiteral("conflicts"), json_list(query.text(6)) },
                { QStringLiteral("error"), query.text(7) },
            });
    }
    return states;
}

// Marks taken from sidecars and the state of those sidecars go into one transaction. Otherwise a
// sidecar could be recorded as read while its marks were lost.
void FolderCache::store_xmp_batch(const QList<QVariantMap>& selections, const QList<QVariantMap>& states)
{
    if (selections.isEmpty() && states.isEmpty())
        return;
    std::lock_guard lock(mutex_);
    auto& db = connection();
    const qint64 now = now_ns();
    SqliteTransaction transaction(db);
    // A selection older than the stored row is skipped by the upsert without an error; the sidecar
    // states below are written all the same.
    for (const QVariantMap& selection : selections)
        insert_imported_selection_row(db, selection, now);
    auto insert_state
        = db.prepare(QStringLiteral("INSERT OR REPLACE INTO xmp_state (sidecar_name, file_size, mtime_ns, "
                                    "digest, base_fields_json, status, "
                                    "conflicts_json, error, updated_ns) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    for (const QVariantMap& state : states) {
        const QString status = text_or_empty(state.value(QStringLiteral("status")));
        insert_state.bind(1, state.value(QStringLiteral("sidecar_name")).toString());
        insert_state.bind(2, state.value(QStringLiteral("size"), 0).toLongLong());
        insert_state.bind(3, state.value(QStringLiteral("mtime_ns"), 0).toLongLong());
        insert_state.bind_variant(4, nullable(state.value(QStringLiteral("digest"))));
        insert_state.bind(
            5, compact_json(QJsonObject::fromVariantMap(state.value(QStringLiteral("base_fields")).toMap())));
        // A state without a status is taken as a finished synchronization; callers must set the
        // status for anything else.
        insert_state.bind(6, status.isEmpty() ? QStringLiteral("synchronized") : status);
        insert_state.bind(
            7, compact_json(QJsonArray::fromVariantList(state.value(QStringLiteral("conflicts")).toList())));
        insert_state.bind(8, text_or_empty(state.value(QStringLiteral("error"))));
        insert_state.bind(9, now).run();
        insert_state.reset();
    }
    transaction.commit();
}

namespace {

// Inside the caller's transaction.
void relocate_xmp_state_rows(SqliteConnection& db, const QHash<QString, QStringList>& plan)
{
    // Holds the eight columns besides the name, in the order of the SELECT below; the insert at
    // the end relies on that order.
    struct State {
        QVariantList columns;
    };
    QHash<QString, State> sources;
    auto read = db.prepare(QStringLiteral(
        "SELECT file_size, mtime_ns, digest, base_fields_json, status, conflicts_json, error, updated_ns "
        "FROM xmp_state WHERE sidecar_name=?"));
    // All source rows are read before anything is deleted. For a swap, a -> [b] and b -> [a],
    // moving one at a time would overwrite b's row before it had been read.
    for (auto it = plan.cbegin(); it != plan.cend(); ++it) {
        read.bind(1, it.key());
        if (read.step()) {
            State state;
            for (int column = 0; column < 8; ++column)
                state.columns.append(read.value(column));
            sources.insert(it.key(), state);
        }
        read.reset();
    }
    auto remove = db.prepare(QStringLiteral("DELETE FROM xmp_state WHERE sidecar_name=?"));
    // The targets are cleared too, even when their source had no row: a state left under a target
    // name describes another sidecar and must not be taken for the new one.
    for (auto it = plan.cbegin(); it != plan.cend(); ++it) {
        remove.bind(1, it.key()).run();
        remove.reset();
        for (const QString& target : it.value()) {
            remove.bind(1, target).run();
            remove.reset();
        }
    }
    auto insert
        = db.prepare(QStringLiteral("INSERT OR REPLACE INTO xmp_state (sidecar_name, file_size, mtime_ns, "
                                    "digest, base_fields_json, status, "
                                    "conflicts_json, error, updated_ns) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    for (auto it = sources.cbegin(); it != sources.cend(); ++it) {
        // One source may have several targets, and each gets a full copy. With an empty list the
        // state simply disappears, as the source row is already deleted.
        for (const QString& target : plan.value(it.key())) {
            insert.bind(1, target);
            // Columns 0 to 7 go to parameters 2 to 9, parameter 1 being the new name. The old
            // updated_ns is carried along, so moving does not make a state look newer.
            for (int column = 0; column < 8; ++column)
                insert.bind_variant(column + 2, it.value().columns[column]);
            insert.run();
            insert.reset();
        }
    }
}

} // namespace

// For relocating sidecar states on their own; apply_batch_rename() calls the row function directly
// so that it shares the transaction of the photo rename.
void FolderCache::relocate_xmp_states(const QHash<QString, QStringList>& plan)
{
    if (plan.isEmpty())
        return;
    std::lock_guard lock(mutex_);
    auto& db = connection();
    SqliteTransaction transaction(db);
    relocate_xmp_state_rows(db, plan);
    transaction.commit();
}

namespace {

// The tables whose rows are keyed by one file name, and the column that holds it.
struct NamedColumn {
    const char* table;
    const char* column;
};
// A table keyed by photo name that is not listed here keeps the old name after a rename.
// burst_materializations appears twice because a rename can hit either the roll or the extracted
// file. Sidecar states are absent, since they are keyed by sidecar name and move through
// relocate_xmp_state_rows().
constexpr NamedColumn RENAMED_COLUMNS[] = {
    { "previews", "name" },
    { "image_embeddings", "name" },
    { "face_analysis", "name" },
    { "photo_metadata", "name" },
    { "photo_selection", "name" },
    { "photo_annotations", "name" },
    { "vornelix_photos", "name" },
    { "burst_materializations", "source_name" },
    { "burst_materializations", "target_name" },
};

// Decides in rename_rows() between deleting leftovers and refusing the rename, so a table holding
// the user's own data must not be in DERIVED_TABLES. The names are compared by content, as equal
// literals need not share an address.
bool is_derived_table(const char* table)
{
    return std::any_of(std::begin(DERIVED_TABLES), std::end(DERIVED_TABLES),
        [&](const char* derived) { return std::strcmp(derived, table) == 0; });
}

// The file name a row's key belongs to: the key itself, or the roll of a burst frame's preview.
QString base_name_sql(const QString& key)
{
    // For 'roll.cr3#burst-12' instr() gives 9, so substr() keeps the first 8 characters,
    // 'roll.cr3'. The key is pasted in as an SQL expression, which lets rename_rows() pass a
    // column name as well as a substr() call.
    return QStringLiteral("(CASE WHEN instr(%1, '#burst-') > 0 THEN substr(%1, 1, instr(%1, '#burst-') - 1) "
                          "ELSE %1 END)")
        .arg(key);
}

} // namespace

void FolderCache::rename_photo_names(const QHash<QString, QString>& renames)
{
    // The check needs no database, so a bad request fails before the lock is taken.
    const QHash<QString, QString> pairs = checked_renames(renames);
    if (pairs.isEmpty())
        return;
    std::lock_guard lock(mutex_);
    auto& db = connection();
    SqliteTransaction transaction(db);
    rename_rows(db, pairs);
    transaction.commit();
    // Only after the commit: if the rename throws, live_names_ still describes the names the
    // database holds.
    follow_renames(pairs);
}

// Can be repeated without harm: the token is stored in the same transaction as the changes, so
// after an interruption either both are there or neither. A repeat with the stored token changes
// nothing and returns false; true means the changes were made by this call.
bool FolderCache::apply_batch_rename(
    const QString& token, const QHash<QString, QString>& renames, const QHash<QString, QStringList>& xmp_plan)
{
    const QHash<QString, QString> pairs = checked_renames(renames);
    std::lock_guard lock(mutex_);
    auto& db = connection();
    SqliteTransaction transaction(db);
    auto done = db.prepare(QStringLiteral("SELECT 1 FROM rename_applied WHERE token = ?"));
    done.bind(1, token);
    if (done.step())
        return false;
    done.reset();
    // Even with nothing to rename the token is recorded below, so a repeat of such a job is
    // recognized too.
    if (!pairs.isEmpty())
        rename_rows(db, pairs);
    if (!xmp_plan.isEmpty())
        relocate_xmp_state_rows(db, xmp_plan);
    // Jobs of one folder run one after the other: the last token is all a recovery needs.
    db.exec(QStringLiteral("DELETE FROM rename_applied"));
    auto record = db.prepare(QStringLiteral("INSERT INTO rename_applied (token, applied_ns) VALUES (?, ?)"));
    record.bind(1, token).bind(2, now_ns()).run();
    transaction.commit();
    follow_renames(pairs);
    return true;
}

// Drops names that do not change and refuses two sources for one target: a -> c with b -> c
// throws, as both would need the same key. Swaps and chains such as a -> b, b -> c pass;
// rename_rows() can carry them out.
QHash<QString, QString> FolderCache::checked_renames(const QHash<QString, QString>& renames)
{
    QHash<QString, QString> pairs;
    QSet<QString> targets;
    for (auto it = renames.cbegin(); it != renames.cend(); ++it) {
        if (it.key() == it.value())
            continue;
        if (targets.contains(it.value()))
            throw FolderCacheError(QStringLiteral("Renamed filenames must be unique"));
        targets.insert(it.value());
        pairs.insert(it.key(), it.value());
    }
    return pairs;
}

// Two loops, because with a -> b and b -> c a single one could insert b and then remove it again
// as an old name. The caller must hold the mutex.
void FolderCache::follow_renames(const QHash<QString, QString>& pairs)
{
    for (auto it = pairs.cbegin(); it != pairs.cend(); ++it)
        live_names_.remove(it.key());
    for (auto it = pairs.cbegin(); it != pairs.cend(); ++it)
        live_names_.insert(it.value());
}

// Moves the rows of all named tables inside the caller's transaction: it fills a plan table,
// clears or refuses occupied targets, then renames in two steps. It may throw after derived rows
// were already deleted, so the caller must not commit in that case.
void FolderCache::rename_rows(SqliteConnection& db, const QHash<QString, QString>& pairs)
{
    const QString plan = QStringLiteral("temp.rename_") + random_hex32();
    // The old-to-new pairs live in a temporary table so that each UPDATE below can join against
    // all of them at once, whatever their number.
    db.exec(QStringLiteral("CREATE TEMP TABLE %1 (old TEXT PRIMARY KEY, new TEXT NOT NULL)").arg(plan));
    auto add = db.prepare(QStringLiteral("INSERT INTO %1 (old, new) VALUES (?, ?)").arg(plan));
    for (auto it = pairs.cbegin(); it != pairs.cend(); ++it) {
        add.bind(1, it.key()).bind(2, it.value()).run();
        add.reset();
    }
    // A target name that no present file owns may still carry the user's rows of a file that is
    // gone: its marks, annotations, service map and burst rows are never given up for a rename,
    // which then fails. Its derived rows are only left over, and the renamed file takes them over.
    // A target that is a present file stays a conflict.
    for (auto it = pairs.cbegin(); it != pairs.cend(); ++it) {
        // A target that is itself being renamed gives its name up in this same run, so its rows
        // are moved, not leftovers. A target that is a live file is left alone here.
        if (pairs.contains(it.value()) || live_names_.contains(it.value()))
            continue;
        for (const NamedColumn& named : RENAMED_COLUMNS) {
            const QString table = QLatin1String(named.table);
            const QString base = base_name_sql(QLatin1String(named.column));
            if (is_derived_table(named.table)) {
                // Compares the base name, so previews of single burst frames under the target name
                // go as well as the plain row.
                auto stale = db.prepare(QStringLiteral("DELETE FROM %1 WHERE %2 = ?").arg(table, base));
                stale.bind(1, it.value()).run();
                continue;
            }
            auto kept = db.prepare(QStringLiteral("SELECT 1 FROM %1 WHERE %2 = ? LIMIT 1").arg(table, base));
            kept.bind(1, it.value());
            if (kept.step())
                throw FolderCacheError(
                    QStringLiteral("The folder cache still holds marks of %1: rename refused").arg(it.value()));
        }
    }
    // Two steps through a unique prefix, so swaps and cycles come out right.
    const QString prefix = QStringLiteral("\x01zarvo-rename-") + random_hex32() + QStringLiteral("\x01");
    for (const NamedColumn& named : RENAMED_COLUMNS) {
        const QString table = QLatin1String(named.table);
        const QString column = QLatin1String(named.column);
        // Step one puts the prefix before each affected key. For a <-> b both rows first leave
        // their old names, so neither runs into the other when step two assigns the final ones.
        // Keys with a burst suffix are found through their base name.
        auto mark = db.prepare(QStringLiteral("UPDATE %1 SET %2 = ? || %2 WHERE %3 IN (SELECT old FROM %4)")
                                   .arg(table, column, base_name_sql(column), plan));
        mark.bind(1, prefix).run();
        // substr() counts from 1. The prefix has 1 + 13 + 32 + 1 = 47 characters, so the bare key
        // starts at 48.
        const QString bare = QStringLiteral("substr(%1, %2)").arg(column).arg(prefix.size() + 1);
        const QString base = base_name_sql(bare);
        // Step two puts the new name before whatever followed the old one. With a.cr3 -> b.cr3 the
        // bare key 'a.cr3#burst-4' has the base 'a.cr3' of length 5, and substr() from 6 adds
        // '#burst-4', giving 'b.cr3#burst-4'. For a plain key the remainder is empty.
        auto move = db.prepare(QStringLiteral(
            "UPDATE %1 SET %2 = (SELECT new FROM %3 WHERE old = %4) || substr(%5, length(%4) + 1) "
            "WHERE substr(%2, 1, ?) = ?")
                                   .arg(table, column, plan, base, bare));
        // Selecting by the random prefix touches exactly the rows marked in step one.
        move.bind(1, prefix.size()).bind(2, prefix).run();
    }
    // A temporary table lives as long as its connection, so without this each rename would leave
    // one behind.
    db.exec(QStringLiteral("DROP TABLE %1").arg(plan));
}

// The fixed id 1 keeps the table at one row: setting a session replaces the former one. The photo
// map and the queues are not touched.
void FolderCache::set_vornelix_session(qint64 shooting_id, const QString& title)
{
    std::lock_guard lock(mutex_);
    auto statement = connection().prepare(
        QStringLiteral("INSERT OR REPLACE INTO vornelix_session (id, shooting_id, title) VALUES (1, ?, ?)"));
    statement.bind(1, shooting_id).bind(2, title.isNull() ? QString(QLatin1String("")) : title).run();
}

// An empty result means that no session was set, or that it was cleared since.
std::optional<std::pair<qint64, QString>> FolderCache::vornelix_session()
{
    std::lock_guard lock(mutex_);
    auto query
        = connection().prepare(QStringLiteral("SELECT shooting_id, title FROM vornelix_session WHERE id=1"));
    if (!query.step())
        return std::nullopt;
    return std::pair { query.int64(0), query.text(1) };
}

// Forgets the session together with its photo map and both queues, so entries still waiting there
// are dropped and will not be sent. One transaction keeps a queue from outliving its session.
void FolderCache::clear_vornelix_session()
{
    std::lock_guard lock(mutex_);
    auto& db = connection();
    SqliteTransaction transaction(db);
    db.exec("DELETE FROM vornelix_session; DELETE FROM vornelix_photos; DELETE FROM vornelix_pending; "
            "DELETE FROM vornelix_pending_annotations;");
    transaction.commit();
}

namespace {

// The last entry of a name wins but takes the place of the first: a:1, b:2, a:3 becomes a:3, b:2.
// The stored positions stay valid because entries are only appended or overwritten, never removed.
QList<VornelixPhoto> last_entry_per_name(const QList<VornelixPhoto>& photos)
{
    QHash<QString, int> position;
    QList<VornelixPhoto> reduced;
    for (const VornelixPhoto& photo : photos) {
        const auto found = position.constFind(photo.name);
        if (found != position.cend()) {
            reduced[*found] = photo;
        } else {
            position.insert(photo.name, int(reduced.size()));
            reduced.append(photo);
        }
    }
    return reduced;
}

// Runs in the caller's transaction, which lets replace_vornelix_photos() delete and refill the
// table in one step.
void insert_vornelix_photos(SqliteConnection& db, const QList<VornelixPhoto>& photos)
{
    auto insert = db.prepare(QStringLiteral(
        "INSERT OR REPLACE INTO vornelix_photos (name, photo_id, shooting_id) VALUES (?, ?, ?)"));
    for (const VornelixPhoto& photo : photos) {
        insert.bind(1, photo.name).bind(2, photo.photo_id).bind(3, photo.shooting_id).run();
        insert.reset();
    }
}

} // namespace

// Adds to the map or updates it; names not in the list keep their entries, and an empty list
// changes nothing.
void FolderCache::set_vornelix_photos(const QList<VornelixPhoto>& photos)
{
    if (photos.isEmpty())
        return;
    std::lock_guard lock(mutex_);
    auto& db = connection();
    SqliteTransaction transaction(db);
    insert_vornelix_photos(db, last_entry_per_name(photos));
    transaction.commit();
}

// The list becomes the whole map. Unlike set_vornelix_photos(), an empty list is meaningful here:
// it empties the table.
void FolderCache::replace_vornelix_photos(const QList<VornelixPhoto>& photos)
{
    std::lock_guard lock(mutex_);
    auto& db = connection();
    SqliteTransaction transaction(db);
    db.exec("DELETE FROM vornelix_photos");
    insert_vornelix_photos(db, last_entry_per_name(photos));
    transaction.commit();
}

QStringList FolderCache::vornelix_photo_names()
{
    std::lock_guard lock(mutex_);
    auto query = connection().prepare(QStringLiteral("SELECT name FROM vornelix_photos"));
    QStringList names;
    while (query.step())
        names.append(query.text(0));
    return names;
}

// An empty result means that the name is not in the photo map, which is different from a stored id
// of 0.
std::optional<qint64> FolderCache::vornelix_photo_id(const QString& name)
{
    std::lock_guard lock(mutex_);
    auto query = connection().prepare(QStringLiteral("SELECT photo_id FROM vornelix_photos WHERE name=?"));
    query.bind(1, name);
    if (!query.step())
        return std::nullopt;
    return query.int64(0);
}

// If several names carry the same photo id, one of them is returned and the query does not fix
// which.
std::optional<QString> FolderCache::vornelix_local_name_for_photo_id(qint64 photo_id)
{
    std::lock_guard lock(mutex_);
    auto query
        = connection().prepare(QStringLiteral("SELECT name FROM vornelix_photos WHERE photo_id=? LIMIT 1"));
    query.bind(1, photo_id);
    if (!query.step())
        return std::nullopt;
    return query.text(0);
}

// The stamp written here sets the place in pending_vornelix_marks(), so a queued row that is
// replaced moves to the end of the order.
void FolderCache::enqueue_vornelix_mark(
    qint64 photo_id, qint64 shooting_id, const QString& kind, const QString& payload_json)
{
    std::lock_guard lock(mutex_);
    auto statement = connection().prepare(QStringLiteral(
        "INSERT OR REPLACE INTO vornelix_pending (photo_id, kind, shooting_id, payload_json, updated_ns) "
        "VALUES (?, ?, ?, ?, ?)"));
    statement.bind(1, photo_id)
        .bind(2, kind)
        .bind(3, shooting_id)
        .bind(4, payload_json)
        .bind(5, now_ns())
        .run();
}

namespace {

// Every row of a query as a map from the given column names to their values.
QList<QVariantMap> rows_as_maps(SqliteConnection& db, const QString& sql, const QStringList& columns)
{
    auto query = db.prepare(sql);
    QList<QVariantMap> rows;
    while (query.step()) {
        QVariantMap row;
        // Values are matched by position, so the name list must follow the order of the SELECT; a
        // list in another order would label the values wrongly without an error.
        for (int column = 0; column < columns.size(); ++column)
            row.insert(columns[column], query.value(column));
        rows.append(row);
    }
    return rows;
}

} // namespace

// Oldest first; rows written in one nanosecond keep the order they were queued in (rowid).
QList<QVariantMap> FolderCache::pending_vornelix_marks()
{
    // Reading leaves the queue as it is. An entry goes away through clear_vornelix_mark() or when
    // the session is cleared.
    std::lock_guard lock(mutex_);
    return rows_as_maps(connection(),
        QStringLiteral("SELECT photo_id, kind, shooting_id, payload_json FROM vornelix_pending "
                       "ORDER BY updated_ns, rowid"),
        { QStringLiteral("photo_id"), QStringLiteral("kind"), QStringLiteral("shooting_id"),
            QStringLiteral("payload_json") });
}

// Needs the photo id and the kind, so marks of another kind for the same photo stay queued. A pair
// that is not there is no error.
void FolderCache::clear_vornelix_mark(qint64 photo_id, const QString& kind)
{
    std::lock_guard lock(mutex_);
    auto statement
        = connection().prepare(QStringLiteral("DELETE FROM vornelix_pending WHERE photo_id=? AND kind=?"));
    statement.bind(1, photo_id).bind(2, kind).run();
}

// Counts both queues: two marks and three annotation operations give 5.
int FolderCache::pending_vornelix_count()
{
    std::lock_guard lock(mutex_);
    auto query = connection().prepare(QStringLiteral("SELECT (SELECT count(*) FROM vornelix_pending) + "
                                                     "(SELECT count(*) FROM vornelix_pending_annotations)"));
    return query.step() ? int(query.int64(0)) : 0;
}

// An entry is identified by its operation id, not by the photo, and clear_vornelix_annotation()
// removes it by that id, so it must be kept for later.
void FolderCache::enqueue_vornelix_annotation(
    const QString& operation_id, qint64 photo_id, qint64 shooting_id, const QString& operation_json)
{
    std::lock_guard lock(mutex_);
    auto statement
        = connection().prepare(QStringLiteral("INSERT OR REPLACE INTO vornelix_pending_annotations "
                                              "(operation_id, photo_id, shooting_id, operation_json, "
                                              "updated_ns) VALUES (?, ?, ?, ?, ?)"));
    statement.bind(1, operation_id)
        .bind(2, photo_id)
        .bind(3, shooting_id)
        .bind(4, operation_json)
        .bind(5, now_ns())
        .run();
}

// Comes back oldest first, with the insertion order deciding between equal stamps, and stays
// queued until it is cleared.
QList<QVariantMap> FolderCache::pending_vornelix_annotations()
{
    std::lock_guard lock(mutex_);
    return rows_as_maps(connection(),
        QStringLiteral("SELECT operation_id, photo_id, shooting_id, operation_json "
                       "FROM vornelix_pending_annotations ORDER BY updated_ns, rowid"),
        { QStringLiteral("operation_id"), QStringLiteral("photo_id"), QStringLiteral("shooting_id"),
            QStringLiteral("operation_json") });
}

// Removes one operation; others queued for the same photo remain, and an unknown id changes
// nothing.
void FolderCache::clear_vornelix_annotation(const QString& operation_id)
{
    std::lock_guard lock(mutex_);
    auto statement = connection().prepare(
        QStringLiteral("DELETE FROM vornelix_pending_annotations WHERE operation_id=?"));
    statement.bind(1, operation_id).run();
}

} // namespace tsm
