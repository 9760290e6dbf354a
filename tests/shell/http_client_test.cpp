// The blocking HTTP client against the local test server: streaming, inactivity limit, cancel,
// redirects checked at every hop, and the origin and redaction rules.
#include "shell/blocking_http.h"
#include "shell/http_origin.h"
#include "tests/support/http_server.h"
#include "tests/support/off_gui_thread.h"

#include <QThread>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace tsm {
namespace {

using test::TestHttpServer;
using Response = TestHttpServer::Response;

// Requests never run on the GUI thread: the tests' main thread is one.
HttpResponse fetch(const HttpRequest& request)
{
    return test::off_gui_thread([&] { return run_http_request(request); });
}

HttpRequest get(const QString& url, int timeout_ms = 5000)
{
    HttpRequest request;
    request.url = QUrl(url);
    request.timeout_ms = timeout_ms;
    return request;
}

TEST(HttpClient, InactivityLimitAllowsASlowTransferButNotASilentPeer)
{
    TestHttpServer server;
    // 12 pieces 100 ms apart: 1.2 s in all, never 400 ms without a byte.
    Response trickle = Response::json(QByteArray(120, 'x'));
    trickle.trickle_bytes = 10;
    trickle.trickle_interval_ms = 100;
    server.route("GET", "/trickle", [&](const auto&) { return trickle; });
    Response stall = Response::json(QByteArray(100, 'x'));
    stall.stall_after = 10;
    server.route("GET", "/stall", [&](const auto&) { return stall; });
    Response silent = Response::json("{}");
    silent.delay_ms = 3000;
    server.route("GET", "/silent", [&](const auto&) { return silent; });

    const HttpResponse slow = fetch(get(server.url("/trickle"), 400));
    EXPECT_TRUE(slow.ok()) << slow.error.toStdString();
    EXPECT_EQ(slow.body, QByteArray(120, 'x'));
    for (const char* path : { "/stall", "/silent" }) {
        const HttpResponse stalled = fetch(get(server.url(path), 400));
        EXPECT_EQ(stalled.failure, HttpFailure::TimedOut) << path << " " << stalled.error.toStdString();
        EXPECT_TRUE(stalled.body.isEmpty());
    }
}

TEST(HttpClient, AnswersAndFaultsOfTheServer)
{
    TestHttpServer server;
    struct Case {
        const char* name;
        Response answer;
        HttpFailure failure;
        int status;
        QByteArray body;
    };
    Response cut = Response::json(QByteArray(1000, 'c'));
    cut.cut_after = 100;
    Response unsized = Response::json("close-delimited");
    unsized.content_length = false;
    Response large = Response::json(QByteArray(3000, 'l'));
    const Case cases[] = {
        { "server error keeps its body", Response::json(R"({"message":"broken"})", 500), HttpFailure::None, 500,
          R"({"message":"broken"})" },
        { "not found", Response::html("<p>no</p>", 404), HttpFailure::None, 404, "<p>no</p>" },
        { "html with 200", Response::html("<html>login</html>"), HttpFailure::None, 200, "<html>login</html>" },
        { "body cut short", cut, HttpFailure::Transport, 200, {} },
        { "no content length", unsized, HttpFailure::None, 200, "close-delimited" },
        { "larger than the cap", large, HttpFailure::TooLarge, 200, {} },
    };
    for (const Case& c : cases) {
        server.set_answer(c.answer);
        HttpRequest request = get(server.url("/x"));
        request.max_response_bytes = 2000;
        const HttpResponse response = fetch(request);
        EXPECT_EQ(response.failure, c.failure) << c.name << ": " << response.error.toStdString();
        if (c.failure == HttpFailure::None)
            EXPECT_EQ(response.status, c.status) << c.name;
        EXPECT_EQ(response.body, c.body) << c.name;
    }
}

TEST(HttpClient, StreamsBodiesBothWaysInBlocks)
{
    TestHttpServer server;
    constexpr qint64 SIZE = 5 * 1000 * 1000 + 7;
    Response generated;
    generated.generated_size = SIZE;
    generated.content_type = "application/octet-stream";
    generated.headers.emplace_back("X-Checksum", "abc");
    server.route("GET", "/file", [&](const auto&) { return generated; });
    server.route("PUT", "/upload", [](const TestHttpServer::Request& request) {
        return Response::json(QByteArray::number(request.body_size), 201);
    });

    HttpRequest download = get(server.url("/file"));
    download.sink_block_bytes = 64 * 1024;
    QByteArray received;
    qint64 largest_block = 0;
    bool head_before_body = false;
    QByteArray checksum;
    download.on_head = [&](const HttpResponse& head) {
        head_before_body = received.isEmpty();
        checksum = head.header("x-checksum");
    };
    download.sink = [&](QByteArrayView block) {
        largest_block = std::max<qint64>(largest_block, block.size());
        received.append(block);
    };
    const HttpResponse downloaded = fetch(download);
    ASSERT_TRUE(downloaded.ok()) << downloaded.error.toStdString();
    EXPECT_TRUE(downloaded.body.isEmpty());
    EXPECT_TRUE(head_before_body);
    EXPECT_EQ(checksum, "abc");
    EXPECT_EQ(downloaded.header("X-CHECKSUM"), "abc");
    EXPECT_LE(largest_block, 64 * 1024);
    EXPECT_TRUE(received == test::pattern_bytes(0, SIZE));

    HttpRequest upload = get(server.url("/upload"));
    upload.method = "PUT";
    upload.source_size = SIZE;
    qint64 offset = 0;
    int pulls = 0;
    upload.source = [&](char* data, qint64 max) {
        ++pulls;
        const QByteArray block = test::pattern_bytes(offset, std::min(max, SIZE - offset));
        memcpy(data, block.constData(), block.size());
        offset += block.size();
        return qint64(block.size());
    };
    const HttpResponse uploaded = fetch(upload);
    ASSERT_TRUE(uploaded.ok()) << uploaded.error.toStdString();
    EXPECT_EQ(uploaded.status, 201);
    EXPECT_EQ(uploaded.body, QByteArray::number(SIZE));
    EXPECT_GT(pulls, 1);
    const auto logged = server.requests().last();
    EXPECT_EQ(logged.headers.value("content-length"), QByteArray::number(SIZE));
    EXPECT_EQ(logged.body_size, SIZE);
    EXPECT_TRUE(logged.body == test::pattern_bytes(0, TestHttpServer::MAX_KEPT_BODY));

    // An empty upload still says so.
    upload.source_size = 0;
    pulls = 0;
    const HttpResponse empty = fetch(upload);
    EXPECT_EQ(empty.body, "0");
    EXPECT_EQ(server.requests().last().headers.value("content-length"), "0");
}

TEST(HttpClient, ErrorStatusBodiesNeverReachTheSink)
{
    TestHttpServer server;
    server.set_answer(Response::json(R"({"message":"gone"})", 410));
    HttpRequest request = get(server.url("/file"));
    bool sunk = false;
    request.sink = [&](QByteArrayView) { sunk = true; };
    const HttpResponse response = fetch(request);
    EXPECT_EQ(response.status, 410);
    EXPECT_EQ(response.body, R"({"message":"gone"})");
    EXPECT_FALSE(sunk);
}

struct Stop : std::runtime_error {
    Stop() : std::runtime_error("stopped by the caller") {}
};

TEST(HttpClient, ExceptionsOfCallbacksPassThroughUnchanged)
{
    TestHttpServer server;
    Response big;
    big.generated_size = 4 << 20;
    server.route("GET", "/file", [&](const auto&) { return big; });
    server.route("PUT", "/upload", [](const auto&) { return Response::json("{}"); });

    HttpRequest download = get(server.url("/file"));
    download.sink = [](QByteArrayView) { throw Stop(); };
    EXPECT_THROW(fetch(download), Stop);

    HttpRequest upload = get(server.url("/upload"));
    upload.method = "PUT";
    upload.source_size = 1 << 20;
    upload.source = [](char*, qint64) -> qint64 { throw Stop(); };
    EXPECT_THROW(fetch(upload), Stop);

    // The thread's connection is still good for the next request.
    EXPECT_TRUE(fetch(get(server.url("/upload"))).ok());
}

TEST(HttpClient, CancelEndsAStalledOrRunningTransfer)
{
    TestHttpServer server;
    Response silent = Response::json("{}");
    silent.delay_ms = 60000;
    server.route("GET", "/silent", [&](const auto&) { return silent; });
    Response stalled;
    stalled.generated_size = 1 << 20;
    stalled.stall_after = 1000;
    server.route("GET", "/stalled", [&](const auto&) { return stalled; });

    for (const char* path : { "/silent", "/stalled" }) {
        std::atomic<bool> stop = false;
        HttpRequest request = get(server.url(path), 120000);
        request.cancelled = [&] { return stop.load(); };
        request.sink = [&](QByteArrayView) { stop = true; };
        std::thread later([&] {
            QThread::msleep(200);
            stop = true;
        });
        const HttpResponse response = fetch(request);
        later.join();
        EXPECT_EQ(response.failure, HttpFailure::Cancelled) << path;
    }
}

TEST(HttpClient, OneThreadReusesItsConnection)
{
    TestHttpServer server;
    server.set_answer(Response::json("{}"));
    std::thread worker([&] {
        for (int page = 0; page < 3; ++page)
            EXPECT_TRUE(run_http_request(get(server.url("/page"))).ok());
    });
    worker.join();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3);
    EXPECT_EQ(requests[1].peer_port, requests[0].peer_port);
    EXPECT_EQ(requests[2].peer_port, requests[0].peer_port);
}

