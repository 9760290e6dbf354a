#pragma once

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>
#include <memory>
#include <mutex>

class QSettings;

// Anonymous usage sessions: one record per run (random installation and session identifiers, start
// time, duration, platform and program versions) and nothing else: no path, file name or
// content of the user's photos ever enters a record. Sends run on a background thread, the first
// a minute after start, then every five minutes counted from start; the final duration is only
// queued at exit and travels with a later run's send.
//
// Thread contract: construct, start, submit_snapshot, stop and enabled on the GUI thread (they read
// the settings handle); sends run on the client's own single-thread pool; one lock guards every
// read-modify-write of the queue file.
namespace tsm {

class ThreadPoolExecutor;

inline constexpr const char* TELEMETRY_URL = "https://vornelix.ru/api/tsmaro/telemetry/";
inline constexpr const char* TELEMETRY_URL_SETTING = "telemetry/url";
inline constexpr const char* DISABLED_SETTING = "telemetry/disable_usage_statistics";
inline constexpr const char* INSTALLATION_SETTING = "telemetry/installation_id";
inline constexpr int TELEMETRY_QUEUE_LIMIT = 20;
inline constexpr int TELEMETRY_TIMEOUT_MS = 5000;

struct TelemetryOptions {
    QString queue_folder;            // the error log's folder
    int first_send_ms = 60000;
    int interval_ms = 300000;
};

class TelemetryClient : public QObject {
    Q_OBJECT
public:
    TelemetryClient(QSettings* settings, QObject* parent = nullptr);
    TelemetryClient(QSettings* settings, TelemetryOptions options, QObject* parent = nullptr);
    ~TelemetryClient() override;

    bool enabled() const;
    void start();
    void submit_snapshot();
    void stop();

    QJsonObject session_record() const;
    QString queue_path() const;
    QString endpoint() const;
    const QString& session_id() const { return session_id_; }
    const QString& installation_id() const { return installation_id_; }

    // Queue file access, shared with the send; public for the tests.
    QJsonArray read_queue() const;
    void queue_record(const QJsonObject& record);

signals:
    // After each send attempt (true when the server accepted it); for tests and diagnostics.
    void sendFinished(bool accepted);

private:
    void send(const QJsonObject& snapshot, const QString& url);
    void write_queue_locked(const QJsonArray& records) const;
    QJsonArray read_queue_locked() const;

    QSettings* settings_;
    TelemetryOptions options_;
    QTimer interval_;
    std::shared_ptr<ThreadPoolExecutor> pool_;
    // Shared with the pool's tasks, which may outlive this object until the exit wait.
    std::shared_ptr<std::mutex> queue_lock_;
    QString started_text_;
    QElapsedTimer monotonic_;
    QString session_id_;
    QString installation_id_;
    bool stopped_ = false;
};

// The queue folder of the running program (the error log's folder).
QString telemetry_queue_folder();

// "Linux", "Windows", "macOS" or the lower-case platform name.
QString telemetry_platform();
// Kernel release and version, cut to 128 characters.
QString telemetry_os_version();

} // namespace tsm
