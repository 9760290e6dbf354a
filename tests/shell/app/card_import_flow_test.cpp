// The main window's memory-card import on fixture cards (folders in a temporary directory): the
// plan behind the busy dialog, one task per card, the messages, and the backup after each card.
#include "shell/app/main_window.h"

#include "browser/workspace.h"
#include "files/card_import_dialog.h"
#include "files/transfer_queue.h"

#include "tests/support/fixtures.h"
#include "tests/support/wait.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

using namespace tsm;

// Upper limit of a single wait. A wait returns as soon as its condition holds, so a large value
// costs time only when a test fails.
constexpr int WAIT_MS = 30000;

// A file that cannot be opened reads as empty, so two missing files would compare equal. Check
// that the names exist before comparing contents.
QByteArray read_all(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Visible import messages, oldest first.
QList<QMessageBox*> messages()
{
    QList<QMessageBox*> found;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()
            && box->objectName() == QLatin1String("cardImportMessage"))
            found.append(box);
    return found;
}

// Waits for one message, returns its title and text and closes it.
QPair<QString, QString> take_message()
{
    // The function returns a value, so it cannot use ASSERT. The placeholder texts make the
    // caller's comparison fail with a readable reason instead.
    if (!QTest::qWaitFor([] { return !messages().isEmpty(); }, WAIT_MS))
        return { QStringLiteral("<none>"), QStringLiteral("<no message>") };
    QMessageBox* box = messages().first();
    // Title and text are copied before the box is closed, so the result does not depend on how
    // long the box lives.
    const QPair<QString, QString> shown { box->windowTitle(), box->text() };
    box->close();
    (void)QTest::qWaitFor([box] { return !messages().contains(box); }, WAIT_MS);
    return shown;
}

// Sorted by name and including hidden files, so a leftover temporary file breaks an exact
// comparison. A missing folder gives an empty list, which lets the waits poll before the folder
// has been created.
QStringList names_in(const QString& folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

// Builds two fixture cards and a main window whose settings and data live in a temporary folder.
// The tests call the window's import methods directly and watch the resulting files, messages and
// queue. The folder is declared before the window, so it is removed after the window is gone.
class CardImportFlow : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        // setPath affects QSettings objects created later, so it has to run before the settings
        // below and before the window.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, root.filePath("config"));
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, root.filePath("config"));
        qputenv("XDG_DATA_HOME", root.filePath("data").toUtf8());
        QDir(root.path()).mkpath("Home");
        // Two cards whose files share names; one file is the same on both.
        test::write_file(path("card1/DCIM/100CANON/IMG_0001.CR3"), "card one, first frame");
        test::write_file(path("card1/DCIM/100CANON/IMG_0002.CR3"), "on both cards");
        // The thumbnail is not a file to import: no test expects it in the destination, and a move
        // leaves it on the card.
        test::write_file(path("card1/DCIM/100CANON/IMG_0001.THM"), "thumbnail");
        test::write_file(path("card2/DCIM/100CANON/IMG_0001.CR3"), "card two, first frame");
        test::write_file(path("card2/DCIM/100CANON/IMG_0002.CR3"), "on both cards");
        QSettings stored(QSettings::NativeFormat, QSettings::UserScope, "tsmaro", "tsmaro");
        stored.setValue("last_directory", path("Home"));
        stored.setValue("restore_workspaces", false);
        // Written out now, because the window reads its settings through another object.
        stored.sync();
        window = std::make_unique<MainWindow>();
        workspace = window->current_workspace();
        ASSERT_NE(workspace, nullptr);
    }

    void TearDown() override
    {
        // Closes whatever message a failed test left open, so that the next test's take_message()
        // does not pick it up.
        for (QMessageBox* box : messages())
            box->close();
        // The window goes while its data folder and the environment variable naming it are still
        // in place.
        window.reset();
        qunsetenv("XDG_DATA_HOME");
    }

    QString path(const QString& relative) const { return QDir(root.path()).filePath(relative); }

    // The common starting point, a copy import without backup, which tests then change. With
    // folder mode "name" and flattening on, card1/DCIM/100CANON/IMG_0001.CR3 ends up as
    // Photos/Shoot/IMG_0001.CR3, without the card's own subfolders.
    CardImportOptions options() const
    {
        CardImportOptions o;
        o.sources = { path("card1"), path("card2") };
        o.destination = path("Photos");
        o.folder_mode = "name";
        o.shoot_name = "Shoot";
        o.flatten = true;
        o.delete_sources = false;
        return o;
    }

    // The queue is idle before a plan has queued anything as well as after the work is done. Waits
    // therefore combine this with the expected files; alone it could succeed at once.
    bool queue_idle() const { return !window->transfer_manager->has_unfinished_work(); }

    QTemporaryDir root;
    std::unique_ptr<MainWindow> window;
    // Belongs to the window and is valid only as long as the window exists.
    Workspace* workspace = nullptr;
};

