/*
 * Runs a small HTTP and WebSocket server on its own thread, with answers a test can script, delay,
 * stall or cut short. A Worker listens and gives each accepted socket to a Connection, which
 * parses requests, asks answer_for for a response and writes it as the socket drains. WebSocket
 * upgrades pass on to a QWebSocketServer that does not listen itself. Routes, the fallback answer
 * and the request log are shared between threads under lock_. Sockets belong to the server's
 * thread, so WebSocket calls from a test are queued there and waited for.
 */
#include "tests/support/http_server.h"

#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSemaphore>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>
#include <cstring>
#include <optional>

#ifndef TSM_TEST_TLS_DIR
#error "TSM_TEST_TLS_DIR names the folder of the test certificates"
#endif

namespace tsm::test {

namespace {

constexpr qint64 SEND_CHUNK = 256 << 10;
// send_more adds chunks only while fewer than 2 MiB wait in the socket, so a generated body of
// gigabytes is never held in memory at once.
constexpr qint64 SEND_BACKLOG = 2 << 20;
constexpr int MAX_HEAD_BYTES = 64 << 10;

QByteArray reason_phrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    // Clients go by the number; this only keeps the status line complete for codes not listed
    // above.
    default: return "Answer";
    }
}

QJsonObject log_entry(const TestHttpServer::Request& request)
{
    QJsonObject headers;
    for (auto header = request.headers.cbegin(); header != request.headers.cend(); ++header)
        headers.insert(QString::fromLatin1(header.key()), QString::fromUtf8(header.value()));
    QJsonObject entry {
        { "method", QString::fromLatin1(request.method) },
        { "target", QString::fromUtf8(request.target) },
        { "path", request.path },
        { "host", request.host },
        { "peer_port", request.peer_port },
        { "tls", request.tls },
        { "websocket", request.websocket },
        { "headers", headers },
        { "body_size", request.body_size },
    };
    // The text is logged only when it is whole and at most 64 KiB. A body of 70000 bytes shows up
    // as body_size alone, and so does one that take_body kept only in part.
    if (request.body.size() <= 65536 && request.body.size() == request.body_size)
        entry.insert("body", QString::fromUtf8(request.body));
    return entry;
}

} // namespace

QString test_tls_dir()
{
    return QStringLiteral(TSM_TEST_TLS_DIR);
}

// Changes the default of the whole process, so call it before the connections that must accept the
// test certificates are set up.
void trust_test_ca()
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.addCaCertificates(test_tls_dir() + QStringLiteral("/ca.crt"));
    QSslConfiguration::setDefaultConfiguration(configuration);
}

QByteArray pattern_bytes(qint64 offset, qint64 count)
{
    // A period of 251 bytes (prime) so block boundaries never line up with it; copied from one
    // precomputed stretch, so a server can stream gigabytes of it.
    constexpr qint64 PERIOD = 251;
    constexpr qint64 STRETCH = 1 << 20;
    static const QByteArray stretch = [] {
        // The extra period leaves room for a copy that starts at any phase: the latest start is
        // 250, and 250 plus a full stretch still ends inside the buffer.
        QByteArray bytes(STRETCH + PERIOD, Qt::Uninitialized);
        for (qint64 i = 0; i < bytes.size(); ++i)
            bytes[i] = char('a' + i % PERIOD % 26);
        return bytes;
    }();
    QByteArray bytes(count, Qt::Uninitialized);
    for (qint64 done = 0; done < count;) {
        // The bytes depend only on their absolute offset, so a range can be checked without the
        // rest. Offset 300 has phase 49, and 49 % 26 is 23, which gives 'x', whether it is asked
        // for alone or within a larger block.
        const qint64 phase = (offset + done) % PERIOD;
        const qint64 piece = std::min(count - done, STRETCH);
        memcpy(bytes.data() + done, stretch.constData() + phase, piece);
        done += piece;
    }
    return bytes;
}

TestHttpServer::Response TestHttpServer::Response::redirect(int status, const QString& location)
{
    Response response;
    response.status = status;
    response.content_type = "text/plain";
    response.headers.emplace_back("Location", location.toUtf8());
    return response;
}

TestHttpServer::Response TestHttpServer::Response::json(const QByteArray& body, int status)
{
    Response response;
    response.status = status;
    response.body = body;
    return response;
}

TestHttpServer::Response TestHttpServer::Response::html(const QByteArray& body, int status)
{
    // json() leaves the content type at the default of Response, so it has to be replaced
    // afterwards.
    Response response = json(body, status);
    response.content_type = "text/html; charset=utf-8";
    return response;
}

