/*
 * Turns the command line into either a worker mode, recognised by the first argument, or a target
 * path. The path takes two steps: launch_argument works on the text alone, then
 * resolve_launch_target asks the disk; target_from_argv chains them. The argument lists passed
 * between these functions leave out the program name.
 */
#include "shell/launch.h"

#include "shell/runtime_paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace tsm {

std::optional<QString> launch_argument(const QStringList& arguments)
{
    bool positional = false;
    for (const QString& argument : arguments) {
        if (argument == QStringLiteral("--")) {
            positional = true;
            continue;
        }
        // After "--" a leading dash no longer marks an option: "-- -a.png" gives the file -a.png
        // in the current directory.
        if (!positional && argument.startsWith(QLatin1Char('-')))
            continue;
        return QDir::current().absoluteFilePath(expand_user(argument));
    }
    return std::nullopt;
}

std::optional<QString> resolve_launch_target(const QString& path)
{
    // Qt returns an empty text here when the path does not exist, which includes a link whose
    // target is gone.
    const QString resolved = QFileInfo(path).canonicalFilePath();
    if (resolved.isEmpty())
        return std::nullopt;
    return resolved;
}

std::optional<QString> target_from_argv(const QStringList& arguments)
{
    const std::optional<QString> argument = launch_argument(arguments);
    return argument ? resolve_launch_target(*argument) : std::nullopt;
}

std::optional<QString> target_from_argv()
{
    QStringList arguments = QCoreApplication::arguments();
    if (!arguments.isEmpty())
        arguments.removeFirst();
    return target_from_argv(arguments);
}

WorkerModeCall worker_mode_from_argv(const QStringList& arguments)
{
    if (arguments.isEmpty())
        return {};
    if (arguments.first() == QStringLiteral("--inpaint-worker"))
        return {WorkerModeCall::Mode::Inpaint, {}};
    // mid(1, 1) gives an empty list when nothing follows the flag.
    if (arguments.first() == QStringLiteral("--retouch-worker"))
        return {WorkerModeCall::Mode::Retouch, arguments.mid(1, 1)};
    return {};
}

QStringList arguments_from(int argc, char** argv)
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    return arguments;
}

} // namespace tsm
