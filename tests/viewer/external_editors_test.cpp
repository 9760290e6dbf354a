/*
 * Tests which command is built to open photos in an outside editor and how it is started. A
 * command holds the program followed by its files, or is empty and comes with a warning. The main
 * editor is taken from the settings or from PATH, the second one from a setting of its own. Shell
 * scripts take the place of editors and one-byte files that of photos, as only paths matter here.
 */
#include "viewer/external_editors.h"

#include "tests/support/fixtures.h"
#include "tests/support/wait.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <unistd.h>

namespace tsm::test {
namespace {

// An editor that records its arguments and its session, one line each.
QString write_stub_editor(const QString& path, const QString& record)
{
    // All output goes to a .tmp file that is renamed last, so a record that exists is complete. ps
    // prints the session id of the script's own process, and tr drops the padding.
    write_file(path, QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$@\" > '%1.tmp'\nps -o sid= -p $$ | tr -d ' ' >> '%1.tmp'\n"
                                    "mv '%1.tmp' '%1'\n")
                         .arg(record)
                         .toUtf8());
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

// PATH belongs to the whole process, so it is saved before each test and put back afterwards;
// otherwise later tests could find the stub.
class ExternalEditorsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        settings = std::make_unique<QSettings>(root.filePath(QStringLiteral("s.ini")), QSettings::IniFormat);
        photo = root.filePath(QStringLiteral("IMG_1.JPG"));
        other = root.filePath(QStringLiteral("IMG_2.JPG"));
        write_file(photo, "x");
        write_file(other, "y");
        old_path = qgetenv("PATH");
    }
    void TearDown() override { qputenv("PATH", old_path); }

    QTemporaryDir root;
    std::unique_ptr<QSettings> settings;
    QString photo;
    QString other;
    QByteArray old_path;
};

TEST_F(ExternalEditorsTest, WithoutAChosenEditorPhotoshopOnThePathIsUsed)
{
    EXPECT_EQ(main_editor_command(*settings, photo).warning_title, QStringLiteral("Adobe Photoshop не найден"));
    QDir(root.path()).mkdir(QStringLiteral("bin"));
    const QString stub = write_stub_editor(root.filePath(QStringLiteral("bin/photoshop")), root.filePath("r"));
    // In front of the old PATH, so the stub wins over a program of the same name.
    qputenv("PATH", root.filePath(QStringLiteral("bin")).toUtf8() + ":" + old_path);
    EXPECT_EQ(main_editor_command(*settings, photo).command, QStringList({ stub, photo }));
}

TEST_F(ExternalEditorsTest, AChosenEditorThatVanishedIsNamedAndPhotoshopNotTried)
{
    const QString gone = root.filePath(QStringLiteral("gone/editor"));
    // The blanks are trimmed off, as the warning ends with the bare path.
    settings->setValue(QStringLiteral("editor/executable"), QStringLiteral("  ") + gone + QStringLiteral(" "));
    const EditorCommand command = main_editor_command(*settings, photo);
    EXPECT_TRUE(command.command.isEmpty());
    EXPECT_EQ(command.warning_title, QStringLiteral("Внешний редактор"));
    EXPECT_TRUE(command.warning_text.endsWith(QStringLiteral(":\n") + gone));

    // The path now names an existing file, but the switch is off, so it is ignored and PATH is
    // searched instead.
    settings->setValue(QStringLiteral("editor/executable"), photo);
    settings->setValue(QStringLiteral("editor/use_custom_executable"), false);
    EXPECT_EQ(main_editor_command(*settings, other).warning_title, QStringLiteral("Adobe Photoshop не найден"));
}

TEST_F(ExternalEditorsTest, SecondEditorGetsTheShownPhotoFirstAndOnlyRealFilesOnce)
{
    const BurstFrame frame(photo, 2, 5);
    // The shown photo comes first and is not repeated. The frame adds nothing, because it leads to
    // the same file as photo.
    const QStringList files = second_editor_files(MediaValue(other),
        { MediaValue(photo), MediaValue(other), MediaValue(frame), MediaValue(root.filePath("missing.jpg")) });
    EXPECT_EQ(files, QStringList({ other, photo }));
    EXPECT_EQ(second_editor_files(MediaValue(frame), { MediaValue(photo) }), QStringList { photo });
    EXPECT_EQ(second_editor_command(*settings, files).warning_title, QStringLiteral("Второй внешний редактор"));
}

TEST_F(ExternalEditorsTest, EditorStartsDetachedInASessionOfItsOwn)
{
    const QString record = root.filePath(QStringLiteral("record"));
    const QString stub = write_stub_editor(root.filePath(QStringLiteral("editor.sh")), record);
    settings->setValue(QStringLiteral("editor/second_executable"), stub);
    const EditorCommand command = second_editor_command(*settings, { photo, other });
    ASSERT_EQ(command.command, QStringList({ stub, photo, other }));
    // The result holds a value only when the start failed.
    EXPECT_FALSE(start_editor(command.command).has_value());
    // The start does not wait for the editor. Waiting here also keeps the temporary directory in
    // place until the script has written its record.
    TSM_TRY_VERIFY(QFile::exists(record), 10000);
    QFile file(record);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines.mid(0, 2), QStringList({ photo, other }));
    // getsid(0) is the test's own session, which an ordinary child process would share.
    EXPECT_NE(lines.at(2).toLongLong(), static_cast<qint64>(getsid(0)));

    EXPECT_TRUE(start_editor({ root.filePath(QStringLiteral("no-such-editor")) }).has_value());
}

} // namespace
} // namespace tsm::test
