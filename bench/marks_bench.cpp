// Marks on a folder of 1,000 photos: from the rating key press until the grid has repainted the
// cards, for one selected photo and for a selection of 200, with the GUI thread's share of that
// time (its CPU time over the wall time; the folder-cache rows are written on it).
#include "bench/bench_support.h"
#include "browser/photo_grid.h"
#include "browser/workspace.h"
#include "shell/process_pool.h"
#include "shell/settings.h"
#include "shell/task_lifecycle.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QListWidgetItem>
#include <QTemporaryDir>
#include <QTest>
#include <benchmark/benchmark.h>

#include <ctime>

namespace {

constexpr int PHOTOS = 1000;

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
        paints += event->type() == QEvent::Paint ? 1 : 0;
        return false;
    }
};

void mark_selection(benchmark::State& state)
{
    const int selected = int(state.range(0));
    QTemporaryDir folder;
    QImage image(64, 48, QImage::Format_RGB888);
    for (int i = 0; i < PHOTOS; ++i) {
        image.fill(QColor::fromHsv(i % 360, 160, 200));
        image.save(folder.filePath(QStringLiteral("IMG_%1.jpg").arg(i, 4, 10, QLatin1Char('0'))));
    }
    tsm::application_settings()->clear();
    tsm::Workspace workspace(folder.path());
    workspace.resize(1400, 900);
    workspace.show();
    workspace.set_workspace_active(true);
    if (!QTest::qWaitFor([&] { return workspace.cache_ready && workspace.grid->count() == PHOTOS; }, 120000)) {
        state.SkipWithError("folder did not load");
        return;
    }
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
        const int paints = counter.paints;
        QElapsedTimer clock;
        clock.start();
        const qint64 cpu_start = thread_cpu_ns();
        QTest::keyClick(workspace.grid, Qt::Key(Qt::Key_1 + key++ % 5));
        while (counter.paints == paints)
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        cpu += thread_cpu_ns() - cpu_start;
        const qint64 elapsed = clock.nsecsElapsed();
        wall += elapsed;
        state.SetIterationTime(double(elapsed) / 1e9);
    }
    state.counters["gui_thread_share"] = wall ? double(cpu) / double(wall) : 0.0;
    workspace.begin_shutdown();
    tsm::wait_for_retired_executors();
}

BENCHMARK(mark_selection)->Name("KeyToRepaintedCards")->Arg(1)->Arg(200)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

} // namespace

int main(int argc, char** argv)
{
    if (const auto worker_exit = tsm::bench::serve_pool_worker(argc, argv))
        return *worker_exit;
    tsm::bench::use_private_home();
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
