#pragma once

#include <QString>

#include <optional>

// The retouch worker's confinement, entered once it has its first job and before it opens any
// photo: a preview worker writes nothing; a batch writes under its one output folder only (a
// kernel without Landlock leaves its writes unconfined, which the error log says once).
namespace tsm {

void enter_retouch_sandbox(const std::optional<QString>& output_folder);

} // namespace tsm
