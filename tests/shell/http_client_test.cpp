// The blocking HTTP client against the local test server: streaming, inactivity limit, cancel,
// redirects checked at every hop, and the origin and redaction rules.
#include "shell/blocking_http.h"
#include "shell/http_origin.h"
#include "tests/support/http_server.h"
#include "tests/support/off_gui_thread.h"

#include <QDeadlineTimer>
#include <QThread>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace tsm {
namespace {

using test::TestHttpServer;
using Response = TestHttpServer::Response;

// The client's two roads: a body kept whole (the thread's network manager) and a body streamed to
// a sink (a socket of the call's own). Every rule must hold on both.
enum class Road { Kept, Streamed };
constexpr Road ROADS[] = { Road::Kept, Road::Streamed };

const char* name_of(Road road)
{
    return road == Road::Kept ? "kept body" : "streamed body";
}

// Requests never run on the GUI thread: the tests' main thread is one. On the streamed road the
// body of a 2xx answer goes to a sink and comes back in `body` for comparison.
HttpResponse fetch(const HttpRequest& request, Road road = Road::Kept)
{
    if (road == Road::Kept || request.sink)
        return test::off_gui_thread([&] { return run_http_request(request); });
    HttpRequest streamed = request;
    QByteArray sunk;
    streamed.sink = [&](QByteArrayView block) { sunk.append(block); };
    HttpResponse response = test::off_gui_thread([&] { return run_http_request(streamed); });
    const bool two_xx = response.status >= 200 && response.status < 300;
    const bool success = response.ok() && two_xx;
    EXPECT_TRUE(two_xx || sunk.isEmpty()) << "only a 2xx body reaches the sink";
    EXPECT_TRUE(!success || response.body.isEmpty()) << "a sunk body is not kept too";
    if (success)
        response.body = sunk;
    return response;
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

    for (const Road road : ROADS) {
        SCOPED_TRACE(name_of(road));
        const HttpResponse slow = fetch(get(server.url("/trickle"), 400), road);
        EXPECT_TRUE(slow.ok()) << slow.error.toStdString();
        EXPECT_EQ(slow.body, QByteArray(120, 'x'));
        for (const char* path : { "/stall", "/silent" }) {
            const HttpResponse stalled = fetch(get(server.url(path), 400), road);
            EXPECT_EQ(stalled.failure, HttpFailure::TimedOut) << path << " " << stalled.error.toStdString();
            EXPECT_TRUE(stalled.body.isEmpty());
        }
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
        bool kept_road_only = false;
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
        { "larger than the cap", large, HttpFailure::TooLarge, 200, {}, true },
        { "error body larger than the cap", Response::html(QByteArray(3000, 'e'), 502), HttpFailure::TooLarge, 502, {} },
    };
    for (const Road road : ROADS) {
        for (const Case& c : cases) {
            if (c.kept_road_only && road != Road::Kept)
                continue;
            server.set_answer(c.answer);
            HttpRequest request = get(server.url("/x"));
            request.max_response_bytes = 2000;
            const HttpResponse response = fetch(request, road);
            EXPECT_EQ(response.failure, c.failure) << name_of(road) << ", " << c.name << ": " << response.error.toStdString();
            if (c.failure == HttpFailure::None) {
                EXPECT_EQ(response.status, c.status) << name_of(road) << ", " << c.name;
            }
            EXPECT_EQ(response.body, c.body) << name_of(road) << ", " << c.name;
        }
    }
}

// The streamed road reads answers itself: chunked bodies, interim answers, and hostile heads,
// chunk lines and lengths that must end in a failure, never in unbounded memory or a wrong body.
TEST(HttpClient, StreamedRoadReadsChunksAndRefusesMalformedAnswers)
{
    TestHttpServer server;
    const QByteArray ok = "HTTP/1.1 200 OK\r\n";
    const QByteArray chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char* name;
        QByteArray raw;
        HttpFailure failure;
        QByteArray body;
    };
    const Case cases[] = {
        { "chunked with extension and trailer", chunked + "5;x=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Sum: 1\r\n\r\n",
          HttpFailure::None, "hello world" },
        { "interim answer first", "HTTP/1.1 100 Continue\r\n\r\n" + ok + "Content-Length: 2\r\n\r\nhi", HttpFailure::None, "hi" },
        { "length shorter than what follows", ok + "Content-Length: 3\r\n\r\nabcdef", HttpFailure::None, "abc" },
        { "no content", "HTTP/1.1 204 No Content\r\n\r\n", HttpFailure::None, {} },
        { "chunked body cut", chunked + "a\r\n12345", HttpFailure::Transport, {} },
        { "chunked without its last chunk", chunked + "2\r\nhi\r\n", HttpFailure::Transport, {} },
        { "chunk not ended by its line break", chunked + "2\r\nhiXX0\r\n\r\n", HttpFailure::Transport, {} },
        { "chunk size not hex", chunked + "zz\r\nhi\r\n0\r\n\r\n", HttpFailure::Transport, {} },
        { "chunk size beyond any file", chunked + "ffffffffffffffffff\r\nhi\r\n", HttpFailure::Transport, {} },
        { "endless chunk size line", chunked + QByteArray(100000, '1'), HttpFailure::Transport, {} },
        { "endless head", ok + "X-Pad: " + QByteArray(200000, 'p'), HttpFailure::Transport, {} },
        { "negative length", ok + "Content-Length: -5\r\n\r\nabc", HttpFailure::Transport, {} },
        { "length not a number", ok + "Content-Length: 5x\r\n\r\nabc", HttpFailure::Transport, {} },
        { "not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", HttpFailure::Transport, {} },
        { "status out of range", "HTTP/1.1 999 What\r\nContent-Length: 0\r\n\r\n", HttpFailure::Transport, {} },
    };
    for (const Case& c : cases) {
        Response raw;
        raw.raw = c.raw;
        server.set_answer(raw);
        const HttpResponse response = fetch(get(server.url("/x")), Road::Streamed);
        EXPECT_EQ(response.failure, c.failure) << c.name << ": " << response.error.toStdString();
        EXPECT_EQ(response.body, c.body) << c.name;
    }
}

