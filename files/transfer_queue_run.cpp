// The worker side of the transfer queue: counting, staging, publishing, moving, the locked-file
// retry and the checkpoints. Runs on the queue's "file-transfer" threads and touches only its own
// task's live fields.
#include "files/transfer_queue.h"

#include "imaging/cache.h"
#include "imaging/cache_maintenance.h"
#include "shell/file_rename.h"
#include "shell/i18n.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdio.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tsm {

namespace {

// Shortest gap in seconds between two progress reports of a task, so that fast copies of small
// files do not flood the GUI thread with events.
constexpr double REPORT_INTERVAL_SECONDS = 0.1;
// A paused worker wakes this often to look for a cancel.
constexpr int PAUSE_SLICE_MS = 100;
// How long a busy file is retried. With the pause below, that is about 300 attempts at most.
constexpr double LOCKED_RETRY_SECONDS = 30.0;
constexpr auto LOCKED_RETRY_PAUSE = std::chrono::milliseconds(100);
const QString PREPARED_DETAIL = QStringLiteral("Подготовка завершена");

// A failure of the file system: its text becomes the task's error line.
class FsError : public std::runtime_error {
public:
    FsError(int code, const QString& text)
        : std::runtime_error(text.toStdString()), code(code)
    {
    }
    // The errno value. Callers branch on it: with_locked_retry on a busy file, publish on EEXIST,
    // transfer on EXDEV.
    int code;
};

[[noreturn]] void fail(int code)
{
    throw FsError(code, QString::fromLocal8Bit(std::strerror(code)));
}

// Call it directly after the failed system call, since a library call in between may overwrite
// errno.
[[noreturn]] void fail_errno()
{
    fail(errno);
}

QByteArray native(const QString& path)
{
    return QFile::encodeName(path);
}

// Marks of the tasks running in this process: their staging names are not leftovers.
std::mutex running_marks_mutex;
// Guarded by running_marks_mutex, because parallel workers register their marks and sweep folders
// at the same time.
QSet<QString> running_marks;

bool is_running_mark(const QString& mark)
{
    std::lock_guard lock(running_marks_mutex);
    return running_marks.contains(mark);
}

// Holds a mark in the set for the lifetime of the object, so it is taken out again on every way
// out of run_transfer_task, exceptions included.
struct MarkRegistration {
    explicit MarkRegistration(QString mark) : mark(std::move(mark))
    {
        std::lock_guard lock(running_marks_mutex);
        // this->mark is needed: the bare name is the constructor's parameter, which has been moved
        // from.
        running_marks.insert(this->mark);
    }
    ~MarkRegistration()
    {
        std::lock_guard lock(running_marks_mutex);
        running_marks.remove(mark);
    }
    QString mark;
};

// With follow the target of a link is examined, without it the link itself. Any failure gives
// nothing, not just a missing path.
std::optional<struct stat> stat_of(const QString& path, bool follow)
{
    struct stat st {};
    const int rc = follow ? ::stat(native(path).constData(), &st) : ::lstat(native(path).constData(), &st);
    if (rc != 0)
        return std::nullopt;
    return st;
}

// A dangling link counts as present, because it still occupies the name a rename would need.
bool lexists(const QString& path)
{
    return stat_of(path, false).has_value();
}

QString parent_of(const QString& path)
{
    return QFileInfo(path).absolutePath();
}

// Builds a hidden name in the target's own folder, so that the later rename stays within one file
// system. For photo.jpg, the kind .zarvo-part- and the mark 1a2b3c4d it gives
// .photo.jpg.zarvo-part-1a2b3c4d. remove_transfer_leftovers parses this shape, so the two must
// change together.
QString sibling(const QString& target, const char* kind, const QString& mark)
{
    const QFileInfo info(target);
    return QDir(info.absolutePath()).filePath(QStringLiteral(".") + info.fileName() + QLatin1String(kind) + mark);
}

void make_folders(const QString& folder)
{
    if (!QDir().mkpath(folder)) {
        // The code is saved before isDir can change errno. A folder that exists by now, perhaps
        // made by a parallel worker, is no failure.
        const int code = errno ? errno : EIO;
        if (!QFileInfo(folder).isDir())
            fail(code);
    }
}

// Removes a file, a link or a whole tree; links are removed, never followed.
void remove_tree(const QString& path)
{
    const auto st = stat_of(path, false);
    if (!st)
        return;
    if (S_ISDIR(st->st_mode)) {
        // Hidden and System bring in dot files, dangling links, pipes and sockets; an entry left
        // out of the list would make the rmdir below fail.
        const QStringList names = QDir(path).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden
                                                       | QDir::System);
        for (const QString& name : names)
            remove_tree(QDir(path).filePath(name));
        // ENOENT is accepted, so something else removing the same object meanwhile does no harm
        // and the whole call can be repeated.
        if (::rmdir(native(path).constData()) != 0 && errno != ENOENT)
            fail_errno();
        return;
    }
    if (::unlink(native(path).constData()) != 0 && errno != ENOENT)
        fail_errno();
}

