// Opening a folder in a real tab (offscreen), from load_directory until the first screen of
// thumbnails is painted and until the last card of the folder has its thumbnail. Two folders of
// 1,000 photos: copies of the sample CR3 (embedded previews) and camera-sized 6000 x 4000 JPEGs.
// Cold: no folder cache, every card decoded by the tab's worker processes. Warm: the second open
// reads every card from the folder cache; it must start no worker process at all.
//
// Settings and caches live in a temporary home; run with --benchmark_filter to pick a case.
// Counters beside the times: workers spawned during the open (the pools' and the spares'), when
// the first decode was sent, and how busy the whole machine was from then to the last card.
// TSM_BENCH_TIMELINE=1 also prints each open's timeline: scan done, cache ready, each worker's
// start, first task and first reply, the first card shown and the first screen.

#include "bench/bench_support.h"
#include "browser/photo_grid.h"
#include "browser/workspace.h"
#include "imaging/cache.h"
#include "imaging/decode_cache.h"
#include "imaging/decode_scheduler.h"
#include "imaging/imaging_tasks.h"
#include "imaging/raw_previews.h"
#include "shell/constants.h"
#include "shell/process_pool.h"
#include "shell/task_lifecycle.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace {

constexpr int PHOTO_COUNT = 1000;
constexpr int DISTINCT_JPEGS = 4;
constexpr int WAIT_MS = 600000;

// Hard links: every card is its own file name to decode, without 1,000 copies on disk.
void fill(const QString& folder, const QStringList& originals, const QString& pattern)
{
    for (int i = 0; i < PHOTO_COUNT; ++i) {
        const QString target = QDir(folder).filePath(pattern.arg(i, 4, 10, QChar('0')));
        if (::link(QFile::encodeName(originals[i % originals.size()]).constData(), QFile::encodeName(target).constData()) != 0)
            qFatal("cannot link %s", qPrintable(target));
    }
}

// TSM_BENCH_CR3_FOLDER and TSM_BENCH_JPEG_FOLDER name ready folders instead (the same folders
// then serve bench/geeqie_open.sh, so both programs open the same files).
// The folders sit in a parent of their own beside the program, as a shoot does in its year's
// folder: the folder tree lists the parents when it follows the folder, and the shared temporary
// folder of a busy machine holds thousands of entries (which the tree costs, not the thumbnails).
struct Folders {
    QTemporaryDir root { QCoreApplication::applicationDirPath() + QStringLiteral("/workspace-open-XXXXXX") };
    QString cr3 = qEnvironmentVariable("TSM_BENCH_CR3_FOLDER");
    QString jpeg = qEnvironmentVariable("TSM_BENCH_JPEG_FOLDER");

    Folders()
    {
        const QString originals = root.filePath("originals");
        QDir().mkpath(originals);
        if (cr3.isEmpty()) {
            cr3 = root.filePath("cr3");
            QDir().mkpath(cr3);
            const QString roll = QDir(originals).filePath("sample.CR3");
            QFile::copy(QStringLiteral(TSM_BENCH_SAMPLES "/raw/Canon_EOS_R6_pruned.CR3"), roll);
            fill(cr3, { roll }, QStringLiteral("IMG_%1.CR3"));
        }
        if (jpeg.isEmpty()) {
            jpeg = root.filePath("jpeg");
            QDir().mkpath(jpeg);
            QStringList jpegs;
            for (int i = 0; i < DISTINCT_JPEGS; ++i) {
                jpegs.append(QDir(originals).filePath(QString("DSC_%1.JPG").arg(i)));
                tsm::bench::camera_frame(i).save(jpegs.back(), "JPEG", 92);
            }
            fill(jpeg, jpegs, QStringLiteral("DSC_%1.JPG"));
        }
    }
};

Folders& folders()
{
    static Folders instance;
    return instance;
}

void forget_folder_cache(const QString& folder)
{
    for (const QString& file : tsm::database_files(tsm::cache_path(folder)))
        QFile::remove(file);
}

bool has_preview(const QListWidgetItem* item)
{
    return item && !item->data(tsm::PREVIEW_ROLE).value<QImage>().isNull();
}

