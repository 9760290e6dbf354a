#pragma once

#include <QPair>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QListWidget;
class QSettings;
class QStackedWidget;

// One browsing tab. This is the least form the main window needs: it shows its folder's name
// and files and a photo on its own; the grid, the viewer and the decode machinery replace it.
// Everything runs on the GUI thread.
namespace tsm {

class TransferManager;

// A folder's tab title: its name, or its whole path text for a drive or file-system root.
QString workspace_title(const QString& folder);

// "yandex://" + account + "/" + path without its "disk:/" prefix.
QString cloud_location_value(const QString& account_id, const QString& cloud_path);
// (account, "disk:/..." path) of a cloud location text; nothing for anything else.
std::optional<QPair<QString, QString>> parse_cloud_location(const QString& text);

class Workspace : public QWidget {
    Q_OBJECT
public:
    explicit Workspace(std::optional<QString> initial_directory = std::nullopt,
                       bool defer_initial_scan = false, TransferManager* transfer_manager = nullptr,
                       QWidget* parent = nullptr);
    ~Workspace() override;

    void set_workspace_active(bool active);
    // Idempotent: stops the tab's work for good.
    void begin_shutdown();
    void load_directory(const QString& folder);
    // A folder loads in the tab; a file is shown on its own page and fullViewRequested follows.
    void open_full(const QString& path);
    void show_grid();
    void set_series_mode(bool enabled);
    bool series_enabled() const { return series_enabled_; }
    void activate_yandex_account(const QString& account_id, const QString& remote_path = QStringLiteral("disk:/"));
    void activate_vornelix();
    // Queues a copy (or move) of the existing paths into the destination folder, the shown
    // folder when none is given, through the shared transfer queue.
    void receive_dropped_paths(const QStringList& paths, const std::optional<QString>& destination,
                               Qt::DropAction action);

    bool closing = false;
    bool workspace_active = false;
    bool single_photo_mode = false;
    bool vornelix_active = false;
    QString current_dir;
    std::optional<QString> current_path;
    std::optional<QString> cloud_account_id;
    QString cloud_path = QStringLiteral("disk:/");
    TransferManager* transfer_manager = nullptr;
    std::function<QStringList()> destination_paths_provider;
    std::unique_ptr<QSettings> settings;
    QStackedWidget* stack = nullptr;

signals:
    void fullViewRequested(tsm::Workspace* workspace);
    void fullscreenRequested(tsm::Workspace* workspace);
    void gridRequested();
    void singlePhotoExitRequested(tsm::Workspace* workspace);
    void singlePhotoFolderRequested(tsm::Workspace* workspace);
    void openFolderRequested(const QString& folder);
    void vornelixFolderChanged(bool linked);
    void seriesModeChanged(bool enabled);
    void cardImportRequested(const QList<QPair<QString, QString>>& volumes);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void load_initial_local_directory();
    void build_pages();

    QLabel* folder_label_ = nullptr;
    QListWidget* file_list_ = nullptr;
    QLabel* photo_label_ = nullptr;
    bool series_enabled_ = false;
};

// The last folder a tab loaded while it still exists, else the home folder.
QString initial_directory(const QSettings& settings);

} // namespace tsm
