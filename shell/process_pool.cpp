#include "shell/process_pool.h"

#include "shell/pool_channel.h"
#include "shell/pool_worker_process.h"
#include "shell/worker_priority.h"
#include "shell/worker_sandbox.h"

#include <QHash>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <condition_variable>
#include <cxxabi.h>
#include <deque>
#include <malloc.h>
#include <mutex>
#include <pthread.h>
#include <sys/resource.h>
#include <thread>
#include <typeinfo>
#include <unistd.h>

namespace tsm {

namespace {

// ---- task registry ----

std::mutex& registry_mutex()
{
    static std::mutex mutex;
    return mutex;
}

QHash<QString, PoolTask>& registry()
{
    static QHash<QString, PoolTask> tasks;
    return tasks;
}

PoolTask find_task(const QString& name)
{
    std::lock_guard lock(registry_mutex());
    return registry().value(name);
}

QString type_name(const std::type_info& type)
{
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    const QString name = QString::fromLatin1(status == 0 && demangled ? demangled : type.name());
    std::free(demangled);
    return name;
}

// ---- worker side ----

struct TaskOutcome {
    bool ok = true;
    QVariant value;
    QString kind;
    QString message;
};

// Asked of a worker before it waits as a spare: the frame memory it keeps for the next task
// goes back to the system.
const QString RELEASE_MEMORY_TASK = QStringLiteral("pool.release_memory");

TaskOutcome run_task(const QString& name, const QVariant& args)
{
    if (name == RELEASE_MEMORY_TASK) {
        malloc_trim(0);
        return { true, {}, {}, {} };
    }
    const PoolTask task = find_task(name);
    if (!task)
        return { false, {}, QStringLiteral("std::invalid_argument"),
            QStringLiteral("no pool task named ") + name };
    try {
        return { true, task(args), {}, {} };
    } catch (const std::exception& error) {
        return { false, {}, type_name(typeid(error)), QString::fromUtf8(error.what()) };
    } catch (...) {
        return { false, {}, QStringLiteral("unknown"), QStringLiteral("unknown error") };
    }
}

int serve_requests()
{
    detail::SharedRegion requests(detail::WORKER_REQUEST_REGION_FD);
    detail::SharedRegion responses(detail::WORKER_RESPONSE_REGION_FD, detail::SharedRegion::Writing::Mapped);
    for (;;) {
        QString ended;
        const auto request = detail::read_message(detail::WORKER_REQUEST_FD, requests, &ended);
        if (!request)
            return 0; // the parent closed the channel: the pool is done with this worker
        if (request->type != detail::PoolMessage::Request)
            return 1;
        const TaskOutcome outcome = run_task(request->name, request->value);
        detail::PoolMessage response;
        if (outcome.ok) {
            response.type = detail::PoolMessage::Value;
            response.value = outcome.value;
        } else {
            response.type = detail::PoolMessage::Error;
            response.name = outcome.kind;
            response.detail = outcome.message;
        }
        QString error;
        auto sent = detail::write_message(detail::WORKER_RESPONSE_FD, responses, response, &error);
        if (sent == detail::WriteResult::NotSent) {
            // The result could not be shared: report that instead, without the value.
            const detail::PoolMessage failure { detail::PoolMessage::Error,
                QStringLiteral("std::runtime_error"), error, {} };
            sent = detail::write_message(detail::WORKER_RESPONSE_FD, responses, failure, &error);
        }
        if (sent != detail::WriteResult::Sent)
            return 1;
    }
}

// ---- parent side: one worker and its channel ----

struct WorkerLink {
    detail::WorkerProcess process;
    bool lasting = false; // started on the spares' thread: it may outlive its pool
    std::unique_ptr<detail::SharedRegion> requests;
    std::unique_ptr<detail::SharedRegion> responses;

