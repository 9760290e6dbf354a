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

// The same for the process's own arguments; needs the application object.
std::optional<QString> target_from_argv();

// argv without the program name, decoded the way Qt decodes arguments.
QStringList arguments_from(int argc, char** argv);

} // namespace tsm
