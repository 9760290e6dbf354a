// The thumbnail feed's hand-over: how much of the grid one population step makes, and how the
// cards it asks for are cut into folder-cache lookups.
#include "browser/decode_bridge.h"
#include "browser/grid_page.h"
#include "browser/photo_grid.h"
#include "browser/workspace.h"
#include "imaging/decode_cache.h"
#include "imaging/decode_scheduler.h"
#include "shell/constants.h"
#include "shell/settings.h"
#include "tests/support/fixtures.h"

#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QScrollBar>
#include <QScreen>
#include <QSignalSpy>
#include <QComboBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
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

tsm::MediaValue media_of(const QListWidgetItem* item)
{
    return *tsm::media_value(item->data(tsm::MEDIA_ROLE));
}

QImage solid(const QColor& color)
{
    QImage image(64, 48, QImage::Format_RGB888);
    image.fill(color);
    return image;
}

bool shows(const QListWidgetItem* item, const QImage& image)
{
    return item->data(tsm::PREVIEW_ROLE).value<QImage>().cacheKey() == image.cacheKey();
}

TEST_F(WorkspaceFeedTest, CardsArrivingInOneTurnReachTheGridAsOneUpdateAndEachIsRepainted)
{
    tsm::PhotoGrid* grid = workspace->grid;
    ASSERT_GT(grid->cards_on_screen(), 24);
    // Rows 1 to 20 on screen, in one run, and one card far below it.
    std::vector<int> rows;
    for (int row = 1; row <= 20; ++row)
        rows.push_back(row);
    rows.push_back(PHOTOS - 1);
    const QImage red = solid(Qt::red);
    for (int row : rows)
        grid->item(row)->setData(tsm::PREVIEW_ROLE, QVariant());
    QCoreApplication::processEvents();

    QSignalSpy updates(grid->model(), &QAbstractItemModel::dataChanged);
    for (int row : rows)
        emit workspace->bridge->decoded(tsm::DecodedImage { media_of(grid->item(row)), red, red.width(), red.height() },
                               tsm::THUMB_SIZE);
    EXPECT_FALSE(shows(grid->item(1), red)) << "handed over with the others of the turn, not one by one";
    WAIT_FOR(!workspace->feed.arriving_previews_posted);
    for (int row : rows)
        EXPECT_TRUE(shows(grid->item(row), red)) << "row " << row;
    ASSERT_EQ(updates.size(), 2) << "one update per run of neighbouring rows";
    EXPECT_EQ(updates[0][0].value<QModelIndex>().row(), 1);
    EXPECT_EQ(updates[0][1].value<QModelIndex>().row(), 20);
    EXPECT_EQ(updates[1][0].value<QModelIndex>().row(), PHOTOS - 1);

    // Every arriving card on screen is painted with its new preview.
    QWidget* window = workspace->window();
    bool all_red = false;
    const auto painted_red = [&] {
        const QImage shot = window->screen()->grabWindow(window->winId()).toImage();
        for (int row = 1; row <= 20; ++row) {
            const QPoint centre = grid->viewport()->mapTo(window, grid->visualItemRect(grid->item(row)).center());
            if (QColor(shot.pixel(centre)) != QColor(Qt::red))
                return false;
        }
        return true;
    };
    WAIT_FOR((all_red = painted_red()));
}

TEST_F(WorkspaceFeedTest, ACardArrivingAroundAViewRebuildReachesItsNewCard)
{
    tsm::PhotoGrid* grid = workspace->grid;
    // Far down now, on the first screen after the rebuild.
    const tsm::MediaValue media = media_of(grid->item(PHOTOS - 4));
    const QImage red = solid(Qt::red);
    emit workspace->bridge->decoded(tsm::DecodedImage { media, red, red.width(), red.height() }, tsm::THUMB_SIZE);
    // Before the hand-over the grid is rebuilt in the other order, and the RAM copy is gone:
    // only the arrival can give the new card its preview.
    workspace->decode_cache->clear();
    workspace->sort_combo->setCurrentIndex(workspace->sort_combo->findData(QStringLiteral("name_desc")));
    ASSERT_EQ(media_of(grid->item(3)), media);
    WAIT_FOR(!workspace->feed.arriving_previews_posted);
    EXPECT_TRUE(shows(grid->item(3), red));
    WAIT_FOR(grid->count() == PHOTOS);
    int red_cards = 0;
    for (int row = 0; row < grid->count(); ++row)
        if (shows(grid->item(row), red)) {
            ++red_cards;
            EXPECT_EQ(media_of(grid->item(row)), media);
        }
    EXPECT_EQ(red_cards, 1);
}

