#include "shell/taskbar_progress.h"

// Linux desktops have neither the Windows taskbar list nor a Dock tile: both wrappers exist and
// do nothing.
namespace tsm {

struct WindowsTaskbarProgress::Platform { };
struct MacDockProgress::Platform { };

WindowsTaskbarProgress::WindowsTaskbarProgress() = default;
WindowsTaskbarProgress::~WindowsTaskbarProgress() = default;
void WindowsTaskbarProgress::set_progress(quintptr, qint64, qint64, bool) { }
void WindowsTaskbarProgress::close() { }
bool WindowsTaskbarProgress::available() const { return false; }

MacDockProgress::MacDockProgress() = default;
MacDockProgress::~MacDockProgress() = default;
void MacDockProgress::set_progress(qint64, qint64) { }
bool MacDockProgress::available() const { return false; }

} // namespace tsm
