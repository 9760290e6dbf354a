// The tab's full view over a real folder: decodes run in the pools' worker processes, the page
// shows what arrives, Right and Left walk the view without wrapping, and Esc returns to the card.
#include "browser/photo_grid.h"
#include "browser/workspace.h"
#include "imaging/cache.h"
#include "imaging/decode_scheduler.h"
#include "imaging/imaging_tasks.h"
#include "imaging/metadata_pipeline.h"
#include "shell/constants.h"
#include "shell/settings.h"
#include "tests/support/fixtures.h"
#include "viewer/full_decode_policy.h"
#include "viewer/full_image_view.h"
#include "viewer/full_view.h"

#include <QApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QSettings>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <chrono>
#include <set>

namespace {

// Registration runs during static initialisation, before main, and the comma expression turns the
// two calls into a value that can initialise a constant. A process started from this binary
// therefore knows both kinds of pool task before any of its tests or workers begin.
const bool decode_tasks_registered
    = (tsm::register_imaging_pool_tasks(), tsm::register_metadata_pool_tasks(), true);

::testing::Environment* const isolated_home
    = ::testing::AddGlobalTestEnvironment(new tsm::test::IsolatedHome(QStringLiteral("tsm-full-view-tab-test")));

constexpr int WAIT_MS = 30000;
// ASSERT_TRUE returns from the function it stands in, so this works only where the return type is
// void, as in a test body. The wait keeps the event loop running, which lets queued answers
// arrive, and a timeout prints the text of the condition.
#define WAIT_FOR(condition) ASSERT_TRUE(QTest::qWaitFor([&] { return bool(condition); }, WAIT_MS)) << #condition

class WorkspaceFullViewTest : public ::testing::Test {
protected:
    // Settings outlast a single test in this process, so they are cleared before each one.
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        tsm::application_settings()->clear();
    }

    // Zero padding keeps name order equal to index order: index 2 gives IMG_0002.jpg.
    QString photo(int index) const
    {
        return folder.filePath(QStringLiteral("IMG_%1.jpg").arg(index, 4, 10, QLatin1Char('0')));
    }

    void photos(int count, QSize size = QSize(1200, 800))
    {
        for (int i = 0; i < count; ++i) {
            QImage image(size, QImage::Format_RGB888);
            // Hues are 30 degrees apart, so twelve photos differ in colour and index 12 would
            // repeat the hue of index 0.
            image.fill(QColor::fromHsv(i * 30 % 360, 200, 200));
            ASSERT_TRUE(image.save(photo(i), "JPEG"));
        }
    }

    // Modification times one second apart in index order: the view sorts by capture time.
    void stamp_in_order(int count)
    {
        // Starting an hour back keeps the stamps in the past for any count used here.
        const QDateTime base = QDateTime::currentDateTime().addSecs(-3600);
        for (int i = 0; i < count; ++i) {
            QFile file(photo(i));
            // ReadWrite opens the photo without truncating it; WriteOnly would empty the file
            // before its time is set.
            ASSERT_TRUE(file.open(QIODevice::ReadWrite));
            ASSERT_TRUE(file.setFileTime(base.addSecs(i), QFileDevice::FileModificationTime));
        }
    }

    // The caller owns the tab. It is a local of the test body, so it is destroyed before the
    // fixture removes the folder under it.
    std::unique_ptr<tsm::Workspace> open()
    {
        auto workspace = std::make_unique<tsm::Workspace>(folder.path());
        workspace->resize(1400, 900);
        workspace->show();
        workspace->set_workspace_active(true);
        return workspace;
    }

    // True only when the view names this path, holds an image and does not flag that image as a
    // fallback. Checking the path alone would pass before the decoded frame arrives.
    static bool shows_fit_frame(const tsm::Workspace& workspace, const QString& path)
    {
        return workspace.full_view->displayed_path() == std::optional<tsm::MediaValue>(path)
            && workspace.full_view->has_image() && !workspace.full_view->is_fallback();
    }

    QTemporaryDir folder;
};

