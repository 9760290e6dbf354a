// Scrolling through a grid of 1,000 cards painted offscreen: the time of each painted frame, and
// the worst one. Cards carry generated 256-pixel previews in memory, as the grid gets them from the
// RAM thumbnail cache; painting itself only reads item data and the pixmap cache.
#include "browser/photo_grid.h"
#include "shell/constants.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPixmapCache>
#include <QScrollBar>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <vector>

namespace {

constexpr int CARD_COUNT = 1000;

QImage generated_preview(int index)
{
    QImage image(256, 171, QImage::Format_RGB888);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, 256, 171);
    gradient.setColorAt(0, QColor::fromHsv((index * 37) % 360, 160, 200));
    gradient.setColorAt(1, QColor::fromHsv((index * 91) % 360, 200, 80));
    painter.fillRect(image.rect(), gradient);
    painter.drawText(image.rect(), Qt::AlignCenter, QString::number(index));
    return image;
}

struct FrameTime {
    double wall_ms = 0;
    double cpu_ms = 0;
};

// The calling thread's CPU time: frame cost without the waits of a busy machine.
double thread_cpu_ms()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// Sorted frame times as benchmark counters.
void report(benchmark::State& state, std::vector<FrameTime>& frames)
{
    std::vector<double> wall, cpu;
    for (const FrameTime& frame : frames) {
        wall.push_back(frame.wall_ms);
        cpu.push_back(frame.cpu_ms);
    }
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    state.counters["frames"] = double(frames.size());
    state.counters["worst_ms"] = wall.back();
    state.counters["p99_ms"] = wall[wall.size() * 99 / 100];
    state.counters["median_ms"] = wall[wall.size() / 2];
    state.counters["worst_cpu_ms"] = cpu.back();
    state.counters["median_cpu_ms"] = cpu[cpu.size() / 2];
}

struct GridFixture {
    GridFixture()
    {
        QPixmapCache::setCacheLimit(65536); // the program's start-up limit
        grid = std::make_unique<tsm::PhotoGrid>();
        const QStringList labels{"", "red", "", "green", "", "blue", "", "", "purple", ""};
        for (int i = 0; i < CARD_COUNT; ++i) {
            const QString name = QStringLiteral("IMG_%1.CR3").arg(i, 4, 10, QLatin1Char('0'));
            auto* item = new QListWidgetItem(name);
            item->setData(tsm::MEDIA_ROLE, QStringLiteral("/photos/") + name);
            item->setData(tsm::DIRECTORY_ROLE, false);
            item->setData(tsm::PREVIEW_ROLE, generated_preview(i));
            item->setData(tsm::DETAIL_ROLE, QVariantMap{{"rating", i % 6}, {"color_label", labels[i % 10]}});
            item->setData(tsm::SERIES_ROLE, i % 17 == 0 ? QVariantMap{{"count", 4}, {"expanded", false}} : QVariantMap{});
            grid->addItem(item);
        }
        grid->resize(1600, 1000);
        grid->show();
        QApplication::processEvents();
        grid->doItemsLayout();
        frame = QImage(grid->viewport()->size(), QImage::Format_ARGB32_Premultiplied);
    }

    // One scroll step and one full repaint of the viewport (a real scroll repaints only the uncovered
    // strip); returns the frame's wall time and the GUI thread's CPU time in milliseconds.
    FrameTime paint_frame(int value)
    {
        const auto start = std::chrono::steady_clock::now();
        const double cpu_start = thread_cpu_ms();
        grid->verticalScrollBar()->setValue(value);
        grid->viewport()->render(&frame);
        return {std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(),
                thread_cpu_ms() - cpu_start};
    }

    // One scroll step as the window does it: the backing store scrolls and only the uncovered strip
    // is painted when the event loop runs.
    FrameTime scroll_live(int value)
    {
        const auto start = std::chrono::steady_clock::now();
        const double cpu_start = thread_cpu_ms();
        grid->verticalScrollBar()->setValue(value);
        QApplication::processEvents();
        return {std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(),
                thread_cpu_ms() - cpu_start};
    }

    std::unique_ptr<tsm::PhotoGrid> grid;
    QImage frame;
};

// Made on first use, destroyed by main while the application still exists.
std::unique_ptr<GridFixture> shared_fixture;

GridFixture& fixture()
{
    if (!shared_fixture)
        shared_fixture = std::make_unique<GridFixture>();
    return *shared_fixture;
}

// A pass from top to bottom in 40-pixel steps (about the pace of a fast momentum scroll).
void scroll_pass(benchmark::State& state, bool clear_cache)
{
    GridFixture& grid = fixture();
    const int maximum = grid.grid->verticalScrollBar()->maximum();
    std::vector<FrameTime> frames;
    for (auto _ : state) {
        if (clear_cache) {
            state.PauseTiming();
            QPixmapCache::clear();
            state.ResumeTiming();
        }
        for (int value = 0; value <= maximum; value += 40)
            frames.push_back(grid.paint_frame(value));
    }
    report(state, frames);
}

// Cards seen for the first time: every visible preview is scaled once into the pixmap cache.
void BM_GridScrollPassCold(benchmark::State& state)
{
    scroll_pass(state, true);
}

// Scrolling back and forth over the same screens: cards come from the pixmap cache.
void BM_GridScrollWarm(benchmark::State& state)
{
    GridFixture& grid = fixture();
    std::vector<FrameTime> frames;
    for (int value = 0; value <= 3000; value += 40)
        grid.paint_frame(value);
    for (auto _ : state) {
        for (int value = 0; value <= 3000; value += 40)
            frames.push_back(grid.paint_frame(value));
        for (int value = 3000; value >= 0; value -= 40)
            frames.push_back(grid.paint_frame(value));
    }
    report(state, frames);
}

// The whole grid scrolled through the event loop, cards seen for the first time.
void BM_GridScrollLiveCold(benchmark::State& state)
{
    GridFixture& grid = fixture();
    const int maximum = grid.grid->verticalScrollBar()->maximum();
    std::vector<FrameTime> frames;
    for (auto _ : state) {
        state.PauseTiming();
        QPixmapCache::clear();
        grid.scroll_live(0);
        state.ResumeTiming();
        for (int value = 40; value <= maximum; value += 40)
            frames.push_back(grid.scroll_live(value));
    }
    report(state, frames);
}

} // namespace

BENCHMARK(BM_GridScrollLiveCold)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GridScrollPassCold)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GridScrollWarm)->Unit(benchmark::kMillisecond)->Iterations(5);

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    shared_fixture.reset();
    return 0;
}
