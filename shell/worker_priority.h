#pragma once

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

namespace detail {
// The platform's part: lowers the whole process; false on failure.
bool lower_process_priority();
} // namespace detail

} // namespace tsm
