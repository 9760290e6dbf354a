/*
 * Tests the desktop integration as a non-Windows build gives it: the Explorer functions refuse or
 * report no support, the suffix lists agree with the imaging sets, and a desktop entry makes the
 * program the default viewer. The last test goes the whole way, from registering the program to
 * reading the choice back through the real xdg-mime tool, inside temporary XDG folders.
 */
#include "shell/windows_integration.h"
#include "shell/windows_shell_menu.h"

#include "imaging/imaging.h"
#include "tests/support/wait.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

TEST(ShellMenu, ExistsOnlyOnWindows)
{
    try {
        tsm::show_file_context_menu("/etc/hostname", 0, 10, 10);
        ADD_FAILURE() << "no error";
    } catch (const tsm::ShellMenuError& error) {
        EXPECT_EQ(error.text(), "Нативное меню Проводника доступно только в Windows");
    }
    EXPECT_FALSE(tsm::file_manager_verbs_supported());
    EXPECT_FALSE(tsm::is_registered());
}

TEST(DefaultViewer, SuffixListsMatchTheDecoders)
{
    QSet<QString> app(tsm::DEFAULT_APP_EXTENSIONS().begin(), tsm::DEFAULT_APP_EXTENSIONS().end());
    EXPECT_EQ(app, tsm::JPEG_EXTENSIONS | tsm::RAW_EXTENSIONS);
    QStringList sorted = tsm::DEFAULT_APP_EXTENSIONS();
    sorted.sort();
    EXPECT_EQ(sorted, tsm::DEFAULT_APP_EXTENSIONS());
    QSet<QString> verbs(tsm::DEFAULT_EXTENSIONS().begin(), tsm::DEFAULT_EXTENSIONS().end());
    // The set comparison below would hide a suffix listed twice; the length shows it.
    EXPECT_EQ(tsm::DEFAULT_EXTENSIONS().size(), 39);
    EXPECT_EQ(verbs, tsm::IMAGE_EXTENSIONS | tsm::VIDEO_EXTENSIONS);
}

TEST(DefaultViewer, ExecKeepsAPathWithBlanksAndQuotesWhole)
{
    const QString text = tsm::desktop_entry_text("/opt/my apps/tes\"ma$ro", {"image/jpeg", "image/x-canon-cr2"});
    // Two layers of escaping apply: the quoted argument puts a backslash before the quote and the
    // dollar sign, and the desktop entry's string rules then double that backslash. The file
    // therefore holds two backslashes before each of them.
    EXPECT_TRUE(text.contains("Exec=\"/opt/my apps/tes\\\\\"ma\\\\$ro\" %f\n")) << text.toStdString();
    EXPECT_TRUE(text.contains("MimeType=image/jpeg;image/x-canon-cr2;\n"));
    EXPECT_TRUE(text.startsWith("[Desktop Entry]\n"));
}

// The desktop entry goes into XDG_DATA_HOME and xdg-mime records the choice in XDG_CONFIG_HOME.
TEST(DefaultViewer, BecomesTheDefaultOfJpegAndRawTypes)
{
    if (QStandardPaths::findExecutable("xdg-mime").isEmpty())
        GTEST_SKIP() << "xdg-mime is not installed (scripts/setup.sh installs xdg-utils)";
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    // Has to come before registration, which is expected to write below these folders; the
    // xdg-mime queries further down inherit the same variables.
    qputenv("XDG_DATA_HOME", home.filePath("data").toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", home.filePath("config").toLocal8Bit());
    QDir().mkpath(home.filePath("config"));

    const QStringList types = tsm::mime_types_of(tsm::DEFAULT_APP_EXTENSIONS());
    ASSERT_TRUE(types.contains("image/jpeg"));
    ASSERT_TRUE(types.contains("image/x-canon-cr2"));

    tsm::register_default_app("/opt/tesmaro/tsmaro");
    EXPECT_EQ(tsm::desktop_entry_path(), home.filePath("data/applications/tesmaro.desktop"));
    QFile entry(tsm::desktop_entry_path());
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    EXPECT_TRUE(entry.readAll().contains("Exec=\"/opt/tesmaro/tsmaro\" %f"));

    QObject context;
    bool done = false;
    // The non-empty start value keeps a callback that never ran from looking like success.
    QString error = "not called";
    tsm::open_default_apps_settings(&context, [&](const QString& text) {
        done = true;
        error = text;
    });
    TSM_TRY_VERIFY(done, 20000);
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();

    // One JPEG and one raw type are asked through a fresh xdg-mime process, so the answer comes
    // from what was stored on disk and not from this process's memory.
    for (const char* type : {"image/jpeg", "image/x-canon-cr2"}) {
        QProcess query;
        query.start("xdg-mime", {"query", "default", type});
        ASSERT_TRUE(query.waitForFinished(60000));
        EXPECT_EQ(query.readAllStandardOutput().trimmed(), "tesmaro.desktop") << type;
    }
    QFile choices(home.filePath("config/mimeapps.list"));
    ASSERT_TRUE(choices.open(QIODevice::ReadOnly));
    EXPECT_TRUE(choices.readAll().contains("image/jpeg=tesmaro.desktop"));
}

} // namespace
