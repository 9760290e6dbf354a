/*
 * Opens real folder tabs on temporary folders and checks what they show, what they store and what
 * they let go of. A typical case writes small JPEG files, opens a tab, turns the event loop until
 * the cache is ready and the cards have their previews, and then looks at the tab's own state. The
 * tabs share the application settings and the cache on disk, so the settings are cleared before
 * each case and a cache is examined only after background work has ended. Further cases cover
 * saved grid order, selection and orientation, camera and face filters, sidecar states and the
 * sweep of old caches.
 */
#include "browser/decode_bridge.h"
#include "browser/grid_page.h"
#include "browser/photo_grid.h"
#include "browser/workspace.h"
#include "browser/workspace_state.h"
#include "imaging/cache.h"
#include "imaging/codecs.h"
#include "imaging/decode_scheduler.h"
#include "imaging/imaging_tasks.h"
#include "shell/constants.h"
#include "shell/settings.h"
#include "shell/task_lifecycle.h"
#include "tests/support/fixtures.h"

#include <QComboBox>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QScrollBar>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <gtest/gtest.h>

namespace {

// This binary is also the decode workers' executable.
const bool decode_tasks_registered = (tsm::register_imaging_pool_tasks(), true);

// Each test process gets a home of its own: CTest runs the cases side by side and they clear the
// settings.
::testing::Environment* const isolated_home
    = ::testing::AddGlobalTestEnvironment(new tsm::test::IsolatedHome(QStringLiteral("tsm-workspace-test")));

constexpr int WAIT_MS = 30000;
// A macro and not a function, because the assertion has to return from the test that uses it,
// which is possible only where the return type is void. The condition is evaluated again and again
// while events are processed, so it must have no side effects; its text is printed on a timeout.
#define WAIT_FOR(condition) ASSERT_TRUE(QTest::qWaitFor([&] { return bool(condition); }, WAIT_MS)) << #condition

// A failed assertion in here ends only this helper. The test is marked as failed but goes on
// without the file.
void write_jpeg(const QString& path, int width, int height, QColor color)
{
    QImage image(width, height, QImage::Format_RGB888);
    image.fill(color);
    ASSERT_TRUE(image.save(path, "JPEG"));
}

QStringList grid_names(const tsm::Workspace& workspace)
{
    QStringList names;
    for (int row = 0; row < workspace.grid->count(); ++row)
        names.append(workspace.grid->item(row)->text());
    return names;
}

// Processes this test process has started and that still run.
int live_children()
{
    int count = 0;
    // Linux lists children under the thread that started them, so the lists of all threads have to
    // be added up; that of the main thread alone could miss workers started from a pool.
    for (const QString& task : QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile children("/proc/self/task/" + task + "/children");
        // A thread may end between the listing and this line; its file then does not open and it
        // simply adds nothing.
        if (children.open(QIODevice::ReadOnly))
            count += int(QString::fromLatin1(children.readAll()).split(' ', Qt::SkipEmptyParts).size());
    }
    return count;
}

// Folder cards are passed over, as they carry no photo preview. An empty grid gives true, so a
// caller that expects cards has to check their number as well.
bool all_previews_shown(const tsm::Workspace& workspace)
{
    for (int row = 0; row < workspace.grid->count(); ++row) {
        const QListWidgetItem* item = workspace.grid->item(row);
        if (!item->data(tsm::DIRECTORY_ROLE).toBool() && item->data(tsm::PREVIEW_ROLE).value<QImage>().isNull())
            return false;
    }
    return true;
}

class WorkspaceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        // Settings outlive a tab, so the last folder, an orientation or a thumbnail size left by
        // one case would otherwise decide how the next one opens.
        tsm::application_settings()->clear();
    }

    // The tab is shown and made active because a hidden one stops its pumps and would not fetch
    // thumbnails. The caller owns it, and as a local of the test it is destroyed before the
    // fixture's temporary folder.
    std::unique_ptr<tsm::Workspace> open(const QString& path)
    {
        auto workspace = std::make_unique<tsm::Workspace>(path);
        workspace->resize(1200, 800);
        workspace->show();
        workspace->set_workspace_active(true);
        return workspace;
    }

    // Names are padded to four digits, so that the order by name is also the order of creation.
    // The hue moves by 30 degrees a photo: photo 1 has 30, photo 11 has 330, and photo 12 starts
    // again at 0.
    QString photos(int count)
    {
        for (int i = 0; i < count; ++i)
            write_jpeg(folder.filePath(QStringLiteral("IMG_%1.jpg").arg(i, 4, 10, QLatin1Char('0'))), 640, 480,
                       QColor::fromHsv(i * 30 % 360, 200, 200));
        return folder.path();
    }

    QTemporaryDir folder;
};

