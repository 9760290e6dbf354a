#pragma once

#include <QSlider>
#include <QToolButton>

#include <memory>

// The two small widgets of video playback and audio comments, and the video time text.
//
// Thread contract: GUI thread only.
class QMediaPlayer;

namespace tsm {

class OpenFile;

// A player with its own audio output at full volume. Players are made on first use: the first one
// starts the media framework, which costs the window's first frame tens of milliseconds.
QMediaPlayer* make_media_player(QObject* parent);
// Whether a player that may not exist yet holds a source.
bool holds_media_source(const QMediaPlayer* player);
// Stops a player that may not exist yet and lets its file go.
void release_media_source(QMediaPlayer* player);
// Gives the player a file opened off this thread (see open_file_off_thread): the player reads it
// from memory or by its descriptor, since a path would be opened on the thread that sets it. The
// player holds the file until its next source, its release or its end.
void set_media_file(QMediaPlayer* player, std::shared_ptr<OpenFile> file);
// The path of the file the player holds, empty when it holds none.
QString media_file_path(const QMediaPlayer* player);
// Audio comments up to this size are read whole: a player reading through a descriptor cannot
// play an Ogg file again from its end.
inline constexpr qint64 AUDIO_COMMENT_READ_WHOLE = 64 * 1024 * 1024;

// "position / duration", each from whole seconds as h:mm:ss when there are hours, else m:ss.
QString video_time_text(qint64 position_ms, qint64 duration_ms);

// The round audio-comment button: its icon inside a ring that fills clockwise from the top as
// the comment plays.
class AudioToggleButton : public QToolButton {
    Q_OBJECT
public:
    explicit AudioToggleButton(QWidget* parent = nullptr);
    double progress() const { return progress_; }
    // Clamped to 0..1.
    void set_progress(double progress);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double progress_ = 0.0;
};

// A horizontal seek slider: a press away from the handle jumps there at once.
class VideoSeekSlider : public QSlider {
    Q_OBJECT
public:
    explicit VideoSeekSlider(QWidget* parent = nullptr);

signals:
    void seekRequested(int position);

protected:
    void mousePressEvent(QMouseEvent* event) override;
};

} // namespace tsm
