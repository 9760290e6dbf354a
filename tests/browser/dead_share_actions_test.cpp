// Everyday actions on a folder whose share stops answering once it is open: playing a clip or an
// audio comment, recording one, dropping photos out of it or into it (on the grid, the folder
// tree, the tab bar or the favourites), pasting them, renaming a folder on it, opening a photo in
// an editor, shrinking its JPEGs or resizing into it. Each runs in a child process under
// blocking_mount_shim; the window's thread must make no call that hangs on the share and must go
// on running its event loop. Some actions run with a share that hangs only the window's thread:
// it died after a worker looked at the file and before the window's thread used it.
#include "browser/folder_rename.h"
#include "browser/favorites_list.h"
#include "browser/folder_tree.h"
#include "browser/photo_grid.h"
#include "browser/sidebar.h"
#include "browser/workspace.h"
#include "files/batch_image_dialogs.h"
#include "files/transfer_queue.h"
#include "imaging/imaging_tasks.h"
#include "imaging/metadata_pipeline.h"
#include "shell/app/chrome_tab_bar.h"
#include "shell/settings.h"
#include "shell/task_lifecycle.h"
#include "tests/support/fixtures.h"
#include "tests/support/wait.h"
#include "viewer/full_view.h"
#include "viewer/media_controls.h"

#include <QDir>
#include <QClipboard>
#include <QDropEvent>
#include <QGuiApplication>
#include <QFile>
#include <QLineEdit>
#include <QMimeData>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <gtest/gtest.h>

