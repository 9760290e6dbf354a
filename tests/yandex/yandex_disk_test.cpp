// The disk REST client and its OAuth with PKCE against the fake disk over HTTPS on 127.0.0.1 to .3.
#include "yandex/yandex_disk.h"

#include "shell/blocking_http.h"
#include "shell/credential_store.h"
#include "tests/support/fake_services/fake_disk.h"
#include "tests/support/fixtures.h"
#include "tests/support/http_server.h"
#include "tests/support/off_gui_thread.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <QUrlQuery>
#include <QUuid>
#include <gtest/gtest.h>
#include <thread>

namespace tsm {
namespace {

using test::FakeDisk;
using test::off_gui_thread;
using test::TestHttpServer;

// Setting TSM_NO_KEYRING to any value, even an empty one, counts as missing; so does a session
// without a D-Bus address.
bool keyring_missing()
{
    return qEnvironmentVariableIsSet("TSM_NO_KEYRING") || !qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS");
}

// Flattens the outcome of a call into one string to compare: the text of a YandexDiskError as it
// is, the text of another standard exception behind "other: ", or "no error" when the call
// returns. The prefix lets a test tell the client's own sentences from foreign failures. It relies
// on off_gui_thread handing exceptions back to the calling thread.
QString message_of(const std::function<void()>& call)
{
    try {
        off_gui_thread([&] {
            call();
            return 0;
        });
    } catch (const YandexDiskError& error) {
        return error.message();
    } catch (const std::exception& error) {
        return QStringLiteral("other: ") + QString::fromUtf8(error.what());
    }
    return QStringLiteral("no error");
}

// Gives each test a server on three loopback addresses, a fake disk answering on it, and an ini
// file that points the client there. A test calls oauth() for an account as it stands, or
// connected() for one that has gone through the whole login. The fake disk is declared after the
// server and so is destroyed before it.
class DiskTest : public testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp also keeps the test body from running, so no test meets the still empty
        // disk pointer.
        if (keyring_missing())
            GTEST_SKIP() << "no private keyring session (dbus-run-session and gnome-keyring needed)";
        test::trust_test_ca();
        ASSERT_TRUE(server.listening());
        disk = std::make_unique<FakeDisk>(server, FakeDisk::Options {});
        settings_file = dir.filePath("tsmaro.ini");
        QSettings settings(settings_file, QSettings::IniFormat);
        // OAuth and API share the first address, downloads and previews use the second. The third
        // address is in no setting, so a request arriving there can only come from a link or
        // redirect in a reply.
        settings.setValue("yandex_disk/oauth_host", server.url("", 0));
        settings.setValue("yandex_disk/api_host", server.url("", 0));
        settings.setValue("yandex_disk/download_host", server.url("", 1));
        settings.setValue("yandex_disk/preview_host", server.url("", 1));
    }

    // Hands out a new object over the same ini file on each call, so threads that ask for settings
    // at the same time do not share one QSettings instance.
    std::unique_ptr<QSettings> open_settings() const
    {
        return std::make_unique<QSettings>(settings_file, QSettings::IniFormat);
    }

    // Builds the account object without logging in. The empty second field of the configuration
    // leaves the redirect address to its default. The settings callback captures the fixture, so
    // the result must not outlive the test.
    std::shared_ptr<YandexOAuth> oauth(const QString& account = QStringLiteral("acc1"))
    {
        const auto settings = open_settings();
        return std::make_shared<YandexOAuth>([this] { return open_settings(); }, YandexOAuthConfig { "client-1", {} },
            account, YandexHosts::from_settings(*settings), store);
    }

    // The browser's part: open the address, read the one-time code the fake shows.
    QString code_from(const QString& authorization_url)
    {
        HttpRequest open;
        open.url = QUrl(authorization_url);
        return QString::fromUtf8(off_gui_thread([&] { return run_http_request(open); }).body);
    }

