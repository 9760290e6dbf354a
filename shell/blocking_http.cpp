/*
 * Runs one HTTP request to its end on the calling thread and follows redirects itself. A loop
 * sends one hop at a time, either through the thread's network manager or, for a streamed upload
 * or a sink, through the stream function; both fill the same response and return a Location when
 * there is a redirect to consider. The loop then checks the target, adjusts its own copy of the
 * request and goes round again. In the managed hop, signals drive a local event loop, and
 * callbacks share flags that decide the result after it ends.
 */
#include "shell/blocking_http.h"

#include "shell/http_origin.h"
#include "shell/http_stream.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QIODevice>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <QTimer>
#include <exception>
#include <memory>
#include <optional>

namespace tsm {

namespace {

// Dropped on a hop to another origin. "host" is among them because a Host header set for the first
// server would name the wrong one at the next.
const QByteArrayView CREDENTIAL_HEADERS[] = { "authorization", "x-api-key", "cookie", "proxy-authorization", "host" };

QNetworkAccessManager& thread_manager()
{
    thread_local std::unique_ptr<QNetworkAccessManager> manager;
    if (!manager) {
        manager = std::make_unique<QNetworkAccessManager>();
        // Qt must hand redirects back unfollowed, since following one inside Qt would skip the
        // origin checks and the header removal.
        manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    }
    return *manager;
}

bool is_credential_header(QByteArrayView name)
{
    for (const QByteArrayView credential : CREDENTIAL_HEADERS) {
        if (name.compare(credential, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

QString redacted_error(const QNetworkReply& reply)
{
    QString text = reply.errorString();
    const QUrl& url = reply.url();
    // The error string may quote the address in more than one spelling, so each is replaced before
    // the general pass over remaining addresses.
    const QString redacted = redact_url(url);
    for (const QString& form : { url.toString(), url.toDisplayString(), QString::fromUtf8(url.toEncoded()) })
        text.replace(form, redacted);
    return redact_urls_in_text(text);
}

// Qt reports an HTTP error status as an error too; those answers are complete.
bool is_http_status_error(QNetworkReply::NetworkError error)
{
    return error >= QNetworkReply::ContentAccessDenied && error <= QNetworkReply::UnknownServerError;
}

HttpHeaders headers_of(const QNetworkReply& reply)
{
    HttpHeaders headers;
    for (const auto& [name, value] : reply.rawHeaderPairs())
        headers.emplace_back(name, value);
    return headers;
}

// One request without following redirects, through the thread's network manager (bodies that are
// kept whole). Fills `response` and returns the Location of a redirect answer to follow, if any.
std::optional<QByteArray> run_managed_hop(const HttpRequest& request, const HttpHop& hop, HttpResponse& response)
{
    response = HttpResponse {};
    response.final_url = hop.url;
    QNetworkRequest outgoing(hop.url);
    for (const auto& [name, value] : hop.headers)
        outgoing.setRawHeader(name, value);
    outgoing.setTransferTimeout(request.timeout_ms);

    // Holds an exception from a callback until the reply is deleted, because exceptions must not
    // pass through Qt's event loop.
    std::exception_ptr thrown;
    QNetworkReply* reply = thread_manager().sendCustomRequest(outgoing, hop.method, hop.body);

    QEventLoop loop;
    bool cancelled = false;
    bool too_large = false;
    bool head_seen = false;
    std::optional<QByteArray> location;

    // Reached from both metaDataChanged and the body pump, but acts once, when a status is there.
    // A redirect with a Location never reaches on_head.
    const auto see_head = [&] {
        if (head_seen)
            return;
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!status.isValid())
            return;
        head_seen = true;
        response.status = status.toInt();
        response.headers = headers_of(*reply);
        if (is_redirect_status(response.status) && reply->hasRawHeader("Location")) {
            location = reply->rawHeader("Location");
            return;
        }
        if (request.on_head)
            request.on_head(response);
    };
    const auto pump = [&] {
        see_head();
        // The size is checked before reading, so the body never exceeds the cap: with a cap of
        // 1048576, 1000000 bytes held and 50000 waiting abort, while a total of exactly 1048576
        // passes.
        if (response.body.size() + reply->bytesAvailable() > request.max_response_bytes) {
            too_large = true;
            reply->abort();
            return;
        }
        response.body += reply->readAll();
    };
    const auto guarded = [&](const auto& step) {
        if (thrown)
            return;
        try {
            step();
        } catch (...) {
            thrown = std::current_exception();
            reply->abort();
        }
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, &loop, [&] { guarded(see_head); });
    QObject::connect(reply, &QNetworkReply::readyRead, &loop, [&] { guarded(pump); });
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer poll;
    if (request.cancelled) {
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            guarded([&] {
                if (!reply->isFinished() && request.cancelled()) {
                    cancelled = true;
                    reply->abort();
                }
            });
        });
        poll.start(HTTP_CANCEL_POLL_MS);
    }
    // A reply that has already finished will not emit finished() again, and the loop would then
    // wait forever.
    if (!reply->isFinished())
        loop.exec();
    poll.stop();
    // Picks up bytes not yet read and, for an answer without a body, the head if it was not seen
    // before.
    if (!thrown && !cancelled && !too_large && reply->error() == QNetworkReply::NoError)
        guarded(pump);

    const QNetworkReply::NetworkError error = reply->error();
    const QString error_text = redacted_error(*reply);
    // The slots capture locals of this call, so they are cut off before the reply goes. Rethrowing
    // comes after the delete so that the reply does not leak.
    reply->disconnect(&loop);
    delete reply;
    if (thrown)
        std::rethrow_exception(thrown);

    const auto fail = [&](HttpFailure failure, const QString& text) {
        response.failure = failure;
        response.error = text;
        response.body.clear();
        return std::optional<QByteArray>();
    };
    // The call's own aborts are tested first: they also end as OperationCanceledError, which
    // further down stands for the transfer timeout.
    if (cancelled)
        return fail(HttpFailure::Cancelled, failure_text(HttpFailure::Cancelled, request, hop.url));
    if (too_large)
        return fail(HttpFailure::TooLarge, failure_text(HttpFailure::TooLarge, request, hop.url));
    if (error == QNetworkReply::OperationCanceledError || error == QNetworkReply::TimeoutError)
        return fail(HttpFailure::TimedOut, failure_text(HttpFailure::TimedOut, request, hop.url));
    if (error != QNetworkReply::NoError && !(head_seen && is_http_status_error(error)))
        return fail(HttpFailure::Transport, error_text);
    if (!head_seen)
        return fail(HttpFailure::Transport, QStringLiteral("No HTTP answer from %1").arg(redact_url(hop.url)));
    if (location)
        response.body.clear();
    return location;
}

// Why a redirect from `from` to `to` may not be followed; empty when it may.
QString redirect_refusal(const QUrl& from, const QUrl& to)
{
    if (from.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0
        && to.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0)
        return QStringLiteral("Redirect from https to %1 refused").arg(redact_url(to));
    if (!is_permitted_origin(to))
        return QStringLiteral("Redirect to %1 refused").arg(redact_url(to));
    return {};
}

} // namespace

QByteArray HttpResponse::header(QByteArrayView name) const
{
    for (const auto& [key, value] : headers) {
        if (QByteArrayView(key).compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

bool on_gui_thread()
{
    const QCoreApplication* application = QCoreApplication::instance();
    // A console program's main thread passes, as its application object is no QGuiApplication.
    return application && application->inherits("QGuiApplication") && QThread::currentThread() == application->thread();
}

HttpResponse run_http_request(const HttpRequest& request)
{
    HttpResponse response;
    if (on_gui_thread()) {
        response.failure = HttpFailure::WrongThread;
        response.error = QStringLiteral("HTTP request refused on the GUI thread");
        qWarning().noquote() << response.error << redact_url(request.url);
        return response;
    }
    HttpHop hop { request.method, request.url, request.headers, request.body, bool(request.source) };
    for (int redirects = 0;; ++redirects) {
        const std::optional<QByteArray> location = hop.streamed || request.sink ? run_stream_hop(request, hop, response)
                                                                               : run_managed_hop(request, hop, response);
        if (!location)
            return response;
        // A relative Location is resolved against the current hop: "next" from /v1/list gives
        // /v1/next.
        const QUrl next = hop.url.resolved(QUrl::fromEncoded(*location));
        QString refusal = redirect_refusal(hop.url, next);
        const bool keeps_body = response.status == 307 || response.status == 308;
        // The count starts at 0, so with max_redirects 10 ten redirects are followed and the
        // eleventh is refused.
        if (refusal.isEmpty() && redirects >= request.max_redirects)
            refusal = QStringLiteral("More than %1 redirects").arg(request.max_redirects);
        // A source is read once and cannot be replayed for a 307 or 308, which repeats the body.
        if (refusal.isEmpty() && keeps_body && hop.streamed)
            refusal = QStringLiteral("Redirect of a streamed upload refused");
        if (!refusal.isEmpty()) {
            response.failure = HttpFailure::Redirect;
            response.error = refusal;
            response.body.clear();
            return response;
        }
        // The hop's headers are a copy carried from hop to hop: what is removed stays removed even
        // if a later hop returns to the first origin.
        if (!same_origin(hop.url, next))
            std::erase_if(hop.headers, [](const auto& header) { return is_credential_header(header.first); });
        // Other redirects turn a POST into a GET without a body, so the content type goes too;
        // HEAD stays HEAD.
        if (!keeps_body && hop.method != "GET" && hop.method != "HEAD") {
            hop.method = "GET";
            hop.body.clear();
            hop.streamed = false;
            std::erase_if(hop.headers, [](const auto& header) {
                return QByteArrayView(header.first).compare("content-type", Qt::CaseInsensitive) == 0;
            });
        }
        hop.url = next;
    }
}

} // namespace tsm
