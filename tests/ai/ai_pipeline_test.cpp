#include "ai/ai.h"
#include "imaging/cache.h"
#include "shell/process_pool.h"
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

// Photos lie in `folder` and caches under `root`. The pipeline and open_cache must both get
// root.path(), or they would not see the same rows. Pipelines are locals of the test bodies, so
// they are gone before these two folders are deleted.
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
            // The two steps repeat together only after 126 photos, so no two pictures of a smaller
            // set are alike. Photo 20 has its block at x = 32 * 2 = 64 and y = 32 * 6 = 192; the
            // largest offsets, 544 and 416, still lie inside the picture.
            test::red_block_picture(640, 480, 32 * (i % 18), 32 * (i % 14)).save(&buffer, "JPG", 95);
            // The number is padded to three digits, giving p000.jpg, p001.jpg and so on; the tests
            // look rows up by these names.
            const QString path = folder.filePath(QStringLiteral("%1%2.jpg").arg(prefix).arg(i, 3, 10, QLatin1Char('0')));
            test::write_file(path, bytes);
            paths.append(path);
        }
        return paths;
    }

    std::shared_ptr<FolderCache> open_cache()
    {
        // The folder is listed at the moment of the call, so files added or removed by a test
        // beforehand are taken into account.
        QSet<QString> names;
        for (const QString& name : QDir(folder.path()).entryList(QDir::Files))
            names.insert(name);
        return std::make_shared<FolderCache>(folder.path(), names, true, root.path());
    }

    // Waits until the folder's job is reported complete.
    bool wait_completed(AiPipeline& pipeline, int timeout_ms = 120000)
    {
        // The flag keeps its value between polls: take_completed_folders hands a folder out once,
        // so a later call of the predicate would no longer find it. Waiting here also uses up the
        // report, and a test that asks again afterwards gets an empty list.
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
    // The first photo is passed twice; the total of 20 below shows that it is counted once.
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
    // The size is in bytes, the same 512 that another test stores by hand as a ready row.
    for (const QByteArray& embedding : embeddings)
        EXPECT_EQ(embedding.size(), 512);
    // Rows are keyed by file name without the folder, and a face row is a JSON array with one
    // object per face. The single red block therefore gives exactly one element.
    const QJsonArray first = QJsonDocument::fromJson(faces.value(QStringLiteral("p000.jpg")).toUtf8()).array();
    ASSERT_EQ(first.size(), 1);
    EXPECT_DOUBLE_EQ(first[0].toObject().value("eyes_open").toDouble(), 0.3);
    EXPECT_TRUE(cache->missing_ai_paths(photos, QStringLiteral("face_analysis")).isEmpty());

    // Everything stored: the next analysis completes right after its preparation, with nothing to do.
    ASSERT_TRUE(pipeline.scan(photos));
    ASSERT_TRUE(wait_completed(pipeline));
    // Progress describes the latest run: 0 here, not the 20 of the first one.
    EXPECT_EQ(pipeline.progress(folder.path()).total, 0);
    pipeline.release_analysis_workers();
    EXPECT_TRUE(pipeline.worker_pids().isEmpty());
}