// One client connection: reads requests one after another and writes each answer with its fault.
class Connection : public QObject {
    using Request = TestHttpServer::Request;
    using Response = TestHttpServer::Response;

public:
    // Being a child of the socket, the connection is destroyed together with it, and its pending
    // timers go too.
    Connection(TestHttpServer& owner, QTcpSocket* socket, bool tls, std::function<void(QTcpSocket*)> upgrade)
        : QObject(socket), owner_(owner), socket_(socket), tls_(tls), upgrade_(std::move(upgrade))
    {
        connect(socket_, &QTcpSocket::readyRead, this, &Connection::read);
        connect(socket_, &QTcpSocket::bytesWritten, this, &Connection::send_more);
        connect(socket_, &QTcpSocket::disconnected, socket_, &QObject::deleteLater);
        // Bytes that arrived before readyRead was connected raise no new signal, so one read is
        // queued by hand. It runs after the constructor has returned.
        QTimer::singleShot(0, this, &Connection::read);
    }

private:
    // A request moves from Head through Body to Answering, and finish_answer goes back to Head
    // only on a connection that is kept. One that is closing stays in Answering, so later bytes
    // are never taken for a new request.
    enum class State { Head, Body, Answering };

    void read()
    {
        if (state_ == State::Head && first_request_ && !peek_for_upgrade())
            return;
        if (!socket_)
            return;
        buffer_ += socket_->readAll();
        // One read may bring several requests. If an answer is finished at once, the state is Head
        // again and the loop takes the next request from buffer_; otherwise the rest waits there,
        // which keeps the answers in request order.
        while (state_ != State::Answering) {
            if (state_ == State::Head && !take_head())
                return;
            if (state_ == State::Body && !take_body())
                return;
        }
    }

    // A WebSocket upgrade is handed over untouched; true when the connection stays ours.
    bool peek_for_upgrade()
    {
        // Peeking leaves the handshake in the socket, because the WebSocket server has to read it
        // there itself.
        const QByteArray start = socket_->peek(MAX_HEAD_BYTES);
        const qsizetype end = start.indexOf("\r\n\r\n");
        if (end < 0)
            return start.size() < MAX_HEAD_BYTES;
        first_request_ = false;
        Request request = parse_head(start.left(end));
        if (request.headers.value("upgrade").toLower() != "websocket")
            return true;
        request.websocket = true;
        owner_.record(request);
        // Cuts the signals that lead to this object before the socket changes hands, or both sides
        // would read from it. The link from disconnected to the socket's own deleteLater has
        // another receiver and stays.
        disconnect(socket_, nullptr, this, nullptr);
        QTcpSocket* socket = socket_;
        socket_ = nullptr;
        // Deletion is deferred because read() is still running on this object; it returns as soon
        // as it gets false.
        deleteLater();
        upgrade_(socket);
        return false;
    }