TEST_F(WorkspaceFullViewTest, FOpensTheCurrentCardRightAndLeftStopAtTheEndsEscReturnsToTheCard)
{
    photos(4);
    auto workspace = open();
    WAIT_FOR(workspace->cache_ready && workspace->grid->count() == 4);
    workspace->grid->setFocus();
    workspace->grid->setCurrentRow(2);
    QTest::keyClick(workspace->grid, Qt::Key_F);
    ASSERT_TRUE(workspace->full_view_shown());
    WAIT_FOR(shows_fit_frame(*workspace, photo(2)));
    // The current photo was decoded by the current-photo pool, at a size the screen needs.
    EXPECT_NE(workspace->scheduler->current_decode_executor(), nullptr);
    EXPECT_LE(workspace->full_view->image_view->shown_pixmap().width(), workspace->_full_preview_size());

    QWidget* keys = workspace->full_view;
    // From photo 2 the first press reaches photo 3, the last one, and the second must stay there
    // instead of wrapping to photo 0.
    QTest::keyClick(keys, Qt::Key_Right);
    QTest::keyClick(keys, Qt::Key_Right);
    EXPECT_EQ(workspace->current_path, std::optional<tsm::MediaValue>(photo(3)));
    WAIT_FOR(shows_fit_frame(*workspace, photo(3)));
    // Three of the five presses go from photo 3 to photo 0; the other two must change nothing.
    for (int step = 0; step < 5; ++step)
        QTest::keyClick(keys, Qt::Key_Left);
    EXPECT_EQ(workspace->current_path, std::optional<tsm::MediaValue>(photo(0)));
    // One step leads to photo 1, so the surplus Left presses were not saved up. It also makes the
    // card expected after Esc differ from row 2, where the view was opened.
    QTest::keyClick(keys, Qt::Key_Right);
    EXPECT_EQ(workspace->current_path, std::optional<tsm::MediaValue>(photo(1)));

    QTest::keyClick(keys, Qt::Key_Escape);
    EXPECT_FALSE(workspace->full_view_shown());
    ASSERT_TRUE(workspace->grid->currentItem());
    EXPECT_EQ(workspace->grid->currentRow(), 1);
    // The size is asserted first because first() needs a list that is not empty.
    ASSERT_EQ(workspace->grid->selectedItems().size(), 1);
    EXPECT_EQ(workspace->grid->selectedItems().first(), workspace->grid->item(1));
}

TEST_F(WorkspaceFullViewTest, ADamagedPhotoShowsItsErrorAndRightMovesPastIt)
{
    photos(3);
    QFile original(photo(1));
    ASSERT_TRUE(original.open(QIODevice::ReadOnly));
    const QByteArray head = original.read(600);
    original.close();
    tsm::test::write_file(photo(1), head);  // cut off after its headers
    // Rewriting photo 1 made it the newest file. Stamping puts it back between 0 and 2, so that
    // Right from photo 0 lands on the damaged one.
    stamp_in_order(3);
    auto workspace = open();
    WAIT_FOR(workspace->cache_ready && workspace->grid->count() == 3);
    workspace->open_full(photo(0));
    WAIT_FOR(shows_fit_frame(*workspace, photo(0)));
    QTest::keyClick(workspace->full_view, Qt::Key_Right);
    const auto* error = workspace->full_view->findChild<QLabel*>("fullViewError");
    ASSERT_TRUE(error);
    WAIT_FOR(error->isVisible());
    EXPECT_TRUE(error->text().startsWith(QStringLiteral("IMG_0001.jpg")));
    EXPECT_FALSE(workspace->full_view->has_image());
    QTest::keyClick(workspace->full_view, Qt::Key_Right);
    WAIT_FOR(shows_fit_frame(*workspace, photo(2)));
    EXPECT_FALSE(error->isVisible());
}

