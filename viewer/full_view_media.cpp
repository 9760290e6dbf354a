// The full view's video playback, audio-comment playback and recording.

#include "viewer/full_view.h"

#include "shell/disk_probe.h"
#include "shell/i18n.h"
#include "shell/ui/theme.h"
#include "viewer/full_image_view.h"
#include "viewer/media_controls.h"

#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMediaPlayer>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVideoWidget>

#include <utility>

namespace tsm {

namespace {

// Plays a video, plays a photo's audio comment and records a new comment, all inside the full
// view's media panel. The players are made on first use and are handed local files that were
// opened off the GUI thread, so a press of play can come before the file does. Such a press is
// remembered and honoured when the answer arrives, and counters drop answers that belong to an
// earlier request. For video, set_video must run first: it creates the player and sets the flag
// the playback and error code checks. Audio starts from the details of the shown item, which name
// a comment that a disk probe must confirm. A recording passes from the recorder to the transcoder
// and leaves as a signal.
constexpr int VIDEO_CONTROLS_WIDTH = 360;
constexpr int RECORD_POPOVER_WIDTH = 285;

// Brings two spellings of one path to a common form so they can be compared as strings: "dir/./a"
// and "dir/a" both become "dir/a". It works on the text alone and does not touch the disk.
QString normalized_local(const QString& path)
{
    return path.isEmpty() ? QString() : QDir::cleanPath(QDir::fromNativeSeparators(path));
}

QToolButton* icon_button(const QString& object_name, const QString& glyph, int size, QWidget* parent)
{
    auto* button = new QToolButton(parent);
    button->setObjectName(object_name);
    button->setIcon(fomantic_icon(glyph, size));
    // A click must not take keyboard focus, or the viewer's keys would stop reaching it.
    button->setFocusPolicy(Qt::NoFocus);
    return button;
}

} // namespace

// Builds the controls first, because the connections below use widgets that build_video_controls
// and build_record_popover create. media_panel, audio_toggle and record_tool_button must already
// exist when this runs. The two media players are left to video_media and audio_media.
void FullView::build_media()
{
    video_controls = build_video_controls();
    record_popover = build_record_popover();
    record_timer = new QTimer(this);
    // The clock counts timer ticks, one per second, and does not read the length of the recording.
    record_timer->setInterval(1000);
    audio_recorder = new AudioCommentRecorder(this);
    _audio_transcoder = new AudioCommentTranscoder(this);

    connect(video_play_button, &QToolButton::clicked, this, &FullView::_toggle_video_playback);
    connect(audio_toggle, &QToolButton::clicked, this, &FullView::_toggle_audio);

    connect(record_tool_button, &QToolButton::clicked, this, &FullView::_toggle_record_popover);
    connect(record_timer, &QTimer::timeout, this, [this] {
        ++_annotation_record_seconds;
        record_clock->setText(record_clock_text(_annotation_record_seconds));
    });
    connect(audio_recorder, &AudioCommentRecorder::stopped, this,
            [this](const MediaValue& media, const QString& recording) {
                // The take names its own photo: the user may have moved on, or started another.
                _recording_media = media;
                // The target is worked out again from the take's photo, replacing what
                // _toggle_recording stored, since a newer start may have overwritten those fields
                // by now.
                _recording_audio_path = audio_comment_target(media);
                _recording_audio_source_path = recording;
                _audio_recording_stopped();
            });
    // The photo comes from the job and not from _path, so a conversion that ends after the user
    // moved on is still reported for the right item.
    connect(_audio_transcoder, &AudioCommentTranscoder::finished, this,
            [this](const MediaValue& media, const QString& target) { emit audioRecorded(target, media); });
    connect(_audio_transcoder, &AudioCommentTranscoder::failed, this,
            [this](const MediaValue&, const QString&, const QString& message) { emit audioRecordingFailed(message); });
}

// Creates the player and its connections once; later calls return the same object, so no handler
// is connected twice. Methods that use video_player directly rely on set_video having called this
// before.
QMediaPlayer* FullView::video_media()
{
    if (video_player)
        return video_player;
    video_player = make_media_player(this);
    connect(video_player, &QMediaPlayer::positionChanged, this, [this](qint64 position) {
        // While the user drags the handle, playback must not pull it back. The slider holds an
        // int, so the position in milliseconds is capped at INT_MAX, about 24.8 days.
        if (!video_seek->isSliderDown())
            video_seek->setValue(int(std::min<qint64>(position, INT_MAX)));
        video_time->setText(video_time_text(position, video_player->duration()));
        // Raised again as playback advances, to keep the bar above the video output.
        if (video_controls->isVisible())
            video_controls->raise();
    });
    connect(video_player, &QMediaPlayer::durationChanged, this, [this](qint64 duration) {
        // The range is in milliseconds, so slider values can go to setPosition unchanged. A
        // negative duration becomes 0, which leaves nothing to seek.
        video_seek->setRange(0, int(std::clamp<qint64>(duration, 0, INT_MAX)));
        video_time->setText(video_time_text(video_player->position(), duration));
    });
    connect(video_player, &QMediaPlayer::playbackStateChanged, this, [this](QMediaPlayer::PlaybackState state) {
        const bool playing = state == QMediaPlayer::PlayingState;
        video_play_button->setIcon(fomantic_icon(playing ? QStringLiteral("pause") : QStringLiteral("play"), 12));
        emit videoPlaybackChanged(playing);
    });
    connect(video_player, &QMediaPlayer::errorOccurred, this, [this](QMediaPlayer::Error error) {
        if (error != QMediaPlayer::NoError)
            show_video_error();
    });
    // sliderMoved is emitted for the user's drags only. With valueChanged, the setValue call in
    // the position handler would seek the player on each update.
    connect(video_seek, &QSlider::sliderMoved, video_player, &QMediaPlayer::setPosition);
    connect(video_seek, &VideoSeekSlider::seekRequested, video_player, &QMediaPlayer::setPosition);
    return video_player;
}

// Like video_media, creates the player on the first call and returns the same one afterwards.
// _toggle_audio calls it before it touches audio_player.
QMediaPlayer* FullView::audio_media()
{
    if (audio_player)
        return audio_player;
    audio_player = make_media_player(this);
    connect(audio_player, &QMediaPlayer::positionChanged, this, [this](qint64 position) {
        const qint64 duration = audio_player->duration();
        // The ring takes a fraction: 3000 ms of 12000 ms gives 0.25. A duration of 0 means the
        // length is not known yet, and the ring stays empty instead of dividing by zero.
        audio_toggle->set_progress(duration > 0 ? double(position) / double(duration) : 0.0);
    });
    connect(audio_player, &QMediaPlayer::playbackStateChanged, this, [this](QMediaPlayer::PlaybackState state) {
        const bool playing = state == QMediaPlayer::PlayingState;
        audio_toggle->setIcon(fomantic_icon(playing ? QStringLiteral("pause") : QStringLiteral("microphone"), 22));
        // A comment played to its end keeps its ring full (the backend may report the end first).
        if (state == QMediaPlayer::StoppedState && audio_player->mediaStatus() == QMediaPlayer::EndOfMedia)
            audio_toggle->set_progress(1.0);
    });
    // Covers the other order of events, where the player stops before it reports the end. Both
    // handlers test both conditions, so whichever runs second fills the ring, and a stop in
    // mid-comment does not.
    connect(audio_player, &QMediaPlayer::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus status) {
        if (status == QMediaPlayer::EndOfMedia && audio_player->playbackState() == QMediaPlayer::StoppedState)
            audio_toggle->set_progress(1.0);
    });
    return audio_player;
}

