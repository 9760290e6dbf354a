// The main window's cloud-account operations: connecting a Yandex Disk account, removing one, and
// what the tabs let go of afterwards. The registry lives in the window's settings; tokens only in
// the credential store.
#include "shell/app/main_window.h"

#include "browser/workspace.h"
#include "shell/credential_store.h"
#include "shell/executor.h"
#include "shell/i18n.h"
#include "shell/settings.h"
#include "yandex/storage_sources.h"
#include "yandex/yandex_clients.h"

#include <QDesktopServices>
#include <QEventLoop>
#include <QInputDialog>
#include <QMessageBox>
#include <QProgressDialog>
#include <QStackedWidget>

namespace tsm {

namespace {

struct Outcome {
    QString value;
    QString error;  // the sentence to show; empty on success
};

// Runs blocking work on the pool while a modal busy dialog keeps the window painting and its
// input closed; the GUI thread never waits on the network or the keyring.
Outcome behind_busy_dialog(QWidget* parent, ThreadPoolExecutor& pool, std::function<QString()> work)
{
    Future<QString> future = pool.submit(std::move(work));
    QProgressDialog busy(gettext("Подключение к Яндекс.Диску…"), QString(), 0, 0, parent);
    busy.setObjectName(QStringLiteral("yandexConnectBusy"));
    busy.setWindowTitle(gettext("Яндекс.Диск"));
    busy.setWindowModality(Qt::ApplicationModal);
    busy.setCancelButton(nullptr);
    busy.setAutoClose(false);
    busy.setAutoReset(false);
    busy.setMinimumDuration(0);
    QEventLoop loop;
    future.add_done_callback(&busy, [&loop](const Future<QString>&) { loop.quit(); });
    busy.show();
    if (!future.done())
        loop.exec();
    busy.hide();
    try {
        return { future.result(), {} };
    } catch (const YandexDiskError& error) {
        return { {}, error.message() };
    } catch (const std::exception& error) {
        return { {}, QString::fromUtf8(error.what()) };
    }
}

// The owner's name from the disk information: display name, else login.
QString owner_title(const QJsonObject& info)
{
    const QJsonObject user = info.value(QStringLiteral("user")).toObject();
    for (const char* field : { "display_name", "login" }) {
        const QString value = user.value(QLatin1String(field)).toString().trimmed();
        if (!value.isEmpty())
            return value;
    }
    return {};
}

} // namespace

bool MainWindow::connect_yandex_disk()
{
    if (settings->value(QStringLiteral("yandex_disk/client_id")).toString().isEmpty()) {
        QMessageBox::warning(this, gettext("Яндекс.Диск"), gettext("Не настроен публичный client_id OAuth для Яндекс.Диска."));
        return false;
    }
    YandexAccounts accounts(*settings);
    const YandexAccount account = accounts.add(QStringLiteral("Яндекс.Диск"));
    const std::shared_ptr<YandexOAuth> oauth
        = configured_yandex_oauth([] { return application_settings(); }, account.id, CredentialStore::instance());
    const auto give_up = [&](const QString& error) {
        accounts.remove(account.id);
        if (!error.isEmpty())
            QMessageBox::warning(this, gettext("Яндекс.Диск"), error);
        return false;
    };

    // Storing the verifier asks the keyring, which may wait on an unlock prompt.
    const Outcome address = behind_busy_dialog(this, *cloud_connect_executor_, [oauth] { return oauth->authorization_url(); });
    if (!address.error.isEmpty())
        return give_up(address.error);
    QDesktopServices::openUrl(QUrl(address.value));

    bool accepted = false;
    const QString code = QInputDialog::getText(this, gettext("Вход в Яндекс.Диск"),
        gettext("Введите код, показанный Яндексом в браузере:"), QLineEdit::Normal, QString(), &accepted);
    if (!accepted || code.trimmed().isEmpty())
        return give_up({});

    const Outcome owner = behind_busy_dialog(this, *cloud_connect_executor_, [oauth, code] {
        oauth->complete(code);
        return owner_title(YandexDiskClient(oauth).disk_info());
    });
    if (!owner.error.isEmpty())
        return give_up(owner.error);
    accounts.rename(account.id, owner.value);
    refresh_yandex_workspaces();
    QMessageBox::information(this, gettext("Яндекс.Диск"), gettext("Яндекс.Диск подключён."));
    return true;
}

void MainWindow::remove_yandex_disk(const QString& account_id)
{
    YandexAccounts(*settings).remove(account_id);
    refresh_yandex_workspaces();
}

void MainWindow::refresh_yandex_workspaces()
{
    for (int index = 0; index < workspace_stack->count(); ++index) {
        auto* workspace = qobject_cast<Workspace*>(workspace_stack->widget(index));
        if (workspace && workspace->cloud_account_id)
            workspace->cloud_clients->drop(*workspace->cloud_account_id);
    }
}

} // namespace tsm
