// The account registry: its text, its damaged form, and what a removal takes with it.
#include "yandex/storage_sources.h"

#include "tests/support/fixtures.h"
#include "yandex/yandex_clients.h"

#include "shell/credential_store.h"
#include "tests/support/off_gui_thread.h"
#include "tests/support/wait.h"

#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace tsm {
namespace {

// The order of the members matters: accounts works on settings and store, so both are built before
// it and destroyed after it, and the folder outlasts the INI file's object.
class Registry : public testing::Test {
protected:
    QTemporaryDir dir;
    QSettings settings { dir.filePath("tsmaro.ini"), QSettings::IniFormat };
    CredentialStore store { QStringLiteral("tsmaro-test") };
    YandexAccounts accounts { settings, store };
};

TEST_F(Registry, AccountsKeepTheirOrderAndTheRegistryItsText)
{
    EXPECT_TRUE(accounts.list().isEmpty());
    const YandexAccount first = accounts.add("  Work  ");
    // A title of nothing but spaces is replaced by the default name.
    const YandexAccount second = accounts.add("   ");
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(first.id).hasMatch()) << first.id.toStdString();
    EXPECT_NE(first.id, second.id);
    EXPECT_EQ(second.title, "Яндекс.Диск");
    accounts.rename(first.id, "Анна");
    // An identifier that is not in the registry changes nothing and adds no account.
    accounts.rename("unknown", "Nobody");
    EXPECT_EQ(accounts.list(), QList<YandexAccount>({ { first.id, "Анна" }, { second.id, "Яндекс.Диск" } }));
    // The stored text is compared character by character, including the spaces after colons and
    // commas and the unescaped Cyrillic letters, so a different JSON writer would fail here.
    EXPECT_EQ(settings.value("yandex_disk/accounts").toString(),
        QString(R"([{"id": "%1", "title": "Анна"}, {"id": "%2", "title": "Яндекс.Диск"}])").arg(first.id, second.id));
}

TEST_F(Registry, ADamagedRegistryListsNothingAndIsKeptAsideBeforeTheNextChange)
{
    // Cut off after the comma: the first entry is whole, but the array never closes, so nothing of
    // it is listed.
    const QString damaged = R"([{"id": "0123456789abcdef0123456789abcdef", "title": "Old"},)";
    settings.setValue("yandex_disk/accounts", damaged);
    EXPECT_TRUE(accounts.list().isEmpty());
    // Adding rewrites the registry, so the unreadable text has to be copied to its own key first
    // or it would be lost.
    const YandexAccount added = accounts.add("New");
    EXPECT_EQ(accounts.list(), QList<YandexAccount>({ added }));
    EXPECT_EQ(settings.value("yandex_disk/accounts.damaged").toString(), damaged);
    accounts.remove(added.id);
    // Removing the last account leaves an empty array, and the copy put aside outlives this later
    // change.
    EXPECT_EQ(settings.value("yandex_disk/accounts").toString(), "[]");
    EXPECT_EQ(settings.value("yandex_disk/accounts.damaged").toString(), damaged);
}

TEST_F(Registry, RemovingTakesTheSettingsGroupAndTheCredentials)
{
    if (qEnvironmentVariableIsSet("TSM_NO_KEYRING") || !qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "no private keyring session";
    const YandexAccount kept = accounts.add("Kept");
    const YandexAccount gone = accounts.add("Gone");
    // Both accounts get the same settings and credentials, so the checks below can tell a removal
    // of one from a removal of everything.
    for (const YandexAccount& account : { kept, gone }) {
        settings.setValue("yandex_disk/accounts/" + account.id + "/device_id", "d");
        // The store is used away from the GUI thread; an empty string from write() means success.
        for (const QString& key : YandexAccounts::credential_keys(account.id))
            ASSERT_EQ(test::off_gui_thread([&] { return store.write(key, "secret"); }), "");
    }
    accounts.remove(gone.id);  // on the GUI thread: the store is told in the background
    EXPECT_EQ(accounts.list(), QList<YandexAccount>({ kept }));
    EXPECT_FALSE(settings.contains("yandex_disk/accounts/" + gone.id + "/device_id"));
    EXPECT_TRUE(settings.contains("yandex_disk/accounts/" + kept.id + "/device_id"));
    // The removal runs in the background, so each key is polled for up to five seconds. Every try
    // reads through a new store object, so the answer does not come from state held by the
    // fixture's store.
    for (const QString& key : YandexAccounts::credential_keys(gone.id)) {
        TSM_TRY_VERIFY(([&] {
            CredentialStore fresh(QStringLiteral("tsmaro-test"));
            return !test::off_gui_thread([&] { return fresh.read(key); }).value.has_value();
        }()),
            5000);
    }
    CredentialStore fresh(QStringLiteral("tsmaro-test"));
    // The other account's first key must still be there.
    EXPECT_TRUE(test::off_gui_thread([&] { return fresh.read(YandexAccounts::credential_keys(kept.id)[0]); }).value.has_value());
}

} // namespace
} // namespace tsm

