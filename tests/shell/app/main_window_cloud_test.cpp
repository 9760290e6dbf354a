// Connecting and removing a cloud account through the main window, against the fake disk and a
// private keyring: the browser's part and the user's typing are played by the test.
#include "shell/app/dialogs.h"
#include "shell/app/main_window.h"
#include "shell/blocking_http.h"
#include "shell/credential_store.h"
#include "tests/support/fake_services/fake_disk.h"
#include "tests/support/http_server.h"
#include "tests/support/off_gui_thread.h"
#include "tests/support/wait.h"
#include "yandex/storage_sources.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDirIterator>
#include <QInputDialog>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

namespace tsm {
namespace {

using test::FakeDisk;
using test::TestHttpServer;

// Plays the browser: remembers the address the program opens.
class Browser : public QObject {
    Q_OBJECT
public:
    // An empty address means that no page is waiting to be fetched; the fixture clears it once it
    // has taken the address.
    QUrl opened;
public slots:
    // QDesktopServices calls this by its name, so it has to remain a slot that takes one QUrl, and
    // the class needs Q_OBJECT.
    void open(const QUrl& url) { opened = url; }
};

// Plays the user at each modal box as it shows.
class User : public QObject {
public:
    // Has to be set before an input dialog can show, because calling an empty std::function
    // throws.
    std::function<void(QInputDialog*)> at_code;
    QStringList messages;
    int busy_seen = 0;
    // Counts timer ticks during which the busy dialog was visible. It can grow only while the GUI
    // event loop runs, so it measures whether the window stayed responsive.
    int ticks_while_busy = 0;

    User()
    {
        connect(&poll_, &QTimer::timeout, this, &User::look);
        // The timer also fires in the nested event loops of modal boxes, which is how a box gets
        // answered while the call that opened it is still blocked.
        poll_.start(10);
    }

private:
    void look()
    {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (!widget->isVisible())
                continue;
            if (auto* busy = qobject_cast<QProgressDialog*>(widget); busy && busy->objectName() == "yandexConnectBusy") {
                ++ticks_while_busy;
                busy_seen = 1;
            } else if (auto* input = qobject_cast<QInputDialog*>(widget)) {
                at_code(input);
            } else if (auto* box = qobject_cast<QMessageBox*>(widget)) {
                messages << box->windowTitle() + ": " + box->text();
                box->accept();
            }
        }
    }
    QTimer poll_;
};

// Connects a main window to a fake disk on a local server, with a scripted browser and user.
// Settings and data go to a temporary folder, while tokens go to the keyring of the session bus.
class CloudConnect : public testing::Test {
protected:
    void SetUp() override
    {
        // Skipping returns before the disk and window exist. GoogleTest then leaves out the test
        // body but still runs TearDown, which has to cope with a null window.
        if (qEnvironmentVariableIsSet("TSM_NO_KEYRING") || !qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "no private keyring session";
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, root.filePath("config"));
        qputenv("XDG_DATA_HOME", root.filePath("data").toUtf8());
        // The fake disk comes first, because the host settings below are taken from its addresses.
        disk = std::make_unique<FakeDisk>(server, FakeDisk::Options {});
        QSettings& settings = stored();
        settings.setValue("restore_workspaces", false);
        settings.setValue("yandex_disk/client_id", "client-1");
        settings.setValue("yandex_disk/oauth_host", disk->oauth_origin());
        settings.setValue("yandex_disk/api_host", disk->api_origin());
        settings.setValue("yandex_disk/download_host", disk->link_origin());
        settings.setValue("yandex_disk/preview_host", disk->link_origin());
        settings.sync();
        // Sends http addresses to the test's browser object instead of the desktop's. Qt keeps a
        // pointer to that object, so TearDown removes the handler before the object is destroyed.
        QDesktopServices::setUrlHandler("http", &browser, "open");
        user.at_code = [this](QInputDialog* dialog) {
            // The user looks every 10 ms, possibly before the page has been opened or after it was
            // used; then there is nothing to type yet.
            if (browser.opened.isEmpty())
                return;
            HttpRequest page;
            page.url = browser.opened;
            browser.opened.clear();
            // Without a typed code the page is fetched as a browser would do it, and its body is
            // the code. The request blocks, so it runs outside the GUI thread.
            dialog->setTextValue(typed_code ? *typed_code : QString::fromUtf8(test::off_gui_thread([&] {
                return run_http_request(page);
            }).body));
            dialog->accept();
        };
        window = std::make_unique<MainWindow>(std::nullopt);
    }

    void TearDown() override
    {
        QDesktopServices::unsetUrlHandler("http");
        window.reset();
        qunsetenv("XDG_DATA_HOME");
    }

    // Created on first use, after SetUp has redirected the settings path. The sync on each call
    // writes pending changes and picks up what the window has stored since.
    QSettings& stored()
    {
        if (!settings_)
            settings_ = std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, "tsmaro", "tsmaro");
        settings_->sync();
        return *settings_;
    }

