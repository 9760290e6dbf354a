/*
 * Asks an update server for release data and turns the answer into an offer for the user. The
 * caller takes the address from update_url, passes it to fetch_release_info and hands the
 * resulting object to update_offer. That step compares versions, gathers the notes of every
 * release newer than the running one and picks the page to open. Failures are reported as
 * exceptions: runtime_error for the request or the response shape, invalid_argument for a version
 * that cannot be parsed.
 */
#include "shell/updater.h"

#include "shell/blocking_http.h"
#include "shell/i18n.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QUrlQuery>
#include <stdexcept>

namespace tsm {

QString update_url(const QSettings& settings)
{
    // A stored value of only spaces counts as unset and yields the built-in address.
    const QString stored = settings.value(UPDATE_URL_SETTING).toString().trimmed();
    return stored.isEmpty() ? QString::fromLatin1(UPDATE_URL) : stored;
}

QList<qint64> version_key(const QString& version)
{
    // Accepts dotted numbers with optional leading v letters and surrounding spaces: "v1.10.2"
    // becomes 1, 10, 2. An empty string or a suffix such as "1.2-beta" does not match and throws.
    static const QRegularExpression pattern(QStringLiteral(R"(^\s*v*(\d+(?:\.\d+)*)\s*$)"));
    const auto match = pattern.match(version);
    if (!match.hasMatch())
        throw std::invalid_argument("Invalid version: '" + version.toStdString() + "'");
    QList<qint64> key;
    for (const QString& group : match.captured(1).split(u'.')) {
        bool ok = false;
        const qint64 number = group.toLongLong(&ok);
        // The pattern guarantees digits, so this fails only when a number does not fit in 64 bits.
        if (!ok)
            throw std::invalid_argument("Invalid version: '" + version.toStdString() + "'");
        key.append(number);
    }
    return key;
}

bool is_newer(const QString& candidate, const QString& current)
{
    QList<qint64> a = version_key(candidate);
    QList<qint64> b = version_key(current);
    // Zeros pad the shorter key, because a list that merely extends another compares as greater:
    // without them 1.2.0 would count as newer than 1.2.
    while (a.size() < b.size())
        a.append(0);
    while (b.size() < a.size())
        b.append(0);
    // Compares number by number from the left, so 1.10 is newer than 1.9, and equal versions give
    // false.
    return a > b;
}

QJsonObject fetch_release_info(const QString& current_version, const QString& url)
{
    HttpRequest request;
    request.url = QUrl(url);
    // Built from the existing address so that parameters already in it survive beside the added
    // one.
    QUrlQuery query(request.url);
    query.addQueryItem(QStringLiteral("current"), current_version);
    request.url.setQuery(query);
    request.headers = {{"Accept", "application/json"}, {"User-Agent", "Tsmaro/" + current_version.toUtf8()}};
    request.timeout_ms = UPDATE_TIMEOUT_MS;
    const HttpResponse response = run_http_request(request);
    // A transport error is checked before the status, and any status outside 200 to 299 is refused
    // before the body is parsed.
    if (!response.error.isEmpty())
        throw std::runtime_error(response.error.toStdString());
    if (response.status < 200 || response.status >= 300)
        throw std::runtime_error("HTTP status " + std::to_string(response.status));
    QJsonParseError parse_error;
    const QJsonDocument document = QJsonDocument::fromJson(response.body, &parse_error);
    if (parse_error.error != QJsonParseError::NoError)
        throw std::runtime_error("Invalid JSON: " + parse_error.errorString().toStdString());
    // Guarantees the object that update_offer reads, but not its fields; a missing version there
    // becomes an empty string and makes version_key throw.
    if (!document.isObject() || !document.object().value(QStringLiteral("latest")).isObject())
        throw std::runtime_error("Invalid update server response");
    return document.object();
}

UpdateOffer update_offer(const QJsonObject& info, const QString& current_version)
{
    const QJsonObject latest = info.value(QStringLiteral("latest")).toObject();
    UpdateOffer offer;
    offer.version = latest.value(QStringLiteral("version")).toString();
    offer.newer = is_newer(offer.version, current_version);
    // Without a newer version only version and newer are filled in; notes and page keep their
    // defaults.
    if (!offer.newer)
        return offer;
    for (const QJsonValue& entry : info.value(QStringLiteral("releases")).toArray()) {
        if (!entry.isObject())
            continue;
        const QJsonObject release = entry.toObject();
        const QString version = release.value(QStringLiteral("version")).toString();
        // The empty check must come first, since is_newer throws on an empty string. With 1.2
        // running and releases 1.4, 1.3 and 1.2, the first two are kept, in the order received.
        if (version.isEmpty() || !is_newer(version, current_version))
            continue;
        offer.notes_html += QStringLiteral("<h4>%1</h4>")
                                .arg(gettext("Версия {version}").replace(QStringLiteral("{version}"), version)
                                         .toHtmlEscaped());
        offer.notes_html += sanitize_release_notes(release.value(QStringLiteral("changelog")).toString());
    }
    offer.download_page = download_page(latest.value(QStringLiteral("landing_url")).toString());
    return offer;
}

QString sanitize_release_notes(const QString& html)
{
    // Kept tags are written again from their name alone, so attributes disappear. A tag in neither
    // list is removed but its text stays: a link leaves just its caption.
    static const QSet<QString> kept = {"p", "br", "b", "strong", "i", "em", "u", "ul", "ol", "li",
                                       "h3", "h4", "h5", "h6", "code", "pre", "blockquote"};
    static const QSet<QString> dropped_with_content = {"script", "style", "iframe", "object", "embed",
                                                       "template", "noscript", "svg", "math", "head", "title"};
    // The comment form stands before the general <! form, so a > inside a comment does not end it
    // early. A < followed by a space matches nothing and is escaped as text.
    static const QRegularExpression tag(QStringLiteral(R"(<(/?)([A-Za-z][A-Za-z0-9]*)\b[^>]*>|<!--.*?-->|<[!?][^>]*>)"),
                                        QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression entity(QStringLiteral(R"(^&(?:[A-Za-z][A-Za-z0-9]{1,31}|#[0-9]{1,7}|#[xX][0-9A-Fa-f]{1,6});)"));

    const auto escape_text = [](const QString& text) {
        QString out;
        for (qsizetype i = 0; i < text.size(); ++i) {
            const QChar c = text[i];
            if (c == u'<')
                out += QStringLiteral("&lt;");
            else if (c == u'>')
                out += QStringLiteral("&gt;");
            else if (c == u'&' && !entity.match(QStringView(text).mid(i, 40)).hasMatch())
                out += QStringLiteral("&amp;");
            else
                out += c;
        }
        return out;
    };

    QString out;
    QString skipping;  // the element whose content is being dropped
    qsizetype at = 0;
    // Each round first emits the text since the previous tag, then handles the tag. For
    // "<script>x</script>y" the x falls while skipping is set, and y is added after the loop.
    for (const auto& match : tag.globalMatch(html)) {
        if (skipping.isEmpty())
            out += escape_text(html.mid(at, match.capturedStart() - at));
        // Advances even while skipping, otherwise dropped content would reappear with the next
        // text.
        at = match.capturedEnd();
        const QString name = match.captured(2).toLower();
        const bool closing = !match.captured(1).isEmpty();
        if (name.isEmpty())
            continue;  // comment, doctype or processing instruction
        if (!skipping.isEmpty()) {
            // Only the closing tag of the same name ends the skip; other tags inside are dropped
            // too.
            if (closing && name == skipping)
                skipping.clear();
            continue;
        }
        if (dropped_with_content.contains(name)) {
            if (!closing && !match.captured().endsWith(QStringLiteral("/>")))
                skipping = name;
            continue;
        }
        if (kept.contains(name))
            out += closing ? QStringLiteral("</%1>").arg(name) : QStringLiteral("<%1>").arg(name);
    }
    // An element left open to the end drops everything after it.
    if (skipping.isEmpty())
        out += escape_text(html.mid(at));
    return out;
}

QUrl download_page(const QString& landing_url)
{
    // Strict parsing rejects malformed addresses instead of repairing them. An empty, relative or
    // plain http address leads to the default page.
    const QUrl url(landing_url.trimmed(), QUrl::StrictMode);
    if (url.isValid() && url.scheme() == QStringLiteral("https") && !url.host().isEmpty())
        return url;
    return QUrl(QString::fromLatin1(DEFAULT_DOWNLOAD_PAGE));
}

} // namespace tsm
