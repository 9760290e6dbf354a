#pragma once

#include <QSettings>
#include <QStringList>
#include <memory>

namespace tsm {

inline constexpr const char* SETTINGS_NAME = "tsmaro";

// A new handle on the program's settings store: native, or work/settings/tsmaro.ini when portable.
// Every caller keeps its own handle; every reader supplies its own default.
std::unique_ptr<QSettings> application_settings();

// A list key may come back as a single text (INI keeps one-element lists that way).
QStringList settings_list(const QSettings& settings, const QString& key,
                          const QStringList& fallback = {});

} // namespace tsm
