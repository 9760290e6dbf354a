#pragma once

#include <functional>

class QProcess;

// Start options for child processes started with QProcess.
//
// - no_window_options: every internal child (the batch tools' worker modes, ffmpeg, git). On
//   Windows it starts a console program without a console window; on Linux it puts the child into
//   the guarded children's group (shell/process_guard.h), so the child dies with the program.
//   Start internal children with it, or they outlive a program that crashes.
// - detached_process_options: only programs the user explicitly starts (an external image
//   editor, the file manager). On Linux the child starts a new session, and with it a new process
//   group, so it survives the program.
//
// Thread contract: the options are plain values; apply them on the thread that owns the QProcess.
namespace tsm {

struct ProcessStartOptions {
    // Runs in the child between fork and exec: async-signal-safe calls only. Empty for none.
    std::function<void()> child_setup;
};

ProcessStartOptions no_window_options();
ProcessStartOptions detached_process_options();

// Makes the options take effect for the next start() of the process.
void apply_start_options(QProcess& process, const ProcessStartOptions& options);

} // namespace tsm