TEST_F(AiPipelineTest, VanishedAndUnreadablePhotosNeverFailTheFolder)
{
    const QStringList photos = make_photos(6);
    // The literal is split because a hex escape takes all hex digits that follow, and the "b" of
    // "broken" would join \xd8. The result is 2 + 6 = 8 bytes: a JPEG start marker followed by
    // nothing decodable.
    test::write_file(folder.filePath(QStringLiteral("broken.jpg")), QByteArray("\xff\xd8" "broken", 8));
    // A photo deleted after the tab listed the folder, and one that no longer decodes.
    ASSERT_TRUE(QFile::remove(photos[2]));
    AiPipeline pipeline(test::standin_models(), root.path());
    ASSERT_TRUE(pipeline.scan(photos + QStringList { folder.filePath(QStringLiteral("broken.jpg")) }));
    ASSERT_TRUE(wait_completed(pipeline));
    const AiPipeline::Progress done = pipeline.progress(folder.path());
    // Seven paths were passed: six made photos and the broken one. Without the vanished photo 6
    // remain, and 5 of them can be completed.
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
        // The fillers differ from anything the models are expected to produce, so the checks at
        // the end can tell a kept row from a recomputed one.
        cache->store_image_embeddings({ { photos[0], QByteArray(512, 'x') }, { photos[1], QByteArray(512, 'y') } });
        cache->store_face_analysis({ { photos[0], QStringLiteral("[]") } });
        // Closed before the pipeline starts to work on the same folder's cache.
        cache->close(true);
    }
    AiPipeline pipeline(test::standin_models(), root.path());
    ASSERT_TRUE(pipeline.scan(photos));
    ASSERT_TRUE(wait_completed(pipeline));
    // Progress counts photos, not results: p001 needs one result and p002 needs two, yet each
    // counts once. p000 is not part of the run, because an empty face array is a finished result
    // too.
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
    // Only p000 and p001 are passed. The cache still holds rows for p002 and the clip, and a scan
    // must not take a photo's absence from its list as a sign that the file is gone.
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
    // The variable is consulted on each scan, not when the pipeline is built: the same object
    // refuses with "1" and accepts with "0".
    qputenv("ZARVO_DISABLE_AI", "1");
    EXPECT_FALSE(pipeline.scan(photos));
    EXPECT_EQ(pipeline.pending_count(), 0);
    qputenv("ZARVO_DISABLE_AI", "0");
    EXPECT_TRUE(pipeline.scan(photos));
    // Unset again so that later tests in this process do not inherit the value.
    qunsetenv("ZARVO_DISABLE_AI");
    ASSERT_TRUE(wait_completed(pipeline));
}

TEST_F(AiPipelineTest, ShutdownDropsTheRunButKeepsWhatWasStored)
{
    const QStringList photos = make_photos(40);
    AiPipeline pipeline(test::standin_models(), root.path());
    ASSERT_TRUE(pipeline.scan(photos));
    // Waiting for the first completed photo guarantees that something has been stored before the
    // shutdown; otherwise the last check could find an empty cache.
    TSM_TRY_VERIFY(pipeline.progress(folder.path()).completed > 0, 60000);
    pipeline.shutdown();
    EXPECT_EQ(pipeline.pending_count(), 0);
    EXPECT_FALSE(pipeline.scan(photos));
    // Gives answers still on their way from workers time to arrive, so that the checks below would
    // notice if one revived the run or reported the folder.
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
    // Without a live worker the kill would do nothing and the test would prove nothing.
    ASSERT_FALSE(workers.isEmpty());
    for (const qint64 pid : workers)
        ::kill(pid_t(pid), SIGKILL);
    ASSERT_TRUE(wait_completed(pipeline));
    const AiPipeline::Progress done = pipeline.progress(folder.path());
    EXPECT_EQ(done.total, 64);
    // At most one batch of each kind was lost (8 sources, 16 embeddings, 4 faces).
    EXPECT_GE(done.completed, 64 - 8 - 16 - 4);
    // May be 0 if the workers held nothing when they were killed; the next scan then completes
    // with a total of 0, which the checks below accept.
    const int lost = done.total - done.completed;

    // Released when idle, as the tab does; the next analysis takes exactly the photos the killed
    // batches held.
    pipeline.release_analysis_workers();
    ASSERT_TRUE(pipeline.scan(photos));
    ASSERT_TRUE(wait_completed(pipeline));
    EXPECT_EQ(pipeline.progress(folder.path()).total, lost);
    EXPECT_EQ(pipeline.progress(folder.path()).completed, lost);
}

// Encodes in memory, so that a test can write the picture under a name of its choice or put it
// over an existing photo.
QByteArray jpeg_bytes(const QImage& image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", 100);
    return bytes;
}

TEST_F(AiPipelineTest, EveryOrientationSampleGetsItsRows)
{
    QStringList photos;
    // Two shapes with nine samples each give the 18 photos expected below. EXIF defines
    // orientations 1 to 8, so 0 adds a value outside that range.
    for (const QString shape : { QStringLiteral("Landscape"), QStringLiteral("Portrait") })
        for (int orientation = 0; orientation <= 8; ++orientation) {
            const QString name = QStringLiteral("%1_%2.jpg").arg(shape).arg(orientation);
            ASSERT_TRUE(QFile::copy(test::sample(QStringLiteral("jpeg/orientation/") + name), folder.filePath(name)));
            photos.append(folder.filePath(name));
        }
    // The sparse detector: the plain one finds a face in every bright cell of a real photo.
    AiPipeline pipeline(test::standin(QStringLiteral("sparse")), root.path());
    ASSERT_TRUE(pipeline.scan(photos));
    ASSERT_TRUE(wait_completed(pipeline));
    EXPECT_EQ(pipeline.progress(folder.path()).completed, 18);
    const auto cache = open_cache();
    EXPECT_EQ(cache->missing_ai_paths(photos, QStringLiteral("image_embeddings")), QStringList());
    EXPECT_EQ(cache->missing_ai_paths(photos, QStringLiteral("face_analysis")), QStringList());
}

