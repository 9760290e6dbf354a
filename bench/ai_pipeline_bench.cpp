// The folder analysis on 500 photos (250 CR3 copies, 250 camera-like 24-megapixel JPEGs) with the
// stand-in models: the whole pipeline's throughput, then where its time goes (preparation of a
// source, embeddings, faces, storing) measured stage by stage in this process; and a tab analysing
// 1,000 photos with the longest stall of its GUI thread meanwhile.
#include "ai/ai.h"
#include "bench/bench_support.h"
#include "browser/photo_grid.h"
#include "browser/workspace.h"
#include "shell/settings.h"
#include "imaging/cache.h"
#include "shell/process_pool.h"
#include "shell/task_lifecycle.h"

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPainter>
#include <QScrollBar>
#include <QTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <benchmark/benchmark.h>

#include <unistd.h>

namespace {

constexpr int PHOTOS = 500;
constexpr int DISTINCT_FRAMES = 8;

// A camera-like frame with two "faces" for the sparse stand-in detector, which fires only where a
// channel is nearly saturated over a whole cell: two squares are pure red (the coarsest stride).
QImage frame_with_two_faces(int seed)
{
    QImage image = tsm::bench::camera_frame(seed);
    for (int y = 0; y < image.height(); ++y) {
        uchar* line = image.scanLine(y);
        for (int x = 0; x < image.width() * 3; ++x)
            line[x] = uchar(line[x] * 7 / 10);
    }
    QPainter painter(&image);
    painter.fillRect(800 + seed * 200, 900, 700, 700, QColor(255, 0, 0));
    painter.fillRect(3600 - seed * 100, 1800, 700, 700, QColor(255, 0, 0));
    return image;
}

// The photos once per process: copies of the sample CR3 and of a few generated frames.
struct Folder {
    QTemporaryDir dir;
    QStringList raws, jpegs;
    Folder()
    {
        const QString raw = QStringLiteral(TSM_BENCH_SAMPLES "/raw/Canon_EOS_R6_pruned.CR3");
        QStringList frames;
        for (int i = 0; i < DISTINCT_FRAMES; ++i) {
            frames.append(dir.filePath(QStringLiteral("frame%1.jpeg").arg(i)));
            frame_with_two_faces(i).save(frames.last(), "JPG", 92);
        }
        for (int i = 0; i < PHOTOS / 2; ++i) {
            raws.append(dir.filePath(QStringLiteral("IMG_%1.CR3").arg(i, 4, 10, QLatin1Char('0'))));
            QFile::copy(raw, raws.last());
            jpegs.append(dir.filePath(QStringLiteral("DSC_%1.jpg").arg(i, 4, 10, QLatin1Char('0'))));
            QFile::copy(frames[i % DISTINCT_FRAMES], jpegs.last());
        }
        for (const QString& frame : frames)
            QFile::remove(frame);
    }
    QStringList all() const { return raws + jpegs; }
};

Folder& folder()
{
    static Folder made;
    return made;
}

QString models()
{
    return QStringLiteral(TSM_STANDIN_MODELS "/sparse");
}

// 500 photos from the start of a scan until the folder is reported complete; counters give the
// photos per second.
void WholePipelineOn500Photos(benchmark::State& state)
{
    const QStringList photos = folder().all();
    for (auto _ : state) {
        QTemporaryDir cache_root;
        tsm::AiPipeline pipeline(models(), cache_root.path());
        QElapsedTimer clock;
        clock.start();
        if (!pipeline.scan(photos))
            state.SkipWithError("the analysis did not start");
        const QString key = QDir::cleanPath(folder().dir.path());
        bool completed = false;
        if (!QTest::qWaitFor([&] { return completed = completed || pipeline.take_completed_folders().contains(key); },
                             1200000))
            state.SkipWithError("the analysis did not complete");
        const double seconds = double(clock.nsecsElapsed()) / 1e9;
        state.SetIterationTime(seconds);
        const auto done = pipeline.progress(folder().dir.path());
        state.counters["photos"] = done.completed;
        state.counters["photos_per_s"] = done.completed / seconds;
        pipeline.shutdown();
        tsm::wait_for_retired_executors();
    }
}

// Preparation of one source (embedded preview or DCT-scaled JPEG, Lanczos to 640, JPEG 85).
void PrepareSourceFromCr3(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(tsm::prepare_analysis_source(folder().raws.front()));
}

void PrepareSourceFrom24MpJpeg(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(tsm::prepare_analysis_source(folder().jpegs.front()));
}

std::vector<tsm::AnalysisItem> sources(int n)
{
    std::vector<tsm::AnalysisItem> items;
    for (int i = 0; i < n; ++i) {
        const QString path = (i % 2 ? folder().jpegs : folder().raws).at(i / 2);
        items.emplace_back(tsm::prepare_analysis_source(path));
    }
    return items;
}

// One embedding batch of 16 sources (decode, 224 input, one model run); per photo = time / 16.
void EmbeddingBatchOf16(benchmark::State& state)
{
    const auto items = sources(tsm::EMBEDDING_BATCH_SIZE);
    tsm::extract_embedding_batch(items, models());  // the session, once per process
    for (auto _ : state)
        benchmark::DoNotOptimize(tsm::extract_embedding_batch(items, models()));
}

// One face batch of 4 sources (decode, detector, and per face recogniser and landmarks).
void FaceBatchOf4(benchmark::State& state)
{
    const auto items = sources(tsm::FACE_BATCH_SIZE);
    double raw_faces = 0, jpeg_faces = 0;
    for (const auto& [path, json] : tsm::recognize_face_batch(items, models()))
        (path.endsWith(QLatin1String(".CR3")) ? raw_faces : jpeg_faces) += QJsonDocument::fromJson(json.toUtf8()).array().size();
    state.counters["faces_per_cr3"] = raw_faces / double(items.size() / 2);
    state.counters["faces_per_jpeg"] = jpeg_faces / double(items.size() / 2);
    for (auto _ : state)
        benchmark::DoNotOptimize(tsm::recognize_face_batch(items, models()));
}

// Storing 16 embedding rows and 16 face rows in the folder cache (one commit each).
void StoreRowsOf16(benchmark::State& state)
{
    QTemporaryDir root;
    QSet<QString> names;
    for (const QString& path : folder().all())
        names.insert(QFileInfo(path).fileName());
    tsm::FolderCache cache(folder().dir.path(), names, true, root.path());
    std::vector<std::pair<QString, QByteArray>> embeddings;
    std::vector<std::pair<QString, QString>> faces;
    const QString face_json = QStringLiteral("[{\"bbox\":{\"x\":0.3,\"y\":0.2,\"width\":0.1,\"height\":0.1},\"embedding\":[")
        + QStringList(512, QStringLiteral("0.123456")).join(QLatin1Char(',')) + QStringLiteral("],\"confidence\":0.9}]");
    for (int i = 0; i < 16; ++i) {
        embeddings.emplace_back(folder().jpegs.at(i), QByteArray(512, char(128 + i)));
        faces.emplace_back(folder().jpegs.at(i), face_json);
    }
    for (auto _ : state) {
        cache.store_image_embeddings(embeddings);
        cache.store_face_analysis(faces);
    }
    cache.close(false);
}

// A tab on the folder with the stand-in models, once its folder has loaded and its grid is filled.
std::unique_ptr<tsm::Workspace> loaded_tab(const QString& path, benchmark::State& state)
{
    tsm::application_settings()->clear();
    auto tab = std::make_unique<tsm::Workspace>(path);
    tab->ai_models_root = models();
    tab->resize(1600, 1000);
    tab->show();
    tab->set_workspace_active(true);
    if (!QTest::qWaitFor([&] { return tab->cache_ready && tab->feed.populate_index >= tab->view.paths.size(); }, 300000))
        state.SkipWithError("the folder did not load");
    return tab;
}

// The grid scrolled up and down every 16 ms while the tab analyses the folder: the longest gap
// between two scroll steps (what a user feels as a stall) and the longest painted frame.
void ScrollingWhileAnalysing(benchmark::State& state)
{
    for (auto _ : state) {
        auto opened = loaded_tab(folder().dir.path(), state);
        tsm::Workspace& tab = *opened;
        if (!tab._launch_ai_analysis())
            state.SkipWithError("the analysis did not start");
        std::vector<double> gaps, frames;
        QElapsedTimer since_last, frame;
        since_last.start();
        QScrollBar* bar = tab.grid->verticalScrollBar();
        int direction = 1;
        QTimer ticker;
        ticker.setInterval(16);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            gaps.push_back(double(since_last.nsecsElapsed()) / 1e6);
            since_last.restart();
            if (bar->value() >= bar->maximum() || bar->value() <= bar->minimum())
                direction = -direction;
            frame.start();
            bar->setValue(bar->value() + direction * 120);
            tab.grid->viewport()->repaint();
            frames.push_back(double(frame.nsecsElapsed()) / 1e6);
        });
        ticker.start();
        if (!QTest::qWaitFor([&] { return !tab._ai_pipeline || tab._ai_pipeline->pending_count() == 0; }, 1200000))
            state.SkipWithError("the analysis did not finish");
        ticker.stop();
        std::sort(gaps.begin(), gaps.end());
        std::sort(frames.begin(), frames.end());
        if (!gaps.empty()) {
            state.counters["steps"] = double(gaps.size());
            state.counters["worst_gap_ms"] = gaps.back();
            state.counters["p99_gap_ms"] = gaps[gaps.size() * 99 / 100];
            state.counters["worst_frame_ms"] = frames.back();
            state.counters["median_frame_ms"] = frames[frames.size() / 2];
        }
        tab.begin_shutdown();
        tsm::wait_for_retired_executors();
    }
}

