// Opening a folder in a real tab (offscreen), from load_directory until the first screen of
// thumbnails is painted and until the last card of the folder has its thumbnail. Two folders of
// 1,000 photos: copies of the sample CR3 (embedded previews) and camera-sized 6000 x 4000 JPEGs.
// Cold: no folder cache, every card decoded by the tab's worker processes. Warm: the second open
// reads every card from the folder cache; it must start no worker process at all.
//
// Settings and caches live in a temporary home; run with --benchmark_filter to pick a case.

#include "bench/bench_support.h"
#include "browser/photo_grid.h"
#include "browser/workspace.h"
#include "imaging/cache.h"
#include "imaging/decode_scheduler.h"
#include "imaging/imaging_tasks.h"
#include "imaging/raw_previews.h"
#include "shell/constants.h"
#include "shell/process_pool.h"
#include "shell/task_lifecycle.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <memory>

namespace {

constexpr int PHOTO_COUNT = 1000;
constexpr int DISTINCT_JPEGS = 4;
constexpr int WAIT_MS = 600000;

// Hard links: every card is its own file name to decode, without 1,000 copies on disk.
void fill(const QString& folder, const QStringList& originals, const QString& pattern)
{
    for (int i = 0; i < PHOTO_COUNT; ++i) {
        const QString target = QDir(folder).filePath(pattern.arg(i, 4, 10, QChar('0')));
        if (::link(QFile::encodeName(originals[i % originals.size()]).constData(), QFile::encodeName(target).constData()) != 0)
            qFatal("cannot link %s", qPrintable(target));
    }
}

// TSM_BENCH_CR3_FOLDER and TSM_BENCH_JPEG_FOLDER name ready folders instead (the same folders
// then serve bench/geeqie_open.sh, so both programs open the same files).
// The folders sit in a parent of their own beside the program, as a shoot does in its year's
// folder: the folder tree lists the parents when it follows the folder, and the shared temporary
// folder of a busy machine holds thousands of entries (which the tree costs, not the thumbnails).
struct Folders {
    QTemporaryDir root { QCoreApplication::applicationDirPath() + QStringLiteral("/workspace-open-XXXXXX") };
    QString cr3 = qEnvironmentVariable("TSM_BENCH_CR3_FOLDER");
    QString jpeg = qEnvironmentVariable("TSM_BENCH_JPEG_FOLDER");

    Folders()
    {
        const QString originals = root.filePath("originals");
        QDir().mkpath(originals);
        if (cr3.isEmpty()) {
            cr3 = root.filePath("cr3");
            QDir().mkpath(cr3);
            const QString roll = QDir(originals).filePath("sample.CR3");
            QFile::copy(QStringLiteral(TSM_BENCH_SAMPLES "/raw/Canon_EOS_R6_pruned.CR3"), roll);
            fill(cr3, { roll }, QStringLiteral("IMG_%1.CR3"));
        }
        if (jpeg.isEmpty()) {
            jpeg = root.filePath("jpeg");
            QDir().mkpath(jpeg);
            QStringList jpegs;
            for (int i = 0; i < DISTINCT_JPEGS; ++i) {
                jpegs.append(QDir(originals).filePath(QString("DSC_%1.JPG").arg(i)));
                tsm::bench::camera_frame(i).save(jpegs.back(), "JPEG", 92);
            }
            fill(jpeg, jpegs, QStringLiteral("DSC_%1.JPG"));
        }
    }
};

Folders& folders()
{
    static Folders instance;
    return instance;
}

void forget_folder_cache(const QString& folder)
{
    for (const QString& file : tsm::database_files(tsm::cache_path(folder)))
        QFile::remove(file);
}

bool has_preview(const QListWidgetItem* item)
{
    return item && !item->data(tsm::PREVIEW_ROLE).value<QImage>().isNull();
}

// Every card whose centre lies in the viewport shows its thumbnail.
bool first_screen_shown(const tsm::Workspace& tab)
{
    tsm::PhotoGrid* grid = tab.grid;
    if (grid->count() == 0)
        return false;
    const QSize cell = grid->card_size_hint(0);
    const QSize viewport = grid->viewport()->size();
    for (int y = cell.height() / 2; y < viewport.height(); y += cell.height())
        for (int x = cell.width() / 2; x < viewport.width(); x += cell.width()) {
            const QModelIndex index = grid->indexAt(QPoint(x, y));
            if (index.isValid() && !has_preview(grid->item(index.row())))
                return false;
        }
    return true;
}

// Rows before `from` were seen with their thumbnail; polled often, so it resumes there.
bool all_shown(const tsm::Workspace& tab, int& from)
{
    if (tab.grid->count() != PHOTO_COUNT)
        return false;
    for (; from < tab.grid->count(); ++from)
        if (!has_preview(tab.grid->item(from)))
            return false;
    return true;
}

// QTest::qWaitFor sleeps 10 ms between its passes, and queued results wait meanwhile: the open
// would be timed in steps of the poll. A running event loop answers them at once and the
// condition is polled every millisecond.
template <class Condition>
bool wait_until(Condition condition)
{
    if (condition())
        return true;
    QEventLoop loop;
    QTimer poll;
    poll.setTimerType(Qt::PreciseTimer);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (condition())
            loop.quit();
    });
    QTimer::singleShot(WAIT_MS, &loop, [&] { loop.exit(1); });
    poll.start(1);
    return loop.exec() == 0;
}

