// glib (under libvips) names a member "signals", which Qt defines as a keyword: libvips first.
#include <vips/vips8>

#include "imaging/imaging.h"
#include "imaging/embedded_preview_road.h"
#include "imaging/imaging_tasks.h"
#include "imaging/jpeg_dc_decoder.h"
#include "imaging/raw_previews.h"
#include "shell/process_pool.h"
#include "bench/bench_support.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImageReader>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <ctime>
#include <sys/resource.h>
#include <vector>

// Decoding speed: grid cards (256) from the sample CR3's embedded preview and from a 24-megapixel
// JPEG, against vipsthumbnail on the same files, the JPEG's 1/8 decode by the codec library and by
// the DC decoder, and 2560-pixel fit frames, in this process and
// through a process pool; the first card of a new pool by how its worker was started.
namespace {

constexpr int BATCH = 40;

QString sample_cr3()
{
    return QDir(TSM_BENCH_SAMPLES).filePath("raw/Canon_EOS_R6_pruned.CR3");
}

// A 6000 x 4000 JPEG of photographic texture (an upscaled sample with grain), made once.
const QTemporaryDir& scratch()
{
    static QTemporaryDir dir;
    return dir;
}

QString big_jpeg(int copy = 0)
{
    static const QString first = [] {
        const QString path = scratch().filePath("big_0.jpg");
        vips::VImage source = vips::VImage::new_from_file(
            QDir(TSM_BENCH_SAMPLES).filePath("jpeg/orientation/Landscape_1.jpg").toUtf8().constData());
        source = source.resize(6000.0 / source.width(), vips::VImage::option()->set("vscale", 4000.0 / source.height()));
        const vips::VImage grain = vips::VImage::gaussnoise(6000, 4000, vips::VImage::option()->set("sigma", 6.0));
        (source + grain).cast(VIPS_FORMAT_UCHAR).jpegsave(path.toUtf8().constData(), vips::VImage::option()->set("Q", 90));
        return path;
    }();
    if (copy == 0)
        return first;
    const QString path = scratch().filePath(QString("big_%1.jpg").arg(copy));
    if (!QFile::exists(path))
        QFile::copy(first, path);
    return path;
}

void report_files(benchmark::State& state, int per_iteration)
{
    state.SetItemsProcessed(state.iterations() * per_iteration);
}

void Cr3Card256_OneThread(benchmark::State& state)
{
    const QString cr3 = sample_cr3();
    for (auto _ : state)
        benchmark::DoNotOptimize(tsm::decode_pixels(cr3, 256));
    report_files(state, 1);
}
BENCHMARK(Cr3Card256_OneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

void Jpeg24MpCard256_OneThread(benchmark::State& state)
{
    const QString jpeg = big_jpeg();
    for (auto _ : state)
        benchmark::DoNotOptimize(tsm::decode_pixels(jpeg, 256));
    report_files(state, 1);
}
BENCHMARK(Jpeg24MpCard256_OneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

// The CR3 card's steps apart, CPU time each: LibRaw's preview extraction, the embedded-JPEG road
// through Qt's reader, Qt's scaled read alone, the JPEG library's 1/4 decode alone (with and without
// its fast DCT and upsampling), and the unsharp mask of a 256 card.
QByteArray cr3_preview_bytes()
{
    return tsm::extract_cr3_preview(sample_cr3(), 256)->preview.data;
}

void Cr3Step_LibRawExtract(benchmark::State& state)
{
    const QString cr3 = sample_cr3();
    for (auto _ : state)
        benchmark::DoNotOptimize(tsm::extract_preview(cr3, 256));
    report_files(state, 1);
}
BENCHMARK(Cr3Step_LibRawExtract)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void Cr3Step_EmbeddedRoad(benchmark::State& state)
{
    const QByteArray bytes = cr3_preview_bytes();
    const QString cr3 = sample_cr3();
    for (auto _ : state)
        benchmark::DoNotOptimize(tsm::detail::decode_qt_jpeg_bytes(cr3, bytes, 256));
    report_files(state, 1);
}
BENCHMARK(Cr3Step_EmbeddedRoad)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The same two steps on the direct road: the boxes read without LibRaw, the JPEG library's own
// interface instead of Qt's reader.
void Cr3Step_BoxesExtract(benchmark::State& state)
{
    const QString cr3 = sample_cr3();
    for (auto _ : state)
        benchmark::DoNotOptimize(tsm::extract_cr3_preview(cr3, 256));
    report_files(state, 1);
}
BENCHMARK(Cr3Step_BoxesExtract)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void Cr3Step_DirectRoad(benchmark::State& state)
{
    const QByteArray bytes = cr3_preview_bytes();
    const QString cr3 = sample_cr3();
    for (auto _ : state)
        benchmark::DoNotOptimize(tsm::detail::decode_jpeg_bytes_directly(cr3, bytes, 256, 1));
    report_files(state, 1);
}
BENCHMARK(Cr3Step_DirectRoad)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

double thread_cpu_ms()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// Both roads of a whole CR3 card, alternated card by card so that a busy machine weighs on both
// alike: LibRaw's extraction and Qt's reader against the boxes and the direct decode. CPU time of
// this thread per card, each road apart.
void Cr3Card256_RoadsAlternated(benchmark::State& state)
{
    const QString cr3 = sample_cr3();
    double libraw_ms = 0;
    double direct_ms = 0;
    for (auto _ : state) {
        double start = thread_cpu_ms();
        const auto preview = tsm::extract_preview(cr3, 256);
        benchmark::DoNotOptimize(tsm::detail::decode_qt_jpeg_bytes(cr3, preview->data, 256));
        libraw_ms += thread_cpu_ms() - start;
        start = thread_cpu_ms();
        benchmark::DoNotOptimize(tsm::decode_pixels(cr3, 256));
        direct_ms += thread_cpu_ms() - start;
    }
    state.counters["libraw_road_ms"] = libraw_ms / double(state.iterations());
    state.counters["direct_road_ms"] = direct_ms / double(state.iterations());
}
BENCHMARK(Cr3Card256_RoadsAlternated)->Unit(benchmark::kMillisecond)->MinTime(2);

void Cr3Step_QtScaledRead(benchmark::State& state)
{
    const QByteArray bytes = cr3_preview_bytes();
    for (auto _ : state) {
        QBuffer buffer;
        buffer.setData(bytes);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer, "JPG");
        reader.setScaledSize(QSize(256, 171));
        benchmark::DoNotOptimize(reader.read());
    }
    report_files(state, 1);
}
BENCHMARK(Cr3Step_QtScaledRead)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void Cr3Step_TurboQuarter(benchmark::State& state)
{
    const QByteArray bytes = cr3_preview_bytes();
    tjhandle handle = tjInitDecompress();
    std::vector<unsigned char> out(405 * 270 * 4);
    for (auto _ : state)
        tjDecompress2(handle, reinterpret_cast<const unsigned char*>(bytes.constData()), bytes.size(), out.data(), 405, 0, 270,
            TJPF_RGBX, int(state.range(0)));
    tjDestroy(handle);
    report_files(state, 1);
}
BENCHMARK(Cr3Step_TurboQuarter)->Arg(0)->Arg(TJFLAG_FASTDCT | TJFLAG_FASTUPSAMPLE)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void Cr3Step_Sharpen256(benchmark::State& state)
{
    QByteArray pixels(256 * 171 * 4, Qt::Uninitialized);
    for (qsizetype i = 0; i < pixels.size(); ++i)
        pixels[i] = char((i * 7919) >> 3);
    for (auto _ : state)
        tsm::sharpen_rgba(reinterpret_cast<uchar*>(pixels.data()), 256, 171, 256 * 4);
    report_files(state, 1);
}
BENCHMARK(Cr3Step_Sharpen256)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// vipsthumbnail on the same kind of file, one process for many files so that its start is shared.
void Jpeg24MpCard256_Vipsthumbnail(benchmark::State& state)
{
    QStringList arguments;
    for (int i = 0; i < 10; ++i)
        arguments << big_jpeg(i);
    arguments << "-s" << "256" << "-o" << scratch().filePath("%s_thumb.jpg");
    for (auto _ : state) {
        QProcess process;
        process.start("vipsthumbnail", arguments);
        process.waitForFinished(-1);
        if (process.exitCode() != 0)
            state.SkipWithError("vipsthumbnail failed");
    }
    report_files(state, 10);
}
BENCHMARK(Jpeg24MpCard256_Vipsthumbnail)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same ten files decoded here, for the comparison in one run.
void Jpeg24MpCard256_TenFiles(benchmark::State& state)
{
    std::vector<QString> files;
    for (int i = 0; i < 10; ++i)
        files.push_back(big_jpeg(i));
    for (auto _ : state)
        for (const QString& file : files)
            benchmark::DoNotOptimize(tsm::decode_pixels(file, 256));
    report_files(state, 10);
}
BENCHMARK(Jpeg24MpCard256_TenFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

// The 1/8 decode a 256 card of a 24 MP JPEG needs, from bytes in memory, by the codec library
// (every AC coefficient decoded) and by the DC decoder (jpeg_dc_decoder.h); CPU time per file.
QByteArray big_jpeg_bytes()
{
    QFile file(big_jpeg());
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

void Jpeg24MpEighth_Library(benchmark::State& state)
{
    const QByteArray bytes = big_jpeg_bytes();
    for (auto _ : state) {
        const vips::VImage image = vips::VImage::new_from_buffer(bytes.constData(), size_t(bytes.size()), "",
            vips::VImage::option()->set("shrink", 8)->set("access", VIPS_ACCESS_SEQUENTIAL));
        size_t length = 0;
        g_free(image.write_to_memory(&length));
    }
    report_files(state, 1);
}
BENCHMARK(Jpeg24MpEighth_Library)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void Jpeg24MpEighth_DcDecoder(benchmark::State& state)
{
    const QByteArray bytes = big_jpeg_bytes();
    for (auto _ : state)
        benchmark::DoNotOptimize(tsm::detail::decode_jpeg_dc(
            reinterpret_cast<const unsigned char*>(bytes.constData()), size_t(bytes.size())));
    report_files(state, 1);
}
BENCHMARK(Jpeg24MpEighth_DcDecoder)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// Fit frames of a 2560-pixel screen and of 1920 x 1080 (1664, where the DCT halves the decode).
void Jpeg24MpFit_OneThread(benchmark::State& state)
{
    const QString jpeg = big_jpeg();
    for (auto _ : state)
        benchmark::DoNotOptimize(tsm::decode_pixels(jpeg, int(state.range(0))));
    report_files(state, 1);
}
BENCHMARK(Jpeg24MpFit_OneThread)->Arg(2560)->Arg(1664)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// The unsharp mask alone on a fit frame.
void Sharpen2560(benchmark::State& state)
{
    QByteArray pixels(2560 * 1707 * 4, Qt::Uninitialized);
    for (qsizetype i = 0; i < pixels.size(); ++i)
        pixels[i] = char((i * 7919) >> 3);
    for (auto _ : state)
        tsm::sharpen_rgba(reinterpret_cast<uchar*>(pixels.data()), 2560, 1707, 2560 * 4);
    report_files(state, 1);
}
BENCHMARK(Sharpen2560)->Unit(benchmark::kMillisecond);

// Cards through a pool of `workers` processes, BATCH files per iteration; workers started
// beforehand, as a running program has them.
void Cr3Card256_Pool(benchmark::State& state)
{
    tsm::ProcessPool pool(int(state.range(0)), "decode_bench");
    const QString cr3 = sample_cr3();
    const QVariant args = tsm::decode_task_args(cr3, 256);
    for (int i = 0; i < state.range(0) * 2; ++i)
        pool.submit(tsm::DECODE_PIXELS_TASK, args).result();
    for (auto _ : state) {
        std::vector<tsm::Future<QVariant>> futures;
        for (int i = 0; i < BATCH; ++i)
            futures.push_back(pool.submit(tsm::DECODE_PIXELS_TASK, args));
        for (auto& future : futures)
            benchmark::DoNotOptimize(tsm::pixel_image_from_pool(future.result(), cr3));
    }
    report_files(state, BATCH);
    pool.shutdown();
}
BENCHMARK(Cr3Card256_Pool)->Arg(2)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// One fit frame at a time through one worker: the in-process time plus the crossing.
void Jpeg24MpFit_Pool(benchmark::State& state)
{
    tsm::ProcessPool pool(1, "decode_bench");
    const QString jpeg = big_jpeg();
    const QVariant args = tsm::decode_task_args(jpeg, int(state.range(0)));
    pool.submit(tsm::DECODE_PIXELS_TASK, args).result();
    for (auto _ : state)
        benchmark::DoNotOptimize(tsm::pixel_image_from_pool(pool.submit(tsm::DECODE_PIXELS_TASK, args).result(), jpeg));
    report_files(state, 1);
    pool.shutdown();
}
BENCHMARK(Jpeg24MpFit_Pool)->Arg(2560)->Arg(1664)->Unit(benchmark::kMillisecond)->UseRealTime();

// The first card of a new pool, as a folder's first screen meets it: 0, a worker of the whole
// program started for it (this benchmark's binary stands in); 1, a worker of the decoder program
// started for it; 2, a decoder started ahead and warmed up, as the tab keeps them.
void FirstCr3CardOfANewPool(benchmark::State& state)
{
    tsm::PoolOptions options = tsm::FILE_PARSING_POOL;
    if (state.range(0) > 0)
        options.program = tsm::decode_worker_program();
    if (state.range(0) > 0 && options.program.isEmpty()) {
        state.SkipWithError("tsmaro-decoder is not built beside the native folder");
        return;
    }
    const bool ahead = state.range(0) == 2;
    if (ahead)
        tsm::keep_spare_pool_workers(1, options);
    const QString cr3 = sample_cr3();
    const QVariant args = tsm::decode_task_args(cr3, 256);
    for (auto _ : state) {
        state.PauseTiming();
        while (ahead && tsm::spare_pool_worker_pids(options).isEmpty())
            QThread::msleep(20);
        // A started spare still loads and warms up; a tab's spares have long done so.
        if (ahead)
            QThread::msleep(500);
        state.ResumeTiming();
        tsm::ProcessPool pool(1, "first_card", options);
        benchmark::DoNotOptimize(pool.submit(tsm::DECODE_THUMBNAIL_PIXELS_TASK, args).result());
        state.PauseTiming();
        pool.shutdown();
        state.ResumeTiming();
    }
}
BENCHMARK(FirstCr3CardOfANewPool)->DenseRange(0, 2)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();

double children_cpu_ms()
{
    rusage usage {};
    getrusage(RUSAGE_CHILDREN, &usage);
    const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// What a decoder worker costs from its start to its end with one card: the program's libraries
// loaded and relocated, the warm-up, one card (0: the sample CR3's, 1: a small JPEG's, which loads
// libvips on the way); CPU time of the worker itself. A cold folder open starts a worker for every
// slot of its pools.
void DecoderWorkerWithOneCard_Cpu(benchmark::State& state)
{
    tsm::PoolOptions options = tsm::FILE_PARSING_POOL;
    options.program = tsm::decode_worker_program();
    if (options.program.isEmpty()) {
        state.SkipWithError("tsmaro-decoder is not built beside the native folder");
        return;
    }
    const QString photo = state.range(0) == 0
        ? sample_cr3()
        : QDir(TSM_BENCH_SAMPLES).filePath("jpeg/orientation/Landscape_1.jpg");
    const QVariant args = tsm::decode_task_args(photo, 256);
    double worker_ms = 0;
    for (auto _ : state) {
        const double before = children_cpu_ms();
        {
            tsm::ProcessPool pool(1, "worker_cost", options);
            benchmark::DoNotOptimize(pool.submit(tsm::DECODE_PIXELS_TASK, args).result());
            pool.shutdown();
        }
        worker_ms += children_cpu_ms() - before;
    }
    state.counters["worker_cpu_ms"] = worker_ms / double(state.iterations());
}
BENCHMARK(DecoderWorkerWithOneCard_Cpu)->Arg(0)->Arg(1)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// A decoder worker's CPU per CR3 card over a run of cards, its start included (a tenth of a card's
// cost at this count): what a cold folder's cards cost on the worker's side of the hand-over.
void DecoderWorkerCr3Cards_Cpu(benchmark::State& state)
{
    constexpr int CARDS = 300;
    tsm::PoolOptions options = tsm::FILE_PARSING_POOL;
    options.program = tsm::decode_worker_program();
    if (options.program.isEmpty()) {
        state.SkipWithError("tsmaro-decoder is not built beside the native folder");
        return;
    }
    const QVariant args = tsm::decode_task_args(sample_cr3(), 256);
    double worker_ms = 0;
    for (auto _ : state) {
        const double before = children_cpu_ms();
        {
            tsm::ProcessPool pool(1, "worker_cards", options);
            std::vector<tsm::Future<QVariant>> cards;
            for (int i = 0; i < CARDS; ++i)
                cards.push_back(pool.submit(tsm::DECODE_THUMBNAIL_PIXELS_TASK, args));
            for (auto& card : cards)
                benchmark::DoNotOptimize(card.result());
            pool.shutdown();
        }
        worker_ms += children_cpu_ms() - before;
    }
    state.counters["worker_cpu_ms_per_card"] = worker_ms / double(state.iterations()) / CARDS;
}
BENCHMARK(DecoderWorkerCr3Cards_Cpu)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    if (const auto worker_exit = tsm::bench::serve_pool_worker(argc, argv))
        return *worker_exit;
    QCoreApplication app(argc, argv);
    if (VIPS_INIT(argv[0]) != 0)
        return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
