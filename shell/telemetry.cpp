/*
 * Reports one usage record per run and keeps undelivered records in a small JSON file. The GUI
 * thread builds a snapshot and hands it to a one-thread pool, which posts it together with queued
 * records of other sessions. A refused snapshot goes into the queue; an accepted send removes what
 * it carried. The GUI thread and the pool both touch the file, so every access goes through one
 * shared mutex. stop() queues the final record and retires the pool without waiting for the
 * network.
 */
#include "shell/telemetry.h"

#include "shell/blocking_http.h"
#include "shell/error_log.h"
#include "shell/executor.h"
#include "shell/task_lifecycle.h"
#include "shell/version.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>
#include <QSettings>
#include <QSysInfo>
#include <QUuid>
#include <chrono>
#include <cmath>
#ifdef Q_OS_UNIX
#include <sys/utsname.h>
#endif

namespace tsm {

namespace {

constexpr const char* QUEUE_NAME = "telemetry.json";
constexpr const char* QUEUE_TEMPORARY_NAME = "telemetry.tmp";
constexpr qint64 QUEUE_MAX_BYTES = 1 << 20;

QString session_key(const QJsonObject& record)
{
    return record.value(QStringLiteral("session_id")).toString();
}

// Records are stored oldest first, so the tail is kept. With 21 records and a limit of 20 the loop
// starts at index 1; with fewer than 20 the maximum keeps the start from going negative.
QJsonArray newest(const QJsonArray& records)
{
    QJsonArray kept;
    for (qsizetype i = std::max<qsizetype>(0, records.size() - TELEMETRY_QUEUE_LIMIT); i < records.size(); ++i)
        kept.append(records.at(i));
    return kept;
}

// A missing, unreadable, oversized or non-array file is an empty queue; non-object entries go.
QJsonArray read_queue_file(const QString& path)
{
    QFile file(path);
    if (file.size() > QUEUE_MAX_BYTES || !file.open(QIODevice::ReadOnly))
        return {};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    QJsonArray records;
    // array() is empty for a document that failed to parse or holds no array, so neither case
    // needs its own check.
    for (const QJsonValue& entry : document.array()) {
        if (entry.isObject())
            records.append(entry);
    }
    return records;
}

// The caller must hold the queue lock: the temporary file has one fixed name, and two writers
// would overwrite each other's half-written data. Failures are silent and leave the previous queue
// file in place.
void write_queue_file(const QString& path, const QJsonArray& records)
{
    const QFileInfo info(path);
    // The folder is the private log folder; create it the way the error log does.
    if (!QDir().mkpath(info.path()))
        return;
    QFile::setPermissions(info.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // The temporary file sits in the same folder as the queue, because rename() cannot move a file
    // across file systems.
    const QString temporary = info.dir().filePath(QString::fromLatin1(QUEUE_TEMPORARY_NAME));
    QFile file(temporary);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return;
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QByteArray bytes = QJsonDocument(newest(records)).toJson(QJsonDocument::Compact);
    // A short write, for instance on a full disk, must not replace the good queue, so the byte
    // count and the flush are both checked before the rename.
    const bool written = file.write(bytes) == bytes.size() && file.flush();
    file.close();
    if (!written) {
        QFile::remove(temporary);
        return;
    }
    // rename() replaces the target atomically on POSIX; QFile::rename would refuse an existing one.
    if (std::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(path).constData()) != 0)
        QFile::remove(temporary);
}

// The record replaces any older record of its session and the queue keeps its 20 newest.
void add_to_queue(const QString& path, std::mutex& lock, const QJsonObject& record)
{
    // The lock spans both the read and the write; otherwise a record added between them would be
    // lost. The mutex is not recursive, so callers must not hold it already.
    std::lock_guard guard(lock);
    QJsonArray kept;
    for (const QJsonValue& entry : read_queue_file(path)) {
        if (session_key(entry.toObject()) != session_key(record))
            kept.append(entry);
    }
    kept.append(record);
    write_queue_file(path, kept);
}

// One send: queued records of other sessions plus the snapshot. Only the records that travelled
// leave the queue on success, so a final record queued meanwhile by stop() survives.
bool send_sessions(const QString& path, std::shared_ptr<std::mutex> lock, const QJsonObject& snapshot,
                   const QString& url)
{
    QJsonArray earlier;
    {
        // Held only while the file is read. The request below can take seconds, and stop() on the
        // GUI thread needs this lock to queue its record.
        std::lock_guard guard(*lock);
        for (const QJsonValue& entry : read_queue_file(path)) {
            if (session_key(entry.toObject()) != session_key(snapshot))
                earlier.append(entry);
        }
    }
    QJsonArray sessions = earlier;
    sessions.append(snapshot);
    // With 20 queued records and the snapshot there are 21, so the oldest is left out. It did not
    // travel, so it also stays in the queue after a success and can go with a later send.
    sessions = newest(sessions);

    HttpRequest request;
    request.method = "POST";
    request.url = QUrl(url);
    request.headers = {{"Content-Type", "application/json"}};
    request.body = QJsonDocument(QJsonObject{{QStringLiteral("sessions"), sessions}}).toJson(QJsonDocument::Compact);
    request.timeout_ms = TELEMETRY_TIMEOUT_MS;
    request.max_response_bytes = 64 * 1024;
    const HttpResponse response = run_http_request(request);
    const QJsonDocument answer = QJsonDocument::fromJson(response.body);
    // Status 200 alone is not enough: a page served by something in between could carry it too.
    // The body must be a JSON object whose "ok" is the boolean true.
    const bool accepted = response.error.isEmpty() && response.status == 200 && answer.isObject()
                          && answer.object().value(QStringLiteral("ok")).toBool(false)
                          && answer.object().value(QStringLiteral("ok")).isBool();
    if (!accepted) {
        // Only the snapshot needs queueing, since the earlier records were read without being
        // removed from the file.
        add_to_queue(path, *lock, snapshot);
        return false;
    }
    std::lock_guard guard(*lock);
    QJsonArray remaining;
    // The file is read again because it may have changed during the request. contains() compares
    // whole records, so one with the same session but a duration of 412 instead of 300 does not
    // match and stays.
    for (const QJsonValue& entry : read_queue_file(path)) {
        if (!sessions.contains(entry))
            remaining.append(entry);
    }
    write_queue_file(path, remaining);
    return true;
}

QString utc_iso_microseconds()
{
    const auto now = std::chrono::system_clock::now();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    const QDateTime time = QDateTime::fromMSecsSinceEpoch(micros / 1000, Qt::UTC);
    // The fraction is padded to six digits: a remainder of 4200 microseconds gives ".004200",
    // where ".4200" would mean a different time.
    return time.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + QStringLiteral(".%1+00:00").arg(micros % 1000000, 6, 10, QChar(u'0'));
}

} // namespace

QString telemetry_queue_folder()
{
    return QFileInfo(error_log_path()).path();
}

QString telemetry_platform()
{
#if defined(Q_OS_WIN)
    return QStringLiteral("Windows");
#elif defined(Q_OS_MACOS)
    return QStringLiteral("macOS");
#elif defined(Q_OS_LINUX)
    return QStringLiteral("Linux");
#else
    return QSysInfo::kernelType().toLower();
#endif
}

QString telemetry_os_version()
{
    QString text;
#ifdef Q_OS_UNIX
    utsname names{};
    if (uname(&names) == 0)
        text = QString::fromLocal8Bit(names.release) + QStringLiteral(" (") + QString::fromLocal8Bit(names.version)
               + u')';
#endif
    // Reached with an empty text where uname is not available or has failed.
    if (text.isEmpty())
        text = QSysInfo::kernelVersion() + QStringLiteral(" (") + QSysInfo::productVersion() + u')';
    return text.left(128);
}

TelemetryClient::TelemetryClient(QSettings* settings, QObject* parent)
    : TelemetryClient(settings, TelemetryOptions{telemetry_queue_folder()}, parent)
{
}

// The pool has a single thread, so sends run one after another. The session identifier and start
// time are fixed here and stay the same in every snapshot of the run.
TelemetryClient::TelemetryClient(QSettings* settings, TelemetryOptions options, QObject* parent)
    : QObject(parent), settings_(settings), options_(std::move(options)),
      pool_(std::make_shared<ThreadPoolExecutor>(1, QStringLiteral("telemetry"))),
      queue_lock_(std::make_shared<std::mutex>()), started_text_(utc_iso_microseconds()),
      session_id_(QUuid::createUuid().toString(QUuid::WithoutBraces))
{
    // A monotonic clock measures the duration, so changing the system time during the run does not
    // distort it.
    monotonic_.start();
    interval_.setInterval(options_.interval_ms);
    connect(&interval_, &QTimer::timeout, this, &TelemetryClient::submit_snapshot);
    installation_id_ = settings_->value(INSTALLATION_SETTING).toString();
    // A missing or damaged identifier does not parse as a UUID. A new one is then stored, so that
    // later runs report the same installation.
    if (QUuid::fromString(installation_id_).isNull()) {
        installation_id_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
        settings_->setValue(INSTALLATION_SETTING, installation_id_);
    }
}

// Without a prior stop() no final record is queued; the pool is only retired, and sends already
// submitted still run.
TelemetryClient::~TelemetryClient()
{
    if (!stopped_)
        retire_executor(pool_, false);
}

bool TelemetryClient::enabled() const
{
    return !settings_->value(DISABLED_SETTING, false).toBool();
}

QString TelemetryClient::queue_path() const
{
    return QDir(options_.queue_folder).filePath(QString::fromLatin1(QUEUE_NAME));
}

QString TelemetryClient::endpoint() const
{
    const QString stored = settings_->value(TELEMETRY_URL_SETTING).toString().trimmed();
    // A setting that is absent or only white space falls back to the built-in address.
    return stored.isEmpty() ? QString::fromLatin1(TELEMETRY_URL) : stored;
}

QJsonObject TelemetryClient::session_record() const
{
    const double seconds = double(monotonic_.nsecsElapsed()) / 1e9;
    // Rounds to whole seconds with a minimum of 1: 0.3 s rounds to 0 and is reported as 1.
    const qint64 duration = std::max<qint64>(1, qint64(std::nearbyint(seconds)));
    return QJsonObject{
        {QStringLiteral("installation_id"), installation_id_},
        {QStringLiteral("session_id"), session_id_},
        {QStringLiteral("started_at"), started_text_},
        {QStringLiteral("duration_seconds"), duration},
        {QStringLiteral("platform"), telemetry_platform()},
        {QStringLiteral("os_version"), telemetry_os_version()},
        {QStringLiteral("app_version"), app_version()},
    };
}

QJsonArray TelemetryClient::read_queue() const
{
    std::lock_guard guard(*queue_lock_);
    return read_queue_file(queue_path());
}

void TelemetryClient::queue_record(const QJsonObject& record)
{
    add_to_queue(queue_path(), *queue_lock_, record);
}

void TelemetryClient::start()
{
    if (!enabled()) {
        // Records of earlier runs must never leave once the user has said no.
        std::lock_guard guard(*queue_lock_);
        write_queue_file(queue_path(), {});
        return;
    }
    QTimer::singleShot(options_.first_send_ms, this, &TelemetryClient::submit_snapshot);
    interval_.start();
}

void TelemetryClient::submit_snapshot()
{
    // The setting is read on each tick, so switching statistics off takes effect without a
    // restart.
    if (stopped_ || !enabled())
        return;
    const QString path = queue_path();
    auto future = pool_->submit(
        [path, lock = queue_lock_, snapshot = session_record(), url = endpoint()] {
            return send_sessions(path, lock, snapshot, url);
        });
    future.add_done_callback(this, [this](const Future<bool>& done) {
        try {
            emit sendFinished(done.result());
        } catch (...) {
            emit sendFinished(false);
        }
    });
}

void TelemetryClient::stop()
{
    interval_.stop();
    // Queued on every call while enabled; a second call just replaces this session's record,
    // whereas the pool is retired only once.
    if (enabled())
        queue_record(session_record());
    if (!stopped_) {
        stopped_ = true;
        retire_executor(pool_, false);
    }
}

} // namespace tsm
