/*
 * Drives real main windows inside the test process, from restoring tabs at the start to saving
 * them at the end. The Window fixture redirects settings and data to a temporary folder; a test
 * usually stores settings, calls open(), acts on the window and reads the settings back. Questions
 * and dialogs block in nested event loops, so whatever answers them has to be set up before the
 * call that opens them. Results that depend on the disk, the transfer queue or the window system
 * are awaited with a time limit.
 */
#include "shell/app/main_window.h"

#include "browser/workspace.h"
#include "files/transfer_queue.h"
#include "files/batch_jobs.h"
#include "shell/app/chrome_tab_bar.h"
#include "shell/app/interrupt_shutdown.h"
#include "shell/app/title_bar.h"
#include "shell/runtime_paths.h"

#include "tests/support/fixtures.h"
#include "tests/support/wait.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QToolButton>
#include <csignal>
#include <gtest/gtest.h>

namespace {

// A transfer that runs until it is cancelled: the queue then has unfinished work.
void hold_queue(tsm::TransferManager& manager)
{
    // The loop has no exit of its own: a cancelled task leaves it through checkpoint(), so
    // checkpoint() has to be called on each round. The short sleep keeps the waiting thread from
    // using a full processor core.
    manager.enqueue_external("hold", [](tsm::TransferTask& task, tsm::TransferManager& queue) {
        while (true) {
            queue.checkpoint(task);
            QThread::msleep(5);
        }
    });
}

} // namespace

namespace {

// Answers the close question once it shows, remembering what it asked.
class QuestionAnswerer : public QObject {
public:
    // Create it before the call that asks, since that call blocks until this timer presses the
    // button. The answer has to be one of the question's buttons.
    explicit QuestionAnswerer(QMessageBox::StandardButton answer) : answer_(answer)
    {
        connect(&poll_, &QTimer::timeout, this, &QuestionAnswerer::look);
        poll_.start(20);
        // Polling ends after five seconds, so a question that comes later is not answered. The
        // poll timer is the context object, so nothing fires once the answerer is gone.
        QTimer::singleShot(5000, &poll_, &QTimer::stop);
    }
    bool asked = false;
    QString text;
    QString title;
    QMessageBox::StandardButton default_button = QMessageBox::NoButton;

private:
    void look()
    {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            if (!box || !box->isVisible() || box->objectName() != "unfinishedOperationsQuestion")
                continue;
            // Stopped before the click, so the question is answered once and the recorded values
            // stay those of the first question.
            poll_.stop();
            asked = true;
            text = box->text();
            title = box->windowTitle();
            // Read before the click, while the box is certainly still there.
            default_button = box->standardButton(box->defaultButton());
            box->button(answer_)->click();
            return;
        }
    }
    QMessageBox::StandardButton answer_;
    QTimer poll_;
};

// Whether the workspace's current photo is that file (a media value holds a path or a frame).
bool shows(const tsm::Workspace* workspace, const QString& file)
{
    // An empty value means that the workspace has no current photo, which must not be
    // dereferenced.
    if (!workspace->current_path)
        return false;
    using Value = std::remove_cvref_t<decltype(*workspace->current_path)>;
    // The file name is converted to the media type first, so the comparison is between two media
    // values. The type is taken from the member, with const and reference removed, and follows it
    // if it changes.
    return *workspace->current_path == Value(file);
}

