/*
 * Picks the worker's sandbox by whether it has an output folder, and turns a missing file
 * restriction into an error log entry instead of a failure, so the caller carries on.
 */
#include "retouch/retouch_sandbox.h"

#include "shell/error_log.h"
#include "shell/worker_sandbox.h"

#include <QFile>

namespace tsm {

void enter_retouch_sandbox(const std::optional<QString>& output_folder)
{
    if (!output_folder) {
        enter_worker_sandbox();
        return;
    }
    const SandboxState state = enter_worker_sandbox(QFile::encodeName(*output_folder).toStdString());
    if (!state.read_only_files)
        append_to_error_log(error_log_path(),
                            QStringLiteral("Ретушь: ядро без Landlock, запись пакета не ограничена папкой %1\n")
                                .arg(*output_folder)
                                .toUtf8());
}

} // namespace tsm