TEST_F(WorkspaceTest, OpensAFolderWithFoldersFirstAndEveryThumbnail)
{
    photos(5);
    QDir(folder.path()).mkdir("b_sub");
    QDir(folder.path()).mkdir("A_sub");
    QDir(folder.path()).mkdir(".hidden");
    tsm::test::write_file(folder.filePath("notes.txt"), "text");

    auto workspace = open(folder.path());
    // Five photos and two folders make seven cards; the hidden folder and the text file must not
    // be among them.
    WAIT_FOR(workspace->cache_ready && workspace->grid->count() == 7);
    EXPECT_EQ(grid_names(*workspace),
              (QStringList { "A_sub", "b_sub", "IMG_0000.jpg", "IMG_0001.jpg", "IMG_0002.jpg", "IMG_0003.jpg",
                             "IMG_0004.jpg" }));
    WAIT_FOR(all_previews_shown(*workspace));
    EXPECT_TRUE(workspace->grid->item(0)->data(tsm::DIRECTORY_ROLE).toBool());
    EXPECT_EQ(workspace->windowTitle(), QFileInfo(folder.path()).fileName());
    EXPECT_EQ(tsm::application_settings()->value("last_directory").toString(), folder.path());
    // The status counts photos only, so it says 5 although the grid has 7 cards.
    EXPECT_EQ(workspace->status_text(), "-/5");
}

// A new tab without a folder shows the last folder; the disk is asked by its scan, not before, so
// a last folder that is gone gives way to the home folder only then.
TEST_F(WorkspaceTest, ATabWithoutAFolderOpensTheLastOneOrHomeWhenItIsGone)
{
    photos(2);
    // The process has a home of its own, and the fallback can be shown only if that folder exists.
    ASSERT_TRUE(QDir().mkpath(QDir::homePath()));
    const QString gone = folder.filePath("gone");
    const std::vector<std::pair<QString, QString>> cases { { folder.path(), folder.path() }, { gone, QDir::homePath() } };
    for (const auto& [last, shown] : cases) {
        SCOPED_TRACE(last.toStdString());
        tsm::application_settings()->setValue("last_directory", last);
        auto workspace = std::make_unique<tsm::Workspace>(std::nullopt);
        // Before the event loop turns, even the missing folder is still the current one; nothing
        // has looked at the disk yet.
        EXPECT_EQ(workspace->current_dir, last);
        WAIT_FOR(workspace->folder.folder_context_active && workspace->current_dir == shown);
        EXPECT_FALSE(workspace->folder_known_missing());
    }
}

TEST_F(WorkspaceTest, ASecondOpenTakesThumbnailsFromTheFolderCacheWithoutWorkers)
{
    photos(6);
    {
        auto first = open(folder.path());
        WAIT_FOR(first->cache_ready && first->grid->count() == 6 && all_previews_shown(*first));
        // The first tab is shut down and destroyed before the second opens, so the second can take
        // its thumbnails only from what was stored on disk.
        first->begin_shutdown();
    }
    auto second = open(folder.path());
    WAIT_FOR(second->cache_ready && second->grid->count() == 6 && all_previews_shown(*second));
    // The decode pools are created on demand; both still being null after every card has its
    // preview shows that no photo had to be decoded again.
    EXPECT_EQ(second->scheduler->background_decode_executor(), nullptr);
    EXPECT_EQ(second->scheduler->visible_thumb_decode_executor(), nullptr);
    EXPECT_FALSE(second->status_progress->isVisible());
}

TEST_F(WorkspaceTest, AFolderWhoseCacheCannotOpenStillShowsItsThumbnailsAndSaysSoOnce)
{
    photos(3);
    // A file where the cache folder should be: no database can be created under it.
    const QString root = tsm::cache_root();
    // The root may already exist as a folder from earlier use, and a file of that name can be
    // written only once it is gone. Its parent has to exist as well.
    QDir(root).removeRecursively();
    QDir().mkpath(QFileInfo(root).absolutePath());
    tsm::test::write_file(root, "not a folder");

    auto workspace = open(folder.path());
    // The toast lives for 1.8 s: counted as soon as the scratch cache takes over, however busy
    // the machine is.
    WAIT_FOR(workspace->folder.scratch_cache_root);
    const auto toasts = workspace->findChildren<QLabel*>("viewerToast");
    EXPECT_EQ(toasts.size(), 1);
    WAIT_FOR(workspace->cache_ready && workspace->grid->count() == 3);
    WAIT_FOR(all_previews_shown(*workspace));
    // Copied now, since the tab and the object that knows the path are gone by the time the path
    // is checked.
    const QString scratch = workspace->folder.scratch_cache_root->path();
    workspace->begin_shutdown();
    workspace.reset();
    QFile::remove(root);
    // Background work may outlive the tab, so the scratch folder can be expected to be gone only
    // after the retired executors have finished.
    tsm::wait_for_retired_executors();
    EXPECT_FALSE(QFileInfo::exists(scratch));
}

