/*
 * Plans and carries out local copy, move, paste and delete, with no window involved. A transfer
 * takes two steps: survey_transfer() asks the disk once, then agree_transfer_targets() turns that
 * snapshot and its callbacks into a list of source and target pairs plus readable errors. Deletion
 * handles each target on its own and gathers failures as text, so one bad path does not stop the
 * rest. The clipboard writer and reader must keep to the same two formats. Paths are compared as
 * cleaned text, with links resolved where nesting matters.
 */
#include "files/file_operations.h"

#include "imaging/cache.h"
#include "imaging/cache_maintenance.h"
#include "shell/i18n.h"

#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMimeData>
#include <QSet>
#include <QStandardPaths>
#include <QUrl>
#include <QtEndian>

#include <cerrno>
#include <cstring>
#include <ftw.h>
#include <stdexcept>
#include <unistd.h>

namespace tsm {

namespace {

QString normalized(const QString& path)
{
    return QDir::cleanPath(QDir::fromNativeSeparators(path));
}

QString resolved_or_plain(const QString& path)
{
    // canonicalFilePath() is empty for a path that does not exist, a broken link included, so the
    // clean absolute path stands in for it.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? normalized(QFileInfo(path).absoluteFilePath()) : canonical;
}

bool lies_within(const QString& path, const QString& folder)
{
    // The slash is part of the prefix so that "/a/bc" does not count as inside "/a/b". The root
    // "/" already ends with one; adding another would make it contain nothing.
    return path == folder || path.startsWith(folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/'));
}

} // namespace

QMimeData* file_clipboard_payload(const QStringList& paths, bool cut)
{
    // The object has no owner yet: the caller must hand it on or delete it.
    auto* mime = new QMimeData();
    QList<QUrl> urls;
    for (const QString& path : paths)
        urls.append(QUrl::fromLocalFile(path));
    mime->setUrls(urls);
    // Four bytes, lowest first, whatever the byte order of the machine: a cut gives 02 00 00 00, a
    // copy 01 00 00 00.
    QByteArray effect(4, '\0');
    qToLittleEndian<quint32>(cut ? 2u : 1u, effect.data());
    mime->setData(QLatin1String(PREFERRED_DROP_EFFECT_MIME), effect);
    if (cut)
        mime->setData(QLatin1String(CUT_MIME), QByteArrayLiteral("1"));
    return mime;
}

bool mime_requests_move(const QMimeData& mime)
{
    // The presence of the marker decides; its value is not read.
    if (mime.hasFormat(QLatin1String(CUT_MIME)))
        return true;
    const QByteArray effect = mime.data(QLatin1String(PREFERRED_DROP_EFFECT_MIME));
    if (effect.isEmpty())
        return false;
    quint32 value = 0;
    // A value shorter than four bytes is read as far as it goes, and bytes after the fourth are
    // ignored. The quint8 cast keeps bytes from 0x80 up from being sign-extended. A first byte of
    // 3 has bit 2 set and asks for a move; 5 does not.
    for (int i = 0; i < std::min<qsizetype>(4, effect.size()); ++i)
        value |= quint32(quint8(effect.at(i))) << (8 * i);
    return (value & 2u) != 0;
}

QString numbered_name(const QString& name, int n)
{
    const auto [stem, suffix] = split_suffix(name);
    return QStringLiteral("%1 (%2)%3").arg(stem).arg(n).arg(suffix);
}

std::optional<QString> free_target_name(const QString& target, const std::function<bool(const QString&)>& taken)
{
    const QFileInfo info(target);
    const QDir folder(info.path());
    for (int n = 2; n <= FREE_NAME_LIMIT; ++n) {
        // Built from the original name each time, so "a.txt" leads to "a (2).txt", then "a
        // (3).txt", and never to "a (2) (3).txt".
        const QString candidate = folder.filePath(numbered_name(info.fileName(), n));
        if (!taken(candidate))
            return candidate;
    }
    return std::nullopt;
}

TransferSurvey survey_transfer(const QStringList& sources, const QString& destination)
{
    TransferSurvey survey;
    survey.destination = destination;
    const QFileInfo folder(destination);
    survey.destination_is_dir = folder.isDir();
    survey.resolved_destination = resolved_or_plain(destination);
    if (survey.destination_is_dir) {
        // One listing answers every name the walk may try, numbered ones included.
        QDirIterator entries(
            destination, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        while (entries.hasNext()) {
            entries.next();
            survey.destination_names.insert(entries.fileName());
        }
    }
    QSet<QString> seen;
    for (const QString& path : sources) {
        // Paths are compared as given, before any cleaning, so two spellings of one path stay two
        // sources.
        if (seen.contains(path))
            continue;
        seen.insert(path);
        const QFileInfo info(path);
        // exists() and isDir() follow links: a link to a folder counts as a folder, and a broken
        // link as missing, which the plan passes over.
        survey.sources.append({ path, info.exists(), info.isDir(), resolved_or_plain(path) });
    }
    return survey;
}

TransferPlan agree_transfer_targets(const TransferSurvey& survey, bool move, bool auto_rename,
    const std::function<bool(const QString&)>& reserved,
    const std::function<ConflictAnswer(const QString&, const QString&)>& ask)
{
    TransferPlan plan;
    const QString destination_key = normalized(survey.destination);
    const QDir destination(survey.destination);
    // Targets agreed earlier in this walk count as taken: two sources of one name from different
    // folders must not both be given the same target. Every target lies in the destination.
    QSet<QString> agreed;
    // A path is taken if its name is on disk, a queued task reserves it, or this walk has given it
    // out. The callback may be empty, which means no reservations.
    const auto taken = [&](const QString& path) {
        return survey.destination_names.contains(QFileInfo(path).fileName()) || (reserved && reserved(path))
            || agreed.contains(normalized(path));
    };
    for (const TransferSurvey::Source& source : survey.sources) {
        if (!source.exists)
            continue;
        const QFileInfo info(source.path);
        const QString name = info.fileName();
        // The source already lies in the destination: a copy is reported as an error, while a move
        // is passed over silently because there is nothing to do.
        if (normalized(info.absolutePath()) == destination_key) {
            if (!move)
                plan.errors.append(name + QStringLiteral(": ") + gettext("уже находится в этой папке"));
            continue;
        }
        // Both sides are resolved, so a link cannot hide the nesting. Putting "/a" into "/a/b", or
        // into "/a" itself, is refused; a copy would otherwise feed on its own output.
        if (source.is_dir && lies_within(survey.resolved_destination, source.resolved)) {
            plan.errors.append(name + QStringLiteral(": ") + gettext("нельзя поместить папку внутрь самой себя"));
            continue;
        }
        QString target = destination.filePath(name);
        bool replace = false;
        if (taken(target)) {
            // Auto rename wins over asking. With neither, a conflict counts as Cancel and ends the
            // walk.
            const ConflictAnswer answer = auto_rename ? ConflictAnswer::Rename
                : ask                                 ? ask(source.path, target)
                                                      : ConflictAnswer::Cancel;
            if (answer == ConflictAnswer::Cancel)
                break;
            if (answer == ConflictAnswer::Skip)
                continue;
            if (answer == ConflictAnswer::Rename) {
                // The same test checks numbered names. If two folders each supply "a.txt" and the
                // answer is Rename, the first source keeps "a.txt" and the second gets "a
                // (2).txt", although neither is on disk yet.
                const std::optional<QString> free = free_target_name(target, taken);
                if (!free) {
                    plan.errors.append(name + QStringLiteral(": ") + gettext("Не удалось подобрать свободное имя"));
                    continue;
                }
                target = *free;
            } else {
                replace = true;
            }
        }
        // A replaced target is recorded too, so a later source of the same name raises the
        // conflict again.
        agreed.insert(normalized(target));
        plan.entries.append({ source.path, target, replace });
    }
    return plan;
}

TransferPlan agree_transfer_targets(const QStringList& sources, const QString& destination, bool move,
    bool auto_rename, const std::function<bool(const QString&)>& reserved,
    const std::function<ConflictAnswer(const QString&, const QString&)>& ask)
{
    return agree_transfer_targets(survey_transfer(sources, destination), move, auto_rename, reserved, ask);
}

bool is_plain_file_name(const QString& name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) && !name.contains(QChar(0));
}

std::optional<CloudClipboard> read_cloud_clipboard(const QByteArray& json)
{
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject root = document.object();
    if (!root.value("items").isArray())
        return std::nullopt;
    CloudClipboard clipboard;
    // Going through a variant accepts a number as well as text; a missing account gives empty
    // text, and a missing "cut" gives false.
    clipboard.account = root.value("account").toVariant().toString();
    clipboard.cut = root.value("cut").toVariant().toBool();
    for (const QJsonValue& value : root.value("items").toArray()) {
        if (!value.isObject())
            return std::nullopt;
        const QJsonObject object = value.toObject();
        CloudClipboardItem item;
        item.path = object.value("path").toString();
        item.name = object.value("name").toString();
        if (!is_plain_file_name(item.name))
            return std::nullopt;
        item.is_dir = object.value("is_dir").toBool();
        item.size = object.value("size").toVariant().toLongLong();
        item.modified = object.value("modified").toString();
        item.preview_url = object.value("preview_url").toString();
        item.mime_type = object.value("mime_type").toString();
        item.resource_id = object.value("resource_id").toString();
        // The revision stays unset unless it is a number, which keeps "unknown" apart from
        // revision 0.
        if (object.value("revision").isDouble())
            item.revision = object.value("revision").toVariant().toLongLong();
        clipboard.items.append(item);
    }
    return clipboard;
}

bool is_drive_root(const QString& folder)
{
    const QString path = resolved_or_plain(folder);
    QDir dir(path);
    // At the top, stepping up either fails or lands on the same path, and both count as a root.
    // "/home" steps up to "/", so it is not one.
    return !dir.cdUp() || normalized(dir.absolutePath()) == normalized(path);
}

void move_to_trash(const QString& path)
{
    // Qt moves the file into "./files" of the working folder when the data home is missing.
    const QString data_home = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    QDir().mkpath(data_home);
    QFile file(path);
    if (!file.moveToTrash())
        throw std::runtime_error(file.errorString().toStdString());
    // After a successful move the QFile holds the new path. Success alone does not prove that the
    // file reached a trash folder, so that path is checked.
    const QString in_trash = file.fileName();
    const bool in_a_trash = in_trash.contains(QLatin1String("/Trash/files/"))
        || in_trash.contains(QLatin1String("/.Trash-")) || in_trash.contains(QLatin1String("/.Trash/"));
    if (!in_a_trash) {
        qWarning().noquote() << "Trash refused" << path << "->" << in_trash;
        // The file is moved back before the error is thrown, so that a refused trash does not
        // leave it in an unexpected place.
        QFile::rename(in_trash, path);
        throw std::runtime_error(gettext("Корзина недоступна").toStdString());
    }
}

namespace {

int remove_entry(const char* path, const struct stat*, int kind, struct FTW*)
{
    // FTW_DP marks a folder whose contents have been visited already, so it is empty by now and
    // rmdir() can take it. The rest, links included, is unlinked.
    const int rc = (kind == FTW_DP) ? ::rmdir(path) : ::unlink(path);
    // An entry that is already gone counts as removed. Any other errno is returned, which stops
    // the walk and becomes the result of nftw().
    return rc == 0 || errno == ENOENT ? 0 : errno;
}

} // namespace

void remove_path_permanently(const QString& path)
{
    // FTW_PHYS reports links as links: a link inside the tree is removed, never followed.
    const int rc = ::nftw(QFile::encodeName(path).constData(), remove_entry, 32, FTW_DEPTH | FTW_PHYS);
    if (rc == -1)
        throw std::runtime_error(std::strerror(errno));
    if (rc != 0)
        throw std::runtime_error(std::strerror(rc));
}

DeleteResult delete_paths_task(const QStringList& targets, bool permanent,
                               const std::function<void(int, int)>& progress, const QString& cache_root)
{
    DeleteResult result;
    const int total = int(targets.size());
    for (int index = 0; index < total; ++index) {
        const QString& target = targets[index];
        const QFileInfo info(target);
        // Asked before the deletion, while the path still exists. A link to a folder counts as a
        // file, since only the link goes and the cache of the real folder must stay.
        const bool folder = info.isDir() && !info.isSymLink();
        try {
            if (permanent)
                remove_path_permanently(target);
            else
                move_to_trash(target);
            (folder ? result.deleted_folders : result.deleted_files).append(target);
        } catch (const std::exception& error) {
            result.errors.append(info.fileName() + QStringLiteral(": ") + QString::fromUtf8(error.what()));
        }
        // Failed targets are counted as well, so the progress reaches the total.
        if (progress)
            progress(index + 1, total);
    }
    // A cache failure adds an error, but the folder stays listed as deleted, because it is gone.
    for (const QString& folder : std::as_const(result.deleted_folders)) {
        try {
            remove_folder_cache(folder, cache_root);
        } catch (const std::exception& error) {
            result.errors.append(gettext("кэш {name}: {error}")
                                     .replace(QStringLiteral("{name}"), QFileInfo(folder).fileName())
                                     .replace(QStringLiteral("{error}"), QString::fromUtf8(error.what())));
        }
    }
    return result;
}

} // namespace tsm
