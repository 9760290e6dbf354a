#include "tests/support/http_server.h"

#include <QHostAddress>
#include <QSemaphore>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace tsm::test {

class LocalHttpServer::Worker : public QObject {
public:
    explicit Worker(LocalHttpServer* owner) : owner_(owner) {}

    quint16 listen()
    {
        server_ = new QTcpServer(this);
        if (!server_->listen(QHostAddress::LocalHost, 0))
            return 0;
        connect(server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = server_->nextPendingConnection())
                serve(socket);
        });
        return server_->serverPort();
    }

private:
    void serve(QTcpSocket* socket)
    {
        auto* buffer = new QByteArray;
        connect(socket, &QTcpSocket::disconnected, socket, [socket, buffer] {
            delete buffer;
            socket->deleteLater();
        });
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
            buffer->append(socket->readAll());
            const qsizetype head_end = buffer->indexOf("\r\n\r\n");
            if (head_end < 0)
                return;
            Request request;
            const QList<QByteArray> lines = buffer->left(head_end).split('\n');
            const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
            request.method = first.value(0);
            request.target = first.value(1);
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const qsizetype colon = lines[i].indexOf(':');
                if (colon > 0)
                    request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
            }
            const qsizetype length = request.headers.value("content-length", "0").toLongLong();
            if (buffer->size() < head_end + 4 + length)
                return;
            request.body = buffer->mid(head_end + 4, length);
            buffer->clear();
            Answer answer;
            {
                std::lock_guard guard(owner_->lock_);
                owner_->requests_.append(request);
                answer = owner_->answer_;
            }
            const auto reply = [socket, answer] {
                QByteArray head = "HTTP/1.1 " + QByteArray::number(answer.status) + " Answer\r\n";
                head += "Content-Type: " + answer.content_type + "\r\n";
                head += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\n";
                head += "Connection: close\r\n\r\n";
                socket->write(head + answer.body);
                socket->disconnectFromHost();
            };
            if (answer.delay_ms > 0)
                QTimer::singleShot(answer.delay_ms, socket, reply);
            else
                reply();
        });
    }

    LocalHttpServer* owner_;
    QTcpServer* server_ = nullptr;
};

LocalHttpServer::LocalHttpServer()
{
    worker_ = new Worker(this);
    worker_->moveToThread(&thread_);
    QObject::connect(&thread_, &QThread::finished, worker_, &QObject::deleteLater);
    thread_.start();
    QSemaphore ready;
    QMetaObject::invokeMethod(worker_, [this, &ready] {
        port_ = worker_->listen();
        ready.release();
    });
    ready.acquire();
}

LocalHttpServer::~LocalHttpServer()
{
    thread_.quit();
    thread_.wait();
}

void LocalHttpServer::set_answer(const Answer& answer)
{
    std::lock_guard guard(lock_);
    answer_ = answer;
}

QList<LocalHttpServer::Request> LocalHttpServer::requests() const
{
    std::lock_guard guard(lock_);
    return requests_;
}

QString LocalHttpServer::url(const QString& path) const
{
    return QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(path);
}

} // namespace tsm::test
