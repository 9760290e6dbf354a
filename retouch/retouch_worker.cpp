#include "retouch/retouch_worker.h"

#include "shell/json_lines.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <cstdio>
#include <iostream>
#include <string>

namespace tsm {

namespace {

constexpr const char* NO_TASK = "Не передана задача ретуши";
constexpr const char* RETOUCH_UNAVAILABLE = "Ретушь недоступна: модели ретуши не входят в эту сборку";

void send_event(const OrderedJsonFields& fields)
{
    const QByteArray line = ordered_json_object(fields) + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}

int fatal(const QString& message)
{
    send_event({{"event", "error"}, {"message", message}});
    return 1;
}

bool is_command(const QJsonDocument& document)
{
    return document.isObject() && !document.object().value("command").toString().isEmpty();
}

// Jobs and commands from standard input, one JSON value per line; commands steer a running batch.
int serve_standard_input()
{
    std::string line;
    while (std::getline(std::cin, line)) {
        const QByteArray bytes = QByteArray::fromStdString(line).trimmed();
        if (bytes.isEmpty())
            continue;
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
        if (error.error != QJsonParseError::NoError || is_command(document))
            continue; // unreadable lines are skipped; no batch runs for a command to steer
        return fatal(QString::fromUtf8(RETOUCH_UNAVAILABLE));
    }
    return 0;
}

int run_job_file(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fatal(path + QStringLiteral(": ") + file.errorString());
    QJsonParseError error{};
    QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError)
        return fatal(path + QStringLiteral(": ") + error.errorString());
    return fatal(QString::fromUtf8(RETOUCH_UNAVAILABLE));
}

} // namespace

int retouch_worker_main(const QStringList& arguments)
{
    if (arguments.isEmpty())
        return fatal(QString::fromUtf8(NO_TASK));
    const QString& argument = arguments.first();
    if (argument == QStringLiteral("--stdin"))
        return serve_standard_input();
    if (argument.startsWith(QLatin1Char('-'))) {
        std::cerr << "usage: tsmaro --retouch-worker (--stdin | JOB.json)\n";
        return 2;
    }
    return run_job_file(argument);
}

} // namespace tsm
