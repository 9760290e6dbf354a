// A tab opening folders of 1,000 and 10,000 photos (hard links to the sample CR3), to see that
// the cost grows linearly and the memory stays bounded:
// - first screen and last card from load_directory, cold (no folder cache) and warm;
// - the GUI thread's CPU time over the open, per card;
// - the main process's resident memory: its peak over the open (VmHWM, reset before it) and what
//   is left once every card has its thumbnail, both above the level before the open;
// - while the grid scrolls during a cold open (one scroll step every 16 ms, down and back up),
//   every frame: from its tick's due time to the end of its paint, the wall gap between two
//   painted frames, and the GUI thread's CPU time between them; every frame over 16 ms is logged
//   with what it was made of (the events the GUI thread delivered in it, by receiver and kind,
//   each with its own wall and CPU time, nested events subtracted);
// - the longest the event loop went unserved during the open (a 5 ms heartbeat), scan and
//   folder-cache load included.
//
// Settings and caches live in a temporary home; pick cases with --benchmark_filter, e.g.
// --benchmark_filter='/10000'. TSM_BENCH_LARGE_FOLDER names a ready folder of 10,000 photos.

#include "bench/bench_support.h"
#include "browser/photo_grid.h"
#include "browser/workspace.h"
#include "imaging/cache.h"
#include "imaging/decode_cache.h"
#include "imaging/decode_scheduler.h"
#include "shell/constants.h"
#include "shell/task_lifecycle.h"
#include "shell/ui/theme.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QMetaEnum>
#include <QThread>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QPaintEvent>
#include <QImage>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

