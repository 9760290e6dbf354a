// Costs paid on every interface text, every error-stream write and every launch.
#include "shell/error_log.h"
#include "shell/i18n.h"
#include "shell/launch.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

namespace {

// The catalogue path is relative to the binary's folder, which Qt knows only once main has created
// the QCoreApplication.
void activate_english()
{
    const QString locale = QDir(QCoreApplication::applicationDirPath()).filePath("../data/locale");
    tsm::activate(QString("en"), "en_US", locale);
}

void BM_GettextTranslated(benchmark::State& state)
{
    activate_english();
    for (auto _ : state)
        benchmark::DoNotOptimize(tsm::gettext("Лог ошибок"));
}
BENCHMARK(BM_GettextTranslated);

// Times a lookup that finds no translation; adding this text to the catalogue would turn it into
// the case above.
void BM_GettextUntranslated(benchmark::State& state)
{
    activate_english();
    for (auto _ : state)
        benchmark::DoNotOptimize(tsm::gettext("Текст, которого нет в каталоге"));
}
BENCHMARK(BM_GettextUntranslated);

// One line of the error stream: size check, open, append, close.
void BM_ErrorLogAppendLine(benchmark::State& state)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("errors.log");
    const QByteArray line(80, 'x');
    // Each iteration adds 81 bytes, 80 and the newline, to the same file, so later iterations meet
    // a larger file than the first.
    for (auto _ : state)
        tsm::append_to_error_log(path, line + '\n');
}
BENCHMARK(BM_ErrorLogAppendLine);

void BM_TargetFromArgv(benchmark::State& state)
{
    // An option, the separator and a folder that exists on the machine, so the parser has to get
    // past the first two to reach the target.
    const QStringList arguments{"--full-screen", "--", QDir::tempPath()};
    for (auto _ : state)
        benchmark::DoNotOptimize(tsm::target_from_argv(arguments));
}
BENCHMARK(BM_TargetFromArgv);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