// The two cards hold four frames but three different contents. The second IMG_0001 differs from
// the first, so it gets the suffix " (2)"; IMG_0002 is identical on both cards and is stored once.
TEST_F(CardImportFlow, TwoCardsImportWithNumberedNamesAndTheBackupMirrorsThem)
{
    CardImportOptions o = options();
    o.backup_enabled = true;
    o.backup_destination = path("Backup");
    // One parallel task per card, side by side even in serial mode.
    int parallel_at_once = 0;
    // Finished tasks leave no trace of having overlapped, so the active parallel tasks are counted
    // at each change and the highest count is kept.
    QObject::connect(window->transfer_manager, &TransferManager::changed, window.get(), [&] {
        int parallel = 0;
        for (const TransferTaskPtr& task : window->transfer_manager->active)
            parallel += task->parallel ? 1 : 0;
        parallel_at_once = std::max(parallel_at_once, parallel);
    });
    window->prepare_card_import(o, workspace);
    // The busy dialog shows while the card-import thread plans.
    QProgressDialog* progress = window->findChild<QProgressDialog*>("cardImportProgress");
    // The dialog may be a child of the window or of the workspace, so both are searched.
    if (!progress)
        progress = workspace->findChild<QProgressDialog*>("cardImportProgress");
    ASSERT_NE(progress, nullptr);
    EXPECT_EQ(progress->labelText(), "Подготавливаю список файлов с карты…");
    // With a minimum and maximum of zero QProgressDialog shows a moving busy bar rather than a
    // percentage, as the number of files is not known yet.
    EXPECT_EQ(progress->maximum(), 0);

    const QString shoot = path("Photos/Shoot");
    const QString backup = path("Backup/Shoot");
    // The list is in sort order: the space in "IMG_0001 (2).CR3" sorts before the dot in
    // "IMG_0001.CR3".
    const QStringList expected { "IMG_0001 (2).CR3", "IMG_0001.CR3", "IMG_0002.CR3" };
    // The backup starts after its card's import, so the queue may look finished in between.
    // Requiring both folders to be complete closes that gap.
    TSM_TRY_VERIFY(names_in(shoot) == expected && names_in(backup) == expected && queue_idle(), WAIT_MS);
    EXPECT_EQ(read_all(shoot + "/IMG_0001.CR3"), "card one, first frame");
    EXPECT_EQ(read_all(shoot + "/IMG_0001 (2).CR3"), "card two, first frame");
    for (const QString& name : expected)
        EXPECT_EQ(read_all(backup + "/" + name), read_all(shoot + "/" + name)) << name.toStdString();
    // Two cards give two parallel tasks, and both must have been active at the same moment.
    EXPECT_EQ(parallel_at_once, 2);
    EXPECT_TRUE(window->card_import_backups.isEmpty());
    EXPECT_TRUE(messages().isEmpty());
    // A copy import leaves the cards as they were.
    EXPECT_TRUE(QFileInfo::exists(path("card2/DCIM/100CANON/IMG_0001.CR3")));

    // A second import of the same cards finds everything in place.
    window->prepare_card_import(o, workspace);
    // The renamed frame counts as present too: card two's IMG_0001 is recognised in "IMG_0001
    // (2).CR3" and is not copied again as a third version.
    const auto again = take_message();
    EXPECT_EQ(again.first, "Импорт с карты памяти");
    EXPECT_EQ(again.second, "Все файлы уже есть в папке назначения.");
}

