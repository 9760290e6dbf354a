#include "ai/ai.h"
#include "imaging/cache.h"
#include "tests/ai/ai_test_support.h"
#include "tests/support/wait.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>

namespace tsm {
namespace {

class AiPipelineTest : public testing::Test {
protected:
    // n camera-like JPEGs with a stand-in "face", the red block, each in its own place.
    QStringList make_photos(int n, const QString& prefix = QStringLiteral("p"))
    {
        QStringList paths;
        for (int i = 0; i < n; ++i) {
            QByteArray bytes;
            QBuffer buffer(&bytes);
            buffer.open(QIODevice::WriteOnly);
            test::red_block_picture(640, 480, 32 * (i % 18), 32 * (i % 14)).save(&buffer, "JPG", 95);
            const QString path = folder.filePath(QStringLiteral("%1%2.jpg").arg(prefix).arg(i, 3, 10, QLatin1Char('0')));
            test::write_file(path, bytes);
            paths.append(path);
        }
        return paths;
    }

    std::shared_ptr<FolderCache> open_cache()
    {
        QSet<QString> names;
        for (const QString& name : QDir(folder.path()).entryList(QDir::Files))
            names.insert(name);
        return std::make_shared<FolderCache>(folder.path(), names, true, root.path());
    }

    // Waits until the folder's job is reported complete.
    bool wait_completed(AiPipeline& pipeline, int timeout_ms = 120000)
    {
        bool completed = false;
        return QTest::qWaitFor([&] {
            completed = completed || pipeline.take_completed_folders().contains(folder.path());
            return completed;
        }, timeout_ms);
    }