TEST_F(WorkspaceTest, ALaterFolderLoadDropsEveryResultOfTheEarlierOne)
{
    photos(4);
    QTemporaryDir other;
    write_jpeg(other.filePath("only.jpg"), 320, 200, Qt::red);

    auto workspace = open(folder.path());
    // No event loop has run since the tab was opened, so the first folder's load is still under
    // way when the second one replaces it.
    workspace->load_directory(other.path());
    WAIT_FOR(workspace->cache_ready && workspace->grid->count() == 1);
    // Nothing signals that a result was thrown away, so the test allows some time in which a late
    // one could still add its cards.
    QTest::qWait(300);
    EXPECT_EQ(grid_names(*workspace), QStringList { "only.jpg" });
    // One generation for the opening and one for the second load.
    EXPECT_EQ(workspace->directory_generation, 2);
    EXPECT_EQ(workspace->folder_cache->folder(), other.path());
}

TEST_F(WorkspaceTest, FoldersWithoutFilesAndMissingFoldersAreReadyAtOnceWithoutCache)
{
    QDir(folder.path()).mkdir("one");
    auto workspace = open(folder.path());
    WAIT_FOR(workspace->cache_ready && workspace->grid->count() == 1);
    // A cache is kept for photos only: the subfolder has a card but needs no database.
    EXPECT_EQ(workspace->folder_cache, nullptr);
    EXPECT_TRUE(workspace->scheduler->pending.empty());

    workspace->load_directory(folder.filePath("missing"));
    // The scan flag is part of the condition so that the checks wait for the disk's answer about
    // this folder and do not pass on what the previous one left.
    WAIT_FOR(workspace->cache_ready && !workspace->folder.directory_scan_pending);
    EXPECT_EQ(workspace->grid->count(), 0);
    EXPECT_EQ(workspace->folder_cache, nullptr);
}

TEST_F(WorkspaceTest, AHiddenTabStopsItsPumpsAndLetsItsDecodeWorkersGo)
{
    photos(40);
    auto workspace = open(folder.path());
    // Which of the two pools starts first depends on which cards are visible, so either will do as
    // the sign that decoding has begun.
    WAIT_FOR(workspace->scheduler->background_decode_executor() != nullptr
                                 || workspace->scheduler->visible_thumb_decode_executor() != nullptr);
    workspace->set_workspace_active(false);
    // No event loop runs between the deactivation and these checks, so the timers, pools and queue
    // have to be let go within the call itself.
    EXPECT_FALSE(workspace->timers.thumb_timer->isActive());
    EXPECT_FALSE(workspace->timers.populate_timer->isActive());
    EXPECT_EQ(workspace->scheduler->background_decode_executor(), nullptr);
    EXPECT_EQ(workspace->scheduler->visible_thumb_decode_executor(), nullptr);
    EXPECT_TRUE(workspace->scheduler->pending.empty());

    workspace->set_workspace_active(true);
    // The queue was emptied while hidden, so the tab has to ask again for whatever was still
    // missing until all 40 cards are complete.
    WAIT_FOR(workspace->grid->count() == 40 && all_previews_shown(*workspace));
}

TEST_F(WorkspaceTest, ReloadingTheShownFolderKeepsTheDecodePoolsAndSwitchingLetsThemGo)
{
    photos(12);
    auto workspace = open(folder.path());
    WAIT_FOR(workspace->grid->count() == 12 && all_previews_shown(*workspace));
    const auto pool = workspace->scheduler->visible_thumb_decode_executor();
    ASSERT_NE(pool, nullptr);
    workspace->load_directory(folder.path());
    EXPECT_EQ(workspace->scheduler->visible_thumb_decode_executor(), pool);
    // A reload keeps the workers but not their queue: requests made for the earlier load are
    // dropped in both cases.
    EXPECT_TRUE(workspace->scheduler->pending.empty());
    QTemporaryDir other;
    workspace->load_directory(other.path());
    EXPECT_EQ(workspace->scheduler->visible_thumb_decode_executor(), nullptr);
}

