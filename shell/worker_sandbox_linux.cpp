#include "shell/worker_sandbox.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace tsm {

namespace {

// ---- system-call filter (classic BPF, so no library is needed) ----

#if defined(__x86_64__)
constexpr std::uint32_t NATIVE_ARCH = AUDIT_ARCH_X86_64;
#define TSM_HAS_SYSCALL_FILTER 1
#elif defined(__aarch64__)
constexpr std::uint32_t NATIVE_ARCH = AUDIT_ARCH_AARCH64;
#define TSM_HAS_SYSCALL_FILTER 1
#endif

#ifdef TSM_HAS_SYSCALL_FILTER

constexpr std::uint32_t refuse(int error)
{
    return SECCOMP_RET_ERRNO | (std::uint32_t(error) & SECCOMP_RET_DATA);
}

constexpr std::uint32_t syscall_number_offset = offsetof(seccomp_data, nr);
constexpr std::uint32_t arch_offset = offsetof(seccomp_data, arch);

constexpr std::uint32_t low_argument_offset(int index)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return std::uint32_t(offsetof(seccomp_data, args) + index * sizeof(std::uint64_t));
#else
    return std::uint32_t(offsetof(seccomp_data, args) + index * sizeof(std::uint64_t) + sizeof(std::uint32_t));
#endif
}

struct Refusal {
    long number;
    int error;
    bool lifted_for_writers = false; // what publishing into the writable folder needs
};

// Calls refused outright: starting programs, tracing, sockets, changing the file system, and the
// ring interface that would run the same operations past this filter.
const std::vector<Refusal>& refused_calls()
{
    static const std::vector<Refusal> calls {
        { __NR_execve, EACCES },
        { __NR_execveat, EACCES },
        { __NR_ptrace, EPERM },
        { __NR_process_vm_readv, EPERM },
        { __NR_process_vm_writev, EPERM },
        { __NR_socket, EACCES },
        { __NR_openat2, ENOSYS }, // its flags lie behind a pointer; callers fall back to openat
        { __NR_io_uring_setup, ENOSYS },
        { __NR_unlinkat, EACCES, true },
        { __NR_renameat, EACCES, true },
        { __NR_renameat2, EACCES, true },
        { __NR_mkdirat, EACCES },
        { __NR_linkat, EACCES, true },
        { __NR_symlinkat, EACCES },
        { __NR_mknodat, EACCES },
        { __NR_truncate, EACCES },
        { __NR_fchmodat, EACCES },
        { __NR_fchownat, EACCES },
        { __NR_utimensat, EACCES },
        { __NR_setxattr, EACCES },
        { __NR_lsetxattr, EACCES },
        { __NR_removexattr, EACCES },
        { __NR_lremovexattr, EACCES },
#ifdef __NR_creat
        { __NR_creat, EACCES },
#endif
#ifdef __NR_unlink
        { __NR_unlink, EACCES, true },
        { __NR_rename, EACCES, true },
        { __NR_mkdir, EACCES },
        { __NR_rmdir, EACCES },
        { __NR_link, EACCES, true },
        { __NR_symlink, EACCES },
        { __NR_mknod, EACCES },
        { __NR_chmod, EACCES },
        { __NR_chown, EACCES },
        { __NR_lchown, EACCES },
        { __NR_utime, EACCES },
        { __NR_utimes, EACCES },
        { __NR_futimesat, EACCES },
#endif
#ifdef __NR_fchmodat2
        { __NR_fchmodat2, EACCES },
#endif
    };
    return calls;
}

std::vector<sock_filter> build_filter(bool writer)
{
    std::vector<sock_filter> program;
    const auto add = [&](sock_filter instruction) { program.push_back(instruction); };
    // Another architecture's calling convention has other numbers: refuse all of it.
    add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arch_offset));
    add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NATIVE_ARCH, 1, 0));
    add(BPF_STMT(BPF_RET | BPF_K, refuse(ENOSYS)));
    add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, syscall_number_offset));
#if defined(__x86_64__)
    // x32 numbers carry this bit and reach the same calls.
    add(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1));
    add(BPF_STMT(BPF_RET | BPF_K, refuse(ENOSYS)));