TEST(HttpClient, RefusedOnTheGuiThread)
{
    TestHttpServer server;
    const HttpResponse response = run_http_request(get(server.url("/x")));
    EXPECT_EQ(response.failure, HttpFailure::WrongThread);
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST(HttpClient, ErrorTextsCarryNoQueryOrUserInfo)
{
    const HttpResponse refused = fetch(get("http://user:secret-pass@127.0.0.1:9/socket?key=secret-key"));
    EXPECT_EQ(refused.failure, HttpFailure::Transport);
    EXPECT_FALSE(refused.error.contains("secret")) << refused.error.toStdString();

    TestHttpServer server;
    Response cut = Response::json(QByteArray(100, 'c'));
    cut.cut_after = 10;
    server.set_answer(cut);
    const HttpResponse broken = fetch(get(server.url("/socket?key=secret-key")));
    EXPECT_EQ(broken.failure, HttpFailure::Transport);
    EXPECT_FALSE(broken.error.contains("secret")) << broken.error.toStdString();
}

// Three hosts of one machine: 127.0.0.1 is the origin, .2 and .3 are others.
class Redirects : public testing::Test {
protected:
    Redirects()
        : server(TestHttpServer::Options { false, { "127.0.0.1", "127.0.0.2", "127.0.0.3" } })
    {
        server.route("GET", "/landing", [](const auto&) { return Response::json("landed"); });
    }

    HttpResponse follow(const QString& location, const QByteArray& method = "GET")
    {
        server.route("*", "/start", [location](const auto&) { return Response::redirect(302, location); });
        HttpRequest request = get(server.url("/start"));
        request.method = method;
        request.headers = { { "Authorization", "OAuth token" }, { "X-Api-Key", "key" }, { "Accept", "*/*" } };
        return fetch(request);
    }

    TestHttpServer::Request landing() const
    {
        const auto requests = server.requests();
        return requests.isEmpty() ? TestHttpServer::Request {} : requests.last();
    }

    TestHttpServer server;
};

TEST_F(Redirects, SameOriginKeepsTheCredentialHeadersAnotherHostGetsNone)
{
    struct Case {
        int host;
        bool keeps_credentials;
    };
    for (const Case c : { Case { 0, true }, Case { 1, false }, Case { 2, false } }) {
        const HttpResponse response = follow(server.url("/landing", c.host));
        ASSERT_TRUE(response.ok()) << response.error.toStdString();
        EXPECT_EQ(response.body, "landed");
        EXPECT_EQ(response.final_url, QUrl(server.url("/landing", c.host)));
        const auto arrived = landing();
        EXPECT_EQ(arrived.host, server.origin(c.host).host());
        EXPECT_EQ(arrived.headers.contains("authorization"), c.keeps_credentials) << c.host;
        EXPECT_EQ(arrived.headers.contains("x-api-key"), c.keeps_credentials) << c.host;
        EXPECT_EQ(arrived.headers.value("accept"), "*/*");
    }
    // A relative location stays on the origin.
    EXPECT_TRUE(follow("/landing").ok());
    EXPECT_TRUE(landing().headers.contains("authorization"));
}

TEST_F(Redirects, RefusedHops)
{
    for (const char* location : { "http://example.com/landing", "file:///etc/passwd", "ftp://127.0.0.1/x" }) {
        const int before = int(server.requests().size());
        const HttpResponse response = follow(location);
        EXPECT_EQ(response.failure, HttpFailure::Redirect) << location;
        EXPECT_EQ(server.requests().size(), before + 1) << location;
    }
    server.route("GET", "/loop", [this](const auto&) { return Response::redirect(307, server.url("/loop")); });
    EXPECT_EQ(follow(server.url("/loop")).failure, HttpFailure::Redirect);
}

TEST_F(Redirects, PostBecomesGetExceptOnTemporaryAndPermanentRedirects)
{
    for (const QByteArray method : { "GET", "POST" }) {
        server.route(method, "/landing", [](const TestHttpServer::Request& request) {
            return Response::json(request.method + " " + request.body);
        });
    }
    for (const auto& [status, expected] : std::vector<std::pair<int, QByteArray>> {
             { 302, "GET " }, { 303, "GET " }, { 307, "POST a=1" }, { 308, "POST a=1" } }) {
        server.route("*", "/start", [this, status = status](const auto&) {
            return Response::redirect(status, server.url("/landing"));
        });
        HttpRequest request = get(server.url("/start"));
        request.method = "POST";
        request.body = "a=1";
        EXPECT_EQ(fetch(request).body, expected) << status;
    }
}

TEST(HttpsClient, UntrustedCertificateFails)
{
    TestHttpServer server(TestHttpServer::Options { true });
    server.set_answer(Response::json("{}"));
    const HttpResponse response = fetch(get(server.url("/x")));
    EXPECT_EQ(response.failure, HttpFailure::Transport);
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST(HttpsClient, TrustedTestCaAndNoDowngradeOnRedirect)
{
    test::trust_test_ca();
    TestHttpServer secure(TestHttpServer::Options { true, { "127.0.0.1", "127.0.0.2" } });
    TestHttpServer plain;
    plain.set_answer(Response::json("plain"));
    secure.route("GET", "/x", [](const auto&) { return Response::json("secure"); });
    secure.route("GET", "/to-plain", [&](const auto&) { return Response::redirect(301, plain.url("/y")); });
    secure.route("GET", "/to-other", [&](const auto&) { return Response::redirect(301, secure.url("/x", 1)); });

    const HttpResponse direct = fetch(get(secure.url("/x")));
    ASSERT_TRUE(direct.ok()) << direct.error.toStdString();
    EXPECT_EQ(direct.body, "secure");
    EXPECT_TRUE(secure.requests().last().tls);
    EXPECT_EQ(fetch(get(secure.url("/to-other"))).body, "secure");

    const HttpResponse downgraded = fetch(get(secure.url("/to-plain")));
    EXPECT_EQ(downgraded.failure, HttpFailure::Redirect);
    EXPECT_TRUE(plain.requests().isEmpty());
}

TEST(Origins, ComparedWholeAndPlainHttpOnlyOnLoopback)
{
    struct Case {
        const char* url;
        const char* origin;
        bool belongs;
    };
    const Case cases[] = {
        { "https://host/path?q=1", "https://host", true },
        { "https://host:443/path", "https://host", true },
        { "https://HOST/path", "https://host", true },
        { "https://host.evil/path", "https://host", false },
        { "https://hostile/path", "https://host", false },
        { "https://evil/host", "https://host", false },
        { "https://host:8443/path", "https://host", false },
        { "http://host/path", "https://host", false },
        { "http://host/path", "http://host", false },  // plain http off loopback
        { "http://127.0.0.1:8080/x", "http://127.0.0.1:8080", true },
        { "http://127.1.2.3/x", "http://127.1.2.3", true },
        { "http://[::1]:80/x", "http://[::1]", true },
        { "http://127.0.0.1:8081/x", "http://127.0.0.1:8080", false },
        { "http://127.0.0.2:8080/x", "http://127.0.0.1:8080", false },
        { "http://localhost/x", "http://localhost", false },  // a name, not a literal
        { "http://10.0.0.1/x", "http://10.0.0.1", false },
    };
    for (const Case& c : cases)
        EXPECT_EQ(belongs_to_origin(QUrl(c.url), QUrl(c.origin)), c.belongs) << c.url << " in " << c.origin;
}

TEST(Origins, RedactionKeepsOriginAndPathOnly)
{
    EXPECT_EQ(redact_url(QUrl("https://user:pw@host:8443/disk/a%20b?key=secret&x=1#frag")), "https://host:8443/disk/a b");
    EXPECT_EQ(redact_urls_in_text("Error transferring http://127.0.0.1:9/ws/app/?api_key=secret - server replied: Not Found"),
        "Error transferring http://127.0.0.1:9/ws/app/ - server replied: Not Found");
    EXPECT_EQ(redact_urls_in_text("no address here"), "no address here");
    EXPECT_EQ(redact_urls_in_text("two: https://a/x?k=1 and wss://u:p@b/y?k=2"), "two: https://a/x and wss://b/y");
}

} // namespace
} // namespace tsm
