/*
 * Lays media cards out in rows of computed columns and turns clicks, keys, drags and drops on them
 * into signals. Width, zoom step and orientation go through compute_card_geometry, and the stored
 * result then drives card sizes, preview release and partial repaints. Repaints are kept small by
 * two cooperating paths: preview changes dirty just the cards on screen, and a layout after pure
 * appends runs with viewport updates held back until release_held_updates. That second path relies
 * on rowsInserted, the model's change signals and doItemsLayout sharing the flags that say what
 * happened since the last layout.
 */
#include "browser/photo_grid.h"

#include "browser/card_delegate.h"
#include "shell/ui/smooth_scroll.h"
#include "imaging/decode_cache.h"
#include "imaging/imaging.h"
#include "shell/constants.h"
#include "shell/disk_probe.h"

#include <QContextMenuEvent>
#include <QDrag>
#include <QFileInfo>
#include <QMimeData>
#include <QMouseEvent>
#include <QScrollBar>
#include <QSet>
#include <QPainter>
#include <QPaintEvent>
#include <QStyleOption>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cmath>

namespace tsm {

namespace {

// The result is in the coordinates of the card passed in, here the viewport's. As QRect::bottom()
// is top + height - 1, a 200 pixel high card at top 0 gets a badge covering y 156 to 177.
QRect audio_badge_area(const QRect& card)
{
    return QRect(card.left() + 7, card.bottom() - 43, 22, 22);
}

QRect series_badge_area(const QRect& card)
{
    return QRect(card.left() + 6, card.top() + 6, 32, 12);
}

bool has_audio_comment(const QListWidgetItem* item)
{
    return !item->data(DETAIL_ROLE).toMap().value(QStringLiteral("audio_comment_path")).toString().isEmpty();
}

} // namespace

// Duplicates are found by exact string comparison, so two spellings of one path both stay in the
// list. A null mime gives an empty list.
QStringList local_file_paths_from_mime(const QMimeData* mime)
{
    QStringList paths;
    if (!mime || !mime->hasUrls())
        return paths;
    QSet<QString> seen;
    for (const QUrl& url : mime->urls()) {
        if (!url.isLocalFile())
            continue;
        const QString path = url.toLocalFile();
        if (path.isEmpty() || seen.contains(path))
            continue;
        seen.insert(path);
        paths.append(path);
    }
    return paths;
}

// The paths are copied out of mime before the probe starts, so mime need not outlive this call; a
// drop's data usually does not.
void with_local_paths_from_mime(QObject* context, const QMimeData* mime,
                                std::function<void(const QStringList&)> answer)
{
    probe_existing_paths(context, local_file_paths_from_mime(mime), false, std::move(answer));
}

// Values that hold something other than a path are skipped, so a mixed selection still drags its
// paths. The caller owns the returned object.
QMimeData* make_drag_mime(const QList<MediaValue>& values)
{
    QList<QUrl> urls;
    for (const MediaValue& value : values)
        if (const auto* path = std::get_if<QString>(&value))
            urls.append(QUrl::fromLocalFile(*path));
    if (urls.isEmpty())
        return nullptr;
    auto* mime = new QMimeData();
    mime->setUrls(urls);
    // Receivers here test just for the presence of this format, not for its content.
    mime->setData(INTERNAL_DRAG_MIME, QByteArrayLiteral("1"));
    return mime;
}

// Picks the column count nearest the zoom step's target width, then bounds it so cards stay
// between the minimum and maximum widths. Pixels that do not divide evenly are not lost: the first
// wide_columns columns get one more each. With an available width of 1000 and 3 columns, 998
// pixels are shared out as 333, 333 and 332.
CardGeometry compute_card_geometry(int viewport_width, int zoom_step, bool vertical)
{
    // A viewport narrower than one minimal card is treated as if it could hold one, which also
    // keeps the divisions below away from zero or negative widths.
    const int available = std::max(CARD_HARD_MIN_WIDTH, viewport_width);
    const int target = CARD_SIZE_TARGETS[std::clamp(zoom_step, 0, 3)];
    const int fewest = std::max(1, int(std::ceil(double(available) / CARD_MAX_WIDTH)));
    const int most = std::max(1, available / CARD_HARD_MIN_WIDTH);
    const int preferred = std::max(1, round_half_even(double(available) / target));
    CardGeometry geometry;
    // The maximum card width has the last word: if the two bounds contradict each other, fewest
    // wins over most.
    geometry.columns = std::max(fewest, std::min(most, preferred));
    const int layout_width = std::max(1, available - 2);
    geometry.column_width = layout_width / geometry.columns;
    geometry.wide_columns = layout_width % geometry.columns;
    const double aspect = vertical ? 1.0 / CARD_ASPECT : CARD_ASPECT;
    // The height comes from the undivided width rather than from column_width, so all cards share
    // one height although some are a pixel wider.
    geometry.image_height = int(double(available) / geometry.columns / aspect);
    geometry.card_height = geometry.image_height + 32;
    // The icon box takes the width of the wider columns when there are any.
    geometry.icon_size = QSize(geometry.column_width + (geometry.wide_columns ? 1 : 0), geometry.image_height);
    return geometry;
}

PhotoGrid::PhotoGrid(QWidget* parent)
    : QListWidget(parent)
{
    setObjectName(QStringLiteral("photoGrid"));
    setViewMode(QListView::IconMode);
    setResizeMode(QListView::Adjust);
    setMovement(QListView::Static);
    // A scroll bar that came and went would change the viewport width, and with it the column
    // count and the content height that decides whether the bar is needed.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setDragEnabled(true);
    setAcceptDrops(true);
    viewport()->setAcceptDrops(true);
    setDropIndicatorShown(true);
    setDragDropMode(QAbstractItemView::DragDrop);
    setDefaultDropAction(Qt::MoveAction);
    setMouseTracking(true);
    viewport()->setMouseTracking(true);
    // Cards in the wide columns are one pixel wider than the others, so the view must not assume
    // one size for all.
    setUniformItemSizes(false);
    setWordWrap(false);
    setTextElideMode(Qt::ElideMiddle);
    // Column widths are computed to fill the row without gaps; any spacing would push the last
    // card onto the next line.
    setSpacing(0);
    setItemDelegate(new PhotoCardDelegate(false, this));
    // A scroll step moves the painted cards and paints only the strip it uncovers, but only in
    // an opaque viewport: the program's style sheet leaves the viewport's background to the
    // style, which made every step repaint all the cards. The background is painted here instead.
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);

