// The main window's memory-card import: dialog, plan on the card-import thread, one transfer task
// per card, and the backup of each card once its task finished without errors. The GUI thread only
// polls the plans; every file read (scans, content comparisons, backup plans) runs on the
// card-import thread.
#include "shell/app/main_window.h"

#include "files/card_import_dialog.h"
#include "files/transfer_queue.h"
#include "shell/executor.h"
#include "shell/i18n.h"

#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>

#include <algorithm>

namespace tsm {

namespace {

// A backup plan whose targets another task took meanwhile is made again, a few times at most;
// after that the queue itself refuses to write over anything.
constexpr int BACKUP_PLAN_ATTEMPTS = 3;

// Opens the box without a nested event loop: open() returns at once, so the caller runs on while
// the message is still showing. WA_DeleteOnClose frees the box when it is dismissed, which is why
// nobody keeps the pointer.
void show_message(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text)
{
    auto* box = new QMessageBox(icon, title, text, QMessageBox::Ok, parent);
    box->setObjectName(QStringLiteral("cardImportMessage"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

QString import_title()
{
    return gettext("Импорт с карты памяти");
}

} // namespace

// Collects the options and hands them to prepare_card_import. exec() runs a nested event loop, so
// the window can begin to close while the dialog is up; closing_ is therefore asked once before it
// and again after it.
void MainWindow::show_card_import(const QList<QPair<QString, QString>>& cards, QWidget* parent)
{
    if (closing_)
        return;
    // Turns null if the asking tab's widget is destroyed during exec(); the import then carries on
    // with the main window as its parent.
    QPointer<QWidget> owner(parent);
    CardImportDialog dialog(cards, settings.get(), parent ? parent : this);
    if (dialog.exec() != QDialog::Accepted || !dialog.options || closing_)
        return;
    prepare_card_import(*dialog.options, owner ? owner.data() : this);
}

// Starts the plan and returns without waiting for it. The callback at the end takes the busy
// dialog down and passes the plan to enqueue_card_import.
void MainWindow::prepare_card_import(const CardImportOptions& options, QWidget* parent)
{
    QPointer<QWidget> owner(parent ? parent : this);
    if (options.sources.isEmpty()) {
        show_message(owner, QMessageBox::Warning, import_title(), gettext("Одна из выбранных карт больше недоступна."));
        return;
    }
    // Whether the cards are still there is asked on the card-import thread too: a pulled card's
    // mount may keep a stat waiting.
    const QStringList reserved = transfer_manager->reserved_targets();
    const QStringList roots = options.sources;
    Future<CardImportPlan> plan;
    try {
        // The lambda holds copies because it runs after this function may have returned. The
        // reserved targets were read beforehand on the GUI thread, so the worker sees a fixed list
        // and leaves the transfer manager alone.
        plan = card_import_executor_->submit(
            [roots, options, reserved] { return build_card_import_plan(roots, options, reserved); });
    } catch (const ExecutorShutdownError&) {
        // A pool that has shut down takes no more work. Returning here is silent and leaves
        // nothing to undo, since the busy dialog is created only after a successful submit.
        return;
    }

    auto* progress = new QProgressDialog(owner);
    progress->setObjectName(QStringLiteral("cardImportProgress"));
    progress->setWindowTitle(import_title());
    progress->setLabelText(gettext("Подготавливаю список файлов с карты…"));
    progress->setCancelButton(nullptr);
    // Minimum and maximum both 0 make the bar a plain busy indicator: the number of files isn't
    // known until the plan is ready.
    progress->setRange(0, 0);
    progress->setWindowModality(Qt::WindowModal);
    progress->setAutoClose(false);
    progress->setAutoReset(false);
    progress->setMinimumDuration(0);
    progress->show();

    // The busy dialog is a child of owner and goes away with it, so both are held through QPointer
    // and tested before use.
    plan.add_done_callback(this, [this, progress = QPointer<QProgressDialog>(progress), options,
                                  owner](const Future<CardImportPlan>& done) {
        // Comes before the closing_ test and before any message, so that each way out of the
        // callback has already removed the modal dialog.
        if (progress) {
            progress->close();
            progress->deleteLater();
        }
        if (closing_)
            return;
        QWidget* parent = owner ? owner.data() : this;
        CardImportPlan result;
        try {
            // result() rethrows here whatever the plan threw on the card-import thread. The text
            // of CardUnavailableError is shown alone; the other errors get a heading line in
            // front.
            result = done.result();
        } catch (const CardUnavailableError& error) {
            show_message(parent, QMessageBox::Warning, import_title(), error.message());
            return;
        } catch (const CardImportError& error) {
            show_message(parent, QMessageBox::Warning, import_title(),
                         gettext("Не удалось прочитать карту:") + QLatin1Char('\n') + error.message());
            return;
        } catch (const std::exception& error) {
            show_message(parent, QMessageBox::Warning, import_title(),
                         gettext("Не удалось прочитать карту:") + QLatin1Char('\n') + QString::fromUtf8(error.what()));
            return;
        }
        enqueue_card_import(result, options, parent);
    });
}

void MainWindow::enqueue_card_import(const CardImportPlan& plan, const CardImportOptions& options, QWidget* parent)
{
    QWidget* owner = parent ? parent : this;
    if (plan.scan.files.isEmpty()) {
        show_message(owner, QMessageBox::Information, import_title(),
                     gettext("На выбранных картах нет файлов для импорта."));
        return;
    }
    // Differs from the case above: the scan found files, but none is left to copy, for example 120
    // scanned and 0 entries.
    if (plan.entries.isEmpty()) {
        show_message(owner, QMessageBox::Information, import_title(), gettext("Все файлы уже есть в папке назначения."));
        return;
    }
    const QStringList roots = plan.scan.source_roots.isEmpty() ? QStringList { plan.scan.root } : plan.scan.source_roots;
    int enqueued = 0;
    // One batch per card gives each card its own task and identifier, so a failed card doesn't
    // hold back the backup of another.
    for (const QList<TransferEntry>& batch : split_entries_by_card(plan.entries, roots)) {
        const std::optional<QString> identifier
            = transfer_manager->enqueue(batch, plan.destination, options.delete_sources, true);
        if (!identifier)
            continue;
        ++enqueued;
        // Keeps this card's own batch under its task identifier, the key by which
        // continue_card_import_backup finds it again.
        if (options.backup_enabled)
            card_import_backups.insert(*identifier,
                                       { batch, plan.destination, plan.backup_destination, options.flatten });
    }
    // Reported only when no batch was accepted. With two cards and one refused, enqueued is 1 and
    // no message appears.
    if (enqueued == 0)
        show_message(owner, QMessageBox::Warning, import_title(), gettext("Не удалось поставить импорт в очередь."));
}

// Accepts any task; one without a waiting backup is ignored.
void MainWindow::continue_card_import_backup(const TransferTaskPtr& task)
{
    if (!task)
        return;
    const auto waiting = card_import_backups.constFind(task->identifier);
    if (waiting == card_import_backups.constEnd())
        return;
    // Copied first, because erasing the entry ends the life of the value it refers to. The entry
    // goes before the status is looked at, so a failed import drops its backup as well.
    const CardImportBackup backup = waiting.value();
    card_import_backups.erase(waiting);
    if (closing_)
        return;
    if (task->status != TransferStatus::Finished) {
        show_message(this, QMessageBox::Warning, gettext("Резервная копия"),
                     gettext("Основной импорт завершился с ошибкой или был отменён; резервная копия не запускалась."));
        return;
    }
    plan_card_import_backup(backup, 1);
}

void MainWindow::plan_card_import_backup(const CardImportBackup& backup, int attempt)
{
    // The plan compares file contents: it runs on the card-import thread against a snapshot of the
    // queue's targets, never on the GUI thread.
    const QStringList reserved = transfer_manager->reserved_targets();
    Future<QList<TransferEntry>> plan;
    try {
        plan = card_import_executor_->submit([backup, reserved] {
            QSet<QString> taken;
            // Both the reserved targets and the paths asked about pass through card_path_key, so
            // they are compared in the same form.
            for (const QString& target : reserved)
                taken.insert(card_path_key(target));
            return build_backup_entries(backup.entries, backup.import_root, backup.backup_root, backup.flatten,
                                        [taken](const QString& path) { return taken.contains(card_path_key(path)); });
        });
    } catch (const ExecutorShutdownError&) {
        return;
    }
    plan.add_done_callback(this, [this, backup, attempt](const Future<QList<TransferEntry>>& done) {
        if (closing_)
            return;
        QList<TransferEntry> entries;
        try {
            entries = done.result();
        } catch (const CardImportError& error) {
            show_message(this, QMessageBox::Warning, gettext("Резервная копия"),
                         gettext("Не удалось подготовить резервную копию:") + QLatin1Char('\n') + error.message());
            return;
        } catch (const std::exception& error) {
            show_message(this, QMessageBox::Warning, gettext("Резервная копия"),
                         gettext("Не удалось подготовить резервную копию:") + QLatin1Char('\n')
                             + QString::fromUtf8(error.what()));
            return;
        }
        // The plan worked from a snapshot, and other tasks may have reserved targets since. The
        // live queue is asked again before anything is enqueued.
        const bool stale = std::any_of(entries.cbegin(), entries.cend(), [this](const TransferEntry& entry) {
            return transfer_manager->target_reserved(entry.target);
        });
        // Attempts count from 1: a stale plan is remade after attempts 1 and 2, while the third
        // goes to the queue as it is.
        if (stale && attempt < BACKUP_PLAN_ATTEMPTS)
            return plan_card_import_backup(backup, attempt + 1);
        // An empty plan ends quietly. The false stands where the import passes delete_sources, so
        // the backup doesn't ask for its sources to be deleted.
        if (!entries.isEmpty())
            transfer_manager->enqueue(entries, backup.backup_root, false);
    });
}

} // namespace tsm
