#pragma once

#include <QSettings>
#include <QStringList>
#include <memory>

namespace tsm {

struct RuntimeLayout;

inline constexpr const char* SETTINGS_NAME = "tsmaro";

// A new handle on the program's settings store: native, or work/settings/tsmaro.ini when portable.
// Every caller keeps its own handle; every reader supplies its own default. In portable mode the
// settings folder is created first; failing that throws std::runtime_error.
// Thread contract: a handle belongs to the thread that uses it; any thread may open one.
std::unique_ptr<QSettings> application_settings();
std::unique_ptr<QSettings> application_settings(const RuntimeLayout& layout);

// The same store opened for reading only, creating nothing (the language is read this way before
// the application object exists).
std::unique_ptr<QSettings> open_settings_for_reading(const RuntimeLayout& layout);

// A list key may come back as a single text (INI keeps one-element lists that way).
QStringList settings_list(const QSettings& settings, const QString& key,
                          const QStringList& fallback = {});

// Before a settings text that does not parse is written over, its value is copied to
// "<key>.damaged" (or "<key>.damaged.2", ... when an earlier, different copy is kept there), so
// what it named can still be found. Returns the key it was kept under ("" when the key is empty).
QString keep_damaged_setting_aside(QSettings& settings, const QString& key);

} // namespace tsm
