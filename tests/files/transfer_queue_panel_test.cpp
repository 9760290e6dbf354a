/*
 * Checks the text helpers for sizes, remaining times and detail lines, then drives the queue panel
 * against a live TransferManager. The panel tests queue worker tasks that loop until a shared flag
 * is set, so active and pending tasks stay put while labels and buttons are inspected. Labels are
 * read straight after each queue call; only the removal of old rows and the end of a task need
 * posted events.
 */
#include "files/transfer_queue_panel.h"

#include "files/transfer_queue.h"
#include "tests/support/wait.h"

#include <QSignalSpy>

#include <QCoreApplication>
#include <QLabel>
#include <QProgressBar>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <QToolButton>

#include <atomic>

namespace {

using namespace tsm;

TEST(TransferFormat, SizesInTheLargestUnitReached)
{
    struct Case {
        double bytes;
        const char* text;
    };
    // 1023 stays in bytes because the first step is 1024. 1.25 ТБ is a tie at one decimal and
    // prints as 1.2, and a negative size clamps to zero.
    for (const Case& c : { Case { 1536, "1.5 КБ" }, Case { 1023, "1023 Б" }, Case { 16777216, "16.0 МБ" },
                           Case { -5, "0 Б" }, Case { 2.5, "2 Б" }, Case { 3.0 * 1073741824, "3.0 ГБ" },
                           Case { 1099511627776.0 * 1.25, "1.2 ТБ" } })
        EXPECT_EQ(format_transfer_size(c.bytes), QString::fromUtf8(c.text)) << c.bytes;
}

TEST(TransferFormat, RemainingTimes)
{
    struct Case {
        std::optional<double> seconds;
        const char* text;
    };
    // 3725 s is 1 h 2 min 5 s: from an hour on the seconds are dropped. Zero and below give 0 с,
    // while a positive fraction under a second gives < 1 с.
    for (const Case& c : { Case { std::nullopt, "—" }, Case { 0.4, "< 1 с" }, Case { 59.4, "59 с" },
                           Case { 61, "1 мин 01 с" }, Case { 3725, "1 ч 02 мин" }, Case { 2.5, "2 с" },
                           Case { -3, "0 с" }, Case { 0, "0 с" } })
        EXPECT_EQ(format_transfer_eta(c.seconds), QString::fromUtf8(c.text));
}

TEST(TransferFormat, DetailLineOfAnActiveTask)
{
    TransferTask task;
    task.status = TransferStatus::Running;
    EXPECT_EQ(transfer_detail_text(task), QString::fromUtf8("0 Б из 0 Б · измеряю скорость · ~ готово"));
    // 1 of 4 MiB done leaves 3 MiB, which at 1 MiB/s takes 3 s.
    task.total_bytes = 4 * 1048576;
    task.transferred_bytes = 1048576;
    task.speed_bytes_per_second = 1048576;
    task.status = TransferStatus::Paused;
    EXPECT_EQ(transfer_detail_text(task), QString::fromUtf8("Пауза · 1.0 МБ из 4.0 МБ · 1.0 МБ/с · ~ 3 с"));
    // A measured speed of zero differs from no measurement yet: the speed is printed, but the
    // remaining time stays open because there is nothing to divide by.
    task.speed_bytes_per_second = 0;
    task.status = TransferStatus::Running;
    EXPECT_EQ(transfer_detail_text(task), QString::fromUtf8("1.0 МБ из 4.0 МБ · 0 Б/с · ~ считаю…"));
    task.status = TransferStatus::Preparing;
    EXPECT_EQ(transfer_detail_text(task), QString::fromUtf8("Подсчитываю файлы и объём…"));
}

class PanelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        settings = std::make_unique<QSettings>(root.filePath("s.ini"), QSettings::IniFormat);
        manager = std::make_unique<TransferManager>(settings.get());
    }
    void TearDown() override
    {
        *release = true;
        manager->shutdown();
    }
    // The closure shares ownership of the flag, so the flag lives as long as the worker needs it.
    // The returned optional is dereferenced unchecked, so the queue must still accept tasks.
    QString hold(bool parallel = false)
    {
        return *manager->enqueue_external(
            parallel ? "Загрузка" : "Долгая",
            [flag = release](TransferTask& task, TransferManager& queue) {
                while (!*flag) {
                    queue.checkpoint(task);
                    QThread::msleep(2);
                }
            },
            parallel);
    }
    // Rows of earlier rebuilds are deleted later: let them go first.
    static QStringList row_titles(const TransferQueuePanel& panel)
    {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QStringList titles;
        for (const QLabel* label : panel.queue_container->findChildren<QLabel*>("transferQueueItem"))
            titles.append(label->text());
        return titles;
    }
    // Gives an empty string unless exactly one caption exists, so a missing caption and a
    // duplicate from a rebuild both fail the comparison.
    static QString caption(const TransferQueuePanel& panel)
    {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        const QList<QLabel*> captions = panel.queue_container->findChildren<QLabel*>("transferQueueCaption");
        return captions.size() == 1 ? captions.front()->text() : QString();
    }

    // Members are destroyed in reverse order: the manager goes before the settings it points to,
    // and both go before the folder holding the ini file.
    QTemporaryDir root;
    std::unique_ptr<QSettings> settings;
    std::unique_ptr<TransferManager> manager;
    std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(PanelTest, AnEmptyQueueHidesEveryPanelAndTheFirstTaskShowsThemAll)
{
    TransferQueuePanel first(manager.get());
    TransferQueuePanel second(manager.get());
    EXPECT_TRUE(first.isHidden());
    EXPECT_TRUE(second.isHidden());
    hold();
    EXPECT_FALSE(first.isHidden());
    EXPECT_FALSE(second.isHidden());
    EXPECT_EQ(first.active_title->text(), "Долгая");
}

