#include "shell/file_rename.h"
#include "shell/settings.h"
#include "tests/support/fixtures.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cerrno>
#include <gtest/gtest.h>

namespace {

QByteArray read(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

TEST(RenameNoReplace, PublishesOnlyWhereNothingIs)
{
    QTemporaryDir dir;
    const QString part = dir.filePath(".photo.jpg.part");
    const QString target = dir.filePath("photo.jpg");
    struct Case {
        const char* name;
        std::function<void()> prepare;
        int result;
    };
    const Case cases[] = {
        { "free name", [] {}, 0 },
        { "file there", [&] { tsm::test::write_file(target, "theirs"); }, EEXIST },
        { "dangling link there", [&] { QFile::link(dir.filePath("nowhere"), target); }, EEXIST },
    };
    for (const Case& c : cases) {
        QFile::remove(target);
        tsm::test::write_file(part, "ours");
        c.prepare();
        EXPECT_EQ(tsm::rename_no_replace(part, target), c.result) << c.name;
        if (c.result == 0) {
            EXPECT_EQ(read(target), "ours") << c.name;
            EXPECT_FALSE(QFileInfo::exists(part)) << c.name;
        } else {
            EXPECT_EQ(read(part), "ours") << c.name;
            EXPECT_NE(read(target), "ours") << c.name;
        }
    }
    EXPECT_EQ(tsm::rename_no_replace(dir.filePath("absent"), dir.filePath("elsewhere")), ENOENT);
}

TEST(DamagedSettings, AreKeptAsideUnderTheirKeyWithoutLosingAnEarlierCopy)
{
    QTemporaryDir dir;
    QSettings settings(dir.filePath("s.ini"), QSettings::IniFormat);
    EXPECT_EQ(tsm::keep_damaged_setting_aside(settings, "yandex_disk/accounts"), "");  // nothing there
    settings.setValue("yandex_disk/accounts", "[{\"id\": \"a1\", broken");
    EXPECT_EQ(tsm::keep_damaged_setting_aside(settings, "yandex_disk/accounts"), "yandex_disk/accounts.damaged");
    // The same text again keeps one copy; another text does not replace it.
    EXPECT_EQ(tsm::keep_damaged_setting_aside(settings, "yandex_disk/accounts"), "yandex_disk/accounts.damaged");
    settings.setValue("yandex_disk/accounts", "{also broken");
    EXPECT_EQ(tsm::keep_damaged_setting_aside(settings, "yandex_disk/accounts"), "yandex_disk/accounts.damaged.2");
    settings.sync();
    QSettings reread(dir.filePath("s.ini"), QSettings::IniFormat);
    EXPECT_EQ(reread.value("yandex_disk/accounts.damaged").toString(), "[{\"id\": \"a1\", broken");
    EXPECT_EQ(reread.value("yandex_disk/accounts.damaged.2").toString(), "{also broken");
}

} // namespace
