/*
 * Expresses each kind of child start as a callback that QProcess runs in the child.
 */
#include "shell/subprocess_utils.h"

#include "shell/process_guard.h"

#include <QProcess>

#include <unistd.h>

namespace tsm {

ProcessStartOptions no_window_options()
{
    const pid_t group = guarded_child_group();
    // Zero means no group to join; setpgid(0, 0) would give the child a group of its own.
    if (group == 0)
        return {};
    return { [group] { setpgid(0, group); } };
}

ProcessStartOptions detached_process_options()
{
    return { [] { setsid(); } };
}

void apply_start_options(QProcess& process, const ProcessStartOptions& options)
{
    process.setChildProcessModifier(options.child_setup);
}

} // namespace tsm
