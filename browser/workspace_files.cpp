// The tab's file-manager commands: copy, cut and paste through the system clipboard, the one entry
// for dropped and pasted paths, and agreeing the target names of a transfer before it is queued.
// The copying itself belongs to the shared transfer queue. GUI thread only.
#include "browser/folder_tree.h"
#include "browser/photo_grid.h"
#include "browser/sidebar.h"
#include "browser/workspace.h"
#include "files/file_operations.h"
#include "files/quick_transfer_dialog.h"
#include "files/transfer_queue.h"
#include "shell/disk_probe.h"
#include "shell/i18n.h"
#include "shell/settings.h"
#include "shell/ui/hotkeys.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QFileInfo>
#include <QItemSelectionModel>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QScopeGuard>
#include <QSettings>
#include <QStackedWidget>

namespace tsm {

namespace {

// How long the quick transfer waits for its destination folders to answer.
constexpr std::chrono::milliseconds QUICK_TRANSFER_PATIENCE { 400 };

// What Linux file managers put on the clipboard besides the URLs: "copy" or "cut", then the URLs.
constexpr const char* GNOME_COPIED_FILES_MIME = "x-special/gnome-copied-files";

bool clipboard_asks_to_move(const QMimeData& mime)
{
    return mime_requests_move(mime) || mime.data(GNOME_COPIED_FILES_MIME).startsWith("cut");
}

} // namespace

QStringList Workspace::_file_panel_paths() const
{
    QStringList paths;
    if (stack->currentIndex() == 1) {
        // Whether it is still there is asked off the GUI thread by each command.
        if (current_path)
            if (const auto* path = std::get_if<QString>(&*current_path))
                paths.append(*path);
        return paths;
    }
    if (_is_directory_focus_widget(QApplication::focusWidget())) {
        if (cloud_account_id)
            return paths; // cloud tree items travel with the cloud source
        for (const QModelIndex& index : sidebar->dir_tree->selectionModel()->selectedRows(0))
            if (const QString path = sidebar->dir_model->filePath(index); !path.isEmpty())
                paths.append(path);
        return paths;
    }
    for (const MediaValue& media : _selected_paths())
        if (const auto* path = std::get_if<QString>(&media))
            paths.append(*path);
    return paths;
}

QString Workspace::_paste_destination() const
{
    if (!cloud_account_id && _is_directory_focus_widget(QApplication::focusWidget())) {
        // The model's own record answers: the disk may be a share that stopped answering.
        const QModelIndex index = sidebar->dir_tree->currentIndex();
        const QString folder_path = index.isValid() ? sidebar->dir_model->filePath(index) : QString();
        if (!folder_path.isEmpty() && sidebar->dir_model->isDir(index))
            return folder_path;
    }
    return current_dir;
}

void Workspace::_copy_file_selection(bool cut)
{
    if (closing || cloud_account_id)
        return;
    probe_existing_paths(this, _file_panel_paths(), false, [this, cut](const QStringList& existing) {
        if (closing || existing.isEmpty())
            return;
        QMimeData* mime = file_clipboard_payload(existing, cut);
        QByteArray gnome = cut ? "cut" : "copy";
        for (const QUrl& url : mime->urls())
            gnome += '\n' + url.toEncoded();
        mime->setData(GNOME_COPIED_FILES_MIME, gnome);
        QGuiApplication::clipboard()->setMimeData(mime);
    });
}

void Workspace::_paste_file_selection()
{
    if (closing)
        return;
    const QMimeData* mime = QGuiApplication::clipboard()->mimeData();
    if (!mime)
        return;
    if (mime->hasFormat(QLatin1String(YANDEX_CLIPBOARD_MIME))) {
        // A payload whose item names are not plain names is refused before anything downloads.
        const std::optional<CloudClipboard> cloud = read_cloud_clipboard(mime->data(YANDEX_CLIPBOARD_MIME));
        if (!cloud)
            return;
        if (cloud_account_id) {
            if (cloud_operations.paste_to_cloud)
                cloud_operations.paste_to_cloud(cloud->items, cloud->account, cloud->cut);
        } else if (cloud_operations.download_items) {
            cloud_operations.download_items(cloud->items, _paste_destination(), cloud->cut, cloud->account);
        }
        return;
    }
    // The clipboard's paths may lie on a share that stopped answering: which of them exist is asked
    // off the GUI thread, and the paste goes where it was asked when the answer comes.
    const QString destination = _paste_destination();
    const Qt::DropAction action = clipboard_asks_to_move(*mime) ? Qt::MoveAction : Qt::CopyAction;
    with_local_paths_from_mime(this, mime, [this, destination, action](const QStringList& paths) {
        if (!closing && !paths.isEmpty())
            receive_dropped_paths(paths, destination, action);
    });
}

void Workspace::receive_dropped_paths(const QStringList& paths, const std::optional<QString>& destination,
                                      Qt::DropAction action)
{
    if (closing || !transfer_manager)
        return;
    const bool move = action == Qt::MoveAction;
    if (cloud_account_id) {
        if (cloud_operations.upload_paths)
            cloud_operations.upload_paths(paths, move, destination);
        return;
    }
    const QString target = destination.value_or(current_dir);
    // Either folder may lie on a share that stopped answering: the disk is asked off the GUI
    // thread, and a transfer whose answer never comes is never queued.
    probe_disk(
        this, [paths, target] { return QVariant::fromValue(survey_transfer(paths, target)); },
        [this, action](const QVariant& answer) {
            if (closing || !transfer_manager)
                return;
            const TransferSurvey survey = answer.value<TransferSurvey>();
            const bool any = std::any_of(survey.sources.cbegin(), survey.sources.cend(),
                [](const TransferSurvey::Source& source) { return source.exists; });
            if (survey.destination_is_dir && any)
                _enqueue_transfer(survey, action);
        });
}

void Workspace::_enqueue_transfer(const TransferSurvey& survey, Qt::DropAction action)
{
    const bool move = action == Qt::MoveAction;
    const QString& destination = survey.destination;
    const bool auto_rename = settings->value("transfers/auto_rename_conflicts", true).toBool();
    const TransferPlan plan = agree_transfer_targets(
        survey, move, auto_rename,
        [this](const QString& path) { return transfer_manager && transfer_manager->target_reserved(path); },
        [this, move](const QString& source, const QString& target) {
            return _resolve_transfer_conflict(source, target, move);
        });
    if (!plan.entries.isEmpty() && transfer_manager)
        transfer_manager->enqueue(plan.entries, destination, move);
    if (!plan.errors.isEmpty())
        QMessageBox::warning(this, gettext("Файловая операция"),
                             gettext("Не удалось поставить некоторые объекты в очередь:") + QLatin1Char('\n')
                                 + plan.errors.join(QLatin1Char('\n')));
}

ConflictAnswer Workspace::_resolve_transfer_conflict(const QString& source, const QString& target, bool move)
{
    QMessageBox box(QMessageBox::Warning, gettext("Файл уже существует"),
                    gettext("В папке назначения уже есть «{name}».").replace("{name}", QFileInfo(target).fileName()),
                    QMessageBox::NoButton, this);
    box.setObjectName("transferConflictDialog");
    box.setInformativeText((move ? gettext("Что сделать при перемещении «{name}»?")
                                 : gettext("Что сделать при копировании «{name}»?"))
                               .replace("{name}", QFileInfo(source).fileName()));
    QPushButton* skip = box.addButton(gettext("Пропустить"), QMessageBox::ActionRole);
    QPushButton* rename = box.addButton(gettext("Переименовать"), QMessageBox::ActionRole);
    QPushButton* replace = box.addButton(gettext("Заменить"), QMessageBox::DestructiveRole);
    QPushButton* cancel = box.addButton(gettext("Отмена"), QMessageBox::RejectRole);
    box.setDefaultButton(rename);
    box.setEscapeButton(cancel);
    box.exec();
    const QAbstractButton* clicked = box.clickedButton();
    if (clicked == skip)
        return ConflictAnswer::Skip;
    if (clicked == rename)
        return ConflictAnswer::Rename;
    if (clicked == replace)
        return ConflictAnswer::Replace;
    return ConflictAnswer::Cancel;
}

// --- Quick copy and move ---

void Workspace::_remember_quick_transfer_destination(const QString& folder, const QStringList& destinations)
{
    settings->setValue("quick_transfer/recent_destinations", remembered_after_choice(folder, destinations));
}

void Workspace::_quick_transfer_to(const QStringList& sources, const QString& folder, bool move, bool update_recent,
                                   const QStringList& destinations)
{
    if (closing)
        return;
    if (update_recent)
        _remember_quick_transfer_destination(folder, destinations);
    receive_dropped_paths(sources, folder, move ? Qt::MoveAction : Qt::CopyAction);
}

void Workspace::_show_quick_transfer(bool move)
{
    if (closing || cloud_account_id)
        return; // cloud items are downloaded by the cloud source
    // The destination folders are asked off the GUI thread, each with a little patience: one on
    // a share that stopped answering is left out of the list rather than holding the dialog.
    const QStringList remembered = settings_list(*settings, QStringLiteral("quick_transfer/recent_destinations"));
    const QStringList tab_folders = destination_paths_provider ? destination_paths_provider() : QStringList();
    QStringList candidates;
    for (const QString& folder : remembered + tab_folders)
        if (!folder.isEmpty() && !candidates.contains(folder))
            candidates.append(folder);
    probe_disk_with_patience(
        this, candidates, [](const QString& folder) { return QVariant(QFileInfo(folder).isDir()); },
        QUICK_TRANSFER_PATIENCE,
        [this, move, remembered, tab_folders](const QHash<QString, QVariant>& answers) {
            if (closing)
                return;
            const QStringList destinations = quick_transfer_destinations(remembered, tab_folders, current_dir,
                [&answers](const QString& folder) { return answers.value(folder).toBool(); });
            probe_existing_paths(this, _file_panel_paths(), false, [this, move, destinations](const QStringList& sources) {
                if (!closing && !sources.isEmpty())
                    _show_quick_transfer_for(sources, destinations, move);
            });
        });
}

void Workspace::_show_quick_transfer_for(const QStringList& sources, const QStringList& destinations, bool move)
{
    const QString operation = move ? gettext("переместить") : gettext("скопировать");
    const QString action_id = move ? QStringLiteral("quick_move") : QStringLiteral("quick_copy");
    QuickTransferDialog dialog(operation, destinations, hotkey_sequence(*settings, action_id),
        [this, sources, move, destinations](const QString& folder, bool update_recent) {
            _quick_transfer_to(sources, folder, move, update_recent, destinations);
        },
        this);
    // Both keys rest while the dialog is open; each gets its own state back however it ends.
    QList<QPair<QAction*, bool>> restore;
    for (const char* id : { "quick_copy", "quick_move" })
        if (QAction* action = _hotkey_actions.value(QLatin1String(id))) {
            restore.append({ action, action->isEnabled() });
            action->setEnabled(false);
        }
    const auto give_back = qScopeGuard([&restore] {
        for (const auto& [action, enabled] : restore)
            action->setEnabled(enabled);
    });
    dialog.exec();
}

} // namespace tsm
