#include "shell/process_guard.h"

#include <atomic>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tsm {

namespace {

std::atomic<pid_t> watchdog { 0 };

constexpr timespec POLL_INTERVAL { 0, 250'000'000 };
constexpr unsigned int KILL_DELAY_S = 1;

// Runs in the forked child: only calls that are safe after a fork, nothing of the parent's state.
[[noreturn]] void run_watchdog(pid_t parent)
{
    setpgid(0, 0);
    prctl(PR_SET_NAME, "tsm-watchdog", 0, 0, 0);
    for (int signal_number : { SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGTTIN, SIGTTOU, SIGTSTP })
        std::signal(signal_number, SIG_IGN);
    // Hold none of the parent's files: no pipe or lock stays open because the watchdog lives on.
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
        dup2(null_fd, STDIN_FILENO);
        dup2(null_fd, STDOUT_FILENO);
        dup2(null_fd, STDERR_FILENO);
    }
    close_range(3, ~0U, 0);

    while (getppid() == parent)
        nanosleep(&POLL_INTERVAL, nullptr);

    const pid_t group = getpgrp();
    kill(-group, SIGTERM);
    sleep(KILL_DELAY_S);
    kill(-group, SIGKILL);
    _exit(0);
}

} // namespace

bool install_process_tree_guard()
{
    if (watchdog != 0)
        return true;
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0)
        return false;
    if (child == 0)
        run_watchdog(parent);
    // Both sides set the group, so it exists before the first child is spawned into it.
    setpgid(child, child);
    if (getpgid(child) != child) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        return false;
    }
    watchdog = child;
    return true;
}

pid_t guarded_child_group()
{
    // The watchdog leads the children's group.
    return watchdog;
}

pid_t process_guard_watchdog()
{
    return watchdog;
}

bool install_windows_job_guard()
{
    return false;
}

} // namespace tsm
