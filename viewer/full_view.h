#pragma once

#include "imaging/imaging.h"
#include "viewer/audio_comments.h"
#include "viewer/viewer_strip.h"

#include <QFrame>
#include <QHash>
#include <QPixmap>
#include <QPointer>
#include <QUrl>
#include <QVariantMap>

#include <memory>
#include <optional>

class QAction;
class QLabel;
class QMediaPlayer;
class QProgressBar;
class QPushButton;
class QSettings;
class QStackedWidget;
class QTimer;
class QToolButton;
class QVBoxLayout;
class QVideoWidget;

// The full-screen viewer page of one tab: the shown photo in the full image view, the photo strip
// and the series strip, the mark bar's place in the strip header, the annotation toolbar and the
// overlays (counter, mark indicator, face-filter chip, busy loader). It loads nothing itself: the
// tab hands it frames, details and navigation lists, and every intention of the user leaves as a
// signal for the tab to decide.
//
// Thread contract: GUI thread only.
namespace tsm {

class AudioToggleButton;
class FullImageView;
class VideoSeekSlider;

class FullView : public QFrame {
    Q_OBJECT
public:
    static constexpr int STRIP_FULL = 0;
    static constexpr int STRIP_COLLAPSED = 1;
    static constexpr int STRIP_HIDDEN = 2;

    explicit FullView(QWidget* parent = nullptr, const StripCardPainter& card_painter = {});
    ~FullView() override;

    void set_image(const DecodedImage& frame, bool fallback = false);
    // A decode of the shown item failed: the picture goes and the message shows in its place.
    void show_error(const MediaValue& media, const QString& message);
    // Takes a shown error away (another item is being opened).
    void clear_error();
    void show_original(const DecodedImage& frame);
    void cancel_zoom();
    bool is_fallback() const { return _is_fallback; }
    bool has_image() const { return !_pixmap.isNull(); }
    std::optional<MediaValue> displayed_path() const { return _path; }
    void set_metadata(const QVariantMap& detail, const QList<MediaValue>& paths = {});
    void set_comment(const QString& text);
    void refresh_mark_indicator();
    void set_counter(const QString& text, bool visible);
    void set_vertical(bool vertical);
    void set_strip_level(int level);
    void cycle_strip(int step);
    void toggle_strip();
    int strip_level() const { return _strip_level; }
    void set_face_filter(const QPixmap& avatar);
    void clear_face_filter();
    void set_busy_loading(const QString& text);
    void set_face_search_loading(bool loading);
    void apply_color_management();
    void begin_fast_resize();
    void finish_fast_resize();

    // Strips, series, burst frame and faces.
    void set_navigation(const QList<MediaValue>& strip_paths, const std::optional<MediaValue>& current,
                        const StripDetails& details, const StripPreviews& previews,
                        const QList<MediaValue>& series, int view_generation,
                        const std::optional<MediaValue>& series_current = std::nullopt,
                        const std::optional<StripSeriesCards>& strip_series_cards = std::nullopt,
                        bool show_series_strip = true);
    void update_preview(const MediaValue& media, const QImage& image);
    void set_burst_extract_state(bool visible, bool extracted = false);
    void set_faces(const QVariantList& faces);
    QPixmap face_avatar(const QVariantMap& face, int size = 40) const;
    void _move_series(int step);
    void _request_burst_extract();
    void _show_face_actions(const QVariantMap& face, const QPoint& position);

    // Video and audio comments (full_view_media.cpp). A video opens with its poster and plays only
    // when asked; an empty source address means a network link is still being fetched.
    void set_video(const MediaValue& media, const QPixmap& poster, const std::optional<QUrl>& source = std::nullopt);
    void set_video_preview(const MediaValue& media, const QPixmap& poster);
    void stop_video();
    void stop_audio();
    void _toggle_video_playback();
    void _toggle_audio();
    // Plays the shown item's comment, once the disk said it is there.
    void play_audio_comment();
    void _toggle_record_popover();
    void _toggle_recording();
    // The recorder reached its stopped state: the stored recording goes to ffmpeg.
    void _audio_recording_stopped();

    // Annotation tools: `tool` becomes the view's active one when checked, else none; the toggle
    // (hotkey "annotations") turns the active tool off, or the red pen on.
    void _set_annotation_tool(const QString& tool, bool checked);
    void _complete_annotation_operation(const QVariantMap& operation);
    void toggle_annotations();

    // Places the mark editor bar in the strip header, replacing the reserved place.
    void install_meta_bar(QWidget* bar);