namespace {

constexpr int WAIT_MS = 900000;
constexpr int SCROLL_PERIOD_MS = 16;
constexpr int SCROLL_STEP_PX = 60;

// Monotonic seconds, as `perf record -k CLOCK_MONOTONIC` stamps its samples.
double monotonic_s()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

// TSM_BENCH_OPEN_LOG names a file that gets the monotonic start and end of every open, to pick
// a profile's samples of one open (perf report --time start,end).
void log_open(double start, double end)
{
    if (const QByteArray log = qgetenv("TSM_BENCH_OPEN_LOG"); !log.isEmpty())
        if (FILE* file = fopen(log.constData(), "a")) {
            fprintf(file, "%.6f,%.6f\n", start, end);
            fclose(file);
        }
}

double thread_cpu_s()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

// A field of /proc/self/status in MiB (VmRSS, VmHWM).
double status_mib(const QByteArray& field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return -1;
}

// From here on VmHWM is the peak since this call.
void reset_peak_rss()
{
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    if (refs.open(QIODevice::WriteOnly))
        refs.write("5");
}

// count hard links to the sample CR3: each its own file name to decode, one file on disk.
class LargeFolder {
public:
    explicit LargeFolder(int count)
        : count_(count)
    {
        const QString ready = qEnvironmentVariable("TSM_BENCH_LARGE_FOLDER");
        if (!ready.isEmpty() && count == 10000) {
            path_ = ready;
            return;
        }
        const QString original = dir_.filePath(QStringLiteral("sample.CR3"));
        QFile::copy(QStringLiteral(TSM_BENCH_SAMPLES "/raw/Canon_EOS_R6_pruned.CR3"), original);
        path_ = dir_.filePath(QStringLiteral("photos"));
        QDir().mkpath(path_);
        for (int i = 0; i < count; ++i) {
            const QString target = QDir(path_).filePath(QStringLiteral("IMG_%1.CR3").arg(i, 5, 10, QChar('0')));
            if (::link(QFile::encodeName(original).constData(), QFile::encodeName(target).constData()) != 0)
                qFatal("cannot link %s", qPrintable(target));
        }
    }
    const QString& path() const { return path_; }
    int count() const { return count_; }

private:
    // Not under /tmp: the folder tree lists and watches the open folder's parents, and a /tmp of
    // thousands of busy entries would be measured instead of the grid.
    QTemporaryDir dir_{QStringLiteral("/var/tmp/tsm-large-folder-XXXXXX")};
    QString path_;
    int count_;
};

LargeFolder& folder_of(int count)
{
    static std::map<int, std::unique_ptr<LargeFolder>> folders;
    auto& folder = folders[count];
    if (!folder)
        folder = std::make_unique<LargeFolder>(count);
    return *folder;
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

// Every card whose centre lies in the viewport shows its thumbnail (rows from the top-left card
// down to the first card below the viewport).
bool first_screen_shown(tsm::PhotoGrid* grid)
{
    const QModelIndex top_left = grid->indexAt(QPoint(1, 1));
    if (!top_left.isValid())
        return false;
    const QRect screen = grid->viewport()->rect();
    for (int row = top_left.row(); row < grid->count(); ++row) {
        const QRect card = grid->visualItemRect(grid->item(row));
        if (card.top() > screen.bottom())
            break;
        if (screen.contains(card.center()) && !has_preview(grid->item(row)))
            return false;
    }
    return true;
}

// Whether every card has had its thumbnail. Cards far from the screen let theirs go once the
// thumbnail cache is full, so arrivals are counted as the grid's model reports them.
class AllShown {
public:
    AllShown(tsm::PhotoGrid* grid, int count)
        : grid_(grid)
        , count_(count)
        , seen_(size_t(count), false)
    {
        QAbstractItemModel* model = grid->model();
        QObject::connect(model, &QAbstractItemModel::rowsInserted, &guard_,
                         [this](const QModelIndex&, int first, int last) { look(first, last); });
        QObject::connect(model, &QAbstractItemModel::dataChanged, &guard_,
                         [this](const QModelIndex& top_left, const QModelIndex& bottom_right) {
                             look(top_left.row(), bottom_right.row());
                         });
        // A new listing of the folder starts the count again.
        const auto restart = [this] {
            // A listing in the middle of an open can leave the count short for good: cards whose
            // thumbnails were let go in between are not shown again until scrolled to.
            if (shown_ > 0 && shown_ < count_)
                std::fprintf(stderr, "grid listed again after %d of %d cards shown\n", shown_, count_);
            std::fill(seen_.begin(), seen_.end(), false);
            shown_ = 0;
        };
        QObject::connect(model, &QAbstractItemModel::rowsRemoved, &guard_, restart);
        QObject::connect(model, &QAbstractItemModel::modelReset, &guard_, restart);
        look(0, grid->count() - 1);
    }
    bool operator()() const { return shown_ == count_ && grid_->count() == count_; }

private:
    void look(int first, int last)
    {
        for (int row = std::max(0, first); row <= std::min(last, count_ - 1); ++row)
            if (!seen_[size_t(row)] && has_preview(grid_->item(row))) {
                seen_[size_t(row)] = true;
                ++shown_;
            }
    }

    tsm::PhotoGrid* grid_;
    int count_;
    int shown_ = 0;
    std::vector<bool> seen_;
    QObject guard_;
};

// The events the GUI thread delivers, each timed on its own (the time of events nested in it, such
// as a widget's paint inside the window's update request, is taken out), summed by what they were:
// the receiver's class (and object name, or for a timer its owner's class and its name) and the
// event's kind. Collected while a recorder listens; the frame recorder takes them per frame.
class EventSpans {
public:
    struct Span {
        double wall_ms = 0;
        double cpu_ms = 0;
        int count = 0;
    };
    using Spans = std::unordered_map<std::string, Span>;

    static EventSpans& instance()
    {
        static EventSpans spans;
        return spans;
    }

    bool listening = false;
    // Events of the outermost level that held the GUI thread this long, with what they were.
    double long_event_ms = 1e9;
    std::vector<std::pair<std::string, Span>> long_events;

    // Returns the spans since the last take.
    Spans take() { return std::exchange(spans_, {}); }

    bool deliver(QObject* receiver, QEvent* event, const std::function<bool()>& notify)
    {
        if (!listening || QThread::currentThread() != qApp->thread())
            return notify();
        QElapsedTimer wall;
        wall.start();
        const double cpu_start = thread_cpu_s();
        nested_.push_back({0, 0});
        const std::string what = label(receiver, event);  // before delivery: the event may delete the receiver
        const bool result = notify();
        const double wall_ms = wall.nsecsElapsed() / 1e6;
        const double cpu_ms = (thread_cpu_s() - cpu_start) * 1e3;
        const auto inner = nested_.back();
        nested_.pop_back();
        Span& span = spans_[what];
        span.wall_ms += wall_ms - inner.first;
        span.cpu_ms += cpu_ms - inner.second;
        ++span.count;
        if (!nested_.empty()) {
            nested_.back().first += wall_ms;
            nested_.back().second += cpu_ms;
        } else if (wall_ms >= long_event_ms) {
            long_events.push_back({what, {wall_ms, cpu_ms, 1}});
        }
        return result;
    }

private:
    static std::string label(QObject* receiver, QEvent* event)
    {
        static const QMetaEnum types = QMetaEnum::fromType<QEvent::Type>();
        QString who = QString::fromLatin1(receiver->metaObject()->className());
        if (event->type() == QEvent::Timer && receiver->parent())
            who = QString::fromLatin1(receiver->parent()->metaObject()->className()) + QStringLiteral("/") + who;
        if (!receiver->objectName().isEmpty())
            who += QStringLiteral("(") + receiver->objectName() + QStringLiteral(")");
        const char* kind = types.valueToKey(event->type());
        return (who + QStringLiteral(" ") + QString::fromLatin1(kind ? kind : "?")).toStdString();
    }

    Spans spans_;
    std::vector<std::pair<double, double>> nested_;
};

class TimedApplication : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override
    {
        return EventSpans::instance().deliver(receiver, event,
                                              [&] { return QApplication::notify(receiver, event); });
    }
};

// Runs the event loop until done() holds, polling it every poll_ms; never sleeps the GUI thread.
void run_until(const std::function<bool()>& done, int poll_ms, const char* what)
{
    if (done())
        return;
    QEventLoop loop;
    QTimer poll;
    poll.setTimerType(Qt::PreciseTimer);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    QTimer::singleShot(WAIT_MS, &loop, [&] { qFatal("%s: not reached in time", what); });
    poll.start(poll_ms);
    loop.exec();
}

// The frames of a grid scrolled one step per tick. A frame runs from the moment its tick was due
// (one period after the previous tick fired) to the end of the paint the step caused, so a stall
// of the GUI thread before the tick counts in full; its CPU time is the GUI thread's since the
// previous frame ended.
class FrameRecorder : public QObject {
public:
    struct Frame {
        double frame_ms = 0;
        double gap_ms = 0;
        double cpu_ms = 0;
        double painted_share = 0;  // of the viewport, summed over the frame's paints
    };

