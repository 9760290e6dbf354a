/*
 * Keeps the table of fake services that can be started by a command line flag, and looks a flag up
 * in it or lists the flags in table order for usage and error texts.
 */
#include "tests/support/fake_services/fake_services.h"

#include "tests/support/fake_services/fake_disk.h"
#include "tests/support/http_server.h"

#include <vector>

namespace tsm::test {

namespace {

// Serves nothing but the built-in routes (log, push, drop) and 404 elsewhere.
std::unique_ptr<FakeService> start_bare(TestHttpServer& server)
{
    server.set_answer(TestHttpServer::Response::json(R"({"message":"not found"})", 404));
    return std::make_unique<FakeService>();
}

const std::vector<FakeServiceMode>& modes()
{
    // Built on the first call and kept until the program ends, so the pointers
    // find_fake_service_mode returns into it stay valid. A new mode needs just a row here.
    static const std::vector<FakeServiceMode> all = {
        { QStringLiteral("--bare"), QStringLiteral("only /_log, /_push, /_drop and WebSockets"), start_bare },
        { QStringLiteral("--disk"), QStringLiteral("the cloud disk: OAuth, REST API, links on 127.0.0.2"), start_fake_disk },
    };
    return all;
}

} // namespace

const FakeServiceMode* find_fake_service_mode(const QString& flag)
{
    for (const FakeServiceMode& mode : modes()) {
        if (mode.flag == flag)
            return &mode;
    }
    return nullptr;
}

QStringList fake_service_mode_names()
{
    QStringList names;
    for (const FakeServiceMode& mode : modes())
        names << mode.flag;
    return names;
}

} // namespace tsm::test
