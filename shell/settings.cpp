#include "shell/settings.h"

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
    if (layout.portable) {
        const QString folder = QFileInfo(layout.portable_settings_file()).path();
        if (!QDir().mkpath(folder))
            throw std::runtime_error("Cannot create the settings folder " + folder.toStdString());
    }
    return open_settings_for_reading(layout);
}

std::unique_ptr<QSettings> application_settings()
{
    return application_settings(runtime_layout());
}

QStringList settings_list(const QSettings& settings, const QString& key, const QStringList& fallback)
{
    const QVariant value = settings.value(key);
    if (!value.isValid())
        return fallback;
    if (value.typeId() == QMetaType::QString)
        return {value.toString()};
    return value.toStringList();
}

} // namespace tsm