    explicit FrameRecorder(QWidget* viewport)
        : viewport_(viewport)
    {
        // TSM_BENCH_STALL_LOG names a file that gets the monotonic start and end of every frame
        // above 32 ms, to pick a profile's samples of the stalls.
        if (const QByteArray log = qgetenv("TSM_BENCH_STALL_LOG"); !log.isEmpty())
            stall_log_ = fopen(log.constData(), "a");
        // TSM_BENCH_FRAME_LOG names a file that gets the breakdown of every frame over 16 ms
        // (standard error without it).
        if (const QByteArray log = qgetenv("TSM_BENCH_FRAME_LOG"); !log.isEmpty())
            frame_log_ = fopen(log.constData(), "a");
        viewport->installEventFilter(this);
        EventSpans::instance().take();
        EventSpans::instance().listening = true;
        clock_.start();
    }

    // Called as a scroll step is made.
    void tick()
    {
        const qint64 now = clock_.nsecsElapsed();
        if (due_ < 0)
            due_ = last_tick_ < 0 ? now : last_tick_ + qint64(SCROLL_PERIOD_MS) * 1000000;
        last_tick_ = now;
    }

    ~FrameRecorder() override
    {
        EventSpans::instance().listening = false;
        log_slow_total();
        if (stall_log_)
            fclose(stall_log_);
        if (frame_log_)
            fclose(frame_log_);
    }