    // Runs a complete login in the order it needs: authorization_url() starts the pending login,
    // code_from() fetches the code for that address, and complete() trades it for tokens. A code
    // taken from another address would not fit the stored verifier.
    std::shared_ptr<YandexOAuth> connected(const QString& account = QStringLiteral("acc1"))
    {
        auto account_oauth = oauth(account);
        const QString address = off_gui_thread([&] { return account_oauth->authorization_url(); });
        const QString code = code_from(address);
        off_gui_thread([&] {
            // The blanks and the newline imitate a sloppy paste, so each login made here also
            // checks that the code is trimmed.
            account_oauth->complete("  " + code + "\n");
            return 0;
        });
        return account_oauth;
    }

    // Overwrites the stored expiry with a time relative to now, in whole epoch seconds, so a test
    // can age a token without waiting. The temporary settings object writes the value out when the
    // statement ends.
    void set_expiry(const QString& account, qint64 seconds_from_now)
    {
        open_settings()->setValue("yandex_disk/accounts/" + account + "/expires_at", QDateTime::currentSecsSinceEpoch() + seconds_from_now);
    }

    // Returns copies of the recorded requests whose path matches exactly, in the order of the
    // server's record and whatever host they were sent to.
    QList<TestHttpServer::Request> requests_to(const QString& path) const
    {
        QList<TestHttpServer::Request> found;
        for (const auto& request : server.requests()) {
            if (request.path == path)
                found << request;
        }
        return found;
    }

    QTemporaryDir dir;
    QString settings_file;
    CredentialStore store { QStringLiteral("tsmaro-test") };
    TestHttpServer server { TestHttpServer::Options { true, { "127.0.0.1", "127.0.0.2", "127.0.0.3" } } };
    std::unique_ptr<FakeDisk> disk;
};

// Pins the rules of the parameter file: keys match in either case, the last of repeated keys wins,
// and a key without a value counts as not given.
TEST(DeveloperFile, KeysAreCaseFoldedAndRedirectDefaults)
{
    QTemporaryDir dir;
    // Each case overwrites the same file, so nothing from an earlier case can reach the next one.
    const auto config_of = [&](const QByteArray& text) {
        test::write_file(dir.filePath("ya_auth.txt"), text);
        return YandexOAuthConfig::from_local_file(dir.filePath("ya_auth.txt"));
    };
    // Two lines without a value must be passed over: a known key standing alone and an indented
    // word that is no key.
    const YandexOAuthConfig upper = config_of("CLIENT_ID abc123\nredirect_uri\n  lonely\n");
    EXPECT_EQ(upper.client_id, "abc123");
    EXPECT_EQ(upper.redirect_uri, "");  // the provider's verification page
    EXPECT_EQ(config_of("client_id first\nclient_id  second \nredirect_uri https://example.org/cb\n").client_id, "second");
    EXPECT_EQ(config_of("client_id x\nredirect_uri https://example.org/cb\n").redirect_uri, "https://example.org/cb");

    // A null pointer stands for a file that does not exist. An empty result means nothing was
    // thrown, which then fails the comparison with the expected sentence.
    const auto failure = [&](const QByteArray* text) {
        try {
            if (text)
                config_of(*text);
            else
                YandexOAuthConfig::from_local_file(dir.filePath("missing.txt"));
        } catch (const YandexDiskError& error) {
            return error.message();
        }
        return QString();
    };
    // The key is present but has no value, which must give the same error as leaving it out.
    const QByteArray no_id = "redirect_uri https://example.org\nclient_id\n";
    EXPECT_EQ(failure(&no_id), "В параметрах OAuth отсутствует client_id.");
    EXPECT_EQ(failure(nullptr), "Не найдены параметры OAuth Яндекс.Диска.");
}

TEST(Pkce, VerifierAndChallengeAreUrlSafeAndLinked)
{
    const auto [verifier, challenge] = YandexOAuth::pkce_pair();
    // Unpadded Base64 takes four characters for three bytes, rounded up: 64 bytes make 86
    // characters, and the 32 bytes of a SHA-256 digest make 43.
    EXPECT_EQ(verifier.size(), 86);
    EXPECT_EQ(challenge.size(), 43);
    EXPECT_EQ(challenge.toLatin1(), QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256)
                                        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    // A second pair must differ, so the verifier cannot be a constant or be cached between calls.
    EXPECT_NE(YandexOAuth::pkce_pair().first, verifier);
}