// Holds one main window at a time along with four folders to open in it. The window is built by
// open() rather than in SetUp, so that a test can first store the settings the window starts from.
class Window : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, root.filePath("config"));
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, root.filePath("config"));
        // Folder caches and cloud previews of the tabs go below the test's own folder.
        qputenv("XDG_DATA_HOME", root.filePath("data").toUtf8());
        for (const char* name : {"Alpha", "Beta", "Gamma", "Delta"})
            QDir(root.path()).mkpath(name);
        tsm::test::write_file(folder("Alpha") + "/photo.jpg", "not really a jpeg");
        // Delta is the last folder here, while tests save other folders as tabs. A tab at Delta
        // after the start therefore shows that the fallback was used.
        stored().setValue("last_directory", folder("Delta"));
    }

    void TearDown() override
    {
        // The window is destroyed while the environment variable and the folder it uses still
        // exist.
        window.reset();
        qunsetenv("XDG_DATA_HOME");
        // The progress hub outlives the test, so a job left registered would count as running work
        // when a later test closes its window.
        for (const tsm::UtilityJobHandle& job : jobs)
            tsm::utility_progress_hub().finish(job);
    }

    QString folder(const QString& name) const { return QDir(root.path()).filePath(name); }

    QSettings& stored()
    {
        // Created on first use, when SetUp has already redirected the settings path. An earlier
        // object would keep the user's real location.
        if (!settings_)
            settings_ = std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, "tsmaro", "tsmaro");
        settings_->sync();
        return *settings_;
    }

    QStringList stored_list(const QString& key)
    {
        // A list with one folder comes back from the settings file as a plain string, so it is
        // turned into a list again for comparison.
        const QVariant value = stored().value(key);
        return value.typeId() == QMetaType::QString ? QStringList{value.toString()} : value.toStringList();
    }

    // The window once its start is decided: the disk has said what the target and the saved
    // folders are.
    tsm::MainWindow& open(std::optional<QString> target = std::nullopt)
    {
        // The new window is built before the assignment destroys the old one. A test that opens a
        // second window should reset the first, or both exist for a moment.
        window = std::make_unique<tsm::MainWindow>(target);
        // The start is decided after the constructor returns, so tabs must not be counted earlier.
        // EXPECT is used because ASSERT cannot leave a function that returns a reference.
        EXPECT_TRUE(QTest::qWaitFor([this] { return window->start_decided(); }, 10000));
        return *window;
    }

    QStringList tab_folders() const
    {
        // Follows the order of the tabs on screen, which is also the order in which they are
        // saved.
        QStringList folders;
        for (tsm::Workspace* workspace : window->tab_workspaces())
            folders.append(workspace->current_dir);
        return folders;
    }

    QTemporaryDir root;
    std::unique_ptr<tsm::MainWindow> window;
    std::unique_ptr<QSettings> settings_;
    std::vector<tsm::UtilityJobHandle> jobs;
};

TEST_F(Window, TabWidthsShareTheWindowBetween72And220)
{
    stored().setValue("open_workspaces", QStringList{folder("Alpha"), folder("Beta"), folder("Gamma")});
    tsm::MainWindow& w = open();
    ASSERT_EQ(w.width(), 1440);
    ASSERT_EQ(w.tabs->count(), 3);
    // Three tabs could have (1440 - 220) / 3 = 406 pixels each, but the upper limit holds them at
    // 220, which makes the bar 660 wide.
    EXPECT_EQ(w.tabs->tab_width(), 220);
    EXPECT_EQ(w.tabs->width(), 660);
    while (w.tabs->count() < 8)
        w.add_workspace(folder("Delta"));
    // Eight tabs no longer fit at full width: 1220 / 8 gives 152, rounded down.
    EXPECT_EQ(w.tabs->tab_width(), (1440 - 220) / 8);
    // A wider window shares what is left beside the title bar's other 220 pixels anew.
    w.show();
    w.resize(1800, 900);
    TSM_TRY_COMPARE(w.tabs->tab_width(), (1800 - 220) / 8, 5000);
    // 1580 / 8 is 197, so the bar takes 1576 pixels and the 4 left over stay unused.
    EXPECT_EQ(w.tabs->width(), 8 * ((1800 - 220) / 8));
    while (w.tabs->count() < 30)
        w.add_workspace(folder("Delta"));
    // An equal share would be 1580 / 30 = 52 pixels, below the lower limit of 72. The bar then
    // becomes 2160 pixels wide, more than the window itself.
    EXPECT_EQ(w.tabs->tab_width(), 72);
    EXPECT_EQ(w.tabs->width(), 30 * 72);
}

TEST_F(Window, RelativeSelectionWrapsBothWays)
{
    tsm::MainWindow& w = open();
    ASSERT_EQ(w.tabs->count(), 1);
    // With a single tab the next tab is the same one, so the selection stays where it is.
    w.select_relative_workspace(1);
    EXPECT_EQ(w.tabs->currentIndex(), 0);
    w.add_workspace(folder("Alpha"));
    w.add_workspace(folder("Beta"));
    // Adding a workspace also selects it, so the third tab is current here and one step forward
    // wraps to the first.
    ASSERT_EQ(w.tabs->currentIndex(), 2);
    w.select_relative_workspace(1);
    EXPECT_EQ(w.tabs->currentIndex(), 0);
    EXPECT_EQ(w.current_workspace(), w.workspace_at_tab(0));
    w.select_relative_workspace(-1);
    EXPECT_EQ(w.tabs->currentIndex(), 2);
    // The active flag has to move with the selection: the tab that was left must lose it.
    EXPECT_TRUE(w.workspace_at_tab(2)->workspace_active);
    EXPECT_FALSE(w.workspace_at_tab(0)->workspace_active);
}