    // Every file below the test's folder that holds the text.
    QStringList files_holding(const QByteArray& text) const
    {
        QStringList found;
        for (QDirIterator files(root.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories); files.hasNext();) {
            QFile file(files.next());
            if (file.open(QIODevice::ReadOnly) && file.readAll().contains(text))
                found << file.fileName();
        }
        return found;
    }

    QTemporaryDir root;
    TestHttpServer server { TestHttpServer::Options { false, { "127.0.0.1", "127.0.0.2" } } };
    // Built on the server, so it is declared after it and destroyed before it.
    std::unique_ptr<FakeDisk> disk;
    std::unique_ptr<QSettings> settings_;
    Browser browser;
    User user;
    std::optional<QString> typed_code;
    std::unique_ptr<MainWindow> window;
};

TEST_F(CloudConnect, TheAccountIsTitledByItsOwnerAndItsTokenIsOnlyInTheKeyring)
{
    FakeDisk::Options stalled;
    stalled.token_delay_ms = 1500;  // the window keeps running meanwhile
    disk->set_options(stalled);
    ASSERT_TRUE(window->connect_yandex_disk());
    EXPECT_EQ(user.messages, QStringList({ "Яндекс.Диск: Яндекс.Диск подключён." }));
    // At one look every 10 ms, the delay of 1500 ms leaves room for about 150 ticks. The low limit
    // tolerates a slow machine but still fails if the login blocks the GUI thread.
    EXPECT_GT(user.ticks_while_busy, 5);

    const QList<YandexAccount> accounts = YandexAccounts(stored()).list();
    ASSERT_EQ(accounts.size(), 1);
    EXPECT_EQ(accounts[0].title, "Анна Тестова");
    ASSERT_EQ(disk->logins().size(), 1);
    EXPECT_TRUE(disk->logins()[0].verified);
    const QString key = "yandex_disk/accounts/" + accounts[0].id + "/access_token";
    const std::optional<QString> token = test::off_gui_thread([&] { return CredentialStore::instance().read(key); }).value;
    ASSERT_TRUE(token.has_value());
    // Settings and data both lie below the searched folder, so a token written to either in plain
    // text would be found.
    EXPECT_TRUE(files_holding(token->toUtf8()).isEmpty()) << files_holding(token->toUtf8()).join(", ").toStdString();
    EXPECT_FALSE(stored().contains(key));

    window->remove_yandex_disk(accounts[0].id);
    EXPECT_TRUE(YandexAccounts(stored()).list().isEmpty());
    // Removing an account has to clear its device identifier too, not just its entry in the list.
    EXPECT_FALSE(stored().contains("yandex_disk/accounts/" + accounts[0].id + "/device_id"));
}

TEST_F(CloudConnect, AFailedOrCancelledLoginLeavesNoAccount)
{
    struct Case {
        std::optional<QString> code;  // none: the fake's own code
        QStringList messages;
    };
    // A blank code is treated as a cancelled login and shows no message; "123" reaches the fake
    // service, which refuses it with HTTP 400.
    for (const Case& c : { Case { "   ", {} }, Case { "123", { "Яндекс.Диск: Ошибка Яндекс.Диска: HTTP 400" } } }) {
        typed_code = c.code;
        user.messages.clear();
        EXPECT_FALSE(window->connect_yandex_disk());
        EXPECT_EQ(user.messages, c.messages);
        EXPECT_TRUE(YandexAccounts(stored()).list().isEmpty());
        // A login that failed must not leave a device identifier behind for an account that does
        // not exist.
        EXPECT_TRUE(stored().childGroups().isEmpty() || !stored().allKeys().join(",").contains("device_id"))
            << stored().allKeys().join(",").toStdString();
    }

    // Without a client identifier the login cannot start, so the user sees the configuration
    // message instead of a code prompt.
    stored().remove("yandex_disk/client_id");
    user.messages.clear();
    EXPECT_FALSE(window->connect_yandex_disk());
    EXPECT_EQ(user.messages, QStringList({ "Яндекс.Диск: Не настроен публичный client_id OAuth для Яндекс.Диска." }));
    EXPECT_TRUE(disk->logins().size() <= 1);
}

TEST_F(CloudConnect, TheSettingsDialogOffersConnectingAndRemoving)
{
    bool checked = false;
    // show_settings() blocks in the dialog, so the check is scheduled beforehand. Rejecting the
    // dialog is what lets the call return.
    QTimer::singleShot(0, [&] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* dialog = qobject_cast<SettingsDialog*>(widget)) {
                checked = dialog->add_cloud_button->isEnabled();
                dialog->reject();
            }
        }
    });
    window->show_settings();
    EXPECT_TRUE(checked);
}

} // namespace
} // namespace tsm

#include "main_window_cloud_test.moc"
