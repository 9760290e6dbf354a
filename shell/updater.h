#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QUrl>

class QSettings;

// The update check's request and its answers: version comparison, the notes of the releases newer
// than the running one, and the download page the dialog may open.
// Thread contract: fetch_release_info blocks and runs on the update pool; everything else is plain
// computation, safe from any thread.
namespace tsm {

// The endpoint on the maker's service host; the key `updates/url` replaces it (a test server).
inline constexpr const char* UPDATE_URL = "https://vornelix.ru/tsmaro/api/version/";
inline constexpr const char* UPDATE_URL_SETTING = "updates/url";
inline constexpr const char* AUTO_CHECK_SETTING = "updates/auto_check";
// Opened when the answer names no usable download page.
inline constexpr const char* DEFAULT_DOWNLOAD_PAGE = "https://vornelix.ru/tsmaro/";
inline constexpr int UPDATE_TIMEOUT_MS = 8000;

QString update_url(const QSettings& settings);

// "v1.10.2" -> {1, 10, 2}; throws std::invalid_argument("Invalid version: '...'") otherwise.
QList<qint64> version_key(const QString& version);
// Keys padded with zeros, so 1.7 equals 1.7.0; throws like version_key.
bool is_newer(const QString& candidate, const QString& current);

// GET url?current=<version>; throws std::runtime_error on transport errors, HTTP error statuses,
// time-outs, invalid JSON, and "Invalid update server response" when `latest` is not an object.
QJsonObject fetch_release_info(const QString& current_version, const QString& url);

// What the update dialog shows, decided from the answer; throws like version_key when `latest`
// or a considered release carries an invalid version.
struct UpdateOffer {
    bool newer = false;
    QString version;       // latest version as the server wrote it
    QString notes_html;    // sanitised; empty when the answer lists no newer release
    QUrl download_page;    // always https
};
UpdateOffer update_offer(const QJsonObject& info, const QString& current_version);

// Release notes keep only a small set of formatting tags without attributes; scripts, styles,
// images, links and every other tag go (their text stays, except inside script and style).
QString sanitize_release_notes(const QString& html);

// The page to open: the answer's landing_url when it is an https address with a host, else the
// program's default download page.
QUrl download_page(const QString& landing_url);

} // namespace tsm