    bool started() const { return process.started(); }
};

struct Exchange {
    enum class Result { Value, TaskError, Broken } result = Result::Broken;
    QVariant value;
    QString kind;
    QString message; // TaskError: the task's message; Broken: what the worker did wrong
};

// Sends a task; an outcome when the exchange is decided already (nothing sent, or a broken pipe).
std::optional<Exchange> send_task(WorkerLink& worker, const QString& task, const QVariant& args)
{
    Exchange outcome;
    const detail::PoolMessage request { detail::PoolMessage::Request, task, {}, args };
    switch (detail::write_message(worker.process.to_worker, *worker.requests, request, &outcome.message)) {
    case detail::WriteResult::Sent:
        return std::nullopt;
    case detail::WriteResult::NotSent: // the worker never saw it and stays usable
        outcome.result = Exchange::Result::TaskError;
        outcome.kind = QStringLiteral("std::runtime_error");
        return outcome;
    case detail::WriteResult::Broken:
        break;
    }
    return outcome;
}

Exchange receive_reply(WorkerLink& worker, std::optional<std::chrono::steady_clock::time_point> deadline)
{
    Exchange outcome;
    const auto response
        = detail::read_message(worker.process.from_worker, *worker.responses, &outcome.message, deadline);
    if (!response)
        return outcome;
    if (response->type == detail::PoolMessage::Value) {
        outcome.result = Exchange::Result::Value;
        outcome.value = response->value;
    } else if (response->type == detail::PoolMessage::Error) {
        outcome.result = Exchange::Result::TaskError;
        outcome.kind = response->name;
        outcome.message = response->detail;
    } else {
        outcome.message = QStringLiteral("sent a message of an unknown type");
    }
    return outcome;
}

// Set rarely (by benches); an observer replaced is leaked, since a pool thread may still call it.
std::atomic<const std::function<void(const PoolEvent&)>*> event_observer { nullptr };

void notify(PoolEvent::Kind kind, const QString& pool, qint64 pid)
{
    if (const auto* observer = event_observer.load(std::memory_order_acquire))
        (*observer)(PoolEvent { kind, pool, pid });
}

std::function<void()>& worker_warm_up()
{
    static std::function<void()> warm_up;
    return warm_up;
}

// ---- spare workers, started ahead of need ----

// Workers only differ by program and sandbox; the time limit is the parent's business.
bool same_kind(const PoolOptions& a, const PoolOptions& b)
{
    return a.sandboxed == b.sandboxed && a.program == b.program;
}

class SpareWorkers {
public:
    // Never destroyed: its thread starts the spares, and they die with that thread, so both last
    // as long as the program.
    static SpareWorkers& instance()
    {
        static SpareWorkers* spares = new SpareWorkers;
        return *spares;
    }

    void keep(int count, const PoolOptions& options)
    {
        std::lock_guard lock(mutex_);
        Kind& kind = kind_locked(options);
        kind.target = std::max(kind.target, count);
        if (!thread_started_) {
            thread_started_ = true;
            std::thread([this] { run(); }).detach();
        }
        poked_ = true;
        wake_.notify_all();
    }

    // A started, idle worker of this kind, or one that has not started when there is none.
    // Background pools take the workers that lowered themselves first.
    detail::WorkerProcess take(const PoolOptions& options)
    {
        std::lock_guard lock(mutex_);
        for (Kind& kind : kinds_) {
            if (!same_kind(kind.options, options))
                continue;
            if (options.background)
                while (!kind.lowered.empty()) {
                    detail::WorkerProcess worker = kind.lowered.front().worker;
                    kind.lowered.pop_front();
                    note_activity();
                    if (!detail::worker_process_ended(worker))
                        return worker;
                }
            while (!kind.ready.empty()) {
                detail::WorkerProcess worker = kind.ready.front().worker;
                kind.ready.pop_front();
                note_activity();
                wake_.notify_all();
                // One that died while it waited (out of memory, killed by hand) is no use.
                if (!detail::worker_process_ended(worker))
                    return worker;
            }
        }
        return {};
    }