    std::vector<Frame> frames;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // Posted now, run once the paint and its flush are done.
        if (watched == viewport_ && event->type() == QEvent::Paint) {
            const QRect whole = viewport_->rect();
            qint64 area = 0;
            for (const QRect& rect : static_cast<QPaintEvent*>(event)->region())
                area += qint64(rect.intersected(whole).width()) * rect.intersected(whole).height();
            painted_ += double(area) / std::max<qint64>(1, qint64(whole.width()) * whole.height());
            QMetaObject::invokeMethod(this, [this] { paint_done(); }, Qt::QueuedConnection);
        }
        return false;
    }

private:
    void paint_done()
    {
        const qint64 now = clock_.nsecsElapsed();
        const double cpu = thread_cpu_s();
        if (due_ >= 0 && last_end_ >= 0) {
            frames.push_back({(now - due_) / 1e6, (now - last_end_) / 1e6, (cpu - last_cpu_) * 1e3, painted_});
            if (stall_log_ && frames.back().frame_ms > 32) {
                const double end = monotonic_s();
                fprintf(stall_log_, "%.6f %.6f\n", end - (now - last_end_) / 1e9, end);
            }
        }
        EventSpans::Spans spans = EventSpans::instance().take();
        if (!frames.empty() && due_ >= 0 && last_end_ >= 0 && frames.back().frame_ms > 16.0)
            log_slow_frame(frames.back(), spans);
        due_ = -1;
        painted_ = 0;
        last_end_ = now;
        last_cpu_ = cpu;
    }

    FILE* log_file() const { return frame_log_ ? frame_log_ : stderr; }

    // The frame, then its largest parts (1 ms and more of wall or CPU); what no event holds is the
    // event loop waiting or polling.
    void log_slow_frame(const Frame& frame, const EventSpans::Spans& spans)
    {
        std::vector<std::pair<std::string, EventSpans::Span>> parts(spans.begin(), spans.end());
        std::sort(parts.begin(), parts.end(),
                  [](const auto& a, const auto& b) { return a.second.wall_ms > b.second.wall_ms; });
        double held = 0;
        for (const auto& [what, span] : parts) {
            held += span.wall_ms;
            EventSpans::Span& total = slow_total_[what];
            total.wall_ms += span.wall_ms;
            total.cpu_ms += span.cpu_ms;
            total.count += span.count;
        }
        fprintf(log_file(), "slow frame %zu: %.1f ms (gap %.1f ms, GUI CPU %.1f ms, painted %.2f), outside events %.1f ms\n",
                frames.size(), frame.frame_ms, frame.gap_ms, frame.cpu_ms, frame.painted_share,
                frame.gap_ms - held);
        for (const auto& [what, span] : parts)
            if (span.wall_ms >= 1.0 || span.cpu_ms >= 1.0)
                fprintf(log_file(), "  %7.2f ms wall %7.2f ms CPU  x%-4d %s\n", span.wall_ms, span.cpu_ms, span.count,
                        what.c_str());
        ++slow_frames_;
    }

    void log_slow_total()
    {
        if (slow_frames_ == 0)
            return;
        std::vector<std::pair<std::string, EventSpans::Span>> parts(slow_total_.begin(), slow_total_.end());
        std::sort(parts.begin(), parts.end(),
                  [](const auto& a, const auto& b) { return a.second.wall_ms > b.second.wall_ms; });
        fprintf(log_file(), "over all %d slow frames:\n", slow_frames_);
        for (size_t i = 0; i < std::min<size_t>(parts.size(), 15); ++i)
            fprintf(log_file(), "  %7.2f ms wall %7.2f ms CPU  x%-5d %s\n", parts[i].second.wall_ms,
                    parts[i].second.cpu_ms, parts[i].second.count, parts[i].first.c_str());
        fflush(log_file());
    }

    QWidget* viewport_;
    FILE* stall_log_ = nullptr;
    FILE* frame_log_ = nullptr;
    EventSpans::Spans slow_total_;
    int slow_frames_ = 0;
    QElapsedTimer clock_;
    qint64 last_tick_ = -1;
    qint64 due_ = -1;
    qint64 last_end_ = -1;
    double last_cpu_ = 0;
    double painted_ = 0;
};

struct OpenResult {
    double first_screen_s = 0;
    double last_card_s = 0;
    double gui_cpu_s = 0;
    double jump_back_s = 0;
    double worst_stall_ms = 0;
    double worst_stall_cpu_ms = 0;
    double rss_before_mib = 0;
    double rss_file_before_mib = 0;
    double rss_file_mib = 0;
    double rss_peak_mib = 0;
    double rss_after_mib = 0;
    double rss_live_mib = 0;  // after the allocator gave freed pages back
    int cards_with_preview = 0;
    double card_preview_mib = 0;
    double cache_thumbnail_mib = 0;
    bool workers_started = false;
    bool current_worker_started = false;
    std::vector<FrameRecorder::Frame> frames;
};

