#include "shell/executor.h"

#include "shell/error_log.h"

#include <QByteArray>

#include <atomic>

#include <pthread.h>
#ifdef __linux__
#include <sched.h>
#endif

namespace tsm {

CancelledError::CancelledError()
    : std::runtime_error("the task was cancelled")
{
}

ExecutorShutdownError::ExecutorShutdownError()
    : std::runtime_error("cannot schedule new work after shutdown")
{
}

namespace detail {

bool FutureCore::cancel()
{
    if (complete(State::Cancelled, [] {}))
        return true;
    std::lock_guard lock(mutex_);
    return state_ == State::Cancelled;
}

bool FutureCore::set_running_or_notify_cancel()
{
    std::lock_guard lock(mutex_);
    if (state_ == State::Cancelled)
        return false;
    if (state_ == State::Pending)
        state_ = State::Running;
    return true;
}

void FutureCore::set_exception(std::exception_ptr error)
{
    complete(State::Finished, [&] { error_ = std::move(error); });
}

FutureCore::State FutureCore::state() const
{
    std::lock_guard lock(mutex_);
    return state_;
}

void FutureCore::wait_locked(std::unique_lock<std::mutex>& lock) const
{
    changed_.wait(lock, [this] { return state_ == State::Finished || state_ == State::Cancelled; });
}

void FutureCore::wait() const
{
    std::unique_lock lock(mutex_);
    wait_locked(lock);
}

bool FutureCore::wait_for(std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(
        lock, timeout, [this] { return state_ == State::Finished || state_ == State::Cancelled; });
}

std::exception_ptr FutureCore::exception() const
{
    std::unique_lock lock(mutex_);
    wait_locked(lock);
    if (state_ == State::Cancelled)
        throw CancelledError();
    return error_;
}

void FutureCore::add_done_callback(std::function<void()> callback)
{
    {
        std::lock_guard lock(mutex_);
        if (state_ != State::Finished && state_ != State::Cancelled) {
            callbacks_.push_back(std::move(callback));
            return;
        }
    }
    run_callback(callback);
}

bool FutureCore::complete(State done_state, const std::function<void()>& store)
{
    std::vector<std::function<void()>> callbacks;
    {
        std::lock_guard lock(mutex_);
        if (state_ == State::Finished || state_ == State::Cancelled)
            return false;
        if (done_state == State::Cancelled && state_ != State::Pending)
            return false;
        store();
        state_ = done_state;
        callbacks.swap(callbacks_);
    }
    changed_.notify_all();
    for (const auto& callback : callbacks)
        run_callback(callback);
    return true;
}

void FutureCore::run_callback(const std::function<void()>& callback)
{
    // A failing callback must not take the pool thread or the other callbacks with it; its report
    // goes through the error stream, so that the error log keeps it.
    try {
        callback();
    } catch (...) {
        log_exception(QStringLiteral("exception calling callback for future"), std::current_exception());
    }
}

ContextRelay::ContextRelay(QObject* context, std::function<void()> call)
    : relay_(new QObject)
{
    relay_->moveToThread(nullptr);
    QObject::connect(
        relay_, &QObject::destroyed, context, [call = std::move(call)] { call(); }, Qt::QueuedConnection);
}

void ContextRelay::fire()
{
    delete std::exchange(relay_, nullptr);
}

} // namespace detail

namespace {

std::atomic<int> abandoned_running { 0 };

} // namespace

int abandoned_threads_running()
{
    return abandoned_running.load();
}

void set_current_thread_name(const QString& name)
{
    const QByteArray bytes = name.toUtf8().left(15);
    pthread_setname_np(pthread_self(), bytes.constData());
}

void detail::join_threads(std::vector<std::thread>& threads)
{
    for (auto& thread : threads) {
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();
        else if (thread.joinable())
            thread.join();
    }
    threads.clear();
}

struct ThreadPoolExecutor::State {
    struct Item {
        std::shared_ptr<detail::FutureCore> core;
        std::function<void()> run;
    };

    State(int max, QString name_prefix)
        : max_workers(std::max(1, max))
        , prefix(std::move(name_prefix))
    {
    }

    void start_thread_locked(const std::shared_ptr<State>& self)
    {
        const int index = static_cast<int>(threads.size());
        threads.emplace_back([self, index] { self->work_loop(index); });
    }

    void work_loop(int index)
    {
        set_current_thread_name(prefix + QLatin1Char('_') + QString::number(index));
#ifdef __linux__
        // Woken by the window's thread, a pool thread would otherwise take the core from it on the
        // spot; as a batch thread it waits for the next tick and gets the same share of the CPU.
        const sched_param batch {};
        pthread_setschedparam(pthread_self(), SCHED_BATCH, &batch);
#endif
        std::unique_lock lock(mutex);
        for (;;) {
            ++idle;
            while (!shut_down && queue.empty()) {
                wake.wait(lock);
                if (signalled > 0)
                    --signalled;
            }
            --idle;
            if (queue.empty())
                return; // shut down and nothing left
            Item item = std::move(queue.front());
            queue.pop_front();
            ++busy;
            lock.unlock();
            item.run();
            item = {};
            lock.lock();
            --busy;
            if (abandoned)
                --abandoned_running;
        }
    }

    const int max_workers;
    const QString prefix;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Item> queue;
    std::vector<std::thread> threads;
    int idle = 0;
    int signalled = 0;  // wakes sent to idle threads that have not woken yet
    int busy = 0;  // threads running a task
    bool shut_down = false;
    bool abandoned = false;
};

ThreadPoolExecutor::ThreadPoolExecutor(int max_workers, QString thread_name_prefix)
    : state_(std::make_shared<State>(max_workers, std::move(thread_name_prefix)))
{
}

ThreadPoolExecutor::~ThreadPoolExecutor()
{
    shutdown(true, false);
}

void ThreadPoolExecutor::abandon()
{
    std::deque<State::Item> dropped;
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(state_->mutex);
        state_->shut_down = true;
        dropped.swap(state_->queue);
        threads.swap(state_->threads);
        if (!std::exchange(state_->abandoned, true))
            abandoned_running += state_->busy;
    }
    state_->wake.notify_all();
    for (auto& item : dropped)
        item.core->cancel();
    // Each thread holds the pool's state, which outlives the pool object for it.
    for (auto& thread : threads)
        if (thread.joinable())
            thread.detach();
}

int ThreadPoolExecutor::max_workers() const
{
    return state_->max_workers;
}

void ThreadPoolExecutor::enqueue(std::shared_ptr<detail::FutureCore> core, std::function<void()> run)
{
    std::lock_guard lock(state_->mutex);
    if (state_->shut_down)
        throw ExecutorShutdownError();
    state_->queue.push_back({ std::move(core), std::move(run) });
    // One wake per idle thread: a thread that is already woken, or busy, takes the next task
    // before it waits again, so a burst of submissions wakes each thread at most once. Woken under
    // the lock, the thread starts only once the caller has let go of it.
    if (state_->idle > state_->signalled) {
        ++state_->signalled;
        state_->wake.notify_one();
    } else if (static_cast<int>(state_->threads.size()) < state_->max_workers) {
        state_->start_thread_locked(state_);
    }
}

void ThreadPoolExecutor::shutdown(bool wait, bool cancel_futures)
{
    std::deque<State::Item> dropped;
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(state_->mutex);
        state_->shut_down = true;
        if (cancel_futures)
            dropped.swap(state_->queue);
        if (wait)
            threads.swap(state_->threads);
    }
    state_->wake.notify_all();
    for (auto& item : dropped)
        item.core->cancel();
    detail::join_threads(threads);
}

} // namespace tsm
