/*
 * Decides at launch whether this process is the user's first, using a lock file and a local
 * socket, and carries targets from later launches to it. Nothing is received until start has made
 * the server listen. Each connection then passes through accept_connections, read_lines and
 * drop_connection, which share buffers_: a socket's entry there means it is still being served,
 * and removing the entry stops all further reading from it.
 */
#include "shell/single_instance.h"

#include "shell/windows_activation.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <iostream>
#include <sys/socket.h>
#include <unistd.h>

namespace tsm {

namespace {

constexpr int LOCK_WAIT_MS = 100;
constexpr int CONNECT_WAIT_MS = 500;
constexpr int WRITE_WAIT_MS = 500;

} // namespace

SingleInstance::SingleInstance(QObject* parent) : SingleInstance(per_user_instance_names(), parent) {}

SingleInstance::SingleInstance(std::optional<InstanceNames> names, QObject* parent)
    : QObject(parent), names_(std::move(names)), server_(new QLocalServer(this))
{
    // Must be set before listen, which creates the socket with these access rights.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::accept_connections);
    if (names_)
        lock_ = std::make_unique<QLockFile>(names_->lock_path);
}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::start(const std::optional<QString>& target)
{
    if (!names_) {
        std::cerr << "Single instance: no private runtime folder; running without hand-off\n";
        return false;
    }
    if (!lock_->tryLock(LOCK_WAIT_MS)) {
        // The result is ignored: without the lock this process exits even if its target could not
        // be delivered.
        send_target(names_->server_name, target);
        return true;
    }
    if (listen())
        return false;
    // The lock is ours but the name is taken. Only when nobody answers may the socket be removed,
    // or a live instance would lose its listener.
    if (send_target(names_->server_name, target)) {
        lock_->unlock();
        return true;
    }
    // A crashed instance left its socket behind.
    QLocalServer::removeServer(names_->server_name);
    if (listen())
        return false;
    lock_->unlock();
    return true;
}

bool SingleInstance::listen()
{
    return server_->listen(names_->server_name);
}

bool SingleInstance::send_target(const QString& server_name, const std::optional<QString>& target)
{
    QLocalSocket socket;
    socket.connectToServer(server_name);
    if (!socket.waitForConnected(CONNECT_WAIT_MS))
        return false;
    grant_foreground_activation();
    // Without a target only the newline is sent, which the receiver reads as an empty line.
    socket.write(target.value_or(QString()).toUtf8() + '\n');
    socket.waitForBytesWritten(WRITE_WAIT_MS);
    socket.disconnectFromServer();
    // Closing stays pending while bytes are unsent, and destroying the socket now could lose them.
    // A socket already unconnected has nothing to wait for.
    if (socket.state() != QLocalSocket::UnconnectedState)
        socket.waitForDisconnected(WRITE_WAIT_MS);
    return true;
}

bool SingleInstance::peer_is_same_user(qintptr socket_descriptor)
{
    ucred peer {};
    socklen_t size = sizeof peer;
    // The kernel supplies these credentials, not the peer. A failed query counts as a different
    // user.
    if (::getsockopt(int(socket_descriptor), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer)
        return false;
    return peer.uid == ::getuid();
}

void SingleInstance::accept_connections()
{
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        if (!peer_is_same_user(socket->socketDescriptor())) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // The entry must exist before the first read, since read_lines ignores sockets without
        // one.
        buffers_.insert(socket, {});
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read_lines(socket); });
        connect(socket, &QLocalSocket::disconnected, this, [this, socket] { drop_connection(socket); });
        // Bytes may already wait, and the peer may already be gone.
        read_lines(socket);
        if (socket->state() == QLocalSocket::UnconnectedState)
            drop_connection(socket);
    }
}

void SingleInstance::read_lines(QLocalSocket* socket)
{
    for (;;) {
        auto buffer = buffers_.find(socket);
        if (buffer == buffers_.end())
            return;
        // Caps the buffer at 8193 bytes, the longest allowed line plus its newline: with 8000
        // held, at most 193 more are read. A buffer above 8192 after the loop below therefore
        // holds no newline and is too long.
        const QByteArray chunk = socket->read(MAX_TARGET_LINE_BYTES + 1 - buffer->size());
        buffer->append(chunk);
        qsizetype end;
        while ((end = buffer->indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(buffer->left(end));
            buffer->remove(0, end + 1);
            if (!line.isEmpty() && !QDir::isAbsolutePath(line))
                continue;
            emit target_received(line);
            buffer = buffers_.find(socket); // a receiver may have run the event loop
            if (buffer == buffers_.end())
                return;
        }
        if (buffer->size() > MAX_TARGET_LINE_BYTES) {
            // No path is that long: whatever sends it is not a launch of this program.
            buffers_.erase(buffer);
            // abort can emit disconnected at once; with the entry already erased, drop_connection
            // then returns without reading again.
            socket->abort();
            socket->deleteLater();
            return;
        }
        // The cap may have left bytes in the socket, and no new readyRead is certain for them, so
        // reading goes on until none remain.
        if (chunk.isEmpty() || socket->bytesAvailable() <= 0)
            return;
    }
}

void SingleInstance::drop_connection(QLocalSocket* socket)
{
    // Both the disconnected signal and accept_connections may call this for one socket; the second
    // call ends here.
    if (!buffers_.contains(socket))
        return;
    read_lines(socket); // complete lines still unread; an unterminated rest is dropped
    buffers_.remove(socket);
    socket->deleteLater();
}

} // namespace tsm