TEST_F(WorkspaceTest, AFrameThatArrivedWhileHiddenReachesItsCardOnReturn)
{
    photos(3);
    auto workspace = open(folder.path());
    WAIT_FOR(workspace->grid->count() == 3 && all_previews_shown(*workspace));
    workspace->set_workspace_active(false);
    // As the scheduler leaves it: the frame in RAM, the card (ignored while hidden) without it.
    const tsm::MediaValue photo(folder.filePath("IMG_0001.jpg"));
    QImage frame(200, 150, QImage::Format_RGB888);
    frame.fill(Qt::yellow);
    // The real thumbnail goes out of RAM before the yellow frame goes in under the same key, so
    // there is just one picture for this photo to be found there.
    workspace->decode_cache->remove_path(photo);
    workspace->decode_cache->put(tsm::DecodeKey { photo, tsm::THUMB_SIZE }, tsm::DecodedImage { photo, frame, 200, 150 });
    workspace->items_by_path.at(photo)->setData(tsm::PREVIEW_ROLE, QVariant());
    // The feed remembers which photos are done; the entry has to go, or the blank card would still
    // be counted as finished.
    workspace->feed.preview_finished_paths.erase(photo);

    workspace->set_workspace_active(true);
    WAIT_FOR(all_previews_shown(*workspace));
    // The file itself has hue 30 and not yellow, so a yellow pixel can only come from the frame in
    // RAM and not from the disk cache or a new decode.
    EXPECT_EQ(workspace->items_by_path.at(photo)->data(tsm::PREVIEW_ROLE).value<QImage>().pixelColor(5, 5),
              QColor(Qt::yellow));
}

TEST_F(WorkspaceTest, ClosingATabEndsItsDecodeWorkers)
{
    photos(40);
    auto workspace = open(folder.path());
    // Waiting for a live child first makes the later count of zero mean something: there were
    // workers to end.
    WAIT_FOR(workspace->grid->count() == 40 && live_children() > 0);
    workspace->close();
    workspace.reset();
    // The pools are retired in the background, so the processes are counted only after that work
    // has finished.
    tsm::wait_for_retired_executors();
    WAIT_FOR(live_children() == 0);
}

TEST_F(WorkspaceTest, ShutdownHappensOnceAndRefusesEveryLaterResult)
{
    photos(2);
    auto workspace = open(folder.path());
    WAIT_FOR(workspace->cache_ready);
    // Taken before the shutdown and never replaced by a newer one, so its refusal below is due to
    // the closing alone.
    const tsm::WorkspaceRequest request = workspace->workspace_state->request();
    workspace->begin_shutdown();
    // The second call has to be harmless, as a tab can be told to shut down and then be closed or
    // destroyed.
    workspace->begin_shutdown();
    EXPECT_TRUE(workspace->closing);
    EXPECT_FALSE(workspace->workspace_state->accepts(request));
    EXPECT_EQ(workspace->folder_cache, nullptr);
    for (QTimer* timer : workspace->findChildren<QTimer*>())
        if (timer->parent() == workspace.get())
            EXPECT_FALSE(timer->isActive()) << timer->interval();
    workspace->load_directory(folder.path());
    // Still 1, the number of the first opening: a closed tab does not even begin a new load.
    EXPECT_EQ(workspace->directory_generation, 1);
}

TEST_F(WorkspaceTest, PreviewsOfOneKeyBufferedTogetherAreWrittenOnceWithTheLaterPixels)
{
    photos(1);
    auto workspace = open(folder.path());
    WAIT_FOR(workspace->cache_ready && all_previews_shown(*workspace));
    const QString path = folder.filePath("IMG_0000.jpg");
    const auto pixel = [&](uchar value) {
        tsm::PixelImage image;
        image.path = path;
        image.width = 4;
        image.height = 2;
        // Four bytes a pixel, 4 by 2 pixels, so 32 bytes of one value: a dark picture for 10 and a
        // nearly white one for 250.
        image.pixels = QByteArray(4 * 2 * 4, char(value));
        return image;
    };
    workspace->queue_preview_cache_write(workspace->folder_cache, pixel(10), tsm::THUMB_SIZE);
    workspace->queue_preview_cache_write(workspace->folder_cache, pixel(250), tsm::THUMB_SIZE);
    // Two writes but one entry, as photo and size are the same and the later pixels take the place
    // of the earlier ones.
    EXPECT_EQ(workspace->_preview_cache_write_buffer.size(), 1u);
    EXPECT_TRUE(workspace->timers.preview_cache_write_timer->isActive());
    workspace->_flush_folder_cache(true);
    EXPECT_TRUE(workspace->_preview_cache_write_buffer.empty());
    const auto stored = workspace->folder_cache->load(tsm::MediaValue(path), tsm::THUMB_SIZE);
    ASSERT_TRUE(stored);
    // The preview is stored as a JPEG and need not come back as exactly 250; a limit of 200 still
    // tells it clearly from the 10 of the first picture.
    EXPECT_GT(qGray(stored->image.pixel(1, 1)), 200);
}