TEST(FormEncoding, ReservedCharactersAndBlanks)
{
    // A blank turns into a plus sign, so a real plus has to become %2B or it would be read back as
    // a blank. Letters outside ASCII are escaped byte by byte in UTF-8: the first Cyrillic letter
    // gives %D0%A4.
    EXPECT_EQ(form_encode({ { "path", "disk:/Фото 2024/a&b+c.jpg" }, { "limit", "500" } }),
        "path=disk%3A%2F%D0%A4%D0%BE%D1%82%D0%BE+2024%2Fa%26b%2Bc.jpg&limit=500");
}

TEST_F(DiskTest, LoginsUseS256OneDeviceAndANewChallengeEachTime)
{
    auto account = oauth();
    // This address is only inspected and never opened, so the fake records just the two logins
    // made below.
    const QString first = off_gui_thread([&] { return account->authorization_url(); });
    const QUrlQuery query(QUrl(first).query());
    QStringList keys;
    for (const auto& [key, value] : query.queryItems())
        keys << key;
    // The list comparison fixes the order of the parameters as well as their names, and fails on
    // an extra one.
    EXPECT_EQ(keys, QStringList({ "response_type", "client_id", "redirect_uri", "device_id", "device_name", "code_challenge",
                         "code_challenge_method" }));
    // The account was configured without a redirect address, so the provider's own code page on
    // the OAuth host is expected.
    EXPECT_EQ(query.queryItemValue("redirect_uri", QUrl::FullyDecoded), server.url("/verification_code"));
    EXPECT_EQ(query.queryItemValue("device_name"), "Tesmaro");
    EXPECT_TRUE(first.startsWith(server.url("/authorize?")));

    connected();
    connected();
    const QList<FakeDisk::Login> logins = disk->logins();
    ASSERT_EQ(logins.size(), 2);
    for (const FakeDisk::Login& login : logins) {
        EXPECT_TRUE(login.verified) << "the server checked the verifier against an S256 challenge";
        EXPECT_EQ(login.method, "S256");
        EXPECT_EQ(login.client_id, "client-1");
    }
    // Every connected() builds a new account object, so equal identifiers show that the device id
    // is kept outside the object. The challenge, in contrast, must be new for each login.
    EXPECT_EQ(logins[0].device_id, logins[1].device_id);
    EXPECT_EQ(QUuid(logins[0].device_id).version(), QUuid::Random);
    EXPECT_NE(logins[0].challenge, logins[1].challenge);

    // Tokens live in the credential store only; the verifier is gone; the expiry is in the settings.
    EXPECT_TRUE(off_gui_thread([&] { return store.read("yandex_disk/accounts/acc1/access_token"); }).value.has_value());
    EXPECT_FALSE(off_gui_thread([&] { return store.read("yandex_disk/accounts/acc1/pkce_verifier"); }).value.has_value());
    const auto settings = open_settings();
    EXPECT_FALSE(settings->contains("yandex_disk/accounts/acc1/access_token"));
    // The expiry is stored as an absolute time, one hour ahead here; the tolerance of 30 seconds
    // covers the time the test itself has taken.
    EXPECT_NEAR(settings->value("yandex_disk/accounts/acc1/expires_at").toLongLong(), QDateTime::currentSecsSinceEpoch() + 3600, 30);
}

