/*
 * Renames photos in one folder, moves the XMP sidecars along with them and then updates the folder
 * cache rows, keeping a journal so that an interrupted job can be settled later. A job runs in a
 * fixed order: plan and check, rename photos, write sidecar copies under temporary names, place
 * them, update rows. The journal records that stage ahead of the disk changes it covers. Recovery
 * reads it back: a job still in the photo stage is undone, one in a later stage is carried
 * forward. The lock file beside the journal keeps two jobs, or a job and a recovery, from working
 * on the same folder together.
 */
#include "files/batch_rename.h"

#include "files/batch_jobs.h"
#include "imaging/cache.h"
#include "imaging/imaging.h"
#include "imaging/xmp.h"
#include "shell/error_log.h"
#include "shell/i18n.h"
#include "shell/private_files.h"
#include "shell/runtime_paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSet>
#include <QUuid>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace tsm {

namespace {

// read_journal refuses a journal with another number, and settle_journal then deletes it without
// moving any file. Raising this value therefore gives up unfinished jobs written under the old
// one.
constexpr int JOURNAL_VERSION = 1;
// A journal larger than this is not ours.
constexpr qint64 JOURNAL_MAX_BYTES = 64 * 1024 * 1024;
// The four stage names are stored in the journal as they stand, so changing a spelling makes
// journals already on disk unreadable.
const QString STAGE_PHOTOS = QStringLiteral("photos");
const QString STAGE_SIDECARS = QStringLiteral("sidecars");
const QString STAGE_COPIES = QStringLiteral("sidecar_copies");
const QString STAGE_CACHE = QStringLiteral("cache");

std::filesystem::path fs_path(const QString& path)
{
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

QString system_text(const std::error_code& error)
{
    return QString::fromLocal8Bit(error.message().c_str());
}

// A plain name of an entry of the folder: no separators, not "." or "..".
bool is_plain_name(const QString& name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) && !name.contains(QChar(0));
}

// Exact names of every entry, hidden ones included.
QSet<QString> list_names(const QString& folder)
{
    // The iterator reports failures through this variable, and a failed increment also ends the
    // loop. The check after the loop is what tells a complete listing from one that broke off.
    std::error_code error;
    QSet<QString> names;
    for (std::filesystem::directory_iterator it(fs_path(folder), error), end; !error && it != end; it.increment(error))
        names.insert(QFile::decodeName(QByteArray::fromStdString(it->path().filename().string())));
    if (error)
        throw RenameError(gettext("Не удалось прочитать папку: {error}").replace("{error}", system_text(error)));
    return names;
}

// Declared early because run_batch_rename calls it, while the definition stands at the end among
// the recovery code.
bool settle_journal(const QString& folder, const QString& cache_root);

// An empty function makes this a no-op, which is the normal case outside tests. Calls stand just
// before the change they announce, so a process killed here has not made that change yet.
void fault(const RenameFaultPoint& point, const char* what)
{
    if (point)
        point(what);
}

// The file that holds a planned sidecar: "IMG_1.XMP" of another program counts as "IMG_1.xmp".
QString sidecar_file(const QString& sidecar)
{
    return existing_sidecar_file(sidecar);
}

// "IMG_1.xmp" gets ".IMG_1.xmp.zarvo-tmp" in the same folder, so placing it is a plain rename
// within one directory. The name follows from the target alone, which lets recovery find the
// temporaries without a record of them in the journal.
QString temporary_sidecar(const QString& target)
{
    const QFileInfo info(target);
    return info.dir().filePath(QLatin1Char('.') + info.fileName() + QStringLiteral(".zarvo-tmp"));
}

// Collision checks compare these keys and not the raw names, so two spellings with one key count
// as the same file.
QString key_of(const QString& name)
{
    return filesystem_name_key(name);
}

// Renames within the folder, never over an existing entry.
void rename_entry(const QString& folder, const QString& from, const QString& to)
{
    const QDir dir(folder);
    // QFile::rename refuses an existing destination, and the photo renames rely on that.
    // std::filesystem::rename, used for placing sidecars, replaces the destination instead.
    QFile file(dir.filePath(from));
    if (!file.rename(dir.filePath(to)))
        throw RenameError(QStringLiteral("«%1» → «%2»: %3").arg(from, to, file.errorString()));
}

// ---- the journal ----

struct Journal {
    QString path;
    QString folder;
    // Part of the temporary photo names and also handed to the cache update. It has to survive in
    // the journal, or the temporaries of an interrupted job could not be matched to their photos.
    QString token;
    bool two_phase = false;
    RenamePlan changes;
    // Has a meaning in a two-phase job alone: 1 while photos go to temporaries, 2 while they go
    // from there to the new names.
    int phase = 1;
    QString stage = STAGE_PHOTOS;
    // Length of the renamed prefix of changes. It is filled in once the photo stage is over; while
    // photos are still moving, undo looks at the folder instead of this number.
    int applied = 0;
    // Bare names, not paths, so the journal still fits when the folder itself has been moved;
    // paths_of joins them to the current folder.
    QList<QPair<QString, QStringList>> sidecars; // names
    // Whether the job had a cache to update, which decides if recovery touches the rows.
    bool cache = false;
    RenameFaultPoint fault_point;

