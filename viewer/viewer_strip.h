#pragma once

#include "imaging/canon_burst.h"

#include <QHash>
#include <QImage>
#include <QList>
#include <QListWidget>
#include <QPointer>
#include <QVariantMap>

#include <functional>
#include <optional>
#include <unordered_map>

class QAbstractItemDelegate;
class QPropertyAnimation;
class QScrollBar;

// The strip of small photo cards in the full-screen viewer: the neighbouring photos under (or
// beside) the image, and the members of the current series. It keeps a map from media value to
// card so single cards update in place, keeps the current photo selected and in view, tells which
// cards are visible, and grows by pages at either end without moving the cards in view. A click
// only reports the card; the tab decides what opens.
//
// Thread contract: GUI thread only.
namespace tsm {

class MomentumScroller;
class EdgeAutoScroller;

// Builds the card painter of a strip (the grid's painter in its compact form); the tab supplies it.
using StripCardPainter = std::function<QAbstractItemDelegate*(QObject* parent)>;

using StripDetails = QHash<QString, QVariantMap>;                   // file name -> PhotoDetail
using StripPreviews = std::unordered_map<MediaValue, QImage>;        // media value -> thumbnail
using StripSeriesCards = std::unordered_map<MediaValue, QVariantMap>; // media value -> SeriesCard

class ViewerStrip : public QListWidget {
    Q_OBJECT
public:
    explicit ViewerStrip(bool vertical = false, bool portrait = false, const StripCardPainter& painter = {},
                         QWidget* parent = nullptr);

    bool vertical() const { return vertical_; }
    bool portrait() const { return portrait_; }
    const QList<MediaValue>& paths() const { return paths_; }

    void set_orientation(std::optional<bool> vertical, std::optional<bool> portrait = std::nullopt);
    void set_paths(const QList<MediaValue>& paths, const std::optional<MediaValue>& current,
                   const StripDetails& details, const StripPreviews& previews,
                   const std::optional<StripSeriesCards>& series = std::nullopt);
    void extend_paths(const QList<MediaValue>& paths, const StripDetails& details, const StripPreviews& previews,
                      const std::optional<StripSeriesCards>& series, bool at_start);
    void set_current(const std::optional<MediaValue>& media);
    void update_details(const MediaValue& media, const QVariantMap& detail);
    void update_preview(const MediaValue& media, const QImage& image);
    QList<MediaValue> visible_paths() const;
    QListWidgetItem* item_for_path(const MediaValue& media) const;

    // The scroll bar along the strip's axis.
    QScrollBar* axis_bar() const;

    void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;

signals:
    void pathActivated(const tsm::MediaValue& media);
    void seriesToggleRequested(const tsm::MediaValue& media);
    void viewportChanged();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QListWidgetItem* make_card(const MediaValue& media, const StripDetails& details, const StripPreviews& previews,
                               const std::optional<StripSeriesCards>& series);
    void apply_metrics();
    void connect_axis_bar();
    QSize cell_size() const;

    bool vertical_;
    bool portrait_;
    QList<MediaValue> paths_;
    std::unordered_map<MediaValue, QListWidgetItem*> items_;
    bool smooth_scroll_ = false;
    MomentumScroller* momentum_ = nullptr;
    EdgeAutoScroller* edge_ = nullptr;
    QPropertyAnimation* navigation_ = nullptr;
    QPointer<QScrollBar> connected_bar_;
};

} // namespace tsm