TEST_F(AiPipelineTest, ACrowdPastTheBoundIsRecordedOnceAndCostsTheOthersNothing)
{
    // One face batch: two plain photos, a group whose faces fit, a crowd whose faces do not.
    const QStringList photos { folder.filePath(QStringLiteral("a.jpg")), folder.filePath(QStringLiteral("b.jpg")),
                               folder.filePath(QStringLiteral("c.jpg")), folder.filePath(QStringLiteral("d.jpg")) };
    test::write_file(photos[0], jpeg_bytes(test::red_block_picture(640, 480, 64, 64)));
    // The crowd comes second, so c.jpg and d.jpg show that photos after it in the list still get
    // their rows.
    test::write_file(photos[1], jpeg_bytes(test::crowd_picture(1800)));
    test::write_file(photos[2], jpeg_bytes(test::crowd_picture(90)));
    test::write_file(photos[3], jpeg_bytes(test::red_block_picture(640, 480, 128, 64)));
    AiPipeline pipeline(test::standin_models(), root.path());
    ASSERT_TRUE(pipeline.scan(photos));
    ASSERT_TRUE(wait_completed(pipeline));
    EXPECT_EQ(pipeline.progress(folder.path()).completed, 4) << "the crowd's failure settles it";

    auto cache = open_cache();
    const QHash<QString, QString> faces = cache->load_face_analysis();
    EXPECT_EQ(QSet<QString>(faces.keyBegin(), faces.keyEnd()), (QSet<QString> { "a.jpg", "c.jpg", "d.jpg" }));
    EXPECT_EQ(QJsonDocument::fromJson(faces.value(QStringLiteral("c.jpg")).toUtf8()).array().size(), 90);
    // A failure belongs to one kind of result: b.jpg has no face row but does have its embedding,
    // hence 4 here against 3 face rows.
    EXPECT_EQ(cache->load_image_embeddings().size(), 4);
    const QHash<QString, QString> failures = cache->load_ai_failures(QStringLiteral("face_analysis"));
    ASSERT_EQ(failures.keys(), QStringList { "b.jpg" });
    // The recorded text begins with the number of faces; the space after it keeps a longer number
    // such as 18000 from matching.
    EXPECT_TRUE(failures.value(QStringLiteral("b.jpg")).startsWith(QStringLiteral("1800 ")));
    EXPECT_TRUE(cache->missing_ai_paths(photos, QStringLiteral("face_analysis")).isEmpty());
    cache->close(false);

    // Not tried again while the file stays as it is; once it changes, it is.
    ASSERT_TRUE(pipeline.scan(photos));
    ASSERT_TRUE(wait_completed(pipeline));
    EXPECT_EQ(pipeline.progress(folder.path()).total, 0);
    // Twenty faces are fewer than the 90 that fitted above. No third scan is run: it is enough
    // that the cache lists this photo, and only this one, as missing again, which shows that a
    // recorded failure holds only for the file it was made from.
    test::write_file(photos[1], jpeg_bytes(test::crowd_picture(20)));
    EXPECT_EQ(open_cache()->missing_ai_paths(photos, QStringLiteral("face_analysis")), QStringList { photos[1] });
}

