/*
 * Checks how tsm::compose_version joins the base version in a VERSION file with a revision count
 * asked from git, giving for example 1.7.306. The fixture writes that file into a fresh temporary
 * folder and passes a small shell script in place of git, so each fixture test picks both inputs
 * and the exit status itself. The last test checks the form of tsm::app_version without the
 * fixture.
 */
#include "shell/version.h"
#include "tests/support/fixtures.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <stdexcept>

namespace {

// A source root with a VERSION file and a stand-in for git that prints a fixed answer.
class VersionComposition : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    void write_version(const QByteArray& text) { tsm::test::write_file(dir.filePath("VERSION"), text); }

    QString fake_git(const QByteArray& output, int status = 0)
    {
        const QString path = dir.filePath(QStringLiteral("git-%1").arg(++scripts));
        // The single quotes and '%s' let percent signs and backslashes through unchanged; the
        // output must hold no single quote, which would end the shell string.
        tsm::test::write_file(path, "#!/bin/sh\nprintf '%s' '" + output + "'\nexit " + QByteArray::number(status) + "\n");
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }

    QTemporaryDir dir;
    int scripts = 0;
};

TEST_F(VersionComposition, BaseVersionPlusRevisionCount)
{
    write_version("1.7\n");
    EXPECT_EQ(tsm::compose_version(dir.path(), fake_git("306\n")), "1.7.306");
}

TEST_F(VersionComposition, CountIsZeroWhenGitGivesNone)
{
    write_version(" 1.7 ");
    EXPECT_EQ(tsm::compose_version(dir.path(), dir.filePath("no-such-git")), "1.7.0");
    // A failing git counts for nothing even when it printed a number: 306 with status 128 still
    // gives 1.7.0.
    EXPECT_EQ(tsm::compose_version(dir.path(), fake_git("306", 128)), "1.7.0");
    EXPECT_EQ(tsm::compose_version(dir.path(), fake_git("not a number")), "1.7.0");
    EXPECT_EQ(tsm::compose_version(dir.path(), fake_git("-4")), "1.7.0");
}

TEST_F(VersionComposition, MalformedBaseVersionIsRejected)
{
    for (const QByteArray text : {"1.7.2", "1", "v1.7", "1.x", ""}) {
        write_version(text);
        try {
            tsm::compose_version(dir.path(), fake_git("5"));
            ADD_FAILURE() << "accepted " << text.toStdString();
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Invalid base version in " + dir.filePath("VERSION").toStdString() + ": '"
                          + text.trimmed().toStdString() + "'");
        }
    }
}

TEST_F(VersionComposition, MissingVersionFileFails)
{
    // No VERSION was written here while git answers properly, so the absent file is what has to
    // cause the throw.
    EXPECT_THROW(tsm::compose_version(dir.path(), fake_git("5")), std::runtime_error);
}

TEST(AppVersion, DevelopmentBuildHasThreeParts)
{
    EXPECT_TRUE(QRegularExpression("^\\d+\\.\\d+\\.\\d+$").match(tsm::app_version()).hasMatch())
        << tsm::app_version().toStdString();
}

} // namespace
