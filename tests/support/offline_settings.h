#pragma once

#include <QDir>
#include <QFile>

namespace tsm::test {

inline constexpr const char* OFFLINE_SETTINGS
    = "[telemetry]\nurl=http://127.0.0.1:9/\n\n[updates]\nurl=http://127.0.0.1:9/\n";

// Points the update check and usage statistics of a test's settings at a closed loopback port, so
// a program or window that lives past the automatic check's delay never reaches for the real host.
// Leaves an existing settings file alone: tests that write their own keep them.
inline void write_offline_settings(const QString& config_home)
{
    const QDir folder(QDir(config_home).filePath(QStringLiteral("tsmaro")));
    if (!folder.mkpath(QStringLiteral(".")))
        return;
    QFile file(folder.filePath(QStringLiteral("tsmaro.conf")));
    if (file.exists() || !file.open(QIODevice::WriteOnly))
        return;
    file.write(OFFLINE_SETTINGS);
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

} // namespace tsm::test
