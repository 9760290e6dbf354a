#pragma once

#include <QString>
#include <QtGlobal>

#include <memory>

// Progress of long operations on the program's taskbar button (Windows) and Dock tile (macOS).
// Every tab owns one of each; on systems without the facility both do nothing, silently.
//
// Thread contract: GUI thread only.
namespace tsm {

// The Dock badge of a progress: the percentage rounded half to even and "%"; empty for total 0.
QString dock_badge_text(qint64 value, qint64 total);

class WindowsTaskbarProgress {
public:
    WindowsTaskbarProgress();
    ~WindowsTaskbarProgress();
    WindowsTaskbarProgress(const WindowsTaskbarProgress&) = delete;
    WindowsTaskbarProgress& operator=(const WindowsTaskbarProgress&) = delete;

    // A total above 0 shows max(value, 0) of total (paused or normal); otherwise clears the bar.
    // Nothing without the taskbar facility or without a native window.
    void set_progress(quintptr native_window, qint64 value, qint64 total, bool paused = false);
    void close();
    bool available() const;

    struct Platform;

private:
    std::unique_ptr<Platform> platform_;
};

class MacDockProgress {
public:
    MacDockProgress();
    ~MacDockProgress();
    MacDockProgress(const MacDockProgress&) = delete;
    MacDockProgress& operator=(const MacDockProgress&) = delete;

    // Sets the tile's badge to dock_badge_text, or removes it for total 0.
    void set_progress(qint64 value, qint64 total);
    bool available() const;

    struct Platform;

private:
    std::unique_ptr<Platform> platform_;
};

} // namespace tsm
