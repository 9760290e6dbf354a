#include "bench/bench_support.h"
#include "retouch/retouch_sandbox.h"
#include "retouch/retouch_worker.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

// The retouch worker as the window drives it, with the stand-in models: a batch of 24-megapixel
// JPEGs with the neural slider at 0 and at 50 % against `vips copy` decoding and encoding the same
// files (quality 95, 4:4:4) in as many processes; the first answer to a slider change at long side
// 2160 and to a 1:1 pan; peak resident memory per frame in work; the sandbox's cost on a batch.
namespace {

int frame_count()
{
    const int asked = qEnvironmentVariableIntValue("TSM_BENCH_RETOUCH_FRAMES");
    return asked > 0 ? asked : 12;
}

const QTemporaryDir& scratch()
{
    static QTemporaryDir dir;
    return dir;
}

QStringList photos_given; // a child process is handed the parent's photos

// 6000 x 4000 camera-like JPEGs, made once: one encoded, the rest copies.
const QStringList& photos()
{
    if (!photos_given.isEmpty())
        return photos_given;
    static const QStringList files = [] {
        QDir(scratch().path()).mkpath("photos");
        const QString first = scratch().filePath("photos/photo_000.jpg");
        tsm::bench::camera_frame(1).save(first, "JPEG", 90);
        QStringList made { first };
        for (int i = 1; i < frame_count(); ++i) {
            const QString copy = scratch().filePath(QString("photos/photo_%1.jpg").arg(i, 3, 10, QChar('0')));
            QFile::copy(first, copy);
            made << copy;
        }
        return made;
    }();
    return files;
}

// The program hard-linked into a folder whose data folder holds the stand-in models, where the
// worker looks for them in an installation.
const QString& program()
{
    static const QString path = [] {
        const QString root = scratch().filePath("install");
        const QString linked = QDir(root).filePath("tsmaro");
        QDir().mkpath(root);
        const QString built = QCoreApplication::applicationDirPath() + "/../tsmaro";
        if (::link(QFile::encodeName(built).constData(), QFile::encodeName(linked).constData()) != 0)
            QFile::copy(built, linked);
        for (const char* family : { "retouch", "insightface" }) {
            const QString from = QDir(TSM_STANDIN_MODELS).filePath(QString("sparse/") + family);
            QDirIterator files(from, QDir::Files, QDirIterator::Subdirectories);
            while (files.hasNext()) {
                const QString file = files.next();
                const QString target = QDir(root).filePath(QString("data/models/") + family + "/" + QDir(from).relativeFilePath(file));
                QDir().mkpath(QFileInfo(target).absolutePath());
                QFile::copy(file, target);
            }
        }
        return linked;
    }();
    return path;
}

int frames_in_work(bool neural)
{
    return tsm::frame_workers(tsm::logical_processor_count(), tsm::available_memory_gb(), 24, neural, false);
}

// Peak resident memory of a running process in megabytes (VmHWM).
double peak_resident_mb(qint64 pid)
{
    QFile status(QString("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return 0;
}

class Worker {
public:
    Worker()
    {
        process_.start(program(), { "--retouch-worker", "--stdin" });
        process_.waitForStarted(60000);
    }
    ~Worker()
    {
        process_.closeWriteChannel();
        if (!process_.waitForFinished(60000))
            process_.kill();
    }
    void send(const QByteArray& line) { process_.write(line); }
    // The next event whose name is `name`; every event passes through `seen`. Empty on a deadline.
    QJsonObject next(const QString& name, const std::function<void(const QJsonObject&)>& seen = {})
    {
        QDeadlineTimer deadline(3600000); // a 24-megapixel batch on a loaded machine takes minutes
        while (!deadline.hasExpired()) {
            while (pending_.contains('\n')) {
                const qsizetype end = pending_.indexOf('\n');
                const QJsonObject event = QJsonDocument::fromJson(pending_.left(end)).object();
                pending_.remove(0, end + 1);
                if (seen)
                    seen(event);
                if (event.value("event").toString() == name)
                    return event;
            }
            if (!process_.waitForReadyRead(1000) && process_.state() == QProcess::NotRunning)
                break;
            pending_ += process_.readAllStandardOutput();
        }
        return {};
    }
    qint64 pid() const { return process_.processId(); }

private:
    QProcess process_;
    QByteArray pending_;
};

tsm::RetouchSettings settings_with_neural(int percent)
{
    tsm::RetouchSettings settings;
    settings.neural_retouch = percent > 0;
    settings.neural_strength = percent / 100.0;
    return settings;
}

// The whole batch through the worker, start to "finished"; arg: the neural slider in percent.
void RetouchBatch(benchmark::State& state)
{
    const int percent = int(state.range(0));
    double peak = 0;
    for (auto _ : state) {
        const QString out = scratch().filePath(QString("out-%1").arg(percent));
        QDir(out).removeRecursively();
        tsm::RetouchJob job;
        job.settings = settings_with_neural(percent);
        for (const QString& photo : photos())
            job.tasks.append({ photo, QDir(out).filePath(QFileInfo(photo).fileName()), std::nullopt, std::nullopt });
        Worker worker;
        worker.send(job.to_line());
        const QJsonObject completed = worker.next("completed", [&](const QJsonObject&) {
            peak = std::max(peak, peak_resident_mb(worker.pid()));
        });
        if (completed.value("done").toInt() != photos().size())
            state.SkipWithError("the batch failed");
    }
    const int frames = frames_in_work(percent > 0);
    state.counters["frames_in_work"] = frames;
    state.counters["frames_per_minute"] = benchmark::Counter(double(photos().size()) * 60, benchmark::Counter::kIsRate);
    state.counters["peak_mb_per_frame"] = peak / frames;
    state.counters["peak_mb_per_megapixel"] = peak / frames / 24.0;
}
BENCHMARK(RetouchBatch)->Arg(0)->Arg(50)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// The floor: `vips copy` of each file to a quality-95 4:4:4 JPEG, as many processes as the
// batch keeps frames in work, each with its share of the files.
void VipsCopyFloor(benchmark::State& state)
{
    const QString out = scratch().filePath("vips");
    QDir().mkpath(out);
    const int processes = frames_in_work(false);
    for (auto _ : state) {
        std::vector<std::unique_ptr<QProcess>> running;
        for (int p = 0; p < processes; ++p) {
            QString script;
            for (int i = p; i < photos().size(); i += processes)
                script += QString("vips copy '%1' '%2[Q=95,subsample_mode=off]' || exit 1\n")
                              .arg(photos().at(i), QDir(out).filePath(QString("%1.jpg").arg(i)));
            auto process = std::make_unique<QProcess>();
            process->start("sh", { "-c", script });
            running.push_back(std::move(process));
        }
        for (auto& process : running) {
            process->waitForFinished(-1);
            if (process->exitCode() != 0)
                state.SkipWithError("vips copy failed");
        }
    }
    state.counters["processes"] = processes;
    state.counters["frames_per_minute"] = benchmark::Counter(double(photos().size()) * 60, benchmark::Counter::kIsRate);
}
BENCHMARK(VipsCopyFloor)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

tsm::RetouchJob preview_job(const tsm::RetouchSettings& settings, std::optional<int> max_side, std::optional<QRect> region)
{
    tsm::RetouchJob job;
    job.preview = true;
    job.settings = settings;
    job.tasks = { { photos().first(), {}, max_side, region } };
    return job;
}

// A slider change on a photo the worker holds at long side 2160: the job to its first "preview".
void PreviewSliderChange(benchmark::State& state)
{
    Worker worker;
    tsm::RetouchSettings settings;
    worker.send(preview_job(settings, 2160, std::nullopt).to_line());
    if (worker.next("finished").isEmpty())
        state.SkipWithError("the first preview failed");
    int step = 0;
    for (auto _ : state) {
        settings.tone_strength = (++step % 2) ? 0.3 : 0.6;
        QElapsedTimer clock;
        clock.start();
        worker.send(preview_job(settings, 2160, std::nullopt).to_line());
        if (worker.next("preview").isEmpty())
            state.SkipWithError("no preview");
        state.SetIterationTime(clock.nsecsElapsed() / 1e9);
        worker.next("finished");
    }
}
BENCHMARK(PreviewSliderChange)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(8);

// A 1:1 pan of a 24-megapixel photo whose whole-photo masks are cached: a new crop to its first
// "preview".
void PreviewOneToOnePan(benchmark::State& state)
{
    Worker worker;
    const tsm::RetouchSettings settings;
    worker.send(preview_job(settings, std::nullopt, QRect(0, 0, 1600, 1000)).to_line());
    if (worker.next("finished").isEmpty())
        state.SkipWithError("the first crop failed");
    int step = 0;
    for (auto _ : state) {
        ++step;
        const QRect crop(400 * (step % 10), 300 * (step % 9), 1600, 1000);
        QElapsedTimer clock;
        clock.start();
        worker.send(preview_job(settings, std::nullopt, crop).to_line());
        if (worker.next("preview").isEmpty())
            state.SkipWithError("no preview");
        state.SetIterationTime(clock.nsecsElapsed() / 1e9);
        worker.next("finished");
    }
}
BENCHMARK(PreviewOneToOnePan)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(8);

// Reads, retouches and writes `frames` photos one after another into `out`, in the sandbox or not:
// the child process of SandboxCost, a fresh process so that no library's threads are forked.
int work_frames(const QString& out, const QString& models, int frames, bool sandboxed)
{
    if (sandboxed)
        tsm::enter_retouch_sandbox(out);
    tsm::SkinRetoucher retoucher(models);
    // The skin stages off: the sandbox costs at system calls, which a lighter frame shows better.
    tsm::RetouchSettings settings;
    settings.tone_strength = 0;
    settings.neural_retouch = false;
    for (int i = 0; i < frames; ++i) {
        const tsm::FrameRead read = tsm::read_frame(photos().at(i), std::nullopt, std::nullopt);
        tsm::write_result(QDir(out).filePath(QString("%1.jpg").arg(i)), retoucher.process(read.rgb, settings), photos().at(i));
    }
    return 0;
}

// The sandbox's cost: the same frames read, retouched and written one after another in a child
// process, with (arg 1) and without (arg 0) the batch sandbox around its output folder.
void SandboxCost(benchmark::State& state)
{
    const bool sandboxed = state.range(0) != 0;
    const QString out = scratch().filePath(QString("sandbox-%1").arg(int(sandboxed)));
    const QString models = QFileInfo(program()).absolutePath() + "/data/models/retouch";
    const int frames = std::min(4, int(photos().size()));
    for (auto _ : state) {
        QDir(out).removeRecursively();
        QDir().mkpath(out);
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(),
                    { "--frames-child", out, models, QString::number(frames), QString::number(int(sandboxed)), photos().join('\n') });
        if (!child.waitForFinished(-1) || child.exitCode() != 0)
            state.SkipWithError("the child failed");
    }
    state.counters["frames"] = frames;
}
BENCHMARK(SandboxCost)->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
    tsm::bench::use_private_home();
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() == 7 && arguments[1] == "--frames-child") {
        photos_given = arguments[6].split('\n');
        return work_frames(arguments[2], arguments[3], arguments[4].toInt(), arguments[5] == "1");
    }
    photos();
    program();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