    momentum_ = new MomentumScroller(this);
    edge_ = new EdgeAutoScroller(this);
    navigation_ = make_navigation_animation(verticalScrollBar(), this);

    connect(this, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) {
        if (const auto media = item_media(item))
            emit openRequested(*media);
    });
    // These changes can move cards that are already laid out, so the next layout after appended
    // rows must repaint in full. Insertions are judged separately in rowsInserted.
    const auto disturbed = [this] { layout_disturbed_ = true; };
    connect(model(), &QAbstractItemModel::rowsRemoved, this, disturbed);
    connect(model(), &QAbstractItemModel::rowsMoved, this, disturbed);
    connect(model(), &QAbstractItemModel::modelReset, this, disturbed);
    connect(model(), &QAbstractItemModel::layoutChanged, this, disturbed);
    // The range can change in the middle of a layout, so the geometry is recomputed from the event
    // loop rather than inside it. The unchanged-size check in update_card_geometry ends the cycle
    // of layout, range change and update.
    connect(verticalScrollBar(), &QScrollBar::rangeChanged, this,
            [this]() { QTimer::singleShot(0, this, [this]() { update_card_geometry(); }); });
    update_card_geometry();
}

void PhotoGrid::set_card_size(int step)
{
    step = std::clamp(step, 0, 3);
    if (step == card_size_)
        return;
    card_size_ = step;
    update_card_geometry(true);
}

void PhotoGrid::set_vertical(bool vertical)
{
    if (vertical == vertical_)
        return;
    vertical_ = vertical;
    update_card_geometry(true);
}

// A step already at its limit does nothing: at 3, a delta of +1 clamps back to 3, so there is
// neither a relayout nor a signal.
void PhotoGrid::change_card_size(int delta)
{
    const int step = std::clamp(card_size_ + delta, 0, 3);
    if (step == card_size_)
        return;
    card_size_ = step;
    update_card_geometry(true);
    emit cardSizeChanged(step);
}

