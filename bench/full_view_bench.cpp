// Culling in the full view of a real tab at 1920 x 1080 (offscreen unless a platform is chosen):
// 500 copies of the sample CR3 and 200 camera-sized 24-megapixel JPEGs, decoded by the tab's own
// worker processes.
//
//   Preloaded  key press to the next photo painted when its neighbours were preloaded.
//   Cold       key press to a photo that is not in memory: the first picture (its card) and the
//              fitted frame, each painted.
//   HoldRight  50 presses 30 ms apart (key repeat): fit decodes submitted during the hold, the
//              worst press-to-paint, frames held by the decode cache; then the release until the
//              last photo's fitted frame is painted.
//
// Run under a 1920 x 1080 X server (xvfb-run -a -s "-screen 0 1920x1080x24" with
// QT_QPA_PLATFORM=xcb): fit sizes follow the screen. Settings and caches live in a temporary home; TSM_BENCH_CR3_FOLDER and TSM_BENCH_JPEG_FOLDER
// name ready folders instead (for a comparison with another viewer on the same files).

#include "bench/bench_support.h"
#include "browser/photo_grid.h"
#include "browser/workspace.h"
#include "imaging/decode_scheduler.h"
#include "shell/constants.h"
#include "shell/task_lifecycle.h"
#include "viewer/full_image_view.h"
#include "viewer/full_view.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <memory>

namespace {

constexpr int CR3_COUNT = 500;
constexpr int JPEG_COUNT = 200;
constexpr int DISTINCT_JPEGS = 4;
constexpr int WAIT_MS = 600000;
constexpr int HOLD_PRESSES = 50;
constexpr int KEY_REPEAT_MS = 30;

void fill(const QString& folder, const QStringList& originals, const QString& pattern, int count)
{
    for (int i = 0; i < count; ++i) {
        const QString target = QDir(folder).filePath(pattern.arg(i, 4, 10, QChar('0')));
        if (::link(QFile::encodeName(originals[i % originals.size()]).constData(), QFile::encodeName(target).constData()) != 0)
            qFatal("cannot link %s", qPrintable(target));
    }
}

struct Folders {
    QTemporaryDir originals;
    QTemporaryDir cr3_dir;
    QTemporaryDir jpeg_dir;
    QString cr3 = qEnvironmentVariable("TSM_BENCH_CR3_FOLDER");
    QString jpeg = qEnvironmentVariable("TSM_BENCH_JPEG_FOLDER");