// For clean-up whose failure must not replace the exception in flight or turn a finished publish
// into an error; the failure is just logged.
void remove_quietly(const QString& path)
{
    try {
        remove_tree(path);
    } catch (const std::exception& error) {
        qWarning().noquote() << QStringLiteral("Transfer: cannot remove %1: %2").arg(path, QString::fromUtf8(error.what()));
    }
}

void rename_replacing(const QString& from, const QString& to)
{
    if (::rename(native(from).constData(), native(to).constData()) != 0)
        fail_errno();
}

// One run of one local task. run_local counts, then passes each entry to transfer, which either
// renames the source directly or copies to a staging name and publishes that. An FsError ends one
// entry and becomes an error line; TransferCancelled ends the run and is handled in
// run_transfer_task.
class TaskRun {
public:
    TaskRun(TransferManager& manager, TransferTask& task) : manager_(manager), task_(task) {}

    void run_local()
    {
        // Counting comes first so that the totals are known before the first byte moves, and the
        // rename path needs the per-entry totals.
        count();
        report(PREPARED_DETAIL);
        for (const TransferEntry& entry : task_.entries) {
            manager_.checkpoint(task_);
            // Only FsError is caught here. TransferCancelled is not derived from it and so leaves
            // the loop, skipping the remaining entries.
            try {
                transfer(entry);
            } catch (const FsError& error) {
                errors.append(QFileInfo(entry.source).fileName() + QStringLiteral(": ")
                              + QString::fromStdString(error.what()));
            }
        }
    }

    QStringList errors;

private:
    void report(const QString& detail)
    {
        const double now = transfer_clock();
        // Reports inside the interval are dropped while files remain. Once completed reaches total
        // the report goes out regardless: of 3 quick files the second may be dropped, but not the
        // third, so the final counts arrive.
        if (now - task_.last_report_at < REPORT_INTERVAL_SECONDS && task_.live.completed_files < task_.live.total_files)
            return;
        task_.last_report_at = now;
        emit manager_._progressArrived(task_.identifier, task_.live.completed_files, task_.live.total_files,
                                       task_.live.transferred_bytes, task_.live.total_bytes, detail, now);
    }

    // --- Counting ---

