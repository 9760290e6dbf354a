#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace tsm {

// The launch target on the command line: options ("-...") are skipped until a lone "--"; the first
// other argument decides. Its "~" is expanded and it is resolved strictly (absolute, links
// followed, must exist). No value when there is no such argument or it does not resolve.
// `arguments` excludes the program name.
std::optional<QString> target_from_argv(const QStringList& arguments);

// The same argument made absolute with its "~" expanded, without asking the disk: the
// start-up resolves it off the GUI thread, since it may lie on a share that no longer answers.
std::optional<QString> launch_argument(const QStringList& arguments);
// The strict resolution of a launch argument; asks the disk.
std::optional<QString> resolve_launch_target(const QString& path);

// The same for the process's own arguments; needs the application object.
std::optional<QString> target_from_argv();

// The two worker modes the batch tools start. A mode is recognised only as the first argument,
// so a file named like a flag, or a flag after a path, never turns a launch into a worker.
struct WorkerModeCall {
    enum class Mode { None, Inpaint, Retouch } mode = Mode::None;
    QStringList arguments; // Retouch: the argument after the flag, when there is one
};
WorkerModeCall worker_mode_from_argv(const QStringList& arguments);

// argv without the program name, decoded the way Qt decodes arguments.
QStringList arguments_from(int argc, char** argv);

} // namespace tsm
