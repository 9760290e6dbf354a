#pragma once

#include "imaging/cache.h"
#include "imaging/decode_cache.h"
#include "imaging/decode_scheduler.h"
#include "imaging/video_thumbnailer.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <atomic>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tsm::test {

// A tab as the scheduler sees it: real RAM cache, real folder cache, and completions delivered the
// way the workspace's bridge delivers them (automatic connection: queued from pool threads, direct
// on the GUI thread). With hold_completions set, completions are kept for the test to hand over.
class SchedulerHost : public DecodeHost {
public:
    bool closing_flag = false;
    int generation = 0;
    QString folder;
    std::optional<MediaValue> current;
    bool active = true;
    std::shared_ptr<FolderCache> cache;
    DecodeCache ram;
    VideoThumbnailer* thumbnailer = nullptr;
    DecodeScheduler* scheduler = nullptr;
    bool hold_completions = false;

    std::vector<std::pair<DecodedImage, int>> decoded;
    std::vector<std::pair<MediaValue, QString>> failed;
    std::vector<std::pair<PixelImage, int>> writes;
    std::vector<SchedulerCompletion> held;
    int status_refreshes = 0;
    // Decode completions that reached the host already prepared, on a thread other than the GUI's.
    std::atomic_int prepared_off_gui_thread = 0;

    bool closing() const override { return closing_flag; }
    int directory_generation() const override { return generation; }
    QString current_dir() const override { return folder; }
    std::optional<MediaValue> current_path() const override { return current; }
    bool workspace_active() const override { return active; }
    std::shared_ptr<FolderCache> folder_cache() const override { return cache; }
    DecodeCache& decode_cache() override { return ram; }
    VideoThumbnailer* video_thumbnailer() override { return thumbnailer; }

    void emit_decoded(const DecodedImage& image, int size) override { decoded.emplace_back(image, size); }
    void emit_failed(const MediaValue& media, const QString& message) override { failed.emplace_back(media, message); }
    void emit_scheduler_finished(const SchedulerCompletion& completion) override
    {
        if (completion.outcome && QThread::currentThread() != QCoreApplication::instance()->thread())
            ++prepared_off_gui_thread;
        QMetaObject::invokeMethod(&bridge_, [this, completion] {
            if (hold_completions)
                held.push_back(completion);
            else if (scheduler)
                scheduler->handle_completion(QVariant::fromValue(completion));
        }, Qt::AutoConnection);
    }
    void queue_preview_cache_write(const std::shared_ptr<FolderCache>&, const PixelImage& image, int size) override
    {
        writes.emplace_back(image, size);
    }
    void schedule_status_refresh() override { ++status_refreshes; }

    // The write-behind of the workspace, done at once.
    void flush_writes()
    {
        cache->store_pixels_batch(writes);
        writes.clear();
    }

    int decoded_count(const MediaValue& media) const
    {
        int count = 0;
        for (const auto& entry : decoded)
            count += entry.first.path == media ? 1 : 0;
        return count;
    }

private:
    QObject bridge_;
};

} // namespace tsm::test
