#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

namespace tsm::test {

class TestHttpServer;

// The state of one running fake service; it lives as long as its server.
class FakeService {
public:
    virtual ~FakeService() = default;
};

// One mode of tsm_fake_services: its flag and what it installs on a fresh server.
struct FakeServiceMode {
    QString flag;  // "--disk"
    QString about;
    std::function<std::unique_ptr<FakeService>(TestHttpServer& server)> start;
};

const FakeServiceMode* find_fake_service_mode(const QString& flag);
QStringList fake_service_mode_names();

} // namespace tsm::test
