#pragma once

#include "yandex/yandex_disk.h"

#include <QHash>
#include <QString>
#include <memory>
#include <mutex>

class QSettings;

// Where the disk client's configuration comes from: the public client identifier and redirect
// address in the settings (seeded once from the developer file), and a tab's cache of one client
// per account.
namespace tsm {

// "Не настроен публичный client_id OAuth для Яндекс.Диска."
QString missing_client_id_message();

// At every start: when "yandex_disk/client_id" is empty, the developer file "ya_auth.txt" of the
// folder, when it names a client identifier, gives it and the redirect address (the provider's
// page when the file names none). Nothing is said when the file is missing or unusable.
void seed_yandex_oauth_settings(QSettings& settings, const QString& application_directory);

// The OAuth state of an account over the configured client; YandexDiskError when no client
// identifier is configured.
std::shared_ptr<YandexOAuth> configured_yandex_oauth(
    const SettingsOpener& settings, const QString& account_id, CredentialStore& credentials);

// A tab's REST clients, one per account, made on first use. A dropped client lives on in the jobs
// and pool tasks that hold it; the next request makes a new one.
// Thread contract: safe from any thread (transfer threads ask for clients too).
class YandexClientCache {
public:
    explicit YandexClientCache(SettingsOpener settings);
    YandexClientCache(SettingsOpener settings, CredentialStore& credentials);

    std::shared_ptr<YandexDiskClient> client(const QString& account_id);
    void drop(const QString& account_id);
    bool holds(const QString& account_id) const;

private:
    SettingsOpener settings_;
    CredentialStore& credentials_;
    mutable std::mutex lock_;
    QHash<QString, std::shared_ptr<YandexDiskClient>> clients_;
};

} // namespace tsm