// The stored geometry is refreshed on each call, but the view's settings are reapplied and a
// layout scheduled just when the icon size changed, someone set a grid size or spacing, or force
// is given. Callers that change the zoom step or orientation pass force, as two steps may yield
// the same icon size on a narrow viewport.
void PhotoGrid::update_card_geometry(bool force)
{
    geometry_ = compute_card_geometry(viewport()->width(), card_size_, vertical_);
    // Previews for the cards on screen arrive scaled for this box (most columns have it).
    if (isVisible())
        prepared_card_images().set_box(
            card_image_rect(QRect(0, 0, geometry_.column_width, geometry_.card_height), false).size(),
            viewport()->devicePixelRatioF());
    if (!force && geometry_applied_ && geometry_.icon_size == last_icon_size_ && !gridSize().isValid()
        && spacing() == 0)
        return;
    geometry_applied_ = true;
    last_icon_size_ = geometry_.icon_size;
    setIconSize(geometry_.icon_size);
    // An invalid grid size makes the view place cards by their own size hints, which is what lets
    // wide and narrow columns stand side by side.
    setGridSize(QSize());
    setSpacing(0);
    setViewportMargins(0, 0, 0, 0);
    scheduleDelayedItemsLayout();
}

// Relies on rows filling the lines from left to right. With 3 columns and 2 wide ones, rows 0, 1,
// 3 and 4 are wide while 2 and 5 are not. A negative row gets the narrow size.
QSize PhotoGrid::card_size_hint(int row) const
{
    const bool wide = row >= 0 && row % geometry_.columns < geometry_.wide_columns;
    return QSize(geometry_.column_width + (wide ? 1 : 0), geometry_.card_height);
}

int PhotoGrid::cards_on_screen() const
{
    if (geometry_.card_height <= 0)
        return 0;
    // Division rounded up: a 700 pixel viewport with 300 pixel cards gives (700 + 299) / 300 = 3
    // rows.
    const int rows = (viewport()->height() + geometry_.card_height - 1) / geometry_.card_height;
    return std::max(1, geometry_.columns) * rows;
}

// Tells the column, not the end of the list: the last card of a part-filled line gives false.
bool PhotoGrid::is_last_grid_column(int row) const
{
    return row >= 0 && row % geometry_.columns == geometry_.columns - 1;
}

// Glides just while keyPressEvent has smooth_scroll_ set; calls from elsewhere jump at once. The
// wheel's momentum is stopped first so that two movements do not drive the scroll bar together.
// The callback names the base class explicitly, since a plain call would come back into this
// override.
void PhotoGrid::scrollTo(const QModelIndex& index, ScrollHint hint)
{
    if (!smooth_scroll_) {
        QListWidget::scrollTo(index, hint);
        return;
    }
    momentum_->stop();
    animate_scroll_to([this, index, hint]() { QListWidget::scrollTo(index, hint); }, navigation_,
                      verticalScrollBar());
}

// Add each overlay once: a second entry would shift it twice per scroll step. The list does not
// own the overlays.
void PhotoGrid::add_pinned_overlay(QWidget* overlay)
{
    if (overlay->parentWidget() != viewport()) {
        // setParent hides a widget, so its own shown state is read first and restored afterwards.
        // Asking relative to the parent gives the right answer even while the whole window is
        // hidden.
        const bool shown = overlay->isVisibleTo(overlay->parentWidget());
        overlay->setParent(viewport());
        overlay->setVisible(shown);
    }
    pinned_overlays_.append(overlay);
}

void PhotoGrid::scrollContentsBy(int dx, int dy)
{
    // The viewport's scroll moves its children with the cards: put the overlays back.
    QListWidget::scrollContentsBy(dx, dy);
    // Overlays destroyed since the last scroll have become null pointers here and must go before
    // the loop dereferences them.
    pinned_overlays_.removeAll(nullptr);
    for (QWidget* overlay : std::as_const(pinned_overlays_))
        if (overlay->parentWidget() == viewport())
            overlay->move(overlay->pos() - QPoint(dx, dy));
}

