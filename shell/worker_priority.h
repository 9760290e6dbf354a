#pragma once

#include <optional>

// Background worker processes lower their own scheduling priority once, so that background
// decoding and analysis never compete with the interface.
//
// Only worker processes lower themselves: in the main process (for example when the service
// uploader runs an EXIF or AI batch function in-process) lower_background_priority does nothing,
// so the interface never runs at the lowered priority.
//
// Thread contract: any thread. The state is per process; pool workers are separate processes.
namespace tsm {

// Marks this process as a worker process. The pool-worker start-up calls it; the worker modes
// started by the batch tools call it too.
void mark_worker_process();
bool is_worker_process();

// In a worker process: raises the niceness of every thread of the process by 5, once. A failure
// (no permission, missing call) is ignored and leaves the process unmarked, so a later call tries
// again. In the main process: nothing.
void lower_background_priority();

// Whether lower_background_priority has succeeded in this process.
bool background_priority_lowered();

// How far a helper thread lowers itself: below the GUI thread, above the worker processes whose
// replies it reads.
inline constexpr int HELPER_NICENESS_STEP = 3;

// A helper thread of the main process (a pool thread, a worker's reply reader) raises its own
// niceness by HELPER_NICENESS_STEP, so that the GUI thread it wakes keeps its core; the helper
// still runs whenever the GUI thread leaves the core free. Any process; a failure is ignored.
// Worker processes started from such a thread inherit its niceness; lower_background_priority
// still puts them 5 below the process that started them, not 5 below the thread.
void lower_helper_thread_priority();

namespace detail {
// The platform's part: lowers the whole process; false on failure.
bool lower_process_priority();
// The calling thread only, by step.
bool lower_thread_priority(int step);
// A worker's niceness: 5 below its parent's, never above its own (which it cannot lower).
int worker_niceness(int own, std::optional<int> parent);
} // namespace detail

} // namespace tsm