// Opens the folder in a fresh 1920 x 1040 tab; with scroll, a timer scrolls the grid down and
// back up one step per frame from load_directory until the last card has its thumbnail.
OpenResult open_folder(const LargeFolder& folder, bool scroll, bool finish_pending = false)
{
    // The tab starts on an empty folder: no grid of an earlier listing of the same folder to
    // scroll before this open's cards exist.
    QTemporaryDir empty(QStringLiteral("/var/tmp/tsm-empty-XXXXXX"));
    auto tab = std::make_unique<tsm::Workspace>(empty.path());
    // Named for the frame log.
    for (const auto& [timer, name] : {std::pair{tab->timers.populate_timer, "populate"},
                                      {tab->timers.thumb_timer, "thumb"},
                                      {tab->timers.thumb_refill_timer, "thumb_refill"},
                                      {tab->timers.visible_thumb_timer, "visible_thumb"},
                                      {tab->timers.status_refresh_timer, "status_refresh"},
                                      {tab->timers.metadata_ui_timer, "metadata_ui"},
                                      {tab->timers.preview_cache_write_timer, "preview_cache_write"},
                                      {tab->timers.flush_timer, "flush"},
                                      {tab->timers.xmp_cache_write_timer, "xmp_cache_write"},
                                      {tab->full_request_timer, "full_request"},
                                      {tab->grid_full_request_timer, "grid_full_request"},
                                      {tab->ai_progress_timer, "ai_progress"},
                                      {tab->xmp_bulk_timer, "xmp_bulk"},
                                      {tab->grid_restore_loader_timer, "grid_restore_loader"}})
        if (timer)
            timer->setObjectName(QString::fromLatin1(name));
    tab->resize(1920, 1040);
    tab->show();
    tab->set_workspace_active(true);
    run_until([start = QElapsedTimer()]() mutable {
        if (!start.isValid())
            start.start();
        return start.elapsed() >= 50;  // the deferred first load of the constructor has run
    }, 10, "settle");

    OpenResult result;
    malloc_trim(0);  // what earlier opens freed goes back, so the level below is this open's
    result.rss_before_mib = status_mib("VmRSS");
    result.rss_file_before_mib = status_mib("RssFile");
    reset_peak_rss();
    tsm::PhotoGrid* grid = tab->grid;
    std::unique_ptr<FrameRecorder> recorder;
    QTimer scroller;
    int direction = 1;
    if (scroll) {
        recorder = std::make_unique<FrameRecorder>(grid->viewport());
        scroller.setTimerType(Qt::PreciseTimer);
        QObject::connect(&scroller, &QTimer::timeout, [&] {
            QScrollBar* bar = grid->verticalScrollBar();
            if (bar->maximum() == 0)
                return;
            int value = bar->value() + direction * SCROLL_STEP_PX;
            if (value >= bar->maximum() || value <= 0)
                direction = -direction;
            value = std::clamp(value, 0, bar->maximum());
            if (value == bar->value())
                return;  // no step, no frame
            recorder->tick();
            bar->setValue(value);
        });
    }

    // The longest the event loop went without serving a 5 ms heartbeat, from load_directory on:
    // the window's worst freeze, before the first card as well as after it.
    QTimer heartbeat;
    heartbeat.setTimerType(Qt::PreciseTimer);
    QElapsedTimer beat_clock;
    double last_beat_cpu = 0;
    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
        const double cpu = thread_cpu_s();
        result.worst_stall_ms = std::max(result.worst_stall_ms, beat_clock.nsecsElapsed() / 1e6);
        result.worst_stall_cpu_ms = std::max(result.worst_stall_cpu_ms, (cpu - last_beat_cpu) * 1e3);
        beat_clock.restart();
        last_beat_cpu = cpu;
    });
    AllShown all_shown(grid, folder.count());
    // TSM_BENCH_LONG_EVENT_MS: every event of the open that held the GUI thread at least this long
    // goes to the frame log (or standard error).
    EventSpans& spans = EventSpans::instance();
    if (const QByteArray limit = qgetenv("TSM_BENCH_LONG_EVENT_MS"); !limit.isEmpty()) {
        spans.long_event_ms = limit.toDouble();
        spans.long_events.clear();
        spans.listening = true;
    }
    const double cpu_start = thread_cpu_s();
    const double open_start = monotonic_s();
    QElapsedTimer clock;
    clock.start();
    beat_clock.start();
    last_beat_cpu = thread_cpu_s();
    heartbeat.start(5);
    tab->load_directory(folder.path());
    if (scroll)
        scroller.start(SCROLL_PERIOD_MS);
    else {
        run_until([&] { return first_screen_shown(grid); }, 2, "first screen");
        grid->viewport()->repaint();  // painted, not only received
        result.first_screen_s = clock.nsecsElapsed() / 1e9;
    }
    run_until([&] { return all_shown(); }, scroll ? 100 : 5, "last card");
    result.last_card_s = clock.nsecsElapsed() / 1e9;
    // The grid's current photo gets its screen-sized preview decoded after a short delay; the
    // open that fills the folder cache for a warm one lets it land there too.
    if (finish_pending)
        run_until([&, since = QElapsedTimer()]() mutable {
            if (!since.isValid())
                since.start();
            return since.elapsed() > 1000 && tab->scheduler->pending.empty();
        }, 50, "pending decodes");
    result.gui_cpu_s = thread_cpu_s() - cpu_start;
    log_open(open_start, monotonic_s());
    heartbeat.stop();
    if (spans.long_event_ms < 1e9) {
        FILE* log = stderr;
        if (const QByteArray name = qgetenv("TSM_BENCH_FRAME_LOG"); !name.isEmpty())
            log = fopen(name.constData(), "a");
        fprintf(log, "open of %d (%s): events of %.0f ms and more\n", folder.count(), scroll ? "scrolled" : "still",
                spans.long_event_ms);
        for (const auto& [what, span] : spans.long_events)
            fprintf(log, "  %7.2f ms wall %7.2f ms CPU  %s\n", span.wall_ms, span.cpu_ms, what.c_str());
        if (log != stderr)
            fclose(log);
        spans.long_events.clear();
        spans.listening = bool(recorder);
    }
    // A jump to a fifth of the way down, among the oldest thumbnails: once the cache is full
    // those cards have let theirs go and get them again from the folder cache.
    if (!scroll) {
        QScrollBar* bar = grid->verticalScrollBar();
        bar->setValue(bar->maximum() / 5);
        QElapsedTimer back;
        back.start();
        run_until([&] { return first_screen_shown(grid); }, 2, "screen after the jump");
        result.jump_back_s = back.nsecsElapsed() / 1e9;
    }
    scroller.stop();
    result.rss_peak_mib = status_mib("VmHWM");
    for (int row = 0; row < grid->count(); ++row) {
        const QImage preview = grid->item(row)->data(tsm::PREVIEW_ROLE).value<QImage>();
        result.cards_with_preview += preview.isNull() ? 0 : 1;
        result.card_preview_mib += preview.sizeInBytes() / 1048576.0;
    }
    result.cache_thumbnail_mib = tab->decode_cache->thumbnail_bytes() / 1048576.0;
    result.rss_after_mib = status_mib("VmRSS");
    malloc_trim(0);
    result.rss_live_mib = status_mib("VmRSS");
    result.rss_file_mib = status_mib("RssFile");
    if (recorder)
        result.frames = std::move(recorder->frames);
    // Thumbnail workers only: the current photo's screen-sized preview is decoded either way.
    result.workers_started = tab->scheduler->background_decode_executor() || tab->scheduler->visible_thumb_decode_executor();
    result.current_worker_started = bool(tab->scheduler->current_decode_executor());
    recorder.reset();
    tab->begin_shutdown();
    tab.reset();
    tsm::wait_for_retired_executors();
    return result;
}