TEST_F(Window, CtrlArrowsSwitchTabsWithWrapAround)
{
    stored().setValue("open_workspaces", QStringList{folder("Alpha"), folder("Beta")});
    tsm::MainWindow& w = open();
    w.show();
    w.activateWindow();
    // Key events for shortcuts need an active window, so the keys are sent only after the window
    // system has confirmed it.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    // After a restore the last tab is the current one, so the right arrow wraps to the first.
    ASSERT_EQ(w.tabs->currentIndex(), 1);
    QTest::keyClick(&w, Qt::Key_Right, Qt::ControlModifier);
    EXPECT_EQ(w.tabs->currentIndex(), 0);
    QTest::keyClick(&w, Qt::Key_Left, Qt::ControlModifier);
    EXPECT_EQ(w.tabs->currentIndex(), 1);
    EXPECT_EQ(w.current_workspace(), w.workspace_at_tab(1));
}

TEST_F(Window, ATargetThatIsNeitherFolderNorFileOpensNoTabAndKeepsTheSavedOnes)
{
    stored().setValue("open_workspaces", QStringList{folder("Beta")});
    // /dev/null exists but is a device, neither a folder nor a regular file, so it passes a plain
    // existence check and still must not open.
    open(QString("/dev/null"));
    EXPECT_EQ(window->tabs->count(), 0);
    EXPECT_TRUE(window->stack_workspaces().isEmpty());
    window->show();
    EXPECT_TRUE(window->close());
    // Closing a window without tabs must not replace the saved list with an empty one.
    EXPECT_EQ(stored_list("open_workspaces"), QStringList{folder("Beta")});
}

TEST_F(Window, ThreeTabsComeBackAndADeletedFolderIsSkipped)
{
    const QStringList three{folder("Alpha"), folder("Beta"), folder("Gamma")};
    stored().setValue("open_workspaces", three);
    open();
    EXPECT_EQ(tab_folders(), three);
    // The title may arrive after the tab itself, so it is awaited.
    TSM_TRY_COMPARE(window->tabs->tabText(1), QString("Beta"), 5000);
    window->close();
    EXPECT_EQ(stored_list("open_workspaces"), three);

    // Ends the first window completely before the folder goes away and the second window starts,
    // as after a real restart.
    window.reset();
    ASSERT_TRUE(QDir(folder("Beta")).removeRecursively());
    open();
    EXPECT_EQ(tab_folders(), (QStringList{folder("Alpha"), folder("Gamma")}));
}

TEST_F(Window, NothingRestorableOpensOneTabAtTheLastFolder)
{
    // Neither entry can be restored: the folder was never created, and the account is not
    // registered in the settings.
    stored().setValue("open_workspaces", QStringList{folder("Gone"), "yandex://removed-account/photos"});
    open();
    EXPECT_EQ(tab_folders(), QStringList{folder("Delta")});
}

TEST_F(Window, RestoreOffOpensOneTabWithoutReadingTheList)
{
    stored().setValue("restore_workspaces", false);
    stored().setValue("open_workspaces", QStringList{folder("Alpha"), folder("Beta")});
    open();
    EXPECT_EQ(tab_folders(), QStringList{folder("Delta")});
}

TEST_F(Window, CloudTabOfARegisteredAccountRoundTrips)
{
    const QString account = "0123456789abcdef0123456789abcdef";
    stored().setValue("yandex_disk/accounts", QString(R"([{"id":"%1","title":"Anna"}])").arg(account));
    // The saved form names the account and the path, and the restored tab splits them: the part
    // after the account becomes "disk:/Shoots/May".
    const QString location = "yandex://" + account + "/Shoots/May";
    stored().setValue("open_workspaces", QStringList{location, folder("Alpha")});
    // Of the two saved tabs just Alpha is in this second list, so after the restore the flag must
    // be set on tab 1 and clear on tab 0.
    stored().setValue("vornelix_workspaces", QStringList{folder("Alpha")});
    open();
    ASSERT_EQ(window->tabs->count(), 2);
    EXPECT_EQ(window->workspace_at_tab(0)->cloud_path, "disk:/Shoots/May");
    EXPECT_FALSE(window->workspace_at_tab(0)->vornelix_active);
    EXPECT_TRUE(window->workspace_at_tab(1)->vornelix_active);
    window->close();
    // The cloud tab has to be written back in exactly the form it was read from, or the next start
    // could not restore it.
    EXPECT_EQ(stored_list("open_workspaces"), (QStringList{location, folder("Alpha")}));
    EXPECT_EQ(stored_list("vornelix_workspaces"), QStringList{folder("Alpha")});
}

