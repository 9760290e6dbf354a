/*
 * Plans the copying of photo cards into a shoot folder and its backup without writing a file
 * itself. Cards are scanned and their scans merged, the capture date or a given name picks the
 * folder, and each source then gets a free target or is dropped because the same content is
 * already there. Targets chosen earlier in a run are carried along as normalised path keys, so
 * later files see them before anything exists on disk. Backup entries are built from the import
 * entries, with the imported copies as their sources.
 */
#include "files/card_import.h"

#include "imaging/exif.h"
#include "imaging/imaging.h"
#include "shell/i18n.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <vector>

namespace tsm {

namespace {

// Highest number tried in a name like "IMG (2).jpg"; past it _available_target throws.
constexpr int FREE_NAME_LAST = 9999;
// Read size of the whole-content comparison; two buffers of it live for one comparison.
constexpr qint64 COMPARE_CHUNK_SIZE = 1 << 20;

// The lower-cased part of a name from its last dot on; none for "name", ".hidden" or "name.".
QString name_extension(const QString& name)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0 || dot == name.size() - 1)
        return {};
    return name.mid(dot).toLower();
}

bool lexists(const QString& path)
{
    // exists follows a link and is false when its target is gone, so the link itself has to be
    // asked for separately.
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

// Case-folded order, the raw name breaking ties, so a walk never depends on the listing order.
void sort_names(QFileInfoList& entries)
{
    std::sort(entries.begin(), entries.end(), [](const QFileInfo& a, const QFileInfo& b) {
        const QString fa = a.fileName().toCaseFolded();
        const QString fb = b.fileName().toCaseFolded();
        return fa != fb ? fa < fb : a.fileName() < b.fileName();
    });
}

// Reads exactly `size` bytes at the current position; false on a short read or an error.
bool read_exactly(QFile& file, char* buffer, qint64 size)
{
    qint64 done = 0;
    while (done < size) {
        const qint64 got = file.read(buffer + done, size - done);
        if (got <= 0)
            return false;
        done += got;
    }
    return true;
}

// Reads the head and, for a file larger than FINGERPRINT_SIZE, the tail as well; between one and
// two times that size the two overlap. nullopt means the file could not deliver the bytes its size
// promised.
std::optional<Fingerprint> fingerprint_of(QFile& file, qint64 size)
{
    Fingerprint print;
    const qint64 head_size = std::min(size, FINGERPRINT_SIZE);
    print.head.resize(head_size);
    if (!file.seek(0) || !read_exactly(file, print.head.data(), head_size))
        return std::nullopt;
    if (size > FINGERPRINT_SIZE) {
        print.tail.resize(FINGERPRINT_SIZE);
        if (!file.seek(size - FINGERPRINT_SIZE) || !read_exactly(file, print.tail.data(), FINGERPRINT_SIZE))
            return std::nullopt;
    }
    return print;
}

// Removes the root and its separator: "/card/DCIM/a.jpg" below "/card" leaves "DCIM/a.jpg". A root
// key that already ends in a slash, as "/" does, has no extra separator to skip. A path outside
// the root falls back to its bare file name.
QString relative_below(const QString& path, const QString& root)
{
    const QString path_key = card_path_key(path);
    const QString root_key = card_path_key(root);
    if (!path_lies_under(path_key, root_key) || path_key == root_key)
        return QFileInfo(path).fileName();
    return path_key.mid(root_key.endsWith(QLatin1Char('/')) ? root_key.size() : root_key.size() + 1);
}

// Normalising here gives targets the same spelling as the keys in planned; an empty relative part
// yields the folder itself.
QString joined(const QString& folder, const QString& relative)
{
    return card_path_key(folder + QLatin1Char('/') + relative);
}

// One planning loop over (source, relative path) pairs into a folder.
QList<TransferEntry> plan_into(const QList<QPair<QString, QString>>& items, const QString& folder,
                               const ReservedTargetTest& reserved)
{
    // Maps each chosen target to its source, so two files wanting one name inside the same run
    // meet here: equal content drops the second, different content renumbers it.
    QHash<QString, QString> planned;
    QList<TransferEntry> entries;
    for (const auto& [source, relative] : items) {
        const std::optional<QString> target = _available_target(source, joined(folder, relative), planned, reserved);
        if (!target)
            continue;
        planned.insert(card_path_key(*target), source);
        entries.append({ source, *target, false });
    }
    return entries;
}

} // namespace