// Every card whose centre lies in the viewport shows its thumbnail.
bool first_screen_shown(const tsm::Workspace& tab)
{
    tsm::PhotoGrid* grid = tab.grid;
    if (grid->count() == 0)
        return false;
    const QSize cell = grid->card_size_hint(0);
    const QSize viewport = grid->viewport()->size();
    for (int y = cell.height() / 2; y < viewport.height(); y += cell.height())
        for (int x = cell.width() / 2; x < viewport.width(); x += cell.width()) {
            const QModelIndex index = grid->indexAt(QPoint(x, y));
            if (index.isValid() && !has_preview(grid->item(index.row())))
                return false;
        }
    return true;
}

// Rows before `from` were seen with their thumbnail; polled often, so it resumes there.
bool all_shown(const tsm::Workspace& tab, int& from)
{
    if (tab.grid->count() != PHOTO_COUNT)
        return false;
    for (; from < tab.grid->count(); ++from)
        if (!has_preview(tab.grid->item(from)))
            return false;
    return true;
}

// QTest::qWaitFor sleeps 10 ms between its passes, and queued results wait meanwhile: the open
// would be timed in steps of the poll. A running event loop answers them at once and the
// condition is polled every millisecond.
template <class Condition>
bool wait_until(Condition condition)
{
    if (condition())
        return true;
    QEventLoop loop;
    QTimer poll;
    poll.setTimerType(Qt::PreciseTimer);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (condition())
            loop.quit();
    });
    QTimer::singleShot(WAIT_MS, &loop, [&] { loop.exit(1); });
    poll.start(1);
    return loop.exec() == 0;
}

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start, Clock::time_point then)
{
    return std::chrono::duration<double>(then - start).count();
}

// Busy and total jiffies of the whole machine.
std::pair<long long, long long> machine_jiffies()
{
    std::FILE* file = std::fopen("/proc/stat", "r");
    if (!file)
        return { 0, 0 };
    long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    const int read = std::fscanf(file, "cpu %lld %lld %lld %lld %lld %lld %lld %lld", &user, &nice, &system, &idle,
                                 &iowait, &irq, &softirq, &steal);
    std::fclose(file);
    if (read != 8)
        return { 0, 0 };
    const long long busy = user + nice + system + irq + softirq + steal;
    return { busy, busy + idle + iowait };
}

// User and system CPU of a process in seconds; 0 once it has gone.
double process_cpu(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = file.readAll();
    const int close = text.lastIndexOf(')');
    if (close < 0)
        return 0;
    const QList<QByteArray> fields = text.mid(close + 2).split(' ');
    if (fields.size() < 13)
        return 0;
    return (fields[11].toLongLong() + fields[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

// CPU time of the calling thread (the GUI thread here) in seconds.
double gui_thread_cpu()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + now.tv_nsec / 1e9;
}

// Every child process of this one (the pool workers and the spares).
QList<qint64> child_processes()
{
    QList<qint64> children;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile file(tasks.filePath(task + QStringLiteral("/children")));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& pid : file.readAll().split(' '))
            if (const qint64 value = pid.trimmed().toLongLong(); value > 0)
                children.append(value);
    }
    return children;
}

// Time on a core and time waiting for one, in seconds, from the scheduler's statistics.
struct SchedTimes {
    double running = 0;
    double waiting = 0;
};

SchedTimes sched_times(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/schedstat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QList<QByteArray> fields = file.readAll().split(' ');
    if (fields.size() < 2)
        return {};
    return { fields[0].toLongLong() / 1e9, fields[1].toLongLong() / 1e9 };
}

std::map<qint64, SchedTimes> sched_snapshot()
{
    std::map<qint64, SchedTimes> snapshot;
    for (const qint64 pid : child_processes())
        snapshot[pid] = sched_times(pid);
    return snapshot;
}

std::map<qint64, double> cpu_snapshot()
{
    std::map<qint64, double> snapshot;
    for (const qint64 pid : child_processes())
        snapshot[pid] = process_cpu(pid);
    return snapshot;
}