TEST_F(Window, DraggedTabsKeepSelectingClosingAndSavingTheirOwnWorkspace)
{
    stored().setValue("open_workspaces", QStringList{folder("Alpha"), folder("Beta"), folder("Gamma")});
    open();
    tsm::Workspace* alpha = window->workspace_at_tab(0);
    tsm::Workspace* beta = window->workspace_at_tab(1);
    // Moving a tab changes its index, so a workspace has to be looked up through its tab and not
    // through the position it was opened at.
    window->tabs->moveTab(0, 2); // Beta, Gamma, Alpha
    ASSERT_EQ(window->workspace_at_tab(2), alpha);
    window->tabs->setCurrentIndex(2);
    EXPECT_EQ(window->current_workspace(), alpha);
    EXPECT_TRUE(alpha->workspace_active);

    // The title is set by workspace: Beta has moved to index 0, and that is the tab that must be
    // renamed.
    window->update_workspace_title(beta, "Renamed");
    EXPECT_EQ(window->tabs->tabText(0), "Renamed");

    // Closes Beta, now the leftmost tab. Alpha stays selected although its index drops from 2 to
    // 1.
    window->close_workspace(0);
    EXPECT_EQ(window->tab_workspaces(), (QList<tsm::Workspace*>{window->workspace_at_tab(0), alpha}));
    EXPECT_EQ(window->current_workspace(), alpha);
    // Beta is used as a bare pointer here and must not be dereferenced after its tab has been
    // closed.
    EXPECT_EQ(window->workspace_stack->indexOf(beta), -1);
    window->close();
    EXPECT_EQ(stored_list("open_workspaces"), (QStringList{folder("Gamma"), folder("Alpha")}));
}

TEST_F(Window, ClosingTheTabLeftOfTheCurrentKeepsTheCurrentActive)
{
    stored().setValue("open_workspaces", QStringList{folder("Alpha"), folder("Beta"), folder("Gamma")});
    open();
    window->tabs->setCurrentIndex(2);
    tsm::Workspace* gamma = window->workspace_at_tab(2);
    // Removing a tab to the left shifts Gamma from index 2 to 1. A selection kept by number would
    // then point past the last tab.
    window->close_workspace(0);
    EXPECT_EQ(window->current_workspace(), gamma);
    for (tsm::Workspace* workspace : window->stack_workspaces())
        EXPECT_EQ(workspace->workspace_active, workspace == gamma);
    // Two tabs could take 610 pixels each, so both are held at the maximum of 220.
    EXPECT_EQ(window->tabs->width(), 2 * 220);
}

TEST_F(Window, ClosingTheLastTabOpensANewOne)
{
    open();
    tsm::Workspace* first = window->workspace_at_tab(0);
    window->close_workspace(0);
    ASSERT_EQ(window->tabs->count(), 1);
    EXPECT_NE(window->workspace_at_tab(0), first);
    // An index without a tab is ignored, so the remaining tab stays open.
    window->close_workspace(5);
    EXPECT_EQ(window->tabs->count(), 1);
}

TEST_F(Window, DroppingAnOpenFolderSelectsItsTab)
{
    stored().setValue("open_workspaces", QStringList{folder("Alpha"), folder("Beta")});
    open();
    window->tabs->setCurrentIndex(1);
    // The first path ends in a slash and still has to match the open Alpha tab. Just Gamma is new,
    // so two tabs become three.
    emit window->tabs->foldersDropped({folder("Alpha") + "/", folder("Gamma")});
    ASSERT_EQ(window->tabs->count(), 3);
    EXPECT_EQ(window->workspace_at_tab(2)->current_dir, folder("Gamma"));
    // Opening a folder that already has a tab selects that tab instead of adding another.
    window->open_folder_tab(folder("Alpha"));
    EXPECT_EQ(window->tabs->count(), 3);
    EXPECT_EQ(window->tabs->currentIndex(), 0);
}

