#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <stdexcept>

// The system file manager's integration: "open in Tesmaro" verbs, and offering the program as the
// viewer of JPEG and RAW files. On Windows through the registry; on Linux the verbs do not exist
// (the settings card is hidden) and the default viewer is chosen the freedesktop way: a desktop
// entry in the user's data folder, then xdg-mime for the image types. The program never changes
// the user's choice by itself: only the user's click does.
// Thread contract: GUI thread.
namespace tsm {

// An operating-system error of the integration; its text is shown to the user as it is.
class ShellIntegrationError : public std::runtime_error {
public:
    explicit ShellIntegrationError(const QString& message);
    QString text() const { return QString::fromUtf8(what()); }
};

inline constexpr const char* VERB = "zarvo.open";
inline constexpr const char* DEFAULT_APP_PROG_ID = "Tesmaro.Photo";
// File name of the desktop entry on Linux.
inline constexpr const char* DESKTOP_ENTRY_NAME = "tesmaro.desktop";

// The 39 suffixes of the verb, in menu order.
const QStringList& DEFAULT_EXTENSIONS();
// The JPEG and RAW suffixes, sorted.
const QStringList& DEFAULT_APP_EXTENSIONS();

// Whether this system has file-manager verbs at all (the Explorer card shows only then).
bool file_manager_verbs_supported();
bool is_registered();
void register_verbs(const QString& executable, const QStringList& suffixes = DEFAULT_EXTENSIONS());
void unregister_verbs(const QStringList& suffixes = DEFAULT_EXTENSIONS());

// Makes the program a candidate viewer for the suffixes: on Linux writes the desktop entry
// (throws ShellIntegrationError when it cannot).
void register_default_app(const QString& executable, const QStringList& suffixes = DEFAULT_APP_EXTENSIONS());
// Lets the user's choice happen: on Windows opens the default-apps page; on Linux makes the
// desktop entry the default for the suffixes' MIME types through xdg-mime. Asynchronous: `done`
// runs on the context's thread with an empty text on success or the error's text.
void open_default_apps_settings(QObject* context, std::function<void(const QString& error)> done,
                                const QStringList& suffixes = DEFAULT_APP_EXTENSIONS());

// Where the desktop entry goes (XDG_DATA_HOME/applications), the entry's text, and the image
// MIME types of the suffixes, each once, in suffix order.
QString desktop_entry_path();
QString desktop_entry_text(const QString& executable, const QStringList& mime_types);
QStringList mime_types_of(const QStringList& suffixes);

} // namespace tsm
