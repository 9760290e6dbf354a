// The grid page's costs on the GUI thread: building a tab's page (a window restoring many tabs
// builds one per tab before anything is shown), and the release gate's own delay for an operation
// on another folder (entry to the operation's run, through the event loop).
#include "browser/workspace.h"
#include "shell/settings.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

// A tab whose first scan waits 350 ms: construction alone, as a restored tab is built.
void BM_BuildTab(benchmark::State& state)
{
    QTemporaryDir folder;
    for (auto _ : state) {
        auto workspace = std::make_unique<tsm::Workspace>(folder.path(), true);
        benchmark::DoNotOptimize(workspace->grid_page);
        state.PauseTiming();
        workspace->begin_shutdown();
        workspace.reset();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_BuildTab)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ReleaseGateElsewhere(benchmark::State& state)
{
    QTemporaryDir folder;
    tsm::Workspace workspace(folder.path());
    QTest::qWait(200);
    tsm::FileOperationOptions options;
    options.show_loading = false;
    for (auto _ : state) {
        bool ran = false;
        workspace._run_after_file_consumers_release(
            { QDir::temp().filePath(QStringLiteral("elsewhere/photo.jpg")) },
            [&ran]() -> std::optional<tsm::Future<QVariant>> {
                ran = true;
                return std::nullopt;
            },
            options);
        while (!ran || workspace._file_mutation_waiting)
            QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
    workspace.begin_shutdown();
}
BENCHMARK(BM_ReleaseGateElsewhere)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home;
    for (const char* name :
        { "HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME" })
        qputenv(name, home.filePath(QString::fromLatin1(name)).toLocal8Bit());
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
