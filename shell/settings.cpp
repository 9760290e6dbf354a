/*
 * Opens the settings store and reads or rescues single values in it. The layout alone picks the
 * store. application_settings takes its handle from open_settings_for_reading and then restricts
 * access to the folder and file, so code that must leave the disk untouched calls the latter
 * directly.
 */
#include "shell/settings.h"

#include "shell/private_files.h"
#include "shell/runtime_paths.h"

#include <QDir>
#include <QFileInfo>
#include <stdexcept>

namespace tsm {

std::unique_ptr<QSettings> open_settings_for_reading(const RuntimeLayout& layout)
{
    if (layout.portable)
        return std::make_unique<QSettings>(layout.portable_settings_file(), QSettings::IniFormat);
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, SETTINGS_NAME,
                                       SETTINGS_NAME);
}

std::unique_ptr<QSettings> application_settings(const RuntimeLayout& layout)
{
    auto settings = open_settings_for_reading(layout);
    // The store is private from its first write on: Qt rewrites the file through a temporary
    // sibling that takes the existing file's mode.
    const QString file = settings->fileName();
    const QString folder = QFileInfo(file).path();
    if (!make_private_folder(folder)) {
        if (layout.portable)
            throw std::runtime_error("Cannot create the settings folder " + folder.toStdString());
        // Outside portable mode this is no error: on Windows, for one, the native store is the
        // registry and has no folder to create.
        return settings;
    }
    make_private_files({file}, true);
    return settings;
}

std::unique_ptr<QSettings> application_settings()
{
    return application_settings(runtime_layout());
}

QStringList settings_list(const QSettings& settings, const QString& key, const QStringList& fallback)
{
    const QVariant value = settings.value(key);
    // Only a missing key gives the fallback; a stored empty list is returned as empty.
    if (!value.isValid())
        return fallback;
    if (value.typeId() == QMetaType::QString)
        return {value.toString()};
    return value.toStringList();
}

QString keep_damaged_setting_aside(QSettings& settings, const QString& key)
{
    const QVariant damaged = settings.value(key);
    if (!damaged.isValid() || damaged.toString().isEmpty())
        return {};
    for (int copy = 1;; ++copy) {
        const QString aside = key + QStringLiteral(".damaged") + (copy > 1 ? QStringLiteral(".%1").arg(copy) : QString());
        const QVariant kept = settings.value(aside);
        // Stops at the first key that is free or already holds this same value, so repeated calls
        // for one damaged text add no copies. If ".damaged" holds another text, ".damaged.2" is
        // tried next.
        if (kept.isValid() && kept != damaged)
            continue;
        settings.setValue(aside, damaged);
        return aside;
    }
}

} // namespace tsm
