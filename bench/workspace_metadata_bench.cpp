// A tab reading the EXIF of 500 camera JPEGs through its one metadata worker: from the folder load
// until every card carries its record, and the GUI thread's share when the records are current.
#include "bench/bench_support.h"
#include "browser/photo_grid.h"
#include "browser/workspace.h"
#include "imaging/cache.h"
#include "imaging/imaging_tasks.h"
#include "imaging/metadata_pipeline.h"
#include "imaging/raw_previews.h"
#include "shell/process_pool.h"
#include "shell/settings.h"
#include "shell/task_lifecycle.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <benchmark/benchmark.h>

namespace {

constexpr int PHOTOS = 500;

struct Folder {
    QTemporaryDir dir;
    Folder()
    {
        const QString sample = QStringLiteral(TSM_BENCH_SAMPLES "/jpeg/camera/exiv2_Canon300D_rot90.jpg");
        for (int i = 0; i < PHOTOS; ++i)
            QFile::copy(sample, dir.filePath(QStringLiteral("IMG_%1.jpg").arg(i, 4, 10, QLatin1Char('0'))));
    }
};

int cards_with_records(const tsm::Workspace& workspace)
{
    int count = 0;
    for (const auto& [media, item] : workspace.items_by_path)
        count += item->data(tsm::DETAIL_ROLE).toMap().contains(QStringLiteral("orientation")) ? 1 : 0;
    return count;
}

// Wall time from load_directory until all cards carry their EXIF record (thumbnails decode meanwhile).
void ExifOfAFolderReachesTheCards(benchmark::State& state)
{
    for (auto _ : state) {
        Folder folder;
        tsm::application_settings()->clear();
        QElapsedTimer clock;
        clock.start();
        tsm::Workspace workspace(folder.dir.path());
        workspace.resize(1200, 800);
        workspace.show();
        workspace.set_workspace_active(true);
        if (!QTest::qWaitFor([&] { return cards_with_records(workspace) == PHOTOS; }, 300000))
            state.SkipWithError("records did not arrive");
        state.SetIterationTime(double(clock.nsecsElapsed()) / 1e9);
        workspace.begin_shutdown();
        tsm::wait_for_retired_executors();
    }
}

// GUI-thread cost of starting the EXIF scan of the view when every record is current.
void ScanStartWithCurrentRecords(benchmark::State& state)
{
    Folder folder;
    tsm::application_settings()->clear();
    tsm::Workspace workspace(folder.dir.path());
    workspace.resize(1200, 800);
    workspace.show();
    workspace.set_workspace_active(true);
    if (!QTest::qWaitFor([&] { return cards_with_records(workspace) == PHOTOS; }, 300000))
        state.SkipWithError("records did not arrive");
    for (auto _ : state)
        workspace._scan_view_metadata();
    workspace.begin_shutdown();
    tsm::wait_for_retired_executors();
}

BENCHMARK(ExifOfAFolderReachesTheCards)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ScanStartWithCurrentRecords)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return tsm::bench::run_widget_benchmarks(argc, argv);
}
