#pragma once

#include "shell/executor.h"

#include <QList>
#include <QString>
#include <QVariant>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

// Process pools: work that runs in spawned copies of the program (never forked), as free
// functions of plain values.
//
// Tasks. A task is a free function QVariant(const QVariant& args) registered under a name, e.g.
// "imaging.decode". Arguments and results are plain values: numbers, bool, text, QByteArray,
// QStringList, lists and maps (QVariantMap, QVariantHash) of them, at most 32 levels deep; any
// other type (QImage, QPixmap, a user type) fails the task before it crosses. A frame crosses as a
// map holding its width, height and RGBA bytes (imaging converts its frame type to and from that
// map); byte arrays of 64 KB and more, at any depth of lists and maps, go through memory shared
// with the worker instead of the pipe (shell/pool_channel.h), each at most 800 MB (a frame of
// 200 megapixels). A reply that breaks these bounds counts as a dead worker.
// An exception thrown by the task reaches the caller's future as PoolTaskError with the
// exception's message and type name.
//
// Registration. Static registrars inside static libraries are dropped by the linker, so each
// subsystem offers one explicit call, e.g.
//     void register_imaging_pool_tasks() { tsm::register_pool_task("imaging.decode", &decode); }
// and main calls every such function first, before serve_pool_worker_if_requested, so that the
// parent and its workers know the same tasks. (Test binaries may use a static registrar in the
// test file: object files of an executable are always linked.)
//
// Workers. The entry point calls serve_pool_worker_if_requested(argc, argv) before any GUI,
// language or log state exists; in a worker it serves its pool and returns the exit code.
// Workers are started when work arrives (at most max_workers), or taken from the spare workers
// started ahead (keep_spare_pool_workers), reused for every later task, and run one task at a
// time; the next queued task is sent as soon as a reply is read, before that task's callbacks run.
// A worker that dies (crash, kill, out of memory) fails only the task it held, with
// WorkerDiedError, and a fresh worker takes the next task; so does a worker whose reply breaks the
// channel's protocol, or whose task runs past the pool's time limit (it is killed).
// Pools that parse strangers' files run sandboxed workers with a time limit (FILE_PARSING_POOL).
// Workers join the guarded children's group (shell/process_guard.h) and also die at once when
// their pool's thread or the program ends; workers of a kind kept spare are started on the spares'
// thread instead, and when their pool shuts down an idle one goes back to the spares rather than
// ending (one that lowered its priority to background pools only). A worker process is marked as such (shell/worker_priority.h), so tasks that call
// lower_background_priority lower the worker, never the main process. Workers keep up to 64 MB of
// freed frame memory in their heap for the next task.
//
// Thread contract: every member of ProcessPool is safe from any thread. Each worker has one
// thread in the parent that feeds it; done callbacks run on that thread (see executor.h for the
// context form that runs them on the GUI thread). register_pool_task runs before any pool starts.
namespace tsm {

using PoolTask = std::function<QVariant(const QVariant& args)>;

struct PoolOptions {
    // A task still running after this has its worker killed and fails with WorkerDiedError;
    // without a limit a task may run for ever.
    std::optional<std::chrono::milliseconds> task_time_limit;
    // Workers give up writing files, sockets, starting programs and tracing before their first
    // task (shell/worker_sandbox.h).
    bool sandboxed = false;
    // The program the workers run; empty: this program. Another program must register the pool's
    // tasks and call serve_pool_worker_if_requested as this one does.
    QString program;
    // The pool's work runs at the lowered priority anyway (its tasks call
    // lower_background_priority): it also takes the spares of its kind that lowered themselves in
    // an earlier pool, which no other pool ever gets.
    bool background = false;
};

// Pools whose tasks parse files from strangers (decoding, metadata): sandboxed workers, and a
// minute per task, far past any real decode or metadata batch.
inline constexpr std::chrono::milliseconds FILE_TASK_TIME_LIMIT { 60'000 };
inline const PoolOptions FILE_PARSING_POOL { FILE_TASK_TIME_LIMIT, true, {} };

// Registers (or replaces) a task. Returns true, so a test file may write
// `static const bool registered = register_pool_task(...);`.
bool register_pool_task(const QString& name, PoolTask task);
bool has_pool_task(const QString& name);

// Keeps up to `count` workers of pools with these options started ahead of need, process-wide,
// so that a pool's first tasks find a running worker instead of waiting for a program start (an
// idle worker costs no CPU). The workers are started on a thread of their own, which replaces
// the ones pools take once no pool has taken a spare or sent a task for a second (a start during
// an open would compete with its decodes). Idle workers of shut-down pools come back first, with
// their freed memory given back, up to `count` at the normal priority and `count` at the lowered
// one (these serve background pools only); unused for 20 s, they end and fresh ones, which hold
// less memory, replace those at the normal priority. A later call may raise the count, never
// lower it.
void keep_spare_pool_workers(int count, const PoolOptions& options);
// Process ids of the spare workers started and idle now, for tests and diagnostics.
QList<qint64> spare_pool_worker_pids(const PoolOptions& options);

// Run by this program's workers once they have started (and entered their sandbox), before they
// wait for their first task: readies what every task needs, so that the first task of a worker
// started ahead of need costs no more than a later one.
void set_pool_worker_warm_up(std::function<void()> warm_up);

// What the pools do, for benches that draw a timeline: a worker spawned (by a pool, or ahead of
// need), a spare taken by a pool, a task sent to a worker and its reply read. The observer runs on
// the pools' threads and must be quick; set it before any pool starts, or clear it with {}.
struct PoolEvent {
    enum class Kind { Spawned, SpareSpawned, SpareTaken, TaskSent, ReplyRead };
    Kind kind = Kind::Spawned;
    QString pool; // the pool's name; empty for spares
    qint64 pid = 0;
};
void set_pool_event_observer(std::function<void(const PoolEvent&)> observer);

// When this process was started as a pool worker: serves the pool until the parent closes the
// channel, then returns the process's exit code. Otherwise returns nothing at once.
std::optional<int> serve_pool_worker_if_requested(int argc, char** argv);

// The task threw in the worker.
class PoolTaskError : public std::runtime_error {
public:
    PoolTaskError(const QString& kind, const QString& message);
    // The type of the exception thrown in the worker, e.g. "std::runtime_error".
    QString kind() const { return kind_; }

private:
    QString kind_;
};

// The worker process ended (crashed, was killed, or the pool was abandoned) while it held the task,
// or no worker could be started for it.
class WorkerDiedError : public std::runtime_error {
public:
    explicit WorkerDiedError(const QString& message);
};

class ProcessPool : public Executor {
public:
    // name prefixes the feeding threads' names ("<name>_<index>").
    explicit ProcessPool(int max_workers, QString name = QStringLiteral("procpool"), PoolOptions options = {});
    // Shuts down and waits; retire pools with retire_executor instead of destroying them on the
    // GUI thread.
    ~ProcessPool() override;

    ProcessPool(const ProcessPool&) = delete;
    ProcessPool& operator=(const ProcessPool&) = delete;

    // Queues a registered task. Throws ExecutorShutdownError after shutdown; an unknown task name
    // gives a future that fails with std::invalid_argument.
    Future<QVariant> submit(const QString& task, QVariant args = {});

    // Running tasks finish; queued tasks run unless cancel_futures; wait joins the feeding threads
    // after the workers have ended.
    void shutdown(bool wait = true, bool cancel_futures = false) override;

    // Ends the pool at once without waiting: queued tasks are cancelled, the workers are killed,
    // and running tasks fail with WorkerDiedError.
    void abandon();

    int max_workers() const;
    // Process ids of the workers alive now.
    QList<qint64> worker_pids() const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

} // namespace tsm
