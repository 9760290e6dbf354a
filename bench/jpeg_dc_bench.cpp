// glib (under libvips) names a member "signals", which Qt defines as a keyword: libvips first.
#include <vips/vips8>

#include "bench/bench_support.h"
#include "imaging/imaging.h"
#include "imaging/jpeg_dc_decoder.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

// The 1/8 card of a 24-megapixel JPEG by the DC decoder alone (CPU time per file, by the number of
// walkers side by side), against the codec library's own 1/8 decode, and the whole 256 card through
// the decode road (file read, header, DC decode, resampling, sharpening) to show what the decode
// leaves to the rest. Three kinds of file: the folder-open benchmark's camera frame (grain on every
// pixel, Qt's writer at quality 92, 4:2:0), a photograph upscaled to 6000 x 4000 (libvips, 95,
// 4:4:4), and the same with restart markers.
namespace {

const QTemporaryDir& scratch()
{
    static QTemporaryDir dir;
    return dir;
}

QString file_of(int kind)
{
    static QString paths[3];
    QString& path = paths[kind];
    if (path.isEmpty()) {
        path = scratch().filePath(QString("card_%1.jpg").arg(kind));
        if (kind == 0) {
            tsm::bench::camera_frame(0).save(path, "JPEG", 92);
        } else {
            vips::VImage source = vips::VImage::new_from_file(
                (QStringLiteral(TSM_BENCH_SAMPLES) + "/jpeg/orientation/Landscape_1.jpg")
                    .toUtf8()
                    .constData());
            // Kind 2 with restart markers every 94 MCUs, as many cameras write them.
            source
                .resize(
                    6000.0 / source.width(), vips::VImage::option()->set("vscale", 4000.0 / source.height()))
                .jpegsave(path.toUtf8().constData(),
                    vips::VImage::option()->set("Q", 95)->set("restart_interval", kind == 2 ? 94 : 0));
        }
    }
    return path;
}

QByteArray bytes_of(int kind)
{
    QFile file(file_of(kind));
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

void label(benchmark::State& state, int kind)
{
    static const char* const labels[] = { "camera frame, grain, Qt 92, 4:2:0",
        "upscaled photo, libvips 95, 4:4:4", "the same with restart markers every 94 MCUs" };
    state.SetLabel(labels[kind]);
    state.SetItemsProcessed(state.iterations());
}

// Arguments: file kind, walkers.
void DcDecoder(benchmark::State& state)
{
    const QByteArray bytes = bytes_of(int(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(
            tsm::detail::decode_jpeg_dc(reinterpret_cast<const unsigned char*>(bytes.constData()),
                size_t(bytes.size()), int(state.range(1))));
    label(state, int(state.range(0)));
}
BENCHMARK(DcDecoder)
    ->ArgsProduct({ { 0, 1, 2 }, { 1, 2, 3, 4 } })
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

void LibraryEighth(benchmark::State& state)
{
    const QByteArray bytes = bytes_of(int(state.range(0)));
    for (auto _ : state) {
        const vips::VImage image = vips::VImage::new_from_buffer(bytes.constData(), size_t(bytes.size()), "",
            vips::VImage::option()->set("shrink", 8)->set("access", VIPS_ACCESS_SEQUENTIAL));
        size_t length = 0;
        g_free(image.write_to_memory(&length));
    }
    label(state, int(state.range(0)));
}
BENCHMARK(LibraryEighth)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The whole card from the file, as a decode worker makes it.
void Card256(benchmark::State& state)
{
    const QString path = file_of(int(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(tsm::decode_pixels(path, 256));
    label(state, int(state.range(0)));
}
BENCHMARK(Card256)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (VIPS_INIT(argv[0]) != 0)
        return 1;
    // Single-threaded figures: the decode workers run one card at a time.
    vips_concurrency_set(1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
