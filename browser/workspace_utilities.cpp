// The tab's utilities popup, the launchers of the batch tools, and the tab side of batch resize
// and JPEG shrink: which files take part, their jobs in a pool, the results and the summary.
#include "browser/folder_scan.h"
#include "browser/grid_page.h"
#include "browser/folder_watch.h"
#include "browser/workspace.h"
#include "editor/inpaint_dialog.h"
#include "files/batch_image_dialogs.h"
#include "files/batch_image_jobs.h"
#include "files/batch_image_workers.h"
#include "files/batch_jobs.h"
#include "retouch/retouch_dialog.h"
#include "shell/disk_probe.h"
#include "shell/i18n.h"
#include "shell/ui/theme.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <memory>

namespace tsm {

namespace {

// Builds the utilities popup and starts the tool the user picks, then takes the two pool jobs from
// file list to summary. Both pool tools take the same route: the paths are gathered on the GUI
// thread, disk work that may hang goes through probe_disk, and the dialog's startRequested leads
// to a PoolBatchJob. Each result of the job goes into a shared accumulator, and its finished
// signal turns that accumulator into the dialog's closing text. The dialogs run inside exec()
// while these answers arrive, so the state of the tab can change between steps and closing is
// checked again where an answer goes back to the tab.
constexpr int UTILITIES_HINT_WIDTH = 270;

// Keeps only the entries that hold a path and drops the other kinds of media, so the result can be
// shorter than the selection, or empty.
QStringList selected_files(const QList<MediaValue>& selection)
{
    QStringList paths;
    for (const MediaValue& media : selection)
        if (const QString* path = std::get_if<QString>(&media))
            paths.append(*path);
    return paths;
}

// The entries of the list that are selected, in the list's order.
QStringList selected_among(const QStringList& list, const QStringList& selection)
{
    // The set is for lookup only; the order comes from walking the list. With list [a, b, c] and
    // selection [c, a] the result is [a, c].
    const QSet<QString> chosen(selection.cbegin(), selection.cend());
    QStringList selected;
    for (const QString& path : list)
        if (chosen.contains(path))
            selected.append(path);
    return selected;
}

// The current photo when listed, else the first selected entry that is listed, else the first.
QString starting_photo(const QStringList& photos, const std::optional<MediaValue>& current,
                       const QStringList& selection, bool first_selected_only)
{
    // A current value that is not a path, or a path missing from photos, falls through to the
    // selection.
    if (current)
        if (const QString* path = std::get_if<QString>(&*current); path && photos.contains(*path))
            return *path;
    for (const QString& path : selection) {
        if (photos.contains(path))
            return path;
        // Ends the search after one entry even if it is not listed. With photos [a, b] and
        // selection [x, b] the flag gives a, while without it the loop goes on and gives b.
        if (first_selected_only)
            break;
    }
    // Needs a non-empty list, as first() on an empty one is undefined. Both callers return early
    // when they have no photos.
    return photos.first();
}

ExistingTargetAnswer ask_existing_target(QWidget* parent, const QString& name)
{
    QMessageBox box(QMessageBox::Question, gettext("Файл уже существует"),
                    gettext("В папке экспорта уже есть «{name}».").replace("{name}", name), QMessageBox::NoButton, parent);
    box.setObjectName("resizeTargetExistsQuestion");
    QPushButton* overwrite = box.addButton(gettext("Перезаписать"), QMessageBox::AcceptRole);
    QPushButton* overwrite_all = box.addButton(gettext("Перезаписать все"), QMessageBox::YesRole);
    QPushButton* rename = box.addButton(gettext("Переименовать"), QMessageBox::ActionRole);
    QPushButton* cancel = box.addButton(gettext("Отмена"), QMessageBox::RejectRole);
    // Escape and the window's close button count as a press of Cancel, so dismissing the question
    // never overwrites a file.
    box.setEscapeButton(cancel);
    box.exec();
    if (box.clickedButton() == overwrite)
        return ExistingTargetAnswer::Overwrite;
    if (box.clickedButton() == overwrite_all)
        return ExistingTargetAnswer::OverwriteAll;
    if (box.clickedButton() == rename)
        return ExistingTargetAnswer::Rename;
    // Anything other than the three buttons above ends here, which makes Cancel the default
    // answer.
    return ExistingTargetAnswer::Cancel;
}

// The job's control follows the dialog's pause and stop.
void wire_controls(BatchImageDialog* dialog, PoolBatchJob* job)
{
    // Both callers make these connections before job->start(), so a signal sent early in the run
    // still reaches its receiver.
    QObject::connect(dialog, &BatchImageDialog::pauseToggled, job, &PoolBatchJob::set_paused);
    QObject::connect(dialog, &BatchImageDialog::stopRequested, job, &PoolBatchJob::stop);
    QObject::connect(job, &PoolBatchJob::progress, dialog, &BatchImageDialog::update_progress);
}

} // namespace

void Workspace::_connect_utility_controls()
{
    if (utilities_button)
        connect(utilities_button, &QToolButton::clicked, this, &Workspace::_show_utilities_menu);
}

void Workspace::_show_utilities_menu()
{
    if (closing || !utilities_button)
        return;
    QMenu menu(this);
    QVBoxLayout* layout = toolbar_popup(menu, gettext("Утилиты"));
    QWidget* content = layout->parentWidget();
    auto* hint = new QLabel(gettext("Инструменты для пакетной работы с файлами."), content);
    hint->setObjectName("toolbarPopupHint");
    hint->setWordWrap(true);
    hint->setFixedWidth(UTILITIES_HINT_WIDTH);
    layout->addWidget(hint);
    // Each row holds a caption, an icon name and the member function to run. The loop below builds
    // the button and its wiring from the row alone, so a new tool needs only a new row.
    const std::pair<QString, std::pair<QString, void (Workspace::*)()>> tools[] = {
        { gettext("Групповое переименование"), { "edit", &Workspace::_show_batch_rename_dialog } },
        { gettext("Групповой резайс"), { "expand", &Workspace::_show_batch_resize_dialog } },
        { gettext("Уменьшить JPG"), { "download", &Workspace::_show_shrink_jpeg_dialog } },
        { gettext("Пакетная ретушь"), { "magic", &Workspace::_show_batch_retouch_dialog } },
        { gettext("Пакетный редактор"), { "eraser", &Workspace::_show_inpaint_dialog } },
    };
    for (const auto& [caption, tool] : tools) {
        auto* button = new QPushButton(fomantic_icon(tool.first, 16, "#ededed"), caption, content);
        button->setObjectName("toolbarPopupUtilityButton");
        button->setIconSize(QSize(16, 16));
        // The menu is captured by reference although it is a local: exec() below keeps this
        // function, and so the menu, alive while its buttons can be clicked. The member pointer is
        // copied, because the call happens later than the click.
        connect(button, &QPushButton::clicked, &menu, [this, &menu, action = tool.second] {
            menu.close();
            // On the next turn, so the popup is gone before the tool's modal window opens.
            QTimer::singleShot(0, this, [this, action] {
                // Checked again because the tab may have started to close between the click and
                // this turn of the event loop.
                if (!closing)
                    (this->*action)();
            });
        });
        layout->addWidget(button);
    }
    finish_toolbar_popup(menu, layout);
    // Opens under the button's lower left corner and blocks until the popup closes. The menu is
    // destroyed when this function returns.
    menu.exec(utilities_button->mapToGlobal(utilities_button->rect().bottomLeft()));
}

// ---- launchers of the tools of other subsystems ----

// Batch rename: workspace_rename.cpp.

void Workspace::_show_inpaint_dialog()
{
    if (cloud_account_id)
        return;
    // Compared with the lower-cased suffix, so "PNG" matches too. Only the name is looked at,
    // without touching the disk.
    static const QStringList raster_suffixes { "png", "tif", "tiff", "webp", "jpg", "jpeg" };
    QStringList photos;
    for (const QString& path : view.view_paths)
        if (raster_suffixes.contains(QFileInfo(path).suffix().toLower()))
            photos.append(path);
    if (photos.isEmpty()) {
        QMessageBox::information(this, gettext("Пакетный редактор"),
                                 gettext("В текущем списке нет подходящих растровых фотографий."));
        return;
    }
    auto* dialog = new InpaintDialog(photos, starting_photo(photos, current_path, selected_files(_selected_paths()), false),
                                     *settings, this);
    // The dialog deletes itself once it is closed, so the pointer must not be used after exec()
    // returns.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->showMaximized();
    dialog->exec();
}

void Workspace::_show_batch_retouch_dialog()
{
    const QStringList photos = _batch_photo_paths();
    if (photos.isEmpty()) {
        QMessageBox::information(this, gettext("Пакетная ретушь"), gettext("В текущем списке нет фотографий."));
        return;
    }
    // The whole selection goes to the dialog, while the starting photo is chosen from
    // first_selected alone.
    const QStringList selection = selected_files(_selected_paths());
    // Only the first selected entry counts here (a folder there means: the first photo).
    QStringList first_selected;
    if (const QList<MediaValue> selected = _selected_paths(); !selected.isEmpty()) {
        const QString* first = std::get_if<QString>(&selected.first());
        first_selected.append(first ? *first : QString());
    }
    BatchRetouchDialog dialog(photos, starting_photo(photos, current_path, first_selected, true), *settings, selection,
                              this);
    dialog.showMaximized();
    dialog.exec();
}

// Filters the paths of the current view, so the result keeps the view's order and leaves out what
// the view does not list. The scan's own record tells files from folders. Retouch and resize both
// start from this list.
QStringList Workspace::_batch_photo_paths() const
{
    QStringList photos;
    for (const QString& path : view.view_paths)
        if (folder.scan.is_file(path) && is_supported_image(MediaValue(path)))
            photos.append(path);
    return photos;
}

// ---- JPEG shrink ----

void Workspace::_show_shrink_jpeg_dialog()
{
    // A click while a listing is still under way is ignored, so one slow folder cannot lead to
    // several dialogs.
    if (closing || _shrink_listing)
        return;
    // Listed off the GUI thread: the folder may lie on a share that stopped answering.
    _shrink_listing = true;
    // A copy, because the worker must not read the tab's state from another thread, and because
    // the answer is later compared with the folder that is open by then.
    const QString folder_path = current_dir;
    probe_disk(
        this,
        [folder_path]() -> QVariant {
            // An exception must not leave the worker, so its text is returned in place of the
            // list. The type of the QVariant tells the two apart: a QString is an error, a string
            // list is the files.
            try {
                return QVariant(folder_jpeg_paths(folder_path));
            } catch (const std::exception& error) {
                return QVariant(QString::fromLocal8Bit(error.what()));
            }
        },
        [this, folder_path](const QVariant& answer) {
            // Cleared before the early returns below; otherwise an answer that is dropped would
            // block the tool for as long as the tab lives.
            _shrink_listing = false;
            // If the user moved to another folder meanwhile, the answer is dropped without a
            // message.
            if (closing || folder_path != current_dir)
                return;
            if (answer.typeId() == QMetaType::QString) {
                QMessageBox::information(this, gettext("Уменьшить JPG"),
                                         gettext("Не удалось прочитать папку: {error}").replace("{error}", answer.toString()));
                return;
            }
            const QStringList files = answer.toStringList();
            if (files.isEmpty()) {
                QMessageBox::information(this, gettext("Уменьшить JPG"), gettext("В текущей папке нет JPG-файлов."));
                return;
            }
            // The selection is read when the listing arrives, not at the click, and is fixed
            // before the dialog opens. Selected entries that are not among the listed JPEG files
            // are not counted.
            const QStringList selected = selected_among(files, selected_files(_selected_paths()));
            ShrinkJpegDialog dialog(current_dir, int(files.size()), *settings, int(selected.size()), this);
            // The lists are captured by value and the dialog by reference, which holds because
            // exec() below keeps it alive while it can emit the signal.
            connect(&dialog, &ShrinkJpegDialog::startRequested, this,
                    [this, &dialog, files, selected](const QVariantMap& options) {
                        _start_shrink_jpeg(&dialog, options.value("selected_only").toBool() ? selected : files, options);
                    });
            dialog.exec();
        });
}

void Workspace::_start_shrink_jpeg(BatchImageDialog* dialog, const QStringList& paths, const QVariantMap& options)
{
    dialog->set_running(int(paths.size()));
    QVariantList jobs;
    for (const QString& path : paths)
        jobs.append(RecompressJob { path, options.value("quality").toInt(), options.value("keep_exif").toBool() }.to_variant());
    // Shared ownership, because this function returns right after start() while the two handlers
    // below go on filling and reading the totals.
    auto totals = std::make_shared<ShrinkTotals>();
    auto* job = new PoolBatchJob(RECOMPRESS_JPEG_TASK, jobs, gettext(SHRINK_LABEL), batch_worker_count(), dialog);
    connect(job, &PoolBatchJob::itemFinished, dialog, [totals](const QVariant& result) { collect_shrink_result(*totals, result); });
    connect(job, &PoolBatchJob::finished, dialog, [this, dialog, totals](bool whole) {
        _finish_shrink_jpeg(dialog, *totals, whole);
    });
    wire_controls(dialog, job);
    job->start();
}

void Workspace::_finish_shrink_jpeg(BatchImageDialog* dialog, const ShrinkTotals& totals, bool whole)
{
    // When the tab is closing the reload is skipped, but the dialog still gets its summary. The
    // reload does not depend on whole, since a run that was stopped may already have changed some
    // files.
    if (!closing) {
        // Dropped before the reload, so that the changes made by the job do not cause a second
        // one.
        if (folder_watch)
            folder_watch->stop_pending_change();
        load_directory(current_dir);
    }
    dialog->set_finished(shrink_summary(totals, whole));
}

// ---- batch resize ----

void Workspace::_show_batch_resize_dialog()
{
    const QStringList photos = _batch_photo_paths();
    if (photos.isEmpty()) {
        QMessageBox::information(this, gettext("Групповой резайс"), gettext("В текущем списке нет фотографий."));
        return;
    }
    // Taken from photos, so selected folders and unsupported files count neither in the dialog nor
    // in the job.
    const QStringList selected = selected_among(photos, selected_files(_selected_paths()));
    BatchResizeDialog dialog(current_dir, *settings, int(photos.size()), int(selected.size()), this);
    connect(&dialog, &BatchResizeDialog::startRequested, this, [this, &dialog, photos, selected](const QVariantMap& options) {
        _start_batch_resize(&dialog, options.value("selected_only").toBool() ? selected : photos, options);
    });
    dialog.exec();
}

void Workspace::_start_batch_resize(BatchImageDialog* dialog, const QStringList& paths, const QVariantMap& options)
{
    const QString output_dir = options.value("output_dir").toString();
    // The folder is made and listed off the GUI thread: it may lie on a share that stopped
    // answering. The dialog holds its inputs meanwhile; closing it drops the answer.
    dialog->set_waiting(true);
    // The dialog is the context here, not the tab, and the worker gets its own copy of the folder
    // path.
    probe_disk(
        dialog, [output_dir] { return QVariant::fromValue(prepare_resize_output(output_dir)); },
        [this, dialog, paths, options, output_dir](const QVariant& answer) {
            // Comes before the check and the run, so that every early return in _run_batch_resize
            // leaves the dialog's inputs usable again.
            dialog->set_waiting(false);
            if (!closing)
                _run_batch_resize(dialog, paths, options, output_dir, answer.value<ResizeOutput>());
        });
}

void Workspace::_run_batch_resize(BatchImageDialog* dialog, const QStringList& paths, const QVariantMap& options,
                                  const QString& output_dir, const ResizeOutput& output)
{
    if (output.error) {
        dialog->status->setText(gettext("Не удалось создать папку: {error}").replace("{error}", *output.error));
        return;
    }
    std::optional<QList<QPair<QString, QString>>> targets;
    try {
        // All the names are settled before the first job is made, so the questions about existing
        // files come up front and not in the middle of the export. The keys of the existing files
        // come from the earlier listing, which spares the GUI thread another disk read.
        targets = resolve_resize_targets(paths, output_dir, output.existing_keys,
                                         [dialog](const QString& name) { return ask_existing_target(dialog, name); });
    } catch (const NoFreeNameError& error) {
        dialog->status->setText(QString::fromStdString(error.what()));
        return;
    }
    // No targets means there is nothing to run: the dialog stays open, without a message.
    if (!targets)
        return;
    dialog->set_running(int(targets->size()));
    QVariantList jobs;
    for (const auto& [source, target] : *targets) {
        ResizeExportJob job;
        job.source = source;
        job.output = target;
        job.max_side = options.value("max_side").toInt();
        job.sharpen = options.value("sharpen").toBool();
        job.sharpen_amount = options.value("sharpen_amount").toInt();
        job.unsharp = options.value("unsharp").toBool();
        job.unsharp_radius = options.value("unsharp_radius").toDouble();
        job.unsharp_amount = options.value("unsharp_amount").toInt();
        job.unsharp_threshold = options.value("unsharp_threshold").toInt();
        job.keep_exif = options.value("keep_exif").toBool();
        // The details are keyed by file name, not by path. A photo without details gives a default
        // value, which toInt() turns into 0.
        const int orientation = photo_details.value(QFileInfo(source).fileName()).value("orientation").toInt();
        // Only the EXIF range 1 to 8 is passed on: 6 stays 6, while 0 or 9 becomes 1, the upright
        // position.
        job.orientation = orientation >= 1 && orientation <= 8 ? orientation : 1;
        jobs.append(job.to_variant());
    }
    // Outlives this function, for the same reason as the totals of the shrink job.
    auto errors = std::make_shared<QStringList>();
    auto* job = new PoolBatchJob(RESIZE_EXPORT_TASK, jobs, gettext(RESIZE_LABEL), batch_worker_count(), dialog);
    connect(job, &PoolBatchJob::itemFinished, dialog, [errors](const QVariant& result) { collect_resize_result(*errors, result); });
    connect(job, &PoolBatchJob::finished, dialog, [dialog, errors](bool whole) {
        // With a summary to show the dialog stays open on it; without one it closes by itself.
        if (const std::optional<QString> summary = resize_summary(*errors, whole))
            dialog->set_finished(*summary);
        else
            dialog->accept();
    });
    wire_controls(dialog, job);
    job->start();
}

} // namespace tsm
