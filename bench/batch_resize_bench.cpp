// glib (under libvips) names a member "signals", which Qt defines as a keyword: libvips first.
#include <vips/vips8>

#include "bench/bench_support.h"
#include "files/batch_image_workers.h"
#include "files/batch_jobs.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <thread>

// Batch resize of 200 24-megapixel JPEGs to 1920 px with min(8, processors) workers, against
// vipsthumbnail making the same resize (1920 px, quality 95, 4:4:4) in as many processes, each
// with its share of the files, in the same run.
namespace {

constexpr int PHOTOS = 200;
constexpr int MAX_SIDE = 1920;

const QTemporaryDir& scratch()
{
    static QTemporaryDir dir;
    return dir;
}

// 6000 x 4000 JPEGs of photographic texture with grain, made once: one encoded, the rest copies.
const QStringList& photos()
{
    static const QStringList files = [] {
        QDir(scratch().path()).mkpath("photos");
        const QString first = scratch().filePath("photos/photo_000.jpg");
        vips::VImage source = vips::VImage::new_from_file(
            QDir(TSM_BENCH_SAMPLES).filePath("jpeg/orientation/Landscape_1.jpg").toUtf8().constData());
        source = source.resize(6000.0 / source.width(), vips::VImage::option()->set("vscale", 4000.0 / source.height()));
        const vips::VImage grain = vips::VImage::gaussnoise(6000, 4000, vips::VImage::option()->set("sigma", 6.0));
        (source + grain).cast(VIPS_FORMAT_UCHAR).jpegsave(first.toUtf8().constData(), vips::VImage::option()->set("Q", 90));
        QStringList made { first };
        for (int i = 1; i < PHOTOS; ++i) {
            const QString copy = scratch().filePath(QString("photos/photo_%1.jpg").arg(i, 3, 10, QChar('0')));
            QFile::copy(first, copy);
            made << copy;
        }
        return made;
    }();
    return files;
}

int workers()
{
    return tsm::batch_worker_count();
}

void report(benchmark::State& state)
{
    state.SetItemsProcessed(state.iterations() * PHOTOS);
    state.counters["workers"] = workers();
}

// The program's road: a PoolBatchJob over the resize worker, default options (unsharp mask on,
// EXIF kept), pool start included.
void BatchResize200(benchmark::State& state)
{
    const QString out = scratch().filePath("ours");
    QDir().mkpath(out);
    QVariantList jobs;
    for (const QString& photo : photos()) {
        tsm::ResizeExportJob job;
        job.source = photo;
        job.output = QDir(out).filePath(QFileInfo(photo).completeBaseName() + ".jpg");
        job.max_side = MAX_SIDE;
        jobs << job.to_variant();
    }
    for (auto _ : state) {
        tsm::PoolBatchJob job(tsm::RESIZE_EXPORT_TASK, jobs, "bench", workers());
        int failures = 0;
        QObject::connect(&job, &tsm::PoolBatchJob::itemFinished, [&failures](const QVariant& result) {
            if (tsm::is_pool_job_failure(result) || tsm::ResizeExportResult::from_variant(result).error)
                ++failures;
        });
        QEventLoop loop;
        QObject::connect(&job, &tsm::PoolBatchJob::finished, &loop, &QEventLoop::quit);
        job.start();
        loop.exec();
        if (failures)
            state.SkipWithError("resize failed");
    }
    report(state);
}
BENCHMARK(BatchResize200)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// vipsthumbnail, as many processes as workers, each with an equal share of the files.
void Vipsthumbnail200(benchmark::State& state)
{
    const QString out = scratch().filePath("vips");
    QDir().mkpath(out);
    const int processes = workers();
    for (auto _ : state) {
        std::vector<std::unique_ptr<QProcess>> running;
        for (int p = 0; p < processes; ++p) {
            QStringList arguments;
            for (int i = p; i < PHOTOS; i += processes)
                arguments << photos().at(i);
            arguments << "-s" << QString::number(MAX_SIDE) << "-o" << QDir(out).filePath("%s.jpg[Q=95,subsample_mode=off]");
            auto process = std::make_unique<QProcess>();
            process->start("vipsthumbnail", arguments);
            running.push_back(std::move(process));
        }
        for (auto& process : running) {
            process->waitForFinished(-1);
            if (process->exitCode() != 0)
                state.SkipWithError("vipsthumbnail failed");
        }
    }
    report(state);
}
BENCHMARK(Vipsthumbnail200)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

} // namespace

int main(int argc, char** argv)
{
    tsm::register_batch_image_pool_tasks();
    if (const auto exit_code = tsm::bench::serve_pool_worker(argc, argv))
        return *exit_code;
    tsm::bench::use_private_home();
    QCoreApplication app(argc, argv);
    if (VIPS_INIT(argv[0]) != 0)
        return 1;
    photos();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
