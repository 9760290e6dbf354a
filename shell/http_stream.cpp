/*
 * Carries out one HTTP/1.1 exchange on a socket of its own while the caller blocks in a local
 * event loop. Socket and timer signals drive the steps: connecting sends the head and body,
 * arriving bytes collect in a buffer, and a small state machine consumes them according to how the
 * body is framed. Body bytes go to the caller's sink or into the response. Success, failure, a
 * redirect or a thrown exception all set one done flag and quit the loop, after which the socket
 * is torn down and the outcome returned. Following a redirect is left to the caller.
 */
#include "shell/http_stream.h"

#include "shell/http_origin.h"

#include <QEventLoop>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>
#include <exception>
#include <memory>

namespace tsm {

namespace {

// Caps what Qt reads ahead, so a slow sink holds the server back instead of filling memory.
constexpr qint64 SOCKET_READ_BUFFER = 1 << 20;
constexpr qint64 UPLOAD_BLOCK = 256 << 10;
constexpr qint64 UPLOAD_BACKLOG = 1 << 20;
// Heads, chunk-size lines and trailers are outside input held whole until their line ends.
constexpr qsizetype MAX_HEAD_BYTES = 64 << 10;
constexpr qsizetype MAX_CHUNK_LINE_BYTES = 1 << 10;
// Fifteen hex digits stay below 2^60: no overflow in the byte counts.
constexpr qsizetype MAX_CHUNK_SIZE_DIGITS = 15;

bool has_header(const HttpHeaders& headers, QByteArrayView name)
{
    return std::any_of(headers.cbegin(), headers.cend(),
        [&](const auto& header) { return QByteArrayView(header.first).compare(name, Qt::CaseInsensitive) == 0; });
}

// Serves a single run(): the parsing state is not reset, and the request, hop and response are
// held by reference, so they must outlive it.
class Exchange {
public:
    Exchange(const HttpRequest& request, const HttpHop& hop, HttpResponse& response)
        : request_(request), hop_(hop), response_(response)
    {
    }

    // Returns the raw Location value of a redirect, else nullopt; a failure is reported in the
    // response, while an exception from a caller's callback is rethrown.
    std::optional<QByteArray> run()
    {
        response_ = HttpResponse {};
        response_.final_url = hop_.url;
        const bool secure = hop_.url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
        std::unique_ptr<QTcpSocket> socket = secure ? std::make_unique<QSslSocket>() : std::make_unique<QTcpSocket>();
        socket_ = socket.get();
        socket_->setReadBufferSize(SOCKET_READ_BUFFER);

        // Over TLS, connected comes before the handshake, so sending waits for encrypted.
        const auto start = [this] { guarded([this] { start_sending(); }); };
        if (secure)
            QObject::connect(static_cast<QSslSocket*>(socket_), &QSslSocket::encrypted, &loop_, start);
        else
            QObject::connect(socket_, &QTcpSocket::connected, &loop_, start);
        QObject::connect(socket_, &QTcpSocket::bytesWritten, &loop_, [this] { guarded([this] { activity(), send_body(); }); });
        QObject::connect(socket_, &QTcpSocket::readyRead, &loop_, [this] { guarded([this] { activity(), receive(); }); });
        QObject::connect(socket_, &QTcpSocket::disconnected, &loop_, [this] { guarded([this] { peer_closed(); }); });
        QObject::connect(socket_, &QTcpSocket::errorOccurred, &loop_, [this](QAbstractSocket::SocketError error) {
            guarded([this, error] { socket_failed(error); });
        });
        // Restarted by activity(), so it limits silence and not the length of the whole transfer.
        idle_.setSingleShot(true);
        QObject::connect(&idle_, &QTimer::timeout, &loop_, [this] {
            fail(HttpFailure::TimedOut);
        });
        QTimer poll;
        // The cancel callback is polled on this thread by a timer, since a quiet socket would give
        // no occasion to ask it.
        if (request_.cancelled) {
            QObject::connect(&poll, &QTimer::timeout, &loop_, [this] {
                guarded([this] {
                    if (request_.cancelled())
                        fail(HttpFailure::Cancelled);
                });
            });
            poll.start(HTTP_CANCEL_POLL_MS);
        }

        const quint16 port = quint16(hop_.url.port(secure ? 443 : 80));
        activity();
        if (secure)
            static_cast<QSslSocket*>(socket_)->connectToHostEncrypted(hop_.url.host(), port);
        else
            socket_->connectToHost(hop_.url.host(), port);
        // Connecting may fail at once; quitting a loop that is not running yet has no effect, so
        // exec() would then not return.
        if (!done_)
            loop_.exec();
        poll.stop();
        idle_.stop();
        // Signals are cut before the abort, which could otherwise call the handlers again.
        socket_->disconnect();
        socket_->abort();
        if (thrown_)
            std::rethrow_exception(thrown_);
        if (response_.failure != HttpFailure::None)
            response_.body.clear();
        return response_.failure == HttpFailure::None ? location_ : std::nullopt;
    }

private:
    // Head leads to one of the body framings. The chunked body "5\r\nhello\r\n0\r\n\r\n" passes
    // through ChunkSize (5), ChunkData, ChunkEnd, ChunkSize (0) and Trailer.
    enum class Body { Head, Length, ChunkSize, ChunkData, ChunkEnd, Trailer, UntilClose, None };

