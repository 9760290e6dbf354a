/*
 * Runs the main window: it builds the title bar, keeps the tab bar and the stack of workspace
 * pages in step, and decides what opens at start. A tab carries a pointer to its page, while a
 * single photo gets a page in the stack and no tab, so code that must reach it walks the stack.
 * Disk questions about the launch target, saved folders and moved files go through the probe
 * functions, and their answers come back later to methods that first check whether the window is
 * closing. Full view and grid fullscreen each save the window state and share one way back. Ending
 * goes through closeEvent, which asks about unfinished work, stores the open tabs and then stops
 * background work, in that order.
 */
#include "shell/private_files.h"
#include "shell/app/main_window.h"

#include "browser/workspace.h"
#include "files/transfer_queue.h"
#include "files/batch_jobs.h"
#include "imaging/cache_maintenance.h"
#include "imaging/decode_cache.h"
#include "imaging/imaging.h"
#include "shell/app/chrome_tab_bar.h"
#include "shell/app/dialogs.h"
#include "shell/app/title_bar.h"
#include "shell/constants.h"
#include "shell/disk_probe.h"
#include "shell/executor.h"
#include "shell/i18n.h"
#include "shell/launch.h"
#include "shell/runtime_paths.h"
#include "shell/settings.h"
#include "viewer/code_replacements.h"
#include "shell/task_lifecycle.h"
#include "shell/ui/theme.h"
#include "shell/updater.h"
#include "shell/windows_activation.h"
#include "viewer/full_view.h"
#include "yandex/storage_sources.h"
#include "yandex/yandex_clients.h"

#include <QAction>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidgetAction>

