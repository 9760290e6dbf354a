#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QThread>
#include <QUrl>
#include <mutex>

namespace tsm::test {

// A small HTTP/1.1 server on 127.0.0.1 with a port of its own, running on its own thread so that
// a client blocking the test's thread is still answered. Every request gets the configured
// answer; requests are recorded for the test to read.
class LocalHttpServer {
public:
    struct Request {
        QByteArray method;
        QByteArray target;  // path and query as sent
        QMap<QByteArray, QByteArray> headers;  // lower-case names
        QByteArray body;
    };
    struct Answer {
        int status = 200;
        QByteArray body;
        QByteArray content_type = "application/json";
        int delay_ms = 0;
    };

    LocalHttpServer();
    ~LocalHttpServer();

    void set_answer(const Answer& answer);
    QList<Request> requests() const;
    // http://127.0.0.1:<port><path>
    QString url(const QString& path) const;

private:
    class Worker;
    QThread thread_;
    Worker* worker_ = nullptr;
    quint16 port_ = 0;
    mutable std::mutex lock_;
    Answer answer_;
    QList<Request> requests_;
    friend class Worker;
};

} // namespace tsm::test