TEST_F(Window, FilesDroppedOnATabQueueACopyIntoItsFolder)
{
    stored().setValue("open_workspaces", QStringList{folder("Alpha"), folder("Beta")});
    open();
    const QString photo = folder("Alpha") + "/photo.jpg";
    // The number is the index of the tab under the drop, here Beta, whose folder becomes the
    // destination.
    emit window->tabs->pathsDropped({photo}, 1, Qt::CopyAction);
    EXPECT_EQ(window->tabs->currentIndex(), 1);
    // Copied by the queue; the source stays.
    TSM_TRY_VERIFY(QFileInfo::exists(folder("Beta") + "/photo.jpg"), 10000);
    EXPECT_TRUE(QFileInfo::exists(photo));
}

TEST_F(Window, QuestionTextNamesWhatIsStillRunning)
{
    const QStringList utilities{QString::fromUtf8("Пакетное переименование"), "JPEG"};
    // The first argument names the running utilities and the second says whether transfers are
    // unfinished. Transfers alone, both together and utilities alone each have their own wording.
    EXPECT_EQ(tsm::MainWindow::unfinished_operations_question({}, true),
              QString::fromUtf8("Копирование или перемещение ещё выполняется. Выйти и отменить все операции?"));
    EXPECT_EQ(tsm::MainWindow::unfinished_operations_question(utilities, true),
              QString::fromUtf8("Ещё выполняются файловые операции и утилиты (Пакетное переименование, "
                                "JPEG). Выйти и остановить их?"));
    EXPECT_EQ(tsm::MainWindow::unfinished_operations_question(utilities, false),
              QString::fromUtf8("Ещё выполняются утилиты (Пакетное переименование, JPEG). Выйти и "
                                "остановить их?"));
}

TEST_F(Window, AnsweringNoToTheCopyQuestionKeepsEverythingAndSavesNothing)
{
    stored().setValue("open_workspaces", QStringList{folder("Beta")});
    // The window shows Alpha while Beta is saved, so the final check can tell whether the refused
    // close wrote the tab list.
    open(folder("Alpha"));
    window->show();
    hold_queue(*window->transfer_manager);
    QuestionAnswerer no(QMessageBox::No);
    EXPECT_FALSE(window->close());
    EXPECT_TRUE(no.asked);
    // No is the default, so pressing Enter by reflex cannot cancel running work.
    EXPECT_EQ(no.default_button, QMessageBox::No);
    EXPECT_EQ(no.title, QString::fromUtf8("Операции не завершены"));
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->closing());
    // The held transfer must still be active: refusing to quit may not cancel anything.
    EXPECT_EQ(window->transfer_manager->active.size(), 1);
    EXPECT_EQ(stored_list("open_workspaces"), QStringList{folder("Beta")});
}

TEST_F(Window, YesDuringACopyCancelsItAndLeavesNoStagingAndNoPartialTarget)
{
    open(folder("Alpha"));
    window->show();
    const QString big = folder("Alpha") + "/big.raw";
    {
        // The inner scope closes the file, so all four blocks are on disk before the copy is
        // queued.
        QFile file(big);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        const QByteArray block(int(tsm::COPY_CHUNK_SIZE), 'x');
        for (int i = 0; i < 4; ++i)
            file.write(block);
    }
    // Held at its next block, so that quitting meets it unfinished.
    window->transfer_manager->enqueue({{big, folder("Beta") + "/big.raw"}}, folder("Beta"), false);
    window->transfer_manager->set_paused(true);
    QuestionAnswerer yes(QMessageBox::Yes);
    EXPECT_TRUE(window->close());
    EXPECT_TRUE(yes.asked);
    EXPECT_EQ(yes.text, QString::fromUtf8("Копирование или перемещение ещё выполняется. Выйти и отменить все операции?"));
    EXPECT_TRUE(window->background_shutdown_done());
    EXPECT_FALSE(QFileInfo::exists(folder("Beta") + "/big.raw"));
    // The copy writes to a staging file first, and cancelling has to remove that as well. Hidden
    // files are included so that a name starting with a dot is not missed.
    EXPECT_TRUE(QDir(folder("Beta")).entryList({"*zarvo-part*"}, QDir::Files | QDir::Hidden).isEmpty());
}

