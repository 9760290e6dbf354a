/*
 * Keeps the list of connected accounts as JSON text in one settings value. Nothing is cached:
 * list() parses the text anew on each call, and add, rename and remove read the list, change it
 * and store the whole of it through write(). A text that does not parse reads as no accounts, and
 * write() puts it aside before replacing it. remove() also clears the account's settings group and
 * hands its credentials over for later removal.
 */
#include "yandex/storage_sources.h"

#include "shell/credential_store.h"
#include "shell/settings.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QUuid>
#include <optional>

namespace tsm {

namespace {

const QString DEFAULT_TITLE = QStringLiteral("Яндекс.Диск");

// An absent setting parses as an empty array, while an empty optional means damaged text; write()
// depends on telling the two apart.
std::optional<QJsonArray> parsed_registry(const QSettings& settings)
{
    QJsonParseError error;
    const QJsonDocument document
        = QJsonDocument::fromJson(settings.value(YandexAccounts::SETTINGS_KEY, QStringLiteral("[]")).toString().toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return std::nullopt;
    return document.array();
}

QString normalised_title(const QString& title)
{
    const QString stripped = title.trimmed();
    return stripped.isEmpty() ? DEFAULT_TITLE : stripped;
}

// A JSON string as the registry writes it: non-ASCII characters kept as they are.
QString json_string(const QString& text)
{
    // The text is wrapped in a one-element array, written compactly and stripped of its two
    // brackets, which leaves the quoted and escaped string.
    const QByteArray array = QJsonDocument(QJsonArray { text }).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(array.mid(1, array.size() - 2));
}

} // namespace

YandexAccounts::YandexAccounts(QSettings& settings) : YandexAccounts(settings, CredentialStore::instance()) {}

YandexAccounts::YandexAccounts(QSettings& settings, CredentialStore& credentials)
    : settings_(settings), credentials_(&credentials)
{
}

QList<YandexAccount> YandexAccounts::list() const
{
    QList<YandexAccount> accounts;
    const std::optional<QJsonArray> registry = parsed_registry(settings_);
    if (!registry)
        return accounts;
    for (const QJsonValue& entry : *registry) {
        const QJsonObject account = entry.toObject();
        accounts.append({ account.value(QStringLiteral("id")).toVariant().toString(),
            account.value(QStringLiteral("title")).toVariant().toString() });
    }
    return accounts;
}

bool YandexAccounts::contains(const QString& id) const
{
    const QList<YandexAccount> accounts = list();
    return std::any_of(accounts.cbegin(), accounts.cend(), [&](const YandexAccount& account) { return account.id == id; });
}

bool YandexAccounts::readable() const
{
    return parsed_registry(settings_).has_value();
}

YandexAccount YandexAccounts::add(const QString& title)
{
    const YandexAccount account { QUuid::createUuid().toString(QUuid::Id128), normalised_title(title) };
    QList<YandexAccount> accounts = list();
    accounts.append(account);
    write(accounts);
    return account;
}

void YandexAccounts::rename(const QString& id, const QString& title)
{
    QList<YandexAccount> accounts = list();
    for (YandexAccount& account : accounts) {
        if (account.id == id)
            account.title = normalised_title(title);
    }
    write(accounts);
}

void YandexAccounts::remove(const QString& id)
{
    QList<YandexAccount> accounts = list();
    accounts.removeIf([&](const YandexAccount& account) { return account.id == id; });
    write(accounts);
    // With an empty id the path below would fall back to the parent key, which holds the registry
    // and the groups of the accounts.
    if (id.isEmpty())
        return;
    settings_.remove(QStringLiteral("yandex_disk/accounts/") + id);
    for (const QString& key : credential_keys(id))
        credentials_->remove_later(key);
}

QStringList YandexAccounts::credential_keys(const QString& id)
{
    QStringList keys;
    // These names must match the ones YandexOAuth stores under, or remove() leaves entries behind.
    for (const char* name : { "access_token", "refresh_token", "pkce_verifier" })
        keys << QStringLiteral("yandex_disk/accounts/%1/%2").arg(id, QLatin1String(name));
    return keys;
}

void YandexAccounts::write(const QList<YandexAccount>& accounts)
{
    if (!parsed_registry(settings_))
        keep_damaged_setting_aside(settings_, QString::fromLatin1(SETTINGS_KEY));
    QStringList entries;
    // The two-argument arg() fills both places in one pass, so a title containing %1 or %2 is kept
    // as typed.
    for (const YandexAccount& account : accounts)
        entries << QStringLiteral("{\"id\": %1, \"title\": %2}").arg(json_string(account.id), json_string(account.title));
    settings_.setValue(SETTINGS_KEY, QLatin1Char('[') + entries.join(QStringLiteral(", ")) + QLatin1Char(']'));
}

} // namespace tsm
