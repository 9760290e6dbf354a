/*
 * Exercises the workspace title function, the tab bar and the window title bar by feeding them
 * synthetic mouse and drop events and reading back geometry, signals and window position. The tab
 * tests share a shown bar 1000 pixels wide with two tabs, and the drop tests add a temporary
 * folder with one file and one subfolder. A drop is answered at once through the event, while its
 * signal comes later through the event loop, so those tests check acceptance first and then poll a
 * signal spy.
 */
#include "browser/workspace.h"
#include "shell/app/chrome_tab_bar.h"
#include "shell/app/title_bar.h"

#include "tests/support/fixtures.h"
#include "tests/support/wait.h"

#include <QApplication>
#include <QDropEvent>
#include <QMimeData>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <gtest/gtest.h>

namespace {

TEST(WorkspaceTitle, IsTheFolderNameOrTheWholeRoot)
{
    // The root has no last folder name, so the path itself is the title. A trailing slash must not
    // produce an empty one.
    EXPECT_EQ(tsm::workspace_title("/"), "/");
    EXPECT_EQ(tsm::workspace_title("/home/anna/Shoot 2024"), "Shoot 2024");
    EXPECT_EQ(tsm::workspace_title("/home/anna/Shoot/"), "Shoot");
}

// Makes the drop handler callable from the fixture, which bypasses Qt's own drag delivery.
struct ExposedTabBar : tsm::ChromeTabBar {
    using tsm::ChromeTabBar::dropEvent;
};

class TabBar : public testing::Test {
protected:
    void SetUp() override
    {
        // Without this the tabs may be stretched over the bar, and both the width checks and the
        // empty space at x = 900 would be lost.
        bar.setExpanding(false);
        bar.resize(1000, tsm::TAB_HEIGHT);
        // The first tab added becomes the current one, which is why the tests expect index 0 until
        // something selects another.
        bar.addTab("one");
        bar.addTab("two");
        bar.show();
    }

    // Press and release take separate points so that a test can leave the cross in between.
    void press_release(const QPoint& press, const QPoint& release)
    {
        QTest::mousePress(&bar, Qt::LeftButton, {}, press);
        QTest::mouseRelease(&bar, Qt::LeftButton, {}, release);
    }

    ExposedTabBar bar;
};

TEST_F(TabBar, EveryTabTakesTheSetWidthOfAtLeast72)
{
    EXPECT_EQ(bar.tabRect(1).width(), 220);
    bar.set_tab_width(100);
    EXPECT_EQ(bar.tabRect(0).width(), 100);
    EXPECT_EQ(bar.tabRect(1).left(), 100);
    // 10 is below the floor, so the stored width as well as the drawn one becomes 72.
    bar.set_tab_width(10);
    EXPECT_EQ(bar.tab_width(), 72);
    EXPECT_EQ(bar.tabRect(1).width(), 72);
}

TEST_F(TabBar, CloseCrossSitsTwentyPixelsLeftOfTheRightEdge)
{
    const QRect tab = bar.tabRect(1);
    // QRect::right() is left + width - 1: a 220 pixel tab starting at 220 has its right at 439, so
    // the cross covers x from 419 to 430.
    EXPECT_EQ(bar.close_rect(1), QRect(tab.right() - 20, tab.center().y() - 6, 12, 12));
}

TEST_F(TabBar, ReleaseOnThePressedCrossClosesWithoutSelecting)
{
    QSignalSpy closes(&bar, &tsm::ChromeTabBar::closeRequested);
    const QPoint cross = bar.close_rect(1).center();
    press_release(cross, cross);
    ASSERT_EQ(closes.count(), 1);
    EXPECT_EQ(closes.at(0).at(0).toInt(), 1);
    // The press landed on tab 1, yet tab 0 stays current: a press on the cross must not select.
    EXPECT_EQ(bar.currentIndex(), 0);
}

TEST_F(TabBar, MovingOffTheCrossBeforeReleaseClosesNothing)
{
    QSignalSpy closes(&bar, &tsm::ChromeTabBar::closeRequested);
    // Forty pixels left of the centre is still the same tab, only off its cross.
    press_release(bar.close_rect(1).center(), bar.tabRect(1).center() - QPoint(40, 0));
    EXPECT_EQ(closes.count(), 0);
    EXPECT_EQ(bar.currentIndex(), 0);
}

TEST_F(TabBar, WithOneTabThereIsNoCrossAndAPressSelects)
{
    bar.removeTab(1);
    QSignalSpy closes(&bar, &tsm::ChromeTabBar::closeRequested);
    const QPoint cross = bar.close_rect(0).center();
    press_release(cross, cross);
    EXPECT_EQ(closes.count(), 0);
}

class TabDrop : public TabBar {
protected:
    void SetUp() override
    {
        // The override replaces the base version, so the bar gets its tabs only through this call.
        TabBar::SetUp();
        ASSERT_TRUE(folder.isValid());
        // The content is no real image: the drop tests depend only on the path existing.
        tsm::test::write_file(folder.filePath("a.jpg"), "x");
        QDir(folder.path()).mkpath("sub");
    }