TEST_F(Window, YesStopsTheRunningUtilityStoresTheTabsAndEnds)
{
    open(folder("Alpha"));
    window->show();
    bool stop_asked = false;
    // Registers a utility that exists only as an entry in the hub. Its third callback is the one
    // run on a stop request; the other two are not needed here. TearDown takes the entry out
    // again.
    jobs.push_back(tsm::utility_progress_hub().register_job(
        "JPEG", std::make_shared<tsm::CallbackJobControl>(nullptr, nullptr, [&stop_asked] { stop_asked = true; })));
    QuestionAnswerer yes(QMessageBox::Yes);
    EXPECT_TRUE(window->close());
    EXPECT_TRUE(yes.asked);
    EXPECT_EQ(yes.text, QString::fromUtf8("Ещё выполняются утилиты (JPEG). Выйти и остановить их?"));
    EXPECT_TRUE(stop_asked);
    EXPECT_TRUE(window->background_shutdown_done());
    // The transfer queue is shut down too, although the running work was a utility and not a
    // transfer.
    EXPECT_TRUE(window->transfer_manager->is_closing());
    EXPECT_EQ(stored_list("open_workspaces"), QStringList{folder("Alpha")});
    for (tsm::Workspace* workspace : window->stack_workspaces())
        EXPECT_TRUE(workspace->closing);

    // Once agreed, closing again asks nothing.
    window->show();
    // This answerer would say No, so if the question did show again, the close below would fail as
    // well.
    QuestionAnswerer again(QMessageBox::No);
    EXPECT_TRUE(window->close());
    // Gives the answerer about three looks, at one every 20 ms, before concluding that nothing was
    // asked.
    QTest::qWait(60);
    EXPECT_FALSE(again.asked);
}

TEST_F(Window, ARunBegunOnASinglePhotoKeepsTheSavedTabs)
{
    const QStringList saved{folder("Beta"), folder("Gamma")};
    stored().setValue("open_workspaces", saved);
    open(folder("Alpha") + "/photo.jpg");
    // A photo given at the start opens outside the tab bar, so there are no tabs that closing
    // could save over the stored ones.
    EXPECT_EQ(window->tabs->count(), 0);
    ASSERT_NE(window->single_photo_workspace(), nullptr);
    EXPECT_TRUE(window->in_viewer_fullscreen());
    EXPECT_TRUE(shows(window->single_photo_workspace(), folder("Alpha") + "/photo.jpg"));
    window->show();
    // Leaving a photo that was the reason for the run ends the whole run, since there is no tab to
    // return to.
    window->exit_single_photo(window->single_photo_workspace());
    EXPECT_TRUE(window->closing());
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(stored_list("open_workspaces"), saved);
}

TEST_F(Window, TheSinglePhotoFolderOpensAsANormalTab)
{
    open(folder("Alpha") + "/photo.jpg");
    tsm::Workspace* single = window->single_photo_workspace();
    // The folder gets a workspace of its own, and the one that showed the photo is taken off the
    // stack.
    window->open_single_photo_folder(single);
    EXPECT_EQ(window->single_photo_workspace(), nullptr);
    EXPECT_EQ(tab_folders(), QStringList{folder("Alpha")});
    EXPECT_FALSE(window->in_viewer_fullscreen());
    // The pointer is only compared and must not be dereferenced once the photo's workspace has
    // been discarded.
    EXPECT_EQ(window->workspace_stack->indexOf(single), -1);
}

TEST_F(Window, ALaterPhotoLaunchReplacesThePhotoAndReturnsToTheTab)
{
    open(folder("Alpha"));
    tsm::Workspace* tab = window->workspace_at_tab(0);
    window->open_external_target(folder("Alpha") + "/photo.jpg");
    // The target is checked before it opens, so the photo's workspace appears some time after the
    // call.
    TSM_TRY_VERIFY(window->single_photo_workspace() != nullptr, 5000);
    tsm::Workspace* single = window->single_photo_workspace();
    tsm::test::write_file(folder("Beta") + "/second.jpg", "x");
    window->open_external_target(folder("Beta") + "/second.jpg");
    TSM_TRY_VERIFY(shows(single, folder("Beta") + "/second.jpg"), 5000);
    // A second photo reuses the workspace of the first, so repeated launches do not pile up hidden
    // workspaces.
    EXPECT_EQ(window->single_photo_workspace(), single);
    EXPECT_EQ(window->tabs->count(), 1);
    single->show_grid(); // leaving the viewer of a single photo discards it
    EXPECT_EQ(window->single_photo_workspace(), nullptr);
    EXPECT_EQ(window->current_workspace(), tab);
    EXPECT_TRUE(tab->workspace_active);
    EXPECT_TRUE(window->isVisible());
}

