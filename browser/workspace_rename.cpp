// Batch rename in the tab: the dialog's refusals, the job behind the release gate on the tab's
// rename thread, its pause and stop, progress to the dialog and the utility registry, and the end:
// a reload that restarts every consumer, or the failure shown in the still open dialog. While the
// job runs the folder is neither reloaded nor watched, so the cache it updates stays the tab's.
#include "browser/decode_bridge.h"
#include "browser/folder_scan.h"
#include "browser/folder_watch.h"
#include "browser/workspace.h"
#include "files/batch_jobs.h"
#include "files/batch_rename.h"
#include "files/batch_rename_dialog.h"
#include "shell/i18n.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QSettings>
#include <QTimer>

namespace tsm {

namespace {

const char* const RENAME_TITLE = "Групповое переименование";
// Progress crosses threads at most once per this many steps.
constexpr int RENAME_PROGRESS_EVERY = 16;

// Packs the plan into a QVariantMap so that renameFinished can carry it as a signal argument. Keys
// are the old names, so of two entries with the same old name only the last would remain.
QVariantMap plan_map(const RenamePlan& plan)
{
    QVariantMap map;
    for (const auto& [from, to] : plan)
        map.insert(from, to);
    return map;
}

} // namespace

bool Workspace::_is_vornelix_rename_blocked() const
{
    // The link flag of the loaded folder counts only once the cache is ready; before that, the
    // folder list in the settings decides alone.
    if (cache_ready && folder.vornelix_linked)
        return true;
    // Both sides go through cleaned_folder_path, so two spellings of one folder compare equal. A
    // missing or malformed setting parses to no object and blocks nothing.
    const QString shown = cleaned_folder_path(current_dir);
    const QJsonDocument folders
        = QJsonDocument::fromJson(settings->value("vornelix/shooting_folders").toString().toUtf8());
    if (folders.isObject())
        for (const QJsonValue& value : folders.object())
            if (value.isString() && !value.toString().isEmpty() && cleaned_folder_path(value.toString()) == shown)
                return true;
    // Check point: the shootings the service hub watches join here once the service client exists.
    return false;
}

void Workspace::_show_batch_rename_dialog()
{
    if (closing || cloud_account_id)
        return;
    const QString title = gettext(RENAME_TITLE);
    // Asked before the loading check, so a folder listed in the settings gets the lasting refusal
    // and not the advice to wait.
    if (_is_vornelix_rename_blocked()) {
        QMessageBox::information(this, title, gettext("Переименование недоступно для папок, связанных со съёмками Vornelix."));
        return;
    }
    if (!cache_ready || !folder_cache) {
        QMessageBox::information(this, title, gettext("Подождите, пока загрузится папка."));
        return;
    }
    const QStringList photos = _batch_photo_paths();
    if (photos.isEmpty()) {
        QMessageBox::information(this, title, gettext("В текущем списке нет фотографий."));
        return;
    }
    QStringList selection;
    for (const MediaValue& media : _selected_paths())
        if (const QString* path = std::get_if<QString>(&media))
            selection.append(*path);
    // The dialog lives on this stack frame. The lambda may hold it by reference because the
    // connection ends with its sender.
    BatchRenameDialog dialog(photos, photo_details, *settings, selection, this);
    connect(&dialog, &BatchRenameDialog::renameRequested, this,
            [this, &dialog](const RenamePlan& plan) { _rename_from_dialog(&dialog, plan); });
    // Set before the dialog runs, since the progress and finish handlers compare their argument
    // with it. Once it is cleared, a late result still releases the job and reloads the folder but
    // touches no dialog.
    _rename_dialog = &dialog;
    if (rename_dialog_hook)
        rename_dialog_hook(dialog);
    else
        dialog.exec();
    _rename_dialog = nullptr;
}

void Workspace::_rename_from_dialog(BatchRenameDialog* dialog, const RenamePlan& plan)
{
    // A non-null _rename_control marks a job in progress, so a second request is dropped here
    // until _release_rename_job clears it.
    const RenamePlan changes = rename_changes(plan);
    if (closing || changes.isEmpty() || _rename_control)
        return;
    dialog->set_renaming(int(changes.size()));
    auto control = std::make_shared<BatchJobControl>();
    _rename_control = control;
    _rename_entry = utility_progress_hub().register_job(gettext(RENAME_TITLE), control);
    utility_progress_hub().update(_rename_entry, 0, int(changes.size()));
    // Lives as long as this job: its connections go with it.
    _rename_relay = new QObject(dialog);
    connect(dialog, &BatchRenameDialog::pauseToggled, _rename_relay,
            [this, control](bool paused) { _set_rename_paused(control, paused); });
    connect(dialog, &BatchRenameDialog::stopRequested, _rename_relay,
            [this, dialog, control] { _stop_rename(dialog, control); });
    QStringList paths;
    for (const auto& change : changes)
        paths.append(QDir(current_dir).filePath(change.first));
    FileOperationOptions options;
    // The reload at the end of the job restarts the consumers, so the gate must not do it as well.
    options.restart_consumers = false;
    options.loading_text = gettext("Выполняется переименование");
    // The gate may call back after the dialog is gone. The guard is then null, and the job is
    // released without being submitted.
    QPointer<BatchRenameDialog> guard(dialog);
    _run_after_file_consumers_release(
        paths,
        [this, guard, plan, control]() -> std::optional<Future<QVariant>> {
            if (guard)
                _submit_file_rename(guard, plan, control);
            else
                _release_rename_job();
            // No future is handed to the gate: the outcome comes back through the bridge to
            // _on_rename_finished.
            return std::nullopt;
        },
        options);
}

void Workspace::_set_rename_paused(const std::shared_ptr<BatchJobControl>& control, bool paused)
{
    paused ? control->pause() : control->resume();
    utility_progress_hub().notify_changed();
}

void Workspace::_stop_rename(BatchRenameDialog* dialog, const std::shared_ptr<BatchJobControl>& control)
{
    // Only asks the job to stop. The control and the hub entry stay until the job reports its end,
    // so no new rename can start in between.
    control->stop();
    dialog->set_stopping();
    utility_progress_hub().notify_changed();
}

void Workspace::_submit_file_rename(BatchRenameDialog* dialog, const RenamePlan& plan,
                                    const std::shared_ptr<BatchJobControl>& control)
{
    if (closing)
        return;
    RenameJobInput input;
    input.folder = current_dir;
    input.plan = plan;
    input.cache = cache_ready ? folder_cache : nullptr;
    input.control = control;
    input.cache_root = rename_cache_root;
    const int count = int(rename_changes(plan).size());
    // The callbacks may run after the tab has gone; the lock then fails and nothing is emitted.
    std::weak_ptr<WorkspaceLink> weak = link;
    // Serves as an identity only: the handlers compare it with _rename_dialog and call methods
    // through that pointer, never through this one.
    QObject* target = dialog;
    input.progress = [weak, target, count](int step, int total) {
        if (step % RENAME_PROGRESS_EVERY != 0 && step != total)
            return;
        // Scales the job's steps to the number of renamed files: with 50 files and 200 steps, step
        // 32 gives 32 * 50 / 200 = 8. The 64-bit product cannot overflow, and a total of zero
        // divides by one.
        const int done = std::min(count, int(qint64(step) * count / std::max(1, total)));
        if (const auto strong = weak.lock())
            strong->emit_on_bridge([&](DecodeBridge& bridge) { emit bridge.renameProgress(target, done, count); });
    };
    input.cache_updating = [weak, target] {
        if (const auto strong = weak.lock())
            strong->emit_on_bridge([&](DecodeBridge& bridge) { emit bridge.renameCacheUpdating(target); });
    };
    Future<RenameJobResult> task = pools.rename_executor->submit([input] { return run_batch_rename(input); });
    // The finished future travels whole, so a failure of the job is rethrown where
    // _on_rename_finished asks for the result.
    task.add_done_callback([weak, target, plan](const Future<RenameJobResult>& done) {
        if (const auto strong = weak.lock())
            strong->emit_on_bridge(
                [&](DecodeBridge& bridge) { emit bridge.renameFinished(target, plan_map(plan), task_future(done)); });
    });
}

void Workspace::_on_rename_progress(QObject* dialog, int done, int total)
{
    // The hub entry is updated even when the dialog has closed; the dialog itself only when the
    // message belongs to the one now open.
    if (_rename_entry)
        utility_progress_hub().update(_rename_entry, done, total);
    if (!closing && dialog == _rename_dialog && _rename_dialog)
        _rename_dialog->update_rename_progress(done, total);
}

void Workspace::_on_rename_cache_updating(QObject* dialog)
{
    if (!closing && dialog == _rename_dialog && _rename_dialog)
        _rename_dialog->set_cache_updating();
}

void Workspace::_on_rename_finished(QObject* dialog, const QVariantMap&, const TaskFuture& future)
{
    // Comes before every return and before the reload: while _rename_control is set, folder
    // detection stays quiet and further renames are refused.
    _release_rename_job();
    if (closing)
        return;
    BatchRenameDialog* shown = dialog == _rename_dialog ? _rename_dialog.data() : nullptr;
    RenameJobResult result;
    try {
        result = future.result().value<RenameJobResult>();
    } catch (const std::exception& error) {
        const QString message = dynamic_cast<const RenameError*>(&error)
            ? static_cast<const RenameError&>(error).message()
            : QString::fromUtf8(error.what());
        if (shown)
            shown->rename_failed(gettext("Не удалось переименовать файлы: {error}").replace("{error}", message));
        // Nothing moved, or a journal waits to be settled: a reload settles it and restarts the
        // consumers the gate stopped.
        _reload_after_rename();
        return;
    }
    // The files already have their new names here, so a cache error only warns, and the end is
    // otherwise that of a success.
    if (!result.cache_error.isEmpty()) {
        const QString text = gettext("Файлы переименованы, но кэш не обновлён:") + QLatin1Char('\n') + result.cache_error;
        if (warning_hook)
            warning_hook(gettext(RENAME_TITLE), text);
        else
            QMessageBox::warning(shown ? static_cast<QWidget*>(shown) : this, gettext(RENAME_TITLE), text);
    }
    _reload_after_rename();
    if (shown)
        shown->accept();
}

void Workspace::_reload_after_rename()
{
    // A folder held in _rename_deferred_directory takes precedence over the current one. It is
    // cleared before loading, so the end of a later rename does not return to it.
    const QString directory = _rename_deferred_directory.value_or(current_dir);
    _rename_deferred_directory.reset();
    // Drops the change the watcher may already have noticed; the call after it covers the rename's
    // own traces, which would otherwise ask for another reload.
    if (folder_watch)
        folder_watch->stop_pending_change();
    _suppress_own_folder_refresh();
    load_directory(directory);
}

void Workspace::_release_rename_job()
{
    if (_rename_entry)
        utility_progress_hub().finish(_rename_entry);
    _rename_entry.reset();
    _rename_control.reset();
    // Cuts the pause and stop connections, so a dialog left open after a failure no longer reaches
    // the old control. The relay is the dialog's child; if the dialog deleted it first, the
    // pointer is null and this does nothing.
    delete _rename_relay.data();
}

} // namespace tsm
