#pragma once

#include <QString>

#include <optional>

#include <sys/types.h>

// The platform part of the process pool: spawning a worker copy of the program, its channel and
// its end. Used by shell/process_pool.cpp only.
namespace tsm::detail {

// The worker's ends of the channel.
inline constexpr int WORKER_REQUEST_FD = 3;
inline constexpr int WORKER_RESPONSE_FD = 4;
inline constexpr int WORKER_REQUEST_REGION_FD = 5;
inline constexpr int WORKER_RESPONSE_REGION_FD = 6;
inline constexpr const char* POOL_WORKER_FLAG = "--tsm-pool-worker";
inline constexpr const char* SANDBOXED_WORKER_FLAG = "--sandboxed";

// One spawned worker as the parent sees it.
struct WorkerProcess {
    pid_t pid = 0;
    int to_worker = -1;
    int from_worker = -1;
    int request_region = -1; // memory file for large request values
    int response_region = -1; // memory file for large results

    bool started() const { return pid > 0; }
};

// Spawns the program (empty: the running executable) in pool-worker mode, inside the guarded
// children's group when there is one. Returns a process that has not started, with the reason in
// error, on failure. The worker dies with the calling thread.
WorkerProcess spawn_pool_worker(bool sandboxed, const QString& program, QString* error);

// Whether the worker has ended already; an ended worker is reaped and its channel closed.
bool worker_process_ended(WorkerProcess& worker);

// Sends SIGKILL to the worker (harmless when it has ended already).
void kill_worker_process(pid_t pid);

// Closes the parent's ends (the worker then ends by itself) and reaps the process. Returns how
// it ended, e.g. "killed by signal 11 (SIGSEGV)".
QString end_worker_process(WorkerProcess& worker);

// In a process started by spawn_pool_worker: how it was asked to run, after tying the process's
// life to its parent's. Nothing for any other process.
enum class WorkerMode { Open, Sandboxed };
std::optional<WorkerMode> enter_pool_worker_mode(int argc, char** argv);

} // namespace tsm::detail
