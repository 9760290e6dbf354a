#pragma once

#include <QObject>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

// Futures and the thread pool every background job of the program runs on.
//
// A Future is the reading end of one task: typed result, the task's exception carried to whoever
// reads it, cancellation while the task is still queued, and done callbacks. A Promise is the
// writing end, used by the executors (and by anything else that completes work later).
//
// Thread contract: every member of Future, Promise and ThreadPoolExecutor is safe from any thread.
// Done callbacks run on the thread that completes the future (a pool thread, or the thread that
// cancels it); a callback added to a future that is already done runs at once on the adding thread.
// The context form of add_done_callback runs the callback on the context object's thread instead,
// and never after the context has been destroyed.
namespace tsm {

// Raised by result() and exception() of a cancelled future.
class CancelledError : public std::runtime_error {
public:
    CancelledError();
};

// Raised by submit() once the executor has been shut down.
class ExecutorShutdownError : public std::runtime_error {
public:
    ExecutorShutdownError();
};

namespace detail {

// The state shared by a future and its promise, without the value.
class FutureCore {
public:
    enum class State { Pending, Running, Cancelled, Finished };

    bool cancel();
    bool set_running_or_notify_cancel();
    void set_exception(std::exception_ptr error);

    State state() const;
    void wait() const;
    bool wait_for(std::chrono::milliseconds timeout) const;
    // Waits; nullptr after success; throws CancelledError when cancelled.
    std::exception_ptr exception() const;
    void add_done_callback(std::function<void()> callback);

protected:
    // Moves to a done state once: stores the outcome under the lock, then runs the callbacks
    // outside it. False when already done, or when cancelling a task that has started.
    bool complete(State done_state, const std::function<void()>& store);

private:
    void wait_locked(std::unique_lock<std::mutex>& lock) const;
    static void run_callback(const std::function<void()>& callback);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    State state_ = State::Pending;
    std::exception_ptr error_;
    std::vector<std::function<void()>> callbacks_;
};

template <class T> class FutureState : public FutureCore {
public:
    void set_result(T value)
    {
        complete(State::Finished, [&] { value_.emplace(std::move(value)); });
    }
    // Valid once the future finished without error.
    const T& value() const { return *value_; }

private:
    std::optional<T> value_;
};

template <> class FutureState<void> : public FutureCore {
public:
    void set_result()
    {
        complete(State::Finished, [] {});
    }
};

// Delivers one call to the thread of a context object. Made while the context is alive; fire()
// may run on any thread. The relay object has no thread; its destruction posts the call through
// a queued Qt connection, which Qt removes safely when the context is destroyed first.
class ContextRelay {
public:
    ContextRelay(QObject* context, std::function<void()> call);
    void fire();

private:
    QObject* relay_;
};

} // namespace detail

template <class T> class Future {
public:
    using ValueType = T;

    Future() = default;
    explicit Future(std::shared_ptr<detail::FutureState<T>> state)
        : state_(std::move(state))
    {
    }

    // False for a default-constructed future, which must not be used otherwise.
    bool valid() const { return state_ != nullptr; }

    // Cancels a task that has not started. True when the future is (now) cancelled; false when
    // it is running or done. Done callbacks run on the cancelling thread.
    bool cancel() { return state_->cancel(); }
    bool cancelled() const { return state_->state() == detail::FutureCore::State::Cancelled; }
    bool running() const { return state_->state() == detail::FutureCore::State::Running; }
    // Finished with a value or an error, or cancelled.
    bool done() const
    {
        const auto s = state_->state();
        return s == detail::FutureCore::State::Finished || s == detail::FutureCore::State::Cancelled;
    }

    void wait() const { state_->wait(); }
    // True when the future is done within the timeout.
    bool wait_for(std::chrono::milliseconds timeout) const { return state_->wait_for(timeout); }

    // Waits, then returns the value or rethrows the task's exception (CancelledError when
    // cancelled).
    T result() const
    {
        if (auto error = state_->exception())
            std::rethrow_exception(error);
        if constexpr (!std::is_void_v<T>)
            return state_->value();
    }

    // Waits, then returns the task's exception, or nullptr after success. Throws CancelledError
    // when cancelled.
    std::exception_ptr exception() const { return state_->exception(); }

    // The callback receives this future, done. Runs at once when the future is already done.
    void add_done_callback(std::function<void(const Future<T>&)> callback) const
    {
        state_->add_done_callback([self = *this, callback = std::move(callback)] { callback(self); });
    }

    // Same, but the callback runs on the context's thread through its event loop, and not at all
    // when the context has been destroyed by then.
    void add_done_callback(QObject* context, std::function<void(const Future<T>&)> callback) const
    {
        auto relay = std::make_shared<detail::ContextRelay>(
            context, [callback = std::move(callback), self = *this] { callback(self); });
        add_done_callback([relay](const Future<T>&) { relay->fire(); });
    }

private:
    std::shared_ptr<detail::FutureState<T>> state_;
};

template <class T> class Promise {
public:
    Promise()
        : state_(std::make_shared<detail::FutureState<T>>())
    {
    }

    Future<T> future() const { return Future<T>(state_); }

    // Marks the task as started; false when it was cancelled meanwhile (then do not run it).
    bool set_running_or_notify_cancel() { return state_->set_running_or_notify_cancel(); }

    template <class... V> void set_result(V&&... value) { state_->set_result(std::forward<V>(value)...); }
    void set_exception(std::exception_ptr error) { state_->set_exception(std::move(error)); }

    // The type-erased state, for executors that cancel queued work.
    std::shared_ptr<detail::FutureCore> core() const { return state_; }

private:
    std::shared_ptr<detail::FutureState<T>> state_;
};

// Runs a callable into a promise: the value, or the exception it throws.
template <class T, class F> void fulfil(Promise<T>& promise, F& work)
{
    try {
        if constexpr (std::is_void_v<T>) {
            work();
            promise.set_result();
        } else {
            promise.set_result(work());
        }
    } catch (...) {
        promise.set_exception(std::current_exception());
    }
}

// What task_lifecycle needs of any pool, thread or process.
class Executor {
public:
    virtual ~Executor() = default;

