#pragma once

#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <utility>

class QSettings;

// The window's one copy and move queue, shared by all tabs. This least form records queued and
// running tasks so that the main window can ask about unfinished work and end the queue; the
// worker threads that copy come with the file-operations subsystem. GUI thread only.
namespace tsm {

enum class TransferKind { Copy, Move };

struct TransferTask {
    int id = 0;
    TransferKind kind = TransferKind::Copy;
    QStringList sources;
    QString destination;
    bool cancelled = false;
};

class TransferManager : public QObject {
    Q_OBJECT
public:
    explicit TransferManager(QSettings* settings, QObject* parent = nullptr);

    // Queues a task; nothing after shutdown.
    int enqueue(TransferKind kind, const QStringList& sources, const QString& destination);
    // (done, total) of the queue; a total of 0 means nothing to show.
    std::pair<int, int> progress() const;
    bool has_unfinished_work() const { return !pending.isEmpty() || !active.isEmpty(); }
    // Stores transfers/use_queue and tells the listeners.
    void set_serial(bool serial);
    bool serial() const { return serial_; }
    // Drops the pending tasks and cancels the active ones; does nothing the second time.
    void shutdown();
    bool is_shut_down() const { return shut_down_; }

    QList<TransferTask> pending;
    QMap<int, TransferTask> active;

signals:
    void changed();
    void taskFinished(const tsm::TransferTask& task);

private:
    QSettings* settings_ = nullptr;
    bool serial_ = true;
    bool shut_down_ = false;
    int next_id_ = 1;
};

} // namespace tsm
