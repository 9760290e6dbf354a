#include "browser/decode_bridge.h"
#include "browser/folder_watch.h"
#include "browser/grid_page.h"
#include "browser/photo_grid.h"
#include "browser/workspace.h"
#include "imaging/cache.h"
#include "imaging/metadata_pipeline.h"
#include "shell/settings.h"
#include "shell/task_lifecycle.h"
#include "tests/support/fixtures.h"
#include "tests/support/wait.h"

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

// This binary is also the EXIF worker's executable.
const bool metadata_task_registered = (tsm::register_metadata_pool_tasks(), true);

constexpr int WAIT_MS = 60000;
// The child's folder on a share that dies when the file named by TSM_BLOCK_FROM appears.
constexpr const char* DEAD_SHARE_FOLDER = "TSM_TEST_DEAD_SHARE_FOLDER";
constexpr const char* DEAD_SHARE_DIES = "TSM_TEST_DEAD_SHARE_DIES";

// A plain JPEG whose tags the exiv2 program then sets, as a camera or another program would.
void write_tagged_jpeg(const QString& path, const QStringList& commands)
{
    QImage image(320, 240, QImage::Format_RGB888);
    image.fill(Qt::darkCyan);
    ASSERT_TRUE(image.save(path, "JPEG"));
    QStringList arguments;
    for (const QString& command : commands)
        arguments << QStringLiteral("-M") << command;
    arguments << QStringLiteral("mo") << path;
    QProcess exiv2;
    exiv2.start(QStringLiteral("exiv2"), arguments);
    ASSERT_TRUE(exiv2.waitForFinished(30000));
    ASSERT_EQ(exiv2.exitCode(), 0) << exiv2.readAllStandardError().toStdString();
}

QStringList tags(int rating, int orientation, const QString& model)
{
    return { QStringLiteral("set Xmp.xmp.Rating %1").arg(rating),
             QStringLiteral("set Exif.Image.Orientation %1").arg(orientation),
             QStringLiteral("set Exif.Image.Model %1").arg(model) };
}

class WorkspaceMetadataTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(metadata_task_registered);
        ASSERT_TRUE(folder.isValid());
        tsm::application_settings()->clear();
    }

    std::unique_ptr<tsm::Workspace> open()
    {
        auto workspace = std::make_unique<tsm::Workspace>(folder.path());
        workspace->resize(1000, 700);
        workspace->show();
        workspace->set_workspace_active(true);
        return workspace;
    }

    QVariantMap card_detail(const tsm::Workspace& workspace, const QString& name) const
    {
        const auto item = workspace.items_by_path.find(tsm::MediaValue(folder.filePath(name)));
        return item == workspace.items_by_path.end() ? QVariantMap() : item->second->data(tsm::DETAIL_ROLE).toMap();
    }

    // The paths of the cards, sorted.
    static QStringList card_paths(const tsm::Workspace& workspace)
    {
        QStringList paths;
        for (const auto& [media, item] : workspace.items_by_path)
            paths.append(tsm::media_text(media));
        paths.sort();
        return paths;
    }

    static bool settled(const tsm::Workspace& workspace)
    {
        return workspace.cache_ready && !workspace.folder.directory_scan_pending;
    }

    QTemporaryDir folder;
};

TEST_F(WorkspaceMetadataTest, RatingsOrientationAndCameraFromTheFilesReachTheCards)
{
    write_tagged_jpeg(folder.filePath("a.jpg"), tags(4, 6, "BodyOne"));
    write_tagged_jpeg(folder.filePath("b.jpg"), tags(1, 8, "BodyTwo"));

    auto workspace = open();
    TSM_TRY_VERIFY(card_detail(*workspace, "a.jpg").contains("orientation")
                       && card_detail(*workspace, "b.jpg").contains("orientation"),
                   WAIT_MS);
    const QVariantMap a = card_detail(*workspace, "a.jpg");
    EXPECT_EQ(a.value("rating").toInt(), 4);
    EXPECT_EQ(a.value("orientation").toInt(), 6);
    EXPECT_EQ(a.value("camera").toMap().value("model").toString(), "BodyOne");
    EXPECT_EQ(card_detail(*workspace, "b.jpg").value("rating").toInt(), 1);
    EXPECT_EQ(workspace->photo_details.value("b.jpg").value("orientation").toInt(), 8);
    // Two bodies: the camera filter shows once the batch has been taken in.
    TSM_TRY_VERIFY(workspace->camera_combo->count() == 3, WAIT_MS);
    EXPECT_FALSE(workspace->camera_combo->isHidden());

    // The records were stored: the next open reads them from the cache and starts no worker.
    workspace->begin_shutdown();
    workspace.reset();
    tsm::wait_for_retired_executors();
    auto again = open();
    TSM_TRY_VERIFY(again->cache_ready && again->grid->count() == 2 && !again->folder.directory_scan_pending, WAIT_MS);
    EXPECT_EQ(card_detail(*again, "a.jpg").value("rating").toInt(), 4);
    TSM_TRY_VERIFY(again->_metadata_pipeline, WAIT_MS);
    // Checks run in call order: once this one has run, so has the open's.
    again->_metadata_pipeline->scan({ folder.filePath("a.jpg") }, again->folder_cache).wait();
    EXPECT_FALSE(again->_metadata_pipeline->has_worker_pool());
}