    // A fresh worker for a pool. Of a kind kept here it is started on this class's thread, so
    // that it outlives the pool's feeding thread and can come back as a spare (lasting is set).
    detail::WorkerProcess spawn(const PoolOptions& options, QString* error, bool* lasting)
    {
        std::unique_lock lock(mutex_);
        if (!kept_locked(options)) {
            lock.unlock();
            *lasting = false;
            return detail::spawn_pool_worker(options.sandboxed, options.program, error);
        }
        auto request = std::make_shared<SpawnRequest>();
        request->options = options;
        requests_.push_back(request);
        wake_.notify_all();
        served_.wait(lock, [&] { return request->done; });
        *error = request->error;
        *lasting = request->worker.started();
        return request->worker;
    }

    // Takes back an idle worker of a retired pool when its kind is kept and it was started here.
    // One that lowered its priority for background work must never serve the cards on screen: it
    // waits for a background pool, for a while. False: the caller ends it.
    bool give_back(const PoolOptions& options, detail::WorkerProcess& worker)
    {
        errno = 0;
        const int niceness = getpriority(PRIO_PROCESS, static_cast<id_t>(worker.pid));
        if (niceness == -1 && errno != 0)
            return false;
        std::lock_guard lock(mutex_);
        Kind* kind = kept_locked(options);
        if (!kind || niceness < spare_niceness_)
            return false;
        const Spare spare { worker, std::chrono::steady_clock::now() + USED_SPARE_LIFETIME };
        if (niceness == spare_niceness_) {
            if (static_cast<int>(kind->ready.size()) >= kind->target)
                return false;
            kind->ready.push_front(spare); // taken before the fresh ones, while it may serve
        } else {
            if (static_cast<int>(kind->lowered.size()) >= kind->target)
                return false;
            kind->lowered.push_back(spare);
        }
        wake_.notify_all(); // to end it when its time is up
        worker = {};
        return true;
    }

    QList<qint64> ready(const PoolOptions& options)
    {
        std::lock_guard lock(mutex_);
        QList<qint64> pids;
        for (const Kind& kind : kinds_)
            if (same_kind(kind.options, options))
                for (const Spare& spare : kind.ready)
                    pids.append(spare.worker.pid);
        return pids;
    }

    // A pool took a spare or sent a task: replacements wait until the pools have been quiet.
    void note_activity()
    {
        last_activity_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    }

private:
    // A worker that served a pool holds memory a fresh one does not (libraries' caches, buffers
    // kept per thread): it waits a while for the next folder, then a fresh one replaces it.
    struct Spare {
        detail::WorkerProcess worker;
        std::chrono::steady_clock::time_point expires = std::chrono::steady_clock::time_point::max();
    };

    struct Kind {
        PoolOptions options;
        int target = 0;
        std::deque<Spare> ready;
        std::deque<Spare> lowered;
        bool failed = false; // the program cannot be started: stop trying
    };

    struct SpawnRequest {
        PoolOptions options;
        detail::WorkerProcess worker;
        QString error;
        bool done = false;
    };

    Kind& kind_locked(const PoolOptions& options)
    {
        for (Kind& kind : kinds_)
            if (same_kind(kind.options, options))
                return kind;
        kinds_.push_back({ options, 0, {}, {}, false });
        return kinds_.back();
    }

    Kind* kept_locked(const PoolOptions& options)
    {
        if (!thread_started_)
            return nullptr;
        for (Kind& kind : kinds_)
            if (same_kind(kind.options, options) && kind.target > 0 && !kind.failed)
                return &kind;
        return nullptr;
    }

    Kind* short_kind_locked()
    {
        for (Kind& kind : kinds_)
            if (!kind.failed && static_cast<int>(kind.ready.size()) < kind.target)
                return &kind;
        return nullptr;
    }

    void serve_request_locked(std::unique_lock<std::mutex>& lock)
    {
        const std::shared_ptr<SpawnRequest> request = requests_.front();
        requests_.pop_front();
        lock.unlock();
        request->worker = detail::spawn_pool_worker(request->options.sandboxed, request->options.program, &request->error);
        lock.lock();
        request->done = true;
        served_.notify_all();
    }

