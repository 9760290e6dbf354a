/*
 * Puts a copying buffer under std::cerr and std::clog, and sends Qt messages and uncaught
 * exceptions to std::cerr, so they all take one path: first to the original stream, then through
 * append_to_error_log into the file. That function opens and closes the file on each call and
 * keeps one older log beside it. A per-thread flag stops logging from calling itself, and a mutex
 * keeps appending, rotating and clearing apart. Nothing is copied until install_error_logging has
 * run.
 */
#include "shell/error_log.h"

#include "shell/private_files.h"
#include "shell/runtime_paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QThread>
#include <QtGlobal>
#include <atomic>
#include <cstdlib>
#include <cxxabi.h>
#include <iostream>
#include <memory>
#include <mutex>
#include <streambuf>
#include <typeinfo>

#if __has_include(<execinfo.h>)
#include <execinfo.h>
#define TSM_HAS_BACKTRACE 1
#endif

namespace tsm {

namespace {

std::mutex log_mutex;

QString per_user_state_folder()
{
#if defined(Q_OS_WIN)
    const QString local = qEnvironmentVariable("LOCALAPPDATA");
    return local.isEmpty() ? QDir::home().filePath(QStringLiteral("AppData/Local")) : local;
#elif defined(Q_OS_MACOS)
    return QDir::home().filePath(QStringLiteral("Library/Application Support"));
#else
    // The base-directory rules ignore an empty or relative value.
    const QString state = qEnvironmentVariable("XDG_STATE_HOME");
    return QDir::isAbsolutePath(state) ? state : QDir::home().filePath(QStringLiteral(".local/state"));
#endif
}

QString previous_log_path(const QString& path)
{
    const QFileInfo info(path);
    // Only the last suffix is dropped: "errors.log" gives "errors" and then "errors.previous.log"
    // in the same folder.
    return info.dir().filePath(info.completeBaseName() + QStringLiteral(".previous.log"));
}

QString demangled(const char* name)
{
    int status = 0;
    // The demangler returns a malloc'd buffer, hence std::free. "St13runtime_error" becomes
    // "std::runtime_error"; a name it rejects is used as it is.
    std::unique_ptr<char, decltype(&std::free)> text(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                     &std::free);
    return QString::fromUtf8(status == 0 && text ? text.get() : name);
}

QString stack_text()
{
#ifdef TSM_HAS_BACKTRACE
    void* frames[64];
    const int count = backtrace(frames, 64);
    std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, count), &std::free);
    if (!symbols)
        return {};
    QString text = QStringLiteral("Stack (most recent call first):\n");
    // Frame 0 is this function itself, so it is left out.
    for (int i = 1; i < count; ++i)
        text += QStringLiteral("  ") + QString::fromLocal8Bit(symbols.get()[i]) + QLatin1Char('\n');
    return text;
#else
    return {};
#endif
}

// Copies every write into the log after it reached the underlying stream. Unbuffered, so each
// write reaches the file before the call returns.
class CopyingStreamBuf : public std::streambuf {
public:
    explicit CopyingStreamBuf(std::streambuf* underlying) : underlying_(underlying) {}

protected:
    std::streamsize xsputn(const char* text, std::streamsize count) override
    {
        const std::streamsize written = underlying_->sputn(text, count);
        // The log gets all `count` bytes even when the underlying stream takes fewer, while the
        // caller still sees that stream's own result.
        append_to_error_log(error_log_path(), QByteArray(text, qsizetype(count)));
        return written;
    }

    int_type overflow(int_type character) override
    {
        // No character to write; returning eof here would signal a failure.
        if (traits_type::eq_int_type(character, traits_type::eof()))
            return traits_type::not_eof(character);
        const char c = traits_type::to_char_type(character);
        return xsputn(&c, 1) == 1 ? character : traits_type::eof();
    }

    int sync() override { return underlying_->pubsync(); }

private:
    std::streambuf* underlying_;
};

void write_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    std::cerr << qFormatLogMessage(type, context, message).toStdString() << '\n' << std::flush;
    if (type == QtFatalMsg)
        std::abort();
}

std::terminate_handler previous_terminate = nullptr;

void report_then_terminate()
{
    // Terminate can also be called with no exception active, and then there is nothing to report.
    if (const auto error = std::current_exception())
        report_uncaught_exception(error);
    if (previous_terminate)
        previous_terminate();
    std::abort();
}

} // namespace