// The card's picture has the hue its photo was made with (hue i * 7 for IMG_i).
bool shows_own_picture(const QListWidgetItem* item)
{
    const QImage preview = item->data(tsm::PREVIEW_ROLE).value<QImage>();
    const QString name = QFileInfo(tsm::media_file_path(media_of(item))).completeBaseName();
    bool parsed = false;
    const int index = name.mid(4).toInt(&parsed);
    if (preview.isNull() || !parsed)
        return false;
    const int hue = preview.pixelColor(preview.width() / 2, preview.height() / 2).hsvHue();
    const int distance = std::abs(hue - index * 7 % 360);
    return std::min(distance, 360 - distance) <= 6;
}

// While the current photo's fit-size frame is decoded, the feed sends nothing; once it has
// arrived, the feed goes on and every card ends with its own picture, the screen's first.
TEST_F(WorkspaceFeedTest, TheFeedWaitsForTheCurrentPhotosFitFrameThenEveryCardGetsItsOwnPicture)
{
    tsm::PhotoGrid* grid = workspace->grid;
    rebuild_without_ram_thumbnails();
    const int screen = grid->cards_on_screen();
    const tsm::MediaValue current = media_of(grid->item(0));
    workspace->current_path = current;
    // The grid pre-decode as the scheduler records it once sent, while its worker decodes.
    workspace->grid_full_request_timer->stop();
    workspace->pending_grid_full_request.reset();
    const tsm::DecodeKey fit { current, workspace->_full_preview_size(current) };
    tsm::Promise<QVariant> running;
    workspace->scheduler->pending[fit] = tsm::DecodeTicket { 1u << 30, running.future() };
    workspace->scheduler->foreground_full_futures[fit] = workspace->scheduler->pending[fit];

    // The screen's pass and the feed's ticks, driven by hand: no event runs meanwhile.
    const SubmissionWatch watch(*workspace);
    workspace->_prioritize_visible_thumbs();
    ASSERT_FALSE(workspace->feed.thumb_priority.empty());
    ASSERT_TRUE(workspace->timers.thumb_timer->isActive());
    for (int tick = 0; tick < 5; ++tick)
        workspace->_submit_next_thumbs();
    EXPECT_EQ(watch.submitted().keys, 0);

    // The frame arrives: the scheduler forgets the decode and routes the frame.
    workspace->scheduler->foreground_full_futures.erase(fit);
    workspace->scheduler->pending.erase(fit);
    QImage frame(fit.size, fit.size * 3 / 4, QImage::Format_RGB888);
    frame.fill(Qt::gray);
    workspace->timers.thumb_timer->stop();
    emit workspace->bridge->decoded(tsm::DecodedImage { current, frame, frame.width(), frame.height() }, fit.size);
    EXPECT_TRUE(workspace->timers.thumb_timer->isActive());
    // Lookups are numbered as they are sent. The screen's cards must be sent first, whatever
    // order the lookup threads finish them in.
    std::map<QString, quint64> sent_as;
    const auto connection = QObject::connect(workspace->bridge, &tsm::DecodeBridge::schedulerFinished,
        [&](const QVariant& done) {
            const auto completion = done.value<tsm::SchedulerCompletion>();
            if (completion.size != tsm::THUMB_SIZE)
                return;
            for (const tsm::MediaValue& media : completion.media)
                if (const QString* path = std::get_if<QString>(&media))
                    sent_as.emplace(*path, completion.ticket.id);
        });
    workspace->timers.populate_timer->start();
    WAIT_FOR(grid->count() == PHOTOS && all_previews_shown(*workspace));
    QObject::disconnect(connection);
    EXPECT_GT(watch.submitted().keys, 0);
    quint64 last_on_screen = 0;
    quint64 first_below = std::numeric_limits<quint64>::max();
    for (int row = 0; row < PHOTOS; ++row) {
        EXPECT_TRUE(shows_own_picture(grid->item(row))) << "row " << row;
        const auto sent = sent_as.find(std::get<QString>(media_of(grid->item(row))));
        ASSERT_NE(sent, sent_as.end()) << "row " << row;
        if (row < screen)
            last_on_screen = std::max(last_on_screen, sent->second);
        else
            first_below = std::min(first_below, sent->second);
    }
    // One lookup may hold the screen's last cards and the first below it.
    EXPECT_LE(last_on_screen, first_below);
    running.set_result(QVariant());
}

