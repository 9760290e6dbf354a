#include "retouch/retouch_sandbox.h"

#include "shell/worker_sandbox.h"

namespace tsm {

void enter_retouch_sandbox(const std::optional<QString>& output_folder)
{
    if (!output_folder)
        enter_worker_sandbox();
}

} // namespace tsm