    QTemporaryDir folder;
    QTemporaryDir root;
};

TEST_F(AiPipelineTest, TwentyPhotosGiveTwentyEmbeddingAndFaceRows)
{
    const QStringList photos = make_photos(20);
    AiPipeline pipeline(test::standin_models(), root.path());
    ASSERT_TRUE(pipeline.scan(photos + QStringList { photos.front() }));
    EXPECT_FALSE(pipeline.scan(photos)) << "a second scan of a running folder";
    EXPECT_GT(pipeline.pending_count(folder.path()), 0);
    ASSERT_TRUE(wait_completed(pipeline));
    const AiPipeline::Progress done = pipeline.progress(folder.path());
    EXPECT_EQ(done.completed, 20);
    EXPECT_EQ(done.total, 20);
    EXPECT_FALSE(done.running);
    EXPECT_EQ(pipeline.pending_count(), 0);
    EXPECT_TRUE(pipeline.take_completed_folders().isEmpty()) << "a folder is reported once";

    const auto cache = open_cache();
    const QHash<QString, QByteArray> embeddings = cache->load_image_embeddings();
    const QHash<QString, QString> faces = cache->load_face_analysis();
    EXPECT_EQ(embeddings.size(), 20);
    EXPECT_EQ(faces.size(), 20);
    for (const QByteArray& embedding : embeddings)
        EXPECT_EQ(embedding.size(), 512);
    const QJsonArray first = QJsonDocument::fromJson(faces.value(QStringLiteral("p000.jpg")).toUtf8()).array();
    ASSERT_EQ(first.size(), 1);
    EXPECT_DOUBLE_EQ(first[0].toObject().value("eyes_open").toDouble(), 0.3);
    EXPECT_TRUE(cache->missing_ai_paths(photos, QStringLiteral("face_analysis")).isEmpty());

    // Everything stored: the next analysis completes right after its preparation, with nothing to do.
    ASSERT_TRUE(pipeline.scan(photos));
    ASSERT_TRUE(wait_completed(pipeline));
    EXPECT_EQ(pipeline.progress(folder.path()).total, 0);
    pipeline.release_analysis_workers();
    EXPECT_TRUE(pipeline.worker_pids().isEmpty());
}

TEST_F(AiPipelineTest, VanishedAndUnreadablePhotosNeverFailTheFolder)
{
    const QStringList photos = make_photos(6);
    test::write_file(folder.filePath(QStringLiteral("broken.jpg")), QByteArray("\xff\xd8" "broken", 8));
    // A photo deleted after the tab listed the folder, and one that no longer decodes.
    ASSERT_TRUE(QFile::remove(photos[2]));
    AiPipeline pipeline(test::standin_models(), root.path());
    ASSERT_TRUE(pipeline.scan(photos + QStringList { folder.filePath(QStringLiteral("broken.jpg")) }));
    ASSERT_TRUE(wait_completed(pipeline));
    const AiPipeline::Progress done = pipeline.progress(folder.path());
    EXPECT_EQ(done.total, 6) << "the vanished photo is skipped";
    EXPECT_EQ(done.completed, 5) << "the broken one stays uncounted";
    EXPECT_EQ(open_cache()->load_image_embeddings().size(), 5);
}

TEST_F(AiPipelineTest, OnlyTheMissingKindIsComputedAndCounted)
{
    const QStringList photos = make_photos(3);
    {
        // p000 has both results, p001 lacks only its faces, p002 lacks both.
        const auto cache = open_cache();
        cache->store_image_embeddings({ { photos[0], QByteArray(512, 'x') }, { photos[1], QByteArray(512, 'y') } });
        cache->store_face_analysis({ { photos[0], QStringLiteral("[]") } });
        cache->close(true);
    }
    AiPipeline pipeline(test::standin_models(), root.path());
    ASSERT_TRUE(pipeline.scan(photos));
    ASSERT_TRUE(wait_completed(pipeline));
    EXPECT_EQ(pipeline.progress(folder.path()).completed, 2);
    EXPECT_EQ(pipeline.progress(folder.path()).total, 2);
    const auto cache = open_cache();
    EXPECT_EQ(cache->load_image_embeddings().value(QStringLiteral("p001.jpg")), QByteArray(512, 'y'));
    EXPECT_EQ(cache->load_face_analysis().value(QStringLiteral("p000.jpg")), QStringLiteral("[]"));
}

TEST_F(AiPipelineTest, RowsOfPhotosOutsideTheListAndOfVideosStay)
{
    const QStringList photos = make_photos(3);
    test::write_file(folder.filePath(QStringLiteral("clip.mp4")), QByteArray("not really a video"));
    {
        const auto cache = open_cache();
        cache->store_photo_selection(QStringLiteral("p002.jpg"), 4, QStringLiteral("red"), QStringLiteral("kept"));
        cache->store_photo_selection(QStringLiteral("clip.mp4"), 2, QString(), QString());
        cache->close(true);
    }
    AiPipeline pipeline(test::standin_models(), root.path());
    ASSERT_TRUE(pipeline.scan(photos.mid(0, 2)));  // a filter hides p002
    ASSERT_TRUE(wait_completed(pipeline));
    const QHash<QString, PhotoDetail> details = open_cache()->load_photo_details();
    EXPECT_EQ(details.value(QStringLiteral("p002.jpg")).value(QStringLiteral("rating")).toInt(), 4);
    EXPECT_EQ(details.value(QStringLiteral("clip.mp4")).value(QStringLiteral("rating")).toInt(), 2);
}

TEST_F(AiPipelineTest, SwitchedOffOrEmptyStartsNothing)
{
    AiPipeline pipeline(test::standin_models(), root.path());
    EXPECT_FALSE(pipeline.scan({}));
    const QStringList photos = make_photos(1);
    qputenv("ZARVO_DISABLE_AI", "1");
    EXPECT_FALSE(pipeline.scan(photos));
    EXPECT_EQ(pipeline.pending_count(), 0);
    qputenv("ZARVO_DISABLE_AI", "0");
    EXPECT_TRUE(pipeline.scan(photos));
    qunsetenv("ZARVO_DISABLE_AI");
    ASSERT_TRUE(wait_completed(pipeline));
}

TEST_F(AiPipelineTest, ShutdownDropsTheRunButKeepsWhatWasStored)
{
    const QStringList photos = make_photos(40);
    AiPipeline pipeline(test::standin_models(), root.path());
    ASSERT_TRUE(pipeline.scan(photos));
    TSM_TRY_VERIFY(pipeline.progress(folder.path()).completed > 0, 60000);
    pipeline.shutdown();
    EXPECT_EQ(pipeline.pending_count(), 0);
    EXPECT_FALSE(pipeline.scan(photos));
    QTest::qWait(500);
    EXPECT_TRUE(pipeline.take_completed_folders().isEmpty());
    EXPECT_FALSE(pipeline.progress(folder.path()).running);
    EXPECT_FALSE(open_cache()->load_image_embeddings().isEmpty()) << "stored rows stay";
}

TEST_F(AiPipelineTest, AKilledWorkerFailsOnlyTheBatchItHeld)
{
    const QStringList photos = make_photos(64);
    AiPipeline pipeline(test::standin_models(), root.path());
    ASSERT_TRUE(pipeline.scan(photos));
    TSM_TRY_VERIFY(pipeline.progress(folder.path()).completed > 0, 60000);
    const QList<qint64> workers = pipeline.worker_pids();
    ASSERT_FALSE(workers.isEmpty());
    for (const qint64 pid : workers)
        ::kill(pid_t(pid), SIGKILL);
    ASSERT_TRUE(wait_completed(pipeline));
    const AiPipeline::Progress done = pipeline.progress(folder.path());
    EXPECT_EQ(done.total, 64);
    // At most one batch of each kind was lost (8 sources, 16 embeddings, 4 faces).
    EXPECT_GE(done.completed, 64 - 8 - 16 - 4);
    const int lost = done.total - done.completed;

    // Released when idle, as the tab does; the next analysis takes exactly the photos the killed
    // batches held.
    pipeline.release_analysis_workers();
    ASSERT_TRUE(pipeline.scan(photos));
    ASSERT_TRUE(wait_completed(pipeline));
    EXPECT_EQ(pipeline.progress(folder.path()).total, lost);
    EXPECT_EQ(pipeline.progress(folder.path()).completed, lost);
}

} // namespace
} // namespace tsm
