#pragma once

#include <QStringList>

namespace tsm {

// The retouch worker mode (`tsmaro --retouch-worker ARG`): `arguments` holds what follows the
// flag, at most one element: "--stdin" to serve jobs from standard input, or the path of a JSON job
// file. Speaks the JSON-line retouch protocol on standard output. Returns the process's exit
// status: 0 when input ended or a batch ran, 1 after a fatal "error" event, 2 for a bad option.
//
// This build carries no retouch models: every job ends in a fatal "error" event.
// Thread contract: runs on the process's main thread; no application object is needed.
int retouch_worker_main(const QStringList& arguments);

} // namespace tsm