    Request parse_head(const QByteArray& head) const
    {
        Request request;
        const QList<QByteArray> lines = head.split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.value(0);
        request.target = first.value(1);
        // QUrl needs a full address to split a target, so a dummy host goes in front: "/a?x=1"
        // gives the path "/a" and the query x=1.
        const QUrl target = QUrl::fromEncoded("http://host" + request.target);
        request.path = target.path();
        request.query = QUrlQuery(target);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon > 0)
                request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
        }
        // The address the client connected to, not its Host header, so a test can tell which of
        // the listening hosts was reached.
        request.host = socket_->localAddress().toString();
        request.peer_port = socket_->peerPort();
        request.tls = tls_;
        return request;
    }

    bool take_head()
    {
        const qsizetype end = buffer_.indexOf("\r\n\r\n");
        if (end < 0) {
            // A head that passes 64 KiB without its blank line ends the connection, which bounds
            // what buffer_ gathers while waiting for it.
            if (buffer_.size() > MAX_HEAD_BYTES)
                socket_->abort();
            return false;
        }
        request_ = parse_head(buffer_.left(end));
        buffer_.remove(0, end + 4);
        // The body length comes from this header alone. Without it the length is 0, and take_body
        // answers straight away.
        remaining_ = request_.headers.value("content-length", "0").toLongLong();
        state_ = State::Body;
        return true;
    }

    bool take_body()
    {
        const qint64 taken = std::min<qint64>(remaining_, buffer_.size());
        // Bytes past MAX_KEPT_BODY are counted in body_size but thrown away, so a huge upload can
        // be measured without being stored. If 10 bytes of room are left and 30 arrive, 10 are
        // kept and 30 counted.
        const qint64 kept = std::clamp<qint64>(TestHttpServer::MAX_KEPT_BODY - request_.body.size(), 0, taken);
        request_.body.append(buffer_.constData(), kept);
        request_.body_size += taken;
        buffer_.remove(0, taken);
        remaining_ -= taken;
        if (remaining_ > 0)
            return false;
        state_ = State::Answering;
        answer();
        return true;
    }

    void answer()
    {
        response_ = owner_.answer_for(request_);
        // Without a Content-Length only the end of the connection marks the end of the body, and a
        // cut answer has to break off, so both close it even if the client asked to keep it.
        close_after_ = !response_.content_length || response_.cut_after >= 0
            || request_.headers.value("connection").toLower() == "close";
        if (response_.delay_ms > 0)
            QTimer::singleShot(response_.delay_ms, this, &Connection::send_head);
        else
            send_head();
    }

    qint64 body_size() const
    {
        return response_.generated_size >= 0 ? response_.generated_size : response_.body.size();
    }

    void send_head()
    {
        if (!socket_)
            return;
        // A raw answer replaces head and body alike. Its bytes go out as they are, and
        // disconnectFromHost closes once they have been written.
        if (!response_.raw.isEmpty()) {
            socket_->write(response_.raw);
            socket_->disconnectFromHost();
            return;
        }
        QByteArray head = "HTTP/1.1 " + QByteArray::number(response_.status) + " " + reason_phrase(response_.status) + "\r\n";
        head += "Content-Type: " + response_.content_type + "\r\n";
        // This is the full size even when the answer will stall or be cut, so the client can
        // notice that bytes are missing.
        if (response_.content_length)
            head += "Content-Length: " + QByteArray::number(body_size()) + "\r\n";
        for (const auto& [name, value] : response_.headers)
            head += name + ": " + value + "\r\n";
        head += close_after_ ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
        socket_->write(head);
        sent_ = 0;
        sending_ = true;
        if (response_.trickle_bytes > 0) {
            trickle_ = new QTimer(this);
            connect(trickle_, &QTimer::timeout, this, &Connection::send_more);
            trickle_->start(response_.trickle_interval_ms);
        }
        send_more();
    }

    // Writes what the answer's fault allows now; called again as the socket drains.
    void send_more()
    {
        if (!socket_ || !sending_)
            return;
        // The faults lower the point where sending stops. With a body of 1000 bytes and cut_after
        // 100, end is 100 and the connection closes there; with stall_after 100 it stops there too
        // but stays open.
        qint64 end = body_size();
        if (response_.stall_after >= 0)
            end = std::min(end, response_.stall_after);
        if (response_.cut_after >= 0)
            end = std::min(end, response_.cut_after);
        const bool trickling = trickle_ != nullptr;
        while (sent_ < end && socket_->bytesToWrite() < SEND_BACKLOG) {
            const qint64 count = std::min(end - sent_, trickling ? qint64(response_.trickle_bytes) : SEND_CHUNK);
            socket_->write(response_.generated_size >= 0 ? pattern_bytes(sent_, count) : response_.body.mid(sent_, count));
            sent_ += count;
            // Counts body bytes when they are handed to the socket, which can be well before the
            // client has received them.
            owner_.body_bytes_sent_ += count;
            if (trickling)
                return;
        }
        // The backlog is full; bytesWritten calls this again when the socket has drained a little.
        if (sent_ < end)
            return;
        if (response_.stall_after >= 0 && response_.stall_after < body_size())
            return;  // silent from here on, connection kept
        finish_answer();
    }

    void finish_answer()
    {
        sending_ = false;
        if (trickle_) {
            trickle_->deleteLater();
            trickle_ = nullptr;
        }
        // Bytes still queued are sent before the socket closes, so a cut answer delivers exactly
        // what was written up to the cut.
        if (close_after_) {
            socket_->disconnectFromHost();
            return;
        }
        request_ = Request {};
        state_ = State::Head;
        // The next request may already lie in buffer_, with no further readyRead to come, so a
        // read is queued.
        QTimer::singleShot(0, this, &Connection::read);
    }

    TestHttpServer& owner_;
    // Null once the socket has been handed over as a WebSocket; the timer and signal entry points
    // check it first.
    QTcpSocket* socket_;
    bool tls_;
    std::function<void(QTcpSocket*)> upgrade_;
    State state_ = State::Head;
    // Stays true until a complete head has been peeked at. After that, requests on this connection
    // are no longer tested for an upgrade.
    bool first_request_ = true;
    QByteArray buffer_;
    Request request_;
    qint64 remaining_ = 0;
    Response response_;
    bool close_after_ = false;
    bool sending_ = false;
    qint64 sent_ = 0;
    QTimer* trickle_ = nullptr;
};

