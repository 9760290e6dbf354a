#pragma once

// What a process gives up before it parses hostile files. Photos from cards, downloads and
// clients are read by LibRaw, libvips and Exiv2; a decoder that is taken over must not act with
// the user's rights.
#include <string>

namespace tsm {

struct SandboxState {
    bool no_new_privileges = false;
    bool system_call_filter = false; // no file writes, sockets, programs or tracing
    bool read_only_files = false; // Landlock, where the kernel has it (writable folder aside)
};

// Neither this process nor its memory can be opened through /proc or traced by another process
// of the same user. Every role of the program calls it first.
void make_process_private();

// For a pool worker, before its first task: no new privileges, then a system-call filter that
// refuses opening files for writing, changing the file system, creating sockets, starting programs
// and tracing other processes, then (where the kernel has Landlock) read-only access to the file
// system. Threads started later inherit all of it. Returns what took effect; a kernel without a
// facility leaves that part off and the rest on.
SandboxState enter_worker_sandbox();

// The same for a worker that publishes results into one existing folder: files may be created,
// written, renamed and deleted beneath `writable_folder` only. The filter lifts its refusals of
// write-opens, renames, links and deletions and Landlock confines them to that folder; on a kernel
// without Landlock (`read_only_files` false) they are lifted all the same and writes are not
// confined, while sockets, programs and tracing stay refused.
SandboxState enter_worker_sandbox(const std::string& writable_folder);

} // namespace tsm