void report(benchmark::State& state, const OpenResult& result, int count)
{
    state.SetIterationTime(result.last_card_s);
    state.counters["first_screen_s"] = result.first_screen_s;
    state.counters["last_card_s"] = result.last_card_s;
    state.counters["gui_cpu_s"] = result.gui_cpu_s;
    state.counters["jump_back_s"] = result.jump_back_s;
    state.counters["worst_stall_ms"] = result.worst_stall_ms;
    state.counters["worst_stall_cpu_ms"] = result.worst_stall_cpu_ms;
    state.counters["gui_cpu_us_per_card"] = result.gui_cpu_s * 1e6 / count;
    state.counters["rss_peak_above_mib"] = result.rss_peak_mib - result.rss_before_mib;
    state.counters["rss_after_above_mib"] = result.rss_after_mib - result.rss_before_mib;
    state.counters["rss_live_above_mib"] = result.rss_live_mib - result.rss_before_mib;
    state.counters["rss_file_above_mib"] = result.rss_file_mib - result.rss_file_before_mib;
    state.counters["rss_peak_mib"] = result.rss_peak_mib;
    state.counters["cards_with_preview"] = result.cards_with_preview;
    state.counters["card_preview_mib"] = result.card_preview_mib;
    state.counters["cache_thumbnail_mib"] = result.cache_thumbnail_mib;
    state.counters["workers_started"] = result.workers_started ? 1 : 0;
    state.counters["current_worker_started"] = result.current_worker_started ? 1 : 0;
    if (result.frames.empty())
        return;
    std::vector<double> frame, gap, cpu;
    double painted = 0;
    for (const FrameRecorder::Frame& recorded : result.frames) {
        painted += recorded.painted_share;
        frame.push_back(recorded.frame_ms);
        gap.push_back(recorded.gap_ms);
        cpu.push_back(recorded.cpu_ms);
    }
    std::sort(frame.begin(), frame.end());
    std::sort(gap.begin(), gap.end());
    std::sort(cpu.begin(), cpu.end());
    state.counters["frames"] = double(frame.size());
    state.counters["mean_painted_share"] = painted / double(frame.size());
    state.counters["worst_frame_ms"] = frame.back();
    state.counters["p99_frame_ms"] = frame[frame.size() * 99 / 100];
    state.counters["median_frame_ms"] = frame[frame.size() / 2];
    state.counters["worst_gap_ms"] = gap.back();
    state.counters["p99_gap_ms"] = gap[gap.size() * 99 / 100];
    state.counters["worst_cpu_ms"] = cpu.back();
    state.counters["p99_cpu_ms"] = cpu[cpu.size() * 99 / 100];
    state.counters["frames_over_16ms"] =
        double(std::count_if(frame.begin(), frame.end(), [](double ms) { return ms > 16.0; }));
}

