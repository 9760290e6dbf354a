#pragma once

#include "files/card_import.h"

#include <QHash>
#include <QMainWindow>
#include <QPair>
#include <QRect>
#include <QVariant>
#include <QStringList>
#include <memory>
#include <optional>

class QSettings;
class QStackedWidget;
class QToolButton;

// The one top-level window: a frameless window with its own title bar and tabs over a stack of
// workspaces, one per tab, plus at most one temporary single-photo workspace without a tab.
// Tabs map to their workspaces by identity (tab data), so a tab dragged to another place keeps
// selecting and closing its own workspace. Everything runs on the GUI thread.
namespace tsm {

class ChromeTabBar;
class ChromeTitleBar;
class Executor;
class ThreadPoolExecutor;
class TransferManager;
struct TransferTask;
using TransferTaskPtr = std::shared_ptr<TransferTask>;
class Workspace;
struct UpdateOffer;

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(std::optional<QString> launch_target = std::nullopt, QWidget* parent = nullptr);
    ~MainWindow() override;

    // Tabs.
    Workspace* add_workspace(const std::optional<QString>& folder, bool defer_initial_scan = false,
                             bool single_photo = false);
    void select_workspace(int tab_index);
    void select_relative_workspace(int step);
    void close_workspace(int tab_index);
    void open_folder_tab(const QString& folder, bool defer_initial_scan = false);
    void open_folders_in_new_tabs(const QStringList& folders);
    void drop_on_workspace_tab(const QStringList& paths, int tab_index, Qt::DropAction action);
    // Current folders of the normal tabs, in tab order.
    QStringList open_workspace_paths() const;
    void update_tab_geometry();
    void update_workspace_title(Workspace* workspace, const QString& title);
    void set_workspace_vornelix_icon(Workspace* workspace, bool linked);
    void set_global_series_mode(bool enabled);
    // The shown tab shows the utility or transfer progress on the taskbar, or none.
    void refresh_transfer_taskbar_progress();
    // Reloads every tab that shows a folder the finished transfer touched.
    void transfer_task_finished(const TransferTaskPtr& task);

    // Memory-card import (main_window_card_import.cpp): the dialog for a tab's cards, the plan on
    // the card-import thread behind a busy dialog, one parallel task per card, and each card's
    // backup once its task finished cleanly. Messages belong to the tab that asked.
    void show_card_import(const QList<QPair<QString, QString>>& cards, QWidget* parent);
    void prepare_card_import(const CardImportOptions& options, QWidget* parent);
    void enqueue_card_import(const CardImportPlan& plan, const CardImportOptions& options, QWidget* parent);
    void continue_card_import_backup(const TransferTaskPtr& task);
    struct CardImportBackup {
        QList<TransferEntry> entries;
        QString import_root;
        QString backup_root;
        bool flatten = true;
    };
    // Transfer-task identifier -> that card's waiting backup; in memory only.
    QHash<QString, CardImportBackup> card_import_backups;

    // The workspace of a tab, the tab of a workspace (-1 without one), the normal workspaces.
    Workspace* workspace_at_tab(int tab_index) const;
    int tab_of(const Workspace* workspace) const;
    QList<Workspace*> tab_workspaces() const;
    QList<Workspace*> stack_workspaces() const;
    Workspace* current_workspace() const;

    // Start. The launch target and the saved folders are looked at off the GUI thread, since any
    // of them may lie on a share that no longer answers; startDecided follows once the tabs are
    // open (a path whose answer is late counts as present). The window is shown then.
    void restore_workspaces();
    void open_launch_target(const QString& target);
    bool start_decided() const { return start_decided_; }

    // Single photo and full-screen modes.
    void open_external_target(const std::optional<QString>& path);
    void present_single_photo(const QString& file, bool close_window_on_exit = false,
                              bool preserve_window_state_on_exit = true);
    void discard_single_photo_workspace(Workspace* workspace);
    void exit_single_photo(Workspace* workspace);
    void open_single_photo_folder(Workspace* workspace);
    void show_full_view(Workspace* workspace);
    void leave_full_view();
    void toggle_workspace_fullscreen(Workspace* workspace);
    void leave_grid_fullscreen();
    void toggle_maximized();
    void restore_and_activate();
    bool in_viewer_fullscreen() const { return fast_full_view_; }
    Workspace* single_photo_workspace() const { return single_photo_workspace_; }

    // Cloud accounts (main_window_cloud.cpp). Connecting adds an account, opens the provider's
    // login in the browser, asks for the code it shows, then exchanges it and asks for the owner
    // on a pool thread behind a modal busy dialog; true when an account was connected.
    bool connect_yandex_disk();
    void remove_yandex_disk(const QString& account_id);
    // Every tab lets go of its client of the account it shows.
    void refresh_yandex_workspaces();

    // Title-bar buttons.
    void show_settings();
    void show_help_menu(QToolButton* button);
    // Asks the maker's service for a newer release unless a check is running (main_window_updates.cpp).
    // Automatic checks stay silent unless an update exists; interactive ones also report the rest.
    void check_for_updates(bool interactive);
    bool update_check_running() const { return update_check_running_; }
    // Every tab lets go of its folder cache, every cache file and the cloud previews are deleted,
    // then every tab loads its folder (or cloud folder) again. The first cache error is thrown
    // after the tabs have reloaded.
    void clear_all_caches();

    // Ending.
    static QString unfinished_operations_question(const QStringList& busy_labels, bool transfers_busy);
    void store_open_workspaces();
    void shutdown_background_work();
    bool closing() const { return closing_; }
    bool background_shutdown_done() const { return background_shutdown_done_; }

    std::unique_ptr<QSettings> settings;
    TransferManager* transfer_manager = nullptr;
    ChromeTitleBar* title_bar = nullptr;
    ChromeTabBar* tabs = nullptr;
    QStackedWidget* workspace_stack = nullptr;

signals:
    void startDecided();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void build_title_bar();
    void create_actions();
    void connect_workspace(Workspace* workspace);
    void remove_workspace(Workspace* workspace);
    void activate_only(Workspace* shown);
    void commit_full_view(Workspace* workspace, bool full_view_shown);
    void restore_from_fullscreen(bool was_maximized, const std::optional<QRect>& geometry);
    bool unfinished_work_declined();
    void show_update_offer(const UpdateOffer& offer);
    void plan_card_import_backup(const CardImportBackup& backup, int attempt);
    void open_checked_launch_target(const QString& target, const QVariant& facts);
    void restore_checked_workspaces(const QHash<QString, QVariant>& folders_present);
    void finish_start();

    std::shared_ptr<ThreadPoolExecutor> card_import_executor_;
    std::shared_ptr<ThreadPoolExecutor> update_executor_;
    std::shared_ptr<ThreadPoolExecutor> cloud_connect_executor_;
    bool closing_ = false;
    bool background_shutdown_done_ = false;
    bool update_check_running_ = false;
    bool start_decided_ = false;

    Workspace* single_photo_workspace_ = nullptr;
    std::optional<int> single_photo_origin_index_;
    bool single_photo_was_minimized_ = false;
    bool single_photo_was_active_ = true;
    bool single_photo_closes_window_ = false;
    bool fast_full_view_ = false;
    bool was_maximized_before_full_view_ = false;
    std::optional<QRect> geometry_before_full_view_;
    bool grid_fullscreen_ = false;
    bool was_maximized_before_grid_fullscreen_ = false;
    QRect geometry_before_grid_fullscreen_;
};

} // namespace tsm
