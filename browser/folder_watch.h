#pragma once

#include "browser/folder_scan.h"
#include "imaging/cache.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

// Keeps a tab's grid in step with changes other programs make to the shown local folder. The
// watcher's events (debounced by 1 s) and a poll every 3 s of the shown tab (which also sees a file
// rewritten in place) start one check: the folder is listed again in the background and compared
// there with what the grid held when the check started. A different set of entries asks for a
// reload; the same set with changed stamps names only the changed files. The program's own file work keeps the detection quiet while it runs and for
// 1.5 s after it.
//
// Thread contract: GUI thread only; the listing runs on the scan pool and reports back through
// the detector's own event loop. The system watcher lives on a thread of its own, since adding a
// path asks the disk, which a dead share never answers; its events come back queued. The detector
// only decides; the workspace reloads and refreshes.
namespace tsm {

class ThreadPoolExecutor;

// What a finished listing means for the shown folder.
struct FolderCheckDecision {
    bool reload = false;
    QStringList changed;                 // files whose (size, time) differs, in listing order
    QHash<QString, FileStamp> stamps;    // the new stamps, when not reloading
    QHash<QString, FileStamp> sidecar_stamps;
    bool sidecars_changed = false;       // a sidecar came, went or was rewritten
};
// A missing scan (the listing failed) reloads, as does a different set of entries.
FolderCheckDecision decide_folder_check(const QSet<QString>& known_entries, const QHash<QString, FileStamp>& old_stamps,
                                        const std::optional<FolderScan>& scan,
                                        const QHash<QString, FileStamp>& old_sidecar_stamps = {});

class FolderChangeDetector : public QObject {
    Q_OBJECT
public:
    static constexpr double OWN_CHANGE_QUIET_SECONDS = 1.5;

    struct Hooks {
        std::function<bool()> closing;
        // True while a cloud source is shown, a service download or upload runs, the release gate
        // is held or a burst change is pending: events, polls and results are ignored then.
        std::function<bool()> quiet;
        // True for the shown tab; only it polls.
        std::function<bool()> active;
        // Every entry the grid holds (defaults to the entries given to watch).
        std::function<QStringList()> known_entries;
        // The listing (scan_directory_state by default) and the pool it runs on (the tab's scan
        // pool; the detector's own one-thread pool by default).
        std::function<FolderScan(const QString&)> scanner;
        std::shared_ptr<ThreadPoolExecutor> pool;
        // Monotonic seconds (tests replace the clock).
        std::function<double()> now;
    };

    explicit FolderChangeDetector(QObject* parent = nullptr);
    ~FolderChangeDetector() override;

    void set_hooks(Hooks hooks);

    // A folder load: watch exactly this folder with the stamps of its accepted listing. Results
    // of checks of the previous folder are dropped.
    void watch(const QString& folder, const QStringList& entries, const QHash<QString, FileStamp>& stamps,
               const QHash<QString, FileStamp>& sidecar_stamps = {});
    // A cloud source is shown: nothing is watched.
    void clear();
    // The program changed the folder itself: no check for the next 1.5 s.
    void suppress_own_changes();
    // Stops the debounce only (a finished operation that already reloads).
    void stop_pending_change() { change_timer_.stop(); }
    // Shutdown: both timers stop for good.
    void stop();

    // Steps, public for the workspace's callers and for tests.
    void folder_changed(const QString& path);
    void poll();
    void start_check(bool rescan_xmp);
    // The decision was made on the listing's thread against the entries and stamps the check
    // started with; a folder that has gone meanwhile is not judged.
    void check_returned(int generation, const QString& folder, bool folder_exists, const FolderCheckDecision& decision);

    const QString& folder() const { return folder_; }
    const QHash<QString, FileStamp>& media_stamps() const { return stamps_; }
    bool check_pending() const { return check_pending_; }
    bool debounce_running() const { return change_timer_.isActive(); }
    bool ignoring_own_changes() const;
    // The folder the system watcher reports on, as its thread last confirmed (empty for none).
    const QString& watched_folder() const { return watched_; }
    QTimer& poll_timer() { return poll_timer_; }

signals:
    void reloadRequested(const QString& folder);
    void mediaChanged(const QStringList& paths);
    // The watcher saw the folder change, or a check saw a sidecar's stamp change: sidecars may
    // have changed.
    void xmpRescanRequested(const QString& folder);

private:
    struct WatchLink;
    static void run_watch_thread(const std::shared_ptr<WatchLink>& link);

    bool hook(const std::function<bool()>& test, bool fallback) const { return test ? test() : fallback; }
    void request_watch(const QString& folder);
    double now() const;
    bool quiet() const;

    Hooks hooks_;
    std::shared_ptr<WatchLink> watch_link_;
    std::shared_ptr<ThreadPoolExecutor> watch_pool_;
    QString watched_;
    QTimer change_timer_;
    QTimer poll_timer_;
    QString folder_;
    QStringList entries_;
    QHash<QString, FileStamp> stamps_;
    QHash<QString, FileStamp> sidecar_stamps_;
    int generation_ = 0;
    bool check_pending_ = false;
    bool stopped_ = false;
    double ignore_until_ = 0.0;
    std::shared_ptr<ThreadPoolExecutor> own_pool_;
};

} // namespace tsm
