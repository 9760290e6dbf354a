// The window shell: building the main window on restored tabs, switching tabs, painting the bar.
#include "browser/workspace.h"
#include "shell/app/chrome_tab_bar.h"
#include "shell/app/main_window.h"
#include "shell/ui/theme.h"

#include <QApplication>
#include <QDir>
#include <QSettings>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

namespace {

// Borrowed from main, which sets it before the benchmarks run; make_folders dereferences it
// unchecked.
QTemporaryDir* root = nullptr;

QStringList make_folders(int count)
{
    QStringList folders;
    for (int i = 0; i < count; ++i) {
        const QString path = root->filePath(QStringLiteral("tab-%1").arg(i));
        // Succeeds on an existing folder too, so repeated calls reuse tab-0, tab-1 and so on.
        QDir().mkpath(path);
        folders.append(path);
    }
    return folders;
}

void BM_MainWindowOnRestoredTabs(benchmark::State& state)
{
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, "tsmaro", "tsmaro");
    settings.setValue("open_workspaces", make_folders(int(state.range(0))));
    // Writes the list to disk before a window is built.
    settings.sync();
    for (auto _ : state) {
        // The destructor runs at the end of the loop body, after timing has resumed, so it counts;
        // only the background shutdown is left out.
        tsm::MainWindow window;
        benchmark::DoNotOptimize(window.tabs->count());
        state.PauseTiming();
        window.shutdown_background_work();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_MainWindowOnRestoredTabs)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond);

void BM_SwitchToNextTab(benchmark::State& state)
{
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, "tsmaro", "tsmaro");
    settings.setValue("open_workspaces", make_folders(20));
    settings.sync();
    tsm::MainWindow window;
    window.show();
    for (auto _ : state) {
        window.select_relative_workspace(1);
        // Handles the events the switch queued, so they are part of its time.
        QApplication::processEvents();
    }
}
BENCHMARK(BM_SwitchToNextTab)->Unit(benchmark::kMicrosecond);

void BM_PaintTabBar(benchmark::State& state)
{
    tsm::ChromeTabBar bar;
    for (int i = 0; i < state.range(0); ++i)
        bar.addTab(QStringLiteral("Shoot folder %1 with a long name").arg(i));
    bar.set_tab_width(100);
    // Wide enough for all tabs at the set width: 20 tabs take 2000 pixels. The pixmap copies this
    // size, so it must come after the resize.
    bar.resize(100 * int(state.range(0)), tsm::TAB_HEIGHT);
    QPixmap target(bar.size());
    for (auto _ : state)
        bar.render(&target);
}
BENCHMARK(BM_PaintTabBar)->Arg(3)->Arg(20)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    // Must precede QApplication, which picks its platform plugin on construction. A platform
    // already set in the environment wins.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    QTemporaryDir folder;
    root = &folder;
    // Affects only QSettings objects created later, so it must come before the benchmarks create
    // theirs; their tab lists then stay in the temporary folder.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder.filePath("config"));
    // The tabs' folder caches stay in the benchmark's own folder.
    qputenv("XDG_DATA_HOME", folder.filePath("data").toUtf8());
    tsm::apply_theme(application);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