// What the pools did during one open, and the machine's load sampled by the poll.
struct Timeline {
    struct Worker {
        QString pool;
        double started = -1, first_task = -1, first_reply = -1, last_reply = -1;
        double gaps = 0; // from each reply to the next task, while tasks kept coming
        double starved = 0; // the same, before the first screen, however long
        int tasks = 0;
    };
    std::mutex mutex;
    Clock::time_point start = Clock::now();
    std::map<qint64, Worker> workers;
    int spawned = 0;
    double first_task = -1;
    std::map<QString, int> replies; // by pool, until the first screen
    bool first_screen = false;
    std::map<qint64, SchedTimes> sched_at_start, sched_at_first_screen, sched_at_last;
    // CPU of every thread of each worker (the scheduler's statistics above are its first thread's).
    std::map<qint64, double> cpu_at_start, cpu_at_last;
    std::map<QString, double> marks;
    std::vector<std::pair<double, std::pair<long long, long long>>> load;

    void event(const tsm::PoolEvent& event)
    {
        const double now = seconds_since(start, Clock::now());
        std::lock_guard lock(mutex);
        Worker& worker = workers[event.pid];
        switch (event.kind) {
        case tsm::PoolEvent::Kind::SpareSpawned:
        case tsm::PoolEvent::Kind::Spawned:
            ++spawned;
            worker.started = now;
            worker.pool = event.pool.isEmpty() ? QStringLiteral("spare") : event.pool;
            break;
        case tsm::PoolEvent::Kind::SpareTaken:
            worker.pool = event.pool + QStringLiteral(" (spare)");
            break;
        case tsm::PoolEvent::Kind::TaskSent:
            if (worker.first_task < 0)
                worker.first_task = now;
            if (first_task < 0)
                first_task = now;
            // Gaps of more than 20 ms are the pool running dry, not the hand-over.
            if (worker.last_reply >= 0 && now - worker.last_reply < 0.02)
                worker.gaps += now - worker.last_reply;
            if (worker.last_reply >= 0 && !first_screen)
                worker.starved += now - worker.last_reply;
            break;
        case tsm::PoolEvent::Kind::ReplyRead:
            if (worker.first_reply < 0)
                worker.first_reply = now;
            ++worker.tasks;
            worker.last_reply = now;
            if (!first_screen)
                ++replies[event.pool];
            break;
        }
    }

    void mark(const QString& name)
    {
        std::lock_guard lock(mutex);
        marks.try_emplace(name, seconds_since(start, Clock::now()));
    }

    void sample_load()
    {
        const double now = seconds_since(start, Clock::now());
        if (load.empty() || now - load.back().first >= 0.005)
            load.emplace_back(now, machine_jiffies());
    }

    // The machine's busy share between two moments (the nearest samples at or after them).
    double utilisation(double from, double to) const
    {
        const auto at = [this](double time) {
            for (const auto& sample : load)
                if (sample.first >= time)
                    return sample.second;
            return load.empty() ? std::pair<long long, long long> {} : load.back().second;
        };
        const auto [busy0, total0] = at(from);
        const auto [busy1, total1] = at(to);
        return total1 > total0 ? double(busy1 - busy0) / double(total1 - total0) : 0;
    }
};

std::shared_ptr<Timeline>& timeline()
{
    static std::shared_ptr<Timeline> current;
    return current;
}

