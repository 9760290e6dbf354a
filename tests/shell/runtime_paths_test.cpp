/*
 * Checks where the program puts its settings, logs, caches and work data by building a
 * RuntimeLayout for a temporary executable folder and asking the path functions about it. A
 * regular file named portable.flag beside the executable moves these paths under that folder's
 * work directory; without it they come from the user's own locations. Later cases look at the test
 * binary's own folder, the keys used to compare file paths, and string lists read from an INI
 * file. Cases that change the environment or the umask put the old value back at the end, since
 * both belong to the whole process.
 */
#include "shell/error_log.h"
#include "shell/runtime_paths.h"
#include "shell/settings.h"
#include "tests/support/fixtures.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

class PortableMode : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // The layout resolves links, so root must be canonical too; with a temporary folder
        // reached through a link, the string comparisons would fail.
        root = QFileInfo(dir.path()).canonicalFilePath();
    }

    QTemporaryDir dir;
    QString root;
};

TEST_F(PortableMode, FlagFileMovesSettingsLogsAndCachesUnderWork)
{
    // The flag counts by being there as a file; its content may be empty.
    tsm::test::write_file(root + "/portable.flag", "");
    const auto layout = tsm::RuntimeLayout::for_executable_dir(root);
    ASSERT_TRUE(layout.portable);
    EXPECT_EQ(layout.application_directory(), root);
    EXPECT_EQ(layout.work_path(), root + "/work");
    EXPECT_EQ(layout.application_cache_path(), root + "/work/cache");
    EXPECT_EQ(tsm::error_log_path(layout), root + "/work/logs/errors.log");
    EXPECT_EQ(layout.data_path("locale"), root + "/data/locale");

    {
        // The block ends this handle's life before the file is looked for, because QSettings may
        // hold changes back until it syncs or is destroyed.
        const auto settings = tsm::application_settings(layout);
        EXPECT_EQ(settings->format(), QSettings::IniFormat);
        EXPECT_EQ(settings->fileName(), root + "/work/settings/tsmaro.ini");
        settings->setValue("interface/language", "de");
    }
    EXPECT_TRUE(QFileInfo(root + "/work/settings/tsmaro.ini").isFile());
}

TEST_F(PortableMode, FolderNamedLikeTheFlagMeansInstalled)
{
    // mkpath makes a directory of that name, so a mere check that the name exists would wrongly
    // choose portable mode.
    QDir().mkpath(root + "/portable.flag");
    const auto layout = tsm::RuntimeLayout::for_executable_dir(root);
    EXPECT_FALSE(layout.portable);
    const QString generic = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    EXPECT_EQ(layout.work_path(), generic + "/tsmaro");
    EXPECT_EQ(layout.application_cache_path(), generic + "/tsmaro/cache");
    const auto settings = tsm::open_settings_for_reading(layout);
    EXPECT_EQ(settings->format(), QSettings::NativeFormat);
    // Opening settings for reading in installed mode must not leave a work folder beside the
    // executable.
    EXPECT_FALSE(QFileInfo::exists(root + "/work"));
}

// The work folder holds cloud items and transfers of this user alone, whatever the umask.
TEST_F(PortableMode, WorkFolderIsMadePrivateInBothModes)
{
    // With umask 022 a plain mkdir with mode 0777 gives 0755, so the 0700 expected below shows
    // that make_work_folder sets the mode itself.
    const mode_t saved_umask = ::umask(022);
    const QByteArray saved_data_home = qgetenv("XDG_DATA_HOME");
    // Installed mode takes its folder from this variable, so the redirect keeps the case out of
    // the user's real data folder.
    qputenv("XDG_DATA_HOME", QFile::encodeName(root + "/data-home"));
    tsm::test::write_file(root + "/portable/portable.flag", "");
    QDir().mkpath(root + "/installed");
    for (const QString& executable_dir : {root + "/portable", root + "/installed"}) {
        const auto layout = tsm::RuntimeLayout::for_executable_dir(executable_dir);
        const QString work = tsm::make_work_folder(layout);
        EXPECT_EQ(work, layout.portable ? root + "/portable/work" : root + "/data-home/tsmaro");
        struct stat status {};
        ASSERT_EQ(::stat(QFile::encodeName(work).constData(), &status), 0) << work.toStdString();
        EXPECT_EQ(status.st_mode & 0777, 0700u) << work.toStdString();
        // The cache is a direct child of the work folder, so the 0700 on the parent shuts other
        // users out of it as well.
        EXPECT_EQ(QFileInfo(layout.application_cache_path()).path(), work);
    }
    ::umask(saved_umask);
    // An unset variable reads as a null array, a variable set to nothing as an empty one; isNull
    // keeps the two apart when restoring.
    if (saved_data_home.isNull())
        qunsetenv("XDG_DATA_HOME");
    else
        qputenv("XDG_DATA_HOME", saved_data_home);
}

