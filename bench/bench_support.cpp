/*
 * Gives the benchmark programs their common start-up, their test data and a reference timing. A
 * widget benchmark hands its main to run_widget_benchmarks, which first lets a pool worker process
 * serve and exit, then redirects the home folders, builds the application, makes fixtures and runs
 * the benchmarks. The generators are seeded, so repeated runs measure the same input.
 */
#include "bench/bench_support.h"

#include "imaging/imaging_tasks.h"
#include "imaging/metadata_pipeline.h"
#include "imaging/raw_previews.h"
#include "shell/process_pool.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <random>

namespace tsm::bench {

std::optional<int> serve_pool_worker(int argc, char** argv)
{
    set_native_directory(TSM_BENCH_NATIVE_DIR);
    // The tasks are registered before serving begins, because a worker process goes no further
    // than the call below.
    register_imaging_pool_tasks();
    register_metadata_pool_tasks();
    return serve_pool_worker_if_requested(argc, argv);
}

QString folder_from(const char* variable, const QString& fallback)
{
    // A variable that is set but empty counts as unset and gives the fallback.
    const QString chosen = qEnvironmentVariable(variable);
    return chosen.isEmpty() ? fallback : chosen;
}

void write_incompressible_files(const QString& folder, int count, qint64 size, quint64 seed,
                                const std::function<QString(int)>& name)
{
    QDir().mkpath(folder);
    // One generator runs on through all files, so their contents differ from each other while the
    // whole set repeats for a given seed.
    std::mt19937_64 random(seed);
    QByteArray block(qsizetype(size), Qt::Uninitialized);
    for (int i = 0; i < count; ++i) {
        auto* words = reinterpret_cast<quint64*>(block.data());
        for (qsizetype w = 0; w < block.size() / qsizetype(sizeof(quint64)); ++w)
            words[w] = random();
        QFile file(QDir(folder).filePath(name(i)));
        if (!file.open(QIODevice::WriteOnly) || file.write(block) != block.size())
            qFatal("cannot write %s", qPrintable(file.fileName()));
    }
}

void use_private_home()
{
    // Static, so the folder outlives the benchmarks and is removed at process exit. Call this
    // before constructing the application, which reads QT_QPA_PLATFORM.
    static QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
    qputenv("XDG_CACHE_HOME", (home.path() + "/cache").toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
}

int run_widget_benchmarks(int argc, char** argv, const std::function<void()>& before)
{
    if (const auto worker_exit = serve_pool_worker(argc, argv))
        return *worker_exit;
    use_private_home();
    QApplication app(argc, argv);
    if (before)
        before();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

QImage camera_frame(int seed)
{
    QImage image(6000, 4000, QImage::Format_RGB888);
    quint32 noise = 2166136261u + quint32(seed);
    for (int y = 0; y < image.height(); ++y) {
        uchar* line = image.scanLine(y);
        for (int x = 0; x < image.width(); ++x) {
            noise = noise * 1664525u + 1013904223u;
            // The top five bits give 0 to 31, so grain spans -16 to 15. At x = 3000 the red ramp
            // is 127, and the stored value lies between 111 and 142.
            const int grain = int(noise >> 27) - 16;
            line[x * 3] = uchar(qBound(0, x * 255 / 6000 + grain, 255));
            line[x * 3 + 1] = uchar(qBound(0, y * 255 / 4000 + grain, 255));
            line[x * 3 + 2] = uchar(qBound(0, ((x / 40 + y / 40 + seed) % 7) * 36 + grain, 255));
        }
    }
    return image;
}

void time_cp_recursive(benchmark::State& state, const QString& source, const QString& target_dir,
                       qint64 bytes_per_iteration, const std::function<void()>& settle)
{
    for (auto _ : state) {
        const QString target = QDir(target_dir).filePath("cp");
        settle();
        QElapsedTimer clock;
        clock.start();
        const int code = QProcess::execute("cp", { "-r", source, target });
        state.SetIterationTime(clock.nsecsElapsed() / 1e9);
        if (code != 0)
            state.SkipWithError("cp failed");
        // Removed after the time is taken. If the target still existed, the next `cp -r` would
        // nest the source inside it.
        QDir(target).removeRecursively();
    }
    state.SetBytesProcessed(state.iterations() * bytes_per_iteration);
}

} // namespace tsm::bench
