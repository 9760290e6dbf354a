// A dead network mount without a network: preloaded into the built program, it makes every call
// that looks at TSM_BLOCK_PATH or below (stat, open, opendir, realpath, access) hang until the file
// TSM_BLOCK_RELEASE exists, as a share whose server stopped answering does. With
// TSM_BLOCK_CALLS=reads only opening and listing hang, as on a share whose attributes the kernel
// still has cached, or a card reader that answers stat but stalls on reads. With TSM_BLOCK_FROM
// the share answers until that file exists, as one that dies while the program runs. With
// TSM_BLOCK_THREADS=main only the main thread's calls hang: the share dies in the gap between a
// worker's look at a file and the main thread's use of it.
//
// It also watches the main thread: TSM_BLOCK_REPORT is rewritten every 50 ms with how many blocked
// calls the main thread has made (each one printed with its stack on the error stream) and how
// long ago the main thread last entered poll, that is, last ran its event loop.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

// The fortified entries callers compiled with _FORTIFY_SOURCE reach; the headers do not declare them.
int __open_2(const char* path, int flags);
int __open64_2(const char* path, int flags);
int __openat_2(int dir, const char* path, int flags);
int __openat64_2(int dir, const char* path, int flags);

static char block_path[4096];
static char release_path[4096];
static char from_path[4096];
static char report_path[4096];
static int reads_only;
static int main_only;
static pid_t main_pid;
static atomic_int main_blocked;
static atomic_llong main_poll_ms;