namespace tsm {

namespace {

constexpr int WINDOW_WIDTH = 1440;
constexpr int WINDOW_HEIGHT = 920;
// Taken off the window width before the tabs share the rest, which leaves room for the icon and
// buttons in the same row. At the initial width of 1440 the tabs get 1220.
constexpr int TAB_BAR_RESERVED_WIDTH = 220;
constexpr const char* HELP_PAGE_PATH = "/help/s/tesmaro/";
constexpr int AUTO_UPDATE_CHECK_DELAY_MS = 10000;
// How long the start waits for the disk to say what the launch target and the saved folders are
// before it opens them unchecked (a dead share never answers).
constexpr std::chrono::milliseconds START_DISK_PATIENCE { 1000 };

// Travels as an int inside a QVariant list next to the resolved path, and is cast back where the
// disk's answer is handled.
enum class PathKind { Missing, Folder, File, Other };

// (resolved path, kind) of a launch target; asks the disk.
QVariant launch_target_facts(const QString& target)
{
    const std::optional<QString> resolved = resolve_launch_target(target);
    // The list has two entries even when nothing was found. Receivers take any other size to mean
    // that the disk gave no answer, so a missing target and a silent disk stay distinct.
    if (!resolved)
        return QVariantList { QString(), int(PathKind::Missing) };
    const QFileInfo info(*resolved);
    // The folder test comes first, then regular files. Something that exists but is neither, such
    // as a device or a socket, becomes Other.
    const PathKind kind = info.isDir() ? PathKind::Folder : info.isFile() ? PathKind::File : PathKind::Other;
    return QVariantList { *resolved, int(kind) };
}

// Whether a tab shows the folder: the same object by the identity its scan resolved, else the same
// path. The disk is not asked here: the tab's folder may lie on a share that no longer answers.
bool shows_folder(const Workspace& workspace, const QString& folder)
{
    // Both sides are cleaned before comparing, so "/photos/trip/" and "/photos/./trip" both count
    // as "/photos/trip". This is pure text work.
    const QString cleaned = QDir::cleanPath(folder);
    if (QDir::cleanPath(workspace.current_dir) == cleaned)
        return true;
    const QString& identity = workspace.folder.scan.identity;
    // An empty identity must not take part: cleaning an empty string gives an empty string, which
    // would match an empty folder argument.
    return !identity.isEmpty() && QDir::cleanPath(identity) == cleaned;
}

QToolButton* title_button(QWidget* parent, const char* object_name, const QIcon& icon,
                          const QString& tooltip)
{
    auto* button = new QToolButton(parent);
    button->setObjectName(object_name);
    button->setIcon(icon);
    button->setToolTip(tooltip);
    button->setAutoRaise(true);
    // A click on a title-bar button leaves the keyboard focus where it was, so the workspace goes
    // on receiving keys.
    button->setFocusPolicy(Qt::NoFocus);
    return button;
}

} // namespace

MainWindow::MainWindow(std::optional<QString> launch_target, QWidget* parent)
    : QMainWindow(parent), settings(application_settings())
{
    seed_yandex_oauth_settings(*settings, application_directory());
    // Must exist before the first add_workspace call, because each workspace is handed this
    // pointer in its constructor.
    transfer_manager = new TransferManager(settings.get(), this);
    connect(transfer_manager, &TransferManager::changed, this, &MainWindow::refresh_transfer_taskbar_progress);
    connect(transfer_manager, &TransferManager::taskFinished, this, &MainWindow::transfer_task_finished);
    card_import_executor_ = std::make_shared<ThreadPoolExecutor>(1, QStringLiteral("card-import"));
    update_executor_ = std::make_shared<ThreadPoolExecutor>(1, QStringLiteral("update-check"));
    cloud_connect_executor_ = std::make_shared<ThreadPoolExecutor>(1, QStringLiteral("yandex-connect"));

    setWindowTitle(APP_NAME());
    setWindowIcon(application_icon());
    resize(WINDOW_WIDTH, WINDOW_HEIGHT);
    // The system draws no title bar for a frameless window, so the row made in build_title_bar has
    // to supply minimise, maximise and close.
    setWindowFlag(Qt::FramelessWindowHint);

    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    title_bar = new ChromeTitleBar(this);
    title_bar->setObjectName("chromeTitleBar");
    workspace_stack = new QStackedWidget(central);
    layout->addWidget(title_bar);
    layout->addWidget(workspace_stack, 1);
    setCentralWidget(central);
    build_title_bar();
    create_actions();

    // Comes after the tabs, the stack and the transfer manager exist, since opening anything uses
    // all of them. A launch target that turns out to be missing still ends in restore_workspaces.
    if (launch_target)
        open_launch_target(*launch_target);
    else
        restore_workspaces();
    // The window is the timer's context object, so the call is dropped if the window is destroyed
    // within these ten seconds. Passing false marks the check as automatic; the settings dialog
    // passes true.
    if (settings->value(AUTO_CHECK_SETTING, true).toBool())
        QTimer::singleShot(AUTO_UPDATE_CHECK_DELAY_MS, this, [this] { check_for_updates(false); });
}

MainWindow::~MainWindow()
{
    // Covers a window destroyed without having been closed. After a normal close the done flag
    // turns this into a no-op.
    shutdown_background_work();
}

void MainWindow::build_title_bar()
{
    auto* row = new QHBoxLayout(title_bar);
    row->setContentsMargins(3, 0, 3, 0);
    row->setSpacing(3);

    auto* icon = new QLabel(title_bar);
    icon->setObjectName("appIcon");
    icon->setFixedSize(32, 32);
    icon->setToolTip(APP_NAME());
    icon->setAlignment(Qt::AlignCenter);
    icon->setPixmap(title_bar_icon().pixmap(29, 29));
    row->addWidget(icon, 0, Qt::AlignVCenter);

    tabs = new ChromeTabBar(title_bar);
    tabs->setObjectName("workspaceTabs");
    tabs->setDocumentMode(true);
    tabs->setTabsClosable(false);
    tabs->setExpanding(true);
    tabs->setUsesScrollButtons(false);
    // Tabs can be dragged into another order, so a tab index says nothing about a stack index. Go
    // from one to the other through workspace_at_tab and tab_of.
    tabs->setMovable(true);
    // The bar does not size itself: update_tab_geometry sets its width as tab width times tab
    // count, which keeps the new-tab button right beside the last tab.
    tabs->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    tabs->setFixedHeight(TAB_HEIGHT);
    row->addWidget(tabs);
    connect(tabs, &QTabBar::currentChanged, this, &MainWindow::select_workspace);
    connect(tabs, &ChromeTabBar::closeRequested, this, &MainWindow::close_workspace);
    connect(tabs, &ChromeTabBar::pathsDropped, this, &MainWindow::drop_on_workspace_tab);
    connect(tabs, &ChromeTabBar::foldersDropped, this, &MainWindow::open_folders_in_new_tabs);

    auto* new_tab = title_button(title_bar, "titleAction", chrome_icon("plus"), gettext("Новая вкладка"));
    new_tab->setIconSize(QSize(16, 16));
    connect(new_tab, &QToolButton::clicked, this, [this] { add_workspace(std::nullopt); });
    row->addWidget(new_tab);
    row->addStretch(1);

    auto* settings_button = title_button(title_bar, "settingsTitleAction",
                                         fomantic_icon("cog", 18, "#c9c9c9"), gettext("Настройки"));
    auto* help_button = title_button(title_bar, "settingsTitleAction",
                                     fomantic_icon("help", 18, "#c9c9c9"), gettext("Помощь"));
    for (QToolButton* button : {settings_button, help_button}) {
        button->setIconSize(QSize(24, 24));
        button->setFixedSize(34, 34);
        row->addWidget(button);
    }
    connect(settings_button, &QToolButton::clicked, this, &MainWindow::show_settings);
    connect(help_button, &QToolButton::clicked, this, [this, help_button] { show_help_menu(help_button); });

    struct Control {
        const char* kind;
        const char* tooltip;
        // Holds methods that return void. QWidget::close returns bool and does not fit this
        // pointer type, so the close entry stores null and is connected separately below.
        void (MainWindow::*action)();
    };
    const Control controls[] = {
        {"minimize", "Свернуть", &MainWindow::showMinimized},
        {"maximize", "Развернуть", &MainWindow::toggle_maximized},
        {"close", "Закрыть", nullptr},
    };
    for (const Control& control : controls) {
        auto* button = title_button(title_bar, "windowControl", chrome_icon(control.kind),
                                    gettext(control.tooltip));
        button->setIconSize(QSize(16, 16));
        if (control.action)
            connect(button, &QToolButton::clicked, this, control.action);
        else
            connect(button, &QToolButton::clicked, this, &MainWindow::close);
        row->addWidget(button);
    }
}

void MainWindow::create_actions()
{
    auto* next = new QAction(QStringLiteral("Next workspace"), this);
    next->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Right));
    connect(next, &QAction::triggered, this, [this] { select_relative_workspace(1); });
    auto* previous = new QAction(QStringLiteral("Previous workspace"), this);
    previous->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Left));
    connect(previous, &QAction::triggered, this, [this] { select_relative_workspace(-1); });
    // The actions sit in no menu. Adding them to the window itself is what makes their shortcuts
    // work.
    addAction(next);
    addAction(previous);
}

// ---- Tabs --------------------------------------------------------------------------------------

Workspace* MainWindow::workspace_at_tab(int tab_index) const
{
    // Index -1 is a normal input here: it is what the tab bar reports as current when it is empty.
    // Callers rely on getting null for it.
    if (tab_index < 0 || tab_index >= tabs->count())
        return nullptr;
    return qobject_cast<Workspace*>(tabs->tabData(tab_index).value<QObject*>());
}

// Returns -1 for a workspace without a tab, which is the normal case for a single photo. Callers
// use that to skip tab work.
int MainWindow::tab_of(const Workspace* workspace) const
{
    for (int i = 0; i < tabs->count(); ++i) {
        if (workspace_at_tab(i) == workspace)
            return i;
    }
    return -1;
}

