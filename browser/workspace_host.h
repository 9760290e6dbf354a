#pragma once

#include "imaging/decode_scheduler.h"

// The tab as its decode scheduler sees it: the workspace's fields and bridge behind DecodeHost.
//
// Thread contract: emit_scheduler_finished may run on any thread and only emits through the
// workspace's link; everything else runs on the GUI thread.
namespace tsm {

class Workspace;
struct WorkspaceLink;

class WorkspaceDecodeHost : public DecodeHost {
public:
    explicit WorkspaceDecodeHost(Workspace& workspace);

    bool closing() const override;
    int directory_generation() const override;
    QString current_dir() const override;
    std::optional<MediaValue> current_path() const override;
    bool workspace_active() const override;
    std::shared_ptr<FolderCache> folder_cache() const override;
    DecodeCache& decode_cache() override;
    VideoThumbnailer* video_thumbnailer() override;
    void emit_decoded(const DecodedImage& image, int size) override;
    void emit_failed(const MediaValue& media, const QString& message) override;
    void emit_scheduler_finished(const SchedulerCompletion& completion) override;
    void queue_preview_cache_write(const std::shared_ptr<FolderCache>& cache, const PixelImage& image,
                                   int size) override;
    void schedule_status_refresh() override;

private:
    Workspace& workspace_;
    std::shared_ptr<WorkspaceLink> link_;
};

} // namespace tsm
