#pragma once

#include "tests/support/fake_services/fake_services.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <memory>
#include <mutex>

namespace tsm::test {

class TestHttpServer;

// A stand-in for the provider's OAuth and Disk REST API on a TestHttpServer bound to 127.0.0.1 to
// .3: the authorize page answers its one-time code as plain text, the token endpoint checks the
// S256 challenge of that login, the API needs "OAuth <token>", folders answer in pages, and the
// download, upload and preview links point at 127.0.0.2 (the third host, .3, in hostile mode,
// where the API also redirects there). The state is safe from the server's and the test's thread.
class FakeDisk : public FakeService {
public:
    struct Options {
        bool hostile = false;
        int token_delay_ms = 0;      // silence of the token endpoint before it answers
        int operation_polls = 1;     // polls a server operation answers "in-progress" first
        int expires_in = 3600;
        QString display_name = QStringLiteral("Анна Тестова");
        QString login = QStringLiteral("anna.test");
    };
    struct Login {
        QString client_id;
        QString device_id;
        QString challenge;
        QString method;
        QString code;
        bool exchanged = false;
        bool verified = false;  // the verifier of the exchange matched the challenge
    };

    FakeDisk(TestHttpServer& server, const Options& options);

    // Folders and files of the disk ("disk:/A/b.jpg"); parents are made as needed.
    void add_folder(const QString& path);
    void add_file(const QString& path, const QByteArray& content);
    // A file whose bytes are the test pattern, made as they are sent.
    void add_generated_file(const QString& path, qint64 size);
    QByteArray uploaded(const QString& path) const;
    qint64 uploaded_size(const QString& path) const;
    bool exists(const QString& path) const;

    QList<Login> logins() const;
    int token_grants(const QString& grant_type) const;
    // A token the API accepts, as a finished login would have it.
    QString issue_token(qint64 expires_in);
    void set_options(const Options& options);

    // Origins the program's settings name: oauth and api on 127.0.0.1, links on 127.0.0.2.
    QString oauth_origin() const;
    QString api_origin() const;
    QString link_origin() const;

private:
    struct Entry;
    class State;
    std::shared_ptr<State> state_;
};

std::unique_ptr<FakeService> start_fake_disk(TestHttpServer& server);

} // namespace tsm::test
