/*
 * Drives the error log dialog through its own buttons against a log written into a temporary state
 * folder. The test runs in one sequence: fill two log files, check the text, copy it, clear it,
 * then open a second dialog on the empty state. Buttons are found by their visible Russian labels,
 * so a changed label breaks the test.
 */
#include "shell/ui/error_log_dialog.h"
#include "shell/error_log.h"

#include <QApplication>
#include <QClipboard>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

QPushButton* button(QWidget& dialog, const QString& text)
{
    for (auto* candidate : dialog.findChildren<QPushButton*>())
        if (candidate->text() == text)
            return candidate;
    return nullptr;
}

TEST(ErrorLogDialog, ShowsCopiesAndClearsTheLog)
{
    QTemporaryDir state;
    // Set before the path is first asked for here, so that the log lands in the temporary folder.
    qputenv("XDG_STATE_HOME", state.path().toUtf8());
    tsm::append_to_error_log(tsm::error_log_path(), "Traceback: сбой\n");
    tsm::append_to_error_log(QFileInfo(tsm::error_log_path()).path() + "/errors.previous.log", "old\n");

    tsm::ErrorLogDialog dialog;
    EXPECT_EQ(dialog.objectName(), "errorLogDialog");
    // Only the current log is shown; "old" from the previous one is absent.
    EXPECT_EQ(dialog.shown_text(), "Traceback: сбой\n");
    auto* content = dialog.findChild<QPlainTextEdit*>("errorLogContent");
    ASSERT_NE(content, nullptr);
    EXPECT_TRUE(content->isReadOnly());
    EXPECT_EQ(content->lineWrapMode(), QPlainTextEdit::NoWrap);

    button(dialog, "Копировать")->click();
    EXPECT_EQ(QApplication::clipboard()->text(), "Traceback: сбой\n");

    button(dialog, "Очистить")->click();
    EXPECT_TRUE(dialog.shown_text().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(tsm::error_log_path()));
    // Clearing removes the previous log too, though its text was not displayed.
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(tsm::error_log_path()).path() + "/errors.previous.log"));
    button(dialog, "Очистить")->click(); // nothing left to delete: still fine

    tsm::ErrorLogDialog reopened;
    EXPECT_TRUE(reopened.shown_text().isEmpty());
    button(reopened, "Закрыть")->click();
    EXPECT_EQ(reopened.result(), QDialog::Accepted);
}

} // namespace