    // Ends the used spares whose time is up; returns when the next one's is.
    std::optional<std::chrono::steady_clock::time_point> end_expired_locked(std::unique_lock<std::mutex>& lock)
    {
        std::vector<detail::WorkerProcess> expired;
        std::optional<std::chrono::steady_clock::time_point> next;
        const auto now = std::chrono::steady_clock::now();
        for (Kind& kind : kinds_) {
            for (std::deque<Spare>* spares : { &kind.ready, &kind.lowered })
                for (auto spare = spares->begin(); spare != spares->end();) {
                    if (spare->expires <= now) {
                        expired.push_back(spare->worker);
                        spare = spares->erase(spare);
                        continue;
                    }
                    if (spare->expires != std::chrono::steady_clock::time_point::max()
                        && (!next || spare->expires < *next))
                        next = spare->expires;
                    ++spare;
                }
        }
        if (!expired.empty()) {
            lock.unlock();
            // Killed, not asked: this thread also starts the pools' workers and must never wait
            // on one that does not end by itself.
            for (detail::WorkerProcess& worker : expired) {
                detail::kill_worker_process(worker.pid);
                detail::end_worker_process(worker);
            }
            lock.lock();
        }
        return next;
    }

    void run()
    {
        set_current_thread_name(QStringLiteral("spare_workers"));
        std::unique_lock lock(mutex_);
        spare_niceness_ = getpriority(PRIO_PROCESS, 0);
        for (;;) {
            if (!requests_.empty()) {
                serve_request_locked(lock);
                continue;
            }
            poked_ = false;
            const auto expiry = end_expired_locked(lock);
            // Replacements wait until the pools have neither taken a spare nor sent a task for a
            // while: their start would compete with the decodes of an open.
            const auto quiet = std::chrono::steady_clock::time_point(
                                   std::chrono::steady_clock::duration(last_activity_.load(std::memory_order_relaxed)))
                + REFILL_DELAY;
            const auto now = std::chrono::steady_clock::now();
            if (!requests_.empty())
                continue;
            if (short_kind_locked() && now >= quiet) {
                Kind* kind = short_kind_locked();
                const PoolOptions options = kind->options;
                lock.unlock();
                QString error;
                detail::WorkerProcess worker = detail::spawn_pool_worker(options.sandboxed, options.program, &error);
                lock.lock();
                // kinds_ is a deque: the reference stays valid while others are added.
                Kind& same = kind_locked(options);
                if (worker.started()) {
                    same.ready.push_back({ worker });
                    notify(PoolEvent::Kind::SpareSpawned, {}, worker.pid);
                } else {
                    same.failed = true; // pools then start their own and report why
                }
                continue;
            }
            std::optional<std::chrono::steady_clock::time_point> until = expiry;
            if (short_kind_locked() && (!until || quiet < *until))
                until = quiet;
            const auto woken = [this] { return !requests_.empty() || poked_; };
            if (until)
                wake_.wait_until(lock, *until, woken);
            else
                wake_.wait(lock, [this] { return !requests_.empty() || short_kind_locked() != nullptr || has_expiring_locked(); });
        }
    }

    bool has_expiring_locked() const
    {
        for (const Kind& kind : kinds_) {
            if (!kind.lowered.empty())
                return true;
            for (const Spare& spare : kind.ready)
                if (spare.expires != std::chrono::steady_clock::time_point::max())
                    return true;
        }
        return false;
    }