// Thumbnails arrive encoded for the cache: a tab closed before its write-behind ran still stores
// every one of them, with the bytes the cache encodes from the photo's pixels.
TEST_F(WorkspaceTest, ClosingRightAfterTheLastCardLosesNoThumbnailWrittenBehind)
{
    // Landscape, portrait, odd sides, a wide strip and a very flat one, so that scaling and
    // rounding to the thumbnail size are tried on different shapes.
    const QSize sizes[] {{640, 480}, {480, 640}, {333, 211}, {1200, 300}, {255, 7}};
    QStringList names;
    for (int i = 0; i < int(std::size(sizes)); ++i) {
        names.append(QStringLiteral("IMG_%1.jpg").arg(i, 4, 10, QLatin1Char('0')));
        write_jpeg(folder.filePath(names.back()), sizes[i].width(), sizes[i].height(), QColor::fromHsv(i * 50, 200, 200));
    }
    {
        // The tab ends with this block and without an explicit flush, so its own teardown has to
        // save what is still buffered.
        auto workspace = open(folder.path());
        WAIT_FOR(workspace->cache_ready && workspace->grid->count() == names.size() && all_previews_shown(*workspace));
    }
    // The rows may still be on their way to the disk after the tab is gone; reading earlier could
    // miss them.
    tsm::wait_for_retired_executors();
    tsm::SqliteConnection db;
    db.open(tsm::cache_path(folder.path()), tsm::SqliteConnection::Mode::ReadOnly, std::chrono::seconds(30));
    for (const QString& name : names) {
        auto row = db.prepare(QStringLiteral("SELECT pixels FROM previews WHERE name=? AND variant=?"));
        row.bind(1, name).bind(2, tsm::THUMB_SIZE);
        ASSERT_TRUE(row.step()) << name.toStdString();
        // The photo is decoded again here and encoded with the same quality, so the comparison is
        // byte for byte: a preview encoded twice, or from other pixels, would not match.
        const tsm::PixelImage pixels = tsm::decode_pixels(folder.filePath(name), tsm::THUMB_SIZE);
        EXPECT_EQ(row.blob(0), tsm::detail::encode_preview_jpeg(pixels, tsm::DISK_JPEG_QUALITY)) << name.toStdString();
    }
}

TEST_F(WorkspaceTest, CustomOrderMovesDraggedPhotosBeforeTheTargetOnlyInItsFolder)
{
    photos(4);
    auto workspace = open(folder.path());
    WAIT_FOR(workspace->cache_ready && workspace->grid->count() == 4);
    const QString a = folder.filePath("IMG_0000.jpg");
    const QString c = folder.filePath("IMG_0002.jpg");
    const QString d = folder.filePath("IMG_0003.jpg");

    workspace->_save_custom_grid_order({ c }, tsm::MediaValue(c));  // onto itself: nothing
    EXPECT_TRUE(workspace->view_context.custom_order.isEmpty());

    // From 0, 1, 2, 3 the dragged 3 and 2 are taken out and put before 0 in the order given, which
    // leaves 3, 2, 0, 1.
    workspace->_save_custom_grid_order({ d, c }, tsm::MediaValue(a));
    EXPECT_EQ(workspace->view_context.custom_order,
              (QStringList { "IMG_0003.jpg", "IMG_0002.jpg", "IMG_0000.jpg", "IMG_0001.jpg" }));
    // A drag is of use only in the custom order, so the sorting switches to it by itself.
    EXPECT_EQ(workspace->sort_combo->currentData().toString(), "custom");
    WAIT_FOR(grid_names(*workspace).first() == QString("IMG_0003.jpg"));

    QTemporaryDir other;
    EXPECT_TRUE(workspace->_load_custom_order(other.path()).isEmpty());
    EXPECT_EQ(workspace->_load_custom_order(folder.path()).size(), 4);
}

TEST_F(WorkspaceTest, GridContextIsSavedOnLeavingAndRestoredOnReturn)
{
    photos(6);
    QTemporaryDir other;
    auto workspace = open(folder.path());
    WAIT_FOR(workspace->cache_ready && workspace->grid->count() == 6);
    // Never left: no saved context, first card current.
    WAIT_FOR(workspace->grid->currentRow() == 0);
    EXPECT_FALSE(workspace->_load_folder_grid_context(folder.path()).has_value());

    // The first card may have been selected on opening and would then be saved along with the two
    // chosen here.
    workspace->grid->clearSelection();
    workspace->grid->item(3)->setSelected(true);
    workspace->grid->item(4)->setSelected(true);
    workspace->load_directory(other.path());
    // Read right after the call: the context is saved while leaving, before the new folder has
    // been scanned.
    const auto saved = workspace->_load_folder_grid_context(folder.path());
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->first, (QStringList { "IMG_0003.jpg", "IMG_0004.jpg" }));

    workspace->load_directory(folder.path());
    // The grid is frozen while it is being restored, so updates being on again is part of the sign
    // that it has finished.
    WAIT_FOR(workspace->grid->selectedItems().size() == 2 && workspace->grid->updatesEnabled());
    // With rows 3 and 4 selected, the first of them becomes the current one.
    EXPECT_EQ(workspace->grid->currentRow(), 3);
    EXPECT_FALSE(workspace->grid_loader->isVisible());
}

