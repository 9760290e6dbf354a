/*
 * Builds a one-row or one-column list of photo cards whose thickness is fixed and whose length
 * scrolls. The path list, the map from media value to item and the list widget's own items
 * describe the same cards, so code that adds or clears cards changes all three together. Lookups
 * go through the map, and a media value without a card is ignored. Much of the rest depends on the
 * axis: it selects the scroll bar that wheel, drag, key animation and the viewport signal work on,
 * so that bar is connected again when the axis changes.
 */
#include "viewer/viewer_strip.h"

#include "shell/constants.h"
#include "shell/ui/smooth_scroll.h"

#include <QAbstractItemDelegate>
#include <QMouseEvent>
#include <QPropertyAnimation>
#include <QScrollBar>
#include <QStyledItemDelegate>

namespace tsm {

namespace {

// The series badge the compact card painter draws: 26 x 10 at (4, 4) inside the card shrunk by 2.
QRect series_badge_rect(const QRect& card)
{
    // A card at (0, 0) gives an inner corner at (2, 2) and so a badge at (6, 6). The numbers must
    // stay equal to the painter's, or presses miss the drawn badge.
    const QRect inner = card.adjusted(2, 2, -2, -2);
    return QRect(inner.left() + 4, inner.top() + 4, 26, 10);
}

} // namespace

ViewerStrip::ViewerStrip(bool vertical, bool portrait, const StripCardPainter& painter, QWidget* parent)
    : QListWidget(parent)
    , vertical_(vertical)
    , portrait_(portrait)
{
    setObjectName(vertical ? QStringLiteral("seriesStrip") : QStringLiteral("photoStrip"));
    setViewMode(QListView::IconMode);
    setMovement(QListView::Static);
    setResizeMode(QListView::Adjust);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setUniformItemSizes(true);
    setWordWrap(false);
    setSpacing(3);
    setFrameShape(QFrame::NoFrame);
    setWrapping(false);
    setAutoScroll(false);
    // An empty painter function cannot be called, so a plain delegate stands in for it.
    setItemDelegate(painter ? painter(this) : new QStyledItemDelegate(this));
    momentum_ = new MomentumScroller(this);
    edge_ = new EdgeAutoScroller(this);
    connect(this, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
        if (const std::optional<MediaValue> media = media_value(item->data(MEDIA_ROLE)))
            emit pathActivated(*media);
    });
    apply_metrics();
    connect_axis_bar();
}

// Each cell is 6 pixels wider and higher than the icon size set in apply_metrics, for example 118
// x 104 around 112 x 98, so change both together.
QSize ViewerStrip::cell_size() const
{
    return portrait_ ? QSize(104, 138) : QSize(118, 104);
}

QScrollBar* ViewerStrip::axis_bar() const
{
    return vertical_ ? verticalScrollBar() : horizontalScrollBar();
}

// Fixes the size across the axis to one cell plus the scroll bar and frame, so a bar that appears
// as needed does not cut into the cards.
void ViewerStrip::apply_metrics()
{
    const QSize cell = cell_size();
    setGridSize(cell);
    setIconSize(portrait_ ? QSize(98, 132) : QSize(112, 98));
    setFlow(vertical_ ? QListView::TopToBottom : QListView::LeftToRight);
    const int frame = 2 * frameWidth();
    if (vertical_) {
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        setFixedWidth(cell.width() + verticalScrollBar()->sizeHint().width() + frame);
        // Lifts the fixed height a horizontal strip was given earlier; without this a strip turned
        // vertical would stay one card high. The other branch does the same for the width.
        setMinimumHeight(0);
        setMaximumHeight(QWIDGETSIZE_MAX);
    } else {
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
        setFixedHeight(cell.height() + horizontalScrollBar()->sizeHint().height() + frame);
        setMinimumWidth(0);
        setMaximumWidth(QWIDGETSIZE_MAX);
    }
}

// Binds the viewport signal and the key animation to the current axis bar. The old connection goes
// first, so that only the bar in use reports, and the animation is made anew because it belongs to
// one bar.
void ViewerStrip::connect_axis_bar()
{
    if (connected_bar_)
        disconnect(connected_bar_, &QScrollBar::valueChanged, this, &ViewerStrip::viewportChanged);
    connected_bar_ = axis_bar();
    connect(connected_bar_, &QScrollBar::valueChanged, this, &ViewerStrip::viewportChanged);
    delete navigation_;
    navigation_ = make_navigation_animation(connected_bar_, this);
}

