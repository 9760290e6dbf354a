/*
 * Starts worker copies of the program, watches them and reaps them, with two pipes and two region
 * files between parent and worker. The parent side makes the channel, spawns the child with its
 * ends at fixed descriptor numbers, and keeps the other ends in a WorkerProcess until that is
 * ended. In the child, enter_pool_worker_mode reads the arguments that spawn wrote, so the two
 * must agree on their order.
 */
#include "shell/pool_worker_process.h"

#include "shell/pool_channel.h"
#include "shell/process_guard.h"

#include <QByteArray>
#include <QFile>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tsm::detail {

namespace {

constexpr int PIPE_CAPACITY = 1 << 20;
constexpr int FRAME_HEAP_LIMIT = 32 << 20;
// Parent-side descriptors stay above the worker's fixed ones, so the dup2 calls never collide.
constexpr int LOWEST_PARENT_FD = 10;

// Takes over fd: the caller gets back either the same number or a duplicate at 10 or above, with
// the original closed. A failed -1 comes out as -1, so creation calls can be wrapped directly.
int lift_fd(int fd)
{
    if (fd >= LOWEST_PARENT_FD)
        return fd;
    const int lifted = fcntl(fd, F_DUPFD_CLOEXEC, LOWEST_PARENT_FD);
    close(fd);
    return lifted;
}

// On failure one end may already be open; it stays in the array for the caller to close.
bool make_pipe(int ends[2])
{
    if (pipe2(ends, O_CLOEXEC) != 0)
        return false;
    ends[0] = lift_fd(ends[0]);
    ends[1] = lift_fd(ends[1]);
    if (ends[0] < 0 || ends[1] < 0)
        return false;
    // The result is ignored because the size (1 << 20 = 1048576 bytes) is only a wish: if the
    // kernel refuses it, the pipe still works with its old capacity.
    fcntl(ends[1], F_SETPIPE_SZ, PIPE_CAPACITY);
    return true;
}

void close_fd(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// Returns 0 or an error number. The order of fds must match worker_fds: request read end, response
// write end, request region, response region.
int spawn(pid_t* pid, const int (&fds)[4], pid_t group, bool sandboxed, const QByteArray& program)
{
    const int worker_fds[4]
        = { WORKER_REQUEST_FD, WORKER_RESPONSE_FD, WORKER_REQUEST_REGION_FD, WORKER_RESPONSE_REGION_FD };
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // dup2 onto a different number clears close-on-exec on the copy, so these four survive the
    // exec while the parent's originals do not.
    for (int i = 0; i < 4; ++i)
        posix_spawn_file_actions_adddup2(&actions, fds[i], worker_fds[i]);
    // Must follow the dup2 actions, whose sources are 10 or above and would be closed here. It
    // also keeps out descriptors opened elsewhere without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&actions, WORKER_RESPONSE_REGION_FD + 1);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Blocked and ignored signals are inherited through exec, so the worker gets an empty mask and
    // default handling for the three signals below.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    if (group > 0) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attributes, group);
    }
    posix_spawnattr_setflags(&attributes, flags);

    // The worker compares this number with getppid(). The array must outlive the posix_spawn call,
    // since argv points into it.
    const QByteArray parent = QByteArray::number(getpid());
    char* argv[] = { program.isEmpty() ? program_invocation_name : const_cast<char*>(program.constData()),
        const_cast<char*>(POOL_WORKER_FLAG), const_cast<char*>(parent.constData()),
        sandboxed ? const_cast<char*>(SANDBOXED_WORKER_FLAG) : nullptr, nullptr };
    // The running executable, also when its file has been replaced since the start.
    const char* path = program.isEmpty() ? "/proc/self/exe" : program.constData();
    const int result = posix_spawn(pid, path, &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return result;
}

QString describe_status(int status)
{
    if (WIFSIGNALED(status)) {
        const int signal_number = WTERMSIG(status);
        // Null for numbers without an abbreviation, such as real-time signals. Signal 9 gives
        // "killed by signal 9 (SIGKILL)".
        const char* abbreviation = sigabbrev_np(signal_number);
        return QStringLiteral("killed by signal %1 (SIG%2)")
            .arg(signal_number)
            .arg(QString::fromLatin1(abbreviation ? abbreviation : "?"));
    }
    if (WIFEXITED(status))
        return QStringLiteral("exited with status %1").arg(WEXITSTATUS(status));
    return QStringLiteral("ended");
}

} // namespace

WorkerProcess spawn_pool_worker(bool sandboxed, const QString& program, QString* error)
{
    const QByteArray program_path = QFile::encodeName(program);
    int request[2] = { -1, -1 };
    int response[2] = { -1, -1 };
    int request_region = lift_fd(create_region_file());
    int response_region = lift_fd(create_region_file());
    const auto close_all = [&] {
        for (int* fd :
            { &request[0], &request[1], &response[0], &response[1], &request_region, &response_region })
            close_fd(*fd);
    };
    if (request_region < 0 || response_region < 0 || !make_pipe(request) || !make_pipe(response)) {
        *error = QStringLiteral("cannot create the worker's channel: %1")
                     .arg(QString::fromLocal8Bit(strerror(errno)));
        close_all();
        return {};
    }
    WorkerProcess worker;
    const int child_fds[4] = { request[0], response[1], request_region, response_region };
    const pid_t group = guarded_child_group();
    int result = spawn(&worker.pid, child_fds, group, sandboxed, program_path);
    // The children's group is gone when its watchdog has died: start outside it then.
    if (result != 0 && group > 0)
        result = spawn(&worker.pid, child_fds, 0, sandboxed, program_path);
    // The parent must drop the child's ends, or its read of the response pipe would never reach
    // end of file after the worker dies. Each becomes -1, so close_all below does not close it
    // twice.
    close_fd(request[0]);
    close_fd(response[1]);
    if (result != 0) {
        *error
            = QStringLiteral("cannot start a pool worker: %1").arg(QString::fromLocal8Bit(strerror(result)));
        close_all();
        return {};
    }
    worker.to_worker = request[1];
    worker.from_worker = response[0];
    worker.request_region = request_region;
    worker.response_region = response_region;
    return worker;
}

// A waitpid error other than EINTR also counts as ended.
bool worker_process_ended(WorkerProcess& worker)
{
    if (worker.pid <= 0)
        return true;
    int status = 0;
    pid_t reaped;
    do {
        reaped = waitpid(worker.pid, &status, WNOHANG);
    } while (reaped < 0 && errno == EINTR);
    if (reaped == 0)
        return false;
    // Cleared first so that end_worker_process only closes descriptors and does not wait for a pid
    // that is already reaped.
    worker.pid = 0;
    end_worker_process(worker);
    return true;
}

void kill_worker_process(pid_t pid)
{
    // kill would take 0 as the caller's whole process group and negative values as other groups.
    if (pid > 0)
        kill(pid, SIGKILL);
}

QString end_worker_process(WorkerProcess& worker)
{
    // Closing comes before the wait, which has no time limit: a worker reading requests needs the
    // end of file to finish.
    close_fd(worker.to_worker);
    close_fd(worker.from_worker);
    close_fd(worker.request_region);
    close_fd(worker.response_region);
    QString how;
    if (worker.pid > 0) {
        int status = 0;
        pid_t reaped;
        do {
            reaped = waitpid(worker.pid, &status, 0);
        } while (reaped < 0 && errno == EINTR);
        how = reaped == worker.pid ? describe_status(status) : QStringLiteral("ended");
    }
    // After the reset a second call finds nothing to close or reap and returns an empty string.
    worker = {};
    return how;
}

std::optional<WorkerMode> enter_pool_worker_mode(int argc, char** argv)
{
    if (argc < 3 || std::strcmp(argv[1], POOL_WORKER_FLAG) != 0)
        return std::nullopt;
    const pid_t parent = static_cast<pid_t>(std::atoll(argv[2]));
    // End with the parent's feeding thread, also when nothing else would end this process.
    prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    // The death signal covers only a parent that dies after prctl. If it died earlier, this
    // process already has another parent and the numbers differ, so the check must come second.
    if (getppid() != parent)
        _exit(1);
    // Writing to a pipe whose reader has gone now fails with EPIPE instead of killing the worker.
    std::signal(SIGPIPE, SIG_IGN);
    // Frames come and go in every task: keep their memory in the heap for the next one instead of
    // mapping fresh pages each time (glibc's sliding threshold loses track after small tasks).
    mallopt(M_MMAP_THRESHOLD, FRAME_HEAP_LIMIT);
    // Up to 64 MiB of free memory may stay at the top of the heap before it is returned to the
    // system.
    mallopt(M_TRIM_THRESHOLD, 2 * FRAME_HEAP_LIMIT);
    return argc > 3 && std::strcmp(argv[3], SANDBOXED_WORKER_FLAG) == 0 ? WorkerMode::Sandboxed : WorkerMode::Open;
}

} // namespace tsm::detail