    // Handlers run under Qt's event loop, which exceptions must not cross: one is kept here and
    // rethrown by run(). Signals arriving after the end are ignored.
    template <class Step>
    void guarded(const Step& step)
    {
        if (done_)
            return;
        try {
            step();
        } catch (...) {
            thrown_ = std::current_exception();
            finish();
        }
    }

    void activity() { idle_.start(request_.timeout_ms); }

    void finish()
    {
        done_ = true;
        loop_.quit();
    }

    void fail(HttpFailure failure) { fail(failure, failure_text(failure, request_, hop_.url)); }

    void fail(HttpFailure failure, const QString& text)
    {
        if (done_)
            return;
        response_.failure = failure;
        response_.error = text;
        finish();
    }

    QByteArray target() const
    {
        QByteArray path = hop_.url.path(QUrl::FullyEncoded).toUtf8();
        if (path.isEmpty())
            path = "/";
        if (hop_.url.hasQuery())
            path += '?' + hop_.url.query(QUrl::FullyEncoded).toUtf8();
        return path;
    }

    void start_sending()
    {
        QByteArray head = hop_.method + ' ' + target() + " HTTP/1.1\r\n";
        if (!has_header(hop_.headers, "host"))
            head += "Host: " + hop_.url.adjusted(QUrl::RemoveUserInfo).authority(QUrl::FullyEncoded).toUtf8() + "\r\n";
        for (const auto& [name, value] : hop_.headers)
            head += name + ": " + value + "\r\n";
        const qint64 length = hop_.streamed ? request_.source_size : hop_.body.size();
        // POST, PUT and PATCH announce a length even when empty, as "Content-Length: 0", so the
        // server knows that no body follows.
        const bool has_body = hop_.streamed || !hop_.body.isEmpty() || hop_.method == "POST" || hop_.method == "PUT" || hop_.method == "PATCH";
        if (has_body && !has_header(hop_.headers, "content-length"))
            head += "Content-Length: " + QByteArray::number(length) + "\r\n";
        // Asking for a close lets an answer without a length end with the connection.
        head += "Connection: close\r\n\r\n";
        socket_->write(head + (hop_.streamed ? QByteArray() : hop_.body));
        send_body();
    }

    // Pulls the streamed body block by block while the socket has room for more.
    void send_body()
    {
        if (!hop_.streamed || !socket_->isOpen())
            return;
        // bytesWritten calls this again as the backlog drains. A 600 KiB upload is pulled as 256,
        // 256 and 88 KiB when the source fills each block.
        while (sent_ < request_.source_size && socket_->bytesToWrite() < UPLOAD_BACKLOG) {
            block_.resize(std::min(UPLOAD_BLOCK, request_.source_size - sent_));
            const qint64 count = request_.source(block_.data(), block_.size());
            // Restarted after the source returns, so that a slow source does not count as the
            // server's silence.
            activity();
            if (count <= 0) {
                fail(HttpFailure::Transport, QStringLiteral("The upload ended before its announced length"));
                return;
            }
            socket_->write(block_.constData(), count);
            sent_ += count;
        }
    }

    // Parses as far as the bytes allow, since one arrival may hold the head, several chunks and
    // the end.
    void receive()
    {
        buffer_ += socket_->readAll();
        while (!done_ && step_body()) {
        }
    }

    // One step of parsing what has arrived; false when more bytes are needed.
    bool step_body()
    {
        switch (mode_) {
        case Body::Head:
            return take_head();
        case Body::ChunkSize:
            return take_chunk_size();
        case Body::ChunkEnd:
            return take_chunk_end();
        case Body::Trailer:
            return take_trailer();
        case Body::Length:
        case Body::ChunkData:
        case Body::UntilClose:
            return take_data();
        case Body::None:
            return false;
        }
        return false;
    }

