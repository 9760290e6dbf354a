// The local test services themselves: what later tests and the built-program checks rely on.
#include "shell/blocking_http.h"
#include "tests/support/fixtures.h"
#include "tests/support/http_server.h"
#include "tests/support/off_gui_thread.h"
#include "tests/support/wait.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QWebSocket>
#include <gtest/gtest.h>

namespace tsm {
namespace {

using test::TestHttpServer;

// Runs one blocking request away from the calling thread and hands back the finished response. The
// lambda captures the request by reference, which works because the helper returns the lambda's
// result, so the local outlives its use. The X-Probe header goes out with each call, and the log
// test looks for it later.
HttpResponse fetch(const QString& url, const QByteArray& method = "GET", const QByteArray& body = {})
{
    HttpRequest request;
    request.url = QUrl(url);
    request.method = method;
    request.body = body;
    request.headers = { { "X-Probe", "1" } };
    return test::off_gui_thread([&] { return run_http_request(request); });
}

// Follows one socket through its life: upgrade, incoming frame, pushed message, drop. The steps
// build on each other, since the request list grows from one entry to two and the push needs the
// socket still open.
TEST(TestServices, WebSocketsArePushedToDroppedAndLogged)
{
    TestHttpServer server;
    QWebSocket client;
    // Both spies exist before open(), so no signal of the connection can slip past them.
    QSignalSpy received(&client, &QWebSocket::textMessageReceived);
    QSignalSpy closed(&client, &QWebSocket::disconnected);
    client.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/ws/app/?api_key=k1").arg(server.port())));
    // The two ends finish the handshake independently, so each is waited for before the test goes
    // on.
    TSM_TRY_COMPARE(server.open_websockets(), 1, 5000);
    TSM_TRY_COMPARE(client.state(), QAbstractSocket::ConnectedState, 5000);

    const QList<TestHttpServer::Request> upgrades = server.requests();
    ASSERT_EQ(upgrades.size(), 1);
    EXPECT_TRUE(upgrades[0].websocket);
    EXPECT_EQ(upgrades[0].path, "/ws/app/");
    EXPECT_EQ(upgrades[0].query.queryItemValue("api_key"), "k1");

    client.sendTextMessage(R"({"type":"ping"})");
    // Text frames join the same list as HTTP requests. The upgrade is entry 0, so the ping becomes
    // entry 1, with "WS" in place of an HTTP method.
    TSM_TRY_COMPARE(server.requests().size(), 2, 5000);
    EXPECT_EQ(server.requests()[1].method, "WS");
    EXPECT_EQ(server.requests()[1].body, R"({"type":"ping"})");

    // Through HTTP, as a program outside the test would do it.
    EXPECT_EQ(fetch(server.url("/_push"), "POST", R"({"type":"photo.added"})").body, R"({"sent": 1})");
    TSM_TRY_COMPARE(received.size(), 1, 5000);
    EXPECT_EQ(received[0][0].toString(), R"({"type":"photo.added"})");
    EXPECT_TRUE(fetch(server.url("/_drop"), "POST").ok());
    TSM_TRY_COMPARE(closed.size(), 1, 5000);
    EXPECT_EQ(server.open_websockets(), 0);
}

// Reads the request log back over HTTP and compares it with what the test sent and with the
// server's in-process record.
TEST(TestServices, TheLogNamesHeadersHostsAndPeerPorts)
{
    TestHttpServer server(TestHttpServer::Options { false, { "127.0.0.1", "127.0.0.2" } });
    server.set_answer(TestHttpServer::Response::json("{}"));
    ASSERT_TRUE(fetch(server.url("/a?x=1", 1)).ok());
    const HttpResponse log = fetch(server.url("/_log"));
    const QJsonArray entries = QJsonDocument::fromJson(log.body).array();
    ASSERT_EQ(entries.size(), 1) << log.body.toStdString();  // the log's own reads are not in it
    const QJsonObject entry = entries[0].toObject();
    EXPECT_EQ(entry["target"].toString(), "/a?x=1");
    EXPECT_EQ(entry["host"].toString(), "127.0.0.2");
    // The header was sent as X-Probe; the log holds its name in lower case.
    EXPECT_EQ(entry["headers"].toObject()["x-probe"].toString(), "1");
    EXPECT_EQ(entry["peer_port"].toInt(), server.requests()[0].peer_port);
    // Equality alone would also hold if both sides were zero.
    EXPECT_GT(entry["peer_port"].toInt(), 0);
}

TEST(TestServices, TheProgramSaysReadyAndServes)
{
    QProcess services;
    services.start(test::build_dir() + "/tests/tsm_fake_services", { "--bare" });
    ASSERT_TRUE(services.waitForReadyRead(30000)) << services.readAllStandardError().toStdString();
    // The first output line must be exactly two words, "ready" and the port, because the port is
    // known only from there.
    const QList<QByteArray> ready = services.readLine().trimmed().split(' ');
    ASSERT_EQ(ready.size(), 2);
    EXPECT_EQ(ready[0], "ready");
    const QString port = QString::fromLatin1(ready[1]);
    EXPECT_EQ(fetch("http://127.0.0.3:" + port + "/nothing").status, 404);
    const QJsonArray log = QJsonDocument::fromJson(fetch("http://127.0.0.1:" + port + "/_log").body).array();
    ASSERT_EQ(log.size(), 1);
    EXPECT_EQ(log[0].toObject()["host"].toString(), "127.0.0.3");
    services.kill();
    // Waits for the killed child to end before QProcess is destroyed, since its destructor warns
    // about a process that still runs.
    services.waitForFinished();
}

} // namespace
} // namespace tsm
