/*
 * Runs a command loop on standard input and answers on standard output with one JSON line per
 * event. After "ready", next_command supplies each command, "close" ends the loop, and answer
 * handles the rest with at most one event. Work that would need models or storage is refused with
 * a fixed text. Unusable input ends the loop with status 0, while a failed write gives 1.
 */
#include "editor/inpaint_worker.h"

#include "shell/json_lines.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

namespace tsm {

namespace {

constexpr const char* EDITOR_UNAVAILABLE = "Редактор недоступен: модели и хранилище снимков не входят в эту сборку";

// One event: the header line with "event" and "bytes" first; no payload here.
bool emit_event(const QString& kind, const OrderedJsonFields& fields)
{
    OrderedJsonFields header{{"event", kind}, {"bytes", 0}};
    header.insert(header.end(), fields.begin(), fields.end());
    const QByteArray line = ordered_json_object(header) + '\n';
    const bool written = std::fwrite(line.constData(), 1, size_t(line.size()), stdout) == size_t(line.size());
    // The flush stands first so that it runs even after a short write. Without it a reader on a
    // pipe could wait for an event still held in the buffer.
    return std::fflush(stdout) == 0 && written;
}

// The next command, or no value at the end of input or for a line that is not a command (both
// end the worker).
std::optional<QJsonObject> next_command()
{
    std::string line;
    if (!std::getline(std::cin, line))
        return std::nullopt;
    // Text that does not parse gives a null document with an empty object, so the check below
    // rejects it too.
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(line));
    const QJsonObject command = document.object();
    if (!document.isObject() || !command.contains("command"))
        return std::nullopt;
    if (command.value("command").toString() == QStringLiteral("open") && !command.contains("request"))
        return std::nullopt;
    return command;
}

// False means that an event could not be written and ends the worker. Commands that need no answer
// count as success.
bool answer(const QJsonObject& command)
{
    const QString name = command.value("command").toString();
    const QJsonValue path = command.value("path").toString();
    // A missing or non-numeric value is echoed as 0.
    const QJsonValue request = command.value("request").toInteger(0);
    const QJsonValue revision = command.value("revision").toInteger(0);
    const QString unavailable = QString::fromUtf8(EDITOR_UNAVAILABLE);
    if (name == QStringLiteral("prepare") || name == QStringLiteral("discard"))
        return true;
    if (name == QStringLiteral("set_inpaint_quality")) {
        const QString quality = command.value("quality").toString();
        if (quality != QStringLiteral("sd") && quality != QStringLiteral("hd"))
            return emit_event("error", {{"path", path}, {"request", request}, {"revision", revision},
                                        {"error", "unknown_inpaint_quality"}});
        return emit_event("model_error", {{"model", "inpaint"}, {"quality", quality}, {"error", unavailable}});
    }
    if (name == QStringLiteral("save"))
        return emit_event("save_error", {{"path", path}, {"revision", revision}, {"error", unavailable}});
    return emit_event("error", {{"path", path}, {"request", request}, {"revision", revision},
                                {"error", unavailable}});
}

} // namespace

int inpaint_worker_main()
{
    if (!emit_event("ready", {}))
        return 1;
    while (const auto command = next_command()) {
        if (command->value("command").toString() == QStringLiteral("close"))
            break;
        if (!answer(*command))
            return 1;
    }
    return 0;
}

} // namespace tsm
