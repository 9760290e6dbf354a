#pragma once

#include <memory>

// Ending pools without waiting for them while the program runs, and waiting for all of them once
// at exit.
//
// Thread contract: both functions may be called from any thread. One lock guards the list of
// retired pools and is never held while waiting, so a task of a retired pool may retire another
// pool while wait_for_retired_executors runs; that pool is awaited too.
namespace tsm {

class Executor;

// The pool accepts no new work and shuts down without waiting: running tasks finish; queued tasks
// are cancelled when cancel_futures is true and still run when it is false. The list keeps the
// pool alive until wait_for_retired_executors has awaited it. Never blocks.
void retire_executor(std::shared_ptr<Executor> pool, bool cancel_futures = true);

// Waits until every retired pool has finished its remaining work, including pools retired while
// waiting. Called at exit, on the GUI thread; harmless when nothing was retired.
void wait_for_retired_executors();

} // namespace tsm
