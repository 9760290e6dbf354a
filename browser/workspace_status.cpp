// The status panel of a tab: position and counts of the view, the bar of the activity that
// matters most, and its mirror on the taskbar.
#include "browser/photo_grid.h"
#include "browser/workspace.h"
#include "files/batch_jobs.h"
#include "files/transfer_queue.h"
#include "imaging/decode_scheduler.h"
#include "shell/taskbar_progress.h"
#include "viewer/full_view.h"

#include <QLabel>
#include <QSettings>
#include <QStackedWidget>
#include <QTimer>
#include <QWindow>

namespace tsm {

void FinishedPreviews::retain_view()
{
    std::erase_if(finished_, [this](const MediaValue& media) { return !shown_ || !shown_->contains(media); });
    counted_ = finished_;
}

void Workspace::_schedule_status_refresh()
{
    if (closing || timers.status_refresh_timer->isActive())
        return;
    timers.status_refresh_timer->start();
}

void Workspace::_rebuild_status_index()
{
    // The scan keeps only files of supported kinds: asking each name's suffix again cost 15 ms
    // at 10,000 photos.
    status_index = build_status_index(view.view_paths, all_paths,
                                      [this](const QString& path) { return folder.scan.is_file(path); });
}

void Workspace::_fit_status_text()
{
    if (!status_label)
        return;
    status_label->setText(status_label->fontMetrics().elidedText(status_text_, Qt::ElideRight,
                                                                 std::max(0, status_label->width())));
}

void Workspace::_refresh_status_panel()
{
    if (!status_label || !status_progress)
        return;
    status_text_ = tsm::status_text(status_index, current_path, int(grid->selectedItems().size()));
    status_label->setToolTip(status_text_);
    _fit_status_text();
    if (full_view)
        full_view->set_counter(status_position_text(status_index, current_path),
                               settings->value(QStringLiteral("interface/show_full_view_counter"), true).toBool());

    StatusInputs inputs;
    inputs.cloud = cloud_account_id.has_value();
    inputs.full_view_shown = stack->currentWidget() != grid_page;
    inputs.scan_pending = folder.directory_scan_pending;
    inputs.previews_loaded = feed.preview_finished_paths.loaded();
    inputs.preview_total = feed.preview_total;
    inputs.preview_decoding = scheduler && !scheduler->preview_decode_pending.empty();
    _fill_ai_status(inputs);
    const StatusBarState state = choose_status_bar(inputs);
    // Nothing else to show: the previews may be done, and a queued or automatic analysis may
    // start; it then owns the bar (its start refreshes the panel).
    if (state.mode == StatusBarState::Mode::Hidden && !inputs.cloud && _start_ai_after_previews())
        return;

    status_progress->set_cancel_visible(state.cancel_visible);
    switch (state.mode) {
    case StatusBarState::Mode::Keep:
        return;
    case StatusBarState::Mode::Hidden:
        status_progress->hide();
        _set_taskbar_progress(0, 0);
        return;
    case StatusBarState::Mode::Busy:
        status_progress->setRange(0, 0);
        break;
    case StatusBarState::Mode::Progress:
        status_progress->setRange(0, state.maximum);
        status_progress->setValue(state.value);
        break;
    }
    status_progress->setFormat(state.text);
    status_progress->setToolTip(state.text);
    status_progress->show();
    _set_taskbar_progress(state.taskbar_value, state.taskbar_total);
}

void Workspace::_set_taskbar_progress(qint64 value, qint64 total)
{
    std::optional<std::pair<qint64, qint64>> transfers;
    if (transfer_manager) {
        const QPair<qint64, qint64> queue = transfer_manager->progress();
        transfers = std::pair { queue.first, queue.second };
    }
    const UtilityProgress utilities = utility_progress_hub().progress();
    const TaskbarState shown = choose_taskbar_progress(
        TaskbarState { utilities.done, utilities.total, utilities.paused }, transfers, value, total);
    // Asking for a native handle would make the window native: only where a taskbar exists.
    const quintptr native = taskbar_progress_->available() && window()->windowHandle()
        ? quintptr(window()->windowHandle()->winId())
        : 0;
    taskbar_progress_->set_progress(native, shown.value, shown.total, shown.paused);
    dock_progress_->set_progress(shown.value, shown.total);
}

} // namespace tsm
