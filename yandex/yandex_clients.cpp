/*
 * Builds account clients from the settings: the seeding step fills in the client identifier,
 * configured_yandex_oauth reads it back to build an account's OAuth state, and YandexClientCache
 * wraps that state in one client per account. Seeding has to come before the first client is asked
 * for, or that request throws unless an identifier is already stored.
 */
#include "yandex/yandex_clients.h"

#include "shell/credential_store.h"

#include <QDir>
#include <QSettings>

namespace tsm {

QString missing_client_id_message()
{
    return QStringLiteral("Не настроен публичный client_id OAuth для Яндекс.Диска.");
}

void seed_yandex_oauth_settings(QSettings& settings, const QString& application_directory)
{
    if (!settings.value(QStringLiteral("yandex_disk/client_id")).toString().isEmpty())
        return;
    YandexOAuthConfig config;
    try {
        config = YandexOAuthConfig::from_local_file(QDir(application_directory).filePath(QStringLiteral("ya_auth.txt")));
    } catch (const YandexDiskError&) {
        // An unusable file leaves both settings untouched, so the next start tries again.
        return;
    }
    if (config.redirect_uri.isEmpty())
        config.redirect_uri = YandexHosts::from_settings(settings).verification_code_url();
    settings.setValue(QStringLiteral("yandex_disk/client_id"), config.client_id);
    settings.setValue(QStringLiteral("yandex_disk/redirect_uri"), config.redirect_uri);
}

std::shared_ptr<YandexOAuth> configured_yandex_oauth(
    const SettingsOpener& settings, const QString& account_id, CredentialStore& credentials)
{
    const std::unique_ptr<QSettings> store = settings();
    const QString client_id = store->value(QStringLiteral("yandex_disk/client_id")).toString();
    if (client_id.isEmpty())
        throw YandexDiskError(missing_client_id_message());
    const YandexOAuthConfig config { client_id, store->value(QStringLiteral("yandex_disk/redirect_uri")).toString() };
    // The opener itself is passed on, so the OAuth object opens a store of its own and does not
    // depend on the one here, which closes on return.
    return std::make_shared<YandexOAuth>(settings, config, account_id, YandexHosts::from_settings(*store), credentials);
}

YandexClientCache::YandexClientCache(SettingsOpener settings)
    : YandexClientCache(std::move(settings), CredentialStore::instance())
{
}

YandexClientCache::YandexClientCache(SettingsOpener settings, CredentialStore& credentials)
    : settings_(std::move(settings)), credentials_(credentials)
{
}

std::shared_ptr<YandexDiskClient> YandexClientCache::client(const QString& account_id)
{
    // The lock is held while the client is made, so two threads asking for one account get the
    // same object; if making it throws, nothing is cached.
    std::lock_guard guard(lock_);
    if (const auto found = clients_.constFind(account_id); found != clients_.constEnd())
        return *found;
    auto made = std::make_shared<YandexDiskClient>(configured_yandex_oauth(settings_, account_id, credentials_));
    clients_.insert(account_id, made);
    return made;
}

void YandexClientCache::drop(const QString& account_id)
{
    std::lock_guard guard(lock_);
    clients_.remove(account_id);
}

bool YandexClientCache::holds(const QString& account_id) const
{
    std::lock_guard guard(lock_);
    return clients_.contains(account_id);
}

} // namespace tsm