TEST_F(WorkspaceFullViewTest, HoldingRightSubmitsNoFitDecodeForThePhotosPassedOver)
{
    photos(12);
    auto workspace = open();
    WAIT_FOR(workspace->cache_ready && workspace->grid->count() == 12);
    // Work left over from opening the folder must finish before the cache is cleared; otherwise a
    // late result could refill it and the pending map would not start empty.
    WAIT_FOR(workspace->scheduler->pending.empty());
    workspace->decode_cache->clear();

    // Key repeat: every open follows the previous one closer than the rapid limit, whatever the
    // machine's load makes of the waits in between.
    const auto repeat = [&] {
        // The time is written as seconds of the steady clock, so the open that follows measures
        // almost no gap since the last navigation.
        workspace->last_navigation_at
            = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
    repeat();
    workspace->open_full(photo(0));
    std::set<QString> fit_requested;
    for (int index = 1; index <= 8; ++index) {
        repeat();
        QTest::keyClick(workspace->full_view, Qt::Key_Right);
        // The press must have left its request waiting before the timer is stopped, and the wait
        // also lets the event loop run, giving a wrongly submitted decode the chance to show up.
        WAIT_FOR(workspace->pending_full_request == std::optional<tsm::MediaValue>(photo(index)));
        // The next press comes before the deferral ends, however slow this machine is today.
        workspace->full_request_timer->stop();
        // Keys up to THUMB_SIZE are thumbnails and may be pending; a larger size means a decode
        // for the full view.
        for (const auto& [key, ticket] : workspace->scheduler->pending)
            if (key.size > tsm::THUMB_SIZE)
                fit_requested.insert(tsm::media_text(key.media));
    }
    EXPECT_TRUE(fit_requested.empty()) << fit_requested.size() << " photos passed over were decoded";
    // Released: the photo where the run stopped gets its frame, then its neighbours are preloaded.
    workspace->full_request_timer->start(tsm::FULL_REQUEST_DELAY_MS);
    WAIT_FOR(shows_fit_frame(*workspace, photo(8)));
    EXPECT_FALSE(workspace->pending_full_request.has_value());
    WAIT_FOR(workspace->scheduler->pending.empty());
    // The run stopped at photo 8, so preloading has to reach seven photos back, to photo 1.
    for (int index = 1; index < 8; ++index)
        EXPECT_TRUE(workspace->decode_cache->sufficient_preview(photo(index), 257)) << index;
}

// Cancelling a queued job runs its completion at once, which takes it out of the pending map.
TEST_F(WorkspaceFullViewTest, PromotingQueuedPreloadsForgetsThemWithoutTouchingStaleEntries)
{
    photos(12, QSize(4000, 3000));
    auto workspace = open();
    WAIT_FOR(workspace->cache_ready && workspace->grid->count() == 12);
    workspace->open_full(photo(0));
    // Ten preloads for five background workers: some wait in the queue.
    const auto queued_fit_keys = [&] {
        // The keys are copied out because promoting a job erases its entry from the pending map,
        // which must not happen while that map is being iterated.
        std::vector<tsm::DecodeKey> keys;
        for (const auto& [key, ticket] : workspace->scheduler->pending)
            if (key.size > tsm::THUMB_SIZE && !(key.media == tsm::MediaValue(photo(0))))
                keys.push_back(key);
        return keys;
    };
    WAIT_FOR(queued_fit_keys().size() >= 8);
    // The list is a snapshot, so a key may already have left the map when its turn comes.
    // Promotion has to cope with that too, and in both cases the key must be absent straight after
    // the call.
    for (const tsm::DecodeKey& key : queued_fit_keys()) {
        workspace->_promote_current_full_task(key.media, key.size);
        EXPECT_FALSE(workspace->scheduler->pending.contains(key));
    }
}

TEST_F(WorkspaceFullViewTest, ZShowsTheOriginalCentredOnTheLargestFaceOfTheFolderCache)
{
    photos(2, QSize(4000, 3000));
    auto workspace = open();
    WAIT_FOR(workspace->cache_ready && workspace->grid->count() == 2);
    const QString faces = QStringLiteral(
        R"([{"bbox":{"x":0.1,"y":0.1,"width":0.05,"height":0.05}},{"bbox":{"x":0.7,"y":0.6,"width":0.2,"height":0.2}}])");
    workspace->folder_cache->store_face_analysis({ { photo(1), faces } });
    // The faces were written straight to the folder cache, so the tab's own details must be read
    // again before the photo is opened.
    workspace->_reload_photo_details();
    WAIT_FOR(workspace->photo_details.value(QFileInfo(photo(1)).fileName()).contains("faces"));
    workspace->open_full(photo(1));
    WAIT_FOR(shows_fit_frame(*workspace, photo(1)));
    QTest::keyClick(workspace->full_view, Qt::Key_Z);
    tsm::FullImageView* view = workspace->full_view->image_view;
    WAIT_FOR(view->zoomed());
    EXPECT_EQ(view->shown_pixmap().size(), QSize(4000, 3000));
    const QPointF centre = view->view_center();
    // The second box is the larger, 0.2 × 0.2 = 0.04 against 0.05 × 0.05 = 0.0025. Its centre is
    // 0.7 + 0.2 / 2 = 0.8 across and 0.6 + 0.2 / 2 = 0.7 down; taking the first box would give
    // 0.125 for both.
    EXPECT_NEAR(centre.x(), 0.8, 1e-6);
    EXPECT_NEAR(centre.y(), 0.7, 1e-6);
    QTest::keyClick(workspace->full_view, Qt::Key_Z);
    EXPECT_FALSE(view->zoom_requested());
}

} // namespace