    // The next line of a head-like part, without its CRLF; nullopt while it is incomplete or
    // longer than `limit` (then the exchange has failed).
    std::optional<QByteArray> take_line(qsizetype limit)
    {
        const qsizetype end = buffer_.indexOf("\r\n");
        if (end < 0 || end > limit) {
            // Also fails when the limit is passed with no line end in sight, or the buffer would
            // grow without bound.
            if (end > limit || buffer_.size() > limit)
                fail(HttpFailure::Transport, QStringLiteral("Malformed answer from %1").arg(redact_url(hop_.url)));
            return std::nullopt;
        }
        QByteArray line = buffer_.left(end);
        buffer_.remove(0, end + 2);
        return line;
    }

    bool take_data()
    {
        if (buffer_.isEmpty())
            return false;
        qint64 count = buffer_.size();
        // Bytes beyond the counted part stay in the buffer for the next step: with 5 remaining and
        // "hello\r\n0\r\n" buffered, only "hello" is taken.
        if (mode_ != Body::UntilClose)
            count = std::min(count, remaining_);
        deliver(QByteArrayView(buffer_.constData(), count));
        buffer_.remove(0, count);
        if (mode_ != Body::UntilClose && (remaining_ -= count) == 0) {
            if (mode_ == Body::Length)
                finish();
            else
                mode_ = Body::ChunkEnd;
        }
        return true;
    }

    bool take_head()
    {
        const qsizetype end = buffer_.indexOf("\r\n\r\n");
        if (end < 0 || end > MAX_HEAD_BYTES) {
            if (end > MAX_HEAD_BYTES || buffer_.size() > MAX_HEAD_BYTES)
                fail(HttpFailure::Transport, QStringLiteral("Answer head too long from %1").arg(redact_url(hop_.url)));
            return false;
        }
        // Splitting at LF leaves a CR on the lines, which trimmed() removes below.
        const QList<QByteArray> lines = buffer_.left(end).split('\n');
        buffer_.remove(0, end + 4);
        const QList<QByteArray> status_line = lines.value(0).trimmed().split(' ');
        bool numeric = false;
        const int status = status_line.value(1).toInt(&numeric);
        if (!status_line.value(0).startsWith("HTTP/1.") || !numeric || status < 100 || status > 599) {
            fail(HttpFailure::Transport, QStringLiteral("No HTTP answer from %1").arg(redact_url(hop_.url)));
            return false;
        }
        if (status >= 100 && status < 200)
            return true;  // an interim answer; the real one follows
        response_.status = status;
        response_.headers.clear();
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon > 0)
                response_.headers.emplace_back(lines[i].left(colon).trimmed(), lines[i].mid(colon + 1).trimmed());
        }
        // A redirect ends the exchange at its head: the body is not read and on_head is not
        // called.
        if (is_redirect_status(status) && !response_.header("location").isEmpty()) {
            location_ = response_.header("location");
            finish();
            return false;
        }
        const QByteArray length = response_.header("content-length");
        // The order matters: these answers have no body whatever their headers say, and chunked
        // framing overrides a Content-Length.
        if (hop_.method == "HEAD" || status == 204 || status == 304) {
            mode_ = Body::None;
        } else if (response_.header("transfer-encoding").toLower().contains("chunked")) {
            mode_ = Body::ChunkSize;
        } else if (!length.isEmpty()) {
            bool valid = false;
            remaining_ = length.toLongLong(&valid);
            if (!valid || remaining_ < 0) {
                fail(HttpFailure::Transport, QStringLiteral("Bad Content-Length from %1").arg(redact_url(hop_.url)));
                return false;
            }
            mode_ = remaining_ == 0 ? Body::None : Body::Length;
        } else {
            mode_ = Body::UntilClose;
        }
        // Bodies of answers outside 2xx collect in the response even when a sink is set, so an
        // error text does not end up in the downloaded data.
        sinking_ = request_.sink && status >= 200 && status < 300;
        if (request_.on_head)
            request_.on_head(response_);
        if (mode_ == Body::None)
            finish();
        return true;
    }

