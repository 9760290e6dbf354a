/*
 * Decides whether a URL may be contacted, whether two URLs share an origin, and how a URL is
 * shortened for display. The credential test combines the first two checks, so a matching URL
 * still fails when the origin itself is not permitted. The text redactor finds addresses with a
 * pattern and passes them through the single-URL redactor.
 */
#include "shell/http_origin.h"

#include <QHostAddress>
#include <QRegularExpression>

namespace tsm {

namespace {

int effective_port(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    return url.port(scheme == QLatin1String("https") || scheme == QLatin1String("wss") ? 443 : 80);
}

bool is_loopback_literal(const QString& host)
{
    QHostAddress address;
    // setAddress parses literals without a name lookup, so "localhost" is refused.
    return address.setAddress(host) && address.isLoopback();
}

} // namespace

bool is_permitted_origin(const QUrl& url)
{
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https") || scheme == QLatin1String("wss"))
        return true;
    return (scheme == QLatin1String("http") || scheme == QLatin1String("ws")) && is_loopback_literal(url.host());
}

bool same_origin(const QUrl& first, const QUrl& second)
{
    return first.isValid() && second.isValid() && first.scheme().compare(second.scheme(), Qt::CaseInsensitive) == 0
        && first.host().compare(second.host(), Qt::CaseInsensitive) == 0 && effective_port(first) == effective_port(second);
}

bool belongs_to_origin(const QUrl& url, const QUrl& origin)
{
    return is_permitted_origin(origin) && same_origin(url, origin);
}

QString redact_url(const QUrl& url)
{
    return url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment).toString();
}

QString redact_urls_in_text(const QString& text)
{
    // An address runs to the next blank or quote; Qt's texts end it with " - " or the line end.
    static const QRegularExpression address(QStringLiteral(R"re([A-Za-z][A-Za-z0-9+.-]*://[^\s"'<>]+)re"));
    QString result;
    // End of the last match: text between matches is copied unchanged from here.
    qsizetype done = 0;
    for (auto match = address.globalMatch(text); match.hasNext();) {
        const auto found = match.next();
        result += text.mid(done, found.capturedStart() - done);
        result += redact_url(QUrl(found.captured()));
        done = found.capturedEnd();
    }
    return result + text.mid(done);
}

} // namespace tsm