TEST_F(Window, CtrlCShowsTheQuestionAndAfterwardsEndsTheRun)
{
    open(folder("Alpha"));
    window->show();
    // Has to exist before the first SIGINT is raised, because the default action of that signal
    // would end the test program itself.
    tsm::InterruptShutdown interrupt(*window, nullptr);
    hold_queue(*window->transfer_manager);
    QuestionAnswerer no(QMessageBox::No);
    std::raise(SIGINT);
    // The signal is handled from the event loop, which runs inside this wait; the question opens
    // and is answered there.
    TSM_TRY_VERIFY(no.asked, 3000);
    EXPECT_EQ(no.default_button, QMessageBox::No);
    // Gives the window time to react to the answer, so that a wrongly continued shutdown would be
    // noticed.
    QTest::qWait(50);
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(interrupt.ended_run());

    // With the held transfer gone there is nothing left to ask about, so the second signal closes
    // the window without a question.
    window->transfer_manager->cancel_active();
    TSM_TRY_VERIFY(!window->transfer_manager->has_unfinished_work(), 3000);
    std::raise(SIGINT);
    TSM_TRY_VERIFY(!window->isVisible(), 3000);
    EXPECT_TRUE(interrupt.ended_run());
    EXPECT_TRUE(window->background_shutdown_done());
}

} // namespace

namespace {

TEST_F(Window, HelpButtonOpensItsPopupUnderTheButton)
{
    open();
    window->show();
    auto* help = new QToolButton(window.get());
    help->setGeometry(300, 4, 28, 28);
    help->show();
    // Without a button there is no place to open the popup, so the call must do nothing.
    window->show_help_menu(nullptr);
    EXPECT_EQ(window->findChild<QMenu*>("helpPopup"), nullptr);
    window->show_help_menu(help);
    // The popup is a child of the button it was opened from, so it is looked up there and not
    // under the window.
    auto* menu = help->findChild<QMenu*>("helpPopup");
    ASSERT_NE(menu, nullptr);
    TSM_TRY_VERIFY(menu->isVisible(), 5000);
    // Compared in screen coordinates: a popup is a top-level window, while the button's rectangle
    // is relative to the button.
    EXPECT_EQ(menu->geometry().topLeft(), help->mapToGlobal(help->rect().bottomLeft()));
    auto* title = menu->findChild<QLabel*>("helpPopupTitle");
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text(), QString::fromUtf8("Помощь"));
    ASSERT_NE(menu->findChild<QPushButton*>("helpPopupPrimaryButton"), nullptr);
    auto* hotkeys = menu->findChild<QPushButton*>("helpPopupButton");
    ASSERT_NE(hotkeys, nullptr);
    EXPECT_EQ(hotkeys->text(), QString::fromUtf8("Горячие клавиши"));
    // The entry closes the menu and runs the shortcut help modally; close it once it shows.
    bool help_shown = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget->objectName() == "helpDialog" && widget->isVisible()) {
                help_shown = true;
                widget->close();
            }
        }
    });
    // The poll has to be running before the click, because the click returns only after the
    // shortcut help has been closed.
    poll.start(20);
    hotkeys->click();
    EXPECT_TRUE(help_shown);
    TSM_TRY_VERIFY(!menu->isVisible(), 5000);
}

} // namespace

namespace {

TEST_F(Window, ClearingAllCachesDropsCloudPreviewsAndReloadsEveryTab)
{
    const QString account = "0123456789abcdef0123456789abcdef";
    stored().setValue("yandex_disk/accounts", QString(R"([{"id":"%1","title":"Anna"}])").arg(account));
    stored().setValue("open_workspaces", QStringList{folder("Alpha"), "yandex://" + account + "/May"});
    open();
    tsm::Workspace* local = window->workspace_at_tab(0);
    tsm::Workspace* cloud = window->workspace_at_tab(1);
    // The first load has to be complete, so that the wait at the end sees the reload and not the
    // start.
    TSM_TRY_VERIFY(local->cache_ready, 5000);
    const QString previews = QDir(tsm::work_path()).filePath("yandex-previews");
    tsm::test::write_file(previews + "/" + account + "/item.jpg", "x");
    // Alpha's load had stored its own folder here. Overwriting it with Gamma makes the value a
    // marker that returns to Alpha only if the tab loads again.
    stored().setValue("last_directory", folder("Gamma"));

    window->clear_all_caches();
    EXPECT_FALSE(QFileInfo::exists(previews));
    // The cloud tab must come out of the reload at the same account and folder, although its
    // previews are gone.
    EXPECT_EQ(cloud->cloud_account_id, account);
    EXPECT_EQ(cloud->cloud_path, "disk:/May");
    // The local tab loads its folder again (a load stores it as the last folder).
    EXPECT_EQ(stored().value("last_directory").toString(), folder("Alpha"));
    TSM_TRY_VERIFY(local->cache_ready, 5000);
}

} // namespace