TEST_F(WorkspaceMetadataTest, MarksSetInTheCacheOutliveTheExifRecordThatArrivesLater)
{
    write_tagged_jpeg(folder.filePath("marked.jpg"), tags(5, 6, "Body"));
    write_tagged_jpeg(folder.filePath("plain.jpg"), tags(5, 3, "Body"));
    {
        tsm::FolderCache cache(folder.path(), { "marked.jpg", "plain.jpg" });
        cache.store_photo_selection("marked.jpg", 2, "red", "keep", QStringList { "client" });
        cache.close();
    }

    auto workspace = open();
    TSM_TRY_VERIFY(card_detail(*workspace, "marked.jpg").contains("orientation")
                       && card_detail(*workspace, "plain.jpg").contains("orientation"),
                   WAIT_MS);
    const QVariantMap marked = card_detail(*workspace, "marked.jpg");
    EXPECT_EQ(marked.value("rating").toInt(), 2);
    EXPECT_EQ(marked.value("color_label").toString(), "red");
    EXPECT_EQ(marked.value("comment").toString(), "keep");
    EXPECT_EQ(marked.value("keywords").toStringList(), QStringList { "client" });
    EXPECT_EQ(marked.value("orientation").toInt(), 6);
    EXPECT_EQ(card_detail(*workspace, "plain.jpg").value("rating").toInt(), 5);
}

TEST_F(WorkspaceMetadataTest, ARatingFilterHeldWhenTheFolderOpensShowsThePhotosTheirEXIFRatingLetsThrough)
{
    write_tagged_jpeg(folder.filePath("four.jpg"), tags(4, 1, "Body"));
    write_tagged_jpeg(folder.filePath("two.jpg"), tags(2, 1, "Body"));
    auto workspace = std::make_unique<tsm::Workspace>(folder.path());
    // Chosen before the folder has loaded, as a filter kept from the tab's previous folder is.
    workspace->rating_filter->setCurrentIndex(workspace->rating_filter->findData(4));
    workspace->show();
    workspace->set_workspace_active(true);
    TSM_TRY_VERIFY(workspace->view.view_paths == QStringList { folder.filePath("four.jpg") }, WAIT_MS);
    TSM_TRY_VERIFY(workspace->grid->count() == 1, WAIT_MS);
}

TEST_F(WorkspaceMetadataTest, AFolderLoadStopsThePipelineAndDropsBatchesOfTheFolderLeft)
{
    write_tagged_jpeg(folder.filePath("a.jpg"), tags(3, 1, "Body"));
    QTemporaryDir other;
    write_tagged_jpeg(other.filePath("a.jpg"), tags(1, 1, "Body"));

    auto workspace = open();
    TSM_TRY_VERIFY(card_detail(*workspace, "a.jpg").contains("orientation"), WAIT_MS);
    const std::shared_ptr<tsm::MetadataPipeline> first = workspace->_metadata_pipeline;
    ASSERT_TRUE(first);

    workspace->load_directory(other.path());
    EXPECT_TRUE(first->is_shut_down());
    EXPECT_EQ(workspace->_metadata_pipeline, nullptr);
    TSM_TRY_VERIFY(workspace->cache_ready && workspace->photo_details.value("a.jpg").contains("orientation"), WAIT_MS);
    EXPECT_EQ(workspace->photo_details.value("a.jpg").value("rating").toInt(), 1);

    // A batch of the folder left behind, arriving late, leaves the same-named photo alone.
    emit workspace->bridge->metadataUpdated({ { folder.filePath("a.jpg"), R"({"rating":3,"orientation":8})" } });
    EXPECT_EQ(workspace->photo_details.value("a.jpg").value("rating").toInt(), 1);
    EXPECT_EQ(workspace->photo_details.value("a.jpg").value("orientation").toInt(), 1);

    // Nothing in flight: the gate's hook keeps the pipeline.
    EXPECT_TRUE(workspace->_release_metadata_pipeline().empty());
    const std::shared_ptr<tsm::MetadataPipeline> second = workspace->_metadata_pipeline;
    workspace->begin_shutdown();
    EXPECT_TRUE(!second || second->is_shut_down());
}