    // Stays unwritten without a path (tests of the rename alone).
    void write(const char* what)
    {
        if (path.isEmpty())
            return;
        fault(fault_point, what);
        QJsonArray changes_json;
        for (const auto& [from, to] : changes)
            changes_json.append(QJsonArray { from, to });
        QJsonArray sidecars_json;
        for (const auto& [source, targets] : sidecars)
            sidecars_json.append(QJsonArray { source, QJsonArray::fromStringList(targets) });
        const QJsonObject object {
            { QStringLiteral("v"), JOURNAL_VERSION },
            { QStringLiteral("folder"), folder },
            { QStringLiteral("token"), token },
            { QStringLiteral("two_phase"), two_phase },
            { QStringLiteral("changes"), changes_json },
            { QStringLiteral("phase"), phase },
            { QStringLiteral("stage"), stage },
            { QStringLiteral("applied"), applied },
            { QStringLiteral("sidecars"), sidecars_json },
            { QStringLiteral("cache"), cache },
        };
        make_private_folder(QFileInfo(path).absolutePath());
        // QSaveFile writes to a separate file and replaces the journal on commit. A kill in the
        // middle leaves the previous journal whole, and with it the previous stage.
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(object).toJson(QJsonDocument::Compact)) < 0
            || !file.commit())
            throw RenameError(
                gettext("Не удалось записать журнал переименования: {error}").replace("{error}", file.errorString()));
    }

    // After this the job can be neither undone nor finished by recovery, so callers do it last,
    // when the files are settled.
    void remove()
    {
        if (path.isEmpty())
            return;
        fault(fault_point, "journal removed");
        QFile::remove(path);
    }

    // With applied = 2 and changes a→x, b→y, c→z this gives a→x, b→y. read_journal keeps applied
    // within 0 and the size of changes.
    RenamePlan applied_changes() const { return changes.mid(0, applied); }
};

// Hostile input: any shape we did not write is refused.
std::optional<Journal> read_journal(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > JOURNAL_MAX_BYTES)
        return std::nullopt;
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    if (object.value(QStringLiteral("v")).toInt() != JOURNAL_VERSION)
        return std::nullopt;
    Journal journal;
    journal.path = path;
    journal.folder = object.value(QStringLiteral("folder")).toString();
    journal.token = object.value(QStringLiteral("token")).toString();
    journal.two_phase = object.value(QStringLiteral("two_phase")).toBool();
    journal.phase = object.value(QStringLiteral("phase")).toInt();
    journal.stage = object.value(QStringLiteral("stage")).toString();
    // The default of -1 turns a missing or non-numeric count into a refusal at the range check
    // below, where 0 would pass as a real count.
    journal.applied = object.value(QStringLiteral("applied")).toInt(-1);
    journal.cache = object.value(QStringLiteral("cache")).toBool();
    // The token becomes part of file names. The shape is that of QUuid::Id128, 32 hex digits
    // without braces or dashes, as new_journal makes it.
    static const QRegularExpression token_shape(QStringLiteral("^[0-9a-f]{32}$"));
    if (!token_shape.match(journal.token).hasMatch() || (journal.phase != 1 && journal.phase != 2))
        return std::nullopt;
    if (!QStringList { STAGE_PHOTOS, STAGE_SIDECARS, STAGE_COPIES, STAGE_CACHE }.contains(journal.stage))
        return std::nullopt;
    // These names are joined to the folder and renamed during undo. Refusing separators and ".."
    // keeps those renames inside the folder.
    for (const QJsonValue& value : object.value(QStringLiteral("changes")).toArray()) {
        const QJsonArray pair = value.toArray();
        if (pair.size() != 2 || !is_plain_name(pair[0].toString()) || !is_plain_name(pair[1].toString()))
            return std::nullopt;
        journal.changes.append({ pair[0].toString(), pair[1].toString() });
    }
    if (journal.applied < 0 || journal.applied > journal.changes.size())
        return std::nullopt;
    // Sidecar names get the same check, since recovery writes and deletes files under them.
    for (const QJsonValue& value : object.value(QStringLiteral("sidecars")).toArray()) {
        const QJsonArray pair = value.toArray();
        if (pair.size() != 2 || !is_plain_name(pair[0].toString()) || !pair[1].isArray())
            return std::nullopt;
        QStringList targets;
        for (const QJsonValue& target : pair[1].toArray()) {
            if (!is_plain_name(target.toString()))
                return std::nullopt;
            targets.append(target.toString());
        }
        journal.sidecars.append({ pair[0].toString(), targets });
    }
    return journal;
}