TEST_F(WorkspaceTest, OrientationToggleSetsTheFolderAndTheFallbackForOtherFolders)
{
    QTemporaryDir other;
    QTemporaryDir third;
    auto workspace = open(folder.path());
    WAIT_FOR(workspace->cache_ready);
    workspace->_toggle_orientation();
    EXPECT_TRUE(workspace->vertical_orientation);
    EXPECT_TRUE(workspace->grid->vertical());
    // The other folder was never opened and has no choice of its own, so it answers with the
    // fallback that the toggle has just set.
    EXPECT_TRUE(workspace->_folder_orientation(other.path()));

    workspace->load_directory(other.path());
    // It starts out vertical through the fallback, so one toggle makes it landscape. The third
    // folder follows the new fallback, while the first keeps the vertical choice stored for it.
    workspace->_toggle_orientation();  // this folder landscape, and the fallback too
    EXPECT_FALSE(workspace->_folder_orientation(third.path()));
    EXPECT_TRUE(workspace->_folder_orientation(folder.path()));
    workspace->load_directory(folder.path());
    EXPECT_TRUE(workspace->vertical_orientation);
}

TEST_F(WorkspaceTest, LegacySeriesSwitchOfTheFirstFolderDecidesForAll)
{
    auto settings = tsm::application_settings();
    {
        // This tab serves only to work out the folder's settings group, under which the old switch
        // is then written; it is shut down before the real one opens.
        tsm::Workspace probe(folder.path());
        settings->setValue(probe._folder_settings_prefix(folder.path()) + "/series_enabled", false);
        probe.begin_shutdown();
    }
    settings->sync();
    auto workspace = open(folder.path());
    WAIT_FOR(workspace->cache_ready);
    EXPECT_FALSE(workspace->series_enabled());
    settings->sync();
    // The value found in the folder's group has moved to the common key, which is why the next
    // folder is without series too.
    EXPECT_FALSE(settings->value("view/series_enabled").toBool());
    QTemporaryDir other;
    workspace->load_directory(other.path());
    EXPECT_FALSE(workspace->series_enabled());
}

TEST_F(WorkspaceTest, ExifBatchesKeepTheUsersMarksAndRefreshTheCameraFilter)
{
    photos(2);
    auto workspace = open(folder.path());
    // The files' own (empty) records come first, so that they cannot overwrite the batch below.
    WAIT_FOR(workspace->cache_ready && workspace->grid->count() == 2
             && workspace->photo_details["IMG_0000.jpg"].contains("orientation")
             && workspace->photo_details["IMG_0001.jpg"].contains("orientation"));
    // The update time marks the rating of 2 as the user's own. The batch below brings a rating of
    // 5, which must not replace it, while its orientation of 6 is still taken over. The second
    // photo has no such mark and takes the 5.
    workspace->photo_details["IMG_0000.jpg"] = tsm::PhotoDetail { { "rating", 2 }, { "_selection_updated_ns", 5 } };
    const QString exif = R"({"rating":5,"orientation":6,"camera":{"model":" EOS R6 ","serial_number":"%1"}})";
    // Records may be keyed by full path or by bare name. The last one cannot be parsed and must
    // leave the good record of the same photo, sent just before it, as it is.
    emit workspace->bridge->metadataUpdated({ { folder.filePath("IMG_0000.jpg"), exif.arg("111") },
                                              { "IMG_0001.jpg", exif.arg("222") },
                                              { folder.filePath("IMG_0001.jpg"), "not json" } });
    EXPECT_EQ(workspace->photo_details["IMG_0000.jpg"]["rating"].toInt(), 2);
    EXPECT_EQ(workspace->photo_details["IMG_0000.jpg"]["orientation"].toInt(), 6);
    EXPECT_EQ(workspace->photo_details["IMG_0001.jpg"]["rating"].toInt(), 5);
    const QListWidgetItem* card = workspace->items_by_path.at(tsm::MediaValue(folder.filePath("IMG_0001.jpg")));
    EXPECT_EQ(card->data(tsm::DETAIL_ROLE).toMap()["rating"].toInt(), 5);

    // Two bodies of one model are two cameras with the same text; one body hides the filter.
    ASSERT_TRUE(QTest::qWaitFor([&] { return workspace->camera_combo->count() == 3; }, WAIT_MS));
    // The spaces around the model name in the record are trimmed for the list.
    EXPECT_EQ(workspace->camera_combo->itemText(1), "EOS R6");
    EXPECT_EQ(workspace->camera_combo->itemText(2), "EOS R6");
    EXPECT_FALSE(workspace->camera_combo->isHidden());
    workspace->camera_combo->setCurrentIndex(1);
    // Entry 0 stands for all cameras and entry 1 is the body with serial 111, so only the first
    // photo remains although both entries read the same.
    EXPECT_EQ(workspace->view.view_paths, QStringList { folder.filePath("IMG_0000.jpg") });
    workspace->photo_details.remove("IMG_0001.jpg");
    workspace->_refresh_camera_filter();
    // One camera and the entry for all of them: there is nothing left to choose, so the filter
    // hides.
    EXPECT_EQ(workspace->camera_combo->count(), 2);
    EXPECT_TRUE(workspace->camera_combo->isHidden());
}

