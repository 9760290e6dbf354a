#include "tests/support/fixtures.h"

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

} // namespace tsm::test
