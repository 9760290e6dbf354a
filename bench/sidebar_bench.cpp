// The sidebar's periodic work: the 2-second volume probe over this machine's mount table, and the
// 3-second folder check's comparison of a 2,000-photo listing. Building a tab's sidebar under the
// program's style sheet and putting it into a shown window, as every new tab does.
#include "browser/folder_tree.h"
#include "browser/folder_watch.h"
#include "browser/sidebar.h"
#include "browser/volumes.h"
#include "shell/ui/theme.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QHBoxLayout>
#include <QSettings>
#include <QSplitter>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <ctime>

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

void BM_BuildSidebarIntoShownWindow(benchmark::State& state)
{
    QTemporaryDir home;
    QSettings settings(home.filePath("settings.ini"), QSettings::IniFormat);
    settings.setValue("sidebar/favorite_paths", QStringList());
    QWidget window;
    auto* layout = new QHBoxLayout(&window);
    window.resize(1920, 1040);
    window.show();
    QApplication::processEvents();
    for (auto _ : state) {
        tsm::SidebarOptions options;
        options.settings = &settings;
        options.current_folder = [] { return QDir::homePath(); };
        // As the tab's page does: into a splitter, which polishes what it takes.
        auto* splitter = new QSplitter();
        splitter->addWidget(new tsm::Sidebar(std::move(options)));
        layout->addWidget(splitter);
        QApplication::processEvents();
        state.PauseTiming();
        delete splitter;
        QApplication::processEvents();
        state.ResumeTiming();
    }
}
double thread_cpu_seconds()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// The tree following a shown folder whose parent holds 5,000 folders, as a tab does when it opens
// a shoot in a large year folder: the GUI thread's CPU time until the parent's rows are in, sorted
// and laid out (the listing itself runs on the model's thread).
void BM_TreeFollowsFolderInLargeParent(benchmark::State& state)
{
    QTemporaryDir root;
    const QString parent = root.filePath("year");
    for (int i = 0; i < 5000; ++i)
        QDir().mkpath(QStringLiteral("%1/shoot-%2").arg(parent).arg(i, 4, 10, QChar('0')));
    const QString shown = parent + QStringLiteral("/shoot-2500");
    for (auto _ : state) {
        auto* model = new tsm::CleanDirModel();
        tsm::DirectoryTree tree;
        tree.use_model(model);
        tree.setRootIndex(model->index(QDir::rootPath()));
        tree.resize(300, 900);
        tree.show();
        QApplication::processEvents();
        const double start = thread_cpu_seconds();
        const QModelIndex row = model->index(shown);
        for (QModelIndex up = row.parent(); up.isValid(); up = up.parent())
            tree.expand(up);
        tree.setCurrentIndex(row);
        tree.scrollTo(row);
        if (!QTest::qWaitFor([&] { return model->rowCount(model->index(parent)) == 5000; }, 60000))
            state.SkipWithError("the parent was never listed");
        // Sorting and layout follow the rows by a timer of the model and of the view.
        QTest::qWait(300);
        state.SetIterationTime(thread_cpu_seconds() - start);
        tree.setModel(nullptr);
        tsm::retire_dir_model(model);
    }
}
BENCHMARK(BM_TreeFollowsFolderInLargeParent)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK(BM_BuildSidebarIntoShownWindow)->Unit(benchmark::kMillisecond)->Iterations(30);

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    tsm::apply_theme(app);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
