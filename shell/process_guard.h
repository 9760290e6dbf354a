#pragma once

#include <sys/types.h>

// The process-tree guard: no child process outlives the main process.
//
// POSIX form: at start-up, before any thread exists, the main process forks a watchdog. The
// watchdog leads a new process group of its own, the children's group; the main process stays
// in its original group, so it remains in the terminal's foreground group (Ctrl+C reaches it)
// and nothing else of that group is ever signalled. Every child the program starts joins the
// children's group: pool workers by their spawn attributes, other children through
// no_window_options (shell/subprocess_utils.h); grandchildren inherit it. When the main process
// ends, however it ends, the watchdog sends SIGTERM to the children's group, then SIGKILL one
// second later, which ends the watchdog too. Pool workers also ask for SIGKILL when their parent
// dies, so they end at once even without a guard.
//
// The Windows form (a job object that kills its processes when the main process ends) does not
// exist in this build; install_windows_job_guard answers false.
//
// Thread contract: install_process_tree_guard runs once on the main thread before any other
// thread exists (it forks); the queries are safe from any thread.
namespace tsm {

// Installs the guard for this process. True when it is in place, also when installed before;
// false when it could not be installed (the program then runs without it). Never throws.
bool install_process_tree_guard();

// The group the program's children join, or 0 when no guard is installed.
pid_t guarded_child_group();

// The watchdog's process id, or 0 when no guard is installed.
pid_t process_guard_watchdog();

// The Windows job-object form; false on this platform.
bool install_windows_job_guard();

} // namespace tsm
