#pragma once

#include <QString>

// Publishing a finished file under its final name without ever replacing what is there.
// Thread contract: free functions without state; safe from any thread.
namespace tsm {

// Renames `from` to `to` only when nothing (not even a dangling link) is at `to`, in one step where
// the file system allows it. Returns 0, or the errno of the failure (EEXIST when `to` exists).
int rename_no_replace(const QString& from, const QString& to);

} // namespace tsm
