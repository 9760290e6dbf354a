// The user's settings, logs and caches are private whatever the umask, and removing a cache never
// follows a link out of the program's folders.
#include "shell/error_log.h"
#include "shell/private_files.h"
#include "shell/runtime_paths.h"
#include "shell/settings.h"
#include "tests/support/fixtures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

mode_t mode_of(const QString& path)
{
    // lstat describes a link itself, not its target. The mask removes the file type and keeps the
    // permission bits; a missing path gives a value that equals no real mode.
    struct stat info { };
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : mode_t(-1);
}

class PrivateFiles : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // Under this umask plain creation gives 0644 for files and 0755 for folders, so modes of
        // 0600 and 0700 must come from the code under test. The umask is process-wide and is put
        // back in TearDown.
        previous_umask = ::umask(022);
    }
    void TearDown() override { ::umask(previous_umask); }

    QString path(const QString& relative) const { return QDir(dir.path()).filePath(relative); }

    QTemporaryDir dir;
    mode_t previous_umask = 022;
};

TEST_F(PrivateFiles, ErrorLogAndItsFoldersArePrivate)
{
    const QString log = path("state/Vornelix/Tsmaro/errors.log");
    tsm::append_to_error_log(log, "first line\n");
    EXPECT_EQ(mode_of(log), 0600u);
    for (const QString& folder : {"state", "state/Vornelix", "state/Vornelix/Tsmaro"})
        EXPECT_EQ(mode_of(path(folder)), 0700u) << folder.toStdString();
    // The previous log keeps the mode through the rotation.
    tsm::append_to_error_log(log, QByteArray(tsm::MAX_LOG_SIZE, 'x'));
    // The 11 bytes of the first line plus MAX_LOG_SIZE more exceed the limit, so the old log moves
    // here and a fresh one takes its place, which must be private as well.
    EXPECT_EQ(mode_of(path("state/Vornelix/Tsmaro/errors.previous.log")), 0600u);
    EXPECT_EQ(mode_of(log), 0600u);
}

TEST_F(PrivateFiles, SettingsStayPrivateThroughRewrites)
{
    const QString root = QFileInfo(dir.path()).canonicalFilePath();
    tsm::test::write_file(root + "/portable.flag", "");
    const auto layout = tsm::RuntimeLayout::for_executable_dir(root);
    // The first round creates the file and the second rewrites it through a new settings object. A
    // rewrite may replace the file with a new one, so the mode has to hold after both.
    for (int round = 0; round < 2; ++round) {
        const auto settings = tsm::application_settings(layout);
        settings->setValue("cloud/account", QString("account %1").arg(round));
        settings->sync();
        ASSERT_EQ(settings->status(), QSettings::NoError);
    }
    EXPECT_EQ(tsm::application_settings(layout)->value("cloud/account").toString(), "account 1");
    EXPECT_EQ(mode_of(root + "/work/settings/tsmaro.ini"), 0600u);
    EXPECT_EQ(mode_of(root + "/work/settings"), 0700u);
}

TEST_F(PrivateFiles, ExistingFilesOfTheUserAreClosedToOthers)
{
    tsm::test::write_file(path("cache.sqlite"), "x");
    // Confirms that the file starts out readable by others; otherwise the check for 0600 below
    // would show no change.
    ASSERT_EQ(mode_of(path("cache.sqlite")), 0644u);
    ASSERT_TRUE(QDir().mkpath(path("open")));
    // With false, an absent file is left absent and still counts as success. With true, as below,
    // it is created with the private mode.
    EXPECT_TRUE(tsm::make_private_files({path("cache.sqlite"), path("absent-wal")}, false));
    EXPECT_FALSE(QFileInfo::exists(path("absent-wal")));
    EXPECT_EQ(mode_of(path("cache.sqlite")), 0600u);
    EXPECT_TRUE(tsm::make_private_files({path("new.sqlite")}, true));
    EXPECT_EQ(mode_of(path("new.sqlite")), 0600u);
    EXPECT_TRUE(tsm::make_private_folder(path("open")));
    EXPECT_EQ(mode_of(path("open")), 0700u);
}

// A link planted where a cache folder should be goes as a link; a link inside one goes without
// its target; nothing outside is deleted.
TEST_F(PrivateFiles, RemovingNeverFollowsALink)
{
    tsm::test::write_file(path("outside/photo.jpg"), "the user's photo");
    ASSERT_TRUE(QDir().mkpath(path("work")));
    ASSERT_TRUE(QFile::link(path("outside"), path("work/yandex-previews")));
    EXPECT_TRUE(tsm::remove_without_following_links(path("work/yandex-previews")));
    // Asks about the link itself, since exists() would follow it and report on the target.
    EXPECT_FALSE(QFileInfo(path("work/yandex-previews")).isSymLink());
    EXPECT_TRUE(QFileInfo::exists(path("outside/photo.jpg")));

    // The name is free again after the removal, so a real folder now stands there, holding links
    // to both a folder and a file.
    tsm::test::write_file(path("work/yandex-previews/a/preview.jpg"), "preview");
    ASSERT_TRUE(QFile::link(path("outside"), path("work/yandex-previews/a/link")));
    ASSERT_TRUE(QFile::link(path("outside/photo.jpg"), path("work/yandex-previews/photo-link")));
    EXPECT_TRUE(tsm::remove_without_following_links(path("work/yandex-previews")));
    EXPECT_FALSE(QFileInfo::exists(path("work/yandex-previews")));
    EXPECT_TRUE(QFileInfo::exists(path("outside/photo.jpg")));
    // Removing something that does not exist counts as success, so callers need not check first.
    EXPECT_TRUE(tsm::remove_without_following_links(path("work/never-made")));
}

} // namespace