    QPair<qint64, qint64> count_entry(const QString& source)
    {
        // The top object is followed if it is a link, as transfer does. A missing source counts as
        // nothing here; transfer raises its error later.
        const auto top = stat_of(source, true);
        if (!top)
            return { 0, 0 };
        if (S_ISREG(top->st_mode))
            return { 1, top->st_size };
        if (!S_ISDIR(top->st_mode))
            return { 0, 0 };
        qint64 files = 0, bytes = 0;
        QStringList folders { source };
        // Works through the tree with a list instead of recursion, and a checkpoint per folder
        // lets a long count be paused or cancelled.
        while (!folders.isEmpty()) {
            const QString folder = folders.takeFirst();
            manager_.checkpoint(task_);
            const QFileInfoList children = QDir(folder).entryInfoList(
                QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
            for (const QFileInfo& child : children) {
                // Linked folders are not entered, which matches copy_folder and avoids endless
                // loops. A link to a file counts with the size of the file it points to, since
                // that content is what gets copied.
                if (child.isDir()) {
                    if (!child.isSymLink())
                        folders.append(child.absoluteFilePath());
                } else if (const auto st = stat_of(child.absoluteFilePath(), true); st && S_ISREG(st->st_mode)) {
                    ++files;
                    bytes += st->st_size;
                }
            }
        }
        return { files, bytes };
    }

    void count()
    {
        for (const TransferEntry& entry : task_.entries) {
            manager_.checkpoint(task_);
            const QPair<qint64, qint64> totals = count_entry(entry.source);
            // Kept for a move by rename, which copies no bytes and books these totals in one step.
            task_.entry_totals.insert(entry.source, totals);
            task_.live.total_files += totals.first;
            task_.live.total_bytes += totals.second;
        }
    }

    // --- Locked-file retry ---

    static bool is_sharing_failure(int code)
    {
        // On Linux only a busy file is held by someone for a moment; a refused permission stays
        // refused, so it is final at once.
        return code == EBUSY || code == ETXTBSY;
    }

    template <class Operation>
    void with_locked_retry(Operation&& operation, bool honour_cancel = true)
    {
        // The operation runs at least once and must be repeatable. A busy error before the
        // deadline leads to another attempt, so one at 29.9 s is retried and one at 30.1 s is
        // passed on; other errors are passed on at once. With honour_cancel, each attempt starts
        // with a checkpoint.
        const double deadline = transfer_clock() + LOCKED_RETRY_SECONDS;
        while (true) {
            if (honour_cancel)
                manager_.checkpoint(task_);
            try {
                operation();
                return;
            } catch (const FsError& error) {
                if (!is_sharing_failure(error.code) || transfer_clock() >= deadline)
                    throw;
            }
            std::this_thread::sleep_for(LOCKED_RETRY_PAUSE);
        }
    }

    // --- Publishing ---

    void publish(const QString& prepared, const QString& target, bool replace)
    {
        manager_.checkpoint(task_);
        // The check alone could be outdated a moment later. The rename that refuses to replace
        // closes that gap: a target created in between gives EEXIST and is not overwritten.
        if (!lexists(target)) {
            try {
                with_locked_retry([&] {
                    if (const int code = rename_no_replace(prepared, target))
                        fail(code);
                });
            } catch (const FsError& error) {
                if (error.code == EEXIST)
                    throw FsError(EEXIST, gettext("цель появилась после постановки в очередь"));
                throw;
            }
            return;
        }
        if (!replace)
            throw FsError(EEXIST, gettext("цель появилась после постановки в очередь"));
        const QString backup = sibling(target, ".zarvo-replaced-", task_.mark());
        // A leftover under the backup name could block the rename, for instance a folder that is
        // not empty.
        remove_tree(backup);
        // Two renames are used because one cannot put a file over a folder or replace a folder
        // that has content. If the process dies between them, remove_transfer_leftovers finds the
        // backup without its target and renames it back.
        with_locked_retry([&] { rename_replacing(target, backup); });
        try {
            // No cancel here: a cancel must never leave the target missing.
            with_locked_retry([&] { rename_replacing(prepared, target); }, false);
        } catch (...) {
            ::rename(native(backup).constData(), native(target).constData());
            // The prepared object still has its old name here, so a move by rename keeps its
            // source and transfer can clear away a staged copy.
            throw;
        }
        // The new object is already in place, so a backup that cannot be removed is logged and
        // does not fail the entry.
        remove_quietly(backup);
    }

    // --- Copying ---

    void copy_bytes(const QString& source, const QString& target, const QString& name)
    {
        // Allocated once, 16 MiB, and reused for the later files of the task.
        if (!task_.copy_buffer)
            task_.copy_buffer = std::make_unique<char[]>(size_t(COPY_CHUNK_SIZE));
        char* buffer = task_.copy_buffer.get();
        // O_NONBLOCK keeps the open itself from hanging on a pipe without a writer; the
        // regular-file test then rejects it, and the flag is cleared before reading.
        const int in = ::open(native(source).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (in < 0)
            fail_errno();
        // Closes the descriptor on every way out, exceptions included; -1 marks it as already
        // closed.
        struct Closer {
            int fd;
            ~Closer()
            {
                if (fd >= 0)
                    ::close(fd);
            }
        } in_closer { in };
        struct stat st {};
        if (::fstat(in, &st) != 0)
            fail_errno();
        // A pipe or device would block or never end: only regular files are copied.
        if (!S_ISREG(st.st_mode))
            fail(EINVAL);
        ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) & ~O_NONBLOCK);
        ::posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
        // O_EXCL refuses a name that already exists, which is why transfer clears the staging name
        // first. The copy stays private to the owner until fchmod sets the source's mode.
        int out = ::open(native(target).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (out < 0)
            fail_errno();
        Closer out_closer { out };
        // The kernel copies page to page where it can; the task's buffer serves the rest.
        bool in_kernel = true;
        while (true) {
            manager_.checkpoint(task_);
            if (in_kernel) {
                // The null offset makes sendfile advance the file position of the input, so if the
                // loop switches to read, that goes on exactly where sendfile stopped.
                const ssize_t sent = ::sendfile(out, in, nullptr, size_t(COPY_CHUNK_SIZE));
                if (sent > 0) {
                    task_.live.transferred_bytes += sent;
                    report(name);
                    continue;
                }
                if (sent == 0)
                    break;
                if (errno == EINTR)
                    continue;
                // These two codes mean that sendfile does not work for this pair of files, and the
                // loop changes over to the buffer for the rest of the file. Other errors, such as
                // a full disk, are final.
                if (errno != EINVAL && errno != ENOSYS)
                    fail_errno();
                in_kernel = false;
            }
            ssize_t count = ::read(in, buffer, size_t(COPY_CHUNK_SIZE));
            if (count < 0) {
                if (errno == EINTR)
                    continue;
                fail_errno();
            }
            if (count == 0)
                break;
            // write may take less than it was given: if 10 of 16 MiB are accepted, the next round
            // starts at offset 10 MiB with the remaining 6.
            for (ssize_t written = 0; written < count;) {
                const ssize_t step = ::write(out, buffer + written, size_t(count - written));
                if (step < 0) {
                    if (errno == EINTR)
                        continue;
                    fail_errno();
                }
                written += step;
            }
            task_.live.transferred_bytes += count;
            report(name);
        }
        // Set after the last write, because writing would change the modification time again. The
        // mask 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type.
        const struct timespec times[2] = { st.st_atim, st.st_mtim };
        if (::fchmod(out, st.st_mode & 07777) != 0 || ::futimens(out, times) != 0)
            fail_errno();
        // Disarmed before the close so that the descriptor is not closed twice when close fails.
        // Its result matters, since some file systems report a failed write only at this point.
        out_closer.fd = -1;
        if (::close(out) != 0)
            fail_errno();
    }

    void copy_file(const QString& source, const QString& target)
    {
        make_folders(parent_of(target));
        const QString name = QFileInfo(source).fileName();
        copy_bytes(source, target, name);
        // Raised after the whole file is written and closed, so a failed file is not counted as
        // completed.
        ++task_.live.completed_files;
        report(name);
    }

    static void stamp_folder(const QString& source, const QString& copy)
    {
        const auto st = stat_of(source, false);
        if (!st)
            fail_errno();
        const struct timespec times[2] = { st->st_atim, st->st_mtim };
        if (::chmod(native(copy).constData(), st->st_mode & 07777) != 0
            || ::utimensat(AT_FDCWD, native(copy).constData(), times, AT_SYMLINK_NOFOLLOW) != 0)
            fail_errno();
    }

    // Copies the tree under the staging name and sets modes and times at the end. The first error
    // ends the copy, and transfer then removes what was staged.
    void copy_folder(const QString& source, const QString& copy)
    {
        make_folders(copy);
        QList<QPair<QString, QString>> recorded { { source, copy } };
        QList<QPair<QString, QString>> walk { { source, copy } };
        while (!walk.isEmpty()) {
            const auto [from, to] = walk.takeFirst();
            manager_.checkpoint(task_);
            const QFileInfoList children = QDir(from).entryInfoList(
                QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
            QList<QPair<QString, QString>> below;
            for (const QFileInfo& child : children) {
                const QString child_copy = QDir(to).filePath(child.fileName());
                if (child.isDir()) {
                    // 0700 lets the worker fill the folder even when the source folder is
                    // read-only; stamp_folder sets the source's mode afterwards.
                    if (::mkdir(native(child_copy).constData(), 0700) != 0)
                        fail_errno();
                    recorded.append({ child.absoluteFilePath(), child_copy });
                    // A link to a folder arrives as an empty folder.
                    if (!child.isSymLink())
                        below.append({ child.absoluteFilePath(), child_copy });
                } else {
                    copy_file(child.absoluteFilePath(), child_copy);
                }
            }
            // Subfolders go to the front, so one branch is finished before the next: with a and b
            // waiting, reading a puts its child a1 first and leaves a1, b.
            walk = below + walk;
        }
        // Runs after all the copying, because adding an entry changes a folder's modification
        // time. The reverse order stamps children before parents, since a parent's final mode may
        // deny access to what lies below it.
        for (auto pair = recorded.crbegin(); pair != recorded.crend(); ++pair)
            stamp_folder(pair->first, pair->second);
    }

    // --- Folder caches follow moved photos ---

    void follow_caches(const QString& source, const QString& target, bool folder)
    {
        // The files have already moved at this point. Turning the error into an FsError limits it
        // to one error line for this entry, and the following entries still run.
        try {
            if (folder)
                relocate_folder_caches(source, target);
            else
                move_photo_cache_rows(parent_of(source), parent_of(target),
                                      { { QFileInfo(source).fileName(), QFileInfo(target).fileName() } });
        } catch (const std::exception& error) {
            throw FsError(EIO, QString::fromUtf8(error.what()));
        }
    }

    // --- One entry ---

    void sweep_leftovers(const QString& folder)
    {
        // One sweep per target folder and run is enough; without this test the folder would be
        // listed again for every entry.
        if (swept_.contains(folder))
            return;
        swept_.insert(folder);
        remove_transfer_leftovers(folder);
    }

    bool same_device(const QString& source, const QString& target_folder)
    {
        // A link as source is judged by where the link itself lies, because a rename moves the
        // link. A target folder that does not exist yet gives false, and the entry takes the copy
        // path, which creates it.
        const auto a = stat_of(source, false);
        const auto b = stat_of(target_folder, true);
        return a && b && a->st_dev == b->st_dev;
    }

    void transfer(const TransferEntry& entry)
    {
        const auto source_stat = stat_of(entry.source, true);
        if (!source_stat)
            throw FsError(ENOENT, gettext("источник больше не существует"));
        const bool folder = S_ISDIR(source_stat->st_mode);
        const QString name = QFileInfo(entry.source).fileName();
        const QString target_folder = parent_of(entry.target);
        if (task_.move && same_device(entry.source, target_folder)) {
            manager_.checkpoint(task_);
            bool renamed = true;
            try {
                // The source serves as the prepared object, so nothing is staged and a failed
                // rename leaves it where it was.
                publish(entry.source, entry.target, entry.replace);
            } catch (const FsError& error) {
                // Two mounts of one file system share a device number but refuse the rename.
                if (error.code != EXDEV)
                    throw;
                // When an old target had been set aside, publish has already renamed it back
                // before this error arrives, so the copy path below starts from the original
                // state.
                renamed = false;
            }
            if (renamed) {
                follow_caches(entry.source, entry.target, folder);
                const QPair<qint64, qint64> totals = task_.entry_totals.value(entry.source);
                // No bytes were copied, so the whole entry is booked at once: a folder counted as
                // 200 files adds 200 here.
                task_.live.completed_files += totals.first;
                task_.live.transferred_bytes += totals.second;
                report(name);
                return;
            }
        }
        make_folders(target_folder);
        sweep_leftovers(target_folder);
        const QString temporary = sibling(entry.target, ".zarvo-part-", task_.mark());
        // The staging name must be free: copy_bytes creates the file with O_EXCL, and copy_folder
        // expects its subfolders not to exist.
        remove_tree(temporary);
        try {
            if (folder)
                copy_folder(entry.source, temporary);
            else
                copy_file(entry.source, temporary);
            manager_.checkpoint(task_);
            publish(temporary, entry.target, entry.replace);
        } catch (...) {
            // Reached on failure and on cancel alike. Rethrowing keeps the exception's type, on
            // which run_local and run_transfer_task depend.
            remove_quietly(temporary);
            throw;
        }
        if (!task_.move)
            return;
        // The target is final before the source goes. A cancel seen at this checkpoint leaves both
        // the source and the finished copy. A retry after a partly removed tree simply carries on
        // with what is left.
        with_locked_retry([&] { remove_tree(entry.source); });
        follow_caches(entry.source, entry.target, folder);
    }

    TransferManager& manager_;
    TransferTask& task_;
    QSet<QString> swept_;
};

} // namespace

void TransferManager::checkpoint(TransferTask& task)
{
    // A paused task waits here in short slices, and a cancel ends the wait without a resume. A
    // running task passes straight through, so the call is cheap enough for each chunk of a copy.
    while (!task.run_event.is_set()) {
        task.run_event.wait_for(PAUSE_SLICE_MS);
        if (task.cancel_event.is_set())
            throw TransferCancelled();
    }
    if (task.cancel_event.is_set())
        throw TransferCancelled();
}

void TransferManager::set_external_total(TransferTask& task, qint64 files, qint64 bytes)
{
    // Negative totals become zero.
    task.live.total_files = std::max<qint64>(0, files);
    task.live.total_bytes = std::max<qint64>(0, bytes);
    // The totals are sent at once, without the interval test, and the reset keeps this report from
    // holding back the next one in advance_external.
    task.last_report_at = 0;
    emit _progressArrived(task.identifier, task.live.completed_files, task.live.total_files,
                          task.live.transferred_bytes, task.live.total_bytes, PREPARED_DETAIL, transfer_clock());
}

void TransferManager::advance_external(TransferTask& task, qint64 bytes, bool file_completed, const QString& name)
{
    // Negative amounts are ignored, so the shown volume cannot run backwards.
    task.live.transferred_bytes += std::max<qint64>(0, bytes);
    if (file_completed)
        ++task.live.completed_files;
    const double now = transfer_clock();
    // The same rule as in TaskRun::report: throttled while files remain, sent in any case once the
    // counts meet.
    if (now - task.last_report_at < REPORT_INTERVAL_SECONDS && task.live.completed_files < task.live.total_files)
        return;
    task.last_report_at = now;
    emit _progressArrived(task.identifier, task.live.completed_files, task.live.total_files,
                          task.live.transferred_bytes, task.live.total_bytes, name, now);
}

// Turns whatever the task does into one finish signal: a normal end, a cancel or an exception. No
// exception of the runner gets past the handlers below into the worker thread.
void run_transfer_task(TransferManager& manager, const TransferTaskPtr& task)
{
    const MarkRegistration registration(task->mark());
    QStringList errors;
    bool cancelled = false;
    try {
        if (task->is_network()) {
            task->external_runner(*task, manager);
        } else {
            TaskRun run(manager, *task);
            try {
                run.run_local();
            } catch (...) {
                // The run object is destroyed as the exception leaves this block, so the error
                // lines gathered so far are copied out first. A cancelled task thus still reports
                // the entries that failed before the cancel.
                errors = run.errors;
                throw;
            }
            errors = run.errors;
        }
    } catch (const TransferCancelled&) {
        // This handler must stand before the next one: TransferCancelled derives from
        // std::exception and would otherwise be listed as an error.
        cancelled = true;
    } catch (const std::exception& error) {
        errors.append(QString::fromUtf8(error.what()));
    } catch (...) {
        errors.append(QStringLiteral("unknown failure"));
    }
    emit manager._finishedArrived(task->identifier, errors, cancelled);
}

void remove_transfer_leftovers(const QString& folder)
{
    // Takes apart the names made by sibling: .photo.jpg.zarvo-replaced-1a2b3c4d yields photo.jpg,
    // replaced and 1a2b3c4d. A mark that is not exactly eight lower-case hexadecimal digits does
    // not match, and such a file is left alone.
    static const QRegularExpression leftover(
        QStringLiteral("^\\.(.+)\\.zarvo-(part|replaced)-([0-9a-f]{8})$"));
    const QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden
                                                     | QDir::System);
    for (const QString& name : names) {
        const QRegularExpressionMatch match = leftover.match(name);
        // A mark registered in this process belongs to a task at work, perhaps the caller itself,
        // whose staged data must stay.
        if (!match.hasMatch() || is_running_mark(match.captured(3)))
            continue;
        const QString path = QDir(folder).filePath(name);
        const QString target = QDir(folder).filePath(match.captured(1));
        // A kept-aside old target whose replacement never arrived is the user's only copy.
        if (match.captured(2) == QLatin1String("replaced") && !lexists(target)) {
            if (::rename(native(path).constData(), native(target).constData()) != 0)
                qWarning().noquote() << QStringLiteral("Transfer: cannot restore %1").arg(target);
            continue;
        }
        // What remains is a partial copy, or an old target whose name is occupied again; both can
        // go.
        remove_quietly(path);
    }
}

} // namespace tsm