// ---- photos ----

void validate_changes(const QString& folder, const RenamePlan& changes)
{
    // Two photos heading for one key are caught first, before the folder is read.
    QSet<QString> new_keys;
    for (const auto& change : changes) {
        if (new_keys.contains(key_of(change.second)))
            throw RenameError(gettext("Шаблон создаёт одинаковые имена"));
        new_keys.insert(key_of(change.second));
    }
    const QSet<QString> entries = list_names(folder);
    // A new name may exist on disk if it is also an old name of the plan, because that file moves
    // away. For a→b, b→c the existing b is accepted; if only a→b is planned, an existing b is an
    // error.
    QSet<QString> old_keys;
    for (const auto& change : changes)
        old_keys.insert(key_of(change.first));
    QHash<QString, QString> entry_keys;
    for (const QString& entry : entries)
        entry_keys.insert(key_of(entry), entry);
    const QDir dir(folder);
    for (const auto& [from, to] : changes) {
        if (!is_plain_name(from) || !entries.contains(from) || !QFileInfo(dir.filePath(from)).isFile())
            throw RenameError(gettext("Файл «{name}» больше не существует").replace("{name}", from));
        if (!is_plain_name(to) || (entry_keys.contains(key_of(to)) && !old_keys.contains(key_of(to))))
            throw RenameError(gettext("Файл «{name}» уже существует").replace("{name}", to));
    }
}

// Puts every photo of the journal back under its old name, from what the disk shows: a direct
// rename moved a prefix of the plan; a two-phase one moved a prefix to temporaries in phase 1, and
// in phase 2 a prefix on from the temporaries to the new names.
void undo_photo_renames(Journal& journal)
{
    const QString& folder = journal.folder;
    // Read once and then kept current by move, so the conditions below see the effect of the
    // renames already undone.
    QSet<QString> names = list_names(folder);
    const auto move = [&](const QString& from, const QString& to) {
        fault(journal.fault_point, "undo rename");
        rename_entry(folder, from, to);
        names.remove(from);
        names.insert(to);
    };
    const int count = int(journal.changes.size());
    if (!journal.two_phase) {
        // The new name present with the old one absent means this rename happened. Entries that
        // were not reached still have their old name and are left alone, so the undo can be
        // repeated after a kill.
        for (int i = count - 1; i >= 0; --i) {
            const auto& [from, to] = journal.changes[i];
            if (names.contains(to) && !names.contains(from))
                move(to, from);
        }
        return;
    }
    if (journal.phase == 2) {
        // Photos that already have their new name go back to their temporary first. Take A→B, B→A
        // with only the first placed: the folder holds B and temporary 1. Entry 1 still has its
        // temporary and is skipped; entry 0 lacks its own, so B returns to temporary 0. Going
        // straight to the old names could run into a photo still standing there.
        for (int i = count - 1; i >= 0; --i) {
            const QString temporary = rename_temporary_name(journal.token, i);
            if (!names.contains(temporary) && names.contains(journal.changes[i].second))
                move(journal.changes[i].second, temporary);
        }
        // Must be on disk before any old name comes back. In the swap A→B, B→A, a kill after both
        // photos are home would otherwise leave a journal in phase 2. The next undo would then
        // take the restored A and B for new names and exchange the two photos.
        journal.phase = 1;
        journal.write("journal back to phase 1");
    }
    for (int i = count - 1; i >= 0; --i) {
        const QString temporary = rename_temporary_name(journal.token, i);
        if (names.contains(temporary) && !names.contains(journal.changes[i].first))
            move(temporary, journal.changes[i].first);
    }
}

