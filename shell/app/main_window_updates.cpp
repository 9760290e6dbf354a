// The main window's update check: the request on the update pool, the answer on the GUI thread.
#include "shell/app/main_window.h"

#include "shell/executor.h"
#include "shell/i18n.h"
#include "shell/updater.h"
#include "shell/version.h"

#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>

namespace tsm {

namespace {

// A check started from the settings dialog answers while that dialog is modal: a box parented to
// the main window would be blocked by it, so the box belongs to the modal dialog when there is one.
QWidget* box_parent(QWidget* window)
{
    QWidget* modal = QApplication::activeModalWidget();
    return modal ? modal : window;
}

void show_box(QWidget* window, QMessageBox::Icon icon, const char* object_name, const QString& text)
{
    auto* box = new QMessageBox(icon, gettext("Обновления"), text, QMessageBox::Ok, box_parent(window));
    box->setObjectName(QString::fromLatin1(object_name));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

} // namespace

void MainWindow::check_for_updates(bool interactive)
{
    if (update_check_running_ || closing_)
        return;
    update_check_running_ = true;
    const QString current = app_version();
    const QString url = update_url(*settings);
    Future<QJsonObject> answer;
    try {
        answer = update_executor_->submit([current, url] { return fetch_release_info(current, url); });
    } catch (const ExecutorShutdownError&) {
        update_check_running_ = false;
        return;
    }
    answer.add_done_callback(this, [this, interactive, current](const Future<QJsonObject>& done) {
        update_check_running_ = false;
        if (closing_)
            return;
        UpdateOffer offer;
        try {
            offer = update_offer(done.result(), current);
        } catch (...) {
            // Network and server failures never reach the user unless the user asked.
            if (interactive)
                show_box(this, QMessageBox::Warning, "updateFailed",
                         gettext("Не удалось проверить обновления. Проверьте подключение к интернету и повторите "
                                 "попытку позже."));
            return;
        }
        if (offer.newer)
            show_update_offer(offer);
        else if (interactive)
            show_box(this, QMessageBox::Information, "updateCurrent",
                     gettext("У вас установлена актуальная версия Tesmaro."));
    });
}

void MainWindow::show_update_offer(const UpdateOffer& offer)
{
    auto* box = new QMessageBox(box_parent(this));
    box->setObjectName(QStringLiteral("updateAvailable"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(QMessageBox::Information);
    box->setWindowTitle(gettext("Доступно обновление"));
    box->setTextFormat(Qt::RichText);
    box->setText(gettext("Доступна Tesmaro {version}").replace(QStringLiteral("{version}"), offer.version.toHtmlEscaped()));
    box->setInformativeText(offer.notes_html.isEmpty()
                                ? gettext("Откройте страницу загрузки, чтобы узнать об изменениях.")
                                : offer.notes_html);
    QPushButton* open = box->addButton(gettext("Открыть страницу загрузки"), QMessageBox::AcceptRole);
    QPushButton* later = box->addButton(gettext("Позже"), QMessageBox::RejectRole);
    // The style sheet's min-width becomes the buttons' minimum, and the message box sizes itself
    // from minimums: a long label would be cut, so its own width is the minimum.
    for (QPushButton* button : {open, later}) {
        button->ensurePolished();
        button->setMinimumWidth(std::max(button->minimumWidth(), button->sizeHint().width()));
    }
    const QUrl page = offer.download_page;
    connect(box, &QMessageBox::buttonClicked, this, [open, page](QAbstractButton* clicked) {
        // download_page() gives only https addresses.
        if (clicked == open && page.scheme() == QStringLiteral("https"))
            QDesktopServices::openUrl(page);
    });
    box->open();
}

} // namespace tsm
