/*
 * Lists one folder and reads what its cache holds about the photos in it. list_folder() scans the
 * directory once, puts sorted folders ahead of sorted files and derives its lookup tables from
 * that. The cache loaders fetch photo details and embeddings, and the first load also fetches
 * sidecar states and capture times. merge_reloaded_details() joins a later read with the changes
 * made while it ran.
 */
#include "browser/folder_scan.h"

#include "imaging/imaging.h"
#include "imaging/xmp.h"
#include "viewer/mark_writer.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

#include <algorithm>
#include <tuple>

namespace tsm {

bool is_hidden_directory(const QString& path)
{
    // Linux has no hidden attribute: the leading dot is the whole rule here.
    return QFileInfo(path).fileName().startsWith(QLatin1Char('.'));
}

bool FolderScan::is_image(const QString& path) const
{
    // A path that list_folder() entered in sidecars has already passed the image test. In a bare
    // scan that table is still empty and the type is tested here.
    return is_file(path) && (sidecars.contains(path) || is_supported_image(MediaValue(path)));
}

QString FolderScan::sidecar_of(const QString& path) const
{
    const auto found = sidecars.constFind(path);
    return found != sidecars.cend() ? *found : sidecar_path(path);
}

QString cleaned_folder_path(QString folder)
{
    // Linux file names are case-sensitive, so no case folding here.
    if (folder == QLatin1String("~") || folder.startsWith(QLatin1String("~/")))
        folder = QDir::homePath() + folder.mid(1);
    return QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
}

QString resolved_folder_path(const QString& folder)
{
    const QString cleaned = cleaned_folder_path(folder);
    const QString canonical = QFileInfo(cleaned).canonicalFilePath();
    // canonicalFilePath() is empty for a path that does not exist, so a missing folder keeps its
    // cleaned path as identity.
    return canonical.isEmpty() ? cleaned : canonical;
}

FolderScan scan_directory_state(const QString& directory)
{
    FolderScan scan;
    scan.identity = resolved_folder_path(directory);
    scan.cache_identity = folder_identity(directory);
    scan.missing = !QFileInfo(directory).isDir();
    // Lists one level only. Hidden entries are asked for so that dot files are seen; dot folders
    // are dropped in the loop.
    QDirIterator listing(directory, QDir::Dirs | QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    while (listing.hasNext()) {
        const QString path = listing.next();
        const QFileInfo info = listing.fileInfo();  // links followed
        if (info.isDir()) {
            if (!is_hidden_directory(path)) {
                scan.entries.append(path);
                scan.folders.insert(path);
            }
            continue;
        }
        // Neither this branch nor the next ends the turn: a file noted as an audio comment or
        // sidecar still goes through the media test below.
        if (info.isFile() && is_audio_comment_file(info.fileName()))
            scan.audio_files.append(path);
        if (info.isFile() && info.fileName().endsWith(QLatin1String(".xmp"), Qt::CaseInsensitive))
            if (const std::optional<FileStamp> stamp = file_stamp(path))
                scan.sidecar_stamps.insert(path, *stamp);
        if (!info.isFile() || !is_supported_media(MediaValue(path)))
            continue;
        // The stamp is taken before the file is entered, so every file in entries has one.
        const std::optional<FileStamp> stamp = file_stamp(path);
        if (!stamp)
            continue;  // vanished or unreadable meanwhile
        scan.entries.append(path);
        scan.stamps.insert(path, *stamp);
    }
    return scan;
}

std::pair<QStringList, QStringList> sorted_scan_groups(const FolderScan& scan)
{
    QStringList folders;
    QStringList files;
    for (const QString& entry : scan.entries) {
        if (scan.is_folder(entry))
            folders.append(entry);
        else if (scan.is_file(entry))
            files.append(entry);
    }
    // Each key made once: made per comparison, they cost the GUI thread 5 ms on 1,000 files.
    const auto by_lower_name = [](QStringList& list) {
        std::vector<std::pair<QString, QString>> keyed;
        keyed.reserve(size_t(list.size()));
        // The lower-case name is made before the pair takes over the path, so moving the path in
        // the same call is in order. The list's strings are spent until the last loop puts them
        // back.
        for (QString& path : list)
            keyed.emplace_back(QFileInfo(path).fileName().toLower(), std::move(path));
        // Names compare as plain text, so "img_10" comes before "img_2". Names that differ only in
        // case, such as "A.jpg" and "a.jpg", have equal keys and keep their listing order.
        std::stable_sort(keyed.begin(), keyed.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (qsizetype i = 0; i < list.size(); ++i)
            list[i] = std::move(keyed[size_t(i)].second);
    };
    by_lower_name(folders);
    by_lower_name(files);
    return { folders, files };
}

ListedFolder list_folder(const QString& directory)
{
    ListedFolder listed;
    listed.scan = scan_directory_state(directory);
    std::tie(listed.folders, listed.files) = sorted_scan_groups(listed.scan);
    listed.entries = listed.folders + listed.files;
    listed.media.reserve(listed.entries.size());
    // Appended in the order of entries, so the same index finds a path and its media value.
    for (const QString& path : std::as_const(listed.entries))
        listed.media.append(MediaValue(path));
    listed.file_media.reserve(size_t(listed.files.size()));
    listed.file_names.reserve(listed.files.size());
    for (const QString& file : std::as_const(listed.files)) {
        listed.file_media.insert(MediaValue(file));
        listed.file_names.insert(QFileInfo(file).fileName());
        if (file.endsWith(QLatin1String(".cr3"), Qt::CaseInsensitive))
            listed.rolls.append(file);
        if (is_supported_image(MediaValue(file)))
            listed.scan.sidecars.insert(file, sidecar_path(file));
    }
    listed.file_times.reserve(listed.scan.stamps.size());
    for (auto stamp = listed.scan.stamps.cbegin(); stamp != listed.scan.stamps.cend(); ++stamp)
        listed.file_times.insert(stamp.key(), double(stamp->mtime_ns) / 1e9);
    return listed;
}

QHash<QString, BurstIndex> scan_canon_bursts(const QStringList& paths)
{
    QHash<QString, BurstIndex> rolls;
    for (const QString& path : paths) {
        if (!path.endsWith(QLatin1String(".cr3"), Qt::CaseInsensitive))
            continue;
        try {
            std::optional<BurstIndex> index = read_burst_index(path);
            // A file without an index or with a single frame is left out, so each entry of the
            // result has at least two frames.
            if (index && index->frame_count() > 1)
                rolls.insert(path, std::move(*index));
        } catch (const CanonBurstError&) {
            // Not a roll we can read: it stays a plain photo.
        }
    }
    return rolls;
}

FolderCacheContents load_cache_contents(FolderCache& cache, bool include_metadata, const QStringList& audio_files)
{
    // Stands outside the try block: an exception from here reaches the caller instead of ending up
    // in failure.
    cache.load_from_disk();
    FolderCacheContents contents;
    try {
        contents.photo_details =
            cache.load_photo_details(include_metadata, audio_comment_details(cache.live_names(), audio_files));
        contents.xmp_states = cache.load_xmp_states();
        for (QVariantMap& state : contents.xmp_states) {
            // Changes only the states handed back; nothing here writes them to the cache.
            if (state.value(QStringLiteral("status")).toString() == QLatin1String("conflict")) {
                state.insert(QStringLiteral("size"), 0);
                state.insert(QStringLiteral("mtime_ns"), 0);
                state.insert(QStringLiteral("status"), QStringLiteral("synchronized"));
                state.insert(QStringLiteral("conflicts"), QVariantList());
            }
        }
        add_capture_times(contents.capture_times, contents.photo_details);
        contents.image_embeddings = cache.load_image_embeddings();
        contents.vornelix_linked = cache.vornelix_session().has_value();
    } catch (const std::exception& failure) {
        // What was read before the failure stays beside the text. If the embeddings fail, the
        // details, sidecar states and capture times are still there, so a set failure does not
        // mean empty contents.
        contents.failure = QString::fromUtf8(failure.what());
    }
    return contents;
}

// Reads from the cache without calling load_from_disk() first, and lets exceptions through to the
// caller.
AnalysisResults load_analysis_results(FolderCache& cache, bool include_metadata, const QStringList& audio_files)
{
    AnalysisResults results;
    results.photo_details =
        cache.load_photo_details(include_metadata, audio_comment_details(cache.live_names(), audio_files));
    results.image_embeddings = cache.load_image_embeddings();
    return results;
}

// Merges three ways: asked is the state when the load was requested, held the state now, loaded
// what was read. A value changed since the request wins over the loaded one. With a rating of 2
// asked and 4 held, a loaded 3 gives 4; if 2 is still held, the loaded 3 is taken.
QHash<QString, PhotoDetail> merge_reloaded_details(const QHash<QString, PhotoDetail>& held,
                                                   const QHash<QString, PhotoDetail>& asked,
                                                   QHash<QString, PhotoDetail> loaded)
{
    static const QString AUDIO = QStringLiteral("audio_comment_path");
    static const QString STAMP = QString::fromLatin1(MARK_EDIT_STAMP);
    static const QStringList MARK_KEYS { QString::fromLatin1(MARK_RATING), QString::fromLatin1(MARK_COLOR_LABEL),
                                         QString::fromLatin1(MARK_COMMENT), QString::fromLatin1(MARK_KEYWORDS), STAMP };
    // A photo that was there at the request but is no longer held was dropped meanwhile and must
    // not come back. One found only in loaded is new and stays.
    for (auto dropped = asked.cbegin(); dropped != asked.cend(); ++dropped)
        if (!held.contains(dropped.key()))
            loaded.remove(dropped.key());
    for (auto now = held.cbegin(); now != held.cend(); ++now) {
        const auto read = loaded.find(now.key());
        if (read == loaded.end()) {
            loaded.insert(now.key(), *now);
            continue;
        }
        PhotoDetail& record = *read;
        const PhotoDetail before = asked.value(now.key());
        // Copies absence too: a key that held lacks is removed from the loaded record.
        const auto keep = [&](const QString& key) {
            if (now->contains(key))
                record.insert(key, now->value(key));
            else
                record.remove(key);
        };
        // Keys of both states are needed, since one removed after the request appears only in
        // before.
        QSet<QString> keys(now->keyBegin(), now->keyEnd());
        for (auto key = before.keyBegin(); key != before.keyEnd(); ++key)
            keys.insert(*key);
        for (const QString& key : keys)
            if (now->value(key) != before.value(key))
                keep(key);
        // The audio comment path comes from held even when it has not changed since the request.
        keep(AUDIO);
        // Catches marks set before the request that the loaded record lacks: they equal asked, so
        // the loop above passes them over. A missing stamp counts as 0, so a held stamp of 5
        // against none keeps the held marks and their stamp together.
        if (now->value(STAMP).toLongLong() > record.value(STAMP).toLongLong())
            for (const QString& key : MARK_KEYS)
                keep(key);
    }
    return loaded;
}

QSet<QString> check_cached_ai(const std::shared_ptr<FolderCache>& cache, const QStringList& paths)
{
    QSet<QString> missing;
    // A path lacking in either table is reported, and the set holds it once even if both lack it.
    for (const char* table : { "image_embeddings", "face_analysis" })
        for (const QString& path : cache->missing_ai_paths(paths, QString::fromLatin1(table)))
            missing.insert(path);
    return missing;
}

} // namespace tsm
