// The sidebar's periodic work: the 2-second volume probe over this machine's mount table, and the
// 3-second folder check's comparison of a 2,000-photo listing.
#include "browser/folder_watch.h"
#include "browser/volumes.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

void BM_VolumeProbe(benchmark::State& state)
{
    const tsm::VolumeSources sources;
    for (auto _ : state)
        benchmark::DoNotOptimize(tsm::probe_volumes(sources, QStringLiteral("/tmp")));
}
BENCHMARK(BM_VolumeProbe)->Unit(benchmark::kMillisecond);

void BM_FolderCheckDecision2000(benchmark::State& state)
{
    tsm::FolderScan scan;
    QHash<QString, tsm::FileStamp> before;
    for (int i = 0; i < 2000; ++i) {
        const QString path = QStringLiteral("/shoot/IMG_%1.CR3").arg(i, 4, 10, QLatin1Char('0'));
        scan.entries.append(path);
        scan.stamps.insert(path, { 25'000'000 + i, 1'700'000'000'000'000'000LL + i });
        before.insert(path, { 25'000'000 + i, 1'700'000'000'000'000'000LL + i });
    }
    scan.stamps[scan.entries.at(1000)].mtime_ns += 1;
    const QSet<QString> known(scan.entries.cbegin(), scan.entries.cend());
    for (auto _ : state)
        benchmark::DoNotOptimize(tsm::decide_folder_check(known, before, scan));
}
BENCHMARK(BM_FolderCheckDecision2000)->Unit(benchmark::kMicrosecond);

// The background half of every poll: listing the folder with each file's stamp.
void BM_FolderListing2000(benchmark::State& state)
{
    QTemporaryDir dir;
    for (int i = 0; i < 2000; ++i) {
        QFile file(QDir(dir.path()).filePath(QStringLiteral("IMG_%1.JPG").arg(i, 4, 10, QLatin1Char('0'))));
        if (file.open(QIODevice::WriteOnly))
            file.write("x");
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(tsm::scan_directory_state(dir.path()));
}
BENCHMARK(BM_FolderListing2000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
