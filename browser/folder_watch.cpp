#include "browser/folder_watch.h"

#include "shell/constants.h"
#include "shell/executor.h"
#include "shell/task_lifecycle.h"

#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QFileSystemWatcher>

#include <chrono>
#include <mutex>

namespace tsm {

namespace {

struct ListingOutcome {
    bool exists = false;
    FolderCheckDecision decision;
};

double steady_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

// What the GUI thread and the watch thread share. The lock is never held while the disk is asked.
struct FolderChangeDetector::WatchLink {
    std::mutex mutex;
    FolderChangeDetector* detector = nullptr;  // null once the detector is gone
    QObject* watcher = nullptr;                // on the watch thread, while its loop runs
    QEventLoop* loop = nullptr;
    std::function<void()> apply;               // runs on the watch thread only
    QString wanted;
    bool ended = false;

    // Queued to the detector's thread, unless the detector is gone.
    void tell_detector(std::function<void(FolderChangeDetector&)> message)
    {
        std::lock_guard lock(mutex);
        if (FolderChangeDetector* target = detector)
            QMetaObject::invokeMethod(target, [target, message = std::move(message)] { message(*target); },
                                      Qt::QueuedConnection);
    }
};

// The watch thread: a system watcher and an event loop of their own, until the detector ends.
void FolderChangeDetector::run_watch_thread(const std::shared_ptr<WatchLink>& link)
{
    QEventLoop loop;
    QFileSystemWatcher watcher;
    QString watched;
    QObject::connect(&watcher, &QFileSystemWatcher::directoryChanged, &watcher, [link](const QString& path) {
        link->tell_detector([path](FolderChangeDetector& detector) { detector.folder_changed(path); });
    });
    const auto apply = [&] {
        QString wanted;
        {
            std::lock_guard lock(link->mutex);
            wanted = link->wanted;
        }
        // Asked again for the same folder (a reload), it is watched anew: it may have been replaced.
        if (!watcher.directories().isEmpty())
            watcher.removePaths(watcher.directories());
        watched.clear();
        if (!wanted.isEmpty() && watcher.addPath(wanted))
            watched = wanted;
        link->tell_detector([watched](FolderChangeDetector& detector) { detector.watched_ = watched; });
    };
    {
        std::lock_guard lock(link->mutex);
        if (link->ended)
            return;
        link->watcher = &watcher;
        link->loop = &loop;
        link->apply = apply;
    }
    apply();
    loop.exec();
    std::lock_guard lock(link->mutex);
    link->watcher = nullptr;
    link->loop = nullptr;
    link->apply = nullptr;
}

FolderCheckDecision decide_folder_check(const QSet<QString>& known_entries, const QHash<QString, FileStamp>& old_stamps,
                                        const std::optional<FolderScan>& scan,
                                        const QHash<QString, FileStamp>& old_sidecar_stamps)
{
    FolderCheckDecision decision;
    if (!scan) {
        decision.reload = true;
        return decision;
    }
    const QSet<QString> entries(scan->entries.cbegin(), scan->entries.cend());
    if (entries != known_entries) {
        decision.reload = true;
        return decision;
    }
    for (const QString& entry : scan->entries) {
        const auto before = old_stamps.constFind(entry);
        const auto after = scan->stamps.constFind(entry);
        if (before != old_stamps.cend() && after != scan->stamps.cend() && *before != *after)
            decision.changed.append(entry);
    }
    decision.stamps = scan->stamps;
    decision.sidecar_stamps = scan->sidecar_stamps;
    decision.sidecars_changed = scan->sidecar_stamps != old_sidecar_stamps;
    return decision;
}

FolderChangeDetector::FolderChangeDetector(QObject* parent)
    : QObject(parent)
{
    change_timer_.setSingleShot(true);
    change_timer_.setInterval(FOLDER_CHANGE_DEBOUNCE_MS);
    poll_timer_.setInterval(FOLDER_POLL_INTERVAL_MS);
    watch_link_ = std::make_shared<WatchLink>();
    watch_link_->detector = this;
    watch_pool_ = std::make_shared<ThreadPoolExecutor>(1, QStringLiteral("folder-watch"));
    watch_pool_->submit([link = watch_link_] { run_watch_thread(link); });
    connect(&change_timer_, &QTimer::timeout, this, [this] { start_check(true); });
    connect(&poll_timer_, &QTimer::timeout, this, &FolderChangeDetector::poll);
    poll_timer_.start();
}

FolderChangeDetector::~FolderChangeDetector()
{
    {
        std::lock_guard lock(watch_link_->mutex);
        watch_link_->detector = nullptr;
        watch_link_->ended = true;
        if (QEventLoop* loop = watch_link_->loop)
            QMetaObject::invokeMethod(loop, [loop] { loop->quit(); }, Qt::QueuedConnection);
    }
    // A watch thread stuck on a dead share is let go, never waited for.
    retire_abandonable_executor(watch_pool_);
    if (own_pool_)
        retire_executor(own_pool_, true);
}

void FolderChangeDetector::set_hooks(Hooks hooks)
{
    hooks_ = std::move(hooks);
}

double FolderChangeDetector::now() const
{
    return hooks_.now ? hooks_.now() : steady_seconds();
}

bool FolderChangeDetector::ignoring_own_changes() const
{
    return now() < ignore_until_;
}

bool FolderChangeDetector::quiet() const
{
    return hook(hooks_.quiet, false) || ignoring_own_changes();
}

void FolderChangeDetector::watch(const QString& folder, const QStringList& entries,
                                 const QHash<QString, FileStamp>& stamps, const QHash<QString, FileStamp>& sidecar_stamps)
{
    ++generation_;
    check_pending_ = false;
    change_timer_.stop();
    folder_ = folder;
    entries_ = entries;
    stamps_ = stamps;
    sidecar_stamps_ = sidecar_stamps;
    request_watch(stopped_ ? QString() : folder);
}

void FolderChangeDetector::request_watch(const QString& folder)
{
    std::lock_guard lock(watch_link_->mutex);
    watch_link_->wanted = folder;
    if (QObject* watcher = watch_link_->watcher)
        QMetaObject::invokeMethod(watcher, [link = watch_link_] { if (link->apply) link->apply(); }, Qt::QueuedConnection);
}

void FolderChangeDetector::clear()
{
    watch(QString(), {}, {});
}

void FolderChangeDetector::suppress_own_changes()
{
    change_timer_.stop();
    ignore_until_ = std::max(ignore_until_, now() + OWN_CHANGE_QUIET_SECONDS);
}

void FolderChangeDetector::stop()
{
    stopped_ = true;
    change_timer_.stop();
    poll_timer_.stop();
    request_watch(QString());
}

void FolderChangeDetector::folder_changed(const QString& path)
{
    if (stopped_ || hook(hooks_.closing, false) || quiet())
        return;
    if (folder_.isEmpty() || QDir::cleanPath(path) != QDir::cleanPath(folder_))
        return;
    change_timer_.start(FOLDER_CHANGE_DEBOUNCE_MS);
}

void FolderChangeDetector::poll()
{
    if (stopped_ || hook(hooks_.closing, false) || !hook(hooks_.active, true) || stamps_.isEmpty() || check_pending_
        || change_timer_.isActive() || quiet())
        return;
    start_check(false);
}

void FolderChangeDetector::start_check(bool rescan_xmp)
{
    if (stopped_ || hook(hooks_.closing, false) || folder_.isEmpty() || quiet())
        return;
    if (rescan_xmp)
        emit xmpRescanRequested(folder_);
    std::shared_ptr<ThreadPoolExecutor> pool = hooks_.pool;
    if (!pool) {
        if (!own_pool_)
            own_pool_ = std::make_shared<ThreadPoolExecutor>(1, QStringLiteral("folder-check"));
        pool = own_pool_;
    }
    const auto scanner = hooks_.scanner ? hooks_.scanner : std::function<FolderScan(const QString&)>(scan_directory_state);
    const QString folder = folder_;
    const int generation = generation_;
    // What the grid holds now: the comparison of 10,000 entries runs with the listing, and the
    // GUI thread only takes its outcome. A grid that changes meanwhile changes by a reload (a new
    // generation drops this check) or by the program's own work (quiet when it returns).
    const QStringList known = hooks_.known_entries ? hooks_.known_entries() : entries_;
    const QHash<QString, FileStamp> stamps = stamps_;
    const QHash<QString, FileStamp> sidecar_stamps = sidecar_stamps_;
    // The existence test runs with the listing: a dead network folder must not block the window.
    auto listing = [folder, scanner, known, stamps, sidecar_stamps] {
        ListingOutcome outcome;
        outcome.exists = QFileInfo(folder).isDir();
        if (outcome.exists) {
            std::optional<FolderScan> scan;
            try {
                scan = scanner(folder);
            } catch (...) {
                scan.reset();
            }
            outcome.decision
                = decide_folder_check(QSet<QString>(known.cbegin(), known.cend()), stamps, scan, sidecar_stamps);
        }
        return outcome;
    };
    try {
        check_pending_ = true;
        pool->submit(std::move(listing)).add_done_callback(this, [this, generation, folder, rescan_xmp](const Future<ListingOutcome>& done) {
            ListingOutcome outcome;
            try {
                outcome = done.result();
            } catch (...) {
                // The task itself failed: treat as a failed listing.
                outcome.exists = true;
                outcome.decision.reload = true;
            }
            // A check of a watcher event has asked for the sidecar scan already.
            if (rescan_xmp)
                outcome.decision.sidecars_changed = false;
            check_returned(generation, folder, outcome.exists, outcome.decision);
        });
    } catch (const ExecutorShutdownError&) {
        check_pending_ = false;
    }
}

void FolderChangeDetector::check_returned(int generation, const QString& folder, bool folder_exists,
                                          const FolderCheckDecision& decision)
{
    if (generation != generation_)
        return;  // a check of a folder shown before; its pending mark was cleared by watch()
    check_pending_ = false;
    if (stopped_ || hook(hooks_.closing, false) || folder != folder_ || quiet() || !folder_exists)
        return;
    if (decision.reload) {
        emit reloadRequested(folder_);
        return;
    }
    stamps_ = decision.stamps;
    sidecar_stamps_ = decision.sidecar_stamps;
    if (decision.sidecars_changed)
        emit xmpRescanRequested(folder_);
    if (!decision.changed.isEmpty())
        emit mediaChanged(decision.changed);
}

} // namespace tsm