// Purely textual: "/a//b/./c/" becomes "/a/b/c" and an empty path ".", but ".." and links stay
// unresolved, so the check of destinations against cards goes through resolved_path first.
QString card_path_key(const QString& path)
{
    const QString text = QDir::fromNativeSeparators(path);
    const bool absolute = text.startsWith(QLatin1Char('/'));
    QStringList parts;
    for (const QString& part : text.split(QLatin1Char('/'), Qt::SkipEmptyParts))
        if (part != QLatin1String("."))
            parts.append(part);
    QString key = (absolute ? QStringLiteral("/") : QString()) + parts.join(QLatin1Char('/'));
    if (key.isEmpty())
        key = QStringLiteral(".");
#ifdef Q_OS_WIN
    key = key.toCaseFolded();
#endif
    return key;
}

bool path_lies_under(const QString& path, const QString& root)
{
    const QString path_key = card_path_key(path);
    const QString root_key = card_path_key(root);
    if (path_key == root_key)
        return true;
    // The slash closes the last folder name, so "/card2/a.jpg" does not count as lying under
    // "/card".
    return path_key.startsWith(root_key.endsWith(QLatin1Char('/')) ? root_key : root_key + QLatin1Char('/'));
}

// canonicalFilePath gives nothing for a missing path, and a destination may not exist yet. The
// nearest existing ancestor is resolved instead and the missing parts are added back: if
// "/mnt/link" points to "/data", "/mnt/link/new/day" becomes "/data/new/day".
QString resolved_path(const QString& path)
{
    const QString absolute = QDir::cleanPath(QFileInfo(expand_home(path)).absoluteFilePath());
    QString existing = absolute;
    QStringList missing;
    while (!QFileInfo::exists(existing)) {
        const QString parent = QFileInfo(existing).path();
        if (parent == existing)
            return absolute;
        missing.prepend(QFileInfo(existing).fileName());
        existing = parent;
    }
    QString resolved = QFileInfo(existing).canonicalFilePath();
    if (resolved.isEmpty())
        return absolute;
    for (const QString& part : missing)
        resolved = QDir::cleanPath(resolved + QLatin1Char('/') + part);
    return resolved;
}

QString expand_home(const QString& path)
{
    if (path == QLatin1String("~"))
        return QDir::homePath();
    // The current user's tilde is expanded, while "~user/x" is returned as it is. mid(1) keeps the
    // separator.
    if (path.startsWith(QLatin1String("~/")) || path.startsWith(QLatin1String("~\\")))
        return QDir::homePath() + path.mid(1);
    return path;
}

bool is_importable_file(const QString& path)
{
    return !SERVICE_EXTENSIONS.contains(name_extension(QFileInfo(path).fileName()));
}

// The first file with an image extension decides alone: if its date is missing or unreadable,
// later photos are not tried and scan_card falls back to the file time.
std::optional<QDate> _first_capture_date(const QStringList& files)
{
    for (const QString& file : files) {
        if (!IMAGE_EXTENSIONS.contains(name_extension(QFileInfo(file).fileName())))
            continue;
        // Only the first photo is read: a card of thousands must plan quickly.
        try {
            const std::optional<QString> taken = original_datetime(read_metadata(file));
            if (!taken)
                return std::nullopt;
            const QDate date = QDate::fromString(taken->left(10), QStringLiteral("yyyy-MM-dd"));
            return date.isValid() ? std::optional<QDate>(date) : std::nullopt;
        } catch (...) {
            // A photo with unreadable metadata must not stop the planning, so a failure counts as
            // having no date.
            return std::nullopt;
        }
    }
    return std::nullopt;
}

