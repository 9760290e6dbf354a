// The built program serving its own process pools: libvips is not linked into it but loaded with
// the first call that needs it, and what goes through it comes out as it does in this process.
#include "ai/ai.h"
#include "files/batch_image_workers.h"
#include "imaging/imaging_tasks.h"
#include "imaging/raw_previews.h"
#include "shell/process_pool.h"
#include "tests/support/fixtures.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// The pools check a task's name here before the program's worker runs it.
const bool registered = (tsm::register_imaging_pool_tasks(), tsm::register_ai_pool_tasks(),
                         tsm::register_batch_image_pool_tasks(), true);

// Looks for the library among the files mapped into the process, as Linux lists them under /proc.
// A maps file that can't be opened also gives false, so false alone doesn't prove that the process
// is still running.
bool libvips_mapped(qint64 pid)
{
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("/libvips.so");
}

// Gives the whole content, or an empty array when the file can't be opened; a missing file and an
// empty one therefore look alike to the caller.
QByteArray file_bytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(ProgramWorkers, LibvipsLoadsWithTheFirstCallAndGivesTheSameResults)
{
    tsm::set_native_directory(QDir(tsm::test::build_dir()).filePath(QStringLiteral("_native")));
    tsm::PoolOptions options;
    options.program = QDir(tsm::test::build_dir()).filePath(QStringLiteral("tsmaro"));
    // With a single worker, the pid read after the first task identifies the process that should
    // serve every later task in this test.
    tsm::ProcessPool pool(1, QStringLiteral("program"), options);
    // Decodes in the worker and blocks on result() until the pixels are back. The same limit of
    // 256 goes to decode_pixels() in this process, so the two outputs can be compared directly.
    const auto decode = [&pool](const QString& path) {
        const tsm::MediaValue media(path);
        return tsm::pixel_image_from_pool(
            pool.submit(QLatin1String(tsm::DECODE_THUMBNAIL_PIXELS_TASK), tsm::decode_task_args(media, 256)).result(),
            media);
    };

    // The CR3 has to come before the JPEG: once the library is mapped it would show up in the
    // later check as well, and the negative expectation could no longer be tested in this worker.
    const QString cr3 = tsm::test::sample(QStringLiteral("raw/Canon_EOS_R6_pruned.CR3"));
    EXPECT_EQ(decode(cr3).pixels, tsm::decode_pixels(cr3, 256).pixels);
    ASSERT_EQ(pool.worker_pids().size(), 1);
    const qint64 worker = pool.worker_pids().front();
    EXPECT_FALSE(libvips_mapped(worker)) << "the program links libvips, or a CR3 card loaded it";

    const QString jpeg = tsm::test::sample(QStringLiteral("jpeg/camera/photoprism_rot180.jpg"));
    EXPECT_EQ(decode(jpeg).pixels, tsm::decode_pixels(jpeg, 256).pixels);
    EXPECT_TRUE(libvips_mapped(worker));

    // Batch resize with both sharpenings, and the analysis's sources: the rest of the calls.
    QTemporaryDir dir;
    tsm::ResizeExportJob job;
    job.source = jpeg;
    job.max_side = 300;
    job.sharpen = true;
    job.output = dir.filePath(QStringLiteral("worker.jpg"));
    const auto in_worker = tsm::ResizeExportResult::from_variant(
        pool.submit(QLatin1String(tsm::RESIZE_EXPORT_TASK), job.to_variant()).result());
    ASSERT_FALSE(in_worker.error) << in_worker.error->toStdString();
    // Only the output path changes between the two runs, so source, size limit and sharpening are
    // the same and the files can be compared byte for byte.
    job.output = dir.filePath(QStringLiteral("here.jpg"));
    const tsm::ResizeExportResult here = tsm::resize_export_worker(job);
    ASSERT_FALSE(here.error) << here.error->toStdString();
    EXPECT_EQ(file_bytes(in_worker.output), file_bytes(here.output));
    // Two unreadable outputs would both read as empty and pass the equality above; this rules that
    // out.
    EXPECT_FALSE(file_bytes(here.output).isEmpty());

    const QVariantList sources = pool.submit(QLatin1String(tsm::PREPARE_ANALYSIS_TASK),
                                             QVariantMap { { QStringLiteral("paths"), QStringList { jpeg, cr3 } } })
                                     .result()
                                     .toList();
    const std::vector<tsm::AnalysisSource> expected = tsm::prepare_analysis_batch({ jpeg, cr3 });
    // The loop indexes sources by the expected count, so a different length has to stop the test
    // here.
    ASSERT_EQ(sources.size(), qsizetype(expected.size()));
    for (size_t i = 0; i < expected.size(); ++i) {
        // Rows are matched by position, so the worker must keep the input order. value() on a
        // short row gives an invalid variant, which shows up as a mismatch instead of an
        // out-of-range access.
        EXPECT_EQ(sources[qsizetype(i)].toList().value(0).toString(), expected[i].first);
        EXPECT_EQ(sources[qsizetype(i)].toList().value(1).toByteArray(), expected[i].second);
    }
    // A pool that had replaced its worker would report another pid here, even if all the results
    // had matched.
    EXPECT_EQ(pool.worker_pids(), QList<qint64> { worker }) << "the worker died on the way";
}

// ONNX Runtime is not linked either: the program's worker finds it on the program's library path.
TEST(ProgramWorkers, TheAnalysisRunsInTheProgramsWorker)
{
    tsm::PoolOptions options;
    options.program = QDir(tsm::test::build_dir()).filePath(QStringLiteral("tsmaro"));
    tsm::ProcessPool pool(1, QStringLiteral("program-ai"), options);
    QImage picture(64, 48, QImage::Format_RGB888);
    picture.fill(QColor(90, 120, 150));
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(picture.save(&buffer, "JPG", 95));
    // The picture travels as encoded bytes inside the arguments; the path beside it belongs to no
    // file this test creates.
    const QVariantMap args { { "items", QVariantList { QVariantList { QStringLiteral("/x/a.jpg"), jpeg } } },
                             { "models", QStringLiteral(TSM_STANDIN_MODELS) } };
    const QVariantList rows = pool.submit(QLatin1String(tsm::EXTRACT_EMBEDDING_TASK), args).result().toList();
    ASSERT_EQ(rows.size(), 1);
    // Checks only that the second field of the row holds 512 bytes, not what they contain.
    EXPECT_EQ(rows.front().toList().value(1).toByteArray().size(), 512);
}

} // namespace