// 1,000 photos: every photo of the 500-photo folder under two names (hard links, so the disk
// holds them once; each name is analysed on its own).
struct ThousandPhotos {
    QTemporaryDir dir;
    ThousandPhotos()
    {
        for (const QString& path : folder().all())
            for (const char* prefix : { "A_", "B_" })
                if (::link(QFile::encodeName(path).constData(),
                           QFile::encodeName(dir.filePath(QLatin1String(prefix) + QFileInfo(path).fileName())).constData())
                    != 0)
                    qFatal("cannot link %s", qPrintable(path));
    }
};

// A tab analyses 1,000 photos from the user's start until the results are back in its records; a
// 16 ms timer on the GUI thread records every gap between its ticks, the longest being the worst
// stall a user could feel meanwhile.
void TabAnalysesThousandPhotos(benchmark::State& state)
{
    static ThousandPhotos photos;
    for (auto _ : state) {
        auto opened = loaded_tab(photos.dir.path(), state);
        tsm::Workspace& tab = *opened;
        std::vector<double> gaps;
        QElapsedTimer since_last, clock;
        QTimer ticker;
        ticker.setInterval(16);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            gaps.push_back(double(since_last.nsecsElapsed()) / 1e6);
            since_last.restart();
        });
        clock.start();
        since_last.start();
        ticker.start();
        if (!tab._launch_ai_analysis())
            state.SkipWithError("the analysis did not start");
        if (!QTest::qWaitFor([&] { return tab.image_embeddings.size() >= 1000 && !tab.ai_progress_timer->isActive(); },
                             3600000))
            state.SkipWithError("the analysis did not finish");
        const double seconds = double(clock.nsecsElapsed()) / 1e9;
        ticker.stop();
        state.SetIterationTime(seconds);
        std::sort(gaps.begin(), gaps.end());
        state.counters["photos"] = double(tab.image_embeddings.size());
        state.counters["photos_per_s"] = double(tab.image_embeddings.size()) / seconds;
        if (!gaps.empty()) {
            state.counters["worst_gap_ms"] = gaps.back();
            state.counters["p99_gap_ms"] = gaps[gaps.size() * 99 / 100];
        }
        tab.begin_shutdown();
        tsm::wait_for_retired_executors();
    }
}

BENCHMARK(WholePipelineOn500Photos)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(PrepareSourceFromCr3)->Unit(benchmark::kMillisecond);
BENCHMARK(PrepareSourceFrom24MpJpeg)->Unit(benchmark::kMillisecond);
BENCHMARK(EmbeddingBatchOf16)->Unit(benchmark::kMillisecond);
BENCHMARK(FaceBatchOf4)->Unit(benchmark::kMillisecond);
BENCHMARK(StoreRowsOf16)->Unit(benchmark::kMillisecond);
BENCHMARK(ScrollingWhileAnalysing)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(TabAnalysesThousandPhotos)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv)
{
    tsm::register_ai_pool_tasks();
    return tsm::bench::run_widget_benchmarks(argc, argv, [] { folder(); });
}