// Gives the order the user sees, including tabs that were dragged, and leaves out a single photo.
// Saving the session depends on both.
QList<Workspace*> MainWindow::tab_workspaces() const
{
    QList<Workspace*> result;
    for (int i = 0; i < tabs->count(); ++i) {
        if (Workspace* workspace = workspace_at_tab(i))
            result.append(workspace);
    }
    return result;
}

// Also includes the single-photo page, so use this for work that must reach every open page, such
// as shutdown or clearing caches. The order is that of the stack, not of the tabs.
QList<Workspace*> MainWindow::stack_workspaces() const
{
    QList<Workspace*> result;
    for (int i = 0; i < workspace_stack->count(); ++i) {
        if (auto* workspace = qobject_cast<Workspace*>(workspace_stack->widget(i)))
            result.append(workspace);
    }
    return result;
}

Workspace* MainWindow::current_workspace() const
{
    return qobject_cast<Workspace*>(workspace_stack->currentWidget());
}

Workspace* MainWindow::add_workspace(const std::optional<QString>& folder, bool defer_initial_scan,
                                     bool single_photo)
{
    auto* workspace = new Workspace(folder, defer_initial_scan, transfer_manager, workspace_stack);
    workspace->single_photo_mode = single_photo;
    // Asked at the time of use rather than copied now, so a workspace sees the folders of tabs
    // opened or closed after it was created.
    workspace->destination_paths_provider = [this] { return open_workspace_paths(); };
    workspace_stack->addWidget(workspace);
    if (!single_photo) {
        // The first tab added to an empty bar becomes current at once and emits currentChanged.
        // Its tab data is not set yet at that point, so select_workspace would find no workspace
        // and deactivate every page.
        const QSignalBlocker blocker(tabs);
        const int index = tabs->addTab(workspace_title(workspace->current_dir));
        tabs->setTabData(index, QVariant::fromValue<QObject*>(workspace));
        tabs->setTabToolTip(index, QDir::toNativeSeparators(workspace->current_dir));
    }
    connect_workspace(workspace);
    if (single_photo) {
        workspace_stack->setCurrentWidget(workspace);
        // The tab bar keeps its current tab while a photo is shown, so the visible page and the
        // current tab differ until the photo is left.
        activate_only(workspace);
    } else {
        const QSignalBlocker blocker(tabs);
        tabs->setCurrentIndex(tab_of(workspace));
    }
    if (!single_photo) {
        // The index was changed with signals blocked, so the page switch is made here by hand,
        // once, after the signals of the new workspace are connected.
        select_workspace(tabs->currentIndex());
        update_tab_geometry();
    }
    return workspace;
}

void MainWindow::connect_workspace(Workspace* workspace)
{
    // The lambdas below may hold the raw workspace pointer because the workspace is also the
    // sender: its connections end when it is destroyed.
    connect(workspace, &QWidget::windowTitleChanged, this,
            [this, workspace](const QString& title) { update_workspace_title(workspace, title); });
    connect(workspace, &Workspace::fullViewRequested, this, &MainWindow::show_full_view);
    connect(workspace, &Workspace::fullscreenRequested, this, &MainWindow::toggle_workspace_fullscreen);
    connect(workspace, &Workspace::gridRequested, this, &MainWindow::leave_full_view);
    connect(workspace, &Workspace::singlePhotoExitRequested, this, &MainWindow::exit_single_photo);
    connect(workspace, &Workspace::singlePhotoFolderRequested, this, &MainWindow::open_single_photo_folder);
    connect(workspace, &Workspace::openFolderRequested, this,
            [this](const QString& folder) { open_folder_tab(folder); });
    connect(workspace, &Workspace::vornelixFolderChanged, this,
            [this, workspace](bool linked) { set_workspace_vornelix_icon(workspace, linked); });
    connect(workspace, &Workspace::seriesModeChanged, this, &MainWindow::set_global_series_mode);
    connect(workspace, &Workspace::cardImportRequested, this,
            [this, workspace](const QList<QPair<QString, QString>>& cards) { show_card_import(cards, workspace); });
}

// At most one page is active. Null matches no page and so deactivates them all.
void MainWindow::activate_only(Workspace* shown)
{
    for (Workspace* workspace : stack_workspaces())
        workspace->set_workspace_active(workspace == shown);
}

void MainWindow::select_workspace(int tab_index)
{
    Workspace* shown = workspace_at_tab(tab_index);
    // With no workspace at the index, as after the last tab is removed, the stack keeps its page
    // but activate_only(nullptr) still switches every page off.
    if (shown)
        workspace_stack->setCurrentWidget(shown);
    activate_only(shown);
}

void MainWindow::select_relative_workspace(int step)
{
    const int count = tabs->count();
    if (count <= 1)
        return;
    // The remainder of a negative number is negative in C++, so count is added before the second
    // remainder. With 3 tabs, going left from tab 0 gives (-1 + 3) % 3 = 2, and going right from
    // tab 2 gives 3 % 3 = 0.
    tabs->setCurrentIndex(((tabs->currentIndex() + step) % count + count) % count);
}

void MainWindow::remove_workspace(Workspace* workspace)
{
    // Taking the page out of the stack does not delete it. Deletion is deferred because this can
    // run inside a signal the workspace itself emitted, as when a single photo asks to exit, and
    // the emitter must outlive that call.
    workspace_stack->removeWidget(workspace);
    workspace->close();
    workspace->deleteLater();
}

void MainWindow::close_workspace(int tab_index)
{
    Workspace* workspace = workspace_at_tab(tab_index);
    if (!workspace)
        return;
    {
        // Removing the current tab would emit currentChanged while the closed page is still in the
        // stack. The selection is made once, below, after the page has left it.
        const QSignalBlocker blocker(tabs);
        tabs->removeTab(tab_index);
    }
    remove_workspace(workspace);
    select_workspace(tabs->currentIndex());
    update_tab_geometry();
    // The window does not stay without a tab: closing the last one opens a fresh workspace.
    if (tabs->count() == 0)
        add_workspace(std::nullopt);
}

