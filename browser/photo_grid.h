#pragma once

#include "imaging/canon_burst.h"

#include <QImage>
#include <QListWidget>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QStringList>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

class QMimeData;
class QPropertyAnimation;

// The main list of folder and photo cards of a tab: adaptive card geometry with four zoom steps in
// landscape or portrait, momentum wheel scrolling, gliding keyboard scrolling, clicks on painted
// badges, drags out and drops in. It changes nothing itself: every operation is a signal that the
// workspace carries out.
//
// Thread contract: GUI thread only.
namespace tsm {

class EdgeAutoScroller;
class MomentumScroller;

// The private marker beside the file URLs of a drag that starts inside the program.
inline constexpr const char* INTERNAL_DRAG_MIME = "application/x-zarvo-drag";

// The local files of the data's URLs, in order, each once; empty without URLs. The disk is not
// asked whether they exist.
QStringList local_file_paths_from_mime(const QMimeData* mime);
// Those of them that exist, asked off the GUI thread: the paths may lie on a share that stopped
// answering. `answer` runs on the GUI thread while `context` lives, maybe with none; a path whose
// share hangs holds the answer back.
void with_local_paths_from_mime(QObject* context, const QMimeData* mime,
                                std::function<void(const QStringList&)> answer);
// The drag data of the grid: the paths among the values as file URLs plus the marker; null when
// no value is a path (virtual burst frames are never dragged).
QMimeData* make_drag_mime(const QList<MediaValue>& values);

// Card geometry of one viewport width (see PhotoGrid::update_card_geometry).
struct CardGeometry {
    int columns = 1;
    int column_width = 0;
    int wide_columns = 0;
    int image_height = 0;
    int card_height = 0;
    QSize icon_size;
};
CardGeometry compute_card_geometry(int viewport_width, int zoom_step, bool vertical);

class PhotoGrid : public QListWidget {
    Q_OBJECT
public:
    explicit PhotoGrid(QWidget* parent = nullptr);

    int card_size() const { return card_size_; }
    // Sets the zoom step (0..3) without a signal; the workspace calls it before the first layout.
    void set_card_size(int step);
    bool vertical() const { return vertical_; }
    void set_vertical(bool vertical);
    // Moves the zoom step by delta within 0..3; relayouts and emits cardSizeChanged when it moved.
    void change_card_size(int delta);

    const CardGeometry& geometry_state() const { return geometry_; }
    QSize card_size_hint(int row) const;
    // Cards that one screen of the viewport shows, a part-shown row counted whole.
    int cards_on_screen() const;
    bool is_last_grid_column(int row) const;

    void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;
    // Qt lays every card out again after each insertion and repaints the whole viewport; cards
    // only appended below the screen move nothing on it, so that repaint is left out.
    void doItemsLayout() override;

    // Lays overlay over the cards as a child of the viewport (reparented when it is not one) that stays put while the cards
    // scroll. An overlay stacked above the viewport as its sibling would make every scroll step
    // repaint the whole viewport; inside it, a step repaints only the uncovered strip.
    void add_pinned_overlay(QWidget* overlay);

    // Lets go of the card's preview (the thumbnail cache pushed it out) when the card is more than
    // a screen away from the viewport. A card nearer keeps it until a later call finds it gone
    // that far, so the cards hold the cache's previews plus at most those around the screen.
    void release_preview(QListWidgetItem* item);
    // Gives a batch of cards their previews: one model update per run of neighbouring rows
    // instead of one per card, and only the cards on screen are repainted.
    void set_previews(const std::vector<std::pair<QListWidgetItem*, QImage>>& previews);

    MomentumScroller* momentum_scroller() const { return momentum_; }
    EdgeAutoScroller* edge_scroller() const { return edge_; }
    QPropertyAnimation* navigation_animation() const { return navigation_; }

signals:
    void openRequested(const tsm::MediaValue& media);
    void viewportChanged();
    void cardSizeChanged(int step);
    void seriesToggleRequested(const tsm::MediaValue& media);
    void audioRequested(const QString& path);
    void audioHoverChanged(const std::optional<tsm::MediaValue>& media);
    void deleteRequested(bool permanently);
    void pathsDropped(const QStringList& paths, const std::optional<QString>& destination, Qt::DropAction action);
    void orderDropped(const QStringList& paths, const tsm::MediaValue& before);
    void contextRequested(const tsm::MediaValue& media, const QPoint& global_position);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void paintEvent(QPaintEvent* event) override;
    void dataChanged(const QModelIndex& top_left, const QModelIndex& bottom_right,
                     const QList<int>& roles = QList<int>()) override;
    void rowsInserted(const QModelIndex& parent, int start, int end) override;
    void timerEvent(QTimerEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void startDrag(Qt::DropActions supported_actions) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void update_card_geometry(bool force = false);
    std::optional<MediaValue> item_media(const QListWidgetItem* item) const;
    std::optional<MediaValue> audio_badge_target(const QPoint& position) const;
    void set_hovered_audio(const std::optional<MediaValue>& media);
    void end_drag_scrolling();
    void release_held_updates();

    int card_size_ = 1;
    bool vertical_ = false;
    CardGeometry geometry_;
    QSize last_icon_size_;
    bool geometry_applied_ = false;
    std::optional<MediaValue> hovered_audio_;
    MomentumScroller* momentum_ = nullptr;
    EdgeAutoScroller* edge_ = nullptr;
    QPropertyAnimation* navigation_ = nullptr;
    bool smooth_scroll_ = false;
    QList<QPointer<QWidget>> pinned_overlays_;
    // What the last layout was made for; a layout for the same, after appended cards only, moves no
    // card that was laid out.
    struct LayoutBasis {
        QSize viewport;
        QSize icon;
        int columns = 0;
        bool operator==(const LayoutBasis&) const = default;
    };
    std::optional<LayoutBasis> laid_out_for_;
    std::optional<int> appended_from_;  // first row appended since the last layout
    bool layout_disturbed_ = false;     // any other change since the last layout
    std::optional<int> held_from_;      // first new row of a layout whose repaint is held back
    bool in_timer_event_ = false;
    // Cards that kept a preview the cache let go of, with that preview's cache key.
    std::vector<std::pair<QPersistentModelIndex, qint64>> kept_previews_;
};

} // namespace tsm