    FullImageView* image_view = nullptr;
    ViewerStrip* photo_strip = nullptr;
    ViewerStrip* series_strip = nullptr;
    QWidget* meta_bar = nullptr;
    QToolButton* burst_extract_button = nullptr;
    QAction* burst_extract_action = nullptr;
    QAction* zoom_action = nullptr;
    QLabel* info_label = nullptr;
    QLabel* counter_label = nullptr;
    QToolButton* mark_indicator = nullptr;
    QToolButton* strip_toggle = nullptr;
    QToolButton* series_up = nullptr;
    QToolButton* series_down = nullptr;
    AudioToggleButton* audio_toggle = nullptr;
    // Made on first use (see make_media_player); null until a video or an audio comment plays.
    QMediaPlayer* video_player = nullptr;
    QMediaPlayer* audio_player = nullptr;
    QVideoWidget* video_widget = nullptr;
    QWidget* video_controls = nullptr;
    QToolButton* video_play_button = nullptr;
    VideoSeekSlider* video_seek = nullptr;
    QLabel* video_time = nullptr;
    QFrame* record_popover = nullptr;
    QToolButton* record_tool_button = nullptr;
    QPushButton* record_button = nullptr;
    QLabel* record_clock = nullptr;
    QPushButton* record_delete_button = nullptr;
    QTimer* record_timer = nullptr;
    AudioCommentRecorder* audio_recorder = nullptr;
    AudioCommentTranscoder* _audio_transcoder = nullptr;
    QWidget* series_panel = nullptr;
    QWidget* strip_panel = nullptr;
    QWidget* right_strip_panel = nullptr;
    QWidget* strip_header = nullptr;
    QWidget* media_panel = nullptr;
    QFrame* face_filter_chip = nullptr;
    QLabel* face_filter_avatar = nullptr;
    QFrame* busy_loader = nullptr;
    QLabel* busy_loader_text = nullptr;
    QHash<QString, QToolButton*> annotation_buttons;

    bool _is_video = false;
    // The playable comment of the item shown, or empty.
    QString audio_path;
    // Files are given to the players only after a disk probe answered; each wait has a number, and
    // an answer whose number is no longer the latest is dropped.
    int _video_source_wait = 0;
    bool _video_play_asked = false; // play was pressed before the clip's file answered
    int _audio_comment_check = 0;
    int _audio_comment_answered = 0; // the last check whose answer was taken
    int _audio_source_wait = 0;
    bool _audio_source_pending = false;
    QString _audio_play_when_checked; // the comment to play once its check answers
    std::optional<MediaValue> _audio_owner; // the item whose details gave the comment
    // The recording in progress: the photo, its comment file and the temporary recording.
    std::optional<MediaValue> _recording_media;
    QString _recording_audio_path;
    QString _recording_audio_source_path;
    int _annotation_record_seconds = 0;
    int _photo_generation = -1;
    QList<MediaValue> _series_paths;
    QVariantMap _mark_detail;
    bool _vertical = false;
    int _strip_level = STRIP_FULL;

signals:
    void exitRequested();
    void nextRequested();
    void previousRequested();
    void pathRequested(const tsm::MediaValue& media);
    void ratingRequested(const QVariant& rating);
    void colorRequested(const QString& color);
    void faceShowRequested(const QVariantMap& face);
    void faceAddRequested(const QVariantMap& face);
    void faceFilterClearRequested();
    void seriesToggleRequested(const tsm::MediaValue& media);
    void burstExtractRequested();
    void copyRequested();
    void cutRequested();
    void pasteRequested();
    void quickMarkConfigured(const QString& kind, const QVariant& value);
    void autoAdvanceChanged(bool enabled);
    void commentSubmitted(const QString& text);
    void stripViewportChanged();
    void videoPlaybackChanged(bool playing);
    void originalRequested(const QVariant& position);
    void markIndicatorRequested();
    void annotationOperation(const QVariantMap& operation);
    // The comment file and the photo it was recorded for (which may no longer be the one shown).
    void audioRecorded(const QString& path, const tsm::MediaValue& media);
    // A recording could not become a comment; it stays on disk and the text names it.
    void audioRecordingFailed(const QString& message);
    void audioDeleteRequested();
    void deleteRequested(bool shift);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void build_widgets(const StripCardPainter& card_painter);
    QWidget* build_strip_header();
    QWidget* build_annotation_toolbar();
    void build_overlays();
    void build_media();
    QMediaPlayer* video_media();
    QMediaPlayer* audio_media();
    QWidget* build_video_controls();
    QFrame* build_record_popover();
    void show_video_controls_in(QWidget* host);
    void place_video_controls();
    void show_video_error();
    void update_audio_comment(const QVariantMap& detail);
    void apply_strip_level();
    void toggle_zoom();
    void zoom_pressed(const QPointF& position);
    void reset_zoom();
    void evaluate_mark_indicator();
    void update_series_buttons(const std::optional<MediaValue>& current);
    void place_overlays();
    void place_overlays_later();
    void set_info_text(const QString& text);

    std::unique_ptr<QSettings> settings_;
    std::optional<MediaValue> _path;
    QPixmap _pixmap;
    QPixmap _preview_pixmap;
    std::optional<qint64> _preview_image_key;
    bool _is_fallback = false;
    QStackedWidget* media_stack_ = nullptr;
    QWidget* meta_bar_place_ = nullptr;
    QVBoxLayout* strip_panel_layout_ = nullptr;
    QVBoxLayout* right_strip_layout_ = nullptr;
    QLabel* error_label_ = nullptr;
    bool overlays_pending_ = false;
};

} // namespace tsm