// Polled with every check of the open: the steps the workspace has passed.
void probe(const tsm::Workspace& tab, const QString& folder)
{
    Timeline& line = *timeline();
    line.sample_load();
    if (tab.current_dir != folder)
        return;
    if (!tab.folder.directory_scan_pending)
        line.mark(QStringLiteral("scan done"));
    if (tab.cache_ready)
        line.mark(QStringLiteral("cache ready"));
    if (tab.cache_ready && tab.grid->count() == PHOTO_COUNT)
        line.mark(QStringLiteral("grid complete"));
    if (tab.decode_cache->thumbnail_count() >= size_t(PHOTO_COUNT))
        line.mark(QStringLiteral("every thumbnail in memory"));
    // How far the folder cache's lookups have come, and the current photo's fit decode, which
    // holds the feed back while it runs.
    for (const int share : { 25, 50, 75 })
        if (tab.decode_cache->thumbnail_count() * 100 >= size_t(PHOTO_COUNT) * share)
            line.mark(QStringLiteral("thumbnails in memory %1 %%").arg(share));
    if (tab.current_path)
        line.mark(QStringLiteral("a card current"));
    if (!tab.scheduler->foreground_full_futures.empty())
        line.mark(QStringLiteral("current photo's fit decode out"));
    else if (line.marks.contains(QStringLiteral("current photo's fit decode out")))
        line.mark(QStringLiteral("current photo's fit decode back"));
    for (int row = 0; row < std::min(tab.grid->count(), 64); ++row)
        if (has_preview(tab.grid->item(row))) {
            line.mark(QStringLiteral("first card shown"));
            break;
        }
    // How far the first screen has come, in quarters of its cards.
    tsm::PhotoGrid* grid = tab.grid;
    if (grid->count() == 0)
        return;
    const QSize cell = grid->card_size_hint(0);
    int cards = 0, shown = 0;
    for (int y = cell.height() / 2; y < grid->viewport()->height(); y += cell.height())
        for (int x = cell.width() / 2; x < grid->viewport()->width(); x += cell.width())
            if (const QModelIndex index = grid->indexAt(QPoint(x, y)); index.isValid()) {
                ++cards;
                shown += has_preview(grid->item(index.row())) ? 1 : 0;
            }
    for (int quarter = 1; quarter <= 3; ++quarter)
        if (cards && shown * 4 >= cards * quarter)
            line.mark(QStringLiteral("first screen %1 %% (%2 cards)").arg(quarter * 25).arg(cards));
}

