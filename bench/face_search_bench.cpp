// The person filter over a folder of 100,000 faces (512 values each, 50,000 photos): time from a
// chosen reference to the filtered grid list, for the first search of a folder (snapshot, index
// built from the photo details, scoring, sub-centres, view rebuild) and for a later one (index
// reused); the index's memory; and the longest the GUI thread's event loop waits while a search
// runs on the face-search thread.
#include "ai/face_search.h"
#include "bench/bench_support.h"
#include "browser/view_filters.h"
#include "shell/executor.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <cmath>
#include <functional>
#include <random>

namespace {

constexpr int DIMENSION = 512;
constexpr int PHOTO_COUNT = 50000;
constexpr int FACES_PER_PHOTO = 2;
constexpr int PERSON_PHOTOS = 300;
// Strangers' faces repeat from a pool: 100,000 distinct lists of 512 QVariants would take 1.6 GB
// of the shared machine, while the search still converts and scores every face.
constexpr int STRANGER_POOL = 4000;

QVariantList as_list(const std::vector<double>& values)
{
    QVariantList list;
    list.reserve(qsizetype(values.size()));
    for (const double value : values)
        list.append(std::round(value * 1e6) / 1e6);
    return list;
}

std::vector<double> unit_random(std::mt19937& random)
{
    std::normal_distribution<double> normal;
    std::vector<double> v(DIMENSION);
    double length = 0;
    for (double& x : v) {
        x = normal(random);
        length += x * x;
    }
    for (double& x : v)
        x /= std::sqrt(length);
    return v;
}

// The person's faces lie around the reference (front) and around a second direction (profile).
struct Folder {
    Folder()
    {
        std::mt19937 random(7);
        reference = unit_random(random);
        const std::vector<double> profile = unit_random(random);
        std::vector<QVariantList> strangers;
        for (int i = 0; i < STRANGER_POOL; ++i)
            strangers.push_back(as_list(unit_random(random)));
        for (int photo = 0; photo < PHOTO_COUNT; ++photo) {
            const QString name = QStringLiteral("IMG_%1.JPG").arg(photo, 5, 10, QLatin1Char('0'));
            paths.append(QStringLiteral("/shoot/") + name);
            QVariantList faces;
            for (int f = 0; f < FACES_PER_PHOTO; ++f) {
                QVariantList embedding = strangers[size_t((photo * FACES_PER_PHOTO + f) % STRANGER_POOL)];
                if (f == 0 && photo % (PHOTO_COUNT / PERSON_PHOTOS) == 0) {
                    const std::vector<double> noise = unit_random(random);
                    // From the front to the profile in ten steps.
                    const double lean = 0.08 * ((photo / (PHOTO_COUNT / PERSON_PHOTOS)) % 11);
                    std::vector<double> v(DIMENSION);
                    for (int i = 0; i < DIMENSION; ++i)
                        v[size_t(i)] = (1 - lean) * reference[size_t(i)] + lean * profile[size_t(i)] + 0.35 * noise[size_t(i)];
                    embedding = as_list(v);
                }
                faces.append(QVariantMap { { "bbox", QVariantMap { { "x", 0.3 }, { "y", 0.2 }, { "width", 0.15 }, { "height", 0.2 } } },
                                           { "confidence", 0.9 }, { "embedding", embedding } });
            }
            details.insert(name, { { "faces", faces } });
        }
    }

    // What the tab copies on the GUI thread at submission.
    tsm::FaceSnapshot snapshot() const
    {
        tsm::FaceSnapshot faces;
        faces.reserve(size_t(paths.size()));
        for (const QString& path : paths) {
            const QString name = path.section('/', -1);
            faces.push_back({ name, details.value(name).value("faces").toList() });
        }
        return faces;
    }

    std::vector<double> reference;
    QStringList paths;
    QHash<QString, tsm::PhotoDetail> details;
};

const Folder& folder()
{
    static const Folder built;
    return built;
}

int filtered_grid(const QSet<QString>& names)
{
    const Folder& f = folder();
    static const QHash<QString, QByteArray> embeddings;
    static const QHash<QString, QList<tsm::BurstFrame>> frames;
    static const QHash<tsm::BurstFrame, QString> materialized;
    static const QStringList custom;
    const tsm::ViewSource source { f.paths, f.details, embeddings, frames, materialized, custom,
                                   [](const QString&) { return false; } };
    tsm::ViewControls controls;
    controls.filter.person_names = names;
    tsm::ViewState view;
    tsm::rebuild_view(view, source, controls);
    return int(view.paths.size());
}

long resident_kb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    return 0;
}

