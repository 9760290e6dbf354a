/*
 * Checks how the command line is read at start: which file or folder to open, and whether the
 * process should run as a worker instead. The target cases use real files in a temporary folder
 * that is also the current directory, so relative arguments can be resolved. The worker cases need
 * no files, since they depend on the arguments alone.
 */
#include "shell/launch.h"
#include "tests/support/fixtures.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

class LaunchTarget : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // Targets come back as canonical paths, so the expected ones must start from a canonical
        // root, even if the temporary folder is reached through a link.
        root = QFileInfo(dir.path()).canonicalFilePath();
        tsm::test::write_file(root + "/photo.jpg", "x");
        tsm::test::write_file(root + "/-dash.jpg", "x");
        tsm::test::write_file(root + "/Фото снимок.CR3", "x");
        QDir().mkpath(root + "/folder");
        QFile::link(root + "/folder", root + "/link");
        previous = QDir::currentPath();
        QDir::setCurrent(root);
    }
    // The current directory is process-wide. It is restored here, before the fixture's members are
    // destroyed and the folder is removed.
    void TearDown() override { QDir::setCurrent(previous); }

    QTemporaryDir dir;
    QString root;
    QString previous;
};

TEST_F(LaunchTarget, FirstPositionalArgumentDecides)
{
    struct Case {
        QStringList arguments;
        std::optional<QString> expected;
    };
    // The first positional argument settles the result: if it is missing on disk, a valid second
    // one is not tried. The first "--" ends the options, so "-dash.jpg" counts as a file only
    // after it, and a further "--" is skipped.
    const std::vector<Case> cases{
        {{}, std::nullopt},
        {{"--full-screen", root + "/photo.jpg"}, root + "/photo.jpg"},
        {{"-v", "photo.jpg"}, root + "/photo.jpg"},
        {{root + "/missing", root + "/folder"}, std::nullopt},
        {{"--", "-dash.jpg"}, root + "/-dash.jpg"},
        {{"-dash.jpg"}, std::nullopt},
        {{"--", "--", "photo.jpg"}, root + "/photo.jpg"},
        {{"link"}, root + "/folder"},
        {{"folder/../photo.jpg"}, root + "/photo.jpg"},
        {{"Фото снимок.CR3"}, root + "/Фото снимок.CR3"},
        {{"--only-options", "-x"}, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tsm::target_from_argv(c.arguments), c.expected) << c.arguments.join(' ').toStdString();
}

TEST_F(LaunchTarget, TildeExpandsToHome)
{
    const auto target = tsm::target_from_argv({"~"});
    ASSERT_TRUE(target.has_value());
    EXPECT_EQ(*target, QFileInfo(QDir::homePath()).canonicalFilePath());
}

} // namespace

TEST(WorkerModeCall, OnlyTheFirstArgumentPicksAWorkerMode)
{
    using Mode = tsm::WorkerModeCall::Mode;
    struct Case {
        QStringList arguments;
        Mode mode;
        QStringList worker_arguments;
    };
    // Retouch keeps one argument after its flag and drops the rest; Inpaint keeps none. Any other
    // first argument, even "--", leaves the mode at None.
    const std::vector<Case> cases{
        {{}, Mode::None, {}},
        {{"--inpaint-worker"}, Mode::Inpaint, {}},
        {{"--inpaint-worker", "--retouch-worker"}, Mode::Inpaint, {}},
        {{"--retouch-worker"}, Mode::Retouch, {}},
        {{"--retouch-worker", "--stdin", "extra"}, Mode::Retouch, {"--stdin"}},
        {{"--retouch-worker", "/jobs/job.json"}, Mode::Retouch, {"/jobs/job.json"}},
        {{"photo.jpg", "--inpaint-worker"}, Mode::None, {}},
        {{"--", "--retouch-worker", "--stdin"}, Mode::None, {}},
        {{"--verbose", "--inpaint-worker"}, Mode::None, {}},
    };
    for (const Case& c : cases) {
        const tsm::WorkerModeCall call = tsm::worker_mode_from_argv(c.arguments);
        EXPECT_EQ(call.mode, c.mode) << c.arguments.join(' ').toStdString();
        EXPECT_EQ(call.arguments, c.worker_arguments) << c.arguments.join(' ').toStdString();
    }
}
