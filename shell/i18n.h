#pragma once

#include <QSet>
#include <QString>
#include <QStringList>
#include <optional>
#include <utility>
#include <vector>

// Interface language. Every interface text is a Russian source message; gettext returns its
// translation for the language chosen once at start, or the message itself.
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
QString resolve_language(const QString& choice);
QString active_language();
QString qt_translation_name(const std::optional<QString>& code = std::nullopt);
QString activate(const std::optional<QString>& choice = std::nullopt);

} // namespace tsm