// Works in two passes: first the cards kept by earlier calls are checked again and those now far
// away are emptied, then the given card is either kept and remembered or emptied. The first pass
// runs even for a null item.
void PhotoGrid::release_preview(QListWidgetItem* item)
{
    // Rows of cards, counted from the geometry: the items' own rectangles are gone between a
    // row insertion and the relayout that follows it.
    const int columns = std::max(1, geometry_.columns);
    const int line_height = std::max(1, geometry_.card_height);
    const int first_line = verticalScrollBar()->value() / line_height;
    const int screen_lines = viewport()->height() / line_height + 1;
    const auto near = [&](int row) {
        const int line = row / columns;
        return row >= 0 && line >= first_line - screen_lines && line <= first_line + 2 * screen_lines;
    };
    // The cache key identifies the image data, which tells a preview that was let go of from one
    // the card received later.
    const auto preview_key = [](const QListWidgetItem* card) {
        return card->data(PREVIEW_ROLE).value<QImage>().cacheKey();
    };
    for (auto kept = kept_previews_.begin(); kept != kept_previews_.end();) {
        QListWidgetItem* card = kept->first.isValid() ? itemFromIndex(kept->first) : nullptr;
        if (card && near(kept->first.row())) {
            ++kept;
            continue;
        }
        // A card that has a newer preview by now keeps it; just the bookkeeping entry is dropped.
        if (card && preview_key(card) == kept->second)
            card->setData(PREVIEW_ROLE, QVariant());
        kept = kept_previews_.erase(kept);
    }
    if (!item || item->listWidget() != this || item->data(PREVIEW_ROLE).isNull())
        return;
    // The persistent index follows the card when rows are inserted or moved, and turns invalid
    // when the card is removed.
    if (const int at = row(item); near(at))
        kept_previews_.emplace_back(QPersistentModelIndex(model()->index(at, 0)), preview_key(item));
    else
        item->setData(PREVIEW_ROLE, QVariant());
}

void PhotoGrid::resizeEvent(QResizeEvent* event)
{
    QListWidget::resizeEvent(event);
    update_card_geometry();
    // Sent after the geometry update, so receivers read the new column count.
    emit viewportChanged();
}

std::optional<MediaValue> PhotoGrid::item_media(const QListWidgetItem* item) const
{
    return item ? media_value(item->data(MEDIA_ROLE)) : std::nullopt;
}

std::optional<MediaValue> PhotoGrid::audio_badge_target(const QPoint& position) const
{
    const QListWidgetItem* item = itemAt(position);
    if (!item || !has_audio_comment(item) || !audio_badge_area(visualItemRect(item)).contains(position))
        return std::nullopt;
    return item_media(item);
}

// The badges are painted, not widgets, so clicks on them are found by position at the release of
// the left button. A hit is accepted here and not passed on to the base class.
void PhotoGrid::mouseReleaseEvent(QMouseEvent* event)
{
    const QPoint position = event->position().toPoint();
    const QListWidgetItem* item = event->button() == Qt::LeftButton ? itemAt(position) : nullptr;
    const auto media = item_media(item);
    if (media) {
        const QRect card = visualItemRect(item);
        if (has_audio_comment(item) && audio_badge_area(card).contains(position)) {
            // Media without a path still swallows the click but sends no signal.
            if (const auto* path = std::get_if<QString>(&*media))
                emit audioRequested(*path);
            event->accept();
            return;
        }
        // A card without series data reads as count 0 and so has no series badge to hit.
        if (item->data(SERIES_ROLE).toMap().value(QStringLiteral("count")).toInt() > 1
            && series_badge_area(card).contains(position)) {
            emit seriesToggleRequested(*media);
            event->accept();
            return;
        }
    }
    QListWidget::mouseReleaseEvent(event);
}

// Called for each mouse move, so it signals just when the badge under the pointer changes,
// including to none.
void PhotoGrid::set_hovered_audio(const std::optional<MediaValue>& media)
{
    if (media == hovered_audio_)
        return;
    hovered_audio_ = media;
    emit audioHoverChanged(media);
}

void PhotoGrid::mouseMoveEvent(QMouseEvent* event)
{
    set_hovered_audio(audio_badge_target(event->position().toPoint()));
    QListWidget::mouseMoveEvent(event);
}

void PhotoGrid::leaveEvent(QEvent* event)
{
    set_hovered_audio(std::nullopt);
    QListWidget::leaveEvent(event);
}

