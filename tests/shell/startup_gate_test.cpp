/*
 * Checks that work given to after_first_paint runs at once while the gate is open, and is kept
 * after hold_work_until_first_paint until release_work_after_first_paint runs it. The callbacks
 * run inside these calls, so the cases read the results straight afterwards without an event loop.
 */
#include "shell/startup_gate.h"

#include <gtest/gtest.h>

#include <QStringList>

namespace {

// The gate is process-wide: every case leaves it open.
struct StartupGate : ::testing::Test {
    // Held callbacks capture locals of the test body, so a case that holds work must release it
    // itself; left until here, they would run on dead variables.
    void TearDown() override { tsm::release_work_after_first_paint(); }
};

TEST_F(StartupGate, WorkRunsAtOnceWhenNoStartUpHoldsIt)
{
    int runs = 0;
    tsm::after_first_paint([&] { ++runs; });
    EXPECT_EQ(runs, 1);
}

TEST_F(StartupGate, HeldWorkRunsOnceAfterTheFirstPaintInTheOrderAsked)
{
    QStringList order;
    tsm::hold_work_until_first_paint();
    tsm::after_first_paint([&] { order << "spares"; });
    tsm::after_first_paint([&] { order << "second"; });
    EXPECT_TRUE(order.isEmpty());

    tsm::release_work_after_first_paint();
    EXPECT_EQ(order, (QStringList { "spares", "second" }));
    // A second release (the fallback timer after the expose) runs nothing again.
    tsm::release_work_after_first_paint();
    EXPECT_EQ(order.size(), 2);
    tsm::after_first_paint([&] { order << "later"; });
    EXPECT_EQ(order.last(), "later");
}

TEST_F(StartupGate, HeldWorkMayAskForMoreWhileItRuns)
{
    QStringList order;
    tsm::hold_work_until_first_paint();
    tsm::after_first_paint([&] {
        order << "first";
        tsm::after_first_paint([&] { order << "asked while running"; });
    });
    tsm::release_work_after_first_paint();
    EXPECT_EQ(order, (QStringList { "first", "asked while running" }));
}

} // namespace