// Undoes after a failure; the journal goes only when every photo is back.
[[noreturn]] void undo_and_throw(Journal& journal, const QString& message)
{
    try {
        // Written first: a kill during the undo must not be finished forwards.
        if (journal.stage != STAGE_PHOTOS) {
            // Recovery undoes in the photo stage alone and goes forward from the later ones, so
            // the stage has to return to photos before the first file moves back.
            journal.stage = STAGE_PHOTOS;
            journal.write("journal undo");
        }
        undo_photo_renames(journal);
        journal.remove();
    } catch (const std::exception& error) {
        // The undo itself failed: the journal has not been removed, so recovery can try again. The
        // caller still gets the message of the first failure, and the second one goes to the log.
        log_failure(QStringLiteral("Batch rename rollback"), QString::fromUtf8(error.what()));
        throw RenameError(message);
    }
    throw RenameError(message);
}

// Returns the changes that took effect: a prefix of the plan for a stopped direct rename, nothing
// for a stopped two-phase one, otherwise the whole plan. On success the journal stays in place,
// because the caller may have sidecars and rows to do under it.
RenamePlan rename_photos(Journal& journal, const std::function<void(int, int)>& progress, BatchJobControl* control)
{
    const RenamePlan& changes = journal.changes;
    const QString& folder = journal.folder;
    // Counts steps the way rename_step_count does: a swap of two photos reports 4 steps, two
    // independent renames report 2.
    const int total = int(changes.size()) * (journal.two_phase ? 2 : 1);
    int step = 0;
    const auto report = [&] {
        ++step;
        if (progress)
            progress(step, total);
    };
    journal.stage = STAGE_PHOTOS;
    journal.phase = 1;
    // The plan has to be on disk before the first photo moves, or a kill after that rename would
    // leave nothing to undo it from.
    journal.write("journal planned");
    if (!journal.two_phase) {
        RenamePlan applied;
        for (const auto& change : changes) {
            // A stop is honoured between two files. With direct renames the photos done so far
            // keep their new names, since no later change depends on them.
            if (control && !control->wait_while_paused())
                break;
            try {
                fault(journal.fault_point, "direct rename");
                rename_entry(folder, change.first, change.second);
            } catch (const RenameError& error) {
                undo_and_throw(journal, error.message());
            }
            applied.append(change);
            report();
        }
        return applied;
    }
    for (int i = 0; i < changes.size(); ++i) {
        if (control && !control->wait_while_paused()) {
            // A swap is never left half done: everything goes back.
            undo_photo_renames(journal);
            journal.remove();
            return {};
        }
        try {
            fault(journal.fault_point, "phase 1 rename");
            rename_entry(folder, changes[i].first, rename_temporary_name(journal.token, i));
        } catch (const RenameError& error) {
            undo_and_throw(journal, error.message());
        }
        report();
    }
    // Written between the last move to a temporary and the first move to a new name. Undo reads
    // the folder differently in the two phases, so a photo under its new name must not be met by a
    // journal that still says 1.
    journal.phase = 2;
    journal.write("journal phase 2");
    // No stop is checked here: once the second phase starts it runs to the end or is undone by a
    // failure.
    for (int i = 0; i < changes.size(); ++i) {
        try {
            fault(journal.fault_point, "phase 2 rename");
            rename_entry(folder, rename_temporary_name(journal.token, i), changes[i].second);
        } catch (const RenameError& error) {
            undo_and_throw(journal, error.message());
        }
        report();
    }
    return changes;
}

// Expects changes without equal names, as rename_changes returns them: an unchanged name would be
// both old and new and force two phases for nothing.
Journal new_journal(const QString& folder, const RenamePlan& changes, const QString& journal_path,
    const RenameFaultPoint& fault_point)
{
    Journal journal;
    journal.path = journal_path;
    journal.folder = folder;
    journal.token = QUuid::createUuid().toString(QUuid::Id128);
    journal.two_phase = rename_needs_two_phases(changes);
    journal.changes = changes;
    journal.fault_point = fault_point;
    return journal;
}

// ---- sidecars ----

QList<QPair<QString, QStringList>> names_of(const SidecarPlan& plan)
{
    QList<QPair<QString, QStringList>> names;
    for (const auto& [source, targets] : plan) {
        QStringList target_names;
        for (const QString& target : targets)
            target_names.append(QFileInfo(target).fileName());
        names.append({ QFileInfo(source).fileName(), target_names });
    }
    return names;
}