// A photo added and one removed after the listing but before the tab takes it: the tab shows the
// listing it got, and the folder's next check brings the cards and their records in step.
TEST_F(WorkspaceMetadataTest, FilesChangedWhileTheListingIsOnItsWayEndInTheRightCardsAndRecords)
{
    write_tagged_jpeg(folder.filePath("a.jpg"), tags(3, 1, "Body"));
    write_tagged_jpeg(folder.filePath("b.jpg"), tags(2, 1, "Body"));
    QTemporaryDir empty;
    auto workspace = std::make_unique<tsm::Workspace>(empty.path());
    workspace->resize(1000, 700);
    workspace->show();
    workspace->set_workspace_active(true);
    TSM_TRY_VERIFY(workspace->current_dir == empty.path() && settled(*workspace), WAIT_MS);

    QStringList handed_over;
    QObject::connect(workspace->bridge, &tsm::DecodeBridge::directoryScanned, workspace.get(), [&] {
        if (handed_over.isEmpty())
            handed_over = workspace->all_paths;
    });
    workspace->load_directory(folder.path());
    // The listing has ended on its thread; its answer waits in this thread's queue meanwhile.
    workspace->pools.directory_scan_executor->submit([] {}).wait();
    write_tagged_jpeg(folder.filePath("c.jpg"), tags(5, 6, "Body"));
    ASSERT_TRUE(QFile::remove(folder.filePath("b.jpg")));

    TSM_TRY_VERIFY(settled(*workspace), WAIT_MS);
    handed_over.sort();
    EXPECT_EQ(handed_over, (QStringList { folder.filePath("a.jpg"), folder.filePath("b.jpg") }));
    workspace->folder_watch->start_check(false);
    TSM_TRY_COMPARE(card_paths(*workspace), (QStringList { folder.filePath("a.jpg"), folder.filePath("c.jpg") }), WAIT_MS);
    TSM_TRY_VERIFY(card_detail(*workspace, "c.jpg").value("orientation").toInt() == 6, WAIT_MS);
    EXPECT_EQ(card_detail(*workspace, "c.jpg").value("rating").toInt(), 5);
    TSM_TRY_VERIFY(card_detail(*workspace, "a.jpg").value("rating").toInt() == 3, WAIT_MS);
    EXPECT_FALSE(workspace->photo_details.contains("b.jpg"));
}

// The listing and the records of a folder the user has already left arrive after the next folder
// was asked for: dropped, so the cards and records are the new folder's alone.
TEST_F(WorkspaceMetadataTest, TheListingOfAFolderLeftArrivingLateIsDropped)
{
    write_tagged_jpeg(folder.filePath("a.jpg"), tags(3, 8, "Body"));
    write_tagged_jpeg(folder.filePath("only_here.jpg"), tags(3, 8, "Body"));
    QTemporaryDir next;
    write_tagged_jpeg(next.filePath("a.jpg"), tags(1, 1, "Body"));
    QTemporaryDir empty;
    auto workspace = std::make_unique<tsm::Workspace>(empty.path());
    workspace->show();
    workspace->set_workspace_active(true);
    TSM_TRY_VERIFY(workspace->current_dir == empty.path() && settled(*workspace), WAIT_MS);

    std::vector<QStringList> taken;
    QObject::connect(workspace->bridge, &tsm::DecodeBridge::directoryScanned, workspace.get(),
                     [&] { taken.push_back(workspace->all_paths); });
    workspace->load_directory(folder.path());
    workspace->pools.directory_scan_executor->submit([] {}).wait();
    // The first folder's answer is queued here; the user moves on before it is taken.
    workspace->load_directory(next.path());
    TSM_TRY_VERIFY(settled(*workspace) && workspace->photo_details.value("a.jpg").contains("orientation"), WAIT_MS);
    TSM_TRY_COMPARE(card_paths(*workspace), QStringList { next.filePath("a.jpg") }, WAIT_MS);
    EXPECT_EQ(workspace->all_paths, QStringList { next.filePath("a.jpg") });
    EXPECT_EQ(workspace->photo_details.value("a.jpg").value("rating").toInt(), 1);
    EXPECT_EQ(workspace->photo_details.value("a.jpg").value("orientation").toInt(), 1);
    EXPECT_FALSE(workspace->photo_details.contains("only_here.jpg"));
    for (const QStringList& paths : taken)
        EXPECT_FALSE(paths.contains(folder.filePath("only_here.jpg")));
}