// A folder several screens long, every card in RAM: the grid's fill alone is watched. Each step is
// driven by hand, with the layout the event loop would make between two steps.
class WorkspacePopulationTest : public ::testing::Test {
protected:
    static constexpr int MANY = 520;

    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        tsm::application_settings()->clear();
        QImage image(32, 24, QImage::Format_RGB888);
        image.fill(Qt::darkCyan);
        const QString first = folder.filePath(QStringLiteral("IMG_0000.jpg"));
        ASSERT_TRUE(image.save(first, "JPEG"));
        for (int i = 1; i < MANY; ++i)
            ASSERT_TRUE(QFile::copy(first, folder.filePath(QStringLiteral("IMG_%1.jpg").arg(i, 4, 10, QLatin1Char('0')))));
        workspace = std::make_unique<tsm::Workspace>(folder.path());
        workspace->resize(1900, 1000);
        workspace->show();
        workspace->set_workspace_active(true);
        workspace->grid->set_card_size(0);
        WAIT_FOR(workspace->cache_ready && workspace->grid->count() == MANY && all_previews_shown(*workspace)
                 && !workspace->grid_full_request_timer->isActive() && !workspace->pending_grid_full_request
                 && !workspace->pending_full_request && workspace->scheduler->pending.empty());
    }

    // The folder opened again as on a first visit (no saved place), its cards from the folder
    // cache. The pump stops once the cache has loaded, after the step that fills the screen: the
    // test runs each further step, once the cards on screen have their pictures.
    void refill_by_hand()
    {
        workspace->_flush_folder_cache(true);
        workspace->load_directory(elsewhere.path());
        WAIT_FOR(workspace->cache_ready && !workspace->folder.directory_scan_pending);
        workspace->settings->remove(QStringLiteral("folder_settings"));
        const QMetaObject::Connection stop = QObject::connect(
            workspace->bridge, &tsm::DecodeBridge::cacheLoaded, workspace.get(),
            [this] { workspace->timers.populate_timer->stop(); });
        workspace->load_directory(folder.path());
        WAIT_FOR(workspace->cache_ready);
        QObject::disconnect(stop);
        WAIT_FOR(workspace->feed.thumb_priority.empty() && workspace->scheduler->visible_thumb_pending.empty());
        ASSERT_FALSE(workspace->timers.populate_timer->isActive());
        ASSERT_FALSE(workspace->view_context.restoring_folder_grid_context);
        settle();
    }

    void settle()
    {
        QCoreApplication::processEvents();
        workspace->grid->doItemsLayout();
    }

    // One step of the pump; the number of cards it made.
    int step()
    {
        const int before = workspace->grid->count();
        workspace->_populate_next_items();
        const int made = workspace->grid->count() - before;
        settle();
        return made;
    }

    int interval() const { return workspace->timers.populate_timer->interval(); }

    // The lookups the last step's cards started have come back: on a slow machine they can still
    // be out when the next step looks, and that step then rightly keeps the pace.
    void wait_until_the_screen_waits_for_nothing()
    {
        WAIT_FOR(workspace->feed.thumb_priority.empty() && workspace->scheduler->visible_thumb_pending.empty());
    }

    // The grid shows the view's list, card for card.
    void expect_grid_in_view_order()
    {
        ASSERT_EQ(workspace->grid->count(), int(workspace->view.paths.size()));
        for (int row = 0; row < workspace->grid->count(); ++row)
            ASSERT_EQ(media_of(workspace->grid->item(row)), workspace->view.paths[size_t(row)]) << "row " << row;
    }

    // Steps of 48 until the cards being made fall below the screen.
    void fill_to_below_screen()
    {
        while (!workspace->_populated_tail_below_screen()) {
            ASSERT_LT(workspace->grid->count(), MANY);
            ASSERT_EQ(step(), tsm::POPULATE_BATCH);
            ASSERT_EQ(interval(), tsm::WORK_PUMP_INTERVAL_MS);
        }
    }

    QTemporaryDir folder;
    QTemporaryDir elsewhere;
    std::unique_ptr<tsm::Workspace> workspace;
};

TEST_F(WorkspacePopulationTest, TheScreenComesFirstThenStepsOf48ThenTheRestBackToBackInOrder)
{
    ASSERT_NO_FATAL_FAILURE(refill_by_hand());
    const int screen = workspace->grid->cards_on_screen();
    ASSERT_GT(screen, tsm::POPULATE_BATCH);
    ASSERT_LT(screen * 3, MANY);
    EXPECT_EQ(workspace->grid->count(), screen);
    // The step after the screen may still show its cards on the last, partly covered row.
    EXPECT_EQ(step(), tsm::POPULATE_BATCH);
    EXPECT_EQ(interval(), tsm::WORK_PUMP_INTERVAL_MS);
    ASSERT_NO_FATAL_FAILURE(fill_to_below_screen());
    // Below the screen: at least a whole step each time, and the next one without waiting.
    while (workspace->grid->count() < MANY) {
        const int before = workspace->grid->count();
        ASSERT_NO_FATAL_FAILURE(wait_until_the_screen_waits_for_nothing());
        ASSERT_GE(step(), std::min(tsm::POPULATE_BATCH, MANY - before));
        if (workspace->grid->count() < MANY)
            EXPECT_EQ(interval(), 0);
    }
    EXPECT_EQ(workspace->feed.populate_index, MANY);
    expect_grid_in_view_order();
    EXPECT_EQ(int(workspace->items_by_path.size()), MANY);
}

