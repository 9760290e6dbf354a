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
class ThreadPoolExecutor;

// The pool accepts no new work and shuts down without waiting: running tasks finish; queued tasks
// are cancelled when cancel_futures is true and still run when it is false. The list keeps the
// pool alive until wait_for_retired_executors has awaited it. Never blocks.
void retire_executor(std::shared_ptr<Executor> pool, bool cancel_futures = true);

// The same for a pool whose running work may hang on a dead share and is wanted by nobody: its
// queued tasks are cancelled, and the exit lets its threads go instead of waiting for them.
void retire_abandonable_executor(std::shared_ptr<ThreadPoolExecutor> pool);

// Waits until every retired pool has finished its remaining work, including pools retired while
// waiting; abandonable pools are let go instead. Called at exit, on the GUI thread; harmless when
// nothing was retired.
void wait_for_retired_executors();

// Ends the process at once with the status when threads of abandoned pools still run: the
// static destructors must not run under them. Standard streams are flushed first.
void exit_now_if_threads_were_abandoned(int status);

} // namespace tsm