QWidget* FullView::build_video_controls()
{
    auto* controls = new QWidget(media_panel);
    controls->setObjectName(QStringLiteral("videoControls"));
    controls->setFixedWidth(VIDEO_CONTROLS_WIDTH);
    auto* layout = new QHBoxLayout(controls);
    layout->setContentsMargins(8, 5, 8, 5);
    layout->setSpacing(7);
    video_play_button = icon_button(QStringLiteral("videoPlay"), QStringLiteral("play"), 12, controls);
    video_play_button->setToolButtonStyle(Qt::ToolButtonIconOnly);
    video_play_button->setToolTip(gettext("Воспроизвести / пауза (Пробел)"));
    video_seek = new VideoSeekSlider(controls);
    video_seek->setObjectName(QStringLiteral("videoSeek"));
    // Empty until durationChanged gives the clip's length.
    video_seek->setRange(0, 0);
    video_seek->setMinimumWidth(150);
    video_seek->setFocusPolicy(Qt::NoFocus);
    video_time = new QLabel(QStringLiteral("0:00 / 0:00"), controls);
    video_time->setObjectName(QStringLiteral("videoTime"));
    layout->addWidget(video_play_button);
    layout->addWidget(video_seek, 1);
    layout->addWidget(video_time);
    // Stays hidden until set_video shows the bar through show_video_controls_in.
    controls->hide();
    return controls;
}