TEST_F(DiskTest, ExchangeWithoutAPendingLoginAndRejectedCodes)
{
    auto account = oauth();
    // Without an earlier authorization_url() there is no verifier to send, so the exchange must
    // stop with a hint to the user.
    EXPECT_EQ(message_of([&] { account->complete("123"); }), "Сначала откройте страницу входа Яндекс.Диска.");
    // Starting the login is enough to store a verifier; the page is not opened, so the code sent
    // next is one the server never issued.
    off_gui_thread([&] { return account->authorization_url(); });
    // The provider refuses with its own error object: no "message", so the status is shown.
    EXPECT_EQ(message_of([&] { account->complete("wrong-code"); }), "Ошибка Яндекс.Диска: HTTP 400");
    // The verifier stays for another try.
    EXPECT_TRUE(off_gui_thread([&] { return store.read("yandex_disk/accounts/acc1/pkce_verifier"); }).value.has_value());
}

// Waits for the start of a second so that "now" does not move between storing and checking.
void at_the_start_of_a_second()
{
    // Returns within the first 300 ms of a second or soon after entering it, which leaves about
    // 700 ms before the whole-second clock moves on. Called at .450, it sleeps in steps of 20 ms
    // until the next second has begun.
    while (QDateTime::currentMSecsSinceEpoch() % 1000 > 300)
        QThread::msleep(20);
}

TEST_F(DiskTest, ATokenWithSixtySecondsLeftIsRenewedOnceForConcurrentRequests)
{
    auto account = connected();
    YandexDiskClient client(account);
    disk->add_file("disk:/a.jpg", "a");
    // Renewals are counted from here, so that grants made earlier do not matter.
    const int renewals_before = disk->token_grants("refresh_token");

    at_the_start_of_a_second();
    // One second above the limit: the stored token must still be used as it is. Together with the
    // 60 set below this pins the exact edge at which renewal starts.
    set_expiry("acc1", 61);
    EXPECT_EQ(off_gui_thread([&] { return client.list_directory().size(); }), 1u);
    EXPECT_EQ(disk->token_grants("refresh_token"), renewals_before);

    at_the_start_of_a_second();
    set_expiry("acc1", 60);
    const QString old_token = off_gui_thread([&] { return store.read("yandex_disk/accounts/acc1/access_token"); }).value.value();
    // All threads share one client and one account, and each finds the same token due for renewal.
    // One has to renew it while the others wait and then use the new token, since 15 successes
    // with a single refresh grant are expected.
    std::vector<std::thread> requests;
    std::atomic<int> succeeded = 0;
    for (int i = 0; i < 15; ++i) {
        requests.emplace_back([&] {
            try {
                if (client.list_directory().size() == 1)
                    ++succeeded;
            } catch (const std::exception& error) {
                // An exception leaving a std::thread would end the whole test program, so it is
                // turned into a test failure here.
                ADD_FAILURE() << error.what();
            }
        });
    }
    // The joins come before the counters are judged and before the locals captured by reference go
    // away.
    for (std::thread& request : requests)
        request.join();
    EXPECT_EQ(succeeded, 15);
    EXPECT_EQ(disk->token_grants("refresh_token"), renewals_before + 1);
    EXPECT_NE(off_gui_thread([&] { return store.read("yandex_disk/accounts/acc1/access_token"); }).value.value(), old_token);
}

TEST_F(DiskTest, RenewalWithoutRefreshTokenAsksForALogin)
{
    // A random account name has no entries in the credential store, whereas acc1 is the name the
    // other tests log in with.
    auto account = oauth(QUuid::createUuid().toString(QUuid::Id128));
    YandexDiskClient client(account);
    EXPECT_EQ(message_of([&] { client.disk_info(); }), "Войдите в Яндекс.Диск.");
}