void MainWindow::open_folder_tab(const QString& folder, bool defer_initial_scan)
{
    for (int i = 0; i < tabs->count(); ++i) {
        Workspace* workspace = workspace_at_tab(i);
        // Cloud tabs are passed over because their current_dir is a local folder hidden behind the
        // cloud view; a match would bring up the wrong content.
        if (workspace && !workspace->cloud_account_id && shows_folder(*workspace, folder)) {
            const QSignalBlocker blocker(tabs);
            tabs->setCurrentIndex(i);
            // Called directly because setCurrentIndex emits nothing when the tab is already
            // current. That happens when a single photo covers the tab's page, and the page must
            // still come forward.
            select_workspace(i);
            return;
        }
    }
    add_workspace(folder, defer_initial_scan);
}

void MainWindow::open_folders_in_new_tabs(const QStringList& folders)
{
    // Each folder is selected as it opens, so after a drop of three folders the third one is
    // shown.
    for (const QString& folder : folders)
        open_folder_tab(folder);
}

void MainWindow::drop_on_workspace_tab(const QStringList& paths, int tab_index, Qt::DropAction action)
{
    Workspace* workspace = workspace_at_tab(tab_index);
    if (!workspace)
        return;
    {
        const QSignalBlocker blocker(tabs);
        // The target tab is brought forward before it receives the paths, so whatever the drop
        // leads to is seen in the tab it was made on.
        tabs->setCurrentIndex(tab_index);
    }
    select_workspace(tab_index);
    workspace->receive_dropped_paths(paths, std::nullopt, action);
}

QStringList MainWindow::open_workspace_paths() const
{
    QStringList folders;
    for (Workspace* workspace : tab_workspaces())
        folders.append(workspace->current_dir);
    return folders;
}

void MainWindow::update_tab_geometry()
{
    // An empty bar has nothing to size, and the count is a divisor below.
    if (!tabs || tabs->count() == 0)
        return;
    const int count = tabs->count();
    const int available = std::max(TAB_MIN_WIDTH, width() - TAB_BAR_RESERVED_WIDTH);
    // The space is shared equally and then held between the two limits. At width 1440 seven tabs
    // would get 1220 / 7 = 174 each before the limits apply. With many tabs the minimum wins and
    // the bar grows past the available width.
    const int tab_width = std::max(TAB_MIN_WIDTH, std::min(TAB_MAX_WIDTH, available / count));
    tabs->set_tab_width(tab_width);
    tabs->setFixedWidth(tab_width * count);
}

void MainWindow::update_workspace_title(Workspace* workspace, const QString& title)
{
    const int index = tab_of(workspace);
    if (index >= 0 && !workspace->single_photo_mode)
        tabs->setTabText(index, title);
}

void MainWindow::set_workspace_vornelix_icon(Workspace* workspace, bool linked)
{
    const int index = tab_of(workspace);
    if (index < 0 || workspace->single_photo_mode)
        return;
    if (linked) {
        tabs->setTabIcon(index, fomantic_icon("cloud", 14, "#76a8df"));
        tabs->setTabToolTip(index, gettext("Папка связана с Vornelix"));
    } else {
        tabs->setTabIcon(index, QIcon());
        // Restores the tooltip that add_workspace set, since linking replaced the path with a
        // notice.
        tabs->setTabToolTip(index, QDir::toNativeSeparators(workspace->current_dir));
    }
}

void MainWindow::set_global_series_mode(bool enabled)
{
    settings->setValue("view/series_enabled", enabled);
    for (Workspace* workspace : stack_workspaces()) {
        // Workspaces already in the wanted mode are skipped. Their seriesModeChanged signal leads
        // back to this method, so the check also ends the round trip for the tab that started the
        // change.
        if (workspace->series_enabled() != enabled)
            workspace->set_series_mode(enabled);
    }
}

void MainWindow::refresh_transfer_taskbar_progress()
{
    if (closing_)
        return;
    if (Workspace* shown = current_workspace())
        shown->_set_taskbar_progress(0, 0);
}

void MainWindow::transfer_task_finished(const TransferTaskPtr& task)
{
    // Runs ahead of the guards below, so it hears of every finished task, including a null one or
    // one that ends while the window is closing.
    continue_card_import_backup(task);
    if (!task || closing_)
        return;
    // Paths from tasks and from tabs are brought to one spelling before comparing, with forward
    // slashes and no trailing slash. Without that, "D:\photos\" on Windows would not match a tab
    // showing "D:/photos".
    const auto key = [](const QString& path) { return QDir::cleanPath(QDir::fromNativeSeparators(path)); };
    QStringList touched;
    if (!task->destination.isEmpty())
        touched.append(key(task->destination));
    for (const QString& folder : task->affected_directories)
        touched.append(key(folder));
    // A move also changes the folders its files came from, so tabs showing those need a reload
    // too. A copy leaves its sources as they were.
    if (task->move)
        for (const TransferEntry& entry : task->entries)
            touched.append(key(QFileInfo(entry.source).absolutePath()));
    for (Workspace* workspace : stack_workspaces()) {
        // A cloud tab keeps a local folder behind its cloud view; reloading that would leave the cloud.
        if (workspace->cloud_account_id || workspace->closing)
            continue;
        const QString shown = key(workspace->current_dir);
        if (!touched.contains(shown))
            continue;
        if (task->move) {
            QStringList sources;
            // One task can take files from several folders; this tab asks about the files that lay
            // in its own folder.
            for (const TransferEntry& entry : task->entries)
                if (key(QFileInfo(entry.source).absolutePath()) == shown)
                    sources.append(entry.source);
            // Which sources have left is asked off the GUI thread: the folder may be on a share
            // that stopped answering. Their cards go as soon as it answers, the reload or not.
            if (!sources.isEmpty())
                probe_disk(
                    workspace,
                    [sources] {
                        QStringList gone;
                        for (const QString& source : sources)
                            if (!QFileInfo::exists(source))
                                gone.append(source);
                        return QVariant(gone);
                    },
                    [workspace, shown, key](const QVariant& gone) {
                        // The tab may have gone to another folder or begun closing while the disk
                        // was being asked. The answer is then dropped, since it describes a grid
                        // that is no longer shown.
                        if (!workspace->closing && key(workspace->current_dir) == shown && !gone.toStringList().isEmpty())
                            workspace->_remove_paths_from_grid(gone.toStringList());
                    });
        }
        // Starts without waiting for the probe above. The two may finish in either order.
        workspace->load_directory(workspace->current_dir);
    }
    // Comes last because the message box runs its own event loop and holds this method until it is
    // dismissed; the reloads have started by then. A cancelled task stays silent.
    if (!task->errors.isEmpty() && task->status != TransferStatus::Cancelled)
        QMessageBox::warning(this, gettext("Файловая операция"),
                             gettext("Не удалось обработать некоторые объекты:") + QLatin1Char('\n')
                                 + task->errors.join(QLatin1Char('\n')));
}