// Lives on the server's thread and owns the listening sockets and open WebSockets. Its methods
// take no lock, so they may run on that thread only.
class TestHttpServer::Worker : public QObject {
public:
    explicit Worker(TestHttpServer& owner) : owner_(owner) {}

    quint16 listen(const Options& options)
    {
        websockets_ = new QWebSocketServer(QStringLiteral("test"), QWebSocketServer::NonSecureMode, this);
        connect(websockets_, &QWebSocketServer::newConnection, this, &Worker::take_websockets);
        // With port 0 the system picks a port for the first host and the others must get the same
        // number. If it is taken on one of them, all servers are dropped and a new port is tried,
        // up to 20 times. A fixed port gets one attempt, since trying again would ask for the same
        // number. 0 means failure.
        for (int attempt = 0; attempt < 20; ++attempt) {
            quint16 port = options.port;
            bool bound = true;
            for (const QString& host : options.hosts) {
                QTcpServer* server = make_server(options.tls);
                if (!server->listen(QHostAddress(host), port)) {
                    bound = false;
                    break;
                }
                port = server->serverPort();
            }
            if (bound)
                return port;
            qDeleteAll(servers_);
            servers_.clear();
            if (options.port != 0)
                break;
        }
        return 0;
    }

    int open_websockets() const { return int(sockets_.size()); }

    int push(const QByteArray& text)
    {
        for (QWebSocket* socket : sockets_)
            socket->sendTextMessage(QString::fromUtf8(text));
        return int(sockets_.size());
    }

    void drop()
    {
        // abort() can emit disconnected at once, and that handler erases from sockets_. Emptying
        // the member first keeps the erase away from the list being walked.
        for (QWebSocket* socket : std::exchange(sockets_, {}))
            socket->abort();
    }

private:
    QTcpServer* make_server(bool tls)
    {
        QTcpServer* server = nullptr;
        if (tls) {
            auto* secure = new QSslServer(this);
            QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
            QFile certificate(test_tls_dir() + QStringLiteral("/server.crt"));
            QFile key(test_tls_dir() + QStringLiteral("/server.key"));
            if (certificate.open(QIODevice::ReadOnly) && key.open(QIODevice::ReadOnly)) {
                configuration.setLocalCertificate(QSslCertificate(&certificate, QSsl::Pem));
                configuration.setPrivateKey(QSslKey(&key, QSsl::Ec, QSsl::Pem));
            }
            // Clients are not asked for a certificate of their own.
            configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
            secure->setSslConfiguration(configuration);
            server = secure;
        } else {
            server = new QTcpServer(this);
        }
        // This signal comes when a connection is ready in the queue, which for TLS means after the
        // handshake; newConnection could come before that. The loop takes all that are waiting, as
        // one signal may stand for several.
        connect(server, &QTcpServer::pendingConnectionAvailable, this, [this, server, tls] {
            while (QTcpSocket* socket = server->nextPendingConnection())
                new Connection(owner_, socket, tls, [this](QTcpSocket* upgraded) { websockets_->handleConnection(upgraded); });
        });
        servers_.push_back(server);
        return server;
    }

    void take_websockets()
    {
        while (QWebSocket* socket = websockets_->nextPendingConnection()) {
            socket->setParent(this);
            sockets_.push_back(socket);
            // Read now, while the socket is connected, and copied into the handler. The port is
            // also the one logged with the upgrade request, so messages can be matched to their
            // connection.
            const QString path = socket->requestUrl().path();
            const quint16 peer_port = socket->peerPort();
            connect(socket, &QWebSocket::textMessageReceived, this, [this, path, peer_port](const QString& text) {
                Request message;
                // Messages go into the same log as HTTP requests, in order of arrival, with "WS"
                // in place of a method.
                message.method = "WS";
                message.path = path;
                message.target = path.toUtf8();
                message.body = text.toUtf8();
                message.body_size = message.body.size();
                message.peer_port = peer_port;
                owner_.record(message);
            });
            connect(socket, &QWebSocket::disconnected, this, [this, socket] {
                std::erase(sockets_, socket);
                socket->deleteLater();
            });
        }
    }

    TestHttpServer& owner_;
    std::vector<QTcpServer*> servers_;
    QWebSocketServer* websockets_ = nullptr;
    std::vector<QWebSocket*> sockets_;
};

TestHttpServer::TestHttpServer() : TestHttpServer(Options {}) {}