    static constexpr std::chrono::seconds REFILL_DELAY { 1 };
    static constexpr std::chrono::seconds USED_SPARE_LIFETIME { 20 };

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable served_;
    std::deque<Kind> kinds_;
    std::deque<std::shared_ptr<SpawnRequest>> requests_;
    std::atomic<std::chrono::steady_clock::rep> last_activity_ { 0 };
    int spare_niceness_ = 0;
    bool poked_ = false; // the counts changed: look again before a timed wait ends
    bool thread_started_ = false;
};

} // namespace

void keep_spare_pool_workers(int count, const PoolOptions& options)
{
    SpareWorkers::instance().keep(count, options);
}

QList<qint64> spare_pool_worker_pids(const PoolOptions& options)
{
    return SpareWorkers::instance().ready(options);
}

bool register_pool_task(const QString& name, PoolTask task)
{
    std::lock_guard lock(registry_mutex());
    registry().insert(name, std::move(task));
    return true;
}

bool has_pool_task(const QString& name)
{
    std::lock_guard lock(registry_mutex());
    return registry().contains(name);
}

void set_pool_event_observer(std::function<void(const PoolEvent&)> observer)
{
    event_observer.store(observer ? new std::function<void(const PoolEvent&)>(std::move(observer)) : nullptr,
        std::memory_order_release);
}

void set_pool_worker_warm_up(std::function<void()> warm_up)
{
    worker_warm_up() = std::move(warm_up);
}

std::optional<int> serve_pool_worker_if_requested(int argc, char** argv)
{
    const auto mode = detail::enter_pool_worker_mode(argc, argv);
    if (!mode)
        return std::nullopt;
    mark_worker_process();
    if (*mode == detail::WorkerMode::Sandboxed)
        enter_worker_sandbox();
    if (const auto& warm_up = worker_warm_up())
        warm_up();
    return serve_requests();
}

PoolTaskError::PoolTaskError(const QString& kind, const QString& message)
    : std::runtime_error(message.toStdString())
    , kind_(kind)
{
}

WorkerDiedError::WorkerDiedError(const QString& message)
    : std::runtime_error(message.toStdString())
{
}

// ---- the pool ----

struct ProcessPool::Shared {
    struct Item {
        QString task;
        QVariant args;
        Promise<QVariant> promise;
    };

    Shared(int max, QString prefix, PoolOptions pool_options)
        : max_workers(std::max(1, max))
        , name(std::move(prefix))
        , options(pool_options)
    {
    }

    const int max_workers;
    const QString name;
    const PoolOptions options;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Item> queue;
    std::vector<std::thread> threads;
    QList<qint64> live_pids;
    int busy = 0; // feeding threads holding a task; the others take queued tasks soon
    bool shutting_down = false;
    bool abandoned = false;

    void start_thread_locked(const std::shared_ptr<Shared>& self)
    {
        const int index = static_cast<int>(threads.size());
        threads.emplace_back([self, index] { self->feed_worker(index); });
    }

    // A task taken from the queue and sent to the worker (or whose exchange failed at once).
    struct Sent {
        Item item;
        std::optional<std::chrono::steady_clock::time_point> deadline;
        std::optional<Exchange> decided;
    };

    // The feeding thread of one worker: takes tasks, starts the worker when needed, exchanges.
    // The next queued task goes to the worker as soon as a reply is read, before the finished
    // task's callbacks run (they convert frames and post them), so the worker never waits on them.
    void feed_worker(int index)
    {
        set_current_thread_name(name + QLatin1Char('_') + QString::number(index));
        // Writing to a worker that died must fail with EPIPE, not end the program.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

        WorkerLink worker;
        std::optional<Sent> ahead;
        std::unique_lock lock(mutex);
        for (;;) {
            std::optional<Sent> current = std::exchange(ahead, std::nullopt);
            if (!current) {
                wake.wait(lock, [this] { return shutting_down || !queue.empty(); });
                if (queue.empty())
                    break;
                Item item = std::move(queue.front());
                queue.pop_front();
                if (!item.promise.set_running_or_notify_cancel())
                    continue;
                ++busy;
                const QString failure
                    = worker.started() ? QString() : start_worker_locked(lock, worker, item.task);
                lock.unlock();
                if (!failure.isEmpty()) {
                    mark_free();
                    item.promise.set_exception(std::make_exception_ptr(WorkerDiedError(failure)));
                    item = {};
                    lock.lock();
                    continue;
                }
                current = send(worker, std::move(item));
            } else {
                lock.unlock();
            }
            const Exchange outcome = current->decided ? *current->decided : receive_reply(worker, current->deadline);
            notify(PoolEvent::Kind::ReplyRead, name, worker.process.pid);
            if (outcome.result != Exchange::Result::Broken)
                ahead = send_next(worker);
            complete(worker, current->item, outcome);
            current.reset();
            lock.lock();
        }
        lock.unlock();
        release_worker(worker);
    }