TEST_F(PortableMode, ExecutableFolderThroughLinkIsResolved)
{
    QDir().mkpath(root + "/real");
    tsm::test::write_file(root + "/real/portable.flag", "");
    ASSERT_TRUE(QFile::link(root + "/real", root + "/alias"));
    const auto layout = tsm::RuntimeLayout::for_executable_dir(root + "/alias");
    EXPECT_TRUE(layout.portable);
    // The work folder belongs to the real directory, so a start through the link and a direct
    // start share one set of data.
    EXPECT_EQ(layout.work_path(), root + "/real/work");
}

TEST_F(PortableMode, UnwritableSettingsFolderThrows)
{
    tsm::test::write_file(root + "/portable.flag", "");
    // A file already holding the name "work" makes creating work/settings fail even for root,
    // which missing write permission would not.
    tsm::test::write_file(root + "/work", "a file where the folder should be");
    EXPECT_THROW(tsm::application_settings(tsm::RuntimeLayout::for_executable_dir(root)), std::runtime_error);
}

TEST(InstalledLog, StateHomeOrItsDefault)
{
    const auto layout = tsm::RuntimeLayout::for_executable_dir(QDir::tempPath());
    const QByteArray saved = qgetenv("XDG_STATE_HOME");
    qputenv("XDG_STATE_HOME", "/somewhere/state");
    EXPECT_EQ(tsm::error_log_path(layout), "/somewhere/state/Vornelix/Tsmaro/errors.log");
    // An empty value and a relative path both fall back to the default under the home folder. The
    // unset variable is a separate case, checked after the loop.
    for (const QByteArray& unusable : {QByteArray(), QByteArray("relative/state")}) {
        qputenv("XDG_STATE_HOME", unusable);
        EXPECT_EQ(tsm::error_log_path(layout), QDir::homePath() + "/.local/state/Vornelix/Tsmaro/errors.log");
    }
    qunsetenv("XDG_STATE_HOME");
    EXPECT_EQ(tsm::error_log_path(layout), QDir::homePath() + "/.local/state/Vornelix/Tsmaro/errors.log");
    if (!saved.isNull())
        qputenv("XDG_STATE_HOME", saved);
}

TEST(RunningExecutable, LayoutIsTheTestBinaryFolder)
{
    EXPECT_EQ(tsm::application_directory(), QFileInfo(QCoreApplication::applicationDirPath()).canonicalFilePath());
    EXPECT_FALSE(tsm::portable());
}

TEST(FilesystemKeys, LinuxKeepsCaseAndResolvesLinks)
{
    QTemporaryDir dir;
    const QString root = QFileInfo(dir.path()).canonicalFilePath();
    QDir().mkpath(root + "/Photos");
    QDir().mkpath(root + "/photos");
    ASSERT_TRUE(QFile::link(root + "/Photos", root + "/shortcut"));
    EXPECT_NE(tsm::filesystem_path_key(root + "/Photos"), tsm::filesystem_path_key(root + "/photos"));
    EXPECT_EQ(tsm::filesystem_path_key(root + "/shortcut"), root + "/Photos");
    // The path need not exist: the link in the existing part is resolved and the ".." cancels "not
    // yet", so shortcut/not yet/../made becomes Photos/made.
    EXPECT_EQ(tsm::filesystem_path_key(root + "/shortcut/not yet/../made"), root + "/Photos/made");
    EXPECT_EQ(tsm::filesystem_path_key("~"), QFileInfo(QDir::homePath()).canonicalFilePath());
    EXPECT_EQ(tsm::filesystem_name_key("Ärger.JPG"), "Ärger.JPG");
}

TEST(SettingsList, SingleTextIsOneElementList)
{
    QTemporaryDir dir;
    QSettings settings(dir.filePath("s.ini"), QSettings::IniFormat);
    // An INI file stores a list of one as plain text, with nothing to tell it from a single
    // string, so settings_list has to give a one-element list for that form too.
    settings.setValue("sidebar/favorite_paths", QStringList{"/one"});
    settings.setValue("two", QStringList{"/a", "/b"});
    settings.sync();
    QSettings reread(dir.filePath("s.ini"), QSettings::IniFormat);
    EXPECT_EQ(tsm::settings_list(reread, "sidebar/favorite_paths"), QStringList{"/one"});
    EXPECT_EQ(tsm::settings_list(reread, "two"), (QStringList{"/a", "/b"}));
    EXPECT_EQ(tsm::settings_list(reread, "missing", {"fallback"}), QStringList{"fallback"});
}

} // namespace