// Checks the paging by numbers: 1200 entries at 500 a page need three requests, at offsets 0, 500
// and 1000, the last one bringing 200.
TEST_F(DiskTest, FoldersComeInPagesOverOneConnection)
{
    auto account = connected();
    YandexDiskClient client(account);
    // Numbers are padded to four digits so that sorting by name equals sorting by number; without
    // that, 1000 would come before 2 and the checks on first and last would fail.
    for (int i = 0; i < 1200; ++i)
        disk->add_file(QStringLiteral("disk:/Many/%1.jpg").arg(i, 4, 10, QLatin1Char('0')), "x");
    for (int i = 0; i < 500; ++i)
        disk->add_file(QStringLiteral("disk:/Exact/%1.jpg").arg(i, 4, 10, QLatin1Char('0')), "x");
    // Drops the requests of the login, so that the counts below belong to the listing alone.
    server.clear_requests();

    const std::vector<YandexDiskItem> many = off_gui_thread([&] { return client.list_directory("disk:/Many"); });
    ASSERT_EQ(many.size(), 1200u);
    EXPECT_EQ(many.front().path, "disk:/Many/0000.jpg");
    EXPECT_EQ(many.back().name, "1199.jpg");
    EXPECT_FALSE(many.front().is_dir);
    EXPECT_EQ(many.front().size, 1);
    EXPECT_EQ(many.front().revision, 1);
    ASSERT_TRUE(many.front().preview_url.has_value());
    EXPECT_TRUE(many.front().preview_url->contains("size=M"));
    const auto pages = requests_to("/v1/disk/resources");
    ASSERT_EQ(pages.size(), 3);
    QStringList offsets;
    for (const auto& page : pages) {
        offsets << page.query.queryItemValue("offset");
        EXPECT_EQ(page.query.queryItemValue("limit"), "500");
        EXPECT_EQ(page.query.queryItemValue("path", QUrl::FullyDecoded), "disk:/Many");
        EXPECT_TRUE(page.headers.value("authorization").startsWith("OAuth at-"));
        // The same client port on every page means that one connection was kept open and reused.
        EXPECT_EQ(page.peer_port, pages[0].peer_port);
    }
    EXPECT_EQ(offsets, QStringList({ "0", "500", "1000" }));

    server.clear_requests();
    EXPECT_EQ(off_gui_thread([&] { return client.list_directory("disk:/Exact"); }).size(), 500u);
    // A folder that fills one page exactly must not cost a second, empty request, so a full page
    // alone is no sign that more follows.
    EXPECT_EQ(requests_to("/v1/disk/resources").size(), 1);
}

// A hostile disk names a third host in every link and redirects the API there.
TEST_F(DiskTest, TheTokenNeverReachesAHostTheRepliesName)
{
    // The login is finished before the disk turns hostile, so there is a real token that could
    // leak.
    auto account = connected();
    YandexDiskClient client(account);
    disk->add_file("disk:/a.jpg", "content");
    FakeDisk::Options hostile;
    hostile.hostile = true;
    disk->set_options(hostile);

    const std::vector<YandexDiskItem> items = off_gui_thread([&] { return client.list_directory(); });
    ASSERT_EQ(items.size(), 1u);
    ASSERT_TRUE(items[0].preview_url.has_value());
    EXPECT_TRUE(items[0].preview_url->contains("127.0.0.3"));
    // The preview is still fetched from the third host; what is checked is that the token stays
    // behind, not that such links are refused.
    EXPECT_FALSE(off_gui_thread([&] { return client.read_url(*items[0].preview_url); }).isEmpty());
    off_gui_thread([&] {
        client.download_file("disk:/a.jpg", dir.filePath("down/a.jpg"));
        client.move("disk:/a.jpg", "disk:/b.jpg");
        return client.disk_info();
    });
    // The requests are counted because the loop below would also pass if nothing had reached the
    // third host.
    int third_host_requests = 0;
    for (const auto& request : server.requests()) {
        if (request.host != QLatin1String("127.0.0.3"))
            continue;
        ++third_host_requests;
        EXPECT_FALSE(request.headers.contains("authorization")) << request.target.toStdString();
    }
    EXPECT_GE(third_host_requests, 4);  // preview, download, operation, redirected API
}

