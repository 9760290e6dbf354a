#include "shell/executor.h"

#include <QByteArray>

#include <cstdio>
#include <pthread.h>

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
    return changed_.wait_for(lock, timeout,
                             [this] { return state_ == State::Finished || state_ == State::Cancelled; });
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
    // A failing callback must not take the pool thread or the other callbacks with it.
    try {
        callback();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "exception calling callback for future: %s\n", error.what());
    } catch (...) {
        std::fprintf(stderr, "exception calling callback for future: unknown error\n");
    }
}

void post_to_context(QObject* context, std::function<void()> call)
{
    auto* relay = new QObject;
    relay->moveToThread(nullptr);
    QObject::connect(relay, &QObject::destroyed, context, [call = std::move(call)] { call(); },
                     Qt::QueuedConnection);
    delete relay;
}

} // namespace detail

void set_current_thread_name(const QString& name)
{
    const QByteArray bytes = name.toUtf8().left(15);
    pthread_setname_np(pthread_self(), bytes.constData());
}

ThreadPoolExecutor::ThreadPoolExecutor(int max_workers, QString thread_name_prefix)
    : max_workers_(std::max(1, max_workers))
    , prefix_(std::move(thread_name_prefix))
{
}

ThreadPoolExecutor::~ThreadPoolExecutor()
{
    shutdown(true, false);
}

void ThreadPoolExecutor::enqueue(std::shared_ptr<detail::FutureCore> core, std::function<void()> run)
{
    std::lock_guard lock(mutex_);
    if (shutdown_)
        throw ExecutorShutdownError();
    queue_.push_back({std::move(core), std::move(run)});
    if (idle_ >= static_cast<int>(queue_.size()))
        wake_.notify_one();
    else if (static_cast<int>(threads_.size()) < max_workers_)
        start_thread_locked();
    else
        wake_.notify_one();
}

void ThreadPoolExecutor::start_thread_locked()
{
    const int index = static_cast<int>(threads_.size());
    threads_.emplace_back([this, index] { work_loop(index); });
}

void ThreadPoolExecutor::work_loop(int index)
{
    set_current_thread_name(prefix_ + QLatin1Char('_') + QString::number(index));
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        wake_.wait(lock, [this] { return shutdown_ || !queue_.empty(); });
        --idle_;
        if (queue_.empty())
            return; // shut down and nothing left
        Item item = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        item.run();
        item = {};
        lock.lock();
    }
}

void ThreadPoolExecutor::shutdown(bool wait, bool cancel_futures)
{
    std::deque<Item> dropped;
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        shutdown_ = true;
        if (cancel_futures)
            dropped.swap(queue_);
        if (wait)
            threads.swap(threads_);
    }
    wake_.notify_all();
    for (auto& item : dropped)
        item.core->cancel();
    for (auto& thread : threads) {
        // A task that shuts down its own pool cannot wait for itself.
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();
        else if (thread.joinable())
            thread.join();
    }
}

} // namespace tsm
