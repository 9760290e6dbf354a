/*
 * Answers a tab's decode scheduler from the workspace's live fields and turns its results into
 * signals on the workspace's bridge. The getters keep no copies, so two calls may fall on either
 * side of a folder change; comparing directory generations shows it, since load_directory raises
 * the number. Preview writes go back to the workspace, which buffers them behind a timer.
 */
#include "browser/workspace_host.h"

#include "browser/decode_bridge.h"
#include "browser/workspace.h"

namespace tsm {

// The link is copied once, so workspace.link must be set before the host is built.
WorkspaceDecodeHost::WorkspaceDecodeHost(Workspace& workspace) : workspace_(workspace), link_(workspace.link) { }

bool WorkspaceDecodeHost::closing() const { return workspace_.closing; }
int WorkspaceDecodeHost::directory_generation() const { return workspace_.directory_generation; }
QString WorkspaceDecodeHost::current_dir() const { return workspace_.current_dir; }
std::optional<MediaValue> WorkspaceDecodeHost::current_path() const { return workspace_.current_path; }
bool WorkspaceDecodeHost::workspace_active() const { return workspace_.workspace_active; }
// Null while a folder is being scanned. A caller's shared pointer keeps the cache object alive
// after the tab drops it.
std::shared_ptr<FolderCache> WorkspaceDecodeHost::folder_cache() const { return workspace_.folder_cache; }
DecodeCache& WorkspaceDecodeHost::decode_cache() { return *workspace_.decode_cache; }
VideoThumbnailer* WorkspaceDecodeHost::video_thumbnailer() { return workspace_.video_thumbnailer; }

void WorkspaceDecodeHost::emit_decoded(const DecodedImage& image, int size)
{
    emit workspace_.bridge->decoded(image, size);
}

void WorkspaceDecodeHost::emit_failed(const MediaValue& media, const QString& message)
{
    emit workspace_.bridge->failed(media, message);
}

void WorkspaceDecodeHost::emit_scheduler_finished(const SchedulerCompletion& completion)
{
    // Any thread: only the link is touched, never the workspace itself.
    link_->emit_on_bridge([&](DecodeBridge& bridge) { emit bridge.schedulerFinished(QVariant::fromValue(completion)); });
}

void WorkspaceDecodeHost::queue_preview_cache_write(const std::shared_ptr<FolderCache>& cache, const PixelImage& image,
                                                    int size)
{
    workspace_.queue_preview_cache_write(cache, image, size);
}

void WorkspaceDecodeHost::schedule_status_refresh() { workspace_.schedule_status_refresh(); }

} // namespace tsm