void PhotoGrid::paintEvent(QPaintEvent* event)
{
    {
        // What shows through a viewport that is not opaque: the grid's own background (the style
        // sheet paints it there), then the viewport's fill and styled background.
        QWidget* view = viewport();
        // The painter lives in its own block because the base class opens another on the same
        // viewport, and a widget takes one active painter at a time.
        QPainter painter(view);
        painter.setClipRegion(event->region());
        for (QWidget* layer : {static_cast<QWidget*>(this), view}) {
            // The grid's origin lies up and left of the viewport's by the viewport's position, so
            // its background is shifted by that much to line up.
            const QPoint offset = layer == view ? QPoint() : -view->pos();
            painter.save();
            painter.translate(offset);
            if (layer->autoFillBackground())
                painter.fillRect(layer->rect(), layer->palette().brush(layer->backgroundRole()));
            if (layer->testAttribute(Qt::WA_StyledBackground)) {
                QStyleOption option;
                option.initFrom(layer);
                layer->style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, layer);
            }
            painter.restore();
        }
    }
    QListWidget::paintEvent(event);
}

// Stores the images with the model's signals blocked, then announces them itself in runs. Rows 7,
// 3, 4 and 4 become 3, 4 and 7, hence one signal for 3 to 4 and one for 7. Null items and items of
// another list are skipped.
void PhotoGrid::set_previews(const std::vector<std::pair<QListWidgetItem*, QImage>>& previews)
{
    std::vector<int> rows;
    rows.reserve(previews.size());
    {
        // The blocker must end with this block; otherwise the signals sent below would be
        // swallowed too.
        const QSignalBlocker quiet(model());
        for (const auto& [item, image] : previews)
            if (item && item->listWidget() == this) {
                item->setData(PREVIEW_ROLE, image);
                rows.push_back(row(item));
            }
    }
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    for (size_t first = 0; first < rows.size();) {
        size_t last = first;
        while (last + 1 < rows.size() && rows[last + 1] == rows[last] + 1)
            ++last;
        emit model()->dataChanged(model()->index(rows[first], 0), model()->index(rows[last], 0), {PREVIEW_ROLE});
        first = last + 1;
    }
}

// Rows that end at the model's last row were appended. Several batches before one layout keep the
// earliest start: 100 to 119 followed by 120 to 139 leaves 100.
void PhotoGrid::rowsInserted(const QModelIndex& parent, int start, int end)
{
    if (!parent.isValid() && end == model()->rowCount() - 1)
        appended_from_ = std::min(start, appended_from_.value_or(start));
    else
        layout_disturbed_ = true;
    QListWidget::rowsInserted(parent, start, end);
}

// Chooses between a normal layout and a quiet one, whose repaint is held back. Quiet needs
// appended rows, no disturbance, and the same viewport size, icon size and column count as last
// time, since just then do the cards already laid out stay put.
void PhotoGrid::doItemsLayout()
{
    QWidget* view = viewport();
    const LayoutBasis basis { view->size(), geometry_.icon_size, geometry_.columns };
    const std::optional<int> first_new = std::exchange(appended_from_, std::nullopt);
    // If updates are already disabled by someone else, the layout is not quiet: releasing it would
    // switch them on behind that caller's back.
    const bool quiet = first_new && !std::exchange(layout_disturbed_, false) && laid_out_for_ == basis
        && !view->testAttribute(Qt::WA_UpdatesDisabled);
    laid_out_for_ = basis;
    if (!quiet) {
        QListWidget::doItemsLayout();
        return;
    }
    // The base class, and the timer event that called it, end with a repaint of the whole
    // viewport: held back (the attribute is what update() asks) until the event is over.
    view->setAttribute(Qt::WA_UpdatesDisabled, true);
    held_from_ = first_new;
    QListWidget::doItemsLayout();
    // Inside a timer event the release waits for timerEvent, because the repaint request to
    // suppress comes after this method returns.
    if (!in_timer_event_)
        release_held_updates();
}

// Timer events can nest. The flag's old value tells the outermost one, and that one alone releases
// the updates.
void PhotoGrid::timerEvent(QTimerEvent* event)
{
    const bool outer = !std::exchange(in_timer_event_, true);
    QListWidget::timerEvent(event);
    if (outer) {
        in_timer_event_ = false;
        release_held_updates();
    }
}