void MainWindow::resizeEvent(QResizeEvent* event)
{
    QMainWindow::resizeEvent(event);
    update_tab_geometry();
}

// ---- Start -------------------------------------------------------------------------------------

void MainWindow::open_launch_target(const QString& target)
{
    probe_disk_with_patience(
        this, { target }, launch_target_facts, START_DISK_PATIENCE,
        [this, target](const QHash<QString, QVariant>& answers) { open_checked_launch_target(target, answers.value(target)); });
}

void MainWindow::open_checked_launch_target(const QString& target, const QVariant& facts)
{
    // Closed before the disk answered: nothing opens any more.
    if (closing_) {
        finish_start();
        return;
    }
    // A target without an answer yields an invalid QVariant, which turns into an empty list. A
    // real answer has exactly two entries, the path and the kind.
    const QVariantList known = facts.toList();
    if (known.size() != 2) {
        // The disk did not answer in time: a photo's name opens the photo, anything else a tab
        // that shows the folder loading until its share answers.
        const QString path = QDir::cleanPath(target);
        if (is_supported_media(MediaValue(path)))
            present_single_photo(path, true);
        else
            open_folder_tab(path);
        finish_start();
        return;
    }
    const QString resolved = known.at(0).toString();
    switch (PathKind(known.at(1).toInt())) {
    case PathKind::Missing:
        // Returns without finish_start because restore_workspaces ends the start itself on each of
        // its paths.
        restore_workspaces();
        return;
    case PathKind::Folder:
        open_folder_tab(resolved);
        break;
    case PathKind::File:
        present_single_photo(resolved, true);
        break;
    case PathKind::Other:
        break;
    }
    finish_start();
}

void MainWindow::restore_workspaces()
{
    if (!settings->value("restore_workspaces", true).toBool()) {
        add_workspace(std::nullopt);
        finish_start();
        return;
    }
    QStringList folders;
    // Cloud locations are no disk paths, so they are left out of the probe.
    // restore_checked_workspaces reads the same setting again and picks them up there.
    for (const QString& value : settings_list(*settings, "open_workspaces"))
        if (!value.isEmpty() && !parse_cloud_location(value))
            folders.append(value);
    probe_disk_with_patience(
        this, folders, [](const QString& folder) { return QVariant(QFileInfo(folder).isDir()); }, START_DISK_PATIENCE,
        [this](const QHash<QString, QVariant>& present) { restore_checked_workspaces(present); });
}

void MainWindow::restore_checked_workspaces(const QHash<QString, QVariant>& folders_present)
{
    if (closing_) {
        finish_start();
        return;
    }
    const YandexAccounts accounts(*settings);
    // Walks the saved list rather than the answers: a QHash has no order, and the tabs must come
    // back in the order they were stored.
    for (const QString& value : settings_list(*settings, "open_workspaces")) {
        if (const auto cloud = parse_cloud_location(value)) {
            // The account may have been removed since the tab was saved; its tab is then left out.
            if (!accounts.contains(cloud->first))
                continue;
            // The local scan is deferred because the next line switches the tab to its cloud
            // source.
            Workspace* workspace = add_workspace(std::nullopt, true);
            workspace->activate_yandex_account(cloud->first, cloud->second);
        } else if (!value.isEmpty() && folders_present.value(value, true).toBool()) {
            // A folder whose disk has not answered yet opens too: its tab shows it loading.
            add_workspace(value);
        }
    }
    // Covers an empty saved list as well as one whose entries all fell away.
    if (tabs->count() == 0)
        add_workspace(std::nullopt);
    const QStringList linked = settings_list(*settings, "vornelix_workspaces");
    for (Workspace* workspace : stack_workspaces()) {
        // A cloud tab is never written there; its hidden local folder must not pull it out of
        // its cloud source.
        if (!workspace->cloud_account_id && linked.contains(workspace->current_dir))
            workspace->activate_vornelix();
    }
    finish_start();
}

void MainWindow::finish_start()
{
    // The flag is set and tested in one step, so startDecided is emitted once however many paths
    // end here.
    if (std::exchange(start_decided_, true))
        return;
    emit startDecided();
}

// ---- Single photo and full-screen modes ---------------------------------------------------------

void MainWindow::open_external_target(const std::optional<QString>& path)
{
    restore_and_activate();
    if (!path)
        return;
    // The window comes forward at once; what the path is, the disk says when it can.
    probe_disk(this, [target = *path] { return launch_target_facts(target); }, [this](const QVariant& facts) {
        const QVariantList known = facts.toList();
        if (closing_ || known.size() != 2)
            return;
        const QString resolved = known.at(0).toString();
        if (PathKind(known.at(1).toInt()) == PathKind::Folder)
            open_folder_tab(resolved);
        else if (PathKind(known.at(1).toInt()) == PathKind::File)
            present_single_photo(resolved, false, false);
        else
            return;
        // The first call was made before the disk answered. The window may have been minimised or
        // covered since, so it is brought forward again now that there is something to show.
        restore_and_activate();
    });
}

