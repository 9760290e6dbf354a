#pragma once

#include <QByteArray>
#include <QString>
#include <exception>
#include <utility>

// The error log: everything the program writes to its error stream (std::cerr, std::clog and Qt's
// qDebug/qWarning/qCritical) is copied, as written, into errors.log in the per-user state folder
// (work/logs when portable). Text that native libraries write straight to descriptor 2 is not
// copied: write diagnostics through std::cerr or Qt's message functions.
//
// Thread contract: every function may be called from any thread; one lock serialises the size
// check, the rotation and the append.

class QEvent;
class QObject;

namespace tsm {

struct RuntimeLayout;

inline constexpr const char* LOG_NAME = "errors.log";
inline constexpr const char* PREVIOUS_LOG_NAME = "errors.previous.log";
inline constexpr qint64 MAX_LOG_SIZE = 2097152;

// The log file's path for the running program; computed on every call, creates nothing.
QString error_log_path();
QString error_log_path(const RuntimeLayout& layout);

// Appends UTF-8 text to the log at `path`: folders are created, and a write that would take the
// file past MAX_LOG_SIZE first moves it to errors.previous.log. Failures lose the text silently.
void append_to_error_log(const QString& path, const QByteArray& utf8);

// The whole current log (invalid UTF-8 replaced), or an empty text.
QString read_error_log();
// Deletes the current and the previous log; failures are ignored.
void clear_error_log();

// Main process only, once, first thing at start: copies the error stream into the log, routes Qt's
// messages through it and reports exceptions that would otherwise terminate the process.
void install_error_logging();

// The report of an exception: its type, its message and the reporting thread's stack.
QString exception_report(std::exception_ptr error);
// Writes the context line, then the exception's report, to the error stream.
void log_exception(const QString& context, std::exception_ptr error);
// Writes an expected failure (a damaged or unsupported file) as one line, "context: reason", to the
// error stream: no report and no stack, so that a folder of damaged files cannot flood the log.
void log_failure(const QString& context, const QString& reason);
// Writes the report of an exception that escaped a thread's function or an event handler.
void report_uncaught_exception(std::exception_ptr error);

// Wraps a thread's function so that an escaping exception is reported and ends only that thread
// (for std::thread, QThread::create and the like).
template <class F>
auto reporting_exceptions(F function)
{
    return [function = std::move(function)](auto&&... arguments) mutable {
        try {
            function(std::forward<decltype(arguments)>(arguments)...);
        } catch (...) {
            report_uncaught_exception(std::current_exception());
        }
    };
}

// The application class with exceptions from event handlers reported and the event loop kept
// running: `ExceptionReportingApplication<QApplication> app(argc, argv);`.
template <class Base>
class ExceptionReportingApplication : public Base {
public:
    using Base::Base;

    bool notify(QObject* receiver, QEvent* event) override
    {
        try {
            return Base::notify(receiver, event);
        } catch (...) {
            report_uncaught_exception(std::current_exception());
            return false;
        }
    }
};

} // namespace tsm
