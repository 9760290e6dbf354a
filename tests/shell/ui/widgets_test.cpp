/*
 * Exercises three small pieces of the batch dialogs: the remaining-time text, the pair of start
 * buttons and the progress bar with pause and stop. The widgets are never shown; the tests call
 * their methods, click their buttons and watch state and signals. Much of it concerns state that
 * must survive another call, such as a disabled pair staying disabled when counts change, or the
 * bar's text returning after a pause.
 */
#include "shell/ui/widgets.h"

#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QToolButton>
#include <gtest/gtest.h>

namespace {

struct TimeCase {
    double seconds;
    const char* expected;
};

class RemainingTime : public testing::TestWithParam<TimeCase> {};

// Halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4. Rounding comes before the split
// into units, so 59.5 becomes 60 and reads as one minute and zero seconds. Zero and negative input
// are raised to one second.
TEST_P(RemainingTime, RoundsHalvesToEvenWithAtLeastOneSecond)
{
    EXPECT_EQ(tsm::format_remaining_time(GetParam().seconds), QString::fromUtf8(GetParam().expected));
}

// 7325 is 2 x 3600 + 2 x 60 + 5, hence two hours, two minutes and five seconds. Once a larger unit
// appears, the smaller ones are kept even at zero.
INSTANTIATE_TEST_SUITE_P(Table, RemainingTime,
                         testing::Values(TimeCase{0, "≈ 1 с"}, TimeCase{-5, "≈ 1 с"},
                                         TimeCase{2.5, "≈ 2 с"}, TimeCase{3.5, "≈ 4 с"},
                                         TimeCase{59.5, "≈ 1 мин 0 с"}, TimeCase{61, "≈ 1 мин 1 с"},
                                         TimeCase{3600, "≈ 1 ч 0 мин 0 с"},
                                         TimeCase{7325, "≈ 2 ч 2 мин 5 с"}));

TEST(ScopeButtons, SecondButtonNeedsASelection)
{
    tsm::ScopeButtons buttons(QString::fromUtf8("Уменьшить"), 12, 0, "batchResize");
    EXPECT_EQ(buttons.all_button->text(), QString::fromUtf8("УМЕНЬШИТЬ ВСЕ (12)"));
    EXPECT_EQ(buttons.all_button->objectName(), "batchResizePrimaryButton");
    EXPECT_EQ(buttons.selected_button->objectName(), "batchResizeSecondaryButton");
    EXPECT_FALSE(buttons.selected_button->isEnabled());
    EXPECT_EQ(buttons.selected_button->toolTip(), QString::fromUtf8("В сетке ничего не выделено."));
    // Enabling the pair does not override the empty selection.
    buttons.setEnabled(true);
    EXPECT_FALSE(buttons.selected_button->isEnabled());

    buttons.set_counts(12, 3);
    buttons.setEnabled(true);
    EXPECT_TRUE(buttons.all_button->isEnabled());
    EXPECT_TRUE(buttons.selected_button->isEnabled());
    EXPECT_TRUE(buttons.selected_button->toolTip().isEmpty());
    EXPECT_EQ(buttons.selected_button->text(), QString::fromUtf8("УМЕНЬШИТЬ ВЫДЕЛЕННЫЕ (3)"));

    buttons.setEnabled(false);
    EXPECT_FALSE(buttons.all_button->isEnabled());
    EXPECT_FALSE(buttons.selected_button->isEnabled());

    QSignalSpy spy(&buttons, &tsm::ScopeButtons::startRequested);
    buttons.setEnabled(true);
    buttons.selected_button->click();
    buttons.all_button->click();
    ASSERT_EQ(spy.count(), 2);
    // The signal's argument tells the buttons apart: true for the selection, false for everything.
    EXPECT_TRUE(spy.at(0).at(0).toBool());
    EXPECT_FALSE(spy.at(1).at(0).toBool());
}

// Counts may change during a run, and that alone must not let a second run start. The new
// selection takes effect only when the owner enables the pair again.
TEST(ScopeButtons, NewCountsKeepButtonsDisabledWhileTheOwnerRuns)
{
    tsm::ScopeButtons buttons(QString::fromUtf8("Уменьшить"), 12, 3, "batchResize");
    buttons.setEnabled(false);
    buttons.set_counts(12, 5);
    EXPECT_FALSE(buttons.all_button->isEnabled());
    EXPECT_FALSE(buttons.selected_button->isEnabled());
    buttons.setEnabled(true);
    EXPECT_TRUE(buttons.selected_button->isEnabled());
}

TEST(BatchProgressBar, StartsHiddenAndShowsAtLeastOneStep)
{
    tsm::BatchProgressBar progress;
    EXPECT_TRUE(progress.isHidden());
    progress.start(0, "%v / %m");
    EXPECT_FALSE(progress.isHidden());
    EXPECT_EQ(progress.bar->minimum(), 0);
    // A total of 0 is raised to 1, because QProgressBar treats a range of 0 to 0 as a busy
    // indicator.
    EXPECT_EQ(progress.bar->maximum(), 1);
    progress.set_progress(4, 10, "files");
    EXPECT_EQ(progress.bar->maximum(), 10);
    EXPECT_EQ(progress.bar->value(), 4);
    EXPECT_EQ(progress.bar->toolTip(), "files");
}

TEST(BatchProgressBar, PauseClickPrefixesTextAndResumeRestoresIt)
{
    tsm::BatchProgressBar progress;
    progress.start(5);
    progress.set_indeterminate(QString::fromUtf8("Подготовка…"));
    QSignalSpy spy(&progress, &tsm::BatchProgressBar::pauseToggled);
    progress.pause_button->click();
    ASSERT_EQ(spy.count(), 1);
    EXPECT_TRUE(spy.at(0).at(0).toBool());
    EXPECT_TRUE(progress.paused());
    // The prefix is put before the current text, and that text must be remembered, since resuming
    // brings it back unchanged.
    EXPECT_EQ(progress.bar->format(), QString::fromUtf8("Пауза · Подготовка…"));
    EXPECT_EQ(progress.pause_button->toolTip(), QString::fromUtf8("Продолжить"));
    progress.set_paused(false);
    EXPECT_EQ(progress.bar->format(), QString::fromUtf8("Подготовка…"));
    EXPECT_EQ(progress.pause_button->toolTip(), QString::fromUtf8("Пауза"));
}

TEST(BatchProgressBar, StoppingDisablesBothButtonsUntilANewStart)
{
    tsm::BatchProgressBar progress;
    progress.start(5);
    progress.set_stopping();
    EXPECT_EQ(progress.bar->format(), QString::fromUtf8("Останавливаю…"));
    EXPECT_FALSE(progress.pause_button->isEnabled());
    EXPECT_FALSE(progress.stop_button->isEnabled());
    QSignalSpy stops(&progress, &tsm::BatchProgressBar::stopRequested);
    // Clicking a disabled button emits nothing, so a second stop request cannot come from here.
    progress.stop_button->click();
    EXPECT_EQ(stops.count(), 0);
    progress.start(3);
    EXPECT_TRUE(progress.stop_button->isEnabled());
    progress.stop_button->click();
    EXPECT_EQ(stops.count(), 1);
    progress.finish();
    // Finishing leaves the bar visible with its pause button disabled.
    EXPECT_FALSE(progress.isHidden());
    EXPECT_FALSE(progress.pause_button->isEnabled());
}

} // namespace
