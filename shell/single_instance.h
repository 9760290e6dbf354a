#pragma once

#include "shell/single_instance_names.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <memory>
#include <optional>

class QLocalServer;
class QLocalSocket;
class QLockFile;

namespace tsm {

inline constexpr qsizetype MAX_TARGET_LINE_BYTES = 8 * 1024;

// One interface process per user: the first instance holds a lock file and listens on a local
// socket only its user can open; a later launch sends its target there (one UTF-8 line) and exits.
// The listener takes lines only from a peer of the same user; a line longer than
// MAX_TARGET_LINE_BYTES ends its connection, and a line that is neither empty nor an absolute
// path is dropped.
//
// Thread contract: GUI thread only. The blocking waits (100 ms lock, 500 ms connect, 500 ms write)
// happen only in a second process, before any window exists.
class SingleInstance : public QObject {
    Q_OBJECT

public:
    // Uses the user's own names; without a safe runtime folder it never listens.
    explicit SingleInstance(QObject* parent = nullptr);
    explicit SingleInstance(std::optional<InstanceNames> names, QObject* parent = nullptr);
    ~SingleInstance() override;

    // True when this process must exit: another instance took the target (or could not be
    // reached). False when this process is the first instance and now listens.
    bool start(const std::optional<QString>& target);

    // Sends one target line to a listening instance; false when it cannot be reached.
    static bool send_target(const QString& server_name, const std::optional<QString>& target);

    // Whether the process at the other end of a connected local socket runs as this user.
    static bool peer_is_same_user(qintptr socket_descriptor);

signals:
    // One complete line received: an absolute path, or an empty text when the other launch had no
    // target and the window should only come forward.
    void target_received(const QString& target);

private:
    bool listen();
    void accept_connections();
    void read_lines(QLocalSocket* socket);
    void drop_connection(QLocalSocket* socket);

    std::optional<InstanceNames> names_;
    QLocalServer* server_;
    std::unique_ptr<QLockFile> lock_;
    QHash<QLocalSocket*, QByteArray> buffers_;
};

} // namespace tsm
