#pragma once

#include <QString>
#include <optional>

class QWidget;

namespace tsm {

// Main start-up of the window program: builds the application, the main window and runs the
// event loop. `target` is the folder or photo given on the command line, if any. Returns the
// process exit status: the event loop's, 130 when a console interrupt ended the run, 0 when
// another instance took the target over. Called once, on the main thread, before any
// QApplication exists.
int app_main(int argc, char** argv, std::optional<QString> target);

// Writes the window's current rendering as PNG, creating missing folders. False when the
// picture is empty or cannot be written.
bool save_window_screenshot(QWidget& window, const QString& path);

} // namespace tsm
