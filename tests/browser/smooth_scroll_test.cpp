/*
 * Checks wheel momentum, auto-scrolling near an edge and the keyboard glide of a list. The
 * scroller tests use a bare QScrollBar and call tick() themselves, so speeds and positions are
 * compared without waiting for real time. The list test needs an exposed window and a running
 * event loop, because there a property animation moves the bar.
 */
#include "shell/ui/smooth_scroll.h"
#include "tests/support/wait.h"

#include <QListWidget>
#include <QTest>
#include <gtest/gtest.h>

using namespace tsm;

namespace {

// Runs the scroller's ticks by hand until it stops (bounded).
template <class Scroller>
int run_until_stopped(Scroller& scroller, int limit = 1000)
{
    int ticks = 0;
    while (scroller.active() && ticks < limit) {
        scroller.tick();
        ++ticks;
    }
    // A result below the limit means the scroller came to rest by itself; the limit keeps a
    // scroller that never settles from hanging the test.
    return ticks;
}

// Angles are in eighths of a degree, so 120 is one notch of a common mouse wheel, and a negative y
// turns the wheel down. Pixel deltas stay null unless a test imitates a touchpad.
QWheelEvent wheel(QPoint angle, QPoint pixels = {}, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    return QWheelEvent(QPointF(5, 5), QPointF(5, 5), pixels, angle, Qt::NoButton, modifiers, Qt::NoScrollPhase, false);
}

// Runs the mixin's setup on construction and exposes its animation, so the test can read state and
// duration.
class SmoothList : public SmoothScrollMixin<QListWidget> {
public:
    SmoothList() { init_smooth_scroll(); }
    QPropertyAnimation* navigation() const { return navigation_; }
};

} // namespace

TEST(MomentumScroller, QuickNotchesAddUpAndVelocityIsCapped)
{
    QScrollBar bar(Qt::Vertical);
    bar.setRange(0, 100000);

    MomentumScroller one;
    one.flick(&bar, 1, 100);
    // One notch with a step of 100 adds 13 per tick, and the whole glide covers more than one
    // step.
    EXPECT_DOUBLE_EQ(one.velocity(), 13.0);
    run_until_stopped(one);
    const int single = bar.value();
    EXPECT_GT(single, 100);

    bar.setValue(0);
    MomentumScroller three;
    double fastest = 0;
    for (int notch = 0; notch < 3; ++notch) {
        three.flick(&bar, 1, 100);
        fastest = std::max(fastest, three.velocity());
        three.tick();
    }
    run_until_stopped(three);
    // Three notches give at most 3 * 13 = 39. The bound of 30 leaves room for speed lost in the
    // ticks between them, while a notch that replaced the speed would stay at 13.
    EXPECT_GT(fastest, 30.0) << "notches in quick succession add velocity";
    EXPECT_GT(bar.value(), 2.5 * single);

    MomentumScroller hard;
    hard.flick(&bar, 500, 100);
    // At 13 per notch, 500 notches would ask for 6500; the cap is 12 * 100 = 1200. It holds in
    // both directions.
    EXPECT_DOUBLE_EQ(hard.velocity(), 1200.0) << "at most 12 notch steps per tick";
    hard.flick(&bar, -5000, 100);
    EXPECT_DOUBLE_EQ(hard.velocity(), -1200.0);
}

TEST(MomentumScroller, FlickAtTheEndStopsAtOnceWithoutOvershoot)
{
    QScrollBar bar(Qt::Vertical);
    bar.setRange(0, 500);
    bar.setValue(500);
    MomentumScroller scroller;
    scroller.flick(&bar, 3, 100);
    scroller.tick();
    // QScrollBar clamps its value by itself, so the inactive state and zero speed are what show
    // that the scroller noticed the end.
    EXPECT_FALSE(scroller.active());
    EXPECT_EQ(bar.value(), 500);
    EXPECT_EQ(scroller.velocity(), 0.0);

    bar.setValue(480);
    // One notch travels more than 100, as the first test shows, but 20 are left here.
    scroller.flick(&bar, 1, 100);
    run_until_stopped(scroller);
    EXPECT_EQ(bar.value(), 500);
}