// held_from_ is set just when doItemsLayout disabled the updates, so without it the attribute
// belongs to someone else and is left alone.
void PhotoGrid::release_held_updates()
{
    const std::optional<int> first_new = std::exchange(held_from_, std::nullopt);
    if (!first_new)
        return;
    QWidget* view = viewport();
    view->setAttribute(Qt::WA_UpdatesDisabled, false);
    // Only a new card that lands on screen shows anything new.
    const QRect first_card = visualRect(model()->index(*first_new, 0));
    // Later cards lie on the same line or below, so if the first new one starts under the bottom
    // edge, none is visible. An invalid rectangle says nothing about position and therefore
    // repaints.
    if (!first_card.isValid() || first_card.top() <= view->rect().bottom())
        view->update();
}

void PhotoGrid::dataChanged(const QModelIndex& top_left, const QModelIndex& bottom_right, const QList<int>& roles)
{
    // A preview never changes a card's size: the cards of the range on screen are repainted, and
    // nothing else is looked at (a range would otherwise repaint the whole viewport).
    if (roles.size() != 1 || roles.front() != PREVIEW_ROLE || !top_left.isValid() || !bottom_right.isValid()) {
        // A card's size comes from the geometry alone, unless a size hint of its own is set.
        if (roles.isEmpty() || roles.contains(Qt::SizeHintRole))
            layout_disturbed_ = true;
        QListWidget::dataChanged(top_left, bottom_right, roles);
        return;
    }
    const int columns = std::max(1, geometry_.columns);
    const int line_height = std::max(1, geometry_.card_height);
    // Narrows the range to rows that can be on screen before asking for rectangles. With 4
    // columns, 300 pixel lines, a 700 pixel viewport and the bar at 650, first_line is 2 and
    // screen_lines 4, so rows 8 to 23 are looked at.
    const int first_line = std::max(0, verticalScrollBar()->value() / line_height);
    const int screen_lines = viewport()->height() / line_height + 2;
    const int first = std::max(top_left.row(), first_line * columns);
    const int last = std::min(bottom_right.row(), (first_line + screen_lines) * columns - 1);
    const QRect screen = viewport()->rect();
    QRegion dirty;
    for (int at = first; at <= last; ++at) {
        // A card of the last column paints 2 pixels past its rectangle.
        const QRect card = visualRect(model()->index(at, 0)).adjusted(0, 0, 2, 0);
        if (card.intersects(screen))
            dirty += card;
    }
    if (!dirty.isEmpty())
        viewport()->update(dirty);
}

// The pointer may leave the viewport yet stay on the grid, for example over the scroll bar, where
// leaveEvent does not come. When both arrive, the second changes nothing.
bool PhotoGrid::viewportEvent(QEvent* event)
{
    if (event->type() == QEvent::Leave)
        set_hovered_audio(std::nullopt);
    return QListWidget::viewportEvent(event);
}

// Shift with Delete asks for permanent deletion. For other keys the glide flag covers just the
// base class's handling, during which moving the current card calls scrollTo.
void PhotoGrid::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Delete) {
        emit deleteRequested(event->modifiers().testFlag(Qt::ShiftModifier));
        event->accept();
        return;
    }
    smooth_scroll_ = true;
    QListWidget::keyPressEvent(event);
    smooth_scroll_ = false;
}

void PhotoGrid::wheelEvent(QWheelEvent* event)
{
    // update_card_geometry clears the grid size, whose height is then -1, so the step is a quarter
    // of the viewport but at least 64: 175 for a height of 700, 64 for 200.
    const int step = gridSize().height() > 0 ? gridSize().height() : std::max(64, viewport()->height() / 4);
    if (kinetic_wheel_scroll(*momentum_, verticalScrollBar(), event, step)) {
        event->accept();
        return;
    }
    QListWidget::wheelEvent(event);
}

void PhotoGrid::contextMenuEvent(QContextMenuEvent* event)
{
    QListWidgetItem* item = itemAt(event->pos());
    if (!item)
        return;
    // A right click on an unselected card selects it alone; on a selected one the whole selection
    // stays, so the menu can act on all of it.
    if (!item->isSelected())
        setCurrentItem(item, QItemSelectionModel::ClearAndSelect);
    if (const auto media = item_media(item))
        emit contextRequested(*media, event->globalPos());
}