void MainWindow::restore_and_activate()
{
    // A minimised window still carries its fullscreen or maximised flag. Calling showNormal on it
    // would lose that state, so the flags choose how it comes back.
    if (isMinimized()) {
        if (windowState() & Qt::WindowFullScreen)
            showFullScreen();
        else if (windowState() & Qt::WindowMaximized)
            showMaximized();
        else
            showNormal();
    }
    show();
    raise();
    activateWindow();
    activate_foreground_window(static_cast<std::uintptr_t>(winId()));
}

void MainWindow::present_single_photo(const QString& file, bool close_window_on_exit,
                                      bool preserve_window_state_on_exit)
{
    // A second photo reuses the open page. The origin and the exit behaviour stay those of the
    // first photo, so leaving returns to where the user was before either.
    if (single_photo_workspace_) {
        single_photo_workspace_->open_full(file);
        return;
    }
    // Must be read before add_workspace, which makes the photo's page current. A launch straight
    // into a photo has an empty stack and index -1, stored as no origin.
    const int origin = workspace_stack->currentIndex();
    single_photo_origin_index_ = origin >= 0 ? std::optional<int>(origin) : std::nullopt;
    // These two decide what exit_single_photo does with the window. With
    // preserve_window_state_on_exit false they become "not minimised" and "active", so leaving the
    // photo neither minimises nor lowers it.
    single_photo_was_minimized_ = preserve_window_state_on_exit && isMinimized();
    single_photo_was_active_ = !preserve_window_state_on_exit || isActiveWindow();
    single_photo_closes_window_ = close_window_on_exit;
    Workspace* workspace = add_workspace(QFileInfo(file).absolutePath(), true, true);
    // Set before open_full, because the exit and folder requests are ignored unless they come from
    // the workspace stored here.
    single_photo_workspace_ = workspace;
    workspace->open_full(file);
}

void MainWindow::discard_single_photo_workspace(Workspace* workspace)
{
    if (!workspace || workspace != single_photo_workspace_)
        return;
    // Done while the photo's page is still in the stack, so the window has its old size and title
    // bar back before another page is shown.
    leave_full_view();
    // The origin is a stack index taken before the single photo was added, so it lies below the
    // single photo's own index and still names the same widget once that is gone.
    remove_workspace(workspace);
    single_photo_workspace_ = nullptr;
    const std::optional<int> origin = std::exchange(single_photo_origin_index_, std::nullopt);
    if (origin && *origin < workspace_stack->count()) {
        const int tab = tab_of(qobject_cast<Workspace*>(workspace_stack->widget(*origin)));
        // The tab is looked up from the page because tabs can be dragged while the stack order
        // stays. The signal is blocked and select_workspace called directly, since the tab is
        // often current already and would emit nothing.
        if (tab >= 0) {
            const QSignalBlocker blocker(tabs);
            tabs->setCurrentIndex(tab);
        }
        select_workspace(tab);
    }
}

void MainWindow::exit_single_photo(Workspace* workspace)
{
    if (!workspace || workspace != single_photo_workspace_)
        return;
    const bool closes = single_photo_closes_window_;
    const bool was_minimized = single_photo_was_minimized_;
    const bool was_active = single_photo_was_active_;
    discard_single_photo_workspace(workspace);
    // Closing takes precedence over minimising, and minimising over lowering. close() goes through
    // closeEvent, so the question about unfinished work can still come up.
    if (closes)
        close();
    else if (was_minimized)
        showMinimized();
    else if (!was_active)
        lower();
}

void MainWindow::open_single_photo_folder(Workspace* workspace)
{
    if (!workspace || workspace != single_photo_workspace_)
        return;
    // Read before the workspace is closed and handed over for deletion.
    const QString folder = workspace->current_dir;
    discard_single_photo_workspace(workspace);
    open_folder_tab(folder);
}

void MainWindow::show_full_view(Workspace* workspace)
{
    const int tab = tab_of(workspace);
    if (tab >= 0)
        tabs->setCurrentIndex(tab);
    // Already in full view: the tab switch above still counts, but the saved geometry must stay as
    // it is, or leaving would restore the fullscreen size.
    if (fast_full_view_)
        return;
    fast_full_view_ = true;
    was_maximized_before_full_view_ = isMaximized();
    // A window not yet shown has no geometry worth returning to. restore_from_fullscreen treats
    // the missing value as a reason to maximise.
    geometry_before_full_view_ = isVisible() ? std::optional<QRect>(geometry()) : std::nullopt;
    title_bar->hide();
    const bool full_view_shown = workspace->full_view_shown();
    if (full_view_shown)
        workspace->full_view->begin_fast_resize();
    if (!isVisible())
        return;
    QPointer<Workspace> guarded(workspace);
    // Waits for the next turn of the event loop before the window changes size, so the current
    // handler finishes first. The workspace can be deleted in between, hence the guarded pointer.
    QTimer::singleShot(0, this, [this, guarded, full_view_shown] {
        if (guarded)
            commit_full_view(guarded, full_view_shown);
    });
}

void MainWindow::commit_full_view(Workspace* workspace, bool full_view_shown)
{
    // The state may have changed since the timer was set: full view may have been left, or another
    // page shown. Going fullscreen would then be out of date.
    if (!fast_full_view_ || workspace_stack->currentWidget() != workspace)
        return;
    showFullScreen();
    if (!full_view_shown)
        return;
    QPointer<Workspace> guarded(workspace);
    // Pairs with begin_fast_resize in show_full_view and is put off by one more turn, so it runs
    // after showFullScreen has returned.
    QTimer::singleShot(0, this, [guarded] {
        if (guarded)
            guarded->full_view->finish_fast_resize();
    });
}

