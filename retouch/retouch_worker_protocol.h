#pragma once

#include "retouch/retouch_pipeline.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

#include <optional>
#include <variant>

// The line protocol between the batch retouch window and its worker processes
// (`tsmaro --retouch-worker --stdin`, or a job file in place of --stdin).
//
// Both directions carry one JSON object per line: UTF-8 with non-ASCII characters as themselves,
// each line ended by one line feed.
//
// Window -> worker (standard input):
//   - a command: an object with a non-empty "command" ("pause", "resume" or "stop"); it acts at
//     once, also while a batch runs; other commands are ignored.
//   - a job: any other JSON value, {"settings": {...}, "tasks": [...], "preview": bool}.
//     "settings" holds the fields of RetouchSettings by name (a missing one takes its default, an
//     unknown one fails the job). A preview job uses its first task; a batch job all of them.
//   A blank line, or one that is not UTF-8 JSON, is skipped.
//
// Worker -> window (standard output): events, objects whose first key is "event":
//   "preview"   "jpeg", "origin" [x, y], "full_size" [w, h], "exact", and "before" in the first
//               preview of a frame (new source, long-side limit or crop); the JPEGs are base64 of
//               quality 92, 4:4:4, no metadata.
//   "finished"  a job is over (also one replaced by a newer job before it was worked on): every
//               job gets exactly one, unless a fatal error ends the worker first.
//   "error"     "message": a failed preview job, a failed frame ("{name}: {message}"), or a fatal
//               error (then the worker exits with status 1).
//   "progress"  "done", "total", "source", "target": a batch frame was written (in the order
//               frames complete).
//   "stopped"   "done", "total": a batch stopped early, just before "completed".
//   "completed" "done", "total", "failed": the end of every batch.
//
// Typical exchanges: a preview with the neural step sends "preview" (exact false, with "before"
// for a new frame), "preview" (exact true), "finished". A batch of three whose second frame fails:
// "progress" 1/3, "error", "progress" 2/3, "completed" 2/3/1, "finished", exit 0. Jobs that
// arrive while a preview runs make it stale: it ends at its next check, the waiting jobs but the
// newest are answered "finished" unworked, and the newest is worked.
//
// Thread contract: plain functions and values; any thread.
namespace tsm {

// One photo of a job.
struct RetouchTask {
    QString source;
    QString target;                // batch tasks: the JPEG to write
    std::optional<int> max_side;   // limit of the decoded frame's long side; none (or 0): full size
    std::optional<QRect> region;   // 100 % previews: a crop in pixels of the full upright photo

    QJsonObject to_json(bool preview) const;
    // Throws RetouchError for a task that is not an object or whose fields have the wrong types.
    static RetouchTask from_json(const QJsonValue& value);
};

struct RetouchJob {
    RetouchSettings settings;
    QList<RetouchTask> tasks;
    bool has_tasks = false; // "tasks" was present
    bool preview = false;

    // The job's line, with its line feed.
    QByteArray to_line() const;
    // Throws RetouchError: "settings" missing or not an object, a key that is not a settings
    // field, "tasks" not a list, a malformed task.
    static RetouchJob from_json(const QJsonValue& value);
};

struct RetouchCommand {
    QString command;

    QByteArray to_line() const;
};

// One line read from the worker's standard input: nothing to do (blank or unreadable), a
// command, or a job's JSON value (parsed into a RetouchJob when its turn comes).
using RetouchInput = std::variant<std::monostate, RetouchCommand, QJsonValue>;
RetouchInput parse_input_line(const QByteArray& line);

RetouchSettings settings_from_json(const QJsonObject& object);
QJsonObject settings_to_json(const RetouchSettings& settings);

struct RetouchEvent {
    enum class Kind { Preview, Finished, Error, Progress, Stopped, Completed };
    Kind kind = Kind::Finished;
    // "preview"
    QByteArray jpeg;              // the JPEG bytes (base64 only on the line)
    std::optional<QByteArray> before;
    QPoint origin;
    QSize full_size;
    bool exact = false;
    // "error"
    QString message;
    // "progress", "stopped", "completed"
    int done = 0;
    int total = 0;
    int failed = 0;
    QString source;
    QString target;

    static RetouchEvent preview(QByteArray jpeg, std::optional<QByteArray> before, QPoint origin, QSize full_size, bool exact);
    static RetouchEvent finished();
    static RetouchEvent error(QString message);
    static RetouchEvent progress(int done, int total, QString source, QString target);
    static RetouchEvent stopped(int done, int total);
    static RetouchEvent completed(int done, int total, int failed);

    QString name() const;
    // The event's line, with its line feed.
    QByteArray to_line() const;
    // An event line from a worker, read as hostile input: none for anything malformed (not an
    // object, an unknown kind, fields of the wrong type, a line longer than MAX_EVENT_LINE, JPEG
    // text that is not base64).
    static std::optional<RetouchEvent> from_line(const QByteArray& line);
};

// Longest line either side reads; a longer one is dropped whole.
inline constexpr qsizetype MAX_EVENT_LINE = 128 * 1024 * 1024;
inline constexpr qsizetype MAX_JOB_LINE = 256 * 1024 * 1024;

// Splits a byte stream at line feeds, keeping an unfinished last piece until more bytes arrive.
// A line longer than the bound is dropped (up to its line feed) instead of growing without end.
class JsonLineSplitter {
public:
    explicit JsonLineSplitter(qsizetype max_line);
    // The whole lines completed by these bytes, without their line feeds.
    QList<QByteArray> feed(const QByteArray& bytes);

private:
    qsizetype max_line_;
    QByteArray pending_;
    bool dropping_ = false;
};

} // namespace tsm
