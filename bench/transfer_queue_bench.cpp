// Copying 2 GB of photos between two file systems through the transfer queue, against `cp -r` on
// the same files in the same run. The source lies in a RAM file system (/dev/shm, or
// TSM_BENCH_TRANSFER_SOURCE), the target on the disk (the temporary folder, or
// TSM_BENCH_TRANSFER_TARGET). Dirty pages are written out before each timed copy, so neither side
// inherits the other's writes. Also reported: the progress reports per second the GUI thread
// received, the shortest gap between two of them, and the longest the GUI thread's 5 ms timer had
// to wait during the copy (the GUI thread must never block).

#include "bench/bench_support.h"
#include "files/transfer_queue.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <unistd.h>

namespace {

constexpr int FILE_COUNT = 80;
constexpr qint64 FILE_SIZE = 25 * 1024 * 1024; // 80 x 25 MiB = 2000 MiB
constexpr int WAIT_MS = 600000;

struct Shoot {
    QTemporaryDir source { tsm::bench::folder_from("TSM_BENCH_TRANSFER_SOURCE", "/dev/shm") + "/tsm-bench-src-XXXXXX" };
    QTemporaryDir target { tsm::bench::folder_from("TSM_BENCH_TRANSFER_TARGET", QDir::tempPath()) + "/tsm-bench-dst-XXXXXX" };
    QString shoot;

    Shoot()
    {
        shoot = QDir(source.path()).filePath("shoot");
        tsm::bench::write_incompressible_files(shoot, FILE_COUNT, FILE_SIZE, 7, [](int i) {
            return QString("IMG_%1.CR3").arg(i, 4, 10, QChar('0'));
        });
    }
};

Shoot& shoot()
{
    static Shoot instance;
    return instance;
}

void settle()
{
    ::sync();
}

void BM_CpRecursive(benchmark::State& state)
{
    tsm::bench::time_cp_recursive(state, shoot().shoot, shoot().target.path(), FILE_COUNT * FILE_SIZE, settle);
}
BENCHMARK(BM_CpRecursive)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_TransferQueueCopy(benchmark::State& state)
{
    QTemporaryDir settings_dir;
    QSettings settings(settings_dir.filePath("s.ini"), QSettings::IniFormat);
    double reports_per_second = 0, shortest_gap_ms = 1e9, longest_gui_wait_ms = 0;
    for (auto _ : state) {
        const QString target = QDir(shoot().target.path()).filePath("queue");
        tsm::TransferManager manager(&settings);
        int reports = 0;
        QElapsedTimer last_report;
        QObject::connect(&manager, &tsm::TransferManager::_progressArrived, &manager, [&] {
            if (last_report.isValid() && reports > 1)
                shortest_gap_ms = std::min(shortest_gap_ms, last_report.nsecsElapsed() / 1e6);
            last_report.start();
            ++reports;
        });
        QElapsedTimer tick_clock;
        double longest = 0;
        QTimer ticker;
        ticker.setInterval(5);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            if (tick_clock.isValid())
                longest = std::max(longest, tick_clock.nsecsElapsed() / 1e6);
            tick_clock.start();
        });
        bool done = false;
        QObject::connect(&manager, &tsm::TransferManager::taskFinished, [&](const tsm::TransferTaskPtr& task) {
            done = true;
            if (task->status != tsm::TransferStatus::Finished)
                qFatal("copy failed: %s", qPrintable(task->errors.join("; ")));
        });
        settle();
        QElapsedTimer clock;
        clock.start();
        ticker.start();
        manager.enqueue({ { shoot().shoot, target } }, shoot().target.path(), false);
        if (!QTest::qWaitFor([&] { return done; }, WAIT_MS))
            qFatal("the copy did not end");
        const double seconds = clock.nsecsElapsed() / 1e9;
        ticker.stop();
        state.SetIterationTime(seconds);
        reports_per_second = std::max(reports_per_second, reports / seconds);
        longest_gui_wait_ms = std::max(longest_gui_wait_ms, longest);
        QDir(target).removeRecursively();
    }
    state.SetBytesProcessed(state.iterations() * FILE_COUNT * FILE_SIZE);
    state.counters["reports_per_s"] = reports_per_second;
    state.counters["shortest_report_gap_ms"] = shortest_gap_ms;
    state.counters["longest_gui_wait_ms"] = longest_gui_wait_ms;
}
BENCHMARK(BM_TransferQueueCopy)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
    return tsm::bench::run_widget_benchmarks(argc, argv);
}