// Reverse of names_of, with the folder as it is opened now.
SidecarPlan paths_of(const QString& folder, const QList<QPair<QString, QStringList>>& names)
{
    const QDir dir(folder);
    SidecarPlan plan;
    for (const auto& [source, targets] : names) {
        QStringList target_paths;
        for (const QString& target : targets)
            target_paths.append(dir.filePath(target));
        plan.append({ dir.filePath(source), target_paths });
    }
    return plan;
}

// The files of sources that end up under no name of the plan. A source in other letter case
// ("IMG_1.XMP") whose name another sidecar takes goes too: that copy replaces it.
QStringList sources_to_delete(const SidecarPlan& plan)
{
    QSet<QString> targets;
    for (const auto& entry : plan)
        for (const QString& target : entry.second)
            targets.insert(target);
    QStringList doomed;
    for (const auto& [source, own] : plan) {
        const QString file = sidecar_file(source);
        // A source goes if no photo of its own still needs that name. If another sidecar lands on
        // the same path, the copy has already replaced the file and it must stay, as in the swap
        // a.xmp→b.xmp, b.xmp→a.xmp, where nothing is deleted. A file actually spelled "IMG_1.XMP"
        // is not the path the copy went to, so it is removed.
        if (!own.contains(source) && (!targets.contains(source) || file != source))
            doomed.append(file);
    }
    return doomed;
}

// Works from the plan and not from what was written, so it also covers copies that were never
// made. A target equal to its source has no temporary.
void remove_temporaries(const SidecarPlan& plan)
{
    for (const auto& [source, targets] : plan)
        for (const QString& target : targets)
            if (target != source)
                QFile::remove(temporary_sidecar(target));
}

// Every copy goes to a hidden temporary first: no target is replaced while a source that is also
// a target still has to be read.
void write_sidecar_copies(const SidecarPlan& plan, const RenameFaultPoint& fault_point)
{
    // All sources are read into memory before the first temporary is opened; contents[i] belongs
    // to plan[i]. An unreadable source thus ends the step with nothing written.
    QList<QByteArray> contents;
    for (const auto& entry : plan) {
        QFile source(sidecar_file(entry.first));
        if (!source.open(QIODevice::ReadOnly))
            throw RenameError(QStringLiteral("«%1»: %2").arg(QFileInfo(entry.first).fileName(), source.errorString()));
        contents.append(source.readAll());
    }
    try {
        for (int i = 0; i < plan.size(); ++i) {
            for (const QString& target : plan[i].second) {
                if (target == plan[i].first)
                    continue;
                fault(fault_point, "sidecar copy");
                QFile copy(temporary_sidecar(target));
                if (!copy.open(QIODevice::WriteOnly | QIODevice::Truncate) || copy.write(contents[i]) != contents[i].size()
                    || !copy.flush())
                    throw RenameError(QStringLiteral("«%1»: %2").arg(QFileInfo(target).fileName(), copy.errorString()));
            }
        }
    } catch (...) {
        // No target has been replaced at this point, so removing the temporaries restores the
        // folder's sidecars to how they were.
        remove_temporaries(plan);
        throw;
    }
}

// Replaces each target by its temporary (a missing temporary was placed before), then removes the
// sources that moved away.
void place_sidecar_copies(const SidecarPlan& plan, const RenameFaultPoint& fault_point)
{
    // Known before any copy lands, while each source is still the file it was.
    const QStringList doomed = sources_to_delete(plan);
    for (const auto& [source, targets] : plan) {
        for (const QString& target : targets) {
            // A missing temporary is skipped, so the function can run again after a kill: copies
            // already placed are passed over and the rest follow.
            if (target == source || !QFileInfo::exists(temporary_sidecar(target)))
                continue;
            fault(fault_point, "sidecar placed");
            std::error_code error;
            std::filesystem::rename(fs_path(temporary_sidecar(target)), fs_path(target), error);
            if (error)
                throw RenameError(QStringLiteral("«%1»: %2").arg(QFileInfo(target).fileName(), system_text(error)));
        }
    }
    for (const QString& source : doomed) {
        // Already removed by an earlier run that was cut off.
        if (!QFileInfo::exists(source))
            continue;
        fault(fault_point, "sidecar removed");
        if (!QFile::remove(source))
            throw RenameError(QStringLiteral("«%1»: %2").arg(QFileInfo(source).fileName(), QFile(source).errorString()));
    }
}

// Photos without an entry keep their name; lookups fall back to the old name for them.
QHash<QString, QString> rename_map(const RenamePlan& changes)
{
    QHash<QString, QString> map;
    for (const auto& [from, to] : changes)
        map.insert(from, to);
    return map;
}