TEST_F(AiPipelineTest, AFileReplacedDuringItsAnalysisIsAnalysedAgain)
{
    const QStringList photos = make_photos(1);
    // Replaced once its source is made, while its results are being computed.
    std::atomic<bool> replaced { false };
    set_pool_event_observer([&](const PoolEvent& event) {
        // exchange stands last, so the flag is set only by a task sent to the embedding pool. It
        // returns the old value, so the second and later tasks leave the file alone.
        if (event.kind == PoolEvent::Kind::TaskSent && event.pool == QLatin1String("ai-embed") && !replaced.exchange(true)) {
            // The zeros go after the end of the JPEG data: the file's size changes while its
            // picture stays decodable.
            QFile file(photos[0]);
            if (file.open(QIODevice::Append))
                file.write(QByteArray(4096, '\0'));
        }
    });
    AiPipeline pipeline(test::standin_models(), root.path());
    ASSERT_TRUE(pipeline.scan(photos));
    ASSERT_TRUE(wait_completed(pipeline));
    // The observer refers to locals of this test, so it is removed before they go out of scope.
    set_pool_event_observer({});
    ASSERT_TRUE(replaced);
    const auto cache = open_cache();
    EXPECT_EQ(cache->load_image_embeddings().size(), 1) << "the result is stored";
    // The stored row belongs to the file as it was before the append. It therefore exists and
    // still counts as missing, and a further scan would take the photo again.
    EXPECT_EQ(cache->missing_ai_paths(photos, QStringLiteral("image_embeddings")), photos) << "but not for the new file";
    EXPECT_EQ(cache->missing_ai_paths(photos, QStringLiteral("face_analysis")), photos);
}

// One way to damage a model: `what` labels the case in failure messages, and `spoil` receives the
// full path of the copy to damage.
struct BrokenModel {
    const char* what;
    QString file;                     // under the model folder
    std::function<void(const QString&)> spoil;
};

TEST_F(AiPipelineTest, ABrokenModelIsNamedOnceAndStopsTheRun)
{
    // A failing ASSERT leaves only the lambda, not the test, and needs a function returning void,
    // which is why these lambdas return nothing.
    const auto truncate = [](const QString& path) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.resize(file.size() / 2));
    };
    const auto wrong_shape = [](const QString& path) {
        // QFile::copy does not overwrite an existing file, so the old one has to go first.
        ASSERT_TRUE(QFile::remove(path));
        ASSERT_TRUE(QFile::copy(test::standin(QStringLiteral("broken/det_320.onnx")), path));
    };
    const QString detector = MODEL_DIR + QLatin1Char('/') + DETECTOR_MODEL;
    const BrokenModel cases[] = {
        { "truncated embedder", CLIP_MODEL, truncate },
        { "truncated detector", detector, truncate },
        { "detector of another shape", detector, wrong_shape },
    };
    const QStringList photos = make_photos(24);
    for (const BrokenModel& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir models;
        for (const QString& file : analysis_model_files(test::standin_models())) {
            // The relative path keeps subfolders, which the detector needs because its name
            // includes MODEL_DIR.
            const QString copy = models.filePath(QDir(test::standin_models()).relativeFilePath(file));
            ASSERT_TRUE(QDir().mkpath(QFileInfo(copy).path()));
            ASSERT_TRUE(QFile::copy(file, copy));
        }
        const QString broken = models.filePath(c.file);
        c.spoil(broken);
        // The cases share the photos and the cache root. Rows stored in an earlier case would
        // otherwise leave fewer photos to analyse in this one.
        QDir(root.path()).removeRecursively();
        testing::internal::CaptureStderr();
        AiPipeline pipeline(models.path(), root.path());
        ASSERT_TRUE(pipeline.scan(photos));
        ASSERT_TRUE(wait_completed(pipeline));
        const QString log = QString::fromStdString(testing::internal::GetCapturedStderr());
        const QStringList lines = log.split(QLatin1Char('\n'));
        // Exactly one line may name the damaged file, however many of the 24 photos were still
        // waiting for that model.
        EXPECT_EQ(std::count_if(lines.cbegin(), lines.cend(), [&](const QString& line) { return line.contains(broken); }), 1)
            << log.toStdString();
        EXPECT_TRUE(known_analysis_problem().contains(broken)) << known_analysis_problem().toStdString();
        EXPECT_LT(pipeline.progress(folder.path()).completed, 24);
        // Taking the problem yields the same text that known_analysis_problem reports, but only
        // the first time.
        EXPECT_EQ(take_analysis_problem(), known_analysis_problem());
        EXPECT_FALSE(take_analysis_problem()) << "told once";

        // A model file put right ends the problem.
        QFile::remove(broken);
        // Putting the file back also prepares the next case: the problem is asked for through free
        // functions, not through a pipeline, so one left standing could carry over.
        ASSERT_TRUE(QFile::copy(test::standin(c.file), broken));
        EXPECT_TRUE(known_analysis_problem().isEmpty());
    }
}

} // namespace
} // namespace tsm