TEST_F(CardImportFlow, MoveImportEmptiesTheCardsAndTheNextImportFindsNothing)
{
    CardImportOptions o = options();
    o.delete_sources = true;
    window->prepare_card_import(o, workspace);
    TSM_TRY_VERIFY(names_in(path("Photos/Shoot")).size() == 3 && queue_idle(), WAIT_MS);
    // The file already imported from the first card stays on the second one.
    EXPECT_EQ(names_in(path("card2/DCIM/100CANON")), QStringList { "IMG_0002.CR3" });
    // Both frames have been moved off the first card; the thumbnail was never part of the plan.
    EXPECT_EQ(names_in(path("card1/DCIM/100CANON")), QStringList { "IMG_0001.THM" });

    // While this duplicate remains, the card still holds an importable file. Without it just the
    // thumbnail is left, which leads to the message about no files instead of the one about files
    // already in place.
    QFile::remove(path("card2/DCIM/100CANON/IMG_0002.CR3"));
    window->prepare_card_import(o, workspace);
    EXPECT_EQ(take_message().second, "На выбранных картах нет файлов для импорта.");
}

// Three plans that must end in a message: a destination inside a card, a backup folder on a card,
// and a card that is missing. None of them may create the destination or leave work in the queue.
TEST_F(CardImportFlow, FoldersOnACardAndPulledCardsAreRefused)
{
    CardImportOptions inside = options();
    inside.destination = path("card1/imports");
    window->prepare_card_import(inside, workspace);
    const auto refused = take_message();
    EXPECT_EQ(refused.first, "Импорт с карты памяти");
    EXPECT_EQ(refused.second, "Не удалось прочитать карту:\nОсновная папка не может находиться внутри импортируемой карты.");
    // The busy dialog is gone with the plan.
    EXPECT_EQ(window->findChild<QProgressDialog*>("cardImportProgress"), nullptr);
    EXPECT_EQ(workspace->findChild<QProgressDialog*>("cardImportProgress"), nullptr);

    CardImportOptions backup_inside = options();
    backup_inside.backup_enabled = true;
    // The root of the card itself counts as being inside the card, not just its subfolders.
    backup_inside.backup_destination = path("card2");
    window->prepare_card_import(backup_inside, workspace);
    EXPECT_EQ(take_message().second,
              "Не удалось прочитать карту:\nПапка резервной копии не может находиться внутри импортируемой карты.");

    CardImportOptions pulled = options();
    // card3 was never created, so it stands for a card pulled out after it was selected. One
    // missing card refuses the whole import, although the other two are readable.
    pulled.sources.append(path("card3"));
    window->prepare_card_import(pulled, workspace);
    EXPECT_EQ(take_message().second, "Одна из выбранных карт больше недоступна.");
    EXPECT_FALSE(QFileInfo::exists(path("Photos")));
    EXPECT_TRUE(queue_idle());
}