QFrame* FullView::build_record_popover()
{
    auto* popover = new QFrame(media_panel);
    popover->setObjectName(QStringLiteral("annotationRecordPopover"));
    popover->setFixedWidth(RECORD_POPOVER_WIDTH);
    auto* column = new QVBoxLayout(popover);
    column->setContentsMargins(14, 13, 14, 13);
    column->setSpacing(5);

    auto* header = new QWidget(popover);
    header->setObjectName(QStringLiteral("annotationRecordHeader"));
    header->setAttribute(Qt::WA_StyledBackground);
    auto* header_row = new QHBoxLayout(header);
    header_row->setContentsMargins(0, 0, 0, 0);
    header_row->setSpacing(0);
    auto* title = new QLabel(gettext("Аудиокомментарий"), header);
    title->setObjectName(QStringLiteral("annotationRecordTitle"));
    auto* close = icon_button(QStringLiteral("annotationRecordClose"), QStringLiteral("close"), 12, header);
    close->setToolTip(gettext("Закрыть"));
    // Closing only hides the popover; a recording in progress goes on, and its clock keeps
    // counting.
    connect(close, &QToolButton::clicked, popover, &QWidget::hide);
    header_row->addWidget(title);
    header_row->addStretch(1);
    header_row->addWidget(close);

    auto* hint = new QLabel(gettext("Запишите комментарий к этой фотографии"), popover);
    hint->setObjectName(QStringLiteral("annotationRecordHint"));
    hint->setWordWrap(true);

    auto* controls = new QWidget(popover);
    controls->setObjectName(QStringLiteral("annotationRecordControls"));
    controls->setAttribute(Qt::WA_StyledBackground);
    auto* controls_row = new QHBoxLayout(controls);
    controls_row->setContentsMargins(0, 0, 0, 0);
    controls_row->setSpacing(10);
    record_button = new QPushButton(fomantic_icon(QStringLiteral("circle"), 15, QStringLiteral("#fb6b6b")),
                                    gettext("Запись"), controls);
    record_button->setObjectName(QStringLiteral("annotationRecordAction"));
    record_button->setFocusPolicy(Qt::NoFocus);
    connect(record_button, &QPushButton::clicked, this, &FullView::_toggle_recording);
    record_clock = new QLabel(record_clock_text(0), controls);
    record_clock->setObjectName(QStringLiteral("annotationRecordTimer"));
    record_delete_button = new QPushButton(fomantic_icon(QStringLiteral("trash"), 14), QString(), controls);
    record_delete_button->setObjectName(QStringLiteral("annotationRecordDelete"));
    record_delete_button->setFocusPolicy(Qt::NoFocus);
    record_delete_button->setToolTip(gettext("Удалить аудиокомментарий"));
    // update_audio_comment shows this button when the item's details name a comment.
    record_delete_button->hide();
    connect(record_delete_button, &QPushButton::clicked, this, &FullView::audioDeleteRequested);
    controls_row->addWidget(record_button);
    controls_row->addWidget(record_clock);
    controls_row->addStretch(1);
    controls_row->addWidget(record_delete_button);

    column->addWidget(header);
    column->addWidget(hint);
    column->addSpacing(10);
    column->addWidget(controls);
    popover->hide();
    return popover;
}

// --- Video ---

