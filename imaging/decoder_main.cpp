// The decode pools' worker program: the decoders and nothing else, so that a worker starts in a
// fraction of the time the whole program's libraries take to load and relocate.

#include "imaging/imaging_tasks.h"
#include "shell/process_pool.h"
#include "shell/worker_sandbox.h"

#include <cstdio>

int main(int argc, char* argv[])
{
    tsm::make_process_private();
    tsm::register_imaging_pool_tasks();
    tsm::set_pool_worker_warm_up(&tsm::warm_up_decoders);
    if (const auto status = tsm::serve_pool_worker_if_requested(argc, argv))
        return *status;
    std::fputs("tsmaro-decoder serves the decode pools of tsmaro and is not run by hand\n", stderr);
    return 2;
}