TEST_F(DiskTest, ErrorRepliesBecomeSentences)
{
    // A server of its own as the API host, answering whatever a case sets.
    TestHttpServer api(TestHttpServer::Options { true });
    // Only the API host moves to this server, while OAuth stays on the fake disk so the login
    // still works. The change must come before connected(), because the hosts are read from the
    // settings when the account object is built.
    QSettings(settings_file, QSettings::IniFormat).setValue("yandex_disk/api_host", api.url(""));
    auto account = connected();
    YandexDiskClient client(account);
    struct Case {
        TestHttpServer::Response answer;
        const char* message;
    };
    // The reply has a body of 200 bytes but breaks off after 10, as when a connection is lost
    // halfway.
    TestHttpServer::Response cut = TestHttpServer::Response::json(QByteArray(200, ' '));
    cut.cut_after = 10;
    // The cases follow three rules. A message sent by the server is shown word for word, an error
    // status without one is shown by its number, and a successful status with a body that is
    // incomplete or no JSON object counts as a failed connection.
    const Case cases[] = {
        { TestHttpServer::Response::html("<h1>Internal error</h1>", 500), "Ошибка Яндекс.Диска: HTTP 500" },
        { TestHttpServer::Response::json(R"({"error":"X"})", 503), "Ошибка Яндекс.Диска: HTTP 503" },
        { TestHttpServer::Response::json(R"({"message":"Не удалось найти запрошенный ресурс."})", 404),
          "Не удалось найти запрошенный ресурс." },
        { TestHttpServer::Response::html("<html>captive portal</html>"), "Не удалось подключиться к Яндекс.Диску." },
        { TestHttpServer::Response::json("[1, 2]"), "Не удалось подключиться к Яндекс.Диску." },
        { cut, "Не удалось подключиться к Яндекс.Диску." },
    };
    for (const Case& c : cases) {
        api.set_answer(c.answer);
        EXPECT_EQ(message_of([&] { client.disk_info(); }), QString::fromUtf8(c.message)) << c.answer.body.toStdString();
    }
    // An empty object is valid JSON but lacks every expected field. Download and upload links are
    // required, so their absence is an error, while a missing preview is an ordinary empty result.
    api.set_answer(TestHttpServer::Response::json("{}"));
    EXPECT_EQ(message_of([&] { client.download_url("disk:/x"); }), "Яндекс.Диск не вернул ссылку на скачивание.");
    EXPECT_EQ(message_of([&] { client.upload_url("disk:/x"); }), "Яндекс.Диск не вернул ссылку на загрузку.");
    EXPECT_EQ(off_gui_thread([&] { return client.preview_url("disk:/x", 256); }), std::nullopt);
    // The single side length given to preview_url() is sent as a square.
    EXPECT_EQ(api.requests().last().query.queryItemValue("preview_size"), "256x256");
    EXPECT_EQ(off_gui_thread([&] { return client.list_directory("disk:/file"); }).size(), 0u);  // no "_embedded"
}

TEST_F(DiskTest, ServerOperationsPollUntilAFinalStatus)
{
    TestHttpServer api(TestHttpServer::Options { true });
    QSettings(settings_file, QSettings::IniFormat).setValue("yandex_disk/api_host", api.url(""));
    auto account = connected();
    YandexDiskClient client(account);
    // The poll counter is atomic because the server's handler raises it while the test reads it.
    // The final status needs no such care: it changes only between two calls, when no operation is
    // being polled.
    std::atomic<int> polls = 0;
    QByteArray final_status;
    api.route("POST", "/v1/disk/resources/copy", [&](const auto&) {
        return TestHttpServer::Response::json(QByteArray(R"({"href":")") + api.url("/op/1").toUtf8() + "\"}", 202);
    });
    api.route("GET", "/op/1", [&](const auto&) {
        // The first two polls report progress and the third returns the status under test, hence
        // the three polls expected for success and failure alike.
        return TestHttpServer::Response::json(++polls < 3 ? R"({"status":"in-progress"})" : final_status);
    });
    api.route("DELETE", "/v1/disk/resources", [](const auto&) { return TestHttpServer::Response::json("", 204); });

    // Success is sent in capitals and failure in small letters, so the client must not depend on
    // one spelling of the case.
    for (const auto& [status, message] : std::vector<std::pair<QByteArray, QString>> {
             { R"({"status":"SUCCESS"})", "no error" },
             { R"({"status":"failed"})", "Серверная операция Яндекс.Диска завершилась ошибкой." } }) {
        polls = 0;
        final_status = status;
        EXPECT_EQ(message_of([&] { client.copy("disk:/a", "disk:/b"); }), message);
        EXPECT_EQ(polls, 3);
        // The operation link points to the API host itself, so the poll has to carry the token.
        EXPECT_TRUE(api.requests().last().headers.value("authorization").startsWith("OAuth "));
    }
    // A reply without a link is complete at once.
    const int requests_before = int(api.requests().size());
    // Status 204 comes with an empty body and so without an operation link; one request and no
    // polling is the whole exchange.
    EXPECT_EQ(message_of([&] { client.remove("disk:/a", true); }), "no error");
    EXPECT_EQ(api.requests().size(), requests_before + 1);
    EXPECT_EQ(api.requests().last().query.queryItemValue("permanently"), "true");
}

