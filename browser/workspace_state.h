#pragma once

#include "imaging/canon_burst.h"

#include <QMetaType>
#include <QString>
#include <atomic>
#include <functional>
#include <optional>
#include <vector>

class QObject;

namespace tsm {

// The stamp of one folder scan (and of the burst scan that follows it): which tab, which folder
// generation. Immutable; travels through background tasks and back.
struct WorkspaceRequest {
    QString workspace_id;
    int directory_generation = 0;

    friend bool operator==(const WorkspaceRequest&, const WorkspaceRequest&) = default;
};

// A tab's identity and folder generation, kept apart from widgets.
//
// Thread contract: the GUI thread writes (begin_directory, close, the plain fields); accepts()
// and request() may also be called from pool completion callbacks, so the generation and the
// closed flag are atomic and the identifier never changes.
class WorkspaceState {
public:
    explicit WorkspaceState(QString directory, int thumbnail_size = 1);

    WorkspaceState(const WorkspaceState&) = delete;
    WorkspaceState& operator=(const WorkspaceState&) = delete;

    // Stores the folder, raises the generation by one and returns the new stamp.
    WorkspaceRequest begin_directory(const QString& directory);
    WorkspaceRequest request() const;
    // True while the tab is open and the stamp is the current one.
    bool accepts(const WorkspaceRequest& request) const;
    void close();

    const QString& workspace_id() const { return workspace_id_; }
    int directory_generation() const { return directory_generation_.load(); }
    bool closed() const { return closed_.load(); }

    QString directory;
    int thumbnail_size;                       // 0 to 3
    std::optional<MediaValue> current_photo;  // GUI thread only

private:
    const QString workspace_id_;  // 32 lower-case hex digits of a random UUID
    std::atomic<int> directory_generation_{0};
    std::atomic<bool> closed_{false};
};

// Runs the rest of a long GUI step as slices, each `spacing_ms` after the previous one ended (the
// first `spacing_ms` from now), so that the window paints a frame and takes input between them.
// Before each slice `wanted` is asked, and a no ends the rest (the tab left the folder); a slice
// reads the tab's state when it runs, so whatever changed between slices is what it sees. Nothing
// runs once `context` is gone.
void run_in_slices(QObject* context, std::vector<std::function<void()>> slices, std::function<bool()> wanted,
                   int spacing_ms);

} // namespace tsm

Q_DECLARE_METATYPE(tsm::WorkspaceRequest)