TestHttpServer::TestHttpServer(const Options& options) : options_(options)
{
    worker_ = new Worker(*this);
    // Moved before listen() runs, so the servers and sockets it creates belong to the server's
    // thread from the start.
    worker_->moveToThread(&thread_);
    QObject::connect(&thread_, &QThread::finished, worker_, &QObject::deleteLater);
    thread_.setObjectName(QStringLiteral("test-http-server"));
    thread_.start();
    // Waits for the result, so port_ is set when the constructor returns and a test can build
    // addresses right away.
    QMetaObject::invokeMethod(worker_, [this] { port_ = worker_->listen(options_); }, Qt::BlockingQueuedConnection);
}

TestHttpServer::~TestHttpServer()
{
    // The worker is deleted as the thread finishes, and wait() holds the destructor until then, so
    // no handler can run on members that are already gone.
    thread_.quit();
    thread_.wait();
}

QString TestHttpServer::url(const QString& path, int host) const
{
    return origin(host).toString() + path;
}

QUrl TestHttpServer::origin(int host) const
{
    return QUrl(QStringLiteral("%1://%2:%3")
                    .arg(options_.tls ? QStringLiteral("https") : QStringLiteral("http"), options_.hosts.value(host))
                    .arg(port_));
}

// A second route for the same method and path replaces the first. Handlers run on the server's
// thread, so data they share with the test needs its own lock.
void TestHttpServer::route(const QByteArray& method, const QString& path, Handler handler)
{
    std::lock_guard guard(lock_);
    routes_[{ method, path }] = std::move(handler);
}

void TestHttpServer::set_answer(const Response& answer)
{
    std::lock_guard guard(lock_);
    answer_ = answer;
}

QList<TestHttpServer::Request> TestHttpServer::requests() const
{
    std::lock_guard guard(lock_);
    return requests_;
}

void TestHttpServer::clear_requests()
{
    std::lock_guard guard(lock_);
    requests_.clear();
}

QByteArray TestHttpServer::log_json() const
{
    QJsonArray entries;
    for (const Request& request : requests())
        entries.append(log_entry(request));
    return QJsonDocument(entries).toJson(QJsonDocument::Indented);
}

// Like push and drop_websockets, this must not be called from a route handler: the handler
// occupies the server's thread, and the blocking call would wait for itself.
int TestHttpServer::open_websockets() const
{
    int count = 0;
    QMetaObject::invokeMethod(worker_, [&] { count = worker_->open_websockets(); }, Qt::BlockingQueuedConnection);
    return count;
}

int TestHttpServer::push(const QByteArray& text)
{
    int count = 0;
    QMetaObject::invokeMethod(worker_, [&] { count = worker_->push(text); }, Qt::BlockingQueuedConnection);
    return count;
}

void TestHttpServer::drop_websockets()
{
    QMetaObject::invokeMethod(worker_, [this] { worker_->drop(); }, Qt::BlockingQueuedConnection);
}

void TestHttpServer::record(const Request& request)
{
    std::lock_guard guard(lock_);
    requests_.append(request);
}

TestHttpServer::Response TestHttpServer::answer_for(const Request& request)
{
    // The built-in routes run on the server's thread already: no blocking hop to it.
    if (request.path == QLatin1String("/_log") && request.method == "GET")
        return Response::json(log_json());
    if (request.path == QLatin1String("/_push") && request.method == "POST")
        return Response::json(QByteArray("{\"sent\": ") + QByteArray::number(worker_->push(request.body)) + "}");
    if (request.path == QLatin1String("/_drop") && request.method == "POST") {
        worker_->drop();
        return Response::json("{}");
    }
    // Logged before the handler runs, so a request is visible even if its answer is delayed. The
    // built-in routes have returned by now and stay out of the log.
    record(request);
    Handler handler;
    {
        std::lock_guard guard(lock_);
        // Exact paths first, then the longest "prefix*" route; a method of its own before "*".
        std::optional<std::pair<qsizetype, Handler>> best;
        for (const auto& [key, route] : routes_) {
            const auto& [method, path] = key;
            if (method != request.method && method != "*")
                continue;
            const bool prefix = path.endsWith(QLatin1Char('*'));
            const bool matches = prefix ? request.path.startsWith(path.chopped(1)) : request.path == path;
            const qsizetype rank = (prefix ? path.size() : 1 << 20) * 2 + (method == "*" ? 0 : 1);
            if (matches && (!best || rank > best->first))
                best = std::make_pair(rank, route);
        }
        if (!best)
            return answer_;
        // Copied so that it can run after the lock is released. A handler may then read the log or
        // set routes without blocking on it, and a slow one does not hold up the test's thread.
        handler = best->second;
    }
    return handler(request);
}

} // namespace tsm::test