// CPU of each thread of this process in seconds, keyed by thread id, with the thread's name.
std::map<qint64, std::pair<QString, double>> thread_cpu()
{
    std::map<qint64, std::pair<QString, double>> threads;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(tasks.filePath(task + QStringLiteral("/stat")));
        QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
        if (!stat.open(QIODevice::ReadOnly) || !comm.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        const int close = text.lastIndexOf(')');
        const QList<QByteArray> fields = close < 0 ? QList<QByteArray>() : text.mid(close + 2).split(' ');
        if (fields.size() < 13)
            continue;
        const double cpu = (fields[11].toLongLong() + fields[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
        threads[task.toLongLong()] = { QString::fromUtf8(comm.readAll().trimmed()), cpu };
    }
    return threads;
}

// The main process's CPU during the open by kind of thread (names without their number; the
// first thread is the GUI thread).
void print_thread_cpu(const std::map<qint64, std::pair<QString, double>>& before)
{
    std::map<QString, std::pair<double, int>> kinds;
    for (const auto& [tid, entry] : thread_cpu()) {
        const auto earlier = before.find(tid);
        const double spent = entry.second - (earlier == before.end() ? 0 : earlier->second.second);
        QString kind = tid == getpid() ? QStringLiteral("GUI thread") : entry.first;
        while (!kind.isEmpty() && (kind.back().isDigit() || kind.back() == QLatin1Char('_')))
            kind.chop(1);
        auto& [sum, count] = kinds[kind];
        sum += spent;
        ++count;
    }
    for (const auto& [kind, entry] : kinds)
        if (entry.first > 0)
            std::fprintf(stderr, "  main process, %s (%d threads): %.0f ms\n", qPrintable(kind), entry.second,
                         1000 * entry.first);
}

// What the child processes hold (pools' workers and spares).
void print_children(const char* when)
{
    double resident = 0;
    const QList<qint64> children = child_processes();
    for (const qint64 pid : children) {
        QFile statm(QStringLiteral("/proc/%1/statm").arg(pid));
        if (statm.open(QIODevice::ReadOnly))
            resident += statm.readAll().split(' ').value(1).toLongLong() * double(sysconf(_SC_PAGESIZE));
    }
    std::fprintf(stderr, "child processes %s: %lld, resident %.0f MiB\n", when,
                 static_cast<long long>(children.size()), resident / (1 << 20));
}

struct OpenTimes {
    double first_screen = 0;
    double last = 0;
    bool workers_started = false;
    bool current_photo_worker = false;
    int workers_spawned = 0;
    double first_task = 0;
    double utilisation = 0;
    double worker_cpu_per_card_ms = 0;
    double gui_cpu_s = 0;
    // Only the decode pools' workers, per task they answered; and the whole main process.
    double decoder_cpu_per_card_ms = 0;
    double main_cpu_ms = 0;
    // The EXIF worker's CPU from the folder load to the last card: what it took from the decoders.
    double exif_cpu_ms = 0;
};

void print_timeline(const QString& folder, Timeline& line, const OpenTimes& times)
{
    std::fprintf(stderr, "\n-- open of %s\n", qPrintable(QFileInfo(folder).fileName()));
    std::multimap<double, QString> rows;
    for (const auto& [name, at] : line.marks)
        rows.emplace(at, name);
    rows.emplace(times.first_screen, QStringLiteral("first screen painted"));
    rows.emplace(times.last, QStringLiteral("last card"));
    for (const auto& [pid, worker] : line.workers) {
        const QString who = QStringLiteral("worker %1 %2").arg(pid).arg(worker.pool);
        if (worker.started >= 0)
            rows.emplace(worker.started, who + QStringLiteral(" spawned"));
        if (worker.first_task >= 0)
            rows.emplace(worker.first_task, who + QStringLiteral(" first task"));
        if (worker.first_reply >= 0)
            rows.emplace(worker.first_reply, who + QStringLiteral(" first reply (%1 tasks)").arg(worker.tasks));
    }
    for (const auto& [at, what] : rows)
        std::fprintf(stderr, "%8.1f ms  %s\n", at * 1000, qPrintable(what));
    // Each pool's workers: on a core, waiting for one (other work held the cores), or idle.
    const auto shares = [&](const std::map<qint64, SchedTimes>& from, const std::map<qint64, SchedTimes>& to,
                            double seconds, const char* span) {
        std::map<QString, std::pair<SchedTimes, int>> pools;
        for (const auto& [pid, worker] : line.workers) {
            const auto end = to.find(pid);
            if (end == to.end())
                continue;
            const auto begin = from.find(pid);
            const SchedTimes start = begin == from.end() ? SchedTimes {} : begin->second;
            auto& [sum, count] = pools[worker.pool.section(QLatin1Char(' '), 0, 0)];
            sum.running += end->second.running - start.running;
            sum.waiting += end->second.waiting - start.waiting;
            ++count;
        }
        for (const auto& [pool, entry] : pools) {
            const auto& [sum, count] = entry;
            std::fprintf(stderr, "%s, %s: %d workers, on a core %.0f %%, waiting for one %.0f %% of %.0f ms\n",
                         span, qPrintable(pool), count, 100 * sum.running / (count * seconds),
                         100 * sum.waiting / (count * seconds), seconds * 1000);
        }
    };
    shares(line.sched_at_start, line.sched_at_first_screen, times.first_screen, "to the first screen");
    shares(line.sched_at_first_screen, line.sched_at_last, times.last - times.first_screen, "first screen to last card");
    std::map<QString, std::pair<double, int>> gaps;
    for (const auto& [pid, worker] : line.workers) {
        auto& [sum, tasks] = gaps[worker.pool.section(QLatin1Char(' '), 0, 0)];
        sum += worker.gaps;
        tasks += worker.tasks;
    }
    std::map<QString, std::pair<double, int>> starved;
    for (const auto& [pid, worker] : line.workers)
        if (worker.first_task >= 0 && worker.first_task < times.first_screen) {
            auto& [sum, count] = starved[worker.pool.section(QLatin1Char(' '), 0, 0)];
            sum += worker.starved;
            ++count;
        }
    for (const auto& [pool, entry] : starved)
        std::fprintf(stderr, "%s before the first screen: %.1f ms per worker without a task between tasks\n",
                     qPrintable(pool), 1000 * entry.first / entry.second);
    for (const auto& [pool, gap] : gaps)
        if (gap.second)
            std::fprintf(stderr, "%s: %d tasks, %.3f ms from a reply to the next task on average\n", qPrintable(pool),
                         gap.second, 1000 * gap.first / gap.second);
    std::map<QString, std::pair<double, int>> pool_cpu;
    for (const auto& [pid, worker] : line.workers) {
        const auto end = line.sched_at_last.find(pid);
        if (end == line.sched_at_last.end())
            continue;
        const auto begin = line.sched_at_start.find(pid);
        auto& [cpu, tasks] = pool_cpu[worker.pool.section(QLatin1Char(' '), 0, 0)];
        cpu += end->second.running - (begin == line.sched_at_start.end() ? 0 : begin->second.running);
        tasks += worker.tasks;
    }
    for (const auto& [pool, entry] : pool_cpu)
        std::fprintf(stderr, "%s: %.0f ms of CPU for %d tasks (%.2f ms a task)\n", qPrintable(pool), 1000 * entry.first,
                     entry.second, entry.second ? 1000 * entry.first / entry.second : 0.0);
    std::map<QString, double> all_threads;
    for (const auto& [pid, worker] : line.workers)
        if (const auto end = line.cpu_at_last.find(pid); end != line.cpu_at_last.end()) {
            const auto begin = line.cpu_at_start.find(pid);
            all_threads[worker.pool.section(QLatin1Char(' '), 0, 0)]
                += end->second - (begin == line.cpu_at_start.end() ? 0 : begin->second);
        }
    for (const auto& [pool, cpu] : all_threads)
        std::fprintf(stderr, "%s, all threads: %.0f ms of CPU\n", qPrintable(pool), 1000 * cpu);
    for (const auto& [pool, count] : line.replies)
        std::fprintf(stderr, "replies of %s by the first screen: %d\n", qPrintable(pool), count);
    std::fprintf(stderr, "machine busy: first task to first screen %.0f %%, first task to last card %.0f %%\n",
                 100 * line.utilisation(times.first_task, times.first_screen),
                 100 * line.utilisation(times.first_task, times.last));
}

OpenTimes open_folder(const QString& folder)
{
    // The tab shows an empty folder first and has settled: its own first load would still be
    // reading the same folder cache and competing for the cores.
    const QString start = QDir(folders().root.path()).filePath(QStringLiteral("start"));
    QDir().mkpath(start);
    auto tab = std::make_unique<tsm::Workspace>(start);
    tab->resize(1920, 1040);
    tab->show();
    tab->set_workspace_active(true);
    if (!wait_until([&] { return tab->current_dir == start && !tab->folder.directory_scan_pending && tab->cache_ready; }))
        qFatal("the start folder never loaded");
    QTest::qWait(20);
    // Every open is a first visit: no saved scroll position or selection moves the first screen.
    tab->settings->remove(QStringLiteral("folder_settings"));

    OpenTimes times;
    timeline() = std::make_shared<Timeline>();
    tsm::set_pool_event_observer([line = timeline()](const tsm::PoolEvent& event) { line->event(event); });
    const double main_cpu_before = process_cpu(getpid());
    const double gui_cpu_before = gui_thread_cpu();
    const auto threads_before = thread_cpu();
    QElapsedTimer clock;
    clock.start();
    timeline()->start = Clock::now();
    timeline()->sample_load();
    timeline()->sched_at_start = sched_snapshot();
    timeline()->cpu_at_start = cpu_snapshot();
    tab->load_directory(folder);
    if (!wait_until([&] { probe(*tab, folder); return first_screen_shown(*tab); }))
        qFatal("first screen never shown");
    tab->grid->viewport()->repaint();  // painted, not only received
    times.first_screen = clock.nsecsElapsed() / 1e9;
    timeline()->sched_at_first_screen = sched_snapshot();
    {
        std::lock_guard lock(timeline()->mutex);
        timeline()->first_screen = true;
    }
    int shown_rows = 0;
    if (!wait_until([&] { probe(*tab, folder); return all_shown(*tab, shown_rows); }))
        qFatal("not every card got its thumbnail");
    times.last = clock.nsecsElapsed() / 1e9;
    times.gui_cpu_s = gui_thread_cpu();
    timeline()->sched_at_last = sched_snapshot();
    timeline()->cpu_at_last = cpu_snapshot();
    timeline()->sample_load();
    tsm::set_pool_event_observer({});
    Timeline& line = *timeline();
    {
        std::lock_guard lock(line.mutex);
        times.workers_spawned = line.spawned;
        times.first_task = line.first_task;
        times.utilisation = line.first_task >= 0 ? line.utilisation(line.first_task, times.last) : 0;
        // Workers may come from an earlier open: only their time on a core during this one counts.
        double worker_cpu = 0, decoder_cpu = 0;
        int tasks = 0, decodes = 0;
        for (const auto& [pid, worker] : line.workers) {
            const auto end = line.sched_at_last.find(pid);
            const auto begin = line.sched_at_start.find(pid);
            const double spent = end == line.sched_at_last.end()
                ? 0
                : end->second.running - (begin == line.sched_at_start.end() ? 0 : begin->second.running);
            worker_cpu += spent;
            tasks += worker.tasks;
            if (worker.pool.startsWith(QLatin1String("decode_"))) {
                decoder_cpu += spent;
                decodes += worker.tasks;
            }
            if (worker.pool.startsWith(QLatin1String("metadata")))
                times.exif_cpu_ms += 1000 * spent;
        }
        times.worker_cpu_per_card_ms = tasks ? 1000 * worker_cpu / tasks : 0;
        times.decoder_cpu_per_card_ms = decodes ? 1000 * decoder_cpu / decodes : 0;
        times.main_cpu_ms = 1000 * (process_cpu(getpid()) - main_cpu_before);
    }
    if (qEnvironmentVariableIsSet("TSM_BENCH_TIMELINE")) {
        print_timeline(folder, line, times);
        print_children("after the last card");
        std::fprintf(stderr, "main process CPU during the open: %.0f ms\n",
                     1000 * (process_cpu(getpid()) - main_cpu_before));
        std::fprintf(stderr, "GUI thread CPU during the open: %.1f ms\n", 1000 * (times.gui_cpu_s - gui_cpu_before));
        print_thread_cpu(threads_before);
    }
    // The thumbnail road's pools. A fresh open makes the first card current, and 70 ms later its
    // full-view size is decoded ahead (the current photo's own pool): counted apart.
    times.workers_started = tab->scheduler->background_decode_executor() || tab->scheduler->visible_thumb_decode_executor();
    times.current_photo_worker = tab->scheduler->current_decode_executor() != nullptr;
    tab->begin_shutdown();
    tab.reset();
    tsm::wait_for_retired_executors();
    if (qEnvironmentVariableIsSet("TSM_BENCH_TIMELINE"))
        print_children("once the tab has closed");
    return times;
}

void report(benchmark::State& state, const OpenTimes& times)
{
    state.SetIterationTime(times.last);
    state.counters["first_screen_s"] = times.first_screen;
    state.counters["last_card_s"] = times.last;
    state.counters["workers_started"] = times.workers_started ? 1 : 0;
    state.counters["current_photo_worker"] = times.current_photo_worker ? 1 : 0;
    state.counters["spawned"] = times.workers_spawned;
    state.counters["first_task_s"] = times.first_task;
    state.counters["busy_pct"] = 100 * times.utilisation;
    state.counters["worker_ms_per_task"] = times.worker_cpu_per_card_ms;
    state.counters["decoder_ms_per_card"] = times.decoder_cpu_per_card_ms;
    state.counters["exif_cpu_ms"] = times.exif_cpu_ms;
    state.counters["main_cpu_ms"] = times.main_cpu_ms;
}

void cold(benchmark::State& state, const QString& folder)
{
    for (auto _ : state) {
        forget_folder_cache(folder);
        report(state, open_folder(folder));
    }
}

void warm(benchmark::State& state, const QString& folder)
{
    forget_folder_cache(folder);
    open_folder(folder);  // fills the folder cache (written behind, flushed on close)
    for (auto _ : state) {
        const OpenTimes times = open_folder(folder);
        if (times.workers_started)
            state.SkipWithError("a warm open started decode workers");
        report(state, times);
    }
}

void OpenCr3Cold(benchmark::State& state) { cold(state, folders().cr3); }
void OpenCr3Warm(benchmark::State& state) { warm(state, folders().cr3); }
void OpenJpegCold(benchmark::State& state) { cold(state, folders().jpeg); }
void OpenJpegWarm(benchmark::State& state) { warm(state, folders().jpeg); }

BENCHMARK(OpenCr3Cold)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(OpenCr3Warm)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(OpenJpegCold)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(OpenJpegWarm)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return tsm::bench::run_widget_benchmarks(argc, argv);
}
