#pragma once

#include "imaging/imaging.h"
#include "viewer/viewer_strip.h"

#include <QFrame>
#include <QHash>
#include <QPixmap>
#include <QPointer>
#include <QVariantMap>

#include <memory>
#include <optional>

class QAction;
class QLabel;
class QProgressBar;
class QSettings;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

// The full-screen viewer page of one tab: the shown photo in the full image view, the photo strip
// and the series strip, the mark bar's place in the strip header, the annotation toolbar and the
// overlays (counter, mark indicator, face-filter chip, busy loader). It loads nothing itself: the
// tab hands it frames, details and navigation lists, and every intention of the user leaves as a
// signal for the tab to decide.
//
// Thread contract: GUI thread only.
namespace tsm {

class FullImageView;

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

    // Video and audio comments: the poster is shown in video mode; playback belongs to the media
    // players that join the page later.
    void set_video(const MediaValue& media, const QPixmap& poster);
    void set_video_preview(const MediaValue& media, const QPixmap& poster);
    void stop_video();
    void stop_audio();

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
    QToolButton* audio_toggle = nullptr;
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
    void audioRecorded(const QString& path);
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
