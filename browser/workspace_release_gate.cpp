// The file-consumer release gate: a file operation on the shown folder runs only after every
// decoder and player that may hold its paths has stopped and finished. Waiting is done by
// single-shot timers on the GUI thread, never by blocking.
#include "browser/photo_grid.h"
#include "browser/workspace.h"
#include "imaging/decode_scheduler.h"
#include "shell/disk_probe.h"
#include "shell/error_log.h"
#include "shell/i18n.h"

#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QStackedWidget>
#include <QTimer>

namespace tsm {

namespace {

constexpr int GATE_RETRY_MS = 50;
constexpr int MEDIA_RELEASE_MS = 25;
constexpr int POLL_MS = 10;

bool is_within(const QString& inner, const QString& outer)
{
    if (inner == outer)
        return true;
    const QString prefix = outer.endsWith(QLatin1Char('/')) ? outer : outer + QLatin1Char('/');
    return inner.startsWith(prefix);
}

} // namespace

// One operation between entry and finish.
struct FileReleasePassage {
    QStringList paths;
    FileOperation operation;
    FileOperationOptions options;
    QString folder;
    int directory_generation = 0;
    std::vector<std::function<bool()>> wait_set; // each: is that future done
    bool media_held = false;
    bool exif_had_work = false;
    bool ai_had_work = false;
};

bool Workspace::_paths_touch_current_workspace(const QStringList& paths) const
{
    if (current_dir.isEmpty())
        return false;
    // The shown folder as opened and as its scan resolved it; nothing here asks the disk, which
    // may be a share that stopped answering.
    QStringList shown { cleaned_folder_path(current_dir) };
    if (!folder.scan.identity.isEmpty() && folder.scan.identity != shown.first())
        shown.append(folder.scan.identity);
    for (const QString& path : paths) {
        if (path.isEmpty())
            continue;
        const QString candidate = cleaned_folder_path(path);
        const QString parent = QFileInfo(candidate).absolutePath();
        for (const QString& folder_path : shown)
            if (candidate == folder_path || parent == folder_path || is_within(folder_path, candidate))
                return true;
    }
    return false;
}

namespace {

void finish_passage(Workspace& tab, const std::shared_ptr<FileReleasePassage>& passage);
void restart_consumers(Workspace& tab, const FileReleasePassage& passage);

void report_failure(std::exception_ptr failure)
{
    if (failure)
        report_uncaught_exception(failure);
}

void poll_operation(Workspace& tab, std::shared_ptr<FileReleasePassage> passage, Future<QVariant> future)
{
    if (tab.closing) {
        tab._file_mutation_waiting = false;
        return;
    }
    if (!future.done()) {
        QTimer::singleShot(POLL_MS, &tab, [&tab, passage, future] { poll_operation(tab, passage, future); });
        return;
    }
    std::exception_ptr failure;
    try {
        if (passage->options.operation_finished)
            passage->options.operation_finished(future);
        else
            future.result();
    } catch (const CancelledError&) {
    } catch (...) {
        failure = std::current_exception();
    }
    finish_passage(tab, passage);
    report_failure(failure);
}

void release_check(Workspace& tab, std::shared_ptr<FileReleasePassage> passage)
{
    if (tab.closing) {
        tab._file_mutation_waiting = false;
        return;
    }
    for (const auto& done : passage->wait_set) {
        if (!done()) {
            QTimer::singleShot(POLL_MS, &tab, [&tab, passage] { release_check(tab, passage); });
            return;
        }
    }
    std::optional<Future<QVariant>> future;
    try {
        future = passage->operation();
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        finish_passage(tab, passage);
        report_failure(failure);
        return;
    }
    if (future && future->valid()) {
        poll_operation(tab, passage, *future);
        return;
    }
    finish_passage(tab, passage);
}

void finish_passage(Workspace& tab, const std::shared_ptr<FileReleasePassage>& passage)
{
    tab._file_mutation_waiting = false;
    if (passage->options.show_loading) {
        // A restore still running keeps the loader, with its own text.
        if (tab.view_context.restoring_folder_grid_context) {
            tab.grid_restore_loader_label->setText(gettext("Папка открывается"));
            tab._schedule_grid_restore_loader();
        } else if (tab.view_context.restoring_view_context) {
            tab.grid_restore_loader_label->setText(gettext("Обновляю список"));
            tab._schedule_grid_restore_loader();
        } else {
            tab._hide_grid_restore_loader();
        }
    }
    if (!passage->options.restart_consumers || tab.closing)
        return;
    // Whether the folder survived the operation is asked off the GUI thread.
    probe_disk(
        &tab, [folder = passage->folder] { return QVariant(QFileInfo(folder).isDir()); },
        [&tab, passage](const QVariant& present) {
            if (present.toBool())
                restart_consumers(tab, *passage);
        });
}

void restart_consumers(Workspace& tab, const FileReleasePassage& passage)
{
    const bool same_folder = QDir::cleanPath(tab.current_dir) == QDir::cleanPath(passage.folder)
        && tab.directory_generation == passage.directory_generation;
    if (tab.closing || !same_folder || !tab.workspace_active)
        return;
    tab._schedule_visible_thumb_priority();
    tab.timers.thumb_timer->start();
    // A person search the operation stopped runs again.
    if (tab.face_reference && !tab._face_match_names && !tab._face_search_future)
        tab._apply_face_search_view();
    if (passage.exif_had_work && tab.cache_ready)
        tab._scan_view_metadata();
    if (passage.ai_had_work)
        tab._start_ai_analysis();
}

} // namespace

void Workspace::_run_after_file_consumers_release(
    const QStringList& paths, FileOperation operation, FileOperationOptions options)
{
    if (closing || !operation)
        return;
    if (_file_mutation_waiting) {
        QTimer::singleShot(GATE_RETRY_MS, this, [this, paths, operation, options] {
            _run_after_file_consumers_release(paths, operation, options);
        });
        return;
    }
    _file_mutation_waiting = true;
    auto passage = std::make_shared<FileReleasePassage>();
    passage->paths = paths;
    passage->operation = std::move(operation);
    passage->options = std::move(options);
    passage->folder = current_dir;
    passage->directory_generation = directory_generation;

    _set_face_search_loading(false);
    if (_paths_touch_current_workspace(paths)) {
        _cancel_face_search();
        // Taken before cancelling: work that has started cannot be cancelled and is waited for.
        for (DecodeFuture future : scheduler->pending_futures())
            passage->wait_set.push_back([future] { return future.done(); });
        for (QTimer* timer : { timers.populate_timer, timers.thumb_timer, timers.thumb_refill_timer,
                 timers.visible_thumb_timer })
            timer->stop();
        scheduler->cancel_pending();
        scheduler->abandon_preview_decode_work();
        passage->media_held = _release_media_sources();
        // EXIF batches in flight read the files: wait for them, then start a new pipeline.
        for (Future<QVariant> future : _release_metadata_pipeline()) {
            passage->wait_set.push_back([future] { return future.done(); });
            passage->exif_had_work = true;
        }
        // The analysis reads the photos too: stopped now, taken up again afterwards.
        for (Future<QVariant> future : _release_ai_pipeline()) {
            passage->wait_set.push_back([future] { return future.done(); });
            passage->ai_had_work = true;
        }
        // Sidecar writes not started are dropped; a running one finishes first.
        for (Future<XmpWriteResult> future : _release_xmp_writes())
            passage->wait_set.push_back([future] { return future.done(); });
    }

    if (passage->options.show_loading) {
        const QString text = passage->options.loading_text.isEmpty()
            ? gettext("Выполняется файловая операция")
            : passage->options.loading_text;
        grid_restore_loader_timer->stop();
        grid_restore_loader_label->setText(text);
        grid_restore_loader_progress->setRange(0, 0);
        _set_grid_restore_progress_text_visible(false);
        _set_grid_restore_loader_visible(true);
    }
    QTimer::singleShot(
        passage->media_held ? MEDIA_RELEASE_MS : 0, this, [this, passage] { release_check(*this, passage); });
}

} // namespace tsm