namespace tsm {
namespace {

TEST(Seeding, TheDeveloperFileFillsAnEmptyClientIdOnly)
{
    QTemporaryDir dir;
    QSettings settings(dir.filePath("tsmaro.ini"), QSettings::IniFormat);
    // The file gives no redirect address, so the default one is filled in together with the
    // identifier.
    test::write_file(dir.filePath("ya_auth.txt"), "client_id from-file\n");
    seed_yandex_oauth_settings(settings, dir.path());
    EXPECT_EQ(settings.value("yandex_disk/client_id").toString(), "from-file");
    EXPECT_EQ(settings.value("yandex_disk/redirect_uri").toString(), "https://oauth.yandex.ru/verification_code");

    test::write_file(dir.filePath("ya_auth.txt"), "client_id other\nredirect_uri https://example.org/cb\n");
    seed_yandex_oauth_settings(settings, dir.path());
    EXPECT_EQ(settings.value("yandex_disk/client_id").toString(), "from-file");  // configured: not read

    // With no developer file there is nothing to seed, and not even the default redirect address
    // is written.
    QSettings empty(dir.filePath("empty.ini"), QSettings::IniFormat);
    seed_yandex_oauth_settings(empty, dir.filePath("nowhere"));
    EXPECT_FALSE(empty.contains("yandex_disk/client_id"));
    EXPECT_FALSE(empty.contains("yandex_disk/redirect_uri"));
}

TEST(ClientCache, DroppingNeverFreesAClientSomeoneHolds)
{
    QTemporaryDir dir;
    const QString file = dir.filePath("tsmaro.ini");
    // Every call opens its own QSettings on the same file. The path is captured by value, so the
    // opener does not depend on the local variable.
    const SettingsOpener opener = [file] { return std::make_unique<QSettings>(file, QSettings::IniFormat); };
    CredentialStore store(QStringLiteral("tsmaro-test"));
    YandexClientCache cache(opener, store);
    try {
        // No identifier is configured yet, so this must throw; the next line is reached only when
        // it does not.
        cache.client("a1");
        ADD_FAILURE() << "a client without a configured client identifier";
    } catch (const YandexDiskError& error) {
        EXPECT_EQ(error.message(), "Не настроен публичный client_id OAuth для Яндекс.Диска.");
    }
    // The failed attempt must leave no entry, or the later call could not succeed once the
    // identifier is set.
    EXPECT_FALSE(cache.holds("a1"));

    // The temporary QSettings is destroyed at the end of this statement, which writes the value
    // out before the cache asks for it.
    opener()->setValue("yandex_disk/client_id", "client-1");
    const std::shared_ptr<YandexDiskClient> held = cache.client("a1");
    EXPECT_EQ(cache.client("a1"), held);
    // Watches the client without keeping it alive, so the only owners are the cache and held.
    const std::weak_ptr<YandexDiskClient> watch = held;
    cache.drop("a1");
    EXPECT_FALSE(cache.holds("a1"));
    EXPECT_FALSE(watch.expired());  // the running job's reference keeps it
    // The cache makes a new client after the drop. As held still owns the old one, its address
    // cannot have been reused, and the comparison is reliable.
    EXPECT_NE(cache.client("a1"), held);
}

} // namespace
} // namespace tsm
