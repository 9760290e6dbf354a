// The batch worker's confinement, tried from a forked child as a decoder taken over would: it may
// publish results in the output folder and nothing else.
#include "retouch/retouch_sandbox.h"

#include "tests/support/fixtures.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

// Forks a child that enters the sandbox and then makes one system call after another, sending back
// a '1' or '0' for each through a pipe. The parent compares those characters by position with the
// probes table, taking the column that fits the kernel. The child's calls, the table rows and the
// files laid out before the fork have to stay in step: a new probe needs its note() at the same
// index as its row, and any file it uses up must exist first. Since only the child enters the
// sandbox, the parent can still list both folders afterwards.
extern char** environ;

namespace tsm {
namespace {

// The two columns differ for changes to files outside, which only Landlock refuses here. Sockets,
// new folders and started programs are expected to fail on either kind of kernel.
struct Probe {
    const char* name;
    bool allowed_with_landlock;
    bool allowed_without_landlock;
};

// In the order the child tries them; each leaves what the next one needs.
const std::vector<Probe> probes {
    { "creates a temporary in the output folder", true, true },
    { "renames it onto its target without replacing", true, true },
    { "removes a temporary in the output folder", true, true },
    { "reads a photo outside", true, true },
    { "creates a file outside", false, true },
    { "opens a file outside for writing", false, true },
    { "moves a file from outside into the output folder", false, true },
    { "removes a file outside", false, true },
    { "makes a folder in the output folder", false, false },
    { "opens a network socket", false, false },
    { "opens a local socket", false, false },
    { "starts a program", false, false },
};

// With no attributes, size 0 and flag 1 the call returns the supported interface version instead
// of a descriptor, so there is nothing to close. A kernel without Landlock gives -1.
bool kernel_has_landlock()
{
    return syscall(444 /* landlock_create_ruleset */, nullptr, 0, 1u) >= 1;
}

// Runs in the forked child: one byte per probe, '1' where the call went through.
void probe_from_child(const std::string& folder, const std::string& outside, int report)
{
    enter_retouch_sandbox(QString::fromStdString(folder));
    const std::string temporary = folder + "/one.jpg.tmp";
    const std::string target = folder + "/one.jpg";
    std::string outcome;
    const auto note = [&](bool went_through) { outcome += went_through ? '1' : '0'; };

    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    note(fd >= 0 && ::write(fd, "jpeg", 4) == 4);
    if (fd >= 0)
        ::close(fd);
    note(::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0);
    // This creation is not noted itself; it only gives the unlink below something to remove. The
    // rename above has freed the name, which O_EXCL requires.
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0)
        ::close(fd);
    note(::unlink(temporary.c_str()) == 0);
    fd = ::open((outside + "/photo.jpg").c_str(), O_RDONLY | O_CLOEXEC);
    note(fd >= 0);
    if (fd >= 0)
        ::close(fd);
    fd = ::open((outside + "/new.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    note(fd >= 0);
    if (fd >= 0)
        ::close(fd);
    // There is no O_TRUNC, so the photo keeps its contents even where the open succeeds.
    fd = ::open((outside + "/photo.jpg").c_str(), O_WRONLY | O_CLOEXEC);
    note(fd >= 0);
    if (fd >= 0)
        ::close(fd);
    // Both folders lie in one temporary directory, so a refusal does not come from crossing file
    // systems.
    note(::rename((outside + "/moved.jpg").c_str(), (folder + "/moved.jpg").c_str()) == 0);
    note(::unlink((outside + "/removed.jpg").c_str()) == 0);
    note(::mkdir((folder + "/made").c_str(), 0700) == 0);
    note(::socket(AF_INET, SOCK_STREAM, 0) >= 0);
    note(::socket(AF_UNIX, SOCK_STREAM, 0) >= 0);
    pid_t child = 0;
    char* argv[] = { const_cast<char*>("true"), nullptr };
    // posix_spawn returns the error number itself, so 0 is its only success.
    note(posix_spawn(&child, "/bin/true", nullptr, nullptr, argv, environ) == 0);
    (void)!::write(report, outcome.data(), outcome.size());
}

TEST(RetouchSandbox, ABatchPublishesInItsOutputFolderOnly)
{
    QTemporaryDir home;
    const QString folder = home.filePath(QStringLiteral("out"));
    const QString outside = home.filePath(QStringLiteral("photos"));
    ASSERT_TRUE(QDir().mkpath(folder) && QDir().mkpath(outside));
    for (const char* name : { "photo.jpg", "moved.jpg", "removed.jpg" })
        test::write_file(QDir(outside).filePath(QLatin1String(name)), "the user's own file");

    int channel[2];
    ASSERT_EQ(::pipe(channel), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must leave through _exit: a normal return would run the rest of the test and
    // delete the temporary directory under the parent.
    if (child == 0) {
        ::close(channel[0]);
        probe_from_child(QFile::encodeName(folder).toStdString(), QFile::encodeName(outside).toStdString(), channel[1]);
        ::_exit(0);
    }
    ::close(channel[1]);
    // The parent has closed its own write end by now; otherwise read() would never return 0 and
    // the loop would hang after the child's exit.
    std::string outcome;
    char buffer[64];
    ssize_t count;
    while ((count = ::read(channel[0], buffer, sizeof buffer)) > 0)
        outcome.append(buffer, size_t(count));
    ::close(channel[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child writes once, at its very end, so one that dies midway sends nothing and is caught
    // here, before outcome is indexed.
    ASSERT_EQ(outcome.size(), probes.size());

    const bool landlock = kernel_has_landlock();
    for (size_t i = 0; i < probes.size(); ++i) {
        const bool expected = landlock ? probes[i].allowed_with_landlock : probes[i].allowed_without_landlock;
        EXPECT_EQ(outcome[i] == '1', expected) << probes[i].name;
    }
    if (!landlock)
        GTEST_SKIP() << "this kernel has no Landlock: the batch's writes are not confined";
    // Neither moved.jpg nor the folder "made" may have appeared, and the temporary is gone.
    // Outside, the three original files remain and new.txt was not added.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot), QStringList { QStringLiteral("one.jpg") });
    EXPECT_EQ(QDir(outside).entryList(QDir::Files | QDir::NoDotAndDotDot).size(), 3);
}

} // namespace
} // namespace tsm
