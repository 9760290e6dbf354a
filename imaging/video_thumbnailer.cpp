#include "imaging/video_thumbnailer.h"

#include "shell/disk_probe.h"

#include <QFileInfo>
#include <QMediaPlayer>
#include <QVideoFrame>
#include <QVideoSink>

namespace tsm {

VideoThumbnailer::VideoThumbnailer(QObject* parent, int timeout_ms) : QObject(parent)
{
    timeout_.setSingleShot(true);
    timeout_.setInterval(timeout_ms);
    connect(&timeout_, &QTimer::timeout, this, &VideoThumbnailer::fail_current);
}

VideoThumbnailer::~VideoThumbnailer()
{
    reset_current();
}

void VideoThumbnailer::request(const QString& path)
{
    if (!active_ || current_ == path || queued_.contains(path))
        return;
    queue_.push_back(path);
    queued_.insert(path);
    start_next();
}

bool VideoThumbnailer::has_pending() const
{
    return current_.has_value() || !queue_.empty();
}

void VideoThumbnailer::set_active(bool active)
{
    active_ = active;
    if (!active)
        cancel();
}

void VideoThumbnailer::cancel()
{
    queue_.clear();
    queued_.clear();
    reset_current();
}

void VideoThumbnailer::start_next()
{
    if (current_ || !active_ || queue_.empty())
        return;
    const QString path = queue_.front();
    queue_.pop_front();
    queued_.remove(path);
    current_ = path;
    ready_ = false;
    const quint64 serial = ++serial_;
    // A player opens a path on the thread that sets it: it gets the file opened off this thread
    // once the disk answered, and a file on a share that stopped answering holds the queue instead
    // of the window.
    open_file_off_thread(this, QFileInfo(path).absoluteFilePath(), -1, [this, serial](std::shared_ptr<OpenFile> file) {
        if (!current_ || serial != serial_ || player_)
            return;
        if (!file)
            return fail_current();
        start_player(serial, std::move(file));
    });
}

void VideoThumbnailer::start_player(quint64 serial, std::shared_ptr<OpenFile> file)
{
    file_ = std::move(file);
    source_ = file_->url();
    // A fresh player per file: nothing of the previous file's pipeline can reach this one.
    player_ = new QMediaPlayer(this);
    sink_ = new QVideoSink(player_);
    player_->setVideoSink(sink_);
    connect(player_, &QMediaPlayer::mediaStatusChanged, this,
            [this, serial] { on_media_status(serial); });
    connect(player_, &QMediaPlayer::errorOccurred, this, [this, serial] {
        if (owns_event(serial))
            fail_current();
    });
    // The sink may report frames from the decoder's thread: they arrive queued, hence the serial.
    connect(sink_, &QVideoSink::videoFrameChanged, this,
            [this, serial](const QVideoFrame& frame) { on_frame(serial, frame); });
    player_->setSource(source_);
    player_->play();
    timeout_.start();
}

void VideoThumbnailer::schedule_next()
{
    QTimer::singleShot(0, this, &VideoThumbnailer::start_next);
}

bool VideoThumbnailer::owns_event(quint64 serial) const
{
    return current_ && serial == serial_ && player_ && player_->source() == source_;
}

void VideoThumbnailer::on_media_status(quint64 serial)
{
    if (!owns_event(serial))
        return;
    switch (player_->mediaStatus()) {
    case QMediaPlayer::LoadedMedia:
    case QMediaPlayer::BufferedMedia:
        ready_ = true;
        break;
    case QMediaPlayer::InvalidMedia:
    case QMediaPlayer::EndOfMedia:
        fail_current();
        break;
    default:
        break;
    }
}

void VideoThumbnailer::on_frame(quint64 serial, const QVideoFrame& frame)
{
    if (!ready_ || !frame.isValid() || !owns_event(serial))
        return;
    const QImage image = frame.toImage();
    if (image.isNull())
        return;
    const QString path = *current_;
    reset_current();
    emit previewReady(path, image);
    schedule_next();
}

void VideoThumbnailer::fail_current()
{
    if (!current_)
        return;
    const QString path = *current_;
    reset_current();
    emit previewFailed(path);
    schedule_next();
}

void VideoThumbnailer::reset_current()
{
    timeout_.stop();
    current_.reset();
    source_.clear();
    ready_ = false;
    if (!player_)
        return;
    // Let go of the file at once; the player itself goes when control is back in the event loop.
    player_->disconnect(this);
    sink_->disconnect(this);
    player_->stop();
    if (!player_->source().isEmpty())
        player_->setSource(QUrl());
    player_->deleteLater();
    player_ = nullptr;
    sink_ = nullptr;
    // The stopped player reads it no more.
    file_.reset();
}

} // namespace tsm