#endif
    for (const Refusal& call : refused_calls()) {
        if (writer && call.lifted_for_writers)
            continue;
        add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, std::uint32_t(call.number), 0, 1));
        add(BPF_STMT(BPF_RET | BPF_K, refuse(call.error)));
    }
    // Opening for writing or creating: the flags are a plain argument.
    constexpr std::uint32_t write_flags = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC;
    const auto refuse_write_open = [&](long number, int flags_argument) {
        add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, std::uint32_t(number), 0, 4));
        add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, low_argument_offset(flags_argument)));
        add(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, write_flags, 0, 1));
        add(BPF_STMT(BPF_RET | BPF_K, refuse(EACCES)));
        add(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    };
    if (!writer) {
        refuse_write_open(__NR_openat, 2);
#ifdef __NR_open
        refuse_write_open(__NR_open, 1);
#endif
    }
    add(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    return program;
}

bool install_system_call_filter(bool writer)
{
    std::vector<sock_filter> program = build_filter(writer);
    sock_fprog filter { static_cast<unsigned short>(program.size()), program.data() };
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter, 0, 0) == 0;
}

#else

bool install_system_call_filter(bool)
{
    return false;
}

#endif

// ---- Landlock: the kernel's interface, declared here since older headers lack parts of it ----

#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#define SYS_landlock_add_rule 445
#define SYS_landlock_restrict_self 446
#endif

constexpr std::uint64_t FS_WRITE_FILE = 1ull << 1;
constexpr std::uint64_t FS_READ_FILE = 1ull << 2;
constexpr std::uint64_t FS_READ_DIR = 1ull << 3;
constexpr std::uint64_t FS_REMOVE_FILE = 1ull << 5;
constexpr std::uint64_t FS_MAKE_REG = 1ull << 8;
constexpr std::uint64_t FS_ABI1_ALL = (1ull << 13) - 1; // execute .. make symbolic link
constexpr std::uint64_t FS_REFER = 1ull << 13; // ABI 2
constexpr std::uint64_t FS_TRUNCATE = 1ull << 14; // ABI 3
constexpr unsigned CREATE_RULESET_VERSION = 1u << 0;
constexpr int RULE_PATH_BENEATH = 1;

struct PathBeneath {
    std::uint64_t allowed_access;
    std::int32_t parent_fd;
} __attribute__((packed));

bool add_path_rule(int ruleset, const char* path, std::uint64_t access)
{
    const int folder = open(path, O_PATH | O_CLOEXEC | O_DIRECTORY);
    if (folder < 0)
        return false;
    const PathBeneath rule { access, folder };
    const bool added = syscall(SYS_landlock_add_rule, ruleset, RULE_PATH_BENEATH, &rule, 0u) == 0;
    close(folder);
    return added;
}

// Read-only everywhere; with a writable folder, files beneath it may also be made, written,
// renamed and removed (no folders, links to elsewhere or special files).
bool restrict_file_system(const std::string* writable_folder)
{
    const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, CREATE_RULESET_VERSION);
    if (abi < 1)
        return false;
    std::uint64_t handled = FS_ABI1_ALL;
    if (abi >= 2)
        handled |= FS_REFER;
    if (abi >= 3)
        handled |= FS_TRUNCATE;
    // Only the file-system rights: the ruleset's later fields (network, scopes) stay unhandled.
    const std::uint64_t ruleset_attributes = handled;
    const int ruleset = int(
        syscall(SYS_landlock_create_ruleset, &ruleset_attributes, sizeof ruleset_attributes, 0u));
    if (ruleset < 0)
        return false;
    constexpr std::uint64_t reading = FS_READ_FILE | FS_READ_DIR;
    bool restricted = add_path_rule(ruleset, "/", reading);
    // A folder that cannot be opened gets no rule: every write is refused then, which is safe.
    if (restricted && writable_folder)
        add_path_rule(ruleset, writable_folder->c_str(),
                      reading | FS_WRITE_FILE | FS_REMOVE_FILE | FS_MAKE_REG | (handled & (FS_REFER | FS_TRUNCATE)));
    restricted = restricted && syscall(SYS_landlock_restrict_self, ruleset, 0u) == 0;
    close(ruleset);
    return restricted;
}

SandboxState enter_sandbox(const std::string* writable_folder)
{
    make_process_private();
    SandboxState state;
    state.no_new_privileges = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
    if (!state.no_new_privileges)
        return state; // both facilities below need it
    // Landlock first: the filter would refuse nothing it needs, but its rules open folders.
    state.read_only_files = restrict_file_system(writable_folder);
    state.system_call_filter = install_system_call_filter(writable_folder != nullptr);
    return state;
}

} // namespace

void make_process_private()
{
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

SandboxState enter_worker_sandbox()
{
    return enter_sandbox(nullptr);
}

SandboxState enter_worker_sandbox(const std::string& writable_folder)
{
    return enter_sandbox(&writable_folder);
}

} // namespace tsm