TEST_F(PanelTest, OtherActiveAndPendingTasksAreListedAndARowRemovesItsTask)
{
    manager->set_serial(false);
    TransferQueuePanel panel(manager.get());
    hold(true);
    hold(true);
    EXPECT_EQ(panel.active_title->text(), QString::fromUtf8("Загрузка (+1)"));
    EXPECT_EQ(caption(panel), QString::fromUtf8("Ещё выполняется: 1"));
    // Back in serial mode the ordinary task has to wait behind the two running ones, which gives
    // the panel a pending row.
    manager->set_serial(true);
    const QString waiting = hold(false);
    EXPECT_EQ(caption(panel), QString::fromUtf8("Ещё выполняется: 1 · в очереди: 1"));
    EXPECT_EQ(row_titles(panel), (QStringList { "Загрузка", "Долгая" }));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QList<QToolButton*> removes = panel.queue_container->findChildren<QToolButton*>("transferQueueItemCancel");
    ASSERT_EQ(removes.size(), 2);
    QSignalSpy finished(manager.get(), &TransferManager::taskFinished);
    // Rows list the other active task first and the pending one after it, so the last button
    // belongs to the waiting task.
    removes.last()->click();
    EXPECT_TRUE(manager->pending.isEmpty());
    EXPECT_EQ(finished.count(), 0);
    (void)waiting;
}

TEST_F(PanelTest, PauseOffersContinueOnlyWhenEveryActiveTaskIsPaused)
{
    TransferQueuePanel panel(manager.get());
    hold();
    EXPECT_EQ(panel.pause_button->toolTip(), QString::fromUtf8("Пауза"));
    panel.pause_button->click();
    EXPECT_EQ(manager->active.front()->status, TransferStatus::Paused);
    EXPECT_EQ(panel.pause_button->toolTip(), QString::fromUtf8("Продолжить"));
    EXPECT_TRUE(panel.detail->text().startsWith(QString::fromUtf8("Пауза · ")));
    panel.pause_button->click();
    EXPECT_EQ(manager->active.front()->status, TransferStatus::Running);
    panel.cancel_button->click();
    // The status stays Cancelling until the worker reaches a checkpoint, and the panel hides only
    // after that, hence the wait.
    EXPECT_EQ(manager->active.front()->status, TransferStatus::Cancelling);
    TSM_TRY_VERIFY(panel.isHidden(), 5000);
}

} // namespace
