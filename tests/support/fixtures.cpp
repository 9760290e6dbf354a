#include "tests/support/fixtures.h"
#include "tests/support/offline_settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

namespace tsm::test {

QString samples_dir()
{
    return qEnvironmentVariable("TSM_SAMPLES");
}

QString sample(const QString& relative_path)
{
    return QDir(samples_dir()).filePath(relative_path);
}

QString build_dir()
{
    return qEnvironmentVariable("TSM_BUILD_DIR");
}

void write_file(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size());
}

IsolatedHome::IsolatedHome(const QString& prefix)
    : prefix_(prefix)
{
}

void IsolatedHome::SetUp()
{
    home_.emplace(QDir::temp().filePath(prefix_ + QStringLiteral("-XXXXXX")));
    ASSERT_TRUE(home_->isValid());
    for (const char* name : { "HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME" })
        qputenv(name, home_->filePath(QString::fromLatin1(name)).toLocal8Bit());
    write_offline_settings(home_->filePath(QStringLiteral("XDG_CONFIG_HOME")));
    // Without a runtime folder the sound library makes one in the temporary folder per process
    // and never removes it.
    const QString runtime = home_->filePath(QStringLiteral("XDG_RUNTIME_DIR"));
    ASSERT_TRUE(QDir().mkpath(runtime));
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", runtime.toLocal8Bit());
}

void IsolatedHome::TearDown()
{
    home_.reset();
}

} // namespace tsm::test
