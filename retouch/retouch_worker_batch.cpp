// The batch side of the retouch worker: how many frames are in work, the run itself and the
// writing of its files.
#include "retouch/retouch_worker.h"

#include "imaging/decode_error.h"
#include "imaging/imaging.h"
#include "shell/executor.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace tsm {

// ---- control ----

void BatchControl::apply(const QString& command)
{
    {
        std::lock_guard lock(mutex_);
        if (command == QLatin1String("pause")) {
            running_ = false;
        } else if (command == QLatin1String("resume")) {
            running_ = true;
        } else if (command == QLatin1String("stop")) {
            stopped_ = true;
            // Without this a paused waiter would sleep on and not see the stop.
            running_ = true;
        } else {
            return;
        }
    }
    // Sent after the lock is released, so a woken waiter can take the mutex at once.
    changed_.notify_all();
}

bool BatchControl::wait_while_paused()
{
    std::unique_lock lock(mutex_);
    // Returns at once when the batch is running. The wait releases the mutex, so apply can still
    // get in during a pause.
    changed_.wait(lock, [this] { return running_; });
    return !stopped_;
}

bool BatchControl::stopped() const
{
    std::lock_guard lock(mutex_);
    return stopped_;
}

// ---- sizing ----

int frame_workers(int processors, double memory_gb, double largest_megapixels, bool neural, bool gpu)
{
    // Counts 0.06 GB for each megapixel, and at least 0.24 GB for small frames.
    const double per_frame = std::max(4.0, largest_megapixels) * 0.06;
    // Sets 2 GB aside. With 8 GB available and 24 megapixels, a frame takes 1.44 GB and 6 / 1.44
    // allows 4. The inner maximum keeps the result at 1 or more when memory is short.
    const int by_memory = std::max(1, int(std::floor(std::max(memory_gb - 2.0, per_frame) / per_frame)));
    if (gpu)
        return std::max(1, std::min(2, by_memory));
    if (!neural)
        return std::max(1, std::min({ MAX_FRAMES_IN_WORK, processors, by_memory }));
    if (processors < 4)
        return 1;
    // The neural step gets fewer frames than there are processors: 4 to 8 give 2, 12 give 4, and
    // 18 or more reach the cap.
    const int by_cores = processors < 9 ? 2 : std::min(MAX_FRAMES_IN_WORK, processors / 3);
    return std::max(1, std::min({ MAX_FRAMES_IN_WORK, by_cores, by_memory }));
}

int logical_processor_count()
{
    const unsigned count = std::thread::hardware_concurrency();
    // The standard library returns 0 when the count is unknown.
    return count == 0 ? 4 : int(count);
}

double available_memory_gb()
{
    // On Linux the kernel ends a process rather than failing its allocation: what counts is what
    // is free for the taking now, not the machine's total.
    QFile meminfo(QStringLiteral("/proc/meminfo"));
    if (meminfo.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : meminfo.readAll().split('\n')) {
            if (!line.startsWith("MemAvailable:"))
                continue;
            bool ok = false;
            // Skips the 13 characters of the label and takes the number before the unit: "8388608
            // kB" gives 8.0.
            const double kilobytes = line.mid(13).trimmed().split(' ').value(0).toDouble(&ok);
            if (ok)
                return kilobytes * 1024.0 / 1073741824.0;
        }
    }
    // Fallback when the file or its line cannot be read. It counts free pages, and sysconf returns
    // -1 for a value it does not know.
    const long pages = sysconf(_SC_AVPHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page_size > 0)
        return double(pages) * double(page_size) / 1073741824.0;
    return 4.0;
}

double batch_megapixels(const QList<RetouchTask>& tasks)
{
    // A negative value marks that no size has been read yet.
    double largest = -1;
    for (const RetouchTask& task : tasks) {
        const std::optional<QSize> size = read_pixel_size(task.source, false);
        if (!size)
            continue;
        double scale = 1.0;
        // A side limit only shrinks: 6000 x 4000 with a limit of 3000 counts as 6 megapixels. The
        // 1 in the maximum prevents a division by zero.
        if (task.max_side)
            scale = std::min(1.0, double(*task.max_side) / std::max({ size->width(), size->height(), 1 }));
        largest = std::max(largest, double(size->width()) * scale * double(size->height()) * scale / 1000000.0);
    }
    return largest < 0 ? 24.0 : largest;
}

std::optional<QString> batch_output_folder(const QList<RetouchTask>& tasks)
{
    std::optional<QString> folder;
    for (const RetouchTask& task : tasks) {
        if (task.target.isEmpty())
            throw RetouchError(QStringLiteral("%1: не указан файл результата").arg(QFileInfo(task.source).fileName()));
        // Made absolute and cleaned so that different spellings of one path compare equal. The
        // comparison is of text, so symbolic links are not resolved.
        const QString parent = QDir::cleanPath(QFileInfo(task.target).absolutePath());
        if (folder && *folder != parent)
            throw RetouchError(QStringLiteral("Результаты пакета должны лежать в одной папке: %1 и %2").arg(*folder, parent));
        folder = parent;
    }
    return folder;
}