    // Sends a drop; true when the bar accepted it. The action it answered goes to `answered`.
    bool drop(const QStringList& paths, const QPoint& at, Qt::DropAction proposed, bool internal,
              Qt::DropAction* answered = nullptr)
    {
        // The event holds just a pointer to this local, which is gone when the helper returns. The
        // handler has to take the paths before that, although its signal comes later.
        QMimeData mime;
        QList<QUrl> urls;
        for (const QString& path : paths)
            urls.append(QUrl::fromLocalFile(path));
        mime.setUrls(urls);
        // The private format marks a drag started inside the program; with it a proposed move
        // stays a move, without it the answer is a copy.
        if (internal)
            mime.setData("application/x-zarvo-drag", "1");
        QDropEvent event(QPointF(at), Qt::CopyAction | Qt::MoveAction, &mime, Qt::LeftButton,
                         proposed == Qt::MoveAction ? Qt::ShiftModifier : Qt::NoModifier);
        event.setDropAction(proposed);
        // Starts the event as refused, so a true result can only come from the handler accepting
        // it.
        event.ignore();
        // Qt delivers a synthetic drop only to the target of a running drag: call the handler.
        bar.dropEvent(&event);
        if (answered)
            *answered = event.dropAction();
        return event.isAccepted();
    }

    // Two tabs of 220 pixels end at 440, well short of 900.
    QPoint empty_space() const { return QPoint(900, tsm::TAB_HEIGHT / 2); }

    QTemporaryDir folder;
};

TEST_F(TabDrop, FilesFromOutsideAreCopiedWhateverTheProposal)
{
    QSignalSpy spy(&bar, &tsm::ChromeTabBar::pathsDropped);
    const QString file = folder.filePath("a.jpg");
    // Three paths go in and one comes out: the duplicate is merged and the missing file dropped.
    EXPECT_TRUE(drop({file, file, folder.filePath("missing.jpg")}, bar.tabRect(1).center(),
                     Qt::MoveAction, false));
    // The disk is asked off this thread.
    EXPECT_EQ(spy.count(), 0);
    TSM_TRY_VERIFY(spy.count() == 1, 30000);
    EXPECT_EQ(spy.at(0).at(0).toStringList(), QStringList{file});
    EXPECT_EQ(spy.at(0).at(1).toInt(), 1);
    EXPECT_EQ(spy.at(0).at(2).value<Qt::DropAction>(), Qt::CopyAction);
}

TEST_F(TabDrop, CardsDraggedInsideTheProgramKeepTheProposedAction)
{
    QSignalSpy spy(&bar, &tsm::ChromeTabBar::pathsDropped);
    EXPECT_TRUE(drop({folder.filePath("a.jpg")}, bar.tabRect(0).center(), Qt::MoveAction, true));
    TSM_TRY_VERIFY(spy.count() == 1, 30000);
    EXPECT_EQ(spy.at(0).at(2).value<Qt::DropAction>(), Qt::MoveAction);
}

TEST_F(TabDrop, TheDropGoesToItsTabWhereverTheTabMovedMeanwhile)
{
    QObject first;
    QObject second;
    // Tab data moves along with its tab, which gives the two tabs an identity that does not depend
    // on their index.
    bar.setTabData(0, QVariant::fromValue(&first));
    bar.setTabData(1, QVariant::fromValue(&second));
    QSignalSpy spy(&bar, &tsm::ChromeTabBar::pathsDropped);
    EXPECT_TRUE(drop({folder.filePath("a.jpg")}, bar.tabRect(1).center(), Qt::CopyAction, false));
    // Before the disk's answer comes through the event loop.
    bar.moveTab(1, 0);
    TSM_TRY_VERIFY(spy.count() == 1, 30000);
    // The drop was aimed at index 1, but its tab now sits at 0, and that is the index the signal
    // must carry.
    EXPECT_EQ(spy.at(0).at(1).toInt(), 0);
}

TEST_F(TabDrop, EmptySpaceOpensOnlyTheFolders)
{
    QSignalSpy folders(&bar, &tsm::ChromeTabBar::foldersDropped);
    QSignalSpy files(&bar, &tsm::ChromeTabBar::pathsDropped);
    // Files alone open nothing; which paths are folders is asked off this thread.
    EXPECT_TRUE(drop({folder.filePath("a.jpg")}, empty_space(), Qt::CopyAction, false));
    // Held with shift in a file manager: answered as a copy, so that it deletes nothing.
    Qt::DropAction answered = Qt::IgnoreAction;
    EXPECT_TRUE(drop({folder.filePath("a.jpg"), folder.filePath("sub")}, empty_space(), Qt::MoveAction, false,
                     &answered));
    EXPECT_EQ(answered, Qt::CopyAction);
    TSM_TRY_VERIFY(folders.count() >= 1, 30000);
    // Two drops were accepted, but only the one holding a folder may emit. The file beside that
    // folder is left out of the list.
    ASSERT_EQ(folders.count(), 1);
    EXPECT_EQ(folders.at(0).at(0).toStringList(), QStringList{folder.filePath("sub")});
    EXPECT_EQ(files.count(), 0);
    EXPECT_FALSE(drop({}, empty_space(), Qt::CopyAction, false));
}

TEST_F(TabDrop, OnlyExistingPathsReachTheTab)
{
    QSignalSpy files(&bar, &tsm::ChromeTabBar::pathsDropped);
    // Accepted even though the file is missing, because the answer is given before the disk has
    // been asked.
    EXPECT_TRUE(drop({folder.filePath("gone.jpg")}, bar.tabRect(0).center(), Qt::CopyAction, false));
    EXPECT_TRUE(drop({folder.filePath("a.jpg")}, bar.tabRect(0).center(), Qt::CopyAction, false));
    TSM_TRY_VERIFY(files.count() >= 1, 30000);
    ASSERT_EQ(files.count(), 1);
    EXPECT_EQ(files.at(0).at(0).toStringList(), QStringList{folder.filePath("a.jpg")});
}

} // namespace