void OpenLargeCold(benchmark::State& state)
{
    const LargeFolder& folder = folder_of(int(state.range(0)));
    for (auto _ : state) {
        forget_folder_cache(folder.path());
        report(state, open_folder(folder, false), folder.count());
    }
}

void OpenLargeWarm(benchmark::State& state)
{
    const LargeFolder& folder = folder_of(int(state.range(0)));
    forget_folder_cache(folder.path());
    open_folder(folder, false, true);  // fills the folder cache (written behind, flushed on close)
    for (auto _ : state) {
        const OpenResult result = open_folder(folder, false);
        if (result.workers_started)
            state.SkipWithError("a warm open started thumbnail decode workers");
        report(state, result, folder.count());
    }
}

void ScrollDuringColdOpen(benchmark::State& state)
{
    const LargeFolder& folder = folder_of(int(state.range(0)));
    for (auto _ : state) {
        forget_folder_cache(folder.path());
        report(state, open_folder(folder, true), folder.count());
    }
}

BENCHMARK(OpenLargeCold)->Arg(1000)->Arg(10000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(OpenLargeWarm)->Arg(1000)->Arg(10000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ScrollDuringColdOpen)->Arg(1000)->Arg(10000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // run_widget_benchmarks with an application that times the events it delivers.
    if (const auto worker_exit = tsm::bench::serve_pool_worker(argc, argv))
        return *worker_exit;
    tsm::bench::use_private_home();
    TimedApplication app(argc, argv);
    tsm::apply_theme(app);  // the program's own style: its scroll bars, fonts and colours are painted
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