TEST_F(WorkspacePopulationTest, WhileTheScreenWaitsForItsPicturesTheFillKeepsItsPace)
{
    ASSERT_NO_FATAL_FAILURE(refill_by_hand());
    step();
    ASSERT_NO_FATAL_FAILURE(fill_to_below_screen());
    // A card on screen still being looked up: the fill leaves the GUI thread to it.
    const tsm::MediaValue shown = media_of(workspace->grid->item(0));
    workspace->scheduler->visible_thumb_pending.insert(tsm::DecodeKey { shown, tsm::THUMB_SIZE });
    EXPECT_EQ(step(), tsm::POPULATE_BATCH);
    EXPECT_EQ(interval(), tsm::WORK_PUMP_INTERVAL_MS);
    workspace->scheduler->visible_thumb_pending.erase(tsm::DecodeKey { shown, tsm::THUMB_SIZE });
    ASSERT_NO_FATAL_FAILURE(wait_until_the_screen_waits_for_nothing());
    EXPECT_GE(step(), tsm::POPULATE_BATCH);
    EXPECT_EQ(interval(), 0);
}

TEST_F(WorkspacePopulationTest, AScrollDuringTheFastFillIsKeptAndItsEndFillsAtThePace)
{
    ASSERT_NO_FATAL_FAILURE(refill_by_hand());
    step();
    ASSERT_NO_FATAL_FAILURE(fill_to_below_screen());
    // The user scrolls to the end of what is made: the cards coming next can be on screen.
    QScrollBar* bar = workspace->grid->verticalScrollBar();
    bar->setValue(bar->maximum());
    const int scrolled = bar->value();
    ASSERT_GT(scrolled, 0);
    EXPECT_EQ(step(), tsm::POPULATE_BATCH);
    EXPECT_EQ(interval(), tsm::WORK_PUMP_INTERVAL_MS);
    EXPECT_EQ(bar->value(), scrolled);

    // Back in the middle, the pump finishes on its own; the place the user chose stays.
    bar->setValue(scrolled / 2);
    const int middle = bar->value();
    const QModelIndex top = workspace->grid->indexAt(QPoint(5, 5));
    workspace->timers.populate_timer->start();
    WAIT_FOR(workspace->grid->count() == MANY && !workspace->timers.populate_timer->isActive());
    // The restore steps posted by the last step: the first card becomes current, where it is.
    WAIT_FOR(!workspace->view_context.pending_folder_grid_restore);
    EXPECT_EQ(workspace->grid->currentRow(), 0);
    EXPECT_EQ(bar->value(), middle);
    EXPECT_EQ(workspace->grid->indexAt(QPoint(5, 5)), top);
    expect_grid_in_view_order();
}

TEST_F(WorkspacePopulationTest, AFilterChangedDuringTheFastFillStartsAFillOfTheNewView)
{
    ASSERT_NO_FATAL_FAILURE(refill_by_hand());
    step();
    ASSERT_NO_FATAL_FAILURE(fill_to_below_screen());
    ASSERT_LT(workspace->grid->count(), MANY);
    workspace->timers.populate_timer->start();
    // The photos whose name holds "01": about a fifth of the folder.
    workspace->search_edit->setText(QStringLiteral("01"));
    const int wanted = int(workspace->view.paths.size());
    ASSERT_GT(wanted, 0);
    ASSERT_LT(wanted, MANY);
    WAIT_FOR(!workspace->timers.populate_timer->isActive());
    expect_grid_in_view_order();
    for (const tsm::MediaValue& media : workspace->view.paths)
        EXPECT_TRUE(tsm::media_name(media).contains(QStringLiteral("01"))) << qPrintable(tsm::media_name(media));
}

TEST_F(WorkspacePopulationTest, ATabClosedDuringTheFastFillMakesNoMoreCards)
{
    ASSERT_NO_FATAL_FAILURE(refill_by_hand());
    step();
    ASSERT_NO_FATAL_FAILURE(fill_to_below_screen());
    ASSERT_LT(workspace->grid->count(), MANY);
    workspace->timers.populate_timer->start();
    const int made = workspace->grid->count();
    workspace->begin_shutdown();
    EXPECT_FALSE(workspace->timers.populate_timer->isActive());
    workspace->_populate_next_items();  // a tick already on its way
    for (int turn = 0; turn < 20; ++turn)
        QCoreApplication::processEvents();
    EXPECT_EQ(workspace->grid->count(), made);
    EXPECT_FALSE(workspace->timers.populate_timer->isActive());
}

} // namespace