void MainWindow::leave_full_view()
{
    if (!fast_full_view_)
        return;
    fast_full_view_ = false;
    restore_from_fullscreen(was_maximized_before_full_view_, geometry_before_full_view_);
    title_bar->show();
}

void MainWindow::toggle_workspace_fullscreen(Workspace*)
{
    // Full view is checked first, so when both modes are on, one press leaves full view and grid
    // fullscreen stays recorded for the next.
    if (fast_full_view_) {
        leave_full_view();
    } else if (grid_fullscreen_) {
        leave_grid_fullscreen();
    } else {
        grid_fullscreen_ = true;
        was_maximized_before_grid_fullscreen_ = isMaximized();
        geometry_before_grid_fullscreen_ = geometry();
        showFullScreen();
    }
}

void MainWindow::leave_grid_fullscreen()
{
    grid_fullscreen_ = false;
    restore_from_fullscreen(was_maximized_before_grid_fullscreen_, geometry_before_grid_fullscreen_);
}

void MainWindow::restore_from_fullscreen(bool was_maximized, const std::optional<QRect>& geometry)
{
    // Fullscreen has to end first: the geometry set below is meant for a normal window.
    showNormal();
    QScreen* shown_on = screen() ? screen() : QGuiApplication::primaryScreen();
    const std::optional<QRect> area =
        shown_on ? std::optional<QRect>(shown_on->availableGeometry()) : std::nullopt;
    if (was_maximized) {
        showMaximized();
        return;
    }
    // The old rectangle is used if it lies wholly inside the usable area, or if no screen is
    // known. On an area of 1920 by 1040 at the origin, a 1440 by 920 window at (100, 100) fits; at
    // (600, 100) it would reach 2040 and is not restored.
    if (geometry && (!area || area->contains(*geometry))) {
        setGeometry(*geometry);
        return;
    }
    // Reached when the old place is unknown or no longer fits. The window fills the usable area
    // and is maximised on top of that.
    if (area)
        setGeometry(*area);
    showMaximized();
}

void MainWindow::toggle_maximized()
{
    if (isMaximized())
        showNormal();
    else
        showMaximized();
}

// ---- Title-bar buttons -------------------------------------------------------------------------