    // Accepts no new work. cancel_futures cancels the queued tasks that have not started (they
    // report cancellation); otherwise they still run. wait blocks until every remaining task has
    // finished and the pool's threads and processes have ended.
    virtual void shutdown(bool wait = true, bool cancel_futures = false) = 0;
};

// A pool of up to max_workers threads, started as work arrives and kept until shutdown.
// Threads are named thread_name_prefix + "_" + index (cut to the system's 15 characters).
// Destroying the pool shuts it down and waits (except for the calling thread when a task drops
// the last reference): retire pools with retire_executor instead of destroying them on the GUI
// thread.
class ThreadPoolExecutor : public Executor {
public:
    explicit ThreadPoolExecutor(int max_workers, QString thread_name_prefix = QStringLiteral("pool"));
    ~ThreadPoolExecutor() override;

    ThreadPoolExecutor(const ThreadPoolExecutor&) = delete;
    ThreadPoolExecutor& operator=(const ThreadPoolExecutor&) = delete;

    // Queues fn(args...) and returns its future. Throws ExecutorShutdownError after shutdown.
    template <class F, class... Args>
    auto submit(F&& fn, Args&&... args)
        -> Future<std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>>
    {
        using R = std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>;
        Promise<R> promise;
        auto work = [fn = std::forward<F>(fn), ... args = std::forward<Args>(args)]() mutable {
            return std::invoke(std::move(fn), std::move(args)...);
        };
        enqueue(promise.core(), [promise, work = std::move(work)]() mutable {
            if (promise.set_running_or_notify_cancel())
                fulfil(promise, work);
        });
        return promise.future();
    }

    void shutdown(bool wait = true, bool cancel_futures = false) override;
    // Shuts down without waiting, ever: queued tasks are cancelled and the threads are let go, so
    // that destroying the pool waits for nothing either. For work that may hang on a dead share
    // and whose result nobody needs any more (a folder listing); a running task ends on its own.
    void abandon();

    int max_workers() const;

    struct State;

private:
    void enqueue(std::shared_ptr<detail::FutureCore> core, std::function<void()> run);

    std::shared_ptr<State> state_;
};

// Threads of abandoned pools that are still running a task: the program's exit must not run the
// static destructors under them (see abandon()).
int abandoned_threads_running();

// Names the calling thread (Linux keeps 15 characters).
void set_current_thread_name(const QString& name);

namespace detail {
// Joins the threads; the calling thread, when among them, is detached instead (a task that shuts
// down its own pool). Its pool's state must then be owned by the thread too.
void join_threads(std::vector<std::thread>& threads);
} // namespace detail

} // namespace tsm
