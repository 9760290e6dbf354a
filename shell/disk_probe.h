#pragma once

#include <QObject>
#include <QVariant>

#include <functional>

// Questions to the file system that may never return: a dead network share, a card reader that
// stopped answering. They are asked on a few detached threads that neither the GUI thread nor the
// program's exit ever waits for; a question stuck on one path holds one thread, the others go on.
//
// Thread contract: probe_disk may be called from the GUI thread; `answer` runs there, queued,
// and only while `context` exists.
namespace tsm {

// Threads that answer questions; a question waits while all of them are busy.
inline constexpr int DISK_PROBE_THREADS = 4;

void probe_disk(QObject* context, std::function<QVariant()> question, std::function<void(const QVariant&)> answer);

} // namespace tsm
