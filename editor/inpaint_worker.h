#pragma once

namespace tsm {

// The batch editor worker mode (`tsmaro --inpaint-worker`): reads one JSON command per line on
// standard input and writes framed events (a JSON header line, then "bytes" raw bytes) on standard
// output until input ends or the close command arrives. Returns 0, or 1 when standard output
// failed.
//
// This build carries no editor models or image store: commands that need them answer with an
// "error" (or "save_error") event; "prepare" and "discard" have nothing to do.
// Thread contract: runs on the process's main thread; no application object is needed.
int inpaint_worker_main();

} // namespace tsm