// Selected cards without a path contribute nothing, and if none has one no drag starts.
void PhotoGrid::startDrag(Qt::DropActions)
{
    QList<MediaValue> values;
    for (const QListWidgetItem* item : selectedItems())
        if (const auto media = item_media(item))
            values.append(*media);
    QMimeData* mime = make_drag_mime(values);
    if (!mime)
        return;
    // The items stay: a move is carried out by the receiver, never by removing cards here.
    auto* drag = new QDrag(this);
    // The drag takes ownership of the data.
    drag->setMimeData(mime);
    drag->exec(Qt::CopyAction | Qt::MoveAction, Qt::MoveAction);
}

namespace {

// Drags from inside the program keep their proposed action; others can only be copied.
void accept_drag(QDropEvent* event)
{
    if (!event->mimeData()->hasUrls()) {
        event->ignore();
    } else if (event->mimeData()->hasFormat(INTERNAL_DRAG_MIME)) {
        event->acceptProposedAction();
    } else if (event->possibleActions().testFlag(Qt::CopyAction)) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
    }
}

} // namespace

void PhotoGrid::dragEnterEvent(QDragEnterEvent* event)
{
    // The view's own edge scrolling is off during a drag, as edge_ does that work;
    // end_drag_scrolling turns it back on.
    setAutoScroll(false);
    accept_drag(event);
}

void PhotoGrid::dragMoveEvent(QDragMoveEvent* event)
{
    accept_drag(event);
    edge_->update_edge(verticalScrollBar(), event->position().y(), viewport()->height());
}

// Needed from both dragLeaveEvent and dropEvent, since a drag that ends in a drop sends no leave
// event.
void PhotoGrid::end_drag_scrolling()
{
    edge_->stop();
    setAutoScroll(true);
}

void PhotoGrid::dragLeaveEvent(QDragLeaveEvent* event)
{
    end_drag_scrolling();
    QListWidget::dragLeaveEvent(event);
}

// Sorts a drop into three cases: an internal one on a card asks for a new order, an external one
// that offers no copy is refused, and the rest is reported as dropped paths. The base class is not
// called, as it would change the model itself.
void PhotoGrid::dropEvent(QDropEvent* event)
{
    end_drag_scrolling();
    // The base class would normally end its drag state on a drop, so that is done here.
    setState(NoState);
    const QMimeData* mime = event->mimeData();
    // The receiver asks which of them exist, off the GUI thread: they may lie on a share that
    // stopped answering.
    const QStringList paths = local_file_paths_from_mime(mime);
    if (paths.isEmpty()) {
        event->ignore();
        return;
    }
    const bool internal = mime->hasFormat(INTERNAL_DRAG_MIME);
    const auto target = item_media(itemAt(event->position().toPoint()));
    if (internal && target) {
        // Dropping a selection on one of its own cards leaves the order as it is, yet the drop
        // still counts as handled.
        if (!paths.contains(media_text(*target)))
            emit orderDropped(paths, *target);
        event->acceptProposedAction();
        return;
    }
    // A drop from another program is a copy; telling its source "move" would make it delete the
    // originals while the copy is still queued, so a source that offers no copy is refused.
    if (!internal && !event->possibleActions().testFlag(Qt::CopyAction)) {
        event->ignore();
        return;
    }
    // Stays empty unless the drop hit a folder card. Internal drops on a card have returned above,
    // so just drops from other programs can set it.
    std::optional<QString> destination;
    // The scan's record says which card is a folder: the disk is not asked on this thread.
    if (const auto* folder = target ? std::get_if<QString>(&*target) : nullptr;
        folder && itemAt(event->position().toPoint())->data(DIRECTORY_ROLE).toBool())
        destination = *folder;
    const Qt::DropAction action = internal ? event->proposedAction() : Qt::CopyAction;
    emit pathsDropped(paths, destination, action);
    if (internal) {
        event->acceptProposedAction();
    } else {
        // The action must be set before accepting, because accept() confirms whatever action is
        // current.
        event->setDropAction(Qt::CopyAction);
        event->accept();
    }
}

} // namespace tsm
