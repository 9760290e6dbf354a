#pragma once

#include <QList>
#include <QString>

class QSettings;

// The registry of connected Yandex Disk accounts: "yandex_disk/accounts", a JSON list of
// {"id", "title"} in the order they were added. Every reader of the registry goes through here.
//
// Thread contract: GUI thread (the removal of credentials runs in the background).
namespace tsm {

class CredentialStore;

struct YandexAccount {
    QString id;     // 32 lower-case hexadecimal digits, never changes
    QString title;  // the owner's name once connected
    bool operator==(const YandexAccount&) const = default;
};

class YandexAccounts {
public:
    static constexpr const char* SETTINGS_KEY = "yandex_disk/accounts";

    explicit YandexAccounts(QSettings& settings);
    YandexAccounts(QSettings& settings, CredentialStore& credentials);

    // A registry text that does not parse lists no accounts.
    QList<YandexAccount> list() const;
    bool contains(const QString& id) const;
    // False while the registry's text does not parse.
    bool readable() const;
    // A blank title becomes "Яндекс.Диск".
    YandexAccount add(const QString& title);
    void rename(const QString& id, const QString& title);
    // Drops the account, its settings group and its credential entries; the Disk is untouched.
    void remove(const QString& id);

    // The account's credential entries (access and refresh token, pending verifier).
    static QStringList credential_keys(const QString& id);

private:
    // A damaged text is kept aside as "<key>.damaged" before it is written over.
    void write(const QList<YandexAccount>& accounts);

    QSettings& settings_;
    CredentialStore* credentials_;
};

} // namespace tsm
