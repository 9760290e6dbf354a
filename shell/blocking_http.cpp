#include "shell/blocking_http.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

namespace tsm {

HttpResponse run_http_request(const HttpRequest& request)
{
    HttpResponse response;
    QNetworkAccessManager manager;
    QNetworkRequest outgoing(request.url);
    for (const auto& [name, value] : request.headers)
        outgoing.setRawHeader(name, value);
    // Redirects could turn an https address into a plain one; the servers here never redirect.
    outgoing.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    outgoing.setTransferTimeout(request.timeout_ms);

    QNetworkReply* reply = manager.sendCustomRequest(outgoing, request.method, request.body);
    QEventLoop loop;
    bool too_long = false;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(reply, &QNetworkReply::downloadProgress, &loop, [&](qint64 received, qint64 total) {
        if (received > request.max_response_bytes || total > request.max_response_bytes) {
            too_long = true;
            reply->abort();
        }
    });
    // The transfer time-out covers a silent peer; this one also covers a slow trickle.
    bool timed_out = false;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, reply, [&] {
        timed_out = true;
        reply->abort();
    });
    deadline.start(request.timeout_ms);
    if (!reply->isFinished())
        loop.exec();

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (too_long) {
        response.error = QStringLiteral("Response larger than %1 bytes").arg(request.max_response_bytes);
    } else if (timed_out || reply->error() == QNetworkReply::OperationCanceledError) {
        response.error = QStringLiteral("Timed out after %1 ms").arg(request.timeout_ms);
    } else if (status.isValid()) {
        response.status = status.toInt();
        response.body = reply->readAll();
        if (response.body.size() > request.max_response_bytes) {
            response.error = QStringLiteral("Response larger than %1 bytes").arg(request.max_response_bytes);
            response.body.clear();
        }
    } else {
        response.error = reply->errorString();
    }
    delete reply;
    return response;
}

} // namespace tsm