// Child: the tab's folder lies on a share that stops answering once its records are in; the EXIF
// check is asked for again, as after a file operation. It prints when its event loop has run on.
TEST(DeadShareChild, ExifCheckOnTheDeadShare)
{
    const QString folder = qEnvironmentVariable(DEAD_SHARE_FOLDER);
    if (folder.isEmpty())
        GTEST_SKIP() << "runs only as the child of AnExifCheckHungOnADeadShareLeavesTheWindowRunning";
    auto workspace = std::make_unique<tsm::Workspace>(folder);
    workspace->show();
    workspace->set_workspace_active(true);
    TSM_TRY_VERIFY(workspace->cache_ready && workspace->photo_details.value("a.jpg").contains("orientation"), WAIT_MS);
    tsm::test::write_file(qEnvironmentVariable(DEAD_SHARE_DIES), "");
    workspace->_scan_view_metadata();
    bool served = false;
    QTimer::singleShot(100, [&] { served = true; });
    TSM_TRY_VERIFY(served, WAIT_MS);
    printf("event loop served\n");
    fflush(stdout);
    // The share answers again once the parent has read the shim's report; the tab then ends.
    workspace->begin_shutdown();
    workspace.reset();
    tsm::wait_for_retired_executors();
}

// The folder's share stops answering: the EXIF check, which asks the disk for every photo, waits
// on its own thread, and the window's thread makes no call that hangs.
TEST_F(WorkspaceMetadataTest, AnExifCheckHungOnADeadShareLeavesTheWindowRunning)
{
    const QString shim = QDir(tsm::test::build_dir()).filePath("tests/libblocking_mount_shim.so");
    ASSERT_TRUE(QFile::exists(shim));
    const QString share = folder.filePath("share");
    const QString shoot = share + "/shoot";
    ASSERT_TRUE(QDir().mkpath(shoot));
    write_tagged_jpeg(shoot + "/a.jpg", tags(2, 6, "Body"));
    write_tagged_jpeg(shoot + "/b.jpg", tags(2, 6, "Body"));
    // The shim's files lie apart: the folder tree watches the share's parent, and a file
    // appearing there would make the tree look at the dead share on the window's thread.
    QTemporaryDir control;
    const QString release = control.filePath("release");
    const QString report = control.filePath("report");
    const QString dies = control.filePath("dies");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const std::pair<QString, QString> values[] = {
        { "LD_PRELOAD", shim }, { "TSM_BLOCK_PATH", share }, { "TSM_BLOCK_CALLS", "all" },
        { "TSM_BLOCK_FROM", dies }, { "TSM_BLOCK_RELEASE", release },
        { "TSM_BLOCK_REPORT", report }, { DEAD_SHARE_FOLDER, shoot }, { DEAD_SHARE_DIES, dies },
    };
    for (const auto& [name, value] : values)
        environment.insert(name, value);
    QProcess child;
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(), { "--gtest_filter=DeadShareChild.ExifCheckOnTheDeadShare" });
    ASSERT_TRUE(child.waitForStarted(60000));
    QByteArray output;
    const bool served = QTest::qWaitFor([&] {
        output += child.readAllStandardOutput();
        return output.contains("event loop served") || child.state() == QProcess::NotRunning;
    }, 2 * WAIT_MS);
    QFile shim_report(report);
    const QByteArray blocked = shim_report.open(QIODevice::ReadOnly) ? shim_report.readAll() : QByteArray();
    tsm::test::write_file(release, "");
    const bool ended = child.waitForFinished(WAIT_MS);
    if (!ended)
        child.kill();
    output += child.readAllStandardOutput();
    const std::string errors = child.readAllStandardError().toStdString();
    EXPECT_TRUE(served && output.contains("event loop served")) << output.toStdString() << errors;
    EXPECT_TRUE(blocked.contains("main_blocked=0\n")) << blocked.toStdString() << errors;
    EXPECT_TRUE(ended && child.exitCode() == 0) << output.toStdString() << errors;
}

} // namespace