// An empty argument keeps the present value. A change of portrait alone alters the metrics but not
// the bar, so the connection and a running animation are left in place.
void ViewerStrip::set_orientation(std::optional<bool> vertical, std::optional<bool> portrait)
{
    const bool new_vertical = vertical.value_or(vertical_);
    const bool new_portrait = portrait.value_or(portrait_);
    if (new_vertical == vertical_ && new_portrait == portrait_)
        return;
    const bool axis_changed = new_vertical != vertical_;
    vertical_ = new_vertical;
    portrait_ = new_portrait;
    apply_metrics();
    if (axis_changed)
        connect_axis_bar();
    doItemsLayout();
}

// The item is returned without an owner, so the caller must add it to the list. Details are looked
// up by file name, previews and series by media value.
QListWidgetItem* ViewerStrip::make_card(const MediaValue& media, const StripDetails& details,
                                        const StripPreviews& previews, const std::optional<StripSeriesCards>& series)
{
    auto* item = new QListWidgetItem(media_name(media));
    item->setData(MEDIA_ROLE, media_variant(media));
    item->setData(DIRECTORY_ROLE, false);
    item->setData(DETAIL_ROLE, details.value(media_name(media)));
    QVariantMap card;
    if (series)
        if (const auto found = series->find(media); found != series->end())
            card = found->second;
    // A photo without a series gets an empty map, whose count reads as 0, so mousePressEvent finds
    // no badge to press on it.
    item->setData(SERIES_ROLE, card);
    if (const auto preview = previews.find(media); preview != previews.end() && !preview->second.isNull())
        item->setData(PREVIEW_ROLE, preview->second);
    return item;
}

void ViewerStrip::set_paths(const QList<MediaValue>& paths, const std::optional<MediaValue>& current,
                            const StripDetails& details, const StripPreviews& previews,
                            const std::optional<StripSeriesCards>& series)
{
    // The same paths in the same order keep their cards, and with them the scroll position; a
    // different list or order rebuilds the strip.
    if (paths != paths_) {
        setUpdatesEnabled(false);
        // This deletes the items, so the map of pointers to them must be emptied with it.
        clear();
        items_.clear();
        paths_ = paths;
        for (const MediaValue& media : paths) {
            QListWidgetItem* item = make_card(media, details, previews, series);
            addItem(item);
            items_[media] = item;
        }
        setUpdatesEnabled(true);
    } else {
        for (const auto& [media, image] : previews)
            update_preview(media, image);
        if (series)
            for (const auto& [media, card] : *series)
                if (QListWidgetItem* item = item_for_path(media))
                    item->setData(SERIES_ROLE, card);
    }
    set_current(current);
}

void ViewerStrip::extend_paths(const QList<MediaValue>& paths, const StripDetails& details,
                               const StripPreviews& previews, const std::optional<StripSeriesCards>& series,
                               bool at_start)
{
    QList<MediaValue> added;
    // Pages may overlap the strip: photos that already have a card are skipped.
    for (const MediaValue& media : paths)
        if (!items_.contains(media))
            added.append(media);
    if (added.isEmpty())
        return;
    if (!at_start) {
        for (const MediaValue& media : added) {
            QListWidgetItem* item = make_card(media, details, previews, series);
            addItem(item);
            items_[media] = item;
        }
        paths_.append(added);
        return;
    }
    // Cards put in front push the others along, so the offset must grow by as much as the range
    // does. With value 300 and a maximum going from 1000 to 1590, the new value is 890.
    QScrollBar* bar = axis_bar();
    const int value = bar->value();
    const int maximum = bar->maximum();
    for (int index = 0; index < added.size(); ++index) {
        QListWidgetItem* item = make_card(added[index], details, previews, series);
        insertItem(index, item);
        items_[added[index]] = item;
    }
    paths_ = added + paths_;
    // Laid out now, because the bar's maximum read next must already include the new cards.
    doItemsLayout();
    bar->setValue(value + bar->maximum() - maximum);
}

