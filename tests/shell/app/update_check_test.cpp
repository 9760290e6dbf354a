/*
 * Runs the main window's update check against a local HTTP server and inspects the message boxes
 * and web addresses that result. The fixture points settings and data at a temporary folder and
 * stores the server's address before it builds the window. A test then sets the server's answer,
 * runs a check by hand or as an automatic one, and looks for a visible box by its object name.
 * Addresses the program opens land in a recorder instead of a browser.
 */
#include "shell/app/main_window.h"

#include "shell/ui/theme.h"

#include "shell/updater.h"
#include "shell/version.h"
#include "tests/support/http_server.h"
#include "tests/support/wait.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

// Stands in for the browser: records what the program asks the desktop to open.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
    // QDesktopServices calls its handler by name through the meta-object system, so the method has
    // to be invokable.
    Q_INVOKABLE void open(const QUrl& url) { opened.append(url); }
};

namespace {

using tsm::test::LocalHttpServer;

// A message box is a window of its own even when it has a parent, so it is found among the
// top-level widgets. Hidden boxes are passed over, and null means no visible box has that name.
QMessageBox* shown_box(const QString& object_name)
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (box && box->isVisible() && box->objectName() == object_name)
            return box;
    }
    return nullptr;
}

// Ignores object names, so that a test for silence also catches a box of an unexpected kind.
bool any_box_shown()
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (qobject_cast<QMessageBox*>(widget) && widget->isVisible())
            return true;
    }
    return false;
}

class UpdateCheck : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        // Must come before the first QSettings below, otherwise the test would read and write the
        // user's real settings.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, root.filePath("config"));
        qputenv("XDG_DATA_HOME", root.filePath("data").toUtf8());
        QSettings stored(QSettings::NativeFormat, QSettings::UserScope, "tsmaro", "tsmaro");
        stored.setValue("updates/url", server.url("/tsmaro/api/version/"));
        // The tests count requests and look at the first one, so the window should not begin with
        // a check of its own.
        stored.setValue("updates/auto_check", false);
        stored.setValue("restore_workspaces", false);
        stored.setValue("last_directory", root.path());
        stored.sync();
        QDesktopServices::setUrlHandler("https", &recorder, "open");
        // Plain http is recorded too, so a test would notice if such an address were opened.
        QDesktopServices::setUrlHandler("http", &recorder, "open");
        // Built last, when settings, environment and handlers are in place.
        window = std::make_unique<tsm::MainWindow>();
    }

    void TearDown() override
    {
        // Handlers belong to the whole process and would otherwise outlast the recorder they point
        // to.
        QDesktopServices::unsetUrlHandler("https");
        QDesktopServices::unsetUrlHandler("http");
        // Boxes left open by a test would be found by the next one. The list is a copy, so closing
        // widgets does not disturb the loop.
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (qobject_cast<QMessageBox*>(widget))
                widget->close();
        }
        window.reset();
        // One test sets an application-wide style sheet; clearing it keeps it out of the tests
        // that follow.
        qApp->setStyleSheet(QString());
        qunsetenv("XDG_DATA_HOME");
    }

    void answer_latest(const QString& version, const QString& landing, const QJsonArray& releases = {})
    {
        const QJsonObject body{{"latest", QJsonObject{{"version", version}, {"landing_url", landing}}},
                               {"releases", releases}};
        server.set_answer({200, QJsonDocument(body).toJson()});
    }

    // Runs a check and waits until its answer has been handled.
    void check(bool interactive)
    {
        window->check_for_updates(interactive);
        // Proves that the check has really started; otherwise the wait below would succeed at
        // once. A failed assertion here ends only this helper, not the test that called it.
        ASSERT_TRUE(window->update_check_running());
        TSM_TRY_VERIFY(!window->update_check_running(), 10000);
        // Lets events still queued after the check run, so that a box they bring up is visible to
        // the caller.
        QApplication::processEvents();
    }

    QTemporaryDir root;
    LocalHttpServer server;
    UrlRecorder recorder;
    std::unique_ptr<tsm::MainWindow> window;
};

