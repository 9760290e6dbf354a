#pragma once

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QStringList>

#include "tests/support/offline_settings.h"

namespace tsm::test {

// The environment of a built program run by a test: home, settings, state, data, cache and the
// single-instance folder all inside `root`, so runs never meet the user's files or each other.
// `overrides` are "NAME=value" pairs applied last.
inline QProcessEnvironment private_program_environment(const QString& root, const QStringList& overrides = {})
{
    const QDir dir(root);
    dir.mkpath(QStringLiteral("run"));
    QFile::setPermissions(dir.filePath(QStringLiteral("run")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), root);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
    write_offline_settings(dir.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_STATE_HOME"), dir.filePath(QStringLiteral("state")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), dir.filePath(QStringLiteral("cache")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.filePath(QStringLiteral("run")));
    env.remove(QStringLiteral("ZARVO_CAPTURE_SCREENSHOT"));
    env.remove(QStringLiteral("ZARVO_METADATA_SMOKE_PATH"));
    for (const QString& pair : overrides)
        env.insert(pair.section(QLatin1Char('='), 0, 0), pair.section(QLatin1Char('='), 1));
    return env;
}

} // namespace tsm::test