TEST_F(WorkspaceTest, ASidecarStateInConflictIsReadAgainAfterTheFolderOpens)
{
    photos(1);
    {
        // The conflict is written before any tab exists, so the tab meets it as something left by
        // an earlier session. The cache is closed first, so that the tab opens it afresh.
        tsm::FolderCache cache(folder.path(), { "IMG_0000.jpg" });
        const QVariantMap state { { "sidecar_name", "IMG_0000.xmp" }, { "size", 120 }, { "mtime_ns", 99 },
                                  { "status", "conflict" }, { "conflicts", QVariantList { "rating" } } };
        cache.store_xmp_batch({}, { state });
        cache.close();
    }
    auto workspace = open(folder.path());
    WAIT_FOR(workspace->cache_ready && workspace->grid->count() == 1);
    const QVariantMap state = workspace->xmp_states.value("IMG_0000.xmp");
    // There is no IMG_0000.xmp on the disk, so reading again finds no conflict, and size and time
    // fall to 0 in place of the stored 120 and 99.
    EXPECT_EQ(state.value("status").toString(), "synchronized");
    EXPECT_EQ(state.value("size").toLongLong(), 0);
    EXPECT_EQ(state.value("mtime_ns").toLongLong(), 0);
    EXPECT_TRUE(state.value("conflicts").toList().isEmpty());
}

TEST_F(WorkspaceTest, AnalysisPanelCountsShotsAndClosedEyesAndFacelessFoldersDropThoseFilters)
{
    photos(3);
    auto workspace = open(folder.path());
    WAIT_FOR(workspace->cache_ready && workspace->grid->count() == 3);
    ASSERT_NE(workspace->ai_panel, nullptr);
    // Makes a square face whose side is a fraction of the frame, with a score for how open the
    // eyes are.
    const auto face = [](double side, double eyes) {
        return QVariantMap { { "bbox", QVariantMap { { "width", side }, { "height", side } } }, { "eyes_open", eyes } };
    };
    // Side 0.5 counts as a close-up and a score of 0.1 as closed eyes; side 0.2 with 0.9 is
    // neither. The third photo has no faces at all, which gives the counts 3, 1, 1 and 1 below.
    workspace->photo_details["IMG_0000.jpg"]["faces"] = QVariantList { face(0.5, 0.1) };
    workspace->photo_details["IMG_0001.jpg"]["faces"] = QVariantList { face(0.2, 0.9) };
    workspace->_update_analysis_controls();
    EXPECT_FALSE(workspace->ai_panel->isHidden());
    EXPECT_FALSE(workspace->eyes_group->isHidden());
    // The two spaces belong to the check: without them a count of 13 would pass for 3.
    EXPECT_TRUE(workspace->shot_buttons.value("")->text().endsWith("  3"));
    EXPECT_TRUE(workspace->shot_buttons.value("closeup")->text().endsWith("  1"));
    EXPECT_TRUE(workspace->shot_buttons.value("no_face")->text().endsWith("  1"));
    EXPECT_TRUE(workspace->eyes_toggle->text().endsWith("  1"));

    workspace->eyes_filter->setCurrentIndex(workspace->eyes_filter->findData("closed"));
    EXPECT_EQ(workspace->view.view_paths, QStringList { folder.filePath("IMG_0000.jpg") });
    // A folder without faces shows every photo again and hides the face controls.
    workspace->photo_details["IMG_0000.jpg"].remove("faces");
    workspace->photo_details["IMG_0001.jpg"].remove("faces");
    workspace->_apply_view();
    EXPECT_EQ(workspace->view.view_paths.size(), 3);
    // The filter was on closed eyes and its control is now hidden, so it has to go back to its
    // first entry; otherwise the user would see an empty grid and have no way to clear it.
    EXPECT_EQ(workspace->eyes_filter->currentIndex(), 0);
    EXPECT_TRUE(workspace->eyes_group->isHidden());
    EXPECT_TRUE(workspace->ai_panel->isHidden());
    // Counted without a walk of the records, the same as with one: every photo, none with a face.
    EXPECT_TRUE(workspace->shot_buttons.value("")->text().endsWith("  3"));
    EXPECT_TRUE(workspace->shot_buttons.value("no_face")->text().endsWith("  3"));
    EXPECT_TRUE(workspace->shot_buttons.value("closeup")->text().endsWith("  0"));
    EXPECT_TRUE(workspace->eyes_toggle->text().endsWith("  0"));
    // A counted filter still walks them.
    workspace->photo_details["IMG_0002.jpg"]["rating"] = 5;
    // Only the third photo has five stars, so the totals fall from 3 to 1, and it has no face.
    workspace->rating_filter->setCurrentIndex(workspace->rating_filter->findData(5));
    EXPECT_TRUE(workspace->shot_buttons.value("")->text().endsWith("  1"));
    EXPECT_TRUE(workspace->shot_buttons.value("no_face")->text().endsWith("  1"));
}

