#pragma once

#include "shell/constants.h"

#include <QImage>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <deque>
#include <memory>
#include <optional>

class QMediaPlayer;
class QVideoFrame;
class QVideoSink;

namespace tsm {

class OpenFile;

// Takes the first usable frame of video files with Qt Multimedia, one file at a time. The owner
// scales, caches and stores the frame; nothing is written or kept here.
//
// Thread contract: GUI thread only. Each file gets its own player and sink; every player event is
// matched against the file in work, so events of a file that was reset are ignored.
class VideoThumbnailer : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool has_pending READ has_pending)

public:
    explicit VideoThumbnailer(QObject* parent = nullptr,
                              int timeout_ms = VIDEO_THUMBNAIL_TIMEOUT_MS);
    ~VideoThumbnailer() override;

    // Queues a video unless inactive, in work or queued already; starts work when idle.
    void request(const QString& path);
    // Whether a file is in work or queued.
    bool has_pending() const;
    // Clearing also drops the queue and stops the current file without a signal.
    void set_active(bool active);
    bool is_active() const { return active_; }
    // Drops the queue and stops the current file without a signal.
    void cancel();
    // The file in work (held open by the player), if any.
    const std::optional<QString>& current() const { return current_; }

signals:
    // The first valid frame, at the video's own frame size.
    void previewReady(const QString& path, const QImage& image);
    // No frame: invalid media, end of media, a player error or the time-out.
    void previewFailed(const QString& path);

private:
    void start_next();
    void start_player(quint64 serial, std::shared_ptr<OpenFile> file);
    void schedule_next();
    void on_media_status(quint64 serial);
    void on_frame(quint64 serial, const QVideoFrame& frame);
    void fail_current();
    bool owns_event(quint64 serial) const;
    void reset_current();

    std::deque<QString> queue_;
    QSet<QString> queued_;
    std::optional<QString> current_;
    QUrl source_;
    // The file in work, opened off the GUI thread; closed once its player stopped reading it.
    std::shared_ptr<OpenFile> file_;
    bool ready_ = false;
    bool active_ = true;
    // Raised for every file started: events carry the number of the file they belong to.
    quint64 serial_ = 0;
    QMediaPlayer* player_ = nullptr;
    QVideoSink* sink_ = nullptr;
    QTimer timeout_;
};

} // namespace tsm