void BM_FirstSearchToFilteredGrid(benchmark::State& state)
{
    const Folder& f = folder();
    int cards = 0;
    long index_kb = 0;
    for (auto _ : state) {
        const long before = resident_kb();
        const tsm::FaceSearchResult result = tsm::indexed_face_matches(f.snapshot(), f.reference, nullptr, nullptr);
        index_kb = resident_kb() - before;
        cards = filtered_grid(result.names);
    }
    state.counters["grid_cards"] = cards;
    state.counters["index_rss_MB"] = double(index_kb) / 1024.0;
}

void BM_LaterSearchToFilteredGrid(benchmark::State& state)
{
    const Folder& f = folder();
    const auto index = tsm::indexed_face_matches(f.snapshot(), f.reference, nullptr, nullptr).index;
    int cards = 0;
    for (auto _ : state)
        cards = filtered_grid(tsm::indexed_face_matches(std::nullopt, f.reference, index, nullptr).names);
    state.counters["grid_cards"] = cards;
    state.counters["faces"] = index->size();
    state.counters["index_MB"] = double(index->size()) * (DIMENSION + 2) * 4 / 1048576.0;
}

void BM_LaterSearchAlone(benchmark::State& state)
{
    const Folder& f = folder();
    const auto index = tsm::indexed_face_matches(f.snapshot(), f.reference, nullptr, nullptr).index;
    for (auto _ : state)
        benchmark::DoNotOptimize(index->matching_names(f.reference));
}

void BM_FilteredGridAlone(benchmark::State& state)
{
    const Folder& f = folder();
    const QSet<QString> names = tsm::indexed_face_matches(f.snapshot(), f.reference, nullptr, nullptr).names;
    for (auto _ : state)
        benchmark::DoNotOptimize(filtered_grid(names));
}

// The event loop ticking every millisecond until `done`: the longest gap between two ticks is what
// the interface would feel.
double longest_tick_gap_ms(const std::function<bool()>& done)
{
    QElapsedTimer since_tick;
    since_tick.start();
    double gap = 0;
    QTimer tick;
    tick.setInterval(1);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        gap = std::max(gap, double(since_tick.nsecsElapsed()) / 1e6);
        since_tick.restart();
    });
    tick.start();
    while (!done())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return gap;
}

// The first search on the face-search thread, the snapshot taken on the GUI thread as the tab does.
void BM_GuiThreadDuringFirstSearch(benchmark::State& state)
{
    const Folder& f = folder();
    tsm::ThreadPoolExecutor executor(1, QStringLiteral("face-search"));
    double longest_ms = 0;
    for (auto _ : state) {
        const tsm::FaceSnapshot snapshot = f.snapshot();
        bool finished = false;
        QObject context;
        executor.submit([snapshot, reference = f.reference] {
                    return tsm::indexed_face_matches(snapshot, reference, nullptr, nullptr).names.size();
                })
            .add_done_callback(&context, [&](const tsm::Future<qsizetype>&) { finished = true; });
        longest_ms = std::max(longest_ms, longest_tick_gap_ms([&] { return finished; }));
    }
    state.counters["longest_gui_gap_ms"] = longest_ms;
}

// The same loop for one second with no search: what the loaded machine alone costs.
void BM_GuiThreadIdle(benchmark::State& state)
{
    double longest_ms = 0;
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        longest_ms = std::max(longest_ms, longest_tick_gap_ms([&] { return clock.elapsed() > 1000; }));
    }
    state.counters["longest_gui_gap_ms"] = longest_ms;
}

} // namespace

BENCHMARK(BM_FirstSearchToFilteredGrid)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LaterSearchToFilteredGrid)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LaterSearchAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilteredGridAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GuiThreadDuringFirstSearch)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GuiThreadIdle)->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char** argv)
{
    return tsm::bench::run_widget_benchmarks(argc, argv, [] { folder(); });
}