void ViewerStrip::set_current(const std::optional<MediaValue>& media)
{
    if (!media)
        return;
    QListWidgetItem* item = item_for_path(*media);
    if (!item)
        return;
    setCurrentItem(item);
    scrollToItem(item, EnsureVisible);
}

void ViewerStrip::update_details(const MediaValue& media, const QVariantMap& detail)
{
    if (QListWidgetItem* item = item_for_path(media))
        item->setData(DETAIL_ROLE, detail);
}

void ViewerStrip::update_preview(const MediaValue& media, const QImage& image)
{
    if (QListWidgetItem* item = item_for_path(media))
        item->setData(PREVIEW_ROLE, image);
}

QList<MediaValue> ViewerStrip::visible_paths() const
{
    QList<MediaValue> visible;
    const QRect area = viewport()->rect();
    // Walks the paths to return strip order; a card only partly in view counts as visible.
    for (const MediaValue& media : paths_) {
        const auto item = items_.find(media);
        if (item != items_.end() && visualItemRect(item->second).intersects(area))
            visible.append(media);
    }
    return visible;
}

QListWidgetItem* ViewerStrip::item_for_path(const MediaValue& media) const
{
    const auto found = items_.find(media);
    return found == items_.end() ? nullptr : found->second;
}

// Jumps at once except while keyPressEvent has the smooth flag set. Momentum is stopped first, so
// that it does not move the bar against the animation.
void ViewerStrip::scrollTo(const QModelIndex& index, ScrollHint hint)
{
    if (!smooth_scroll_) {
        QListWidget::scrollTo(index, hint);
        return;
    }
    momentum_->stop();
    animate_scroll_to([this, index, hint] { QListWidget::scrollTo(index, hint); }, navigation_, axis_bar());
}

void ViewerStrip::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        const QPoint point = event->position().toPoint();
        if (QListWidgetItem* item = itemAt(point)) {
            const QVariantMap series = item->data(SERIES_ROLE).toMap();
            const std::optional<MediaValue> media = media_value(item->data(MEDIA_ROLE));
            // A badge needs a series of at least two photos. The press is taken before the base
            // class sees it, so it does not select the card.
            if (series.value(QStringLiteral("count")).toInt() > 1 && media
                && series_badge_rect(visualItemRect(item)).contains(point)) {
                event->accept();
                emit seriesToggleRequested(*media);
                return;
            }
        }
    }
    QListWidget::mousePressEvent(event);
}

void ViewerStrip::mouseMoveEvent(QMouseEvent* event)
{
    if (event->buttons() & Qt::LeftButton) {
        const QPointF point = event->position();
        edge_->update_edge(axis_bar(), vertical_ ? point.y() : point.x(),
                           vertical_ ? viewport()->height() : viewport()->width());
    }
    QListWidget::mouseMoveEvent(event);
}

void ViewerStrip::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        edge_->release();
    QListWidget::mouseReleaseEvent(event);
}

void ViewerStrip::leaveEvent(QEvent* event)
{
    edge_->release();
    QListWidget::leaveEvent(event);
}

void ViewerStrip::wheelEvent(QWheelEvent* event)
{
    // The step is one cell along the axis, 118 for a horizontal landscape strip; the fallback uses
    // the landscape cell's sizes.
    const QSize cell = gridSize();
    int step = vertical_ ? cell.height() : cell.width();
    if (step <= 0)
        step = vertical_ ? 104 : 118;
    if (kinetic_wheel_scroll(*momentum_, axis_bar(), event, step)) {
        event->accept();
        return;
    }
    QListWidget::wheelEvent(event);
}

void ViewerStrip::keyPressEvent(QKeyEvent* event)
{
    // Set only around the base call, so scrolls caused by the key are animated while those from
    // set_current jump.
    smooth_scroll_ = true;
    QListWidget::keyPressEvent(event);
    smooth_scroll_ = false;
}

void ViewerStrip::resizeEvent(QResizeEvent* event)
{
    QListWidget::resizeEvent(event);
    // A resize can change which cards are visible without moving the bar, so it is reported here
    // too.
    emit viewportChanged();
}

} // namespace tsm