namespace tsm {
namespace {

// This binary is also the workers' executable.
const bool tasks_registered = (register_imaging_pool_tasks(), register_metadata_pool_tasks(), true);

::testing::Environment* const isolated_home = ::testing::AddGlobalTestEnvironment(
    new test::IsolatedHome(QStringLiteral("tsm-dead-share-actions-test")));

constexpr int WAIT_MS = 60000;
// What the child is told: the folder on the share, the folder beside it, the file that kills the
// share, and the action to take.
constexpr const char* SHOOT = "TSM_TEST_DEAD_SHARE_SHOOT";
constexpr const char* BESIDE = "TSM_TEST_DEAD_SHARE_BESIDE";
constexpr const char* DIES = "TSM_TEST_DEAD_SHARE_DIES";
constexpr const char* ACTION = "TSM_TEST_DEAD_SHARE_ACTION";

void make_comment(const QString& path)
{
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg",
        { "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=400:duration=0.5", "-c:a", "libopus",
            "-ac", "1", "-ar", "16000", path });
    ASSERT_TRUE(ffmpeg.waitForFinished(60000));
    ASSERT_EQ(ffmpeg.exitCode(), 0) << ffmpeg.readAllStandardError().toStdString();
}

// The grid's drop handler; a drop event sent without a drag in progress would not reach it.
struct GridDrop : PhotoGrid {
    using PhotoGrid::dropEvent;
};

// Drops the paths on the grid's card of that name, as a drag from another program does.
void drop_on_card(Workspace& tab, const QString& card, const QStringList& paths)
{
    QMimeData mime;
    QList<QUrl> urls;
    for (const QString& path : paths)
        urls.append(QUrl::fromLocalFile(path));
    mime.setUrls(urls);
    QListWidgetItem* item = tab.grid->findItems(card, Qt::MatchExactly).value(0);
    ASSERT_TRUE(item);
    tab.grid->scrollToItem(item);
    QDropEvent drop(tab.grid->visualItemRect(item).center(), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    void (PhotoGrid::*const handle)(QDropEvent*) = &GridDrop::dropEvent;
    (tab.grid->*handle)(&drop);
    ASSERT_TRUE(drop.isAccepted());
}

// Drop handlers; a drop event sent without a drag in progress would not reach them.
struct TreeDrop : DirectoryTree {
    using DirectoryTree::dropEvent;
};
struct FavoritesDrop : FavoritesList {
    using FavoritesList::dropEvent;
};
struct TabBarDrop : ChromeTabBar {
    using ChromeTabBar::dropEvent;
};

// Sends a drop of the paths, as from another program, to a widget's drop handler.
template <typename Widget>
void drop_on(Widget& widget, void (Widget::*handle)(QDropEvent*), const QPoint& at, const QStringList& paths)
{
    QMimeData mime;
    QList<QUrl> urls;
    for (const QString& path : paths)
        urls.append(QUrl::fromLocalFile(path));
    mime.setUrls(urls);
    QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    (widget.*handle)(&drop);
    ASSERT_TRUE(drop.isAccepted());
}

// The actions, each taken on a tab whose share has just died.
using Action = std::function<void(Workspace&, const QString& shoot, const QString& beside)>;
struct DeadShareAction {
    const char* name;
    Action take;
    // Whose calls on the share hang: "" for every thread's, "main" for the window's thread's.
    const char* hanging_threads = "";
};
const std::vector<DeadShareAction>& actions()
{
    static const std::vector<DeadShareAction> table {
        { "video",
            [](Workspace& tab, const QString& shoot, const QString&) {
                tab.open_full(MediaValue(shoot + "/clip.mp4"));
                tab.full_view->_toggle_video_playback();
            } },
        { "comment",
            [](Workspace& tab, const QString& shoot, const QString&) {
                tab.open_full(MediaValue(shoot + "/c.jpg"));
                tab.full_view->_toggle_audio();
            } },
        { "grid_comment",
            [](Workspace& tab, const QString& shoot, const QString&) {
                tab._open_grid_audio(shoot + "/c.jpg");
            } },
        { "drop_out",
            [](Workspace& tab, const QString& shoot, const QString& beside) {
                tab.receive_dropped_paths({ shoot + "/a.jpg" }, beside, Qt::MoveAction);
            } },
        { "drop_in",
            [](Workspace& tab, const QString& shoot, const QString& beside) {
                tab.receive_dropped_paths({ beside + "/b.jpg" }, shoot, Qt::CopyAction);
            } },
        { "copy",
            [](Workspace& tab, const QString& shoot, const QString&) {
                tab.grid->setFocus();
                tab.grid->findItems("a.jpg", Qt::MatchExactly).first()->setSelected(true);
                tab._copy_file_selection(false);
            } },
        { "delete", [](Workspace& tab, const QString& shoot, const QString&) {
             tab._delete_paths({ shoot + "/a.jpg" }, false);
         } },
        { "decode_unlisted", [](Workspace& tab, const QString& shoot, const QString&) {
             tab._submit_decode(MediaValue(shoot + "/unlisted.jpg"), 512, true, true);
         } },
        { "editor",
            [](Workspace& tab, const QString&, const QString&) {
                tab.grid->setCurrentItem(tab.grid->findItems("a.jpg", Qt::MatchExactly).first());
                tab._open_in_editor();
            } },
        { "second_editor",
            [](Workspace& tab, const QString&, const QString&) {
                tab.grid->setCurrentItem(tab.grid->findItems("a.jpg", Qt::MatchExactly).first());
                tab._open_in_second_editor();
            } },
        { "grid_drop_out",
            [](Workspace& tab, const QString& shoot, const QString&) {
                drop_on_card(tab, "sub", { shoot + "/a.jpg" });
            } },
        { "grid_drop_in",
            [](Workspace& tab, const QString&, const QString& beside) {
                drop_on_card(tab, "sub", { beside + "/b.jpg" });
            } },
        { "record",
            [](Workspace& tab, const QString& shoot, const QString&) {
                tab.open_full(MediaValue(shoot + "/c.jpg"));
                tab.full_view->_toggle_recording();
                tab.full_view->_toggle_recording();
            } },
        { "convert_take",
            [](Workspace& tab, const QString& shoot, const QString&) {
                FullView& page = *tab.full_view;
                page._recording_media = MediaValue(shoot + "/c.jpg");
                page._recording_audio_path = shoot + "/c.ogg";
                page._recording_audio_source_path = shoot + "/c.recording.wav";
                page._audio_recording_stopped();
            } },
        { "shrink", [](Workspace& tab, const QString&, const QString&) { tab._show_shrink_jpeg_dialog(); } },
        { "resize",
            [](Workspace& tab, const QString& shoot, const QString&) {
                auto* dialog = new BatchResizeDialog(shoot, *tab.settings, 1, 0, &tab);
                dialog->show();
                tab._start_batch_resize(dialog, { shoot + "/a.jpg" }, { { "output_dir", shoot + "/resized" } });
            } },
        // The tree's own model is left out: it asks the disk on this thread by its design.
        { "rename",
            [](Workspace& tab, const QString& shoot, const QString&) {
                FolderTreeEditing& editing = *tab.sidebar->tree_editing;
                editing.show_editor(shoot + "/sub", tab.sidebar->dir_model->index(shoot + "/sub"));
                ASSERT_TRUE(editing.editor());
                editing.editor()->setText("renamed");
                editing.commit();
                tab._rename_folder(shoot + "/sub", shoot + "/other");
            } },
        { "tree_drop",
            [](Workspace& tab, const QString& shoot, const QString& beside) {
                DirectoryTree& tree = *tab.sidebar->dir_tree;
                const QModelIndex row = tab.sidebar->dir_model->index(beside);
                tree.scrollTo(row);
                const QPoint at = tree.visualRect(row).center();
                ASSERT_EQ(tree.indexAt(at), row);
                drop_on<DirectoryTree>(tree, &TreeDrop::dropEvent, at, { shoot + "/a.jpg" });
            } },
        { "tab_drop",
            [](Workspace& tab, const QString& shoot, const QString&) {
                auto* bar = new ChromeTabBar(&tab);
                bar->addTab("tab");
                bar->resize(800, 40);
                drop_on<ChromeTabBar>(*bar, &TabBarDrop::dropEvent, bar->tabRect(0).center(), { shoot + "/a.jpg" });
                drop_on<ChromeTabBar>(*bar, &TabBarDrop::dropEvent, QPoint(790, 20), { shoot + "/sub" });
            } },
        { "favorite_drop",
            [](Workspace& tab, const QString& shoot, const QString&) {
                FavoritesList& list = *tab.sidebar->favorites_list;
                drop_on<FavoritesList>(list, &FavoritesDrop::dropEvent, QPoint(5, 5), { shoot + "/sub" });
            } },
        { "paste",
            [](Workspace& tab, const QString& shoot, const QString&) {
                auto* mime = new QMimeData();
                mime->setUrls({ QUrl::fromLocalFile(shoot + "/a.jpg") });
                QGuiApplication::clipboard()->setMimeData(mime);
                tab.grid->setFocus();
                tab._paste_file_selection();
            } },
        // The share dies after the worker opened the file: the player must not open it again. Each
        // waits until its player has the file.
        { "video_gap",
            [](Workspace& tab, const QString& shoot, const QString&) {
                tab.open_full(MediaValue(shoot + "/clip.mp4"));
                tab.full_view->_toggle_video_playback();
                TSM_TRY_VERIFY(holds_media_source(tab.full_view->video_player), WAIT_MS);
            },
            "main" },
        { "comment_gap",
            [](Workspace& tab, const QString& shoot, const QString&) {
                tab.open_full(MediaValue(shoot + "/c.jpg"));
                TSM_TRY_VERIFY(tab.full_view->audio_toggle->isVisible(), WAIT_MS);
                tab.full_view->_toggle_audio();
                TSM_TRY_VERIFY(holds_media_source(tab.full_view->audio_player), WAIT_MS);
            },
            "main" },
        { "grid_comment_gap",
            [](Workspace& tab, const QString& shoot, const QString&) {
                tab._set_grid_audio_hover(MediaValue(shoot + "/c.jpg"));
                TSM_TRY_VERIFY(holds_media_source(tab.grid_audio_player), WAIT_MS);
            },
            "main" },
    };
    return table;
}

TEST(DeadShareChild, ActionOnTheDeadShare)
{
    const QString shoot = qEnvironmentVariable(SHOOT);
    if (shoot.isEmpty())
        GTEST_SKIP() << "runs only as the child of DeadShareActions";
    ASSERT_TRUE(tasks_registered);
    application_settings()->clear();
    const QString name = qEnvironmentVariable(ACTION);
    const auto action = std::find_if(actions().cbegin(), actions().cend(),
        [&](const auto& each) { return name == QLatin1String(each.name); });
    ASSERT_NE(action, actions().cend()) << name.toStdString();
    const std::unique_ptr<QSettings> settings = application_settings();
    TransferManager transfers(settings.get());
    auto tab = std::make_unique<Workspace>(shoot, false, &transfers);
    tab->resize(1200, 800);
    tab->show();
    tab->set_workspace_active(true);
    // The clip's poster is taken first: its player must not meet the dead share halfway.
    TSM_TRY_VERIFY(tab->cache_ready && tab->grid->count() >= 3
            && !tab->photo_details.value("c.jpg").value("audio_comment_path").toString().isEmpty()
            && tab->feed.preview_finished_paths.contains(MediaValue(shoot + "/clip.mp4")),
        WAIT_MS);
    test::write_file(qEnvironmentVariable(DIES), "");
    action->take(*tab, shoot, qEnvironmentVariable(BESIDE));
    // Past the actions' answers from the disk, which come at once where the share only hangs the
    // window's thread.
    bool served = false;
    QTimer::singleShot(300, [&] { served = true; });
    TSM_TRY_VERIFY(served, WAIT_MS);
    printf("event loop served\n");
    fflush(stdout);
    // The share answers again once the parent has read the shim's report; the tab then ends.
    tab->begin_shutdown();
    tab.reset();
    transfers.shutdown();
    wait_for_retired_executors();
}

// Every action in turn, each in a child of its own whose share dies after the folder loaded.
TEST(DeadShareActions, TheWindowsThreadNeverWaitsOnTheShare)
{
    const QString shim = QDir(test::build_dir()).filePath("tests/libblocking_mount_shim.so");
    ASSERT_TRUE(QFile::exists(shim));
    for (const DeadShareAction& action : actions()) {
        const char* const name = action.name;
        SCOPED_TRACE(name);
        QTemporaryDir root;
        const QString share = root.filePath("share");
        const QString shoot = share + "/shoot";
        const QString beside = root.filePath("beside");
        ASSERT_TRUE(QDir().mkpath(shoot + "/sub"));
        ASSERT_TRUE(QDir().mkpath(beside));
        for (const QString& photo : { shoot + "/a.jpg", shoot + "/c.jpg", beside + "/b.jpg" })
            ASSERT_TRUE(QFile::copy(test::sample("jpeg/camera/exiv2_Canon300D_rot90.jpg"), photo));
        ASSERT_TRUE(QFile::copy(test::sample("video/exiv2_small_video.mp4"), shoot + "/clip.mp4"));
        make_comment(shoot + "/c.ogg");
        // The shim's files lie apart: the folder tree watches the share's parent.
        QTemporaryDir control;
        const QString release = control.filePath("release");
        const QString report = control.filePath("report");
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        const std::pair<QString, QString> values[] = {
            { "LD_PRELOAD", shim },
            { "TSM_BLOCK_PATH", share },
            { "TSM_BLOCK_CALLS", "all" },
            { "TSM_BLOCK_THREADS", action.hanging_threads },
            { "TSM_BLOCK_FROM", control.filePath("dies") },
            { "TSM_BLOCK_RELEASE", release },
            { "TSM_BLOCK_REPORT", report },
            { SHOOT, shoot },
            { BESIDE, beside },
            { DIES, control.filePath("dies") },
            { ACTION, name },
        };
        for (const auto& [key, value] : values)
            environment.insert(key, value);
        QProcess child;
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationFilePath(),
            { "--gtest_filter=DeadShareChild.ActionOnTheDeadShare" });
        ASSERT_TRUE(child.waitForStarted(60000));
        QByteArray output;
        // A blocked call shows in the shim's report at once: no need to wait for the child then.
        const auto read_report = [&] {
            QFile shim_report(report);
            return shim_report.open(QIODevice::ReadOnly) ? shim_report.readAll() : QByteArray();
        };
        const bool served
            = QTest::qWaitFor(
                  [&] {
                      output += child.readAllStandardOutput();
                      const QByteArray now = read_report();
                      return output.contains("event loop served") || child.state() == QProcess::NotRunning
                          || (now.startsWith("main_blocked=") && !now.startsWith("main_blocked=0\n"));
                  },
                  2 * WAIT_MS)
            && output.contains("event loop served");
        const QByteArray blocked = read_report();
        test::write_file(release, "");
        const bool ended = child.waitForFinished(WAIT_MS);
        if (!ended)
            child.kill();
        output += child.readAllStandardOutput();
        const std::string errors = child.readAllStandardError().toStdString();
        EXPECT_TRUE(served) << output.toStdString() << errors;
        EXPECT_TRUE(blocked.contains("main_blocked=0\n")) << blocked.toStdString() << errors;
        EXPECT_TRUE(ended && child.exitCode() == 0) << output.toStdString() << errors;
    }
}

} // namespace
} // namespace tsm