namespace {

class TitleBar : public testing::Test {
protected:
    void SetUp() override
    {
        window.setWindowFlag(Qt::FramelessWindowHint);
        window.setGeometry(100, 100, 600, 400);
        // The window is the parent and deletes the bar, so the fixture keeps a plain pointer.
        bar = new tsm::ChromeTitleBar(&window);
        bar->setGeometry(0, 0, 600, 38);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }

    void drag_by(const QPoint& step)
    {
        const QPoint start(300, 20);
        QTest::mousePress(bar, Qt::LeftButton, {}, start);
        // Built by hand to state the held left button and the global position. With the window at
        // (100, 100), a step of (50, 30) gives the local point (350, 50) and the global point
        // (450, 150). That point lies below the 38 pixel bar, so the event is sent straight to it.
        QMouseEvent move(QEvent::MouseMove, QPointF(start + step), QPointF(bar->mapToGlobal(start + step)),
                         Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(bar, &move);
        QTest::mouseRelease(bar, Qt::LeftButton, {}, start + step);
    }

    QWidget window;
    tsm::ChromeTitleBar* bar = nullptr;
};

TEST_F(TitleBar, DraggingTheFreeAreaMovesTheWindow)
{
    const QPoint before = window.frameGeometry().topLeft();
    drag_by(QPoint(50, 30));
    EXPECT_EQ(window.frameGeometry().topLeft(), before + QPoint(50, 30));
}

TEST_F(TitleBar, AMaximisedWindowDoesNotMoveAndADoubleClickRestoresIt)
{
    window.showMaximized();
    // The window system may apply the new state later, hence the polling.
    TSM_TRY_VERIFY(window.isMaximized(), 5000);
    const QPoint before = window.frameGeometry().topLeft();
    drag_by(QPoint(50, 30));
    EXPECT_EQ(window.frameGeometry().topLeft(), before);
    // The same double click works both ways: the first restores the window, the second maximises
    // it again.
    QTest::mouseDClick(bar, Qt::LeftButton, {}, QPoint(300, 20));
    TSM_TRY_VERIFY(!window.isMaximized(), 5000);
    QTest::mouseDClick(bar, Qt::LeftButton, {}, QPoint(300, 20));
    TSM_TRY_VERIFY(window.isMaximized(), 5000);
}

} // namespace
