// Monitor conversion of viewer frames, burst-roll indexing, frame previews and frame extraction,
// decode-cache churn.
#include "imaging/canon_burst.h"
#include "imaging/color_management.h"
#include "imaging/decode_cache.h"
#include "tests/imaging/burst_roll_builder.h"

#include <QBuffer>
#include <QColorSpace>
#include <QFileInfo>
#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <algorithm>

namespace {

using namespace tsm;

// The fixed seed gives the same pixels in every run, so timings compare like with like. Each byte
// is taken from the top of the generator's state, because the low bits of such a generator repeat
// after short periods.
QImage noise_frame(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB888);
    quint32 state = 12345;
    for (int y = 0; y < height; ++y) {
        uchar* row = image.scanLine(y);
        for (int x = 0; x < width * 3; ++x) {
            state = state * 1664525u + 1013904223u;
            row[x] = static_cast<uchar>(state >> 24);
        }
    }
    return image;
}

// A fitted viewer frame converted into a wide-gamut monitor profile.
void BM_ApplyTransform(benchmark::State& state)
{
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    const QImage frame = noise_frame(width, height);
    const ColorManagementConfig config{true, INTENT_RELATIVE, true, QString()};
    // Built once, outside the loop, so the timing holds only the conversion of the pixels.
    const auto transform =
        srgb_to_display_transform(QColorSpace(QColorSpace::DisplayP3).iccProfile(), config);
    for (auto _ : state)
        benchmark::DoNotOptimize(apply_transform_to_qimage(frame, transform));
    // A 2560 x 1600 frame counts as 4.096 Mpx per pass. The product starts from a double, so it
    // cannot overflow an int, and the rate flag divides the total by the measured time.
    state.counters["Mpx/s"] = benchmark::Counter(double(width) * height * state.iterations() / 1e6,
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ApplyTransform)->Args({2560, 1600})->Args({3840, 2160})->Args({1000, 500})
    ->Unit(benchmark::kMillisecond)->UseRealTime();

// Owns a temporary folder with one generated roll in it; the file lasts as long as the object, so
// it must outlive every read through its path.
class Roll {
public:
    explicit Roll(int frames)
    {
        path = dir.filePath("IMG_0001.CR3");
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        // The file object closes when the constructor ends, which flushes the roll to disk before
        // a benchmark opens it.
        file.write(test::build_roll(test::burst_tracks(frames)));
    }
    QTemporaryDir dir;
    QString path;
};

void BM_ReadBurstIndex(benchmark::State& state)
{
    const Roll roll(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(read_burst_index(roll.path));
}
// The two lengths differ by a factor of ten, which shows how the cost grows with the number of
// frames.
BENCHMARK(BM_ReadBurstIndex)->Arg(30)->Arg(300)->Unit(benchmark::kMicrosecond);

void BM_ReadFramePreview(benchmark::State& state)
{
    const Roll roll(100);
    // The index is read once and dereferenced unchecked, so the generated roll must be one the
    // reader accepts. The loop then times previews alone.
    const BurstIndex index = *read_burst_index(roll.path);
    int frame = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(read_frame_preview(index, frame));
        // Jumps through the roll instead of reading neighbours: 0, 37, 74, 11 and so on. With 100
        // frames each one is visited before any repeats.
        frame = (frame + 37) % index.frame_count();
    }
}
BENCHMARK(BM_ReadFramePreview)->Unit(benchmark::kMicrosecond);

// A camera-sized JPEG: a gradient with fine grain, so that it codes about as a real photo does.
QByteArray camera_jpeg(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB888);
    quint32 noise = 777;
    for (int y = 0; y < height; ++y) {
        uchar* row = image.scanLine(y);
        for (int x = 0; x < width; ++x) {
            noise = noise * 1664525u + 1013904223u;
            // The top four bits give 0 to 15, so the grain lies between -8 and 7. It can push a
            // dark pixel below zero, and the clamp matters there: -8 cast straight to a byte would
            // become 248.
            const int grain = int(noise >> 28) - 8;
            row[3 * x] = uchar(std::clamp(x * 255 / width + grain, 0, 255));
            row[3 * x + 1] = uchar(std::clamp(y * 255 / height + grain, 0, 255));
            row[3 * x + 2] = uchar(std::clamp(128 + grain, 0, 255));
        }
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", 92);
    return bytes;
}

// One frame of a roll of ten camera-sized frames (a 6000 x 4000 JPEG and 16 MB of raw data each,
// about 200 MB) written as its own CR3: the roll is mapped, the frame's JPEG re-encoded for the
// preview, its samples copied.
void BM_MaterializeFrame(benchmark::State& state)
{
    constexpr int frames = 10;
    QTemporaryDir dir;
    const QString roll = dir.filePath("IMG_0001.CR3");
    test::SampleRollOptions options;
    options.frames = frames;
    options.sample_cr3 = QString::fromUtf8(TSM_BENCH_SAMPLES "/raw/Canon_EOS_R6_pruned.CR3");
    const QByteArray jpeg = camera_jpeg(6000, 4000);
    // One encoded JPEG serves all the frames, so the slow encode happens once. The lambda holds a
    // reference to it, which is valid because the roll is built while the JPEG is in scope.
    options.frame_jpeg = [&](int) { return jpeg; };
    options.raw_bytes = 16 << 20;
    {
        // The inner block closes the file, so the whole roll is on disk before the first frame is
        // extracted.
        QFile file(roll);
        file.open(QIODevice::WriteOnly);
        file.write(test::build_sample_roll(options));
    }
    int frame = 0;
    for (auto _ : state) {
        const QString written = materialize_frame(BurstFrame(roll, frame, frames));
        // Deleting the result is left out of the time, and it keeps the extracted files from
        // piling up over the passes.
        state.PauseTiming();
        QFile::remove(written);
        // Steps of 3 through ten frames give 0, 3, 6, 9, 2 and so on, so the ten passes extract
        // each frame once.
        frame = (frame + 3) % frames;
        state.ResumeTiming();
    }
    state.counters["roll_MB"] = double(QFileInfo(roll).size()) / (1 << 20);
    state.counters["jpeg_MB"] = double(jpeg.size()) / (1 << 20);
}
BENCHMARK(BM_MaterializeFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// Scrolling a large folder: every card stored once, the cache evicting the oldest all the time.
void BM_DecodeCacheThumbnailChurn(benchmark::State& state)
{
    QImage card(256, 171, QImage::Format_RGB888);
    card.fill(Qt::gray);
    std::vector<MediaValue> media;
    for (int i = 0; i < 20000; ++i)
        media.emplace_back(QStringLiteral("/photos/folder/IMG_%1.CR3").arg(i, 5, 10, QLatin1Char('0')));
    // The last limit is the pixel size of 2000 cards: 256 x 171 x 3 is 131,328 bytes, times 2000
    // is about 263 MB. The 20,000 paths are ten times that many.
    DecodeCache cache(RAM_CACHE_LIMIT, FULL_RAM_CACHE_LIMIT, 256LL * 171 * 3 * 2000);
    size_t next = 0;
    for (auto _ : state) {
        const MediaValue& value = media[next];
        cache.thumbnail_put(value, card);
        cache.put(DecodeKey{value, THUMB_SIZE}, DecodedImage{value, card, 256, 171});
        // Adding 19000 modulo 20000 looks 1000 cards back: at 5000 it asks for 4000. During the
        // first 1000 passes it asks for cards not stored yet.
        benchmark::DoNotOptimize(cache.thumbnail_get(media[(next + 19000) % media.size()]));
        next = (next + 1) % media.size();
    }
}
BENCHMARK(BM_DecodeCacheThumbnailChurn);

} // namespace

int main(int argc, char** argv)
{
    // Must come before the application object, which picks its platform plugin when constructed;
    // with this one no display is needed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
