/*
 * Describes the mounted volumes for the drive row and finds the root that holds a given folder.
 * probe_volumes fetches the roots once and uses that list both for the volume entries and for the
 * current root, so the two agree. Matching works on cleaned paths, with links resolved first when
 * the folder exists.
 */
#include "browser/volumes.h"

#include <QDir>
#include <QFileInfo>
#include <QStorageInfo>

namespace tsm {

namespace {

QString without_trailing_separators(QString text)
{
    // The size test keeps a lone "/" whole; "/media/usb/" becomes "/media/usb" and "D:\" becomes
    // "D:".
    while (text.size() > 1 && (text.endsWith(QLatin1Char('/')) || text.endsWith(QLatin1Char('\\'))))
        text.chop(1);
    return text;
}

QString resolved_or_same(const QString& path)
{
    // The canonical path is empty for a missing file, so a vanished folder is still matched by its
    // cleaned spelling.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(path) : canonical;
}

// True when `root` is `path` or one of its ancestors, compared by whole components.
bool root_contains(const QString& root, const QString& path)
{
    const QString clean_root = QDir::cleanPath(root);
    if (path == clean_root)
        return true;
    // The closing slash keeps "/media/a" from claiming "/media/ab"; "/" has one already, and a
    // second would match nothing.
    const QString prefix = clean_root.endsWith(QLatin1Char('/')) ? clean_root : clean_root + QLatin1Char('/');
    return path.startsWith(prefix);
}

} // namespace

QString volume_label(const QString& root)
{
    const QStorageInfo storage(root);
    // A folder that is no mount point of its own would report its host volume's name.
    const bool own_volume = QDir::cleanPath(storage.rootPath()) == QDir::cleanPath(root);
    const QString name = own_volume ? storage.displayName().trimmed() : QString();
    // A nameless volume reports its root path as display name, which would otherwise appear twice
    // in the label.
    if (name.isEmpty() || name == QDir::cleanPath(root))
        return root;
    return QStringLiteral("%1 (%2)").arg(name, root);
}

QString volume_button_text(const QString& root)
{
    const QString trimmed = without_trailing_separators(root);
    if (trimmed.size() == 2 && trimmed.at(1) == QLatin1Char(':'))
        return trimmed;
    const QString name = QFileInfo(trimmed).fileName();
    return name.isEmpty() ? root : name;
}

QString volume_root_for_path(const QString& path, const QStringList& roots)
{
    return path.isEmpty() ? QString() : volume_root_for_resolved_path(resolved_or_same(path), roots);
}

QString volume_root_for_resolved_path(const QString& path, const QStringList& roots)
{
    if (path.isEmpty())
        return {};
    const QString resolved = QDir::cleanPath(path);
    QString best;
    // With roots "/" and "/media/usb", the path "/media/usb/a" matches both and the longer root
    // wins.
    for (const QString& root : roots)
        if (root_contains(root, resolved) && root.size() > best.size())
            best = root;
    return best;
}

VolumeSnapshot probe_volumes(const VolumeSources& sources, const QString& current_folder)
{
    VolumeSnapshot snapshot;
    const QStringList roots = mounted_volume_paths(sources);
    for (const QString& root : roots) {
        MountedVolume volume;
        volume.root = root;
        volume.drive_key = drive_key(root);
        volume.label = volume_label(root);
        volume.button_text = volume_button_text(root);
        volume.removable = is_removable_volume(root, sources);
        snapshot.volumes.append(volume);
    }
    snapshot.current_root = volume_root_for_path(current_folder, roots);
    // An empty path counts as existing, so a tab without a folder is not taken for one whose
    // folder vanished.
    snapshot.current_folder_exists = current_folder.isEmpty() || QFileInfo(current_folder).isDir();
    return snapshot;
}

} // namespace tsm
