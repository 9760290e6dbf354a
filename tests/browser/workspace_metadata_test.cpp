#include "browser/decode_bridge.h"
#include "browser/grid_page.h"
#include "browser/photo_grid.h"
#include "browser/workspace.h"
#include "imaging/cache.h"
#include "imaging/metadata_pipeline.h"
#include "shell/settings.h"
#include "shell/task_lifecycle.h"
#include "tests/support/wait.h"

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// This binary is also the EXIF worker's executable.
const bool metadata_task_registered = (tsm::register_metadata_pool_tasks(), true);

constexpr int WAIT_MS = 60000;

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
    ASSERT_TRUE(again->_metadata_pipeline);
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

} // namespace