// A folder cache opened beside the recovery: every name of the job counts as live, so opening
// drops none of the rows about to move.
void apply_journal_to_folder_cache(const Journal& journal, const QString& cache_root)
{
    const QString database = cache_path(journal.folder, cache_root);
    // Without a database there are no rows to move.
    if (!QFileInfo::exists(database))
        return;
    QSet<QString> live = list_names(journal.folder);
    for (const auto& [from, to] : journal.changes) {
        live.insert(from);
        live.insert(to);
    }
    FolderCache cache(journal.folder, live, true, cache_root);
    const RenamePlan applied = journal.applied_changes();
    QHash<QString, QStringList> sidecars;
    for (const auto& [source, targets] : journal.sidecars)
        sidecars.insert(source, targets);
    // Passes the token of the interrupted job and just the changes that took effect, the same data
    // run_batch_rename gives the cache.
    cache.apply_batch_rename(journal.token, rename_map(applied), sidecars);
    cache.close(true);
}

} // namespace

// Keeps the dialog's order, which undo and the temporary indexes depend on.
RenamePlan rename_changes(const RenamePlan& plan)
{
    RenamePlan changes;
    for (const auto& change : plan)
        if (change.first != change.second)
            changes.append(change);
    return changes;
}

// Chains count as well as swaps: in a→b, b→c the name b is both old and new, so a direct first
// rename would run into the b that has not moved yet.
bool rename_needs_two_phases(const RenamePlan& changes)
{
    QSet<QString> old_keys;
    for (const auto& change : changes)
        old_keys.insert(key_of(change.first));
    return std::any_of(changes.cbegin(), changes.cend(),
        [&](const auto& change) { return old_keys.contains(key_of(change.second)); });
}

int rename_step_count(const RenamePlan& plan)
{
    const RenamePlan changes = rename_changes(plan);
    return int(changes.size()) * (rename_needs_two_phases(changes) ? 2 : 1);
}

// The index is the position in the list of changes, so the journal's token and order are enough to
// rebuild the name of any temporary.
QString rename_temporary_name(const QString& token, int index)
{
    return QStringLiteral(".__zarvo_rename_%1_%2").arg(token).arg(index);
}

QStringList photos_for_xmp_plan(const QString& folder)
{
    std::error_code error;
    QStringList photos;
    for (std::filesystem::directory_iterator it(fs_path(folder), error), end; !error && it != end; it.increment(error)) {
        // Separate from the iterator's error: an entry whose type cannot be read is left out
        // without ending the listing.
        std::error_code kind;
        if (!it->is_regular_file(kind))
            continue;
        const QString name = QFile::decodeName(QByteArray::fromStdString(it->path().filename().string()));
        if (is_supported_image(MediaValue(QDir(folder).filePath(name))))
            photos.append(name);
    }
    // A listing that broke off is dropped as a whole, not returned in part.
    return error ? QStringList() : photos;
}

SidecarPlan plan_xmp_sidecar_relocation(
    const QString& folder, const RenamePlan& plan, const std::optional<QStringList>& photos)
{
    // These must be the names from before the rename, since the lookup in renames goes by old
    // name. run_batch_rename takes the list once and passes it to both of its calls for that
    // reason.
    const QStringList listed = photos ? *photos : photos_for_xmp_plan(folder);
    const QHash<QString, QString> renames = rename_map(plan);
    const QDir dir(folder);
    // Sidecar paths compare as paths do here: exactly.
    SidecarPlan all;
    QHash<QString, int> index;
    for (const QString& photo : listed) {
        const QString name = QFileInfo(photo).fileName();
        const QString source = sidecar_path(dir.filePath(name));
        // An unrenamed photo maps to its own sidecar. If two photos share a.xmp and one of them is
        // renamed to b, the targets become a.xmp and b.xmp, so the sidecar is copied and the
        // original stays for the other photo.
        const QString target = sidecar_path(dir.filePath(renames.value(name, name)));
        if (!index.contains(source)) {
            index.insert(source, int(all.size()));
            all.append({ source, {} });
        }
        QStringList& targets = all[index.value(source)].second;
        if (!targets.contains(target))
            targets.append(target);
    }
    SidecarPlan kept;
    for (auto& [source, targets] : all) {
        // Leaves out sidecars that stay where they are and photos that have no sidecar file on
        // disk.
        if ((targets.size() == 1 && targets.first() == source) || !QFileInfo(sidecar_file(source)).isFile())
            continue;
        std::sort(targets.begin(), targets.end(), [](const QString& a, const QString& b) {
            return QFileInfo(a).fileName().toCaseFolded() < QFileInfo(b).fileName().toCaseFolded();
        });
        kept.append({ source, targets });
    }
    // Counts how many sources claim a target. Repeats within one source were dropped above, so
    // more than 1 means that two different sidecars would overwrite each other.
    QHash<QString, int> owners;
    QSet<QString> sources;
    for (const auto& [source, targets] : kept) {
        sources.insert(source);
        for (const QString& target : targets)
            owners[target] += 1;
    }
    for (const auto& [source, targets] : kept) {
        for (const QString& target : targets) {
            const QString name = QFileInfo(target).fileName();
            if (owners.value(target) > 1)
                throw RenameError(gettext("Несколько XMP должны получить имя «{name}»").replace("{name}", name));
            // An existing target is accepted if it is itself a source of the plan: its content is
            // read before anything is replaced. Any other file there would be lost, so the plan is
            // refused.
            if (target != source && !sources.contains(target) && QFileInfo::exists(sidecar_file(target)))
                throw RenameError(gettext("XMP «{name}» уже существует").replace("{name}", name));
        }
    }
    return kept;
}