// A sink that holds on (a slow disk, a paused transfer) holds the server back: the client keeps a
// bounded part of the answer, never the file.
TEST(HttpClient, AHeldSinkHoldsTheServerBack)
{
    TestHttpServer server;
    constexpr qint64 SIZE = 512 << 20;
    constexpr qint64 BOUND = 64 << 20;
    Response big;
    big.generated_size = SIZE;
    server.route("GET", "/big", [&](const auto&) { return big; });

    HttpRequest request = get(server.url("/big"));
    qint64 received = 0;
    qint64 sent_while_held = 0;
    request.sink = [&](QByteArrayView block) {
        if (received == 0) {
            // Long enough for a client that reads on regardless to take far more than the bound.
            const QDeadlineTimer deadline(3000);
            while (!deadline.hasExpired() && server.body_bytes_sent() < BOUND)
                QThread::msleep(10);
            sent_while_held = server.body_bytes_sent();
        }
        received += block.size();
    };
    const HttpResponse response = fetch(request);
    ASSERT_TRUE(response.ok()) << response.error.toStdString();
    EXPECT_EQ(received, SIZE);
    EXPECT_LT(sent_while_held, BOUND);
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

    for (const Road road : ROADS) {
        for (const char* path : { "/silent", "/stalled" }) {
            std::atomic<bool> stop = false;
            HttpRequest request = get(server.url(path), 120000);
            request.cancelled = [&] { return stop.load(); };
            std::thread later([&] {
                QThread::msleep(200);
                stop = true;
            });
            const HttpResponse response = fetch(request, road);
            later.join();
            EXPECT_EQ(response.failure, HttpFailure::Cancelled) << name_of(road) << " " << path;
        }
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
    TestHttpServer server;
    Response cut = Response::json(QByteArray(100, 'c'));
    cut.cut_after = 10;
    server.set_answer(cut);
    for (const Road road : ROADS) {
        SCOPED_TRACE(name_of(road));
        const HttpResponse refused = fetch(get("http://user:secret-pass@127.0.0.1:9/socket?key=secret-key"), road);
        EXPECT_EQ(refused.failure, HttpFailure::Transport);
        EXPECT_FALSE(refused.error.contains("secret")) << refused.error.toStdString();
        const HttpResponse broken = fetch(get(server.url("/socket?key=secret-key")), road);
        EXPECT_EQ(broken.failure, HttpFailure::Transport);
        EXPECT_FALSE(broken.error.contains("secret")) << broken.error.toStdString();
        const HttpResponse silent = fetch(get(server.url("/socket?key=secret-key"), 1), road);
        EXPECT_FALSE(silent.error.contains("secret")) << silent.error.toStdString();
    }
}

// Three hosts of one machine: 127.0.0.1 is the origin, .2 and .3 are others.
class Redirects : public testing::Test {
protected:
    Redirects()
        : server(TestHttpServer::Options { false, { "127.0.0.1", "127.0.0.2", "127.0.0.3" } })
    {
        server.route("GET", "/landing", [](const auto&) { return Response::json("landed"); });
    }

    HttpResponse follow(const QString& location, Road road = Road::Kept, const QByteArray& method = "GET")
    {
        server.route("*", "/start", [location](const auto&) { return Response::redirect(302, location); });
        HttpRequest request = get(server.url("/start"));
        request.method = method;
        request.headers = { { "Authorization", "OAuth token" }, { "X-Api-Key", "key" }, { "Accept", "*/*" } };
        return fetch(request, road);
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
    for (const Road road : ROADS) {
        SCOPED_TRACE(name_of(road));
        for (const Case c : { Case { 0, true }, Case { 1, false }, Case { 2, false } }) {
            const HttpResponse response = follow(server.url("/landing", c.host), road);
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
        EXPECT_TRUE(follow("/landing", road).ok());
        EXPECT_TRUE(landing().headers.contains("authorization"));
    }
}

TEST_F(Redirects, RefusedHops)
{
    server.route("GET", "/loop", [this](const auto&) { return Response::redirect(307, server.url("/loop")); });
    for (const Road road : ROADS) {
        for (const char* location : { "http://example.com/landing", "file:///etc/passwd", "ftp://127.0.0.1/x" }) {
            const int before = int(server.requests().size());
            const HttpResponse response = follow(location, road);
            EXPECT_EQ(response.failure, HttpFailure::Redirect) << name_of(road) << " " << location;
            EXPECT_EQ(server.requests().size(), before + 1) << name_of(road) << " " << location;
        }
        EXPECT_EQ(follow(server.url("/loop"), road).failure, HttpFailure::Redirect) << name_of(road);
    }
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

        // A streamed body cannot be sent twice: a redirect that keeps it is refused.
        request.body.clear();
        request.source_size = 3;
        request.source = [](char* data, qint64) {
            memcpy(data, "a=1", 3);
            return qint64(3);
        };
        const HttpResponse streamed = fetch(request);
        if (status == 307 || status == 308) {
            EXPECT_EQ(streamed.failure, HttpFailure::Redirect) << status;
        } else {
            EXPECT_EQ(streamed.body, expected) << status;
        }
    }
}

TEST(HttpsClient, UntrustedCertificateFails)
{
    TestHttpServer server(TestHttpServer::Options { true });
    server.set_answer(Response::json("{}"));
    for (const Road road : ROADS) {
        const HttpResponse response = fetch(get(server.url("/x")), road);
        EXPECT_EQ(response.failure, HttpFailure::Transport) << name_of(road);
        EXPECT_TRUE(server.requests().isEmpty()) << name_of(road);
    }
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

    secure.route("PUT", "/upload", [](const TestHttpServer::Request& request) {
        return Response::json(QByteArray::number(request.body_size));
    });

    for (const Road road : ROADS) {
        SCOPED_TRACE(name_of(road));
        const HttpResponse direct = fetch(get(secure.url("/x")), road);
        ASSERT_TRUE(direct.ok()) << direct.error.toStdString();
        EXPECT_EQ(direct.body, "secure");
        EXPECT_TRUE(secure.requests().last().tls);
        EXPECT_EQ(fetch(get(secure.url("/to-other")), road).body, "secure");

        const HttpResponse downgraded = fetch(get(secure.url("/to-plain")), road);
        EXPECT_EQ(downgraded.failure, HttpFailure::Redirect);
        EXPECT_TRUE(plain.requests().isEmpty());
    }

    HttpRequest upload = get(secure.url("/upload"));
    upload.method = "PUT";
    upload.source_size = 3 << 20;
    upload.source = [](char* data, qint64 max) {
        memset(data, 'u', max);
        return max;
    };
    const HttpResponse uploaded = fetch(upload);
    ASSERT_TRUE(uploaded.ok()) << uploaded.error.toStdString();
    EXPECT_EQ(uploaded.body, QByteArray::number(3 << 20));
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