QString error_log_path(const RuntimeLayout& layout)
{
    if (layout.portable)
        return QDir(layout.work_path()).filePath(QStringLiteral("logs/") + LOG_NAME);
    return QDir(per_user_state_folder()).filePath(QStringLiteral("Vornelix/Tsmaro/") + LOG_NAME);
}

QString error_log_path()
{
    return error_log_path(runtime_layout());
}

void append_to_error_log(const QString& path, const QByteArray& utf8)
{
    // A warning raised while appending must not re-enter the lock it holds.
    thread_local bool appending = false;
    if (utf8.isEmpty() || appending)
        return;
    appending = true;
    // Declared before the lock, so the flag is cleared only after the mutex is released.
    const auto reset = qScopeGuard([] { appending = false; });
    std::lock_guard lock(log_mutex);
    const QFileInfo info(path);
    if (!make_private_folder(info.path()))
        return;
    // With 2097000 bytes in the file, 152 more reach the limit exactly and are appended; 153
    // rotate first. A new file takes its first text whole, whatever its size.
    if (info.exists() && info.size() + utf8.size() > MAX_LOG_SIZE) {
        const QString previous = previous_log_path(path);
        // QFile::rename does not overwrite, so the older log has to go first. If the move fails,
        // the text is dropped and the full file does not grow.
        QFile::remove(previous);
        if (!QFile::rename(path, previous))
            return;
    }
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Append, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        file.write(utf8);
}

QString read_error_log()
{
    QFile file(error_log_path());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

void clear_error_log()
{
    // Held over both deletions, so no rotation can fall between them.
    std::lock_guard lock(log_mutex);
    const QString path = error_log_path();
    QFile::remove(path);
    QFile::remove(previous_log_path(path));
}

void install_error_logging()
{
    static std::atomic<bool> installed{false};
    // A second run would store report_then_terminate as its own predecessor, and it would then
    // call itself without end.
    if (installed.exchange(true))
        return;
    // Streams and buffers live as long as the process: threads may write until the very end.
    static CopyingStreamBuf cerr_copy(std::cerr.rdbuf());
    static CopyingStreamBuf clog_copy(std::clog.rdbuf());
    // Swapped only after both copies have taken the original buffers; otherwise they would forward
    // to themselves.
    std::cerr.rdbuf(&cerr_copy);
    std::clog.rdbuf(&clog_copy);
    qInstallMessageHandler(write_qt_message);
    previous_terminate = std::set_terminate(report_then_terminate);
}

QString exception_report(std::exception_ptr error)
{
    QString type;
    QString message;
    try {
        // Rethrowing is the way to reach the type and message behind the pointer, which must not
        // be null.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        type = demangled(typeid(e).name());
        message = QString::fromUtf8(e.what());
    } catch (...) {
        // Covers types outside std::exception: a thrown int is reported as "int" with an empty
        // message.
        const std::type_info* info = abi::__cxa_current_exception_type();
        type = info ? demangled(info->name()) : QStringLiteral("unknown exception");
    }
    return type + QStringLiteral(": ") + message + QLatin1Char('\n') + stack_text();
}

void log_exception(const QString& context, std::exception_ptr error)
{
    // Joined into one string and written at once, so that other threads' output does not land
    // inside the report.
    std::cerr << (context + QLatin1Char('\n') + exception_report(error)).toStdString() << std::flush;
}

void log_failure(const QString& context, const QString& reason)
{
    // Trimmed before newlines become spaces, so none is left at the end: "bad header\nat 12\n"
    // ends up as "bad header at 12".
    QString line = context + QStringLiteral(": ") + reason.trimmed();
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    std::cerr << (line + QLatin1Char('\n')).toStdString() << std::flush;
}

void report_uncaught_exception(std::exception_ptr error)
{
    QString thread = QThread::currentThread() ? QThread::currentThread()->objectName() : QString();
    // Unnamed threads are shown by their id in hexadecimal: 4096 reads 0x1000.
    if (thread.isEmpty())
        thread = QStringLiteral("0x") + QString::number(quintptr(QThread::currentThreadId()), 16);
    log_exception(QStringLiteral("Uncaught exception in thread ") + thread + QLatin1Char(':'), error);
}

} // namespace tsm
