#pragma once

#include <QString>
#include <QUrl>

// Which addresses may carry our credentials, and how addresses appear in texts people see.
// One rule for the cloud disk, the selection service and the model downloads.
// Thread contract: free functions without state; safe from any thread.
namespace tsm {

// An address we may talk to at all: https with a host, or plain http to a loopback literal
// (127.0.0.0/8, ::1), which only local test services use.
bool is_permitted_origin(const QUrl& url);

// Scheme, host and port compared whole (a missing port counts as the scheme's own), never by
// prefix: "https://host.evil" is not "https://host".
bool same_origin(const QUrl& first, const QUrl& second);

// True when `url` lies in `origin` and that origin is permitted: the test before a credential
// header goes out.
bool belongs_to_origin(const QUrl& url, const QUrl& origin);

// "scheme://host:port/path": user info, query and fragment dropped (they carry keys and codes).
QString redact_url(const QUrl& url);

// The text with every address in it redacted as above (Qt's error texts quote the whole URL).
QString redact_urls_in_text(const QString& text);

} // namespace tsm