TEST_F(CardImportFlow, CardWhoseImportFailedGetsNoBackup)
{
    auto failed = std::make_shared<TransferTask>();
    failed->identifier = "0123456789abcdef0123456789abcdef";
    failed->status = TransferStatus::Failed;
    // The window looks up the planned backup by the task's identifier, so the key has to match the
    // task passed below. The entry lists the imported file as a source and target pair, then the
    // import folder and the backup folder.
    window->card_import_backups.insert(failed->identifier,
                                       { { { path("card1/DCIM/100CANON/IMG_0001.CR3"), path("Photos/IMG_0001.CR3") } },
                                         path("Photos"), path("Backup"), true });
    // The completion handler is called directly with a made-up task, so the failure needs no real
    // transfer.
    window->transfer_task_finished(failed);
    const auto shown = take_message();
    EXPECT_EQ(shown.first, "Резервная копия");
    EXPECT_EQ(shown.second, "Основной импорт завершился с ошибкой или был отменён; резервная копия не запускалась.");
    EXPECT_TRUE(window->card_import_backups.isEmpty());
    EXPECT_TRUE(queue_idle());
    EXPECT_FALSE(QFileInfo::exists(path("Backup")));
}

// The backup plan compares file contents, so it is made on the card-import thread: when the import
// task's completion handler returns, nothing has been read or queued yet.
TEST_F(CardImportFlow, BackupIsPlannedOffTheGuiThread)
{
    test::write_file(path("Photos/Shoot/IMG_0001.CR3"), "imported");
    // The backup folder already holds another photo under this name. It must survive, so the new
    // backup has to be stored as "IMG_0001 (2).CR3".
    test::write_file(path("Backup/Shoot/IMG_0001.CR3"), "an older backup of another photo");
    auto finished = std::make_shared<TransferTask>();
    finished->identifier = "fedcba9876543210fedcba9876543210";
    finished->status = TransferStatus::Finished;
    window->card_import_backups.insert(
        finished->identifier,
        { { { path("card1/DCIM/100CANON/IMG_0001.CR3"), path("Photos/Shoot/IMG_0001.CR3") } }, path("Photos/Shoot"),
          path("Backup/Shoot"), true });
    window->transfer_task_finished(finished);
    // The entry is taken out as soon as the handler runs, while the queue is still empty because
    // planning goes on elsewhere.
    EXPECT_TRUE(window->card_import_backups.isEmpty());
    EXPECT_TRUE(queue_idle());
    // The queue is idle when this wait begins, so the second file is what shows that the backup
    // really ran.
    TSM_TRY_VERIFY(names_in(path("Backup/Shoot")).size() == 2 && queue_idle(), WAIT_MS);
    EXPECT_EQ(read_all(path("Backup/Shoot/IMG_0001 (2).CR3")), "imported");
    EXPECT_TRUE(messages().isEmpty());
}

TEST_F(CardImportFlow, TabRequestOpensTheDialogAndStartsTheImport)
{
    QSettings stored(QSettings::NativeFormat, QSettings::UserScope, "tsmaro", "tsmaro");
    stored.setValue("card_import/destination", path("Photos"));
    stored.setValue("card_import/delete_sources", false);
    stored.sync();
    // The window exists already and has its own settings object, which must reread the file to see
    // the values stored above.
    window->settings->sync();
    bool answered = false;
    // The request below blocks in the modal dialog, so the answer is scheduled first and runs
    // inside the dialog's event loop. If no dialog appears, answered stays false.
    QTimer::singleShot(0, window.get(), [&] {
        (void)QTest::qWaitFor([] { return qobject_cast<CardImportDialog*>(QApplication::activeModalWidget()) != nullptr; },
                        WAIT_MS);
        auto* dialog = qobject_cast<CardImportDialog*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        answered = true;
        dialog->name_mode->setChecked(true);
        dialog->shoot_name->setText("From the tab");
        dialog->_start();
    });
    emit workspace->cardImportRequested({ { path("card1"), QStringLiteral("EOS_DIGITAL") } });
    EXPECT_TRUE(answered);
    // Two files, because the first card holds two frames and a thumbnail that is not imported.
    TSM_TRY_VERIFY(names_in(path("Photos/From the tab")).size() == 2 && queue_idle(), WAIT_MS);
}

} // namespace