struct OpenTimes {
    double first_screen = 0;
    double last = 0;
    bool workers_started = false;
    bool current_photo_worker = false;
};

OpenTimes open_folder(const QString& folder)
{
    // The tab shows an empty folder first and has settled: its own first load would still be
    // reading the same folder cache and competing for the cores.
    const QString start = QDir(folders().root.path()).filePath(QStringLiteral("start"));
    QDir().mkpath(start);
    auto tab = std::make_unique<tsm::Workspace>(start);
    tab->resize(1920, 1040);
    tab->show();
    tab->set_workspace_active(true);
    if (!wait_until([&] { return tab->current_dir == start && !tab->folder.directory_scan_pending && tab->cache_ready; }))
        qFatal("the start folder never loaded");
    QTest::qWait(20);
    // Every open is a first visit: no saved scroll position or selection moves the first screen.
    tab->settings->remove(QStringLiteral("folder_settings"));

    OpenTimes times;
    QElapsedTimer clock;
    clock.start();
    tab->load_directory(folder);
    if (!wait_until([&] { return first_screen_shown(*tab); }))
        qFatal("first screen never shown");
    tab->grid->viewport()->repaint();  // painted, not only received
    times.first_screen = clock.nsecsElapsed() / 1e9;
    int shown_rows = 0;
    if (!wait_until([&] { return all_shown(*tab, shown_rows); }))
        qFatal("not every card got its thumbnail");
    times.last = clock.nsecsElapsed() / 1e9;
    // The thumbnail road's pools. A fresh open makes the first card current, and 70 ms later its
    // full-view size is decoded ahead (the current photo's own pool): counted apart.
    times.workers_started = tab->scheduler->background_decode_executor() || tab->scheduler->visible_thumb_decode_executor();
    times.current_photo_worker = tab->scheduler->current_decode_executor() != nullptr;
    tab->begin_shutdown();
    tab.reset();
    tsm::wait_for_retired_executors();
    return times;
}

void report(benchmark::State& state, const OpenTimes& times)
{
    state.SetIterationTime(times.last);
    state.counters["first_screen_s"] = times.first_screen;
    state.counters["last_card_s"] = times.last;
    state.counters["workers_started"] = times.workers_started ? 1 : 0;
    state.counters["current_photo_worker"] = times.current_photo_worker ? 1 : 0;
}

void cold(benchmark::State& state, const QString& folder)
{
    for (auto _ : state) {
        forget_folder_cache(folder);
        report(state, open_folder(folder));
    }
}

void warm(benchmark::State& state, const QString& folder)
{
    forget_folder_cache(folder);
    open_folder(folder);  // fills the folder cache (written behind, flushed on close)
    for (auto _ : state) {
        const OpenTimes times = open_folder(folder);
        if (times.workers_started)
            state.SkipWithError("a warm open started decode workers");
        report(state, times);
    }
}

void OpenCr3Cold(benchmark::State& state) { cold(state, folders().cr3); }
void OpenCr3Warm(benchmark::State& state) { warm(state, folders().cr3); }
void OpenJpegCold(benchmark::State& state) { cold(state, folders().jpeg); }
void OpenJpegWarm(benchmark::State& state) { warm(state, folders().jpeg); }

BENCHMARK(OpenCr3Cold)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(OpenCr3Warm)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(OpenJpegCold)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(OpenJpegWarm)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return tsm::bench::run_widget_benchmarks(argc, argv);
}
