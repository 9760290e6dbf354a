/*
 * Starts the probe program in three process group arrangements, ends it abruptly and checks which
 * processes around it survive. The probe sends one line of JSON with process ids and groups
 * through a pipe, and the test compares these with what the kernel reports while everything still
 * runs. Then the probe is ended, by Ctrl+C on a pseudo-terminal or by SIGKILL, and /proc is
 * polled: its children and the watchdog have to end, while the detached process and the sibling in
 * its group have to stay. The report must be read before the kill, as the later checks use the ids
 * in it.
 */
#include "tests/support/fixtures.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

using namespace std::chrono_literals;

namespace {

QString probe_path()
{
    return QDir(tsm::test::build_dir()).filePath("tests/guard_probe");
}

// Alive means running or sleeping: a zombie nobody has reaped yet counts as ended.
bool process_alive(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    // The command name may itself hold blanks or parentheses, so the state is located from the
    // last one: in "42 (a) b) S 7" it is the S two characters on. An empty read gives index 1,
    // past the end, and counts as ended.
    const qsizetype state = line.lastIndexOf(')') + 2;
    return state < line.size() && line[state] != 'Z' && line[state] != 'X';
}

bool all_ended_within(const QList<qint64>& pids, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Tested before the deadline, so even a zero limit gets one look at the processes.
        if (std::none_of(pids.begin(), pids.end(), process_alive))
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
}

struct Spawn {
    pid_t group = -1; // -1: keep ours; 0: lead a new group; else join that group
    bool new_session = false;
    int stdout_fd = -1;
    const char* terminal = nullptr; // becomes standard input and the controlling terminal
};

pid_t spawn(const QByteArray& program, const QList<QByteArray>& args, const Spawn& how)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Attributes take effect in the child before file actions. With new_session the child
    // therefore already leads a session without a terminal, and on Linux this open, lacking
    // O_NOCTTY, makes the terminal its controlling one.
    if (how.terminal)
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, how.terminal, O_RDWR, 0);
    if (how.stdout_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, how.stdout_fd, STDOUT_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    short flags = 0;
    if (how.group >= 0) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attributes, how.group);
    }
    if (how.new_session)
        flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attributes, flags);
    std::vector<char*> argv { const_cast<char*>(program.constData()) };
    for (const QByteArray& arg : args)
        argv.push_back(const_cast<char*>(arg.constData()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // A name without a slash, such as sleep, is looked up in PATH. Failure arrives as the return
    // value and leaves pid unspecified, hence the explicit -1 at the end.
    const int result = posix_spawnp(&pid, program.constData(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return result == 0 ? pid : -1;
}

QJsonObject read_report(int fd)
{
    QByteArray line;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!line.contains('\n') && std::chrono::steady_clock::now() < deadline) {
        pollfd ready { fd, POLLIN, 0 };
        // Short slices let the loop look at its deadline again while the probe stays silent.
        if (poll(&ready, 1, 200) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        line.append(buffer, n);
    }
    // Without a newline, indexOf gives -1 and left keeps the whole text. A cut-off object does not
    // parse and becomes an empty one, which the test reports as a missing report.
    return QJsonDocument::fromJson(line.left(line.indexOf('\n'))).object();
}

QList<qint64> pids_of(const QJsonObject& report, std::initializer_list<const char*> keys)
{
    QList<qint64> pids;
    for (const char* key : keys) {
        const QJsonValue value = report.value(key);
        if (value.isArray()) {
            for (const QJsonValue& item : value.toArray())
                pids.append(item.toInteger());
        } else {
            // A missing key adds 0, so it still counts towards the size of the list and is caught
            // by the check for positive ids.
            pids.append(value.toInteger());
        }
    }
    return pids;
}

enum class Launch { GroupLeader, GroupMember, TerminalSession };

// The process group the probe starts in, and a sibling process sharing it.
struct Scenario {
    Launch launch;
    const char* name;
};

class ProcessGuard : public testing::TestWithParam<Scenario> { };

} // namespace

TEST_P(ProcessGuard, ChildrenDieWithTheProgramWhichKeepsItsGroup)
{
    const Scenario scenario = GetParam();
    int out[2];
    // Both ends close on exec. The copy that dup2 puts on standard output does not carry the flag,
    // so the probe can write while the sleep process holds no end of the pipe.
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    const QByteArray probe = probe_path().toLocal8Bit();

    pid_t sibling = -1;
    pid_t probe_pid = -1;
    int terminal_master = -1;
    switch (scenario.launch) {
    case Launch::GroupLeader: // like a shell job: the program leads its group, a pipeline peer shares it
        probe_pid = spawn(probe, {}, { .group = 0, .stdout_fd = out[1] });
        // Spawned second, because a group has to exist before another process can join it; its id
        // is the pid of the probe that leads it.
        sibling = spawn("sleep", { "60" }, { .group = probe_pid });
        break;
    case Launch::GroupMember: // like a script without job control: the group belongs to another process
        sibling = spawn("sleep", { "60" }, { .group = 0 });
        probe_pid = spawn(probe, {}, { .group = sibling, .stdout_fd = out[1] });
        break;
    case Launch::TerminalSession: {
        char slave[128];
        int slave_fd = -1;
        ASSERT_EQ(openpty(&terminal_master, &slave_fd, slave, nullptr, nullptr), 0);
        // The probe opens the terminal by name itself, which it must do to acquire it. The master
        // stays open for typing Ctrl+C.
        close(slave_fd);
        probe_pid = spawn(probe, {}, { .new_session = true, .stdout_fd = out[1], .terminal = slave });
        break;
    }
    }
    // With our write end closed, the read sees end of file once the last writer is gone instead of
    // waiting out its 20 seconds.
    close(out[1]);
    ASSERT_GT(probe_pid, 0);
    const pid_t original_group = scenario.launch == Launch::GroupMember ? sibling : probe_pid;

    const QJsonObject report = read_report(out[0]);
    close(out[0]);
    ASSERT_FALSE(report.isEmpty()) << "the probe printed no report";

    EXPECT_TRUE(report["installed"].toBool());
    EXPECT_TRUE(report["again"].toBool());
    const qint64 watchdog = report["watchdog"].toInteger();
    EXPECT_EQ(report["watchdog_again"].toInteger(), watchdog); // no second watchdog
    EXPECT_EQ(report["group"].toInteger(), original_group);
    const qint64 child_group = report["child_group"].toInteger();
    EXPECT_NE(child_group, original_group);
    const QList<qint64> children = pids_of(report, { "workers", "grandchild", "internal" });
    ASSERT_EQ(children.size(), 4);
    for (const qint64 pid : children) {
        EXPECT_GT(pid, 0);
        // For an id that no longer exists getpgid returns -1, so a match also shows that the
        // process is still there before the kill.
        EXPECT_EQ(getpgid(pid_t(pid)), child_group) << pid;
    }
    const qint64 detached = report["detached"].toInteger();
    ASSERT_GT(detached, 0);
    EXPECT_EQ(getsid(pid_t(detached)), detached);

    int status = 0;
    if (scenario.launch == Launch::TerminalSession) {
        // The program is still the terminal's foreground group: Ctrl+C reaches it.
        EXPECT_EQ(tcgetpgrp(terminal_master), original_group);
        // Byte 3 is the terminal's default interrupt character; the kernel turns it into SIGINT
        // for the foreground group, which the children are not in.
        ASSERT_EQ(write(terminal_master, "\x03", 1), 1);
        ASSERT_EQ(waitpid(probe_pid, &status, 0), probe_pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
    } else {
        // SIGKILL cannot be caught, so no cleanup code of the program runs and the children's end
        // has to be brought about from outside it.
        kill(probe_pid, SIGKILL);
        ASSERT_EQ(waitpid(probe_pid, &status, 0), probe_pid);
    }

    EXPECT_TRUE(all_ended_within(children, 2s)) << "a child outlived the program";
    EXPECT_TRUE(all_ended_within({ watchdog }, 2s));
    EXPECT_TRUE(process_alive(detached)) << "the detached program must outlive the program";
    if (sibling > 0) {
        // With WNOHANG, 0 means that the sibling is our child and has not ended yet.
        EXPECT_EQ(waitpid(sibling, &status, WNOHANG), 0)
            << "a process sharing the program's group was signalled";
        kill(sibling, SIGKILL);
        waitpid(sibling, &status, 0);
    }
    kill(pid_t(detached), SIGKILL);
    if (terminal_master >= 0)
        close(terminal_master);
}

INSTANTIATE_TEST_SUITE_P(Launches, ProcessGuard,
    testing::Values(Scenario { Launch::GroupLeader, "GroupLeader" },
        Scenario { Launch::GroupMember, "GroupMember" },
        Scenario { Launch::TerminalSession, "TerminalSession" }),
    [](const testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });
