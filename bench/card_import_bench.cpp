// Importing a 2 GB card through the card-import plan and the transfer queue, against `cp -r` of the
// same card in the same run. The card lies in a RAM file system (/dev/shm, or TSM_BENCH_CARD), the
// shoot folder on the disk (the temporary folder, or TSM_BENCH_IMPORT_TARGET). Dirty pages are
// written out before each timed run. Also timed: planning a second import of the same card into
// the same shoot, where every file is already there and is compared byte by byte.

#include "bench/bench_support.h"
#include "files/card_import.h"
#include "files/transfer_queue.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <benchmark/benchmark.h>

#include <unistd.h>

namespace {

constexpr int FILE_COUNT = 80;
constexpr qint64 FILE_SIZE = 25 * 1024 * 1024;  // 80 x 25 MiB = 2000 MiB
constexpr int WAIT_MS = 600000;

struct Card {
    QTemporaryDir card { tsm::bench::folder_from("TSM_BENCH_CARD", "/dev/shm") + "/tsm-bench-card-XXXXXX" };
    QTemporaryDir target { tsm::bench::folder_from("TSM_BENCH_IMPORT_TARGET", QDir::tempPath()) + "/tsm-bench-import-XXXXXX" };

    Card()
    {
        const QString dcim = QDir(card.path()).filePath("DCIM/100CANON");
        QDir().mkpath(QDir(card.path()).filePath("MISC"));
        const auto name = [](int i) { return QString("IMG_%1.CR3").arg(i + 1, 4, 10, QChar('0')); };
        tsm::bench::write_incompressible_files(dcim, FILE_COUNT, FILE_SIZE, 11, name);
        // Camera thumbnails beside the photos, left on the card by the import.
        for (int i = 0; i < FILE_COUNT; ++i) {
            QFile thumb(QDir(dcim).filePath(name(i).replace(".CR3", ".THM")));
            if (!thumb.open(QIODevice::WriteOnly) || thumb.write("thumbnail") != 9)
                qFatal("cannot write the card");
        }
    }
};

Card& card()
{
    static Card instance;
    return instance;
}

tsm::CardImportOptions copy_options(const QString& destination)
{
    tsm::CardImportOptions options;
    options.sources = { card().card.path() };
    options.destination = destination;
    options.folder_mode = "name";
    options.shoot_name = "shoot";
    options.flatten = true;
    options.delete_sources = false;  // the card stays for the next run
    return options;
}

// Plans and runs one import as the main window does: one parallel task per card.
void import_card(const tsm::CardImportOptions& options, QSettings& settings)
{
    const tsm::CardImportPlan plan = tsm::build_card_import_plan(options.sources, options, {});
    tsm::TransferManager manager(&settings);
    int running = 0;
    QObject::connect(&manager, &tsm::TransferManager::taskFinished, [&](const tsm::TransferTaskPtr& task) {
        --running;
        if (task->status != tsm::TransferStatus::Finished)
            qFatal("import failed: %s", qPrintable(task->errors.join("; ")));
    });
    for (const QList<tsm::TransferEntry>& batch : tsm::split_entries_by_card(plan.entries, plan.scan.source_roots))
        if (manager.enqueue(batch, plan.destination, options.delete_sources, true))
            ++running;
    if (!QTest::qWaitFor([&] { return running == 0; }, WAIT_MS))
        qFatal("the import did not end");
}

void BM_CpRecursive(benchmark::State& state)
{
    tsm::bench::time_cp_recursive(state, card().card.path(), card().target.path(), FILE_COUNT * FILE_SIZE,
                                  [] { ::sync(); });
}
BENCHMARK(BM_CpRecursive)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CardImport(benchmark::State& state)
{
    QTemporaryDir settings_dir;
    QSettings settings(settings_dir.filePath("s.ini"), QSettings::IniFormat);
    for (auto _ : state) {
        const QString destination = QDir(card().target.path()).filePath("import");
        ::sync();
        QElapsedTimer clock;
        clock.start();
        import_card(copy_options(destination), settings);
        state.SetIterationTime(clock.nsecsElapsed() / 1e9);
        if (QDir(destination + "/shoot").entryList(QDir::Files).size() != FILE_COUNT)
            state.SkipWithError("not every photo arrived");
        QDir(destination).removeRecursively();
    }
    state.SetBytesProcessed(state.iterations() * FILE_COUNT * FILE_SIZE);
}
BENCHMARK(BM_CardImport)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Every file is already in the shoot: the plan reads both copies in full before it skips one.
void BM_CardReimportPlan(benchmark::State& state)
{
    QTemporaryDir settings_dir;
    QSettings settings(settings_dir.filePath("s.ini"), QSettings::IniFormat);
    const QString destination = QDir(card().target.path()).filePath("again");
    import_card(copy_options(destination), settings);
    for (auto _ : state) {
        ::sync();
        QElapsedTimer clock;
        clock.start();
        const tsm::CardImportOptions options = copy_options(destination);
        const tsm::CardImportPlan plan = tsm::build_card_import_plan(options.sources, options, {});
        state.SetIterationTime(clock.nsecsElapsed() / 1e9);
        if (!plan.entries.isEmpty())
            state.SkipWithError("a file already there was planned again");
    }
    QDir(destination).removeRecursively();
    state.SetBytesProcessed(state.iterations() * FILE_COUNT * FILE_SIZE);
}
BENCHMARK(BM_CardReimportPlan)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
    return tsm::bench::run_widget_benchmarks(argc, argv, [] { card(); });
}