void FullView::set_video(const MediaValue& media, const QPixmap& poster, const std::optional<QUrl>& source)
{
    // Opening the same item again, for example when its network address arrives after an empty
    // one, leaves its audio comment playing.
    if (!_path || !(*_path == media))
        stop_audio();
    if (image_view->zoom_requested())
        reset_zoom();
    error_label_->hide();
    _path = media;
    _is_video = true;
    evaluate_mark_indicator();
    // What the view shows now is a poster at best, so the frame counts as a fallback.
    _is_fallback = true;
    video_media()->stop();
    // Three cases: no source means the item's own local file, a given address is used as it is,
    // and an empty address means the link is still on its way.
    const QUrl url = source ? *source : QUrl::fromLocalFile(media_file_path(media));
    // The new number makes the answer to an earlier open stale, also when this clip comes from the
    // network and opens no file itself.
    const int wait = ++_video_source_wait;
    _video_play_asked = false;
    if (url.isLocalFile()) {
        // The player would open a path on this thread: it gets the file opened off it, once the
        // disk answered, and a press of play meanwhile starts it then.
        release_media_source(video_player);
        open_file_off_thread(this, url.toLocalFile(), -1, [this, wait](std::shared_ptr<OpenFile> file) {
            // The user may have opened another clip or left video since the request; the file then
            // belongs to nothing on screen and is dropped.
            if (wait != _video_source_wait || !_is_video)
                return;
            if (!file) {
                _video_play_asked = false;
                show_video_error();
                return;
            }
            set_media_file(video_player, std::move(file));
            // The flag is cleared before the call. The player now holds its file, so the toggle
            // starts playback instead of recording another wait.
            if (std::exchange(_video_play_asked, false))
                _toggle_video_playback();
        });
    } else {
        video_player->setSource(url);
    }
    // With an empty address there is nothing to play yet; another set_video call with the real
    // address enables the button.
    video_play_button->setEnabled(!url.isEmpty());
    video_seek->setRange(0, 0);
    video_time->setText(QStringLiteral("0:00 / 0:00"));
    video_play_button->setIcon(fomantic_icon(QStringLiteral("play"), 12));
    // The bar may still be a child of the video widget from the last clip, and would vanish with
    // it when the stack turns to the image page.
    show_video_controls_in(media_panel);
    media_stack_->setCurrentWidget(image_view);
    // Cleared first so that a clip without a poster does not keep the picture of the previous
    // item.
    _pixmap = QPixmap();
    image_view->set_pixmap(QPixmap(), false);
    if (!poster.isNull()) {
        _pixmap = poster;
        image_view->set_pixmap(poster, false);
    }
    set_info_text(media_name(media));
}

// Takes a poster that arrives after the clip was opened. It is accepted only for the same clip and
// while the image page is showing; once playback has switched to the video widget, a late poster
// is ignored.
void FullView::set_video_preview(const MediaValue& media, const QPixmap& poster)
{
    if (_is_video && _path && *_path == media && !poster.isNull() && media_stack_->currentWidget() == image_view) {
        _pixmap = poster;
        image_view->set_pixmap(poster, false);
    }
}

void FullView::stop_video()
{
    // Done before the early return, so an open still under way is cancelled whichever way this
    // method leaves.
    ++_video_source_wait;
    _video_play_asked = false;
    if (!_is_video && !holds_media_source(video_player))
        return;
    release_media_source(video_player);
    _is_video = false;
    video_play_button->setIcon(fomantic_icon(QStringLiteral("play"), 12));
}

// Has three outcomes: without a source the press is only noted, a playing clip is paused, and
// otherwise the video page is shown and playback starts or resumes. Pausing leaves the video page
// in front, so the paused frame is not swapped for the poster.
void FullView::_toggle_video_playback()
{
    if (!_is_video)
        return;
    if (!holds_media_source(video_player)) {
        // Still waiting for the clip's file: a second press takes the first one back.
        _video_play_asked = !_video_play_asked;
        return;
    }
    if (video_player->playbackState() == QMediaPlayer::PlayingState) {
        video_player->pause();
        return;
    }
    // The output widget is made at the first playback and then kept for later clips. The event
    // filter lets FullView see events that go to this widget.
    if (!video_widget) {
        video_widget = new QVideoWidget(media_stack_);
        video_widget->setObjectName(QStringLiteral("fullVideoView"));
        media_stack_->addWidget(video_widget);
        video_widget->installEventFilter(this);
        video_player->setVideoOutput(video_widget);
    }
    error_label_->hide();
    show_video_controls_in(video_widget);
    media_stack_->setCurrentWidget(video_widget);
    // Placed again because the video widget may get its real size only when it becomes the current
    // page.
    place_video_controls();
    video_player->play();
}

