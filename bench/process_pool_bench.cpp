// Round trip of an RGBA frame through a process pool against the same work on a thread, and a
// screen-sized JPEG decode as the yardstick for what the transfer may cost.

#include "shell/executor.h"
#include "shell/process_pool.h"

#include <QBuffer>
#include <QImage>
#include <QVariantMap>

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

namespace {

// The work on either side: touch every byte, as a colour conversion would.
QVariant invert_frame(const QVariant& args)
{
    QVariantMap frame = args.toMap();
    QByteArray rgba = frame.value("rgba").toByteArray();
    for (char& byte : rgba)
        byte = char(~byte);
    frame.insert("rgba", rgba);
    return frame;
}

QVariant echo_frame(const QVariant& args)
{
    return args;
}

QVariantMap make_frame(int long_side);

// What a decode returns: a frame made in the worker (kept, so only the transfer is measured).
QVariant frame_result(const QVariant& args)
{
    static QVariantMap frames[2] = { make_frame(256), make_frame(2560) };
    return frames[args.toInt() == 2560 ? 1 : 0];
}

// A decode stand-in: about 2 ms of work in the worker, a card-sized frame back.
QVariant busy_frame(const QVariant&)
{
    static const QVariantMap frame = make_frame(256);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
    while (std::chrono::steady_clock::now() < until) {
    }
    return frame;
}

const bool registered = tsm::register_pool_task("bench.invert_frame", &invert_frame)
    && tsm::register_pool_task("bench.busy_frame", &busy_frame)
    && tsm::register_pool_task("bench.echo_frame", &echo_frame)
    && tsm::register_pool_task("bench.frame_result", &frame_result);

QVariantMap make_frame(int long_side)
{
    const int width = long_side;
    const int height = long_side * 2 / 3;
    return { { "width", width }, { "height", height },
        { "rgba", QByteArray(qsizetype(width) * height * 4, '\x40') } };
}

tsm::ProcessPool& pool()
{
    static tsm::ProcessPool instance(1, "bench");
    return instance;
}

tsm::ThreadPoolExecutor& threads()
{
    static tsm::ThreadPoolExecutor instance(1, "bench");
    return instance;
}

void set_bytes(benchmark::State& state, const QVariantMap& frame)
{
    state.SetBytesProcessed(state.iterations() * frame.value("rgba").toByteArray().size());
}

void BM_ProcessPoolRoundTrip(benchmark::State& state)
{
    const QVariantMap frame = make_frame(int(state.range(0)));
    pool().submit("bench.invert_frame", frame).result(); // the worker is started outside the timing
    for (auto _ : state)
        benchmark::DoNotOptimize(pool().submit("bench.invert_frame", frame).result());
    set_bytes(state, frame);
}

// The transfer alone: the frame goes to the worker and comes back unchanged.
void BM_ProcessPoolEcho(benchmark::State& state)
{
    const QVariantMap frame = make_frame(int(state.range(0)));
    pool().submit("bench.echo_frame", frame).result();
    for (auto _ : state)
        benchmark::DoNotOptimize(pool().submit("bench.echo_frame", frame).result());
    set_bytes(state, frame);
}

// One direction, as for a decode: a small request, a frame back.
void BM_ProcessPoolFrameResult(benchmark::State& state)
{
    const int long_side = int(state.range(0));
    pool().submit("bench.frame_result", long_side).result();
    for (auto _ : state)
        benchmark::DoNotOptimize(pool().submit("bench.frame_result", long_side).result());
    set_bytes(state, make_frame(long_side));
}

void BM_ThreadPoolRoundTrip(benchmark::State& state)
{
    const QVariantMap frame = make_frame(int(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(threads().submit([frame] { return invert_frame(frame); }).result());
    set_bytes(state, frame);
}

// A queue of decodes whose done callbacks convert and scale each frame, as the decode scheduler's
// do on the pool's thread: the worker should be decoding the next one meanwhile. The time per
// task stays near the worker's 2 ms when it is, and adds the callback's when it waits.
void BM_ProcessPoolQueueWithCallbacks(benchmark::State& state)
{
    constexpr int TASKS = 64;
    pool().submit("bench.busy_frame").result();
    for (auto _ : state) {
        std::vector<tsm::Future<QVariant>> futures;
        std::vector<tsm::Future<QVariant>> converted;
        for (int i = 0; i < TASKS; ++i) {
            tsm::Promise<QVariant> done;
            converted.push_back(done.future());
            pool().submit("bench.busy_frame").add_done_callback([done](const tsm::Future<QVariant>& future) mutable {
                const QVariantMap frame = future.result().toMap();
                const QByteArray rgba = frame.value("rgba").toByteArray();
                const QImage image(reinterpret_cast<const uchar*>(rgba.constData()), frame.value("width").toInt(),
                                   frame.value("height").toInt(), QImage::Format_RGBA8888);
                QImage card = image.convertToFormat(QImage::Format_RGB888);
                for (int pass = 0; pass < 8; ++pass)
                    card = card.scaled(180 + pass, 120, Qt::KeepAspectRatio, Qt::SmoothTransformation);
                done.set_result(card.width());
            });
        }
        for (auto& future : converted)
            benchmark::DoNotOptimize(future.result());
    }
    state.SetItemsProcessed(state.iterations() * TASKS);
}

// The yardstick: decoding a screen-sized JPEG photo on the calling thread.
void BM_ScreenSizedJpegDecode(benchmark::State& state)
{
    QImage image(2560, 1440, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x)
            line[x] = qRgb((x * 7 + y) & 0xff, (y * 3) & 0xff, ((x ^ y) * 5) & 0xff);
    }
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 90);
    for (auto _ : state)
        benchmark::DoNotOptimize(QImage::fromData(jpeg, "JPEG"));
}

BENCHMARK(BM_ProcessPoolRoundTrip)->Arg(256)->Arg(2560)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessPoolEcho)->Arg(256)->Arg(2560)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessPoolFrameResult)->Arg(256)->Arg(2560)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessPoolQueueWithCallbacks)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ThreadPoolRoundTrip)->Arg(256)->Arg(2560)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScreenSizedJpegDecode)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // The benchmark is its own pool's worker executable.
    if (const auto worker_exit = tsm::serve_pool_worker_if_requested(argc, argv))
        return *worker_exit;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
