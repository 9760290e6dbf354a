// The credential store against a real Secret Service (a private gnome-keyring per case).
#include "shell/credential_store.h"
#include "tests/support/off_gui_thread.h"
#include "tests/support/wait.h"

#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace tsm {
namespace {

using test::off_gui_thread;

// One condition is enough to skip: either marker variable being set, even to an empty value, or
// the bus address not being set.
bool keyring_missing()
{
    return qEnvironmentVariableIsSet("TSM_NO_KEYRING") || qEnvironmentVariableIsSet("TSM_NO_SECRET_SERVICE")
        || !qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS");
}

// What another program sees in the keyring under the attributes the store uses.
QString looked_up(const QString& service, const QString& key)
{
    // secret-tool is a process of its own, so it sees the keyring itself and never a copy that a
    // CredentialStore holds in memory. The exit code is not looked at: an entry that does not
    // exist prints nothing and comes back as an empty string.
    QProcess lookup;
    lookup.start("secret-tool", { "lookup", "server", service, "user", key });
    lookup.waitForFinished(30000);
    return QString::fromUtf8(lookup.readAllStandardOutput());
}

class Keyring : public testing::Test {
protected:
    void SetUp() override
    {
        if (keyring_missing())
            GTEST_SKIP() << "no private keyring session (dbus-run-session and gnome-keyring needed)";
    }
    // The cases share this service name, so each uses a key of its own.
    const QString service = QStringLiteral("tsmaro-test");
};

TEST_F(Keyring, EntriesRoundTripThroughTheStore)
{
    const QString key = "yandex_disk/accounts/abc/access_token";
    CredentialStore writer(service);
    // write and remove answer with an error text, which is empty on success. They run off the GUI
    // thread because the store refuses a blocking write or read there.
    EXPECT_EQ(off_gui_thread([&] { return writer.write(key, "token-1"); }), "");
    EXPECT_EQ(looked_up(service, key), "token-1");

    CredentialStore reader(service);  // no in-memory copy yet: asks the keyring
    EXPECT_EQ(off_gui_thread([&] { return reader.read(key); }).value, std::optional<QString>("token-1"));
    EXPECT_EQ(off_gui_thread([&] { return reader.read("yandex_disk/accounts/abc/refresh_token"); }).value, std::nullopt);

    EXPECT_EQ(off_gui_thread([&] { return reader.remove(key); }), "");
    EXPECT_EQ(off_gui_thread([&] { return reader.remove(key); }), "");  // already gone is fine
    EXPECT_EQ(looked_up(service, key), "");
    // A third store knows nothing of the removal, so it has to ask the keyring. Its answer must be
    // ok() with no value: a missing entry is not a failed read.
    CredentialStore fresh(service);
    const CredentialRead gone = off_gui_thread([&] { return fresh.read(key); });
    EXPECT_TRUE(gone.ok()) << gone.error.toStdString();
    EXPECT_EQ(gone.value, std::nullopt);
}

TEST_F(Keyring, ReadsAfterTheFirstComeFromMemory)
{
    const QString key = "vornelix/api_key";
    CredentialStore store(service);
    EXPECT_EQ(off_gui_thread([&] { return store.write(key, "first"); }), "");
    // Changed behind the store's back: the store keeps answering its own copy until told.
    QProcess change;
    change.start("secret-tool", { "store", "--label=changed", "server", service, "user", key, "type", "plaintext" });
    change.waitForStarted();
    change.write("second");
    // The secret goes in through standard input, and closing the channel marks its end. Without
    // that secret-tool would wait for more.
    change.closeWriteChannel();
    change.waitForFinished(30000);
    // If the outside change had not arrived, reading "first" below would prove nothing, so the
    // test stops here.
    ASSERT_EQ(looked_up(service, key), "second");
    EXPECT_EQ(off_gui_thread([&] { return store.read(key); }).value, std::optional<QString>("first"));
    // This drops only the copy in memory. The entry stays in the keyring, and the next read
    // fetches "second" from there.
    store.forget_cached();
    EXPECT_EQ(off_gui_thread([&] { return store.read(key); }).value, std::optional<QString>("second"));
}

TEST_F(Keyring, TheGuiThreadNeverWaitsButMayRemoveInTheBackground)
{
    const QString key = "yandex_disk/accounts/gui/refresh_token";
    CredentialStore store(service);
    // The test body runs on the GUI thread. Nothing is in memory yet, so write and read both
    // return an error at once instead of waiting for the keyring.
    EXPECT_FALSE(store.write(key, "x").isEmpty());
    EXPECT_FALSE(store.read(key).ok());
    ASSERT_EQ(off_gui_thread([&] { return store.write(key, "x"); }), "");
    // The entry exists in the keyring and in the store's memory at this point, so the two checks
    // below can tell the immediate forgetting from the later removal.
    store.remove_later(key);
    EXPECT_EQ(store.read(key).value, std::nullopt);  // the copy forgot it at once
    TSM_TRY_VERIFY(looked_up(service, key).isEmpty(), 5000);
}

// Without any Secret Service nothing is written, neither in the store nor in a file beside it.
TEST(NoKeyring, WritesFailAndLeaveNoFile)
{
    if (!qEnvironmentVariableIsSet("TSM_NO_SECRET_SERVICE"))
        GTEST_SKIP() << "runs in the binary started without a session bus";
    QTemporaryDir home;
    // HOME and both XDG folders point into the temporary folder before the store is made, so a
    // file written in place of the keyring entry would land where the scan below looks.
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.filePath("config")));
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.filePath("data")));
    CredentialStore store("tsmaro-test");
    const QString failure = off_gui_thread([&] { return store.write("yandex_disk/accounts/x/access_token", "secret-token"); });
    EXPECT_FALSE(failure.isEmpty());
    EXPECT_FALSE(off_gui_thread([&] { return store.read("yandex_disk/accounts/x/access_token"); }).value.has_value());
    // Hidden and Subdirectories are both needed to reach dot files and nested folders. Files are
    // judged by content, so other files may appear as long as the secret is not in them; with no
    // files at all the loop passes.
    for (QDirIterator files(home.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories); files.hasNext();) {
        QFile file(files.next());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_FALSE(file.readAll().contains("secret-token")) << file.fileName().toStdString();
    }
}

} // namespace
} // namespace tsm
