// The decode scheduler end to end on a folder of 1,000 photos, with the tab's pool sizes:
// 900 camera-sized JPEGs (6000 x 4000) and 100 copies of the sample CR3. Cold: every card is a
// folder-cache miss decoded in the background process pool; warm: every card comes from the folder
// cache written back by the cold pass. The grid feed's batches of 32 are submitted at once.

#include "bench/bench_support.h"
#include "imaging/decode_scheduler.h"
#include "imaging/imaging_tasks.h"
#include "imaging/raw_previews.h"
#include "shell/process_pool.h"
#include "shell/task_lifecycle.h"
#include "tests/imaging/decode_scheduler_host.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

constexpr int JPEG_COUNT = 900;
constexpr int CR3_COUNT = 100;
// Only four frames are rendered and JPEG-encoded; the other 896 JPEGs are file copies of them,
// which keeps the set-up short while every card still has its own path and name.
constexpr int DISTINCT_JPEGS = 4;

// The photo files on disk with their paths and names. The QTemporaryDir member owns the files, so
// they last exactly as long as this object.
struct PhotoFolder {
    QTemporaryDir dir;
    std::vector<tsm::MediaValue> photos;
    QSet<QString> names;

    PhotoFolder()
    {
        std::vector<QString> originals;
        for (int i = 0; i < DISTINCT_JPEGS; ++i) {
            originals.push_back(dir.filePath(QString("DSC_%1.JPG").arg(i, 4, 10, QChar('0'))));
            tsm::bench::camera_frame(i).save(originals.back(), "JPEG", 92);
        }
        // The first four names are the originals already saved above, so only later ones are
        // copied: i = 5 copies originals[1] to DSC_0005.JPG.
        for (int i = 0; i < JPEG_COUNT; ++i) {
            const QString path = dir.filePath(QString("DSC_%1.JPG").arg(i, 4, 10, QChar('0')));
            if (i >= DISTINCT_JPEGS)
                QFile::copy(originals[i % DISTINCT_JPEGS], path);
            photos.push_back(path);
        }
        for (int i = 0; i < CR3_COUNT; ++i) {
            const QString path = dir.filePath(QString("IMG_%1.CR3").arg(i, 4, 10, QChar('0')));
            QFile::copy(QString(TSM_BENCH_SAMPLES) + "/raw/Canon_EOS_R6_pruned.CR3", path);
            photos.push_back(path);
        }
        for (const auto& photo : photos)
            names.insert(tsm::media_name(photo));
    }
};

// Built on the first call and shared by both benchmarks, so the files are made once per process.
PhotoFolder& folder()
{
    static PhotoFolder instance;
    return instance;
}

// Every card of the folder through a fresh scheduler and RAM cache; returns the seconds it took
// until the last card was emitted.
double run_folder(tsm::test::SchedulerHost& host)
{
    const auto& photos = folder().photos;
    QElapsedTimer timer;
    // Started before the scheduler is constructed, so its construction counts towards the cold or
    // warm time.
    timer.start();
    tsm::DecodeScheduler scheduler(host);
    host.scheduler = &scheduler;
    // The last batch may be short: 1,000 photos in batches of 32 give 31 full ones and one of 8.
    for (size_t first = 0; first < photos.size(); first += tsm::THUMB_SUBMIT_BATCH) {
        const auto last = std::min(photos.size(), first + tsm::THUMB_SUBMIT_BATCH);
        scheduler.submit_thumbnail_batch({photos.begin() + long(first), photos.begin() + long(last)});
    }
    // qWaitFor keeps the event loop running while it waits, for up to ten minutes. Failed cards
    // count as arrived, so a failure ends the wait at once instead of running into the timeout.
    const bool all = QTest::qWaitFor([&] { return host.decoded.size() + host.failed.size() >= photos.size(); },
                                     600000);
    // Read before the shutdown below, so tearing the scheduler down is not measured.
    const double seconds = timer.nsecsElapsed() / 1e9;
    if (!all || !host.failed.empty())
        qFatal("%d of %d cards failed or did not arrive", int(photos.size() - host.decoded.size()), int(photos.size()));
    // The scheduler is a local of this function and the host outlives it, so the host's pointer is
    // cleared first.
    host.scheduler = nullptr;
    scheduler.shutdown();
    return seconds;
}

// Hosts made with the same cache_root share what is stored there; a new root starts with an empty
// cache.
std::unique_ptr<tsm::test::SchedulerHost> make_host(const QString& cache_root)
{
    auto host = std::make_unique<tsm::test::SchedulerHost>();
    host->folder = folder().dir.path();
    host->cache = std::make_shared<tsm::FolderCache>(host->folder, folder().names, true, cache_root);
    return host;
}

void report(benchmark::State& state, double seconds)
{
    // The benchmarks use manual time, so this value alone is the iteration's time. The counter is
    // overwritten each time and ends up showing the last iteration: 1,000 cards in 20 s would read
    // 50.
    state.SetIterationTime(seconds);
    state.counters["cards_per_s"] = double(folder().photos.size()) / seconds;
}

void SchedulerColdFolder(benchmark::State& state)
{
    folder();
    for (auto _ : state) {
        // A new root for each iteration keeps every pass cold. Declared before the host, it is
        // deleted after it.
        QTemporaryDir cache_root;
        auto host = make_host(cache_root.path());
        report(state, run_folder(*host));
        tsm::wait_for_retired_executors();
        host->cache->close();
    }
}
BENCHMARK(SchedulerColdFolder)->Iterations(2)->UseManualTime()->Unit(benchmark::kSecond);

void SchedulerWarmFolder(benchmark::State& state)
{
    folder();
    // One root for the whole benchmark: the untimed pass below fills it and the timed passes read
    // from it.
    QTemporaryDir cache_root;
    {
        auto host = make_host(cache_root.path());
        run_folder(*host);
        tsm::wait_for_retired_executors();
        // The writes must reach the cache before it is closed, or the warm passes would find cards
        // missing.
        host->flush_writes();
        host->cache->close();
    }
    for (auto _ : state) {
        auto host = make_host(cache_root.path());
        report(state, run_folder(*host));
        tsm::wait_for_retired_executors();
        // A pending write means a card was decoded rather than read from the cache, so the figure
        // would not be a warm one.
        if (!host->writes.empty())
            qFatal("warm pass decoded %d cards", int(host->writes.size()));
        host->cache->close();
    }
}
BENCHMARK(SchedulerWarmFolder)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv)
{
    // A process started as a pool worker does its work here and exits with the returned code,
    // before any benchmark could run in it.
    if (const auto worker_exit = tsm::bench::serve_pool_worker(argc, argv))
        return *worker_exit;
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
