#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <utility>
#include <vector>

// One HTTP request run to its end on the calling thread, for background pools (never the GUI
// thread). Server answers are outside input: the body is capped and a longer one is an error.
// Thread contract: any thread with no event loop of its own running; each call is independent.
namespace tsm {

struct HttpRequest {
    QByteArray method = "GET";
    QUrl url;
    std::vector<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;
    int timeout_ms = 8000;
    qint64 max_response_bytes = 1 << 20;
};

struct HttpResponse {
    int status = 0;           // 0 when no HTTP answer came
    QByteArray body;          // empty after a transport error
    QString error;            // empty on a complete answer (any status)
};

// Transport errors, time-outs and over-long bodies come back in `error`; HTTP error statuses
// come back as a status with the body read.
HttpResponse run_http_request(const HttpRequest& request);

} // namespace tsm