    bool take_chunk_size()
    {
        const std::optional<QByteArray> line = take_line(MAX_CHUNK_LINE_BYTES);
        if (!line)
            return false;
        // Extensions after ';' are dropped: "1a;x=y" gives "1a", 26 bytes.
        const QByteArray digits = line->split(';').value(0).trimmed();
        bool valid = false;
        remaining_ = digits.size() <= MAX_CHUNK_SIZE_DIGITS ? digits.toLongLong(&valid, 16) : 0;
        if (!valid || remaining_ < 0) {
            fail(HttpFailure::Transport, QStringLiteral("Bad chunk from %1").arg(redact_url(hop_.url)));
            return false;
        }
        mode_ = remaining_ == 0 ? Body::Trailer : Body::ChunkData;
        return true;
    }

    bool take_chunk_end()
    {
        if (buffer_.size() < 2)
            return false;
        if (!buffer_.startsWith("\r\n")) {
            fail(HttpFailure::Transport, QStringLiteral("Bad chunk from %1").arg(redact_url(hop_.url)));
            return false;
        }
        buffer_.remove(0, 2);
        mode_ = Body::ChunkSize;
        return true;
    }

    // Trailer fields are skipped; an empty line ends the body.
    bool take_trailer()
    {
        // All trailer lines share one allowance: a line of 98 bytes leaves 100 less for the rest.
        const std::optional<QByteArray> line = take_line(MAX_HEAD_BYTES - trailer_bytes_);
        if (!line)
            return false;
        trailer_bytes_ += line->size() + 2;
        if (line->isEmpty())
            finish();
        return true;
    }

    void deliver(QByteArrayView bytes)
    {
        if (!sinking_) {
            if (response_.body.size() + bytes.size() > request_.max_response_bytes) {
                fail(HttpFailure::TooLarge);
                return;
            }
            response_.body.append(bytes);
            return;
        }
        // With blocks of 1000, 2500 bytes reach the sink as 1000, 1000 and 500; sink_block_bytes
        // must be positive for the loop to advance.
        for (qsizetype done = 0; done < bytes.size() && !done_;) {
            const qsizetype count = std::min<qsizetype>(bytes.size() - done, request_.sink_block_bytes);
            request_.sink(bytes.sliced(done, count));
            done += count;
        }
        activity();  // time spent in the sink (a paused transfer) is not the server's silence
    }

    // Bytes that came with the close are parsed first, as they may complete the answer. After
    // that, a close is a proper end just for a body without declared length.
    void peer_closed()
    {
        receive();
        if (done_)
            return;
        if (mode_ == Body::UntilClose)
            finish();
        else
            fail(HttpFailure::Transport, QStringLiteral("The connection to %1 closed before the end of the answer").arg(redact_url(hop_.url)));
    }

    void socket_failed(QAbstractSocket::SocketError error)
    {
        // Qt reports a remote close as an error as well as through disconnected; both take the
        // same path, and the done flag drops the second.
        if (error == QAbstractSocket::RemoteHostClosedError) {
            peer_closed();
            return;
        }
        fail(HttpFailure::Transport, redact_urls_in_text(socket_->errorString()));
    }

    const HttpRequest& request_;
    const HttpHop& hop_;
    HttpResponse& response_;
    QTcpSocket* socket_ = nullptr;
    QEventLoop loop_;
    QTimer idle_;
    bool done_ = false;
    std::exception_ptr thrown_;
    std::optional<QByteArray> location_;
    QByteArray buffer_;
    QByteArray block_;
    Body mode_ = Body::Head;
    qint64 remaining_ = 0;
    qsizetype trailer_bytes_ = 0;
    bool sinking_ = false;
    qint64 sent_ = 0;
};

} // namespace

// 304 is absent, so it is handled as a final answer without a body.
bool is_redirect_status(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Transport failures bring their own text, so they get an empty string here.
QString failure_text(HttpFailure failure, const HttpRequest& request, const QUrl& url)
{
    switch (failure) {
    case HttpFailure::Cancelled:
        return QStringLiteral("Cancelled");
    case HttpFailure::TimedOut:
        return QStringLiteral("No data for %1 ms from %2").arg(request.timeout_ms).arg(redact_url(url));
    case HttpFailure::TooLarge:
        return QStringLiteral("Response larger than %1 bytes").arg(request.max_response_bytes);
    default:
        return {};
    }
}

// Blocks the calling thread, though its event loop keeps dispatching, so other handlers of that
// thread may run meanwhile.
std::optional<QByteArray> run_stream_hop(const HttpRequest& request, const HttpHop& hop, HttpResponse& response)
{
    return Exchange(request, hop, response).run();
}

} // namespace tsm