// Moves the bar between the media panel, used with a poster or an error, and the video widget,
// used during playback. Changing the parent hides a widget in Qt, so the bar must be shown again
// afterwards.
void FullView::show_video_controls_in(QWidget* host)
{
    if (video_controls->parentWidget() != host) {
        video_controls->setParent(host);
        if (host == video_widget) {
            // Floats above the native video output.
            video_controls->setAttribute(Qt::WA_DontCreateNativeAncestors);
            // Must follow WA_DontCreateNativeAncestors: making the bar a native window would
            // otherwise turn its parent widgets native as well.
            video_controls->setAttribute(Qt::WA_NativeWindow);
        }
    }
    place_video_controls();
    video_controls->show();
    video_controls->raise();
}

void FullView::place_video_controls()
{
    QWidget* host = video_controls->parentWidget();
    // Does nothing for a parent other than these two, whose sizes the layout below is meant for.
    if (host != media_panel && (!video_widget || host != video_widget))
        return;
    const int height = video_controls->sizeHint().height();
    // Centred, 14 px above the bottom edge and never closer than 8 px to the left or top. In a
    // 1000 by 600 host a bar 40 px high lands at (320, 546); in a host 300 px wide the centred x
    // would be -30, so it becomes 8.
    video_controls->setGeometry(std::max(8, (host->width() - VIDEO_CONTROLS_WIDTH) / 2),
                                std::max(8, host->height() - height - 14), VIDEO_CONTROLS_WIDTH, height);
}

// Goes back to the poster page and lays the message over it. Both a failed file open and the
// player's own errors end here. An error that arrives after the view has left video is ignored, so
// it cannot cover a photo.
void FullView::show_video_error()
{
    if (!_is_video)
        return;
    video_player->stop();
    media_stack_->setCurrentWidget(image_view);
    image_view->set_pixmap(_pixmap, false);
    show_video_controls_in(media_panel);
    // The player's own text may carry a temporary network address: never shown.
    const QString message = gettext("Не удалось воспроизвести видео.");
    set_info_text(message);
    error_label_->setText(_path ? media_name(*_path) + QLatin1Char('\n') + message : message);
    error_label_->setGeometry(media_panel->rect().adjusted(40, 40, -40, -40));
    error_label_->show();
    error_label_->raise();
    // The label covers most of the panel and was just raised, so the bar has to go back on top to
    // stay reachable.
    video_controls->raise();
}

// --- Audio comments ---

void FullView::update_audio_comment(const QVariantMap& detail)
{
    const QString path = detail.value(QStringLiteral("audio_comment_path")).toString();
    record_delete_button->setVisible(!path.isEmpty());
    // Counted even for an empty path, so that a probe started for the previous item cannot bring
    // its button back.
    const int check = ++_audio_comment_check;
    // A play request waits for one particular comment; details that name another one cancel it.
    if (path != _audio_play_when_checked)
        _audio_play_when_checked.clear();
    // The button shows once the disk said the file is there; the comment shown so far stays
    // until then when it is the same one.
    if (path != audio_path) {
        audio_toggle->setVisible(false);
        stop_audio();
        audio_path.clear();
    }
    if (path.isEmpty())
        return;
    // The probe works on its own copy of the path and touches no member of the view, so the check
    // does not depend on what the view shows by then.
    probe_disk(
        this, [path] { return QVariant(QFileInfo::exists(path)); },
        [this, check, path](const QVariant& present) {
            if (check != _audio_comment_check)
                return;
            _audio_comment_answered = check;
            audio_toggle->setVisible(present.toBool());
            if (present.toBool()) {
                audio_path = path;
                // The button has just changed its visibility, so the overlays are laid out anew.
                place_overlays();
                // The request is used up whatever the comparison says, so one press starts the
                // comment at most once.
                if (std::exchange(_audio_play_when_checked, QString()) == path)
                    _toggle_audio();
                return;
            }
            // The file is gone. The same comment may still be playing from an earlier check, so it
            // is stopped and forgotten here.
            _audio_play_when_checked.clear();
            stop_audio();
            audio_path.clear();
        });
}

// Toggles playback at once when the comment in the current details is already confirmed. Otherwise
// it stores the path, and update_audio_comment starts the comment when its probe finds that file.
void FullView::play_audio_comment()
{
    const QString path = _mark_detail.value(QStringLiteral("audio_comment_path")).toString();
    if (!audio_path.isEmpty() && audio_path == path) {
        _toggle_audio();
        return;
    }
    _audio_play_when_checked = path;
}

