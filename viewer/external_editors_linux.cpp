// Editor lookups of systems without a registry or application bundles.
#include "viewer/external_editors.h"

#include <QStandardPaths>

namespace tsm {

bool is_application_bundle(const QString&)
{
    return false;
}

std::optional<QStringList> photoshop_command(const QString& file)
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("photoshop"));
    if (program.isEmpty())
        return std::nullopt;
    return QStringList { program, file };
}

} // namespace tsm