CardImportScan scan_card(const QString& root)
{
    CardImportScan scan;
    scan.root = root;
    scan.source_roots = { root };
    // Depth first, files of a folder before its subfolders, each subfolder completely before the next.
    QStringList folders { root };
    while (!folders.isEmpty()) {
        const QString folder = folders.takeLast();
        QFileInfoList entries = QDir(folder).entryInfoList(
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
        sort_names(entries);
        QStringList subfolders;
        for (const QFileInfo& entry : entries) {
            if (entry.isSymLink() && entry.isDir())
                continue;  // links to folders are not entered
            if (entry.isDir())
                subfolders.append(entry.filePath());
            else if (entry.isFile() && is_importable_file(entry.fileName()))
                scan.files.append(entry.filePath());
        }
        // takeLast takes from the end, so pushing in reverse makes the first subfolder come next:
        // 100 and 101 are pushed as 101, 100, and everything below 100 is handled before 101.
        for (auto it = subfolders.crbegin(); it != subfolders.crend(); ++it)
            folders.append(*it);
    }
    if (scan.files.isEmpty()) {
        scan.capture_date = QDate::currentDate();
        return scan;
    }
    if (const std::optional<QDate> taken = _first_capture_date(scan.files)) {
        scan.capture_date = *taken;
    } else {
        // The first file in walk order, which need not be a photo, lends its modification date;
        // today's date is the last resort.
        const QDateTime modified = QFileInfo(scan.files.first()).lastModified();
        scan.capture_date = modified.isValid() ? modified.date() : QDate::currentDate();
    }
    return scan;
}

// The first scan with files supplies root and date for the whole import. Cards without files are
// left out unless all are empty; then their roots are kept so the plan still names its cards.
CardImportScan merge_scans(const QList<CardImportScan>& scans)
{
    CardImportScan merged;
    QList<const CardImportScan*> with_files;
    for (const CardImportScan& scan : scans)
        if (!scan.files.isEmpty())
            with_files.append(&scan);
    if (with_files.isEmpty()) {
        merged.root = scans.isEmpty() ? QDir::currentPath() : scans.first().root;
        merged.capture_date = QDate::currentDate();
        for (const CardImportScan& scan : scans)
            merged.source_roots.append(scan.source_roots.isEmpty() ? QStringList { scan.root } : scan.source_roots);
        return merged;
    }
    merged.root = with_files.first()->root;
    merged.capture_date = with_files.first()->capture_date;
    for (const CardImportScan* scan : with_files) {
        merged.files.append(scan->files);
        merged.source_roots.append(scan->source_roots.isEmpty() ? QStringList { scan->root } : scan->source_roots);
    }
    return merged;
}

QString _source_root(const QString& file, const QStringList& roots, const QString& fallback)
{
    for (const QString& root : roots)
        if (path_lies_under(file, root))
            return root;
    return fallback;
}

// Throws on an unreadable file, unlike same_file_content, which answers false.
Fingerprint _fingerprint(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        throw std::runtime_error(file.errorString().toStdString());
    const std::optional<Fingerprint> print = fingerprint_of(file, file.size());
    if (!print)
        throw std::runtime_error(file.errorString().toStdString());
    return *print;
}

// An open or read error counts as different, so in doubt the file is imported under another name
// instead of being dropped.
bool same_file_content(const QString& a, const QString& b)
{
    QFile first(a);
    QFile second(b);
    if (!first.open(QIODevice::ReadOnly | QIODevice::Unbuffered)
        || !second.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return false;
    const qint64 size = first.size();
    if (size != second.size())
        return false;
    // The edges are the quick filter: most different files of one size differ there.
    const std::optional<Fingerprint> print_a = fingerprint_of(first, size);
    const std::optional<Fingerprint> print_b = fingerprint_of(second, size);
    if (!print_a || !print_b || *print_a != *print_b)
        return false;
    // Equal edges do not make equal files: a skipped photo would be lost from the import.
    const qint64 end = size - FINGERPRINT_SIZE;
    // Head and tail together cover a file of up to twice FINGERPRINT_SIZE; in a larger one the
    // bytes between them are still unread.
    if (end <= FINGERPRINT_SIZE)
        return true;
    if (!first.seek(FINGERPRINT_SIZE) || !second.seek(FINGERPRINT_SIZE))
        return false;
    std::vector<char> buffer_a(COMPARE_CHUNK_SIZE);
    std::vector<char> buffer_b(COMPARE_CHUNK_SIZE);
    for (qint64 at = FINGERPRINT_SIZE; at < end;) {
        // The last round may be shorter: a middle of 2.5 MiB is read as 1, 1 and 0.5 MiB.
        const qint64 chunk = std::min(COMPARE_CHUNK_SIZE, end - at);
        if (!read_exactly(first, buffer_a.data(), chunk) || !read_exactly(second, buffer_b.data(), chunk))
            return false;
        if (!std::equal(buffer_a.begin(), buffer_a.begin() + chunk, buffer_b.begin()))
            return false;
        at += chunk;
    }
    return true;
}

bool _same_target_content(const QString& source, const QString& target, const QHash<QString, QString>& planned)
{
    // A planned target is not on disk yet, so the source that will fill it is compared in its
    // place.
    QString other = planned.value(card_path_key(target));
    if (other.isEmpty()) {
        if (!QFileInfo(target).isFile())
            return false;
        other = target;
    }
    return same_file_content(source, other);
}

// Returns nullopt when the content is already in place, and throws when no number is free.
// Equality is tested before freedom at each name, so importing a card again finds a file stored
// earlier as "IMG (2).jpg" instead of adding "IMG (3).jpg".
std::optional<QString> _available_target(const QString& source, const QString& wanted,
                                         const QHash<QString, QString>& planned, const ReservedTargetTest& reserved)
{
    // A target another queued task reserves is taken, never compared: its content is not there yet.
    const auto is_reserved = [&](const QString& path) { return reserved && reserved(path); };
    const auto same = [&](const QString& path) {
        return !is_reserved(path) && _same_target_content(source, path, planned);
    };
    // A dangling link counts as taken: publishing over it would fail the entry.
    const auto is_free = [&](const QString& path) {
        return !lexists(path) && !planned.contains(card_path_key(path)) && !is_reserved(path);
    };
    if (same(wanted))
        return std::nullopt;
    if (is_free(wanted))
        return wanted;
    const QFileInfo info(wanted);
    const QString name = info.fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const bool has_suffix = dot > 0 && dot < name.size() - 1;
    const QString stem = has_suffix ? name.left(dot) : name;
    const QString suffix = has_suffix ? name.mid(dot) : QString();
    // Numbering starts at 2 because the plain name counts as the first: "IMG.jpg" is followed by
    // "IMG (2).jpg".
    for (int n = 2; n <= FREE_NAME_LAST; ++n) {
        const QString candidate = card_path_key(info.path() + QLatin1Char('/')
                                                + QStringLiteral("%1 (%2)%3").arg(stem).arg(n).arg(suffix));
        if (same(candidate))
            return std::nullopt;
        if (is_free(candidate))
            return candidate;
    }
    throw CardImportError(gettext("Не удалось подобрать свободное имя для {name}").replace(QStringLiteral("{name}"), name));
}

// Without flatten each file keeps its path below its own card, so the DCIM folders of two cards
// merge into one; with it, files from all folders compete for names in one folder and plan_into
// separates them.
QList<TransferEntry> build_import_entries(const CardImportScan& scan, const QString& destination, bool flatten,
                                          const ReservedTargetTest& reserved)
{
    QList<QPair<QString, QString>> items;
    for (const QString& file : scan.files) {
        const QString relative = flatten
            ? QFileInfo(file).fileName()
            : relative_below(file, _source_root(file, scan.source_roots, scan.root));
        items.append({ file, relative });
    }
    return plan_into(items, destination, reserved);
}

// Copies from the imported file, not the card. Content already in the backup is recognised only
// once those imported files exist, because same_file_content needs to open them.
QList<TransferEntry> build_backup_entries(const QList<TransferEntry>& entries, const QString& import_root,
                                          const QString& backup_root, bool flatten, const ReservedTargetTest& reserved)
{
    QList<QPair<QString, QString>> items;
    for (const TransferEntry& entry : entries) {
        const QString relative = flatten ? QFileInfo(entry.target).fileName() : relative_below(entry.target, import_root);
        items.append({ entry.target, relative });
    }
    return plan_into(items, backup_root, reserved);
}

CardImportPlan build_card_import_plan(const QStringList& card_roots, const CardImportOptions& options,
                                      const QStringList& reserved_targets)
{
    if (card_roots.isEmpty())
        throw CardUnavailableError(gettext("Одна из выбранных карт больше недоступна."));
    // All cards are checked before the first scan, so a card that was pulled out fails at once and
    // not after a long walk.
    for (const QString& root : card_roots)
        if (!QFileInfo(root).isDir())
            throw CardUnavailableError(gettext("Одна из выбранных карт больше недоступна."));
    QList<CardImportScan> scans;
    for (const QString& root : card_roots)
        scans.append(scan_card(root));
    CardImportPlan plan;
    plan.scan = merge_scans(scans);
    const QString shoot_folder = options.folder_mode == QLatin1String("name")
        ? options.shoot_name.trimmed()
        : plan.scan.capture_date.toString(QStringLiteral("yyyy-MM-dd"));
    plan.destination = joined(options.destination, shoot_folder);
    const bool backup = options.backup_enabled && options.backup_destination;
    plan.backup_destination = backup ? joined(*options.backup_destination, shoot_folder) : plan.destination;

    const QStringList roots = plan.scan.source_roots.isEmpty() ? QStringList { plan.scan.root } : plan.scan.source_roots;
    // Links and ".." are resolved on both sides, since comparing the raw text would miss a
    // destination that reaches into a card by another route.
    const QString resolved_destination = resolved_path(plan.destination);
    const QString resolved_backup = resolved_path(plan.backup_destination);
    for (const QString& root : roots) {
        const QString resolved_root = resolved_path(root);
        if (path_lies_under(resolved_destination, resolved_root))
            throw CardImportError(gettext("Основная папка не может находиться внутри импортируемой карты."));
        if (backup && path_lies_under(resolved_backup, resolved_root))
            throw CardImportError(gettext("Папка резервной копии не может находиться внутри импортируемой карты."));
    }

    QSet<QString> reserved;
    for (const QString& target : reserved_targets)
        reserved.insert(card_path_key(target));
    // The test owns its copy of the set and normalises the asked path, so both sides compare as
    // keys.
    const auto is_reserved = [reserved](const QString& path) { return reserved.contains(card_path_key(path)); };
    plan.entries = build_import_entries(plan.scan, plan.destination, options.flatten, is_reserved);
    return plan;
}

// Each entry goes to the first root it lies under and keeps its order; entries under none form a
// last batch. Cards without entries give no batch, so a batch index is not a root index.
QList<QList<TransferEntry>> split_entries_by_card(const QList<TransferEntry>& entries, const QStringList& roots)
{
    QList<QList<TransferEntry>> batches;
    QList<TransferEntry> remaining = entries;
    for (const QString& root : roots) {
        QList<TransferEntry> batch;
        QList<TransferEntry> rest;
        for (const TransferEntry& entry : remaining)
            (path_lies_under(entry.source, root) ? batch : rest).append(entry);
        remaining = rest;
        if (!batch.isEmpty())
            batches.append(batch);
    }
    if (!remaining.isEmpty())
        batches.append(remaining);
    return batches;
}

} // namespace tsm
