// Marks on a folder of 1,000 photos: from the rating key press until the grid has repainted the
// cards, for one selected photo and for a selection of 200, with the GUI thread's share of that
// time (its CPU time over the wall time; the folder-cache rows are written on it), with and
// without automatic XMP export. And a folder of 1,000 sidecars scanned again after one outside
// edit: how long it takes and how many sidecars it reads.
#include "bench/bench_support.h"
#include "browser/photo_grid.h"
#include "browser/workspace.h"
#include "shell/process_pool.h"
#include "shell/settings.h"
#include "shell/task_lifecycle.h"
#include "viewer/xmp_sync.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImage>
#include <QListWidgetItem>
#include <QTemporaryDir>
#include <QTest>
#include <benchmark/benchmark.h>

#include <ctime>

namespace {

// Sets both the number of files written and the count the grid must reach before timing starts, so
// one value keeps the two in step.
constexpr int PHOTOS = 1000;

// Covers the calling thread alone, so a difference means something only when both readings come
// from the same thread. Seconds and nanoseconds are joined in 64 bits: 2 s and 5 ns give
// 2000000005.
qint64 thread_cpu_ns()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Counts the grid viewport's paint events.
class PaintCounter : public QObject {
public:
    int paints = 0;
    bool eventFilter(QObject*, QEvent* event) override
    {
        // Returning false lets the event go on to the viewport, so counting a paint doesn't
        // suppress it.
        paints += event->type() == QEvent::Paint ? 1 : 0;
        return false;
    }
};

// Loads the folder and fixes the selection once; each pass then sends one rating key and runs the
// event loop until the viewport paints. The temporary folder is declared before the workspace, so
// it is deleted after it.
void mark_selection(benchmark::State& state)
{
    const int selected = int(state.range(0));
    const bool xmp_export = state.range(1) != 0;
    QTemporaryDir folder;
    QImage image(64, 48, QImage::Format_RGB888);
    for (int i = 0; i < PHOTOS; ++i) {
        image.fill(QColor::fromHsv(i % 360, 160, 200));
        image.save(folder.filePath(QStringLiteral("IMG_%1.jpg").arg(i, 4, 10, QLatin1Char('0'))));
    }
    // The settings are emptied and the export switch set before the workspace exists, so values
    // left by an earlier case cannot reach it.
    tsm::application_settings()->clear();
    tsm::application_settings()->setValue(tsm::XMP_AUTO_EXPORT_KEY, xmp_export);
    tsm::Workspace workspace(folder.path());
    workspace.resize(1400, 900);
    workspace.show();
    workspace.set_workspace_active(true);
    // Waiting runs the event loop, which the load needs. The cache flag and the item count must
    // both hold within two minutes, or the case is skipped.
    if (!QTest::qWaitFor([&] { return workspace.cache_ready && workspace.grid->count() == PHOTOS; }, 120000)) {
        state.SkipWithError("folder did not load");
        return;
    }
    // Gives late work from the load time to finish: the timed loop stops at any viewport paint,
    // and a leftover one would end a pass too early.
    QTest::qWait(500);
    for (int row = 0; row < selected; ++row)
        workspace.grid->item(row)->setSelected(true);
    workspace.grid->setFocus();
    PaintCounter counter;
    workspace.grid->viewport()->installEventFilter(&counter);

    qint64 wall = 0;
    qint64 cpu = 0;
    int key = 0;
    for (auto _ : state) {
        // Taken before the key is sent, so a paint that happens during the key click itself also
        // ends the wait.
        const int paints = counter.paints;
        QElapsedTimer clock;
        clock.start();
        const qint64 cpu_start = thread_cpu_ns();
        // The key runs through 1 to 5 and starts again: pass 0 sends Key_1, pass 4 Key_5, pass 5
        // Key_1. Two passes in a row never send the same rating.
        QTest::keyClick(workspace.grid, Qt::Key(Qt::Key_1 + key++ % 5));
        while (counter.paints == paints)
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        cpu += thread_cpu_ns() - cpu_start;
        const qint64 elapsed = clock.nsecsElapsed();
        wall += elapsed;
        state.SetIterationTime(double(elapsed) / 1e9);
    }
    state.counters["gui_thread_share"] = wall ? double(cpu) / double(wall) : 0.0;
    // Shutdown starts before the wait for the executors, and both come while the workspace and its
    // folder still exist.
    workspace.begin_shutdown();
    tsm::wait_for_retired_executors();
}

BENCHMARK(mark_selection)
    ->Name("KeyToRepaintedCards")
    ->ArgNames({ "selected", "xmp_auto_export" })
    ->Args({ 1, 0 })
    ->Args({ 200, 0 })
    ->Args({ 1, 1 })
    ->Args({ 200, 1 })
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(50);

// Writes the sidecars, scans them once to fill the table of known files, then times repeat scans
// with one sidecar changed before each. Steps of 37 share no factor with 1000, so the 50 passes
// edit 50 different sidecars.
void rescan_after_one_edit(benchmark::State& state)
{
    QTemporaryDir folder;
    QStringList sidecars;
    for (int i = 0; i < PHOTOS; ++i) {
        const QString photo = folder.filePath(QStringLiteral("IMG_%1.jpg").arg(i, 4, 10, QLatin1Char('0')));
        sidecars.append(tsm::sidecar_path(photo));
        tsm::update_sidecar(photo, tsm::XmpFields::from_dict(QVariantMap { { "rating", 1 + i % 5 } }), {}, std::nullopt);
    }
    // Keyed by bare file name, which is unique here because all the sidecars lie in one folder.
    QHash<QString, tsm::XmpKnownFile> known;
    for (const tsm::XmpScanResult& result : tsm::scan_xmp_task(sidecars, {}, {}, true))
        known.insert(QFileInfo(result.sidecar).fileName(), { result.read->size, result.read->mtime_ns, result.read->digest });
    qint64 read = 0;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Another program edits one sidecar.
        const QString edited = sidecars.at(round++ * 37 % PHOTOS);
        const tsm::XmpReadResult before = tsm::read_sidecar(edited);
        // The round was already raised when the sidecar was picked, so the comment text starts at
        // "1". That text guarantees a change: in the second pass sidecar 37 already has rating 3
        // and is given 3 again, but its comment becomes "2".
        tsm::update_sidecar(edited, tsm::XmpFields::from_dict(QVariantMap { { "rating", 1 + round % 5 }, { "comment", QString::number(round) } }), {}, before.digest);
        state.ResumeTiming();
        const tsm::XmpScanResults results = tsm::scan_xmp_task(sidecars, known, {}, false);
        state.PauseTiming();
        read += results.size();
        // The table takes over the size, time and digest just read. Otherwise the edited sidecar
        // would still differ from its entry in the next scan, and the count per scan would mix old
        // edits with the new one.
        for (const tsm::XmpScanResult& result : results)
            known.insert(QFileInfo(result.sidecar).fileName(), { result.read->size, result.read->mtime_ns, result.read->digest });
        state.ResumeTiming();
    }
    state.counters["sidecars_read_per_scan"] = double(read) / double(state.iterations());
}

BENCHMARK(rescan_after_one_edit)->Name("RescanOf1000SidecarsAfterOneEdit")->Unit(benchmark::kMillisecond)->Iterations(50);

} // namespace

int main(int argc, char** argv)
{
    return tsm::bench::run_widget_benchmarks(argc, argv);
}
