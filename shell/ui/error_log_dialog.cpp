/*
 * Shows the error log in a read-only view that is filled once, during construction. The buttons
 * connect that view to the rest: clearing empties the stored log and the view together, while
 * copying takes its text from the view and does not read the log again. Errors logged while the
 * dialog is open therefore appear in neither the view nor the copy.
 */
#include "shell/ui/error_log_dialog.h"

#include "shell/error_log.h"
#include "shell/i18n.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace tsm {

namespace {

// The Russian text doubles as the gettext lookup key. Object names may repeat, as they do for the
// clear and copy buttons, so a lookup by name cannot tell those two apart.
QPushButton* make_button(const char* text, const char* object_name, QWidget* parent)
{
    auto* button = new QPushButton(gettext(text), parent);
    button->setObjectName(QString::fromLatin1(object_name));
    return button;
}

} // namespace

ErrorLogDialog::ErrorLogDialog(QWidget* parent) : QDialog(parent), content_(new QPlainTextEdit(this))
{
    setObjectName(QStringLiteral("errorLogDialog"));
    setWindowTitle(gettext("Лог ошибок"));
    setModal(true);
    resize(820, 560);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 22, 24, 18);
    layout->setSpacing(10);

    auto* title = new QLabel(gettext("Лог ошибок"), this);
    title->setObjectName(QStringLiteral("settingsDialogTitle"));
    layout->addWidget(title);

    auto* hint = new QLabel(
        gettext("Необработанные ошибки приложения и фоновых потоков. Лог остаётся только на этом компьютере."),
        this);
    hint->setObjectName(QStringLiteral("settingsHint"));
    hint->setWordWrap(true);
    layout->addWidget(hint);

    content_->setObjectName(QStringLiteral("errorLogContent"));
    content_->setReadOnly(true);
    // Long log lines stay on one row and scroll sideways, which keeps the line structure of the
    // log visible.
    content_->setLineWrapMode(QPlainTextEdit::NoWrap);
    content_->setPlainText(read_error_log());
    layout->addWidget(content_, 1);

    auto* buttons = new QHBoxLayout();
    auto* clear = make_button("Очистить", "settingsSecondaryButton", this);
    auto* copy = make_button("Копировать", "settingsSecondaryButton", this);
    auto* close = make_button("Закрыть", "settingsPrimaryButton", this);
    buttons->addWidget(clear);
    // The stretch keeps the clear button at the far side, apart from copy and close.
    buttons->addStretch(1);
    buttons->addWidget(copy);
    buttons->addWidget(close);
    layout->addLayout(buttons);

    connect(clear, &QPushButton::clicked, this, &ErrorLogDialog::clear_log);
    connect(copy, &QPushButton::clicked, this, &ErrorLogDialog::copy_log);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
}

// Reads the view, so the result is empty after clear_log.
QString ErrorLogDialog::shown_text() const
{
    return content_->toPlainText();
}

void ErrorLogDialog::clear_log()
{
    clear_error_log();
    content_->clear();
}

void ErrorLogDialog::copy_log()
{
    QApplication::clipboard()->setText(content_->toPlainText());
}

} // namespace tsm
