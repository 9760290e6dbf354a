// tsm_fake_services: the local test services as a program, for checks of the built program and for
// benchmarks. Each mode flag starts one service on 127.0.0.1, 127.0.0.2 and 127.0.0.3 (one port
// each, plain http on loopback); once all listen it prints "ready <port> ..." in the order of the
// flags and serves until it is killed. Every service answers GET /_log with its request log and
// takes POST /_push and /_drop for its WebSocket clients.
//
//   tsm_fake_services [--port N] --bare | --disk ...
#include "tests/support/fake_services/fake_services.h"
#include "tests/support/http_server.h"

#include <QCoreApplication>
#include <QStringList>
#include <cstdio>
#include <memory>
#include <vector>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments().mid(1);
    quint16 port = 0;
    std::vector<std::unique_ptr<tsm::test::TestHttpServer>> servers;
    std::vector<std::unique_ptr<tsm::test::FakeService>> services;
    QStringList ports;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == QLatin1String("--port") && i + 1 < arguments.size()) {
            port = arguments[++i].toUShort();
            continue;
        }
        const tsm::test::FakeServiceMode* mode = tsm::test::find_fake_service_mode(arguments[i]);
        if (!mode) {
            std::fprintf(stderr, "unknown argument %s\nmodes:%s\n", qPrintable(arguments[i]),
                qPrintable(tsm::test::fake_service_mode_names().join(QLatin1Char(' '))));
            return 2;
        }
        tsm::test::TestHttpServer::Options options;
        options.hosts = { QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.2"), QStringLiteral("127.0.0.3") };
        options.port = port ? quint16(port + servers.size()) : 0;
        auto server = std::make_unique<tsm::test::TestHttpServer>(options);
        if (!server->listening()) {
            std::fprintf(stderr, "cannot listen for %s\n", qPrintable(arguments[i]));
            return 1;
        }
        services.push_back(mode->start(*server));
        ports << QString::number(server->port());
        servers.push_back(std::move(server));
    }
    if (servers.empty()) {
        std::fprintf(stderr, "usage: tsm_fake_services [--port N] %s ...\n",
            qPrintable(tsm::test::fake_service_mode_names().join(QStringLiteral(" | "))));
        return 2;
    }
    std::printf("ready %s\n", qPrintable(ports.join(QLatin1Char(' '))));
    std::fflush(stdout);
    return app.exec();
}
