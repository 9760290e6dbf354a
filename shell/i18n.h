#pragma once

#include <QSet>
#include <QString>
#include <QStringList>
#include <optional>
#include <utility>
#include <vector>

class QSettings;

// Interface language. Every interface text is a Russian source message; gettext returns its
// translation for the language chosen once at start, or the message itself.
//
// Thread contract: activate runs once on the main thread before any translated table is built;
// gettext and active_language are safe from any thread.
namespace tsm {

inline constexpr const char* DOMAIN = "zarvo";
inline constexpr const char* LANGUAGE_SETTING_KEY = "interface/language";
inline constexpr const char* SYSTEM_LANGUAGE = "system";
inline constexpr const char* FALLBACK_LANGUAGE = "en";

// Ordered pairs of code and native name, in the order of the settings dialog's list.
const std::vector<std::pair<QString, QString>>& supported_languages();

QString gettext(const char* source_message);
QString gettext(const QString& source_message);

QString locale_directory();
QSet<QString> supported_codes();
QString stored_language();
QString stored_language(const QSettings& settings);
QString resolve_language(const QString& choice);
QString active_language();
QString qt_translation_name(const std::optional<QString>& code = std::nullopt);
QString activate(const std::optional<QString>& choice = std::nullopt);

// The supported code of a system locale name such as "de_AT", or "en".
QString language_of_locale(const QString& locale_name);
// resolve_language with the system locale given instead of asked for.
QString resolve_language(const QString& choice, const QString& system_locale_name);
// activate with the system locale and the catalogue folder given.
QString activate(const std::optional<QString>& choice, const QString& system_locale_name,
                 const QString& catalogue_directory);

} // namespace tsm