    Folders()
    {
        if (cr3.isEmpty()) {
            const QString roll = originals.filePath("sample.CR3");
            QFile::copy(QStringLiteral(TSM_BENCH_SAMPLES "/raw/Canon_EOS_R6_pruned.CR3"), roll);
            fill(cr3_dir.path(), { roll }, QStringLiteral("IMG_%1.CR3"), CR3_COUNT);
            cr3 = cr3_dir.path();
        }
        if (jpeg.isEmpty()) {
            QStringList jpegs;
            for (int i = 0; i < DISTINCT_JPEGS; ++i) {
                jpegs.append(originals.filePath(QString("DSC_%1.JPG").arg(i)));
                tsm::bench::camera_frame(i).save(jpegs.back(), "JPEG", 92);
            }
            fill(jpeg_dir.path(), jpegs, QStringLiteral("DSC_%1.JPG"), JPEG_COUNT);
            jpeg = jpeg_dir.path();
        }
    }
};

Folders& folders()
{
    static Folders instance;
    return instance;
}

double ms(const QElapsedTimer& clock)
{
    return clock.nsecsElapsed() / 1e6;
}

// A tab on the folder, every card's thumbnail in place, its full view open on the first photo.
std::unique_ptr<tsm::Workspace> open_tab(const QString& folder)
{
    auto tab = std::make_unique<tsm::Workspace>(folder);
    tab->resize(1920, 1080);
    tab->show();
    tab->set_workspace_active(true);
    const auto thumbnails_done = [&] {
        if (!tab->cache_ready || tab->grid->count() == 0)
            return false;
        for (int row = 0; row < tab->grid->count(); ++row)
            if (tab->grid->item(row)->data(tsm::PREVIEW_ROLE).value<QImage>().isNull())
                return false;
        return true;
    };
    if (!QTest::qWaitFor(thumbnails_done, WAIT_MS))
        qFatal("thumbnails never arrived");
    return tab;
}

void close_tab(std::unique_ptr<tsm::Workspace> tab)
{
    tab->begin_shutdown();
    tab.reset();
    tsm::wait_for_retired_executors();
}

bool shows(const tsm::Workspace& tab, const tsm::MediaValue& media, bool fitted)
{
    const tsm::FullView& page = *tab.full_view;
    return page.displayed_path() == std::optional<tsm::MediaValue>(media) && page.has_image()
        && (!fitted || !page.is_fallback());
}

tsm::MediaValue current(const tsm::Workspace& tab)
{
    return *tab.current_path;
}

// Waits until the decode pools are idle, so that a press meets a settled tab.
void settle(tsm::Workspace& tab)
{
    QTest::qWait(200);  // the open's own steps have run, and the rapid-navigation limit has passed
    if (!QTest::qWaitFor([&] { return tab.scheduler->pending.empty() && !tab.pending_full_request; }, WAIT_MS))
        qFatal("decodes never settled");
}

double press_right_and_paint(tsm::Workspace& tab)
{
    QElapsedTimer clock;
    clock.start();
    QTest::keyClick(tab.full_view, Qt::Key_Right);
    tab.full_view->image_view->repaint();
    return ms(clock);
}

void preloaded(benchmark::State& state, const QString& folder)
{
    auto tab = open_tab(folder);
    tab->open_full(tab->view.paths.front());
    double worst = 0;
    double total = 0;
    int presses = 0;
    for (auto _ : state) {
        settle(*tab);
        const double elapsed = press_right_and_paint(*tab);
        if (!shows(*tab, current(*tab), true))
            state.SkipWithError("the next photo was not preloaded");
        state.SetIterationTime(elapsed / 1e3);
        worst = std::max(worst, elapsed);
        total += elapsed;
        ++presses;
    }
    state.counters["mean_ms"] = total / std::max(1, presses);
    state.counters["worst_ms"] = worst;
    close_tab(std::move(tab));
}

void cold(benchmark::State& state, const QString& folder)
{
    auto tab = open_tab(folder);
    tab->open_full(tab->view.paths.front());
    double first_total = 0;
    double fitted_total = 0;
    double fitted_worst = 0;
    int presses = 0;
    for (auto _ : state) {
        settle(*tab);
        // Nothing of the next photo but its card image is left in memory.
        const auto position = tab->full_navigation.indices.at(current(*tab));
        const tsm::MediaValue next = tab->full_navigation.paths.at(position + 1);
        tab->decode_cache->clear();
        if (const auto item = tab->items_by_path.find(next); item != tab->items_by_path.end())
            tab->decode_cache->thumbnail_put(next, item->second->data(tsm::PREVIEW_ROLE).value<QImage>());
        QElapsedTimer clock;
        clock.start();
        QTest::keyClick(tab->full_view, Qt::Key_Right);
        tab->full_view->image_view->repaint();
        const double first = ms(clock);
        if (!shows(*tab, next, false))
            state.SkipWithError("no first picture at once");
        if (!QTest::qWaitFor([&] { return shows(*tab, next, true); }, WAIT_MS))
            qFatal("fitted frame never arrived");
        tab->full_view->image_view->repaint();
        const double fitted = ms(clock);
        state.SetIterationTime(fitted / 1e3);
        first_total += first;
        fitted_total += fitted;
        fitted_worst = std::max(fitted_worst, fitted);
        ++presses;
    }
    state.counters["first_picture_ms"] = first_total / std::max(1, presses);
    state.counters["fitted_ms"] = fitted_total / std::max(1, presses);
    state.counters["fitted_worst_ms"] = fitted_worst;
    close_tab(std::move(tab));
}

void hold_right(benchmark::State& state, const QString& folder)
{
    auto tab = open_tab(folder);
    for (auto _ : state) {
        tab->open_full(tab->view.paths.front());
        settle(*tab);
        tab->decode_cache->clear();
        std::unordered_set<tsm::DecodeKey> before;
        for (const auto& entry : tab->scheduler->pending)
            before.insert(entry.first);
        int fit_submitted = 0;
        int slow_presses = 0;
        double worst = 0;
        size_t most_frames = 0;
        QElapsedTimer since_press;
        for (int press = 0; press < HOLD_PRESSES; ++press) {
            // A loaded machine may not keep the key-repeat pace: presses later than the rapid
            // limit are counted, since the photo they leave is rightly decoded.
            if (press > 0 && since_press.elapsed() >= 140)
                ++slow_presses;
            since_press.start();
            worst = std::max(worst, press_right_and_paint(*tab));
            QTest::qWait(KEY_REPEAT_MS);
            // The first press of a run is not rapid and decodes at once with its preloads.
            if (press == 0) {
                for (const auto& entry : tab->scheduler->pending)
                    before.insert(entry.first);
                continue;
            }
            for (const auto& entry : tab->scheduler->pending)
                if (entry.first.size > tsm::THUMB_SIZE && !before.contains(entry.first)) {
                    ++fit_submitted;
                    before.insert(entry.first);
                }
            size_t frames = 0;
            for (const auto& entry : tab->decode_cache->memory())
                frames += entry.first.size > tsm::THUMB_SIZE ? 1 : 0;
            most_frames = std::max(most_frames, frames);
        }
        const tsm::MediaValue last = current(*tab);
        QElapsedTimer clock;
        clock.start();
        if (!QTest::qWaitFor([&] { return shows(*tab, last, true); }, WAIT_MS))
            qFatal("the photo where the run stopped never got its frame");
        tab->full_view->image_view->repaint();
        const double released = ms(clock);
        state.SetIterationTime(released / 1e3);
        state.counters["fit_decodes_during_hold"] = fit_submitted;
        state.counters["presses_slower_than_rapid"] = slow_presses;
        state.counters["worst_press_ms"] = worst;
        state.counters["most_fit_frames_in_ram"] = double(most_frames);
        state.counters["release_to_fitted_ms"] = released;
    }
    close_tab(std::move(tab));
}

void PreloadedCr3(benchmark::State& state) { preloaded(state, folders().cr3); }
void PreloadedJpeg(benchmark::State& state) { preloaded(state, folders().jpeg); }
void ColdCr3(benchmark::State& state) { cold(state, folders().cr3); }
void ColdJpeg(benchmark::State& state) { cold(state, folders().jpeg); }
void HoldRightCr3(benchmark::State& state) { hold_right(state, folders().cr3); }
void HoldRightJpeg(benchmark::State& state) { hold_right(state, folders().jpeg); }

BENCHMARK(PreloadedCr3)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(PreloadedJpeg)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ColdCr3)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ColdJpeg)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(HoldRightCr3)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(HoldRightJpeg)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return tsm::bench::run_widget_benchmarks(argc, argv);
}
