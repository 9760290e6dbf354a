#pragma once

#include <QImage>
#include <QString>

#include <benchmark/benchmark.h>
#include <functional>
#include <optional>

// What the benchmarks share: being their own pool workers, a private home, camera-like frames.
namespace tsm::bench {

// Registers the decode and EXIF tasks and points decoders at the built _native folder; returns
// the exit code when this process was started as a pool worker.
std::optional<int> serve_pool_worker(int argc, char** argv);

// Settings, caches and folder caches of the benchmark go to a temporary home, never the user's;
// widgets draw offscreen unless a platform was chosen.
void use_private_home();

// The whole main of a benchmark of widgets: the pool worker when started as one, a private home,
// the application, `before` (fixtures made before any clock starts), then the runs.
int run_widget_benchmarks(int argc, char** argv, const std::function<void()>& before = {});

// The folder an environment variable names, else the fallback.
QString folder_from(const char* variable, const QString& fallback);

// Writes `count` files of `size` incompressible bytes (like the photos they stand for), named by
// `name(i)` inside `folder`; the same seed gives the same bytes. Aborts when a write fails.
void write_incompressible_files(const QString& folder, int count, qint64 size, quint64 seed,
                                const std::function<QString(int)>& name);

// Times `cp -r source target_dir/cp` per iteration as the reference copy, after `settle` (page
// cache and disk flushed as the caller wants), and removes the copy each time.
void time_cp_recursive(benchmark::State& state, const QString& source, const QString& target_dir,
                       qint64 bytes_per_iteration, const std::function<void()>& settle);

// A 6000 x 4000 frame with grain, so that entropy decoding costs what it costs on real photos.
QImage camera_frame(int seed);

} // namespace tsm::bench
