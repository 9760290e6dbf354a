/*
 * Feeds small hand-made states to the functions that choose the status text, the progress bar, the
 * taskbar progress and the dock badge, and compares what comes back. Text checks first build an
 * index from path lists and then ask it for the position of a current item. Bar checks stack one
 * reason for a bar on top of another, so the mode that wins shows the ranking. The last test
 * clicks a real widget, which needs a QApplication to exist before it runs.
 */
#include "browser/status_panel.h"
#include "shell/taskbar_progress.h"

#include <QMouseEvent>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

namespace {

using tsm::MediaValue;
using Mode = tsm::StatusBarState::Mode;

// Both lists get one folder besides the photos, so index_of(12, 240) passes 13 and 241 paths.
// Counts of 12 and 240 then prove that folders are left out.
tsm::StatusIndex index_of(int visible, int total)
{
    QStringList all;
    for (int i = 0; i < total; ++i)
        all.append(QString("/p/%1.jpg").arg(i));
    return tsm::build_status_index(all.mid(0, visible) + QStringList { "/p/folder" }, all + QStringList { "/p/folder" },
                                   [](const QString& path) { return path.endsWith(".jpg"); });
}

TEST(StatusPanel, TextTellsPositionFilteredTotalAndSelection)
{
    const tsm::StatusIndex index = index_of(12, 240);
    EXPECT_EQ(index.visible_count, 12);
    EXPECT_EQ(index.total_count, 240);
    // Names count from 0 and positions from 1, so 2.jpg is 3/12. One selected item adds no suffix;
    // five do.
    EXPECT_EQ(tsm::status_text(index, MediaValue(QString("/p/2.jpg")), 1), "3/12 (всего 240)");
    EXPECT_EQ(tsm::status_text(index, MediaValue(QString("/p/2.jpg")), 5), "3/12 (всего 240) (выделено: 5)");
    EXPECT_EQ(tsm::status_text(index, std::nullopt, 0), "-/12 (всего 240)");
    // This photo is in the folder but filtered out of view, so it gets a dash, as having no
    // current item does.
    EXPECT_EQ(tsm::status_text(index, MediaValue(QString("/p/100.jpg")), 0), "-/12 (всего 240)");
    // With nothing filtered away the folder total is dropped from the text.
    EXPECT_EQ(tsm::status_text(index_of(3, 3), MediaValue(QString("/p/0.jpg")), 0), "1/3");
}

// Positions are found when asked: the answer kept for the last photo never leaks to another.
TEST(StatusPanel, PositionsAreThoseOfTheViewsMedia)
{
    // Folders sit between the photos here, so a.jpg is fourth in the list but second among the
    // media.
    const tsm::StatusIndex index = tsm::build_status_index(
        { "/p/folder", "/p/b.jpg", "/p/notes", "/p/a.jpg" }, { "/p/a.jpg", "/p/b.jpg", "/p/c.jpg", "/p/folder" },
        [](const QString& path) { return path.endsWith(".jpg"); });
    EXPECT_EQ(index.visible_count, 2);
    EXPECT_EQ(index.total_count, 3);
    // The order of questions matters: one index answers them all, with a repeat, a miss and a
    // burst frame carrying the path of b.jpg before b.jpg itself is asked again.
    const std::vector<std::pair<MediaValue, QString>> asked {
        { MediaValue(QString("/p/a.jpg")), "2/2 (всего 3)" },
        { MediaValue(QString("/p/a.jpg")), "2/2 (всего 3)" },
        { MediaValue(QString("/p/b.jpg")), "1/2 (всего 3)" },
        { MediaValue(QString("/p/folder")), "-/2 (всего 3)" },
        { MediaValue(QString("/p/c.jpg")), "-/2 (всего 3)" },
        { MediaValue(tsm::BurstFrame("/p/b.jpg", 0, 3)), "-/2 (всего 3)" },
        { MediaValue(QString("/p/b.jpg")), "1/2 (всего 3)" },
    };
    for (const auto& [current, text] : asked)
        EXPECT_EQ(tsm::status_text(index, current, 0), text) << tsm::media_name(current).toStdString();
}

TEST(StatusPanel, BarFollowsItsPrecedence)
{
    struct Case {
        const char* name;
        tsm::StatusInputs inputs;
        Mode mode;
        QString text;
    };
    // Inputs are copied and extended, so the upload case still holds a pending scan and a preview
    // decode that must lose to it.
    tsm::StatusInputs cached_previews;
    cached_previews.preview_total = 100;
    cached_previews.previews_loaded = 40;
    tsm::StatusInputs decoding = cached_previews;
    decoding.preview_decoding = true;
    tsm::StatusInputs scanning = decoding;
    scanning.scan_pending = true;
    tsm::StatusInputs upload = scanning;
    upload.upload = std::pair { 3, 0 };
    tsm::StatusInputs analysis;
    analysis.ai_running = true;
    analysis.ai_done = 10;
    analysis.ai_total = 100;
    // Ten items in 30 seconds make 3 seconds an item; the 90 left give the 270 in the expected
    // text.
    analysis.ai_elapsed_seconds = 30;
    analysis.format_remaining = [](double seconds) { return QString::number(seconds); };
    tsm::StatusInputs done;
    done.preview_total = 5;
    done.previews_loaded = 5;

    const std::vector<Case> cases {
        { "previews read from the cache show no bar", cached_previews, Mode::Hidden, "" },
        { "a worker decode shows every finished preview", decoding, Mode::Progress, "Генерация превью: 40/100" },
        { "a scan comes before previews", scanning, Mode::Busy, "Сканирую папку…" },
        { "the service comes before the scan", upload, Mode::Progress, "Отправка: 3/0" },
        { "analysis shows its remaining time", analysis, Mode::Progress, "Анализ: 10/100 (270)" },
        { "nothing left to do", done, Mode::Hidden, "" },
    };
    for (const Case& c : cases) {
        const tsm::StatusBarState state = tsm::choose_status_bar(c.inputs);
        EXPECT_EQ(state.mode, c.mode) << c.name;
        EXPECT_EQ(state.text, c.text) << c.name;
    }
    // The upload total is 0, yet the maximum must be 1 so that the bar keeps a range.
    EXPECT_EQ(tsm::choose_status_bar(upload).maximum, 1);
    EXPECT_TRUE(tsm::choose_status_bar(analysis).cancel_visible);
    EXPECT_EQ(tsm::choose_status_bar(decoding).taskbar_total, 100);
}

TEST(StatusPanel, TaskbarShowsUtilitiesThenTransfersThenTheTab)
{
    const tsm::TaskbarState rename { 2, 9, true };
    EXPECT_EQ(tsm::choose_taskbar_progress(rename, std::pair { 1, 4 }, 40, 100), rename);
    EXPECT_EQ(tsm::choose_taskbar_progress(std::nullopt, std::pair { 1, 4 }, 40, 100), (tsm::TaskbarState { 1, 4, false }));
    // An empty utility state and a 0/0 transfer count as nothing running, so the tab's 40/100
    // shows.
    EXPECT_EQ(tsm::choose_taskbar_progress(tsm::TaskbarState {}, std::pair { 0, 0 }, 40, 100),
              (tsm::TaskbarState { 40, 100, false }));
}

TEST(StatusPanel, DockBadgeRoundsHalvesToEven)
{
    // One eighth is 12.5 and goes down to 12, three eighths is 37.5 and goes up to 38. A total of
    // 0 gives no badge.
    EXPECT_EQ(tsm::dock_badge_text(1, 3), "33%");
    EXPECT_EQ(tsm::dock_badge_text(1, 8), "12%");
    EXPECT_EQ(tsm::dock_badge_text(3, 8), "38%");
    EXPECT_EQ(tsm::dock_badge_text(5, 0), "");
    tsm::WindowsTaskbarProgress taskbar;  // Linux: exists and does nothing
    taskbar.set_progress(1, -5, 10, true);
    EXPECT_FALSE(taskbar.available());
}

TEST(StatusPanel, CancelCrossTakesOnlyClicksAtItsRightEndWhileShown)
{
    tsm::AiProgressBar bar;
    bar.resize(200, 14);
    QSignalSpy cancelled(&bar, &tsm::AiProgressBar::cancelRequested);
    // The same spot is clicked before and after the cross is shown, so the state alone decides the
    // first result.
    QTest::mouseClick(&bar, Qt::LeftButton, {}, QPoint(190, 7));
    EXPECT_EQ(cancelled.count(), 0);
    bar.set_cancel_visible(true);
    QTest::mouseClick(&bar, Qt::LeftButton, {}, QPoint(100, 7));
    EXPECT_EQ(cancelled.count(), 0);
    QTest::mouseClick(&bar, Qt::LeftButton, {}, QPoint(190, 7));
    EXPECT_EQ(cancelled.count(), 1);
}

} // namespace
