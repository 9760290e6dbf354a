#pragma once

#include <QString>
#include <optional>

namespace tsm {

// Main start-up of the window program: builds the application, the main window and runs the
// event loop. `target` is the folder or photo given on the command line, if any. Returns the
// process exit status. Called once, on the main thread, before any QApplication exists.
int app_main(int argc, char** argv, std::optional<QString> target);

} // namespace tsm
