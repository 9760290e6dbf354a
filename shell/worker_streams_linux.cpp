/*
 * Ignores SIGPIPE, so writing to a closed pipe fails with EPIPE instead.
 */
#include "shell/worker_streams.h"

#include <csignal>

namespace tsm {

void prepare_worker_streams()
{
    std::signal(SIGPIPE, SIG_IGN);
}

} // namespace tsm