TEST_F(UpdateCheck, NewerVersionShowsOnlyTheNewerNotesAndOpensTheHttpsPage)
{
    const QString current = tsm::app_version();
    // Three releases surround the running version: newer, equal and older. Only the newer one may
    // appear in the notes, and its script element must be gone.
    answer_latest("v99.0", "https://example.org/download",
                  QJsonArray{QJsonObject{{"version", "99.0"}, {"changelog", "<p>Ninety-nine</p><script>x()</script>"}},
                             QJsonObject{{"version", current}, {"changelog", "<p>Running one</p>"}},
                             QJsonObject{{"version", "0.1"}, {"changelog", "<p>Ancient</p>"}}});
    // Set before the box appears, so that the button widths below are measured under the program's
    // own style.
    qApp->setStyleSheet(tsm::application_style_sheet());
    check(false);
    QMessageBox* box = shown_box("updateAvailable");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle(), "Доступно обновление");
    EXPECT_EQ(box->text(), "Доступна Tesmaro v99.0");
    EXPECT_EQ(box->informativeText(), "<h4>Версия 99.0</h4><p>Ninety-nine</p>");
    const auto request = server.requests().first();
    // The request tells the server which version is running, as the last part of its query.
    EXPECT_TRUE(request.target.endsWith("current=" + current.toUtf8())) << request.target.toStdString();

    QAbstractButton* open = nullptr;
    for (QAbstractButton* button : box->buttons()) {
        if (button->text() == "Открыть страницу загрузки")
            open = button;
    }
    ASSERT_NE(open, nullptr);
    // A button narrower than its caption would cut the text off.
    for (QAbstractButton* button : box->buttons())
        EXPECT_GE(button->width(), button->fontMetrics().horizontalAdvance(button->text())) << button->text().toStdString();
    open->click();
    TSM_TRY_COMPARE(recorder.opened, QList<QUrl>{QUrl("https://example.org/download")}, 5000);
}

TEST_F(UpdateCheck, PlainHttpDownloadAddressIsNeverOpened)
{
    // No releases are given, so the box has no notes and shows its fallback sentence.
    answer_latest("99.0", "http://example.org/download");
    check(true);
    QMessageBox* box = shown_box("updateAvailable");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->informativeText(), "Откройте страницу загрузки, чтобы узнать об изменениях.");
    for (QAbstractButton* button : box->buttons()) {
        if (button->text() == "Открыть страницу загрузки")
            button->click();
    }
    TSM_TRY_VERIFY(!recorder.opened.isEmpty(), 5000);
    // The button still works, but leads to the built-in page instead of the address the server
    // sent.
    EXPECT_EQ(recorder.opened, QList<QUrl>{QUrl(tsm::DEFAULT_DOWNLOAD_PAGE)});
}

TEST_F(UpdateCheck, FailureWarnsOnlyWhenAskedByHand)
{
    server.set_answer({500, "{}"});
    check(false);
    // The absence of a box cannot be polled for, so the test gives a late one 100 ms to appear.
    QTest::qWait(100);
    EXPECT_FALSE(any_box_shown());

    check(true);
    QMessageBox* box = shown_box("updateFailed");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle(), "Обновления");
    EXPECT_EQ(box->text(), "Не удалось проверить обновления. Проверьте подключение к интернету и повторите "
                           "попытку позже.");
}

TEST_F(UpdateCheck, AnAnswerToTheModalSettingsDialogBelongsToIt)
{
    // A box owned by the main window would be blocked by the modal dialog and never take a click.
    server.set_answer({500, "{}"});
    // Lives on the stack and so is destroyed before TearDown deletes the main window, its parent.
    QDialog dialog(window.get());
    dialog.setWindowModality(Qt::ApplicationModal);
    dialog.show();
    check(true);
    QMessageBox* box = shown_box("updateFailed");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->parentWidget(), &dialog);
    box->close();
}

TEST_F(UpdateCheck, CurrentVersionIsReportedOnlyWhenAskedByHand)
{
    // The server offers exactly the running version, so there is nothing newer to announce.
    answer_latest(tsm::app_version(), "https://example.org/download");
    check(false);
    QTest::qWait(100);
    EXPECT_FALSE(any_box_shown());
    check(true);
    QMessageBox* box = shown_box("updateCurrent");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), "У вас установлена актуальная версия Tesmaro.");
}

TEST_F(UpdateCheck, ARequestWhileOneRunsIsDropped)
{
    server.set_answer({200, "{\"latest\": {\"version\": \"0.1\"}}", "application/json", 400});
    window->check_for_updates(false);
    // If this call had replaced the first, version 0.1 would have led to a visible answer, since a
    // check by hand reports its outcome.
    window->check_for_updates(true);
    TSM_TRY_VERIFY(!window->update_check_running(), 10000);
    QApplication::processEvents();
    EXPECT_EQ(server.requests().size(), 1);
    EXPECT_FALSE(any_box_shown());  // the kept check was the automatic one
}

} // namespace

#include "update_check_test.moc"
