#pragma once

#include "shell/blocking_http.h"

#include <QString>
#include <optional>

// The streamed side of the blocking HTTP client: an HTTP/1.1 exchange over a socket of the calling
// thread, used whenever a request streams its body out (source) or in (sink). The socket's read
// buffer is bounded and nothing reads it while the sink works (or waits, when a transfer is
// paused), so the server is held back by TCP itself and memory never grows with the file.
// Qt's network manager reads on a thread of its own and, in Qt 6.4, buffers a whole answer
// whatever read-buffer size is set (measured: 1 GB of a 2 GB file behind a disk write).
//
// Thread contract: the calling thread of run_http_request; each call uses its own socket.
namespace tsm {

// One leg of a request: what run_http_request sends after following redirects so far.
struct HttpHop {
    QByteArray method;
    QUrl url;
    HttpHeaders headers;
    QByteArray body;
    bool streamed = false;  // the body comes from request.source
};

// The rules both legs share: which answers redirect, and the texts of failures that are no
// transport error (Cancelled, TimedOut, TooLarge).
bool is_redirect_status(int status);

// How often a waiting request looks at its cancel hook, on either path.
inline constexpr int HTTP_CANCEL_POLL_MS = 20;
QString failure_text(HttpFailure failure, const HttpRequest& request, const QUrl& url);

// Runs one leg without following redirects; fills `response` and returns the Location of a
// redirect answer, if any. What a callback throws passes through.
std::optional<QByteArray> run_stream_hop(const HttpRequest& request, const HttpHop& hop, HttpResponse& response);

} // namespace tsm
