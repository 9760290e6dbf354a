// The thumbnail feed's hand-over: how much of the grid one population step makes, and how the
// cards it asks for are cut into folder-cache lookups.
#include "browser/decode_bridge.h"
#include "browser/photo_grid.h"
#include "browser/workspace.h"
#include "imaging/decode_cache.h"
#include "imaging/decode_scheduler.h"
#include "shell/constants.h"
#include "shell/settings.h"
#include "tests/support/fixtures.h"

#include <QImage>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <set>

namespace {

// Built into workspace_test, whose main file registers the decode tasks and gives each test
// process a home of its own.

constexpr int WAIT_MS = 60000;
#define WAIT_FOR(condition) ASSERT_TRUE(QTest::qWaitFor([&] { return bool(condition); }, WAIT_MS)) << #condition

constexpr int PHOTOS = 150;

bool all_previews_shown(const tsm::Workspace& workspace)
{
    for (int row = 0; row < workspace.grid->count(); ++row)
        if (workspace.grid->item(row)->data(tsm::PREVIEW_ROLE).value<QImage>().isNull())
            return false;
    return true;
}

// Thumbnail lookups one call submitted: those still pending, and those so quick that their
// completion ran within the call (a future already done completes at once on this thread).
struct Submitted {
    int keys = 0;
    int visible = 0;
    std::set<quint64> lookups;
};

class SubmissionWatch {
public:
    explicit SubmissionWatch(tsm::Workspace& workspace)
        : workspace_(workspace)
    {
        const auto seen = [this](const QVariant& done) {
            const auto completion = done.value<tsm::SchedulerCompletion>();
            if (completion.size != tsm::THUMB_SIZE || !lookups_.insert(completion.ticket.id).second)
                return;
            keys_ += int(completion.media.size());
            visible_ += completion.visible_priority ? int(completion.media.size()) : 0;
        };
        connection_ = QObject::connect(workspace.bridge, &tsm::DecodeBridge::schedulerFinished, seen);
    }
    ~SubmissionWatch() { QObject::disconnect(connection_); }

    Submitted submitted() const
    {
        Submitted result { keys_, visible_, lookups_ };
        const tsm::DecodeScheduler& scheduler = *workspace_.scheduler;
        for (const auto& [key, ticket] : scheduler.pending) {
            if (key.size != tsm::THUMB_SIZE || lookups_.contains(ticket.id))
                continue;
            ++result.keys;
            result.visible += scheduler.visible_thumb_pending.contains(key) ? 1 : 0;
            result.lookups.insert(ticket.id);
        }
        return result;
    }

private:
    tsm::Workspace& workspace_;
    QMetaObject::Connection connection_;
    int keys_ = 0;
    int visible_ = 0;
    std::set<quint64> lookups_;
};

class WorkspaceFeedTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        tsm::application_settings()->clear();
        QImage image(64, 48, QImage::Format_RGB888);
        for (int i = 0; i < PHOTOS; ++i) {
            image.fill(QColor::fromHsv(i * 7 % 360, 200, 200));
            ASSERT_TRUE(image.save(folder.filePath(QStringLiteral("IMG_%1.jpg").arg(i, 4, 10, QLatin1Char('0'))), "JPEG"));
        }
        // Every card in the folder cache, then a grid of small cards on a large tab: the screen
        // holds more cards than one pump step makes.
        workspace = std::make_unique<tsm::Workspace>(folder.path());
        workspace->resize(1900, 1000);
        workspace->show();
        workspace->set_workspace_active(true);
        workspace->grid->set_card_size(0);
        // The first card is current: its larger picture, which pauses the feed, is done too.
        WAIT_FOR(workspace->cache_ready && workspace->grid->count() == PHOTOS && all_previews_shown(*workspace)
                 && !workspace->grid_full_request_timer->isActive() && !workspace->pending_grid_full_request
                 && !workspace->pending_full_request && workspace->scheduler->pending.empty());
        workspace->_flush_folder_cache(true); // the decoded cards are in the folder cache
    }

    // The grid rebuilt with nothing in RAM: every card has to be looked up again. No event is
    // processed afterwards, so nothing submitted can complete before the test looks.
    void rebuild_without_ram_thumbnails()
    {
        workspace->_suspend_thumbnail_work();
        workspace->timers.populate_timer->stop();
        workspace->decode_cache->clear();
        workspace->_apply_view();
        workspace->timers.visible_thumb_timer->stop();
    }

    QTemporaryDir folder;
    std::unique_ptr<tsm::Workspace> workspace;
};

TEST_F(WorkspaceFeedTest, TheFirstStepMakesEveryCardOnScreenAndTheyGoToEveryLookupThread)
{
    rebuild_without_ram_thumbnails();
    const int screen = workspace->grid->cards_on_screen();
    ASSERT_GT(screen, tsm::POPULATE_BATCH);
    ASSERT_LT(screen, PHOTOS);
    EXPECT_EQ(workspace->grid->count(), screen);

    const SubmissionWatch watch(*workspace);
    workspace->_prioritize_visible_thumbs();
    const Submitted flight = watch.submitted();
    EXPECT_EQ(flight.keys, tsm::MAX_VISIBLE_THUMB_PENDING);
    EXPECT_EQ(flight.visible, flight.keys);
    EXPECT_EQ(int(flight.lookups.size()), tsm::VISIBLE_THUMB_LOOKUP_WORKERS);

    WAIT_FOR(workspace->grid->count() == PHOTOS && all_previews_shown(*workspace));
}

TEST_F(WorkspaceFeedTest, TheSweepSplitsItsBatchOverTheBackgroundLookupThreads)
{
    rebuild_without_ram_thumbnails();
    const SubmissionWatch watch(*workspace);
    workspace->_submit_next_thumbs();
    const Submitted flight = watch.submitted();
    EXPECT_EQ(flight.keys, tsm::MAX_PENDING_THUMBS);
    EXPECT_EQ(flight.visible, 0);
    EXPECT_EQ(int(flight.lookups.size()), tsm::BACKGROUND_THUMB_LOOKUP_WORKERS);
    WAIT_FOR(workspace->grid->count() == PHOTOS && all_previews_shown(*workspace));
}

} // namespace