namespace {

TEST_F(Window, GridFullScreenKeepsTheTitleBarAndTheKeyLeavesIt)
{
    open(folder("Alpha"));
    // Maximized first, because leaving full screen has to return to this state and not to a normal
    // window.
    window->showMaximized();
    tsm::Workspace* tab = window->workspace_at_tab(0);
    window->toggle_workspace_fullscreen(tab);
    EXPECT_TRUE(window->isFullScreen());
    // Full screen for the grid keeps the title bar and so the tabs; the viewer's full screen hides
    // it.
    EXPECT_TRUE(window->title_bar->isVisible());
    window->toggle_workspace_fullscreen(tab);
    EXPECT_FALSE(window->isFullScreen());
    EXPECT_TRUE(window->isMaximized());
}

TEST_F(Window, ViewerFullScreenHidesTheTitleBarAndTheFullScreenKeyLeavesIt)
{
    open(folder("Alpha"));
    window->showMaximized();
    tsm::Workspace* tab = window->workspace_at_tab(0);
    window->show_full_view(tab);
    // The window's own mode changes at once, while the real full-screen state depends on the
    // window system and is awaited below.
    EXPECT_TRUE(window->in_viewer_fullscreen());
    EXPECT_FALSE(window->title_bar->isVisible());
    TSM_TRY_VERIFY(window->isFullScreen(), 5000);
    // The same key that enters full screen for the grid has to leave the viewer's full screen,
    // bringing back both the title bar and the maximized state.
    window->toggle_workspace_fullscreen(tab);
    EXPECT_FALSE(window->in_viewer_fullscreen());
    EXPECT_TRUE(window->title_bar->isVisible());
    EXPECT_TRUE(window->isMaximized());
}

} // namespace

namespace {

TEST_F(Window, AFinishedMoveReloadsTheTabsOfItsSourceAndDestinationOnly)
{
    for (const char* name : {"Alpha", "Beta", "Gamma"})
        QDir().mkpath(folder(name));
    for (const char* name : {"photo.jpg", "kept.jpg"}) {
        // Writes real images, replacing the text that SetUp stored as photo.jpg, so that Alpha
        // holds two valid photos.
        QImage image(64, 48, QImage::Format_RGB888);
        image.fill(Qt::darkGreen);
        ASSERT_TRUE(image.save(folder("Alpha") + "/" + name, "JPEG"));
    }
    stored().setValue("open_workspaces", QStringList{folder("Alpha"), folder("Beta"), folder("Gamma")});
    open();
    ASSERT_EQ(window->tabs->count(), 3);
    TSM_TRY_VERIFY(window->workspace_at_tab(0)->directory_generation > 0, 5000);
    tsm::Workspace* source = window->workspace_at_tab(0);
    // Both photos must be listed before one is moved, or the later check for a single remaining
    // photo could pass without a reload.
    TSM_TRY_VERIFY(source->all_paths.size() == 2, 10000);
    // The test moves the file itself; the queue is not involved, and the window learns of the move
    // only through the signal below.
    ASSERT_TRUE(QFile::rename(folder("Alpha") + "/photo.jpg", folder("Beta") + "/photo.jpg"));
    const auto generations = [this] {
        QList<int> values;
        for (tsm::Workspace* workspace : window->tab_workspaces())
            values.append(workspace->directory_generation);
        return values;
    };
    // Reloading a folder raises its tab's generation number, so comparing the numbers before and
    // after shows which tabs were reloaded.
    const QList<int> before = generations();
    auto task = std::make_shared<tsm::TransferTask>();
    task->move = true;
    task->entries = {{folder("Alpha") + "/photo.jpg", folder("Beta") + "/photo.jpg"}};
    // The trailing slash is deliberate input: the destination still has to match Beta's tab, whose
    // folder is stored without one.
    task->destination = folder("Beta") + "/";
    task->status = tsm::TransferStatus::Finished;
    // The signal is handled before emit returns, so the generations can be compared straight away
    // without waiting.
    emit window->transfer_manager->taskFinished(task);
    const QList<int> after = generations();
    EXPECT_GT(after[0], before[0]);
    EXPECT_GT(after[1], before[1]);
    // Gamma is neither source nor destination and must not be reloaded.
    EXPECT_EQ(after[2], before[2]);
    // The moved photo's card leaves the source tab.
    TSM_TRY_VERIFY(source->all_paths == QStringList{folder("Alpha") + "/kept.jpg"}, 10000);
}

} // namespace