void FullView::stop_audio()
{
    // Drops a file open still under way. The pending flag has to go with it, or the next press
    // would count as taking back a request that no longer exists.
    ++_audio_source_wait;
    _audio_source_pending = false;
    release_media_source(audio_player);
    audio_toggle->set_progress(0.0);
}

void FullView::_toggle_audio()
{
    if (audio_path.isEmpty())
        return;
    // Asks whether the player already holds this comment. Paths are normalized first, because a
    // mere difference in spelling would reload the file and lose the paused position.
    if (normalized_local(media_file_path(audio_media())) != normalized_local(audio_path)) {
        // The player would open a path on this thread: it gets the file opened off it, once the
        // disk answered. A second press before that takes the first one back.
        const int wait = ++_audio_source_wait;
        // The first press sets the flag and opens the file; a second one clears it, and the raised
        // number makes the first answer stale. A third press starts a new request.
        _audio_source_pending = !_audio_source_pending;
        if (!_audio_source_pending)
            return;
        const QString path = audio_path;
        open_file_off_thread(this, path, AUDIO_COMMENT_READ_WHOLE, [this, wait, path](std::shared_ptr<OpenFile> file) {
            // The path is compared too, as the shown comment may have changed while the file was
            // being opened.
            if (wait != _audio_source_wait || path != audio_path)
                return;
            _audio_source_pending = false;
            if (!file)
                return;
            set_media_file(audio_player, std::move(file));
            audio_player->play();
        });
        return;
    }
    switch (audio_player->playbackState()) {
    case QMediaPlayer::PlayingState:
        audio_player->pause();
        break;
    case QMediaPlayer::PausedState:
        audio_player->play();
        break;
    case QMediaPlayer::StoppedState:
        // A comment that ended or was stopped starts again from the beginning, while a paused one
        // resumes where it was.
        audio_player->setPosition(0);
        audio_player->play();
        break;
    }
}

// --- Recording ---

void FullView::_toggle_record_popover()
{
    if (record_popover->isVisible()) {
        record_popover->hide();
        return;
    }
    // The size must be settled before the position is computed from it. The popover sits 16 px
    // from the right and bottom edges: one of 285 by 130 in a panel of 1000 by 600 goes to (699,
    // 454). In a low panel the top is held at 12.
    record_popover->adjustSize();
    record_popover->move(media_panel->width() - record_popover->width() - 16,
                         std::max(12, media_panel->height() - record_popover->height() - 16));
    record_popover->show();
    record_popover->raise();
}

void FullView::_toggle_recording()
{
    // The running timer counts as a recording too, so a second press stops even if the recorder
    // does not report recording yet. Without a shown item the press also takes the stop branch.
    if (!audio_recorder->is_recording() && !record_timer->isActive() && _path) {
        // Never the file of a recording that is still being converted, nor one kept on disk.
        _recording_media = *_path;
        _recording_audio_path = audio_comment_target(*_path);
        // The recorder names its file off the GUI thread: the folder may be a share that hangs.
        _recording_audio_source_path.clear();
        // The transcoder's current source files are passed along so that the new take does not
        // pick one of their names.
        audio_recorder->start(*_path, _audio_transcoder->sources_in_work());
        _annotation_record_seconds = 0;
        record_clock->setText(record_clock_text(0));
        record_timer->start();
        record_button->setText(gettext("Стоп"));
        return;
    }
    // Stopping only asks the recorder to finish; the conversion begins in
    // _audio_recording_stopped, when its stopped signal arrives.
    audio_recorder->stop();
    record_timer->stop();
    record_button->setText(gettext("Запись"));
    record_popover->hide();
}

// Turns the finished take into a transcoding job. It needs both a photo and a target path, and
// returns quietly when either is missing.
void FullView::_audio_recording_stopped()
{
    if (_recording_audio_path.isEmpty() || !_recording_media)
        return;
    // Each field is emptied as it moves into the job, so a second call without a new take finds no
    // photo and starts nothing.
    const AudioTranscodeJob job { *std::exchange(_recording_media, std::nullopt),
                                  std::exchange(_recording_audio_source_path, QString()),
                                  std::exchange(_recording_audio_path, QString()) };
    _audio_transcoder->start(job);
}

} // namespace tsm