TEST(MomentumScroller, WheelRuleLeavesPixelScrollingAndModifiersAlone)
{
    QScrollBar bar(Qt::Vertical);
    bar.setRange(0, 1000);
    MomentumScroller scroller;
    auto down = wheel({0, -120});
    EXPECT_TRUE(kinetic_wheel_scroll(scroller, &bar, &down, 64));
    EXPECT_GT(scroller.velocity(), 0.0) << "a notch down scrolls towards the end";
    // Clears the downward speed, so that the sideways check below sees the sign of its own flick.
    scroller.stop();

    auto touchpad = wheel({0, -120}, {0, -30});
    auto zoom = wheel({0, 120}, {}, Qt::ControlModifier);
    auto none = wheel({0, 0});
    EXPECT_FALSE(kinetic_wheel_scroll(scroller, &bar, &touchpad, 64));
    EXPECT_FALSE(kinetic_wheel_scroll(scroller, &bar, &zoom, 64));
    EXPECT_FALSE(kinetic_wheel_scroll(scroller, &bar, &none, 64));
    auto sideways = wheel({120, 0});
    EXPECT_TRUE(kinetic_wheel_scroll(scroller, &bar, &sideways, 64));
    EXPECT_LT(scroller.velocity(), 0.0) << "a horizontal-only wheel drives the bar too";

    // An empty range has nothing to scroll, so the same event that was accepted above is refused.
    QScrollBar empty(Qt::Vertical);
    empty.setRange(0, 0);
    EXPECT_FALSE(kinetic_wheel_scroll(scroller, &empty, &down, 64));
}

TEST(EdgeAutoScroller, RampsUpNearTheEdgeAndCoastsToAStop)
{
    QScrollBar bar(Qt::Vertical);
    bar.setRange(0, 100000);
    EdgeAutoScroller edge;
    edge.update_edge(&bar, 498, 500);
    // Position 498 is 2 short of the end at 500. Within a margin of 80 that gives (80 - 2) / 80 =
    // 0.975 of the top speed 22.5, about 21.94.
    EXPECT_NEAR(edge.desired_velocity(), 78.0 / 80.0 * 22.5, 1e-9);
    for (int i = 0; i < 40; ++i)
        edge.tick();
    EXPECT_NEAR(edge.velocity(), 21.9, 0.1);
    EXPECT_GT(bar.value(), 500);

    // The middle lies outside both margins, so the target speed drops to zero while the actual
    // speed runs down over further ticks and still moves the bar.
    edge.update_edge(&bar, 250, 500);
    EXPECT_EQ(edge.desired_velocity(), 0.0);
    const int coasting_from = bar.value();
    EXPECT_LT(run_until_stopped(edge), 1000);
    EXPECT_GT(bar.value(), coasting_from);

    edge.update_edge(&bar, 3, 500);
    EXPECT_LT(edge.desired_velocity(), 0.0);
    edge.update_edge(&bar, 10, 0); // no extent: nothing changes
    EXPECT_LT(edge.desired_velocity(), 0.0);
}

TEST(EdgeAutoScroller, WaitsAtAnEndWhileTheCursorStaysInTheMargin)
{
    QScrollBar bar(Qt::Vertical);
    bar.setRange(0, 100);
    bar.setValue(95);
    EdgeAutoScroller edge;
    edge.update_edge(&bar, 499, 500);
    for (int i = 0; i < 20; ++i)
        edge.tick();
    EXPECT_EQ(bar.value(), 100);
    // Unlike the wheel scroller, this one stays active at the end until the cursor is released.
    EXPECT_TRUE(edge.active());
    edge.release();
    edge.tick();
    EXPECT_FALSE(edge.active()) << "released at an end, it stops";
}

TEST(SmoothScrollMixin, ArrowKeysGlideOnlyWhenTheTargetIsOffScreen)
{
    SmoothList list;
    for (int i = 0; i < 200; ++i)
        list.addItem(QString("row %1").arg(i));
    list.resize(200, 200);
    list.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));
    list.setCurrentRow(0);
    QScrollBar* bar = list.verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);

    // Row 1 is already in view, so the selection moves and the bar stays where it is.
    QTest::keyClick(&list, Qt::Key_Down);
    EXPECT_EQ(list.currentRow(), 1);
    EXPECT_EQ(list.navigation()->state(), QAbstractAnimation::Stopped);
    EXPECT_EQ(bar->value(), 0);

    // The last row is far below the 200-pixel view, so the bar is still on its way when the key
    // press returns.
    QTest::keyClick(&list, Qt::Key_End);
    EXPECT_EQ(list.navigation()->state(), QAbstractAnimation::Running);
    EXPECT_EQ(list.navigation()->duration(), 200);
    EXPECT_LT(bar->value(), bar->maximum());
    TSM_TRY_COMPARE(list.navigation()->state(), QAbstractAnimation::Stopped, 2000);
    EXPECT_EQ(bar->value(), bar->maximum());

    // Programmatic scrolling jumps.
    list.scrollToTop();
    list.scrollTo(list.model()->index(0, 0));
    EXPECT_EQ(bar->value(), 0);
    EXPECT_EQ(list.navigation()->state(), QAbstractAnimation::Stopped);
}
