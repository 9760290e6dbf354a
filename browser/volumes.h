#pragma once

#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>

// Mounted volumes as the platform reports them: which roots are offered as drives, how a path is
// keyed to its drive, and whether a volume is removable (a memory card, a USB stick).
//
// The platform part lives in volumes_<platform>.cpp (chosen by CMake). Reading the mount table can
// block for a long time on a dead network mount, so probe_volumes runs on a background thread.
//
// Thread contract: plain functions of plain values, safe from any thread.
namespace tsm {

// Where the platform layer reads its facts; tests point these at fixture files and folders.
struct VolumeSources {
    QString mount_table = QStringLiteral("/proc/self/mountinfo");
    QString block_devices = QStringLiteral("/sys/class/block");
};

// One offered volume, with everything the drive row shows about it.
struct MountedVolume {
    QString root;
    QString drive_key;
    QString label;        // display name and root in parentheses, or the root alone
    QString button_text;
    bool removable = false;

    bool operator==(const MountedVolume&) const = default;
};

// One probe of the drive row: the volumes in drive-key order, where the tab's current folder
// lies among them, and whether that folder still exists.
struct VolumeSnapshot {
    QList<MountedVolume> volumes;
    QString current_root;
    bool current_folder_exists = true;
};

// The identity of the drive that holds a path (the mount point's text on Linux and macOS).
QString drive_key(const QString& path);

// Roots of the mounted volumes that are ready real file systems with an existing root folder, one
// per drive key (a later mount over the same key wins), sorted by lower-cased drive key.
QStringList mounted_volume_paths(const VolumeSources& sources = {});

// True for a volume on a removable device; any error answers false.
bool is_removable_volume(const QString& root, const VolumeSources& sources = {});

// The volume's display name, a blank and the root in parentheses; the root alone without a name.
QString volume_label(const QString& root);

// The drive part of a root, else its last folder name, else the whole root text.
QString volume_button_text(const QString& root);

// The root among `roots` that holds the path (the deepest one), or an empty text. The path is
// resolved first where it exists.
QString volume_root_for_path(const QString& path, const QStringList& roots);
// The same for a path whose links are resolved already, or that is taken as spelled: asks no disk.
QString volume_root_for_resolved_path(const QString& resolved, const QStringList& roots);

// The whole probe, for the background thread.
VolumeSnapshot probe_volumes(const VolumeSources& sources, const QString& current_folder);

} // namespace tsm

Q_DECLARE_METATYPE(tsm::VolumeSnapshot)