static long long now_ms(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

static int on_main_thread(void)
{
    return main_pid != 0 && (pid_t)syscall(SYS_gettid) == main_pid;
}

#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

static int released(void)
{
    return release_path[0] && syscall(SYS_faccessat, AT_FDCWD, release_path, F_OK) == 0;
}

static int dead_yet(void)
{
    return !from_path[0] || syscall(SYS_faccessat, AT_FDCWD, from_path, F_OK) == 0;
}

static void hang_on(const char* path, int read_call)
{
    if (!block_path[0] || !path || (reads_only && !read_call) || (main_only && !on_main_thread()))
        return;
    const size_t length = strlen(block_path);
    if (strncmp(path, block_path, length) != 0 || (path[length] != '\0' && path[length] != '/') || !dead_yet())
        return;
    if (on_main_thread()) {
        atomic_fetch_add(&main_blocked, 1);
        dprintf(2, "blocking_mount_shim: the main thread waits on %s\n", path);
        void* frames[64];
        backtrace_symbols_fd(frames, backtrace(frames, 64), 2);
    }
    while (!released())
        usleep(20000);
}

#define hang_if_blocked(path) hang_on(path, 0)
#define hang_if_read(path) hang_on(path, 1)

static void* report(void* unused)
{
    (void)unused;
    char temporary[4200];
    snprintf(temporary, sizeof temporary, "%s.tmp", report_path);
    for (;;) {
        const int fd = (int)syscall(SYS_openat, AT_FDCWD, temporary, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            const long long last = atomic_load(&main_poll_ms);
            dprintf(fd, "main_blocked=%d\npoll_age_ms=%lld\npoll_ms=%lld\n", atomic_load(&main_blocked),
                    last ? now_ms() - last : -1, last ? last : -1);
            close(fd);
            syscall(SYS_renameat, AT_FDCWD, temporary, AT_FDCWD, report_path);
        }
        usleep(50000);
    }
    return NULL;
}

__attribute__((constructor)) static void start(void)
{
    const char* block = getenv("TSM_BLOCK_PATH");
    const char* release = getenv("TSM_BLOCK_RELEASE");
    const char* report_to = getenv("TSM_BLOCK_REPORT");
    if (block)
        snprintf(block_path, sizeof block_path, "%s", block);
    const char* calls = getenv("TSM_BLOCK_CALLS");
    reads_only = calls && strcmp(calls, "reads") == 0;
    const char* threads = getenv("TSM_BLOCK_THREADS");
    main_only = threads && strcmp(threads, "main") == 0;
    if (release)
        snprintf(release_path, sizeof release_path, "%s", release);
    const char* from = getenv("TSM_BLOCK_FROM");
    if (from)
        snprintf(from_path, sizeof from_path, "%s", from);
    main_pid = getpid();
    // Only the program itself: its worker processes start without the shim.
    unsetenv("LD_PRELOAD");
    if (report_to) {
        snprintf(report_path, sizeof report_path, "%s", report_to);
        unsetenv("TSM_BLOCK_REPORT");
        pthread_t thread;
        pthread_create(&thread, NULL, report, NULL);
        pthread_detach(thread);
    }
}

// The event loop.
int poll(struct pollfd* fds, nfds_t count, int timeout)
{
    if (on_main_thread())
        atomic_store(&main_poll_ms, now_ms());
    return REAL(poll)(fds, count, timeout);
}

int ppoll(struct pollfd* fds, nfds_t count, const struct timespec* timeout, const sigset_t* mask)
{
    if (on_main_thread())
        atomic_store(&main_poll_ms, now_ms());
    return REAL(ppoll)(fds, count, timeout, mask);
}

// Looking at a path.
int stat(const char* path, struct stat* out)
{
    hang_if_blocked(path);
    return REAL(stat)(path, out);
}

int lstat(const char* path, struct stat* out)
{
    hang_if_blocked(path);
    return REAL(lstat)(path, out);
}

int stat64(const char* path, struct stat64* out)
{
    hang_if_blocked(path);
    return REAL(stat64)(path, out);
}

int lstat64(const char* path, struct stat64* out)
{
    hang_if_blocked(path);
    return REAL(lstat64)(path, out);
}

int fstatat(int dir, const char* path, struct stat* out, int flags)
{
    hang_if_blocked(path);
    return REAL(fstatat)(dir, path, out, flags);
}

int fstatat64(int dir, const char* path, struct stat64* out, int flags)
{
    hang_if_blocked(path);
    return REAL(fstatat64)(dir, path, out, flags);
}

int statx(int dir, const char* path, int flags, unsigned int mask, struct statx* out)
{
    hang_if_blocked(path);
    return REAL(statx)(dir, path, flags, mask, out);
}

int access(const char* path, int mode)
{
    hang_if_blocked(path);
    return REAL(access)(path, mode);
}

int faccessat(int dir, const char* path, int mode, int flags)
{
    hang_if_blocked(path);
    return REAL(faccessat)(dir, path, mode, flags);
}

char* realpath(const char* path, char* resolved)
{
    hang_if_blocked(path);
    return REAL(realpath)(path, resolved);
}

char* canonicalize_file_name(const char* path)
{
    hang_if_blocked(path);
    return REAL(canonicalize_file_name)(path);
}

ssize_t readlink(const char* path, char* buffer, size_t size)
{
    hang_if_blocked(path);
    return REAL(readlink)(path, buffer, size);
}

// Opening a path.
DIR* opendir(const char* path)
{
    hang_if_read(path);
    return REAL(opendir)(path);
}

#define MODE_ARGUMENT(flags, mode)                                                                 \
    mode_t mode = 0;                                                                               \
    if ((flags) & (O_CREAT | O_TMPFILE)) {                                                         \
        va_list arguments;                                                                         \
        va_start(arguments, flags);                                                                \
        mode = va_arg(arguments, mode_t);                                                          \
        va_end(arguments);                                                                         \
    }

int open(const char* path, int flags, ...)
{
    MODE_ARGUMENT(flags, mode)
    hang_if_read(path);
    return REAL(open)(path, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    MODE_ARGUMENT(flags, mode)
    hang_if_read(path);
    return REAL(open64)(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...)
{
    MODE_ARGUMENT(flags, mode)
    hang_if_read(path);
    return REAL(openat)(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...)
{
    MODE_ARGUMENT(flags, mode)
    hang_if_read(path);
    return REAL(openat64)(dir, path, flags, mode);
}

int __open_2(const char* path, int flags)
{
    hang_if_read(path);
    return REAL(__open_2)(path, flags);
}

int __open64_2(const char* path, int flags)
{
    hang_if_read(path);
    return REAL(__open64_2)(path, flags);
}

int __openat_2(int dir, const char* path, int flags)
{
    hang_if_read(path);
    return REAL(__openat_2)(dir, path, flags);
}

int __openat64_2(int dir, const char* path, int flags)
{
    hang_if_read(path);
    return REAL(__openat64_2)(dir, path, flags);
}
