// The one executable's entry: decides its role before anything heavy is built. Worker roles never
// build an interface and never activate the interface language.

#include "ai/ai.h"
#include "editor/inpaint_worker.h"
#include "files/batch_image_workers.h"
#include "imaging/exif.h"
#include "imaging/imaging_tasks.h"
#include "imaging/metadata_pipeline.h"
#include "retouch/retouch_worker.h"
#include "shell/app/app_main.h"
#include "shell/error_log.h"
#include "shell/i18n.h"
#include "shell/launch.h"
#include "shell/process_pool.h"
#include "shell/task_lifecycle.h"
#include "shell/worker_priority.h"
#include "shell/worker_sandbox.h"
#include "shell/worker_streams.h"
#ifdef TSM_VIPS_ON_DEMAND
#include "imaging/vips_on_demand.h"
#endif

#include <QByteArray>
#include <QString>

int main(int argc, char* argv[])
{
#ifdef TSM_VIPS_ON_DEMAND
    tsm::detail::load_vips_on_first_use();
#endif
    tsm::make_process_private();
    const QByteArray smoke_path = qgetenv("ZARVO_METADATA_SMOKE_PATH");
    if (!smoke_path.isEmpty())
        return tsm::run_metadata_smoke_test(QString::fromLocal8Bit(smoke_path));

    // Every subsystem's pool tasks are registered before this, so that parent and workers agree.
    tsm::register_imaging_pool_tasks();
    tsm::register_metadata_pool_tasks();
    tsm::register_ai_pool_tasks();
    tsm::register_batch_image_pool_tasks();
    if (const auto status = tsm::serve_pool_worker_if_requested(argc, argv))
        return *status;

    const QStringList arguments = tsm::arguments_from(argc, argv);
    const tsm::WorkerModeCall worker = tsm::worker_mode_from_argv(arguments);
    if (worker.mode != tsm::WorkerModeCall::Mode::None) {
        tsm::prepare_worker_streams();
        tsm::mark_worker_process();
        if (worker.mode == tsm::WorkerModeCall::Mode::Inpaint)
            return tsm::inpaint_worker_main();
        return tsm::retouch_worker_main(worker.arguments);
    }

    // Without TZ, glibc checks /etc/localtime again on every local-time conversion, and the
    // folder tree converts a time per file on the GUI thread. Same zone, read once.
    if (!qEnvironmentVariableIsSet("TZ"))
        qputenv("TZ", ":/etc/localtime");
    try {
        tsm::activate();
        // Resolved by the window off the GUI thread: the target may lie on a dead share.
        const int status = tsm::app_main(argc, argv, tsm::launch_argument(arguments));
        tsm::exit_now_if_threads_were_abandoned(status);
        return status;
    } catch (...) {
        tsm::report_uncaught_exception(std::current_exception());
        return 1;
    }
}
