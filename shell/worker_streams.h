#pragma once

// The standard streams of the worker modes. A worker whose window has gone must see its writes
// fail, end its loop and finish queued work, not be killed by the broken pipe.
namespace tsm {

// Called once by a worker mode before it writes its first event.
void prepare_worker_streams();

} // namespace tsm