TEST_F(DiskTest, DownloadsPublishWithoutReplacingAndLeaveNoPartBehind)
{
    auto account = connected();
    YandexDiskClient client(account);
    // The 20 MiB make the transfer long enough for the checkpoint to be called at least twice,
    // which the cancelled download below depends on.
    disk->add_generated_file("disk:/big.bin", 20 << 20);
    const QString target = dir.filePath("folder/sub/big.bin");
    // Hidden files are listed too, so a partial file with a leading dot would also be noticed.
    const auto leftovers = [&] {
        return QDir(dir.filePath("folder/sub")).entryList({ "*.part" }, QDir::Files | QDir::Hidden);
    };

    qint64 reported = 0;
    int checkpoints = 0;
    off_gui_thread([&] {
        // The progress callback receives the bytes added since its last call, not a running total,
        // which is why the sum must equal the file size of 20971520.
        client.download_file("disk:/big.bin", target, { [&](qint64 bytes) { reported += bytes; }, [&] { ++checkpoints; }, {} });
        return 0;
    });
    QFile downloaded(target);
    ASSERT_TRUE(downloaded.open(QIODevice::ReadOnly));
    EXPECT_EQ(downloaded.size(), 20 << 20);
    // Compared inside EXPECT_TRUE so that a mismatch does not print a megabyte of bytes.
    EXPECT_TRUE(downloaded.read(1 << 20) == test::pattern_bytes(0, 1 << 20));
    EXPECT_EQ(reported, 20 << 20);
    EXPECT_GT(checkpoints, 0);
    EXPECT_TRUE(leftovers().isEmpty());
    // The last request fetched the content from the second address. That is the configured
    // download host, so the token is expected there.
    const auto link_request = server.requests().last();
    EXPECT_EQ(link_request.host, "127.0.0.2");
    EXPECT_TRUE(link_request.headers.value("authorization").startsWith("OAuth "));

    // A file that appeared at the target meanwhile stays; the download fails.
    const QString taken = dir.filePath("folder/sub/taken.bin");
    test::write_file(taken, "theirs");
    // The prefix shows that the failure is not a YandexDiskError: the refusal does not come from
    // the server's reply.
    EXPECT_TRUE(message_of([&] { client.download_file("disk:/big.bin", taken); }).startsWith("other: "));
    QFile theirs(taken);
    ASSERT_TRUE(theirs.open(QIODevice::ReadOnly));
    EXPECT_EQ(theirs.readAll(), "theirs");
    EXPECT_TRUE(leftovers().isEmpty());

    // Cancelled through the checkpoint: its own exception, no target, no part.
    struct Cancelled : std::runtime_error {
        Cancelled() : std::runtime_error("cancelled") {}
    };
    int blocks = 0;
    EXPECT_THROW(off_gui_thread([&] {
        // Only the checkpoint is given, without progress. It throws on its second call, and
        // EXPECT_THROW demands exactly this local type, so the client must pass the exception on
        // without wrapping it.
        client.download_file("disk:/big.bin", dir.filePath("folder/sub/never.bin"), { {}, [&] {
            if (++blocks == 2)
                throw Cancelled();
        }, {} });
        return 0;
    }),
        Cancelled);
    EXPECT_FALSE(QFile::exists(dir.filePath("folder/sub/never.bin")));
    EXPECT_TRUE(leftovers().isEmpty());

    // The server's sentence is passed through; only its start is compared. A download that fails
    // this way must leave no partial file either.
    EXPECT_TRUE(message_of([&] { client.download_file("disk:/missing.bin", dir.filePath("folder/sub/m.bin")); })
                    .startsWith("Не удалось найти"));
    EXPECT_TRUE(leftovers().isEmpty());
}