// Loses the order of the plan, unlike names_of, whose list goes into the journal.
QHash<QString, QStringList> sidecar_name_plan(const SidecarPlan& plan)
{
    QHash<QString, QStringList> names;
    for (const auto& [source, targets] : names_of(plan))
        names.insert(source, targets);
    return names;
}

// Derived from the cache database path, so the same folder and cache root lead the job and the
// later recovery to the same file. The lock adds ".lock" to this name.
QString rename_journal_path(const QString& folder, const QString& cache_root)
{
    return cache_path(folder, cache_root) + QStringLiteral(".rename-journal");
}

// The same two steps as in run_batch_rename, but without a journal: a kill in between leaves the
// temporaries for no recovery to pick up.
void relocate_xmp_sidecars(const SidecarPlan& plan)
{
    write_sidecar_copies(plan, {});
    place_sidecar_copies(plan, {});
}

// Handles photos alone and takes no lock; sidecars and cache rows are left to the caller. After a
// failure rename_photos throws, so the removal below is reached just for a finished or stopped
// rename.
RenamePlan rename_files_safely(const QString& folder, const RenamePlan& plan,
    const std::function<void(int, int)>& progress, BatchJobControl* control, const QString& journal_path,
    const RenameFaultPoint& fault_point)
{
    const RenamePlan changes = rename_changes(plan);
    if (changes.isEmpty())
        return {};
    validate_changes(folder, changes);
    Journal journal = new_journal(folder, changes, journal_path, fault_point);
    const RenamePlan applied = rename_photos(journal, progress, control);
    journal.remove();
    return applied;
}

RenameJobResult run_batch_rename(const RenameJobInput& input)
{
    RenameJobResult result;
    const RenamePlan changes = rename_changes(input.plan);
    if (changes.isEmpty())
        return result;
    const QString journal_path = rename_journal_path(input.folder, input.cache_root);
    make_private_folder(QFileInfo(journal_path).absolutePath());
    // A second job on the folder, or a recovery running, must not meet this one.
    QLockFile lock(journal_path + QStringLiteral(".lock"));
    // Age does not make the lock stale, so a long job keeps it. Qt still recognises a lock left by
    // a process that has died, which lets recovery in after a kill.
    lock.setStaleLockTime(0);
    if (!lock.tryLock(0))
        throw RenameError(gettext("Папка уже переименовывается."));
    // What an earlier job left is settled before anything new starts.
    if (QFileInfo::exists(journal_path) && !settle_journal(input.folder, input.cache_root))
        throw RenameError(gettext("Прошлое переименование в этой папке не завершено."));

    // Taken before anything moves: both sidecar plans below come from it.
    const QStringList photos = photos_for_xmp_plan(input.folder);
    // Planned before the renames so that a sidecar conflict ends the job while no photo has moved
    // and no journal exists.
    SidecarPlan sidecars = plan_xmp_sidecar_relocation(input.folder, input.plan, photos);
    validate_changes(input.folder, changes);

    Journal journal = new_journal(input.folder, changes, journal_path, input.fault_point);
    journal.cache = input.cache != nullptr;
    result.applied = rename_photos(journal, input.progress, input.control.get());
    result.stopped = result.applied.size() < changes.size();
    // Stopped before the first rename, or a two-phase rename that was stopped and put back. No
    // sidecar has to move in either case.
    if (result.applied.isEmpty()) {
        journal.remove();
        return result;
    }
    try {
        // Only sidecars of photos that really moved: none goes to a name that never appeared.
        if (result.stopped)
            sidecars = plan_xmp_sidecar_relocation(input.folder, result.applied, photos);
        // The count and the sidecar names have to be in the journal together with the new stage:
        // from this write on recovery goes forward, and it works from these two.
        journal.applied = int(result.applied.size());
        journal.sidecars = names_of(sidecars);
        journal.stage = STAGE_SIDECARS;
        journal.write("journal sidecars");
        write_sidecar_copies(sidecars, journal.fault_point);
    } catch (const RenameError& error) {
        // No sidecar changed yet: the photos go back too, and the job did nothing.
        undo_and_throw(journal, error.message());
    }
    // The temporaries are complete, and targets are replaced next. From here an error is no longer
    // undone: it reaches the caller with the journal still in place, and recovery resumes with the
    // placing.
    journal.stage = STAGE_COPIES;
    journal.write("journal sidecar copies");
    place_sidecar_copies(sidecars, journal.fault_point);

    // Photos and sidecars are final now; a kill after this write leaves just the cache rows to
    // recovery.
    journal.stage = STAGE_CACHE;
    journal.write("journal cache");
    if (input.cache) {
        if (input.cache_updating)
            input.cache_updating();
        try {
            fault(journal.fault_point, "cache rows");
            input.cache->apply_batch_rename(journal.token, rename_map(result.applied), sidecar_name_plan(sidecars));
        } catch (const std::exception& error) {
            // The journal stays: the next opening of the folder tries the rows once more.
            result.cache_error = QString::fromUtf8(error.what());
            return result;
        }
    }
    journal.remove();
    return result;
}

