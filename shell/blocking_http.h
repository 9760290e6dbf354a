#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QUrl>
#include <functional>
#include <utility>
#include <vector>

// HTTP requests run to their end on the calling thread, for pool and transfer threads; a call on
// the GUI thread is refused (it would freeze the window). Server answers are outside input: a
// body kept in memory is capped; streamed bodies go block by block to the caller.
//
// Every thread keeps one network manager of its own, so consecutive requests of a thread (the
// pages of a listing) reuse its connections. Streamed requests (a source or a sink) run over a
// socket of their own on the calling thread instead, whose bounded buffer holds the server back
// while the sink works: memory never grows with the file (shell/http_stream.h). Redirects are
// followed by hand and checked at every hop: never from https to http, never to a plain-http
// host other than loopback, and a hop to another origin drops the credential headers
// ("Authorization", "X-Api-Key", "Cookie").
// Error texts carry addresses without user info or query.
//
// Thread contract: any thread but the GUI thread, with no event loop of its own running; each call
// is independent. Callbacks run on the calling thread, inside the call.
namespace tsm {

using HttpHeaders = std::vector<std::pair<QByteArray, QByteArray>>;

struct HttpResponse;

struct HttpRequest {
    QByteArray method = "GET";
    QUrl url;
    HttpHeaders headers;
    QByteArray body;
    // Inactivity limit: the request fails when no byte moves either way for this long. A slow
    // transfer that keeps moving never times out.
    int timeout_ms = 8000;
    // Cap of a body kept in memory (no sink, or a status outside 200 to 299).
    qint64 max_response_bytes = 1 << 20;

    // Streamed upload, used instead of `body` when set: fills at most `max` bytes into `data` and
    // returns the count, 0 at the end. Sent with "Content-Length" = source_size.
    std::function<qint64(char* data, qint64 max)> source;
    qint64 source_size = 0;
    // Called once the status and headers of the final answer arrived, before its body.
    std::function<void(const HttpResponse& head)> on_head;
    // Receives the body of a final answer with a status of 200 to 299 in blocks of at most
    // sink_block_bytes, instead of `body`. Other statuses keep their (capped) body in `body`.
    std::function<void(QByteArrayView block)> sink;
    qint64 sink_block_bytes = 1 << 20;
    // Polled every few milliseconds while the request waits; true aborts it (failure Cancelled)
    // within a few tens of milliseconds, mid-body or while the server is silent.
    std::function<bool()> cancelled;
    int max_redirects = 10;
};

// What ended a request without a complete answer.
enum class HttpFailure { None, Transport, TimedOut, Cancelled, TooLarge, Redirect, WrongThread };

struct HttpResponse {
    int status = 0;           // of the final answer; 0 when no HTTP answer came
    HttpHeaders headers;      // of the final answer, names as sent
    QByteArray body;          // empty after a failure, and for a sunk body
    QUrl final_url;           // after the redirects followed
    HttpFailure failure = HttpFailure::None;
    QString error;            // empty on a complete answer (any status); addresses redacted

    bool ok() const { return failure == HttpFailure::None; }
    // First header of that name, compared without case; empty when absent.
    QByteArray header(QByteArrayView name) const;
};

// Transport errors, time-outs, cancels, over-long bodies and refused redirects come back in
// `failure` and `error`; HTTP error statuses come back as a status with the body read. An
// exception thrown by a callback aborts the request and leaves this call unchanged.
HttpResponse run_http_request(const HttpRequest& request);

// True on the thread of a GUI application's event loop, where no request may wait.
bool on_gui_thread();

} // namespace tsm
