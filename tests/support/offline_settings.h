#pragma once

#include <QDir>
#include <QFile>

namespace tsm::test {

// Keep in step with the test home that scripts/dev.sh writes.
inline constexpr const char* OFFLINE_SETTINGS
    = "[telemetry]\nurl=http://127.0.0.1:9/\n\n[updates]\nurl=http://127.0.0.1:9/\n\n"
      "[vornelix]\nbase_url=http://127.0.0.1:9\n\n"
      "[yandex_disk]\noauth_host=http://127.0.0.1:9\napi_host=http://127.0.0.1:9\n"
      "download_host=http://127.0.0.1:9\npreview_host=http://127.0.0.1:9\n";

// Points every host the program may call (update check, usage statistics, the selection service,
// the cloud disk) of a test's settings at a closed loopback port, so a program or window under test
// never reaches for a real host.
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
