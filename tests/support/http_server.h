#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QUrl>
#include <QUrlQuery>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

// Local stand-ins for the network services the program talks to, for tests, benchmarks and the
// tsm_fake_services program.
namespace tsm::test {

class Connection;

// Folder holding "ca.crt", "server.crt" and "server.key", made by openssl at build time; the
// server certificate names 127.0.0.1, 127.0.0.2, 127.0.0.3 and localhost.
QString test_tls_dir();
// Adds the test CA to the process's default TLS configuration. Qt 6.4 reads neither
// SSL_CERT_FILE nor SSL_CERT_DIR, so a client trusts the test servers only after this.
void trust_test_ca();

// `count` bytes of the endless test pattern from `offset` on: the body of generated answers.
QByteArray pattern_bytes(qint64 offset, qint64 count);

// An HTTP/1.1 server (keep-alive, optionally TLS) on one port of one or more loopback addresses,
// running on its own thread so a client blocking the test's thread is still answered. Answers
// come from handlers per method and path, else from the default answer; each answer may carry
// a fault (stall, trickle, cut body, no length). Requests are logged, also for the built-in
// routes' readers: GET "/_log" answers the log as JSON. A WebSocket upgrade on any path is
// accepted; POST "/_push" sends its body to every open socket as one text message, POST
// "/_drop" aborts them all. Handlers run on the server's thread.
class TestHttpServer {
public:
    struct Request {
        QByteArray method;      // "WS" for a text message a WebSocket client sent
        QByteArray target;      // path and query as sent
        QString path;
        QUrlQuery query;
        QMap<QByteArray, QByteArray> headers;  // lower-case names
        QByteArray body;        // the first MAX_KEPT_BODY bytes
        qint64 body_size = 0;
        QString host;           // address the request came in on ("127.0.0.2")
        quint16 peer_port = 0;  // the client's port: one connection, one port
        bool tls = false;
        bool websocket = false; // an upgrade request
    };

    struct Response {
        int status = 200;
        QByteArray body;
        QByteArray content_type = "application/json";
        int delay_ms = 0;                 // silence before the head
        std::vector<std::pair<QByteArray, QByteArray>> headers;  // extra headers
        qint64 generated_size = -1;       // a body of that many pattern bytes, made as it goes
        int trickle_bytes = 0;            // body sent in pieces of this size...
        int trickle_interval_ms = 0;      // ...one piece per interval
        qint64 stall_after = -1;          // after this many body bytes nothing more; kept open
        qint64 cut_after = -1;            // after this many body bytes the connection closes
        bool content_length = true;       // false: no length, the body ends at the close
        QByteArray raw;                   // when set: sent as it is (head and body), then closed

        static Response redirect(int status, const QString& location);
        static Response json(const QByteArray& body, int status = 200);
        static Response html(const QByteArray& body, int status = 200);
    };
    using Answer = Response;
    using Handler = std::function<Response(const Request&)>;

    struct Options {
        bool tls = false;
        QStringList hosts { QStringLiteral("127.0.0.1") };
        quint16 port = 0;  // 0: any free port (the same on every host)
    };

    static constexpr qint64 MAX_KEPT_BODY = 4 << 20;

    TestHttpServer();
    explicit TestHttpServer(const Options& options);
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    bool listening() const { return port_ != 0; }
    quint16 port() const { return port_; }
    // "http(s)://<host>:<port><path>" on the host of that index.
    QString url(const QString& path, int host = 0) const;
    QUrl origin(int host = 0) const;

    // method "*" matches any; path is compared whole, without the query, except that a path
    // ending in "*" matches every path it begins (the longest such route wins).
    void route(const QByteArray& method, const QString& path, Handler handler);
    // The answer of every request without a route.
    void set_answer(const Response& answer);

    QList<Request> requests() const;
    void clear_requests();
    // Body bytes handed to the sockets so far, all answers together: what a client has not
    // read yet can only be this far ahead of it.
    qint64 body_bytes_sent() const { return body_bytes_sent_; }
    // The log as "/_log" answers it.
    QByteArray log_json() const;

    int open_websockets() const;
    // Sends to every open socket from the server's thread; the number reached.
    int push(const QByteArray& text);
    void drop_websockets();

private:
    class Worker;
    friend class Worker;
    friend class Connection;
    Response answer_for(const Request& request);
    void record(const Request& request);

    Options options_;
    QThread thread_;
    Worker* worker_ = nullptr;
    quint16 port_ = 0;
    mutable std::mutex lock_;
    Response answer_;
    std::map<std::pair<QByteArray, QString>, Handler> routes_;
    QList<Request> requests_;
    std::atomic<qint64> body_bytes_sent_ = 0;
};

// The name the earlier tests know it by.
using LocalHttpServer = TestHttpServer;

} // namespace tsm::test