    Sent send(WorkerLink& worker, Item item)
    {
        Sent sent { std::move(item), std::nullopt, std::nullopt };
        notify(PoolEvent::Kind::TaskSent, name, worker.process.pid);
        SpareWorkers::instance().note_activity();
        if (options.task_time_limit)
            sent.deadline = std::chrono::steady_clock::now() + *options.task_time_limit;
        sent.decided = send_task(worker, sent.item.task, sent.item.args);
        return sent;
    }

    // The next queued task, sent to the worker; nothing when none waits.
    std::optional<Sent> send_next(WorkerLink& worker)
    {
        std::unique_lock lock(mutex);
        while (!queue.empty()) {
            Item item = std::move(queue.front());
            queue.pop_front();
            if (!item.promise.set_running_or_notify_cancel())
                continue;
            ++busy;
            lock.unlock();
            return send(worker, std::move(item));
        }
        return std::nullopt;
    }

    // Starts the worker for a task; the reason when it cannot. Futures are completed by the
    // caller without the lock, since their callbacks may submit to this pool.
    QString start_worker_locked(std::unique_lock<std::mutex>& lock, WorkerLink& worker, const QString& task)
    {
        if (abandoned)
            return abandoned_message(task);
        QString error;
        lock.unlock();
        worker.process = SpareWorkers::instance().take(options);
        worker.lasting = worker.started();
        if (worker.started()) {
            notify(PoolEvent::Kind::SpareTaken, name, worker.process.pid);
        } else {
            worker.process = SpareWorkers::instance().spawn(options, &error, &worker.lasting);
            if (worker.started())
                notify(PoolEvent::Kind::Spawned, name, worker.process.pid);
        }
        lock.lock();
        if (!worker.started())
            return error;
        worker.requests = std::make_unique<detail::SharedRegion>(worker.process.request_region);
        worker.responses = std::make_unique<detail::SharedRegion>(worker.process.response_region);
        live_pids.append(worker.process.pid);
        if (abandoned)
            detail::kill_worker_process(worker.process.pid);
        return {};
    }

    // Returns whether the pool was abandoned.
    bool mark_free()
    {
        std::lock_guard lock(mutex);
        --busy;
        return abandoned;
    }

    // Completes a task's future from its exchange. The worker counts as free before the done
    // callbacks run (unless the next task is on it already), so a task submitted from them (or
    // right after result()) reuses it instead of starting another worker.
    void complete(WorkerLink& worker, Item& item, const Exchange& outcome)
    {
        QString death;
        if (outcome.result == Exchange::Result::Broken) {
            // Whatever went wrong, the worker goes: a worker that broke the protocol or hangs is
            // killed, and a fresh one takes the next task.
            const pid_t pid = worker.process.pid;
            const QString how = retire_worker(worker, true);
            death = QStringLiteral("The pool worker process %1 %2 (%3) while running the task \"%4\"")
                        .arg(pid)
                        .arg(outcome.message, how, item.task);
        }
        const bool was_abandoned = mark_free();
        switch (outcome.result) {
        case Exchange::Result::Value:
            item.promise.set_result(outcome.value);
            return;
        case Exchange::Result::TaskError:
            item.promise.set_exception(std::make_exception_ptr(PoolTaskError(outcome.kind, outcome.message)));
            return;
        case Exchange::Result::Broken:
            const QString message = was_abandoned ? abandoned_message(item.task) : death;
            item.promise.set_exception(std::make_exception_ptr(WorkerDiedError(message)));
            return;
        }
    }

