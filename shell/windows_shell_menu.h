#pragma once

#include "shell/windows_integration.h"

// Explorer's own context menu for one local file. Windows only: elsewhere every call reports that.
// Thread contract: GUI thread.
namespace tsm {

class ShellMenuError : public ShellIntegrationError {
public:
    using ShellIntegrationError::ShellIntegrationError;
};

// True when the user chose a command (which has run), false when the menu was dismissed; throws
// ShellMenuError on failure, and always on systems other than Windows.
bool show_file_context_menu(const QString& path, quintptr owner_window, int x, int y);

} // namespace tsm
