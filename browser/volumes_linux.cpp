#include "browser/volumes.h"

#include "shell/constants.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QStorageInfo>

#include <string>

// Linux: volumes come from the process mount table, removability from the block devices' flag.
namespace tsm {

namespace {

struct MountEntry {
    QString mount_point;
    QString fs_type;
    QString source;
};

// The mount table writes blanks, tabs, line breaks and backslashes in paths as octal escapes
// ("\040"); undo them so that "/media/u/NO NAME" matches its folder.
QString unescape_mount_field(const QString& field)
{
    QString text;
    text.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        if (field.at(i) == QLatin1Char('\\') && i + 3 < field.size()) {
            bool ok = false;
            const int code = field.mid(i + 1, 3).toInt(&ok, 8);
            if (ok && code < 256) {
                text.append(QChar(code));
                i += 3;
                continue;
            }
        }
        text.append(field.at(i));
    }
    return text;
}

QList<MountEntry> read_mount_table(const QString& path)
{
    QList<MountEntry> entries;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return entries;
    const QString text = QString::fromUtf8(file.readAll());
    for (const QString& line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const qsizetype separator = line.indexOf(QStringLiteral(" - "));
        if (separator < 0)
            continue;
        const QStringList before = line.left(separator).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        const QStringList after = line.mid(separator + 3).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (before.size() < 5 || after.size() < 2)
            continue;
        entries.append({ unescape_mount_field(before.at(4)), after.at(0).toLower(), unescape_mount_field(after.at(1)) });
    }
    return entries;
}

bool regular_file_says_removable(const QString& path, bool* found)
{
    const QFileInfo info(path);
    *found = info.isFile();
    if (!*found)
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    return file.read(16).trimmed() == "1";
}

} // namespace

QString drive_key(const QString& path)
{
    return path;
}

QStringList mounted_volume_paths(const VolumeSources& sources)
{
    QMap<QString, QString> by_key; // lower-cased key -> root, so the map's order is the sort order
    QMap<QString, QString> key_of_lower;
    for (const MountEntry& entry : read_mount_table(sources.mount_table)) {
        if (is_pseudo_filesystem_type(entry.fs_type.toStdString()))
            continue;
        if (!QFileInfo(entry.mount_point).isDir())
            continue;
        const QString key = drive_key(entry.mount_point);
        // Equal keys differing only in case stay two drives; the lower-cased text only orders them.
        by_key.insert(key.toLower() + QChar(0) + key, entry.mount_point);
    }
    return by_key.values();
}

bool is_removable_volume(const QString& root, const VolumeSources& sources)
{
    const QString resolved = QFileInfo(root).canonicalFilePath();
    const QString mount_point = resolved.isEmpty() ? QDir::cleanPath(root) : resolved;
    for (const MountEntry& entry : read_mount_table(sources.mount_table)) {
        if (entry.mount_point != mount_point)
            continue;
        if (!entry.source.startsWith(QStringLiteral("/dev/")))
            continue;
        const QString device = QFileInfo(entry.source).fileName();
        const QString entry_path = QDir(sources.block_devices).filePath(device);
        bool found = false;
        const bool removable = regular_file_says_removable(QDir(entry_path).filePath(QStringLiteral("removable")), &found);
        if (found)
            return removable;
        // A partition: the flag sits on the whole disk, the parent of the partition's device folder.
        const QString target = QFileInfo(entry_path).canonicalFilePath();
        if (target.isEmpty())
            return false;
        const QString disk = QFileInfo(target).absolutePath();
        return regular_file_says_removable(QDir(disk).filePath(QStringLiteral("removable")), &found);
    }
    return false;
}

} // namespace tsm