TEST_F(WorkspaceTest, StoredThumbnailSizeIsClamped)
{
    // Valid sizes run from 0 to 3: 7 comes down to 3, -2 goes up to 0, and 2 stays as it is.
    for (const auto& [stored, expected] : std::vector<std::pair<int, int>> { { 7, 3 }, { -2, 0 }, { 2, 2 } }) {
        tsm::application_settings()->setValue("thumbnail_size", stored);
        tsm::Workspace workspace(folder.path());
        EXPECT_EQ(workspace.workspace_state->thumbnail_size, expected) << stored;
        workspace.begin_shutdown();
    }
}

TEST_F(WorkspaceTest, TheSettingsGroupOfAFolderIsTheSha1OfItsResolvedPath)
{
    tsm::Workspace workspace(folder.path());
    const QString canonical = QFileInfo(folder.path()).canonicalFilePath();
    const QString expected = "folder_settings/"
        + QCryptographicHash::hash(canonical.toUtf8(), QCryptographicHash::Sha1).toHex();
    // The extra "/./" is a different spelling of the same folder and must lead to the same group,
    // or its settings would be split.
    EXPECT_EQ(workspace._folder_settings_prefix(folder.path() + "/./"), expected);
    // Through a link: resolved by the folder's scan, off the GUI thread, and its settings read again.
    QTemporaryDir links;
    const QString link = links.filePath("link");
    ASSERT_TRUE(QFile::link(folder.path(), link));
    // Stored under the real folder's group before the link is opened, so the order can be found
    // only if the link is resolved to that folder.
    tsm::application_settings()->setValue(expected + "/custom_order", QStringList { "b.jpg", "a.jpg" });
    workspace.load_directory(link);
    WAIT_FOR(!workspace.folder.directory_scan_pending);
    EXPECT_EQ(workspace._folder_settings_prefix(link), expected);
    EXPECT_EQ(workspace.view_context.custom_order, (QStringList { "b.jpg", "a.jpg" }));
    workspace.begin_shutdown();
}

// The sweep is seen at work: it removes the cache of a folder that is gone for good.
TEST_F(WorkspaceTest, CacheMaintenanceStartsOncePerProcess)
{
    QTemporaryDir shoots;
    tsm::test::write_file(shoots.filePath("keep.txt"), "the parent still holds something");
    // Leaves a cache file behind without its folder: the folder is made, given an empty cache that
    // is closed again, and then deleted. The path returned is that of the cache, not of the
    // folder.
    const auto gone_folder_cache = [&](const QString& name) {
        const QString gone = shoots.filePath(name);
        QDir().mkpath(gone);
        tsm::FolderCache(gone, {}).close();
        QDir(gone).removeRecursively();
        return tsm::cache_path(gone);
    };
    const auto sweep_done = [](tsm::Workspace& tab) {
        // An empty task is queued behind the sweep on the same executor, so its end tells that the
        // sweep is over as well.
        return tab.pools.cache_maintenance_executor->submit([] {}).wait_for(std::chrono::milliseconds(WAIT_MS));
    };

    const bool earlier = tsm::Workspace::cache_maintenance_started();  // another test's tab may have
    const QString first_gone = gone_folder_cache("first");
    auto first = std::make_unique<tsm::Workspace>(folder.path());
    first->begin_shutdown();
    first->_start_cache_maintenance();  // closed before its call: leaves it to the next tab
    // The closed tab must not set the flag that the whole process shares, or no later tab would
    // ever sweep.
    EXPECT_EQ(tsm::Workspace::cache_maintenance_started(), earlier);
    tsm::Workspace second(folder.path());
    second._start_cache_maintenance();
    EXPECT_TRUE(tsm::Workspace::cache_maintenance_started());
    ASSERT_TRUE(sweep_done(second));
    // If another case has used up the one sweep of this process, the first cache rightly stays and
    // there is nothing to check.
    if (!earlier)
        EXPECT_FALSE(QFileInfo::exists(first_gone)) << "the second tab ran no sweep";

    // Made only after the sweep has ended, so this cache could disappear only through a second
    // one.
    const QString later_gone = gone_folder_cache("later");
    tsm::Workspace third(folder.path());
    third._start_cache_maintenance();
    ASSERT_TRUE(sweep_done(third));
    EXPECT_TRUE(QFileInfo::exists(later_gone)) << "a later tab swept again";
    third.begin_shutdown();
    second.begin_shutdown();
}

} // namespace
