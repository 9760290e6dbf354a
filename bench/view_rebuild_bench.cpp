// The view rebuild of a large folder: filters, sort and series grouping over 5,000 photos with
// embeddings (no widget involved).
#include "browser/view_filters.h"

#include <benchmark/benchmark.h>

#include <cmath>

namespace {

constexpr int PHOTO_COUNT = 5000;

// Photo i is computed from its index alone, so each run gets the same data. Paths are full, while
// details and embeddings are keyed by the bare file name.
struct Folder {
    Folder()
    {
        for (int i = 0; i < PHOTO_COUNT; ++i) {
            const QString name = QStringLiteral("IMG_%1.CR3").arg(i, 4, 10, QLatin1Char('0'));
            paths.append(QStringLiteral("/photos/") + name);
            // Photo 75 gets the time 10:01:15. The minute wraps at 60, so photo 3600 repeats the
            // time of photo 0.
            details.insert(name, {{"rating", i % 6},
                                  {"original_datetime", QStringLiteral("2024-05-03T10:%1:%2")
                                                            .arg((i / 60) % 60, 2, 10, QLatin1Char('0'))
                                                            .arg(i % 60, 2, 10, QLatin1Char('0'))},
                                  {"comment", i % 7 == 0 ? QStringLiteral("невеста") : QString()}});
            // Runs of about five similar shots.
            QByteArray embedding(512, char(128));
            // Integer division gives each run its own direction: photos 0 to 4 lie at 0 to 0.20
            // radians, photo 5 jumps to 0.9. The bytes stay within 1 to 255 around a centre of
            // 128; photo 0 gets 255 and 128.
            const double angle = (i / 5) * 0.9 + (i % 5) * 0.05;
            embedding[0] = char(128 + int(std::lround(std::cos(angle) * 127)));
            embedding[1] = char(128 + int(std::lround(std::sin(angle) * 127)));
            embeddings.insert(name, embedding);
        }
    }
    QStringList paths;
    QHash<QString, tsm::PhotoDetail> details;
    QHash<QString, QByteArray> embeddings;
    // These two maps and the custom list stay empty, so no rebuild here deals with burst frames.
    QHash<QString, QList<tsm::BurstFrame>> frames;
    QHash<tsm::BurstFrame, QString> materialized;
    QStringList custom;
};

void rebuild(benchmark::State& state, const QString& sort, bool series, const QString& search)
{
    // Filled on the first call and shared by later ones, outside the timed loop.
    static const Folder folder;
    const tsm::ViewSource source{folder.paths, folder.details, folder.embeddings, folder.frames,
                                 folder.materialized, folder.custom, [](const QString&) { return false; }};
    tsm::ViewControls controls;
    controls.sort = sort;
    controls.ai_series = series;
    controls.filter.search = search;
    // Reused across iterations: from the second on, a rebuild starts with the previous result.
    tsm::ViewState view;
    for (auto _ : state) {
        tsm::rebuild_view(view, source, controls);
        benchmark::DoNotOptimize(view.paths.size());
    }
    state.counters["grid_cards"] = double(view.paths.size());
}

void BM_RebuildByName(benchmark::State& state) { rebuild(state, "name", false, {}); }
void BM_RebuildByTimeWithSeries(benchmark::State& state) { rebuild(state, "time_desc", true, {}); }
// The comments hold the word in lower case, so only a case-insensitive search can match its 715
// photos (every seventh, from 0).
void BM_RebuildSearchInComments(benchmark::State& state) { rebuild(state, "rating", true, "Невеста"); }
void BM_RebuildByTime(benchmark::State& state) { rebuild(state, "time", false, {}); }
void BM_RebuildSeries(benchmark::State& state) { rebuild(state, "name", true, {}); }

} // namespace

BENCHMARK(BM_RebuildByName)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RebuildByTimeWithSeries)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RebuildSearchInComments)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RebuildByTime)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RebuildSeries)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