void MainWindow::show_settings()
{
    Workspace* workspace = current_workspace();
    if (!workspace)
        return;
    SettingsDialogCallbacks callbacks;
    callbacks.check_for_updates = [this] { check_for_updates(true); };
    callbacks.cache_size = [] { return cache_size(); };
    callbacks.clear_caches = [this] {
        // clear_all_caches throws the first failure after the tabs are back, so the message
        // appears over a working window.
        try {
            clear_all_caches();
        } catch (const std::exception& error) {
            QMessageBox::warning(this, gettext("Очистить кэш"), QString::fromUtf8(error.what()));
        }
    };
    // The code sets take effect at once in the tab that opened the settings, whatever the dialog's result.
    QPointer<CodeReplacementsEditor> code_sets;
    // Holds code_sets by reference, which works because the dialog is a local declared after it:
    // it runs and is destroyed within this call. The QPointer turns null if the page is deleted
    // earlier.
    callbacks.code_replacements_page = [&code_sets, workspace](QWidget* parent) {
        code_sets = new CodeReplacementsEditor(*workspace->settings,
            [workspace](const QVariantList& sets) { workspace->_set_code_replacements(sets); }, {}, parent);
        return code_sets.data();
    };
    // If the page was never built there is nothing pending, and that counts as success.
    callbacks.commit_pending_code = [&code_sets] { return !code_sets || code_sets->commit_pending_code(); };
    callbacks.connect_yandex_disk = [this] { return connect_yandex_disk(); };
    callbacks.remove_yandex_disk = [this](const QString& account_id) { remove_yandex_disk(account_id); };
    SettingsDialog dialog(settings.get(), std::move(callbacks), this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    const bool serial = settings->value("transfers/use_queue", true).toBool();
    if (serial != transfer_manager->serial())
        transfer_manager->set_serial(serial);
    // Hotkeys and the status panel draw on shared settings, so every page is refreshed, not just
    // the one that opened the dialog.
    for (Workspace* each : stack_workspaces()) {
        each->_reload_hotkeys();
        each->_refresh_status_panel();
    }
}

void MainWindow::show_help_menu(QToolButton* button)
{
    if (!button)
        return;
    auto* menu = new QMenu(button);
    menu->setObjectName("helpPopup");
    // A new menu is made on each click and popup() does not block, so the menu has to free itself
    // when it closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    auto* content = new QWidget(menu);
    content->setObjectName("helpPopupContent");
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(14, 12, 14, 14);
    layout->setSpacing(8);
    auto* title = new QLabel(gettext("Помощь"), content);
    title->setObjectName("helpPopupTitle");
    auto* online = new QPushButton(gettext("Онлайн-справка"), content);
    online->setObjectName("helpPopupPrimaryButton");
    auto* hotkeys = new QPushButton(gettext("Горячие клавиши"), content);
    hotkeys->setObjectName("helpPopupButton");
    layout->addWidget(title);
    layout->addWidget(online);
    layout->addWidget(hotkeys);
    auto* entry = new QWidgetAction(menu);
    entry->setDefaultWidget(content);
    menu->addAction(entry);
    connect(online, &QPushButton::clicked, menu, [menu] {
        menu->close();
        QDesktopServices::openUrl(QUrl(QString::fromLatin1(VORNELIX_BASE_URL) + HELP_PAGE_PATH));
    });
    connect(hotkeys, &QPushButton::clicked, menu, [this, menu] {
        menu->close();
        // Parented to the window, because the menu is already closed and due for deletion while
        // this dialog runs.
        HelpDialog dialog(*settings, this);
        dialog.exec();
    });
    menu->popup(button->mapToGlobal(button->rect().bottomLeft()));
}

void MainWindow::clear_all_caches()
{
    std::exception_ptr failure;
    // Runs a step and keeps its exception for later. Just the first failure is kept, since later
    // ones may merely follow from it.
    const auto keep_first = [&failure](const std::function<void()>& step) {
        try {
            step();
        } catch (...) {
            // The tabs must come back whatever one database did; the error is reported afterwards.
            if (!failure)
                failure = std::current_exception();
        }
    };
    // Works in three passes: every tab lets go of its caches, then the stored data is removed,
    // then every tab loads again. Merging the passes would let a reloaded tab open a cache that is
    // about to be cleared.
    const QList<Workspace*> workspaces = stack_workspaces();
    for (Workspace* workspace : workspaces) {
        // Decoding is abandoned before the caches are dropped, so that work from before the
        // clearing is not carried on.
        workspace->_abandon_preview_decode_work();
        keep_first([workspace] { workspace->_flush_folder_cache(true, true); });
        workspace->folder_cache.reset();
        workspace->cache_ready = false;
        workspace->decode_cache->clear();
    }
    keep_first([] { clear_cache(); });
    remove_without_following_links(QDir(work_path()).filePath("yandex-previews"));
    for (Workspace* workspace : workspaces) {
        // A cloud tab returns to its account and path; loading current_dir would drop it into the
        // hidden local folder. A local folder known to be missing is not loaded again.
        if (workspace->cloud_account_id)
            workspace->activate_yandex_account(*workspace->cloud_account_id, workspace->cloud_path);
        else if (!workspace->folder_known_missing())
            workspace->load_directory(workspace->current_dir);
    }
    if (failure)
        std::rethrow_exception(failure);
}

// ---- Ending ------------------------------------------------------------------------------------

QString MainWindow::unfinished_operations_question(const QStringList& busy_labels, bool transfers_busy)
{
    if (busy_labels.isEmpty())
        return gettext("Копирование или перемещение ещё выполняется. Выйти и отменить все операции?");
    // The names are put in after translation, so a translator can move {names} within the
    // sentence. Busy utilities "A" and "B" appear as "A, B".
    const QString names = busy_labels.join(", ");
    if (transfers_busy)
        return gettext("Ещё выполняются файловые операции и утилиты ({names}). Выйти и остановить их?")
            .replace("{names}", names);
    return gettext("Ещё выполняются утилиты ({names}). Выйти и остановить их?").replace("{names}", names);
}

// True means the user chose to stay, so the window must not close. With nothing running it returns
// false without asking.
bool MainWindow::unfinished_work_declined()
{
    const bool transfers_busy = transfer_manager->has_unfinished_work();
    UtilityProgressHub& hub = utility_progress_hub();
    if (!transfers_busy && !hub.is_busy())
        return false;
    QMessageBox question(QMessageBox::Question, gettext("Операции не завершены"),
                         unfinished_operations_question(hub.busy_labels(), transfers_busy),
                         QMessageBox::Yes | QMessageBox::No, this);
    question.setObjectName("unfinishedOperationsQuestion");
    question.setDefaultButton(QMessageBox::No);
    // Whatever is not an explicit Yes counts as staying, including dismissing the box.
    if (question.exec() != QMessageBox::Yes)
        return true;
    // This ends the utilities. Transfers are stopped later, by shutdown_background_work, once
    // closeEvent has gone past the question.
    hub.stop_all();
    return false;
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    // A repeated close is accepted straight away: the question was answered and the tabs stored
    // the first time.
    if (closing_) {
        event->accept();
        return;
    }
    if (unfinished_work_declined()) {
        event->ignore();
        return;
    }
    closing_ = true;
    // Must come before the shutdown, which closes the workspaces whose folders and cloud locations
    // are read here.
    store_open_workspaces();
    shutdown_background_work();
    event->accept();
}

void MainWindow::store_open_workspaces()
{
    const QList<Workspace*> workspaces = tab_workspaces();
    // A run that began on a single photo has no tab: the tabs saved by the last normal run stay.
    if (workspaces.isEmpty())
        return;
    QStringList open;
    QStringList linked;
    for (Workspace* workspace : workspaces) {
        if (workspace->cloud_account_id) {
            open.append(cloud_location_value(*workspace->cloud_account_id, workspace->cloud_path));
            continue;
        }
        // What the tab's last scan found; a folder still loading (its share may not answer) stays.
        if (!workspace->folder_known_missing())
            open.append(workspace->current_dir);
        // Recorded even for a folder left out of the open list. That does no harm on the next
        // start, where the link is applied just to tabs that show the folder.
        if (workspace->vornelix_active)
            linked.append(workspace->current_dir);
    }
    settings->setValue("open_workspaces", open);
    settings->setValue("vornelix_workspaces", linked);
    // Written out now rather than at some later point, so the list is stored before the shutdown
    // starts waiting for background work.
    settings->sync();
}

void MainWindow::shutdown_background_work()
{
    // Reached from both closeEvent and the destructor; the second call must not shut the same
    // objects down again.
    if (background_shutdown_done_)
        return;
    background_shutdown_done_ = true;
    // Set here as well for the path through the destructor, so that late disk answers and finished
    // transfers are ignored.
    closing_ = true;
    const QList<Workspace*> workspaces = stack_workspaces();
    // Every workspace is told to stop before any is closed, so they can wind down side by side
    // instead of one after another. The transfer manager goes in between, while the workspaces
    // still exist.
    for (Workspace* workspace : workspaces)
        workspace->begin_shutdown();
    transfer_manager->shutdown();
    for (Workspace* workspace : workspaces)
        workspace->close();
    retire_executor(card_import_executor_);
    retire_executor(update_executor_);
    retire_executor(cloud_connect_executor_);
    // All three executors are retired first and waited for together, so a slow one does not delay
    // the signal to the others.
    wait_for_retired_executors();
}

} // namespace tsm