    // The pool is done with its worker: an idle worker that can serve again goes back to the
    // spares (a folder change retires the pools and the next folder's take it), else it ends.
    void release_worker(WorkerLink& worker)
    {
        if (!worker.started())
            return;
        bool reusable = false;
        {
            std::lock_guard lock(mutex);
            live_pids.removeOne(worker.process.pid);
            reusable = worker.lasting && !abandoned;
        }
        // A spare waits with its memory given back (a worker keeps its frames' heap between tasks),
        // and one that cannot answer that within seconds serves no more.
        bool answered = true;
        if (reusable) {
            const std::optional<Exchange> unsent = send_task(worker, RELEASE_MEMORY_TASK, {});
            answered = !unsent
                && receive_reply(worker, std::chrono::steady_clock::now() + RELEASE_TIME_LIMIT).result
                    == Exchange::Result::Value;
        }
        worker.requests.reset();
        worker.responses.reset();
        if (reusable && answered && SpareWorkers::instance().give_back(options, worker.process))
            return;
        if (!answered)
            detail::kill_worker_process(worker.process.pid);
        detail::end_worker_process(worker.process);
    }

    static constexpr std::chrono::seconds RELEASE_TIME_LIMIT { 5 };

    // Ends the worker: killed after a broken exchange, else told to end by closing its channel.
    QString retire_worker(WorkerLink& worker, bool kill_first)
    {
        if (!worker.started())
            return {};
        {
            std::lock_guard lock(mutex);
            // Removed before reaping, so abandon() never signals a recycled process id.
            live_pids.removeOne(worker.process.pid);
        }
        if (kill_first)
            detail::kill_worker_process(worker.process.pid);
        worker.requests.reset();
        worker.responses.reset();
        return detail::end_worker_process(worker.process);
    }

    static QString abandoned_message(const QString& task)
    {
        return QStringLiteral("The process pool was abandoned while the task \"%1\" waited or ran").arg(task);
    }
};

ProcessPool::ProcessPool(int max_workers, QString name, PoolOptions options)
    : shared_(std::make_shared<Shared>(max_workers, std::move(name), options))
{
}

ProcessPool::~ProcessPool()
{
    shutdown(true, false);
}

Future<QVariant> ProcessPool::submit(const QString& task, QVariant args)
{
    Promise<QVariant> promise;
    if (!has_pool_task(task)) {
        std::lock_guard lock(shared_->mutex);
        if (shared_->shutting_down)
            throw ExecutorShutdownError();
        promise.set_exception(
            std::make_exception_ptr(std::invalid_argument("no pool task named " + task.toStdString())));
        return promise.future();
    }
    std::lock_guard lock(shared_->mutex);
    if (shared_->shutting_down)
        throw ExecutorShutdownError();
    shared_->queue.push_back({ task, std::move(args), promise });
    const int waiting = static_cast<int>(shared_->queue.size());
    const int free_threads = static_cast<int>(shared_->threads.size()) - shared_->busy;
    if (free_threads < waiting && static_cast<int>(shared_->threads.size()) < shared_->max_workers)
        shared_->start_thread_locked(shared_);
    else
        shared_->wake.notify_one();
    return promise.future();
}

void ProcessPool::shutdown(bool wait, bool cancel_futures)
{
    std::deque<Shared::Item> dropped;
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->shutting_down = true;
        if (cancel_futures)
            dropped.swap(shared_->queue);
        if (wait)
            threads.swap(shared_->threads);
    }
    shared_->wake.notify_all();
    for (auto& item : dropped)
        item.promise.future().cancel();
    detail::join_threads(threads);
}

void ProcessPool::abandon()
{
    std::deque<Shared::Item> dropped;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->shutting_down = true;
        shared_->abandoned = true;
        dropped.swap(shared_->queue);
        for (const qint64 pid : std::as_const(shared_->live_pids))
            detail::kill_worker_process(static_cast<pid_t>(pid));
    }
    shared_->wake.notify_all();
    for (auto& item : dropped)
        item.promise.future().cancel();
    // The feeding threads end by themselves once their workers are gone; they hold the shared
    // state, so nothing waits for them here.
    std::lock_guard lock(shared_->mutex);
    for (auto& thread : shared_->threads)
        thread.detach();
    shared_->threads.clear();
}

int ProcessPool::max_workers() const
{
    return shared_->max_workers;
}

QList<qint64> ProcessPool::worker_pids() const
{
    std::lock_guard lock(shared_->mutex);
    return shared_->live_pids;
}

} // namespace tsm