TEST_F(DiskTest, UploadsStreamWithTheirLengthAndNoToken)
{
    auto account = connected();
    YandexDiskClient client(account);
    const QString source = dir.filePath("up.bin");
    const QByteArray content = test::pattern_bytes(0, 3 << 20);
    test::write_file(source, content);
    qint64 reported = 0;
    off_gui_thread([&] {
        client.upload_file(source, "disk:/Загрузки/up.bin", false, { [&](qint64 bytes) { reported += bytes; }, {}, {} });
        return 0;
    });
    // Compares every byte of the 3 MiB that arrived, again without printing them on a mismatch.
    EXPECT_TRUE(disk->uploaded("disk:/Загрузки/up.bin") == content);
    EXPECT_EQ(reported, content.size());
    const auto put = requests_to("/upload").last();
    EXPECT_EQ(put.method, "PUT");
    // The length is announced in advance as 3145728, which lets the body be streamed from the
    // file.
    EXPECT_EQ(put.headers.value("content-length"), QByteArray::number(content.size()));
    EXPECT_FALSE(put.headers.contains("authorization"));

    const QString empty = dir.filePath("empty.bin");
    test::write_file(empty, "");
    reported = 0;
    int progress_calls = 0;
    off_gui_thread([&] {
        client.upload_file(empty, "disk:/empty.bin", false, { [&](qint64) { ++progress_calls; }, {}, {} });
        return 0;
    });
    // An empty file still needs an explicit length of 0, and as no bytes are sent the progress
    // callback stays silent.
    EXPECT_EQ(requests_to("/upload").last().headers.value("content-length"), "0");
    EXPECT_EQ(progress_calls, 0);
    // The path was filled by the upload just before, and without further arguments an existing
    // file is not overwritten.
    EXPECT_EQ(message_of([&] { client.upload_file(empty, "disk:/empty.bin"); }), "Ресурс уже существует.");
    // A local file that cannot be opened is reported with the client's own sentence, not as a
    // foreign exception.
    EXPECT_EQ(message_of([&] { client.upload_file(dir.filePath("absent"), "disk:/new.bin"); }),
        "Не удалось загрузить файл на Яндекс.Диск.");
}

TEST_F(DiskTest, ACredentialLeftInTheSettingsMovesToTheStore)
{
    auto first = connected();
    const QString token = off_gui_thread([&] { return store.read("yandex_disk/accounts/acc1/access_token"); }).value.value();
    // Builds the starting state by hand: the token is taken out of the store and put in the
    // settings file in plain form.
    off_gui_thread([&] { return store.remove("yandex_disk/accounts/acc1/access_token"); });
    open_settings()->setValue("yandex_disk/accounts/acc1/access_token", token);
    // The expiry is moved well ahead so that access_token() does not renew, which would return a
    // different token and hide whether the old one was found.
    set_expiry("acc1", 3600);

    // A new account object is used, so the token cannot come from anything the first one still
    // holds in memory.
    auto again = oauth();
    EXPECT_EQ(off_gui_thread([&] { return again->access_token(); }), token);
    EXPECT_FALSE(open_settings()->contains("yandex_disk/accounts/acc1/access_token"));
    // Reading through a second store object shows that the token was really written and is not
    // just remembered by the first.
    CredentialStore fresh(QStringLiteral("tsmaro-test"));
    EXPECT_EQ(off_gui_thread([&] { return fresh.read("yandex_disk/accounts/acc1/access_token"); }).value, std::optional(token));
}

} // namespace
} // namespace tsm