// False also covers the cases where nothing was done: no journal, or a lock held by a running job.
// The lock is tried without waiting, so opening a folder is not held up by a rename in progress.
bool recover_interrupted_rename(const QString& folder, const QString& cache_root)
{
    const QString path = rename_journal_path(folder, cache_root);
    if (!QFileInfo::exists(path))
        return false;
    QLockFile lock(path + QStringLiteral(".lock"));
    lock.setStaleLockTime(0);
    if (!lock.tryLock(0))
        return false;
    return settle_journal(folder, cache_root);
}

namespace {

// With the journal's lock held.
bool settle_journal(const QString& folder, const QString& cache_root)
{
    const QString path = rename_journal_path(folder, cache_root);
    std::optional<Journal> journal = read_journal(path);
    if (!journal) {
        log_failure(QStringLiteral("Batch rename recovery"), QStringLiteral("unreadable journal %1 removed").arg(path));
        QFile::remove(path);
        return false;
    }
    // The folder as opened now: a folder renamed since keeps its journal under the same cache key.
    journal->folder = folder;
    try {
        // Some photos may have moved and others not, and no sidecar has been touched, so going
        // back is the simple way out.
        if (journal->stage == STAGE_PHOTOS) {
            undo_photo_renames(*journal);
            journal->remove();
            return true;
        }
        const SidecarPlan sidecars = paths_of(folder, journal->sidecars);
        // The stages follow as separate checks, not alternatives: a job found here also runs
        // through the two blocks below. Sources are still unchanged at this stage, so half-written
        // temporaries are thrown away and written afresh.
        if (journal->stage == STAGE_SIDECARS) {
            remove_temporaries(sidecars);
            write_sidecar_copies(sidecars, {});
            journal->stage = STAGE_COPIES;
            journal->write("journal sidecar copies");
        }
        // Entered with complete temporaries, whether written just now or before the kill. Those
        // already placed are skipped.
        if (journal->stage == STAGE_COPIES) {
            place_sidecar_copies(sidecars, {});
            journal->stage = STAGE_CACHE;
            journal->write("journal cache");
        }
        if (journal->cache) {
            try {
                apply_journal_to_folder_cache(*journal, cache_root);
            } catch (const std::exception& error) {
                // The files are settled; rows that cannot follow now never will.
                log_failure(QStringLiteral("Batch rename recovery of the folder cache"), QString::fromUtf8(error.what()));
            }
        }
        // Reached even if the cache update failed, since that failure was caught above; an error
        // in the file steps jumps past it and keeps the journal.
        journal->remove();
        return true;
    } catch (const std::exception& error) {
        log_failure(QStringLiteral("Batch rename recovery"), QString::fromUtf8(error.what()));
        return false;
    }
}

} // namespace

} // namespace tsm