// ---- failures ----

QString failure_text(const std::exception& error)
{
    return QString::fromUtf8(error.what()).trimmed();
}

bool is_memory_exhaustion(const std::exception& error)
{
    // Casting pointers gives null for another type instead of throwing, so both kinds of failure
    // can be tried in turn.
    if (dynamic_cast<const std::bad_alloc*>(&error))
        return true;
    const auto* decode = dynamic_cast<const DecodeError*>(&error);
    return decode && decode->kind() == DecodeError::Kind::OutOfMemory;
}

// ---- writing ----

bool write_fully(int fd, const QByteArray& bytes)
{
    qsizetype written = 0;
    while (written < bytes.size()) {
        // A write may accept only part of the bytes, so the next one continues from the offset
        // reached.
        const ssize_t step = ::write(fd, bytes.constData() + written, size_t(bytes.size() - written));
        if (step < 0 && errno == EINTR)
            continue;
        if (step <= 0)
            return false;
        written += step;
    }
    return true;
}

namespace {

QString system_error_text(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

void write_all(int fd, const QByteArray& bytes, const QString& name)
{
    if (!write_fully(fd, bytes))
        throw RetouchError(QStringLiteral("Не удалось записать %1: %2").arg(name, system_error_text(errno)));
}

// Moves the temporary file onto the target unless something is there by now.
void publish(const QByteArray& temporary, const QByteArray& target, const QString& name)
{
    // The check and the move are one atomic step, so another process cannot slip a file in between
    // them.
    if (::renameat2(AT_FDCWD, temporary.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0)
        return;
    // Saved at once, because later calls can overwrite errno.
    int error = errno;
    // A file system without the no-replace rename: a hard link refuses an existing name too.
    if (error == EINVAL || error == ENOSYS) {
        if (::link(temporary.constData(), target.constData()) == 0) {
            ::unlink(temporary.constData());
            return;
        }
        // From here the reason is the link's, so an existing target is reported the same way on
        // both routes.
        error = errno;
    }
    if (error == EEXIST)
        throw RetouchError(QStringLiteral("%1 уже существует").arg(name));
    throw RetouchError(QStringLiteral("Не удалось сохранить %1: %2").arg(name, system_error_text(error)));
}

} // namespace

void write_result(const QString& target, const RgbFrame& frame, const QString& source)
{
    const QFileInfo info(target);
    const QString name = info.fileName();
    if (!QFileInfo(info.absolutePath()).isDir() && !QDir().mkpath(info.absolutePath()))
        throw RetouchError(QStringLiteral("Не удалось создать папку %1").arg(info.absolutePath()));
    // Metadata and JPEG are prepared before the temporary file is created, so a failure here
    // leaves nothing to clean up.
    const ExportMetadata metadata = read_export_metadata(source);
    const QByteArray jpeg = jpeg_with_metadata(
        encode_rgb_jpeg(reinterpret_cast<const uchar*>(frame.pixels.constData()), frame.width, frame.height, 95, false),
        metadata.exif, metadata.icc.value_or(QByteArray()));

    // Lies beside the target, because neither a rename nor a hard link can cross file systems.
    const QByteArray temporary = QFile::encodeName(target + QStringLiteral(".tmp"));
    // O_EXCL refuses a temporary file that already exists. This open stands outside the try block,
    // so such a file is not deleted by the cleanup.
    int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        throw RetouchError(QStringLiteral("Не удалось создать %1.tmp: %2").arg(name, system_error_text(errno)));
    try {
        write_all(fd, jpeg, name);
        // The data is flushed before the file gets its final name, so that a crash does not leave
        // that name on a partly written file.
        const bool synced = ::fsync(fd) == 0;
        // Kept because the close below may change errno before the message is built.
        const int sync_error = errno;
        // Closed once only: frames are written side by side, and the number may be reused at once.
        const bool closed = ::close(std::exchange(fd, -1)) == 0;
        if (!synced || !closed)
            throw RetouchError(QStringLiteral("Не удалось записать %1: %2").arg(name, system_error_text(synced ? errno : sync_error)));
        publish(temporary, QFile::encodeName(target), name);
    } catch (...) {
        // The descriptor is still open only if the write failed; after the close above, fd holds
        // -1.
        if (fd >= 0)
            ::close(fd);
        ::unlink(temporary.constData());
        throw;
    }
}

// ---- the run ----

namespace {

// State of one run. The calling thread goes through submit_all, run_postponed and finish in that
// order, while pool threads run attempt. The mutex guards the counters and the postponed list, and
// events are sent under it, so they go out one at a time and in step with the counts.
class BatchRun {
public:
    BatchRun(const QList<RetouchTask>& tasks, const std::function<void(const RetouchTask&)>& render, const EventSink& send)
        : tasks_(tasks), render_(render), send_(send)
    {
    }

    void submit_all(int frames_in_work, BatchControl* control)
    {
        ThreadPoolExecutor pool(frames_in_work, QStringLiteral("retouch-frame"));
        for (const RetouchTask& task : tasks_) {
            {
                std::unique_lock lock(mutex_);
                // After a memory failure the limit drops to 1, so the next frame waits until none
                // is in work.
                changed_.wait(lock, [&] { return in_work_ < (tight_ ? 1 : frames_in_work); });
            }
            // Asked once a frame could start, so a pause or stop that came while frames were in
            // work holds the next one.
            if (control && !control->wait_while_paused()) {
                stopped_ = true;
                break;
            }
            {
                std::lock_guard lock(mutex_);
                // Counted before submitting, so the next wait already sees this frame. The lock is
                // not held during a pause, which lets running frames finish and report.
                ++in_work_;
            }
            // The task is captured by value, but the run itself by pointer, so the run must
            // outlive the pool's work.
            pool.submit([this, task] { attempt(task); });
        }
        std::unique_lock lock(mutex_);
        // Also reached after a stop: frames already in work are finished, and the postponed list
        // is complete once the count is 0.
        changed_.wait(lock, [&] { return in_work_ == 0; });
        lock.unlock();
        pool.shutdown(true);
    }

    void run_postponed(BatchControl* control)
    {
        // Copied so that the mutex is free while rendering; render_and_count and fail lock it
        // themselves.
        std::deque<RetouchTask> postponed;
        {
            std::lock_guard lock(mutex_);
            postponed.assign(postponed_.begin(), postponed_.end());
        }
        for (const RetouchTask& task : postponed) {
            if (control && !control->wait_while_paused()) {
                stopped_ = true;
                return;
            }
            try {
                render_and_count(task);
            } catch (const std::exception& error) {
                const QString name = QFileInfo(task.source).fileName();
                // A second memory failure is final here: the frame counts as failed and is not
                // postponed again.
                fail(is_memory_exhaustion(error) ? QString::fromUtf8(OUT_OF_MEMORY_FRAME) + name
                                                 : name + QStringLiteral(": ") + failure_text(error));
            }
        }
    }

    void finish()
    {
        std::lock_guard lock(mutex_);
        // A stopped run sends both events: 3 of 10 done and 1 failed gives stopped with 3 and 10,
        // then completed with 3, 10 and 1.
        if (stopped_)
            send_(RetouchEvent::stopped(done_, int(tasks_.size())));
        send_(RetouchEvent::completed(done_, int(tasks_.size()), failed_));
    }

private:
    // Runs on a pool thread. Failures of the render are caught here, because one that escaped
    // would skip the decrement below and leave submit_all waiting.
    void attempt(const RetouchTask& task)
    {
        try {
            render_and_count(task);
        } catch (const std::exception& error) {
            if (is_memory_exhaustion(error)) {
                // What the attempt held is released by now; the rest runs one frame at a time.
                std::lock_guard lock(mutex_);
                tight_ = true;
                // Neither done nor failed yet; run_postponed decides which.
                postponed_.push_back(task);
            } else {
                fail(QFileInfo(task.source).fileName() + QStringLiteral(": ") + failure_text(error));
            }
        } catch (...) {
            fail(QFileInfo(task.source).fileName() + QStringLiteral(": неизвестная ошибка"));
        }
        {
            std::lock_guard lock(mutex_);
            // Comes after the postponed entry is stored, so a count of 0 means the list can be
            // read in full.
            --in_work_;
        }
        changed_.notify_all();
    }

    void render_and_count(const RetouchTask& task)
    {
        // Runs without the lock, so frames can overlap. If it throws, nothing is counted and no
        // progress is sent.
        render_(task);
        std::lock_guard lock(mutex_);
        ++done_;
        send_(RetouchEvent::progress(done_, int(tasks_.size()), task.source, task.target));
    }

    // Takes the mutex, so the caller must not already hold it.
    void fail(const QString& message)
    {
        std::lock_guard lock(mutex_);
        ++failed_;
        send_(RetouchEvent::error(message));
    }

    // The run keeps references only, so the tasks, the render function and the sink must outlive
    // it.
    const QList<RetouchTask>& tasks_;
    const std::function<void(const RetouchTask&)>& render_;
    const EventSink& send_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int in_work_ = 0;
    int done_ = 0;
    int failed_ = 0;
    // Once set, it stays set for the rest of the run.
    bool tight_ = false;
    bool stopped_ = false;
    std::vector<RetouchTask> postponed_;
};

} // namespace

void run_batch(const QList<RetouchTask>& tasks, int frames_in_work, const std::function<void(const RetouchTask&)>& render,
               BatchControl* control, const EventSink& send)
{
    BatchRun run(tasks, render, send);
    // With a limit of 0 the first wait in submit_all would never end, hence at least 1.
    run.submit_all(std::max(1, frames_in_work), control);
    run.run_postponed(control);
    run.finish();
}

} // namespace tsm
