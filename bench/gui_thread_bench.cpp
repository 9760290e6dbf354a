// What the GUI thread still spends on a large folder once disk work has left it: saving a custom
// order after a drag, the time sort from the scan's modification times, and, for comparison, the
// stat per file the time sort used to make there (on a local disk; a network share multiplies it).
#include "browser/view_filters.h"
#include "browser/workspace.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <filesystem>

namespace {

QStringList photo_paths(int count)
{
    QStringList paths;
    for (int i = 0; i < count; ++i)
        paths.append(QStringLiteral("/photos/IMG_%1.CR3").arg(i, 5, 10, QLatin1Char('0')));
    return paths;
}

void BM_CustomOrderAfterDrop(benchmark::State& state)
{
    const QStringList paths = photo_paths(int(state.range(0)));
    const QStringList dragged { paths.at(10), paths.at(paths.size() / 2), paths.last() };
    for (auto _ : state)
        benchmark::DoNotOptimize(tsm::custom_order_after_drop(paths, paths, dragged, paths.at(1)).size());
}
BENCHMARK(BM_CustomOrderAfterDrop)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_TimeSortFromTheScan(benchmark::State& state)
{
    const QStringList paths = photo_paths(int(state.range(0)));
    QHash<QString, tsm::PhotoDetail> details;
    const QHash<QString, QByteArray> embeddings;
    const QHash<QString, QList<tsm::BurstFrame>> frames;
    const QHash<tsm::BurstFrame, QString> materialized;
    const QStringList custom;
    const tsm::ViewSource source { paths, details, embeddings, frames, materialized, custom,
                                   [](const QString&) { return false; } };
    tsm::ViewControls controls;
    controls.sort = QStringLiteral("time");
    tsm::ViewState view;
    for (int i = 0; i < paths.size(); ++i)
        view.file_times.insert(paths.at(i), double((i * 7919) % paths.size()));
    for (auto _ : state) {
        tsm::rebuild_view(view, source, controls);
        benchmark::DoNotOptimize(view.paths.size());
    }
}
BENCHMARK(BM_TimeSortFromTheScan)->Arg(10000)->Unit(benchmark::kMillisecond);

// The reference: one modification-time stat per file of a real folder, as the sort made before.
void BM_StatPerFileReference(benchmark::State& state)
{
    QTemporaryDir dir;
    std::vector<std::filesystem::path> files;
    for (int i = 0; i < state.range(0); ++i) {
        const QString path = dir.filePath(QStringLiteral("IMG_%1.CR3").arg(i));
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write("x");
        files.emplace_back(path.toStdString());
    }
    for (auto _ : state) {
        std::error_code error;
        for (const auto& file : files)
            benchmark::DoNotOptimize(std::filesystem::last_write_time(file, error));
    }
}
BENCHMARK(BM_StatPerFileReference)->Arg(10000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
