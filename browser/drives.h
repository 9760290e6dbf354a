#pragma once

#include "browser/volumes.h"

#include <QHash>
#include <QIcon>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

class QAbstractButton;
class QButtonGroup;
class QBoxLayout;
class QSettings;
class QToolButton;
class QWidget;

// The drive-button row of the sidebar: one checkable button per mounted volume beside the service
// and cloud-account buttons, the memory-card import button while a removable volume is mounted,
// the folder remembered per volume, and what a click on a volume opens.
//
// Thread contract: DriveBar lives on the GUI thread. Its volume probe runs on its own background
// thread (a dead network mount can block the mount table for minutes): at most one probe is in
// flight, the row changes only when a probe returns, and the window never waits for one.
namespace tsm {

class ThreadPoolExecutor;

inline constexpr const char* VOLUME_KEY_PROPERTY = "volumeKey";
inline constexpr const char* LAST_DIRECTORIES_BY_VOLUME_KEY = "last_directories_by_volume";

// The painted memory-card icon (32 x 32 px).
QPixmap removable_volume_pixmap();
QIcon removable_volume_icon();

// The remembered folder of the volume with this root, or nothing (unreadable store, no entry).
std::optional<QString> last_directory_for_volume(const QSettings& settings, const QString& volume_root);
// Stores `directory` as the last folder of the volume among `volume_roots` that holds it;
// nothing when no volume holds it. An unreadable stored value is replaced. The volume is found
// from `resolved_directory` (the directory with its links resolved; the directory as spelled when
// empty): no disk is asked.
void remember_directory_for_volume(QSettings& settings, const QString& directory, const QStringList& volume_roots,
                                   const QString& resolved_directory = {});
// A flat object of texts in the common JSON form: a blank after each colon and comma, non-ASCII
// characters as \u escapes.
QString spaced_ascii_json(const QList<QPair<QString, QString>>& entries);

// What a click on the button of `volume_root` would open, without asking the disk: the root on a
// repeated click (the current folder, links resolved, is on the same drive), else the folder
// remembered there, else the root.
QString drive_click_target(const QString& volume_root, const QString& resolved_current_folder,
                           const QStringList& volume_roots, const QSettings& settings);
// What the click opens after asking the disk (never on the GUI thread): nothing when the volume
// root is no folder, the target when it is one, else the root.
std::optional<QString> checked_drive_click_target(const QString& volume_root, const QString& target);

class DriveBar : public QObject {
    Q_OBJECT
public:
    // The group and row hold every drive button (service and cloud buttons included); the bar
    // adds and removes only volume buttons. card_import may be null.
    DriveBar(QButtonGroup* group, QBoxLayout* row, QAbstractButton* card_import, QObject* parent = nullptr);
    ~DriveBar() override;

    void set_sources(const VolumeSources& sources) { sources_ = sources; }
    // The folder the tab shows; read at every refresh.
    void set_current_folder_provider(std::function<QString()> provider) { current_folder_ = std::move(provider); }
    // Called for every new button (the workspace's key filter).
    void set_button_hook(std::function<void(QWidget*)> hook) { button_hook_ = std::move(hook); }
    // The icon of a fixed volume's root (the system icon by default).
    void set_root_icon_provider(std::function<QIcon(const QString&)> provider) { root_icon_ = std::move(provider); }
    // The tab's source besides local folders: the service panel, or a cloud account.
    void set_source_state(bool vornelix_active, const std::optional<QString>& cloud_account_id);
    void set_closing() { closing_ = true; stop(); }

    // The periodic refresh every VOLUME_REFRESH_INTERVAL_MS.
    void start();
    void stop();
    // Submits a probe unless one is still running; the row changes when it returns.
    void refresh();
    // Applies a probe's result (GUI thread).
    void apply(const VolumeSnapshot& snapshot);
    // Probes afresh and emits cardImportRequested when a removable volume is mounted.
    void request_card_import();
    // Checks the button of the volume that holds `path` (when the service panel is not active).
    void check_volume_of(const QString& path);

    const QList<MountedVolume>& volumes() const { return volumes_; }
    QStringList volume_roots() const;
    bool probe_running() const { return probe_running_; }
    const QHash<QString, bool>& volume_removability() const { return removability_; }
    QToolButton* button_for_key(const QString& key) const;

signals:
    void driveClicked(const QString& volume_root);
    void cardImportRequested(const QList<QPair<QString, QString>>& volumes);
    // The shown local folder vanished (a card was pulled out).
    void currentFolderLost();
    void volumesRefreshed();

private:
    template <class Done>
    void submit_probe(Done&& done);
    QToolButton* make_button(const MountedVolume& volume);
    void update_button(QToolButton* button, const MountedVolume& volume);
    void remove_gone_buttons(const QList<MountedVolume>& volumes);
    void update_checks(const QString& current_root);

    QPointer<QButtonGroup> group_;
    QPointer<QBoxLayout> row_;
    QPointer<QAbstractButton> card_import_;
    std::shared_ptr<ThreadPoolExecutor> probe_pool_;
    VolumeSources sources_;
    std::function<QString()> current_folder_;
    std::function<void(QWidget*)> button_hook_;
    std::function<QIcon(const QString&)> root_icon_;
    QTimer timer_;
    QList<MountedVolume> volumes_;
    QHash<QString, bool> removability_;
    bool vornelix_active_ = false;
    std::optional<QString> cloud_account_id_;
    bool probe_running_ = false;
    bool closing_ = false;
};

} // namespace tsm
