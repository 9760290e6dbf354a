/*
 * Lays out and paints equal-width tabs, and turns presses on their crosses and drops of files into
 * signals. The width given to set_tab_width reaches QTabBar through tabSizeHint, while painting
 * and hit-testing both start from tabRect and close_rect, so what is drawn and what is clicked
 * stay aligned. A drop is answered at once, but its signal waits for the answer of the disk probe.
 */
#include "shell/app/chrome_tab_bar.h"

#include "browser/favorites_list.h"
#include "browser/photo_grid.h"
#include "shell/disk_probe.h"

#include <QDragEnterEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QUrl>

namespace tsm {

ChromeTabBar::ChromeTabBar(QWidget* parent) : QTabBar(parent)
{
    setAcceptDrops(true);
}

void ChromeTabBar::set_tab_width(int width)
{
    // Only the lower bound is kept here: 40 becomes 72, while a width above TAB_MAX_WIDTH passes
    // unchanged.
    width = std::max(TAB_MIN_WIDTH, width);
    if (width == tab_width_)
        return;
    // Stored before the layout is marked dirty, since the new layout reads it through tabSizeHint.
    tab_width_ = width;
    // Setting the icon size marks QTabBar's tab layout dirty; it has no other public way.
    setIconSize(iconSize());
    updateGeometry();
    update();
}

QSize ChromeTabBar::tabSizeHint(int) const
{
    return {tab_width_, TAB_HEIGHT};
}

QSize ChromeTabBar::minimumTabSizeHint(int index) const
{
    return tabSizeHint(index);
}

// The tab's right edge is inclusive: for a 220 by 38 tab at the origin, right() is 219 and the
// centre is at y 18, so the square starts at (199, 12).
QRect ChromeTabBar::close_rect(int index) const
{
    const QRect tab = tabRect(index);
    return {tab.right() - 20, tab.center().y() - 6, 12, 12};
}

int ChromeTabBar::close_cross_at(const QPoint& position) const
{
    // A lone tab has no cross, matching paintEvent, so a press there goes to the base class.
    if (count() <= 1)
        return -1;
    for (int i = 0; i < count(); ++i) {
        if (close_rect(i).contains(position))
            return i;
    }
    return -1;
}

void ChromeTabBar::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        const int index = close_cross_at(event->position().toPoint());
        if (index >= 0) {
            // The base class does not see this press, so it neither selects the tab nor starts
            // dragging it; the release decides whether to close.
            close_press_index_ = index;
            event->accept();
            return;
        }
    }
    QTabBar::mousePressEvent(event);
}

void ChromeTabBar::mouseReleaseEvent(QMouseEvent* event)
{
    // Taken and cleared in one step, so a press is answered by one release at most, whichever
    // button that is.
    const std::optional<int> pressed = std::exchange(close_press_index_, std::nullopt);
    if (pressed && event->button() == Qt::LeftButton) {
        // Tabs may have closed since the press, so the index is checked first. Letting go outside
        // the cross cancels the close.
        if (*pressed < count() && close_rect(*pressed).contains(event->position().toPoint()))
            emit closeRequested(*pressed);
        event->accept();
        return;
    }
    QTabBar::mouseReleaseEvent(event);
}

void ChromeTabBar::dragEnterEvent(QDragEnterEvent* event)
{
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
    else
        event->ignore();
}

void ChromeTabBar::dragMoveEvent(QDragMoveEvent* event)
{
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
    else
        event->ignore();
}

void ChromeTabBar::dropEvent(QDropEvent* event)
{
    // The paths may lie on a share that stopped answering: the disk is asked about them off this
    // thread, and the drop is answered before that.
    const QStringList paths = local_file_paths_from_mime(event->mimeData());
    // hasUrls also lets in links that name no local file; a drop made only of those is refused
    // here.
    if (paths.isEmpty()) {
        event->ignore();
        return;
    }
    const int index = tabAt(event->position().toPoint());
    if (index >= 0) {
        // Files from outside the program are always copied, whatever modifiers were held.
        const Qt::DropAction action = event->mimeData()->hasFormat(INTERNAL_DRAG_MIME)
            ? event->proposedAction()
            : Qt::CopyAction;
        event->setDropAction(action);
        // The tab is found again by its page: tabs may move or close before the answer.
        QObject* const page = tabData(index).value<QObject*>();
        // The raw page pointer is only tested for null, as it may dangle by then; watched turns
        // null when the page is destroyed.
        probe_existing_paths(this, paths, false,
            [this, page, watched = QPointer<QObject>(page), index, action](const QStringList& existing) {
            // A tab without a page keeps its place; a tab whose page went is gone.
            int now = page ? -1 : (index < count() ? index : -1);
            for (int i = 0; watched && i < count(); ++i)
                if (tabData(i).value<QObject*>() == watched)
                    now = i;
            if (!existing.isEmpty() && now >= 0)
                emit pathsDropped(existing, now, action);
        });
        event->accept();
        return;
    }
    probe_existing_paths(this, paths, true, [this](const QStringList& folders) {
        if (!folders.isEmpty())
            emit foldersDropped(folders);
    });
    // Only new tabs open: telling another program "move" would make it delete the folders.
    answer_drop_as_copy(event);
}

void ChromeTabBar::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect(), QColor("#000000"));
    const bool with_cross = count() > 1;
    for (int i = 0; i < count(); ++i)
        paint_tab(painter, i, with_cross);
}

void ChromeTabBar::paint_tab(QPainter& painter, int index, bool with_cross) const
{
    const QRectF tab = QRectF(tabRect(index)).adjusted(1, 0, -1, 0);
    const bool current = index == currentIndex();
    if (current) {
        constexpr qreal radius = 12;
        QPainterPath shape;
        shape.moveTo(tab.left(), tab.bottom() + 1);
        shape.lineTo(tab.left(), tab.top() + radius);
        shape.quadTo(tab.left(), tab.top(), tab.left() + radius, tab.top());
        shape.lineTo(tab.right() + 1 - radius, tab.top());
        shape.quadTo(tab.right() + 1, tab.top(), tab.right() + 1, tab.top() + radius);
        shape.lineTo(tab.right() + 1, tab.bottom() + 1);
        shape.closeSubpath();
        painter.fillPath(shape, QColor("#1f1f1f"));
    } else if (index > 0) {
        painter.setPen(QPen(QColor("#303030"), 1));
        painter.drawLine(QPointF(tab.left(), 8), QPointF(tab.left(), height() - 8));
    }
    // With a cross, 25 pixels stay free on the right: in a 220-pixel tab at the origin the text
    // ends at 194 and the cross square starts at 199.
    const QRectF text_area = tab.adjusted(14, 0, with_cross ? -25 : -14, 0);
    painter.setPen(QColor(current ? "#f0f0f0" : "#b5b5b5"));
    painter.setFont(font());
    const QString text = painter.fontMetrics().elidedText(tabText(index), Qt::ElideRight,
                                                          static_cast<int>(text_area.width()));
    painter.drawText(text_area, Qt::AlignLeft | Qt::AlignVCenter, text);
    if (!with_cross)
        return;
    // The strokes fill the middle 6 of the 12 pixels, so the area that takes the click is larger
    // than the mark.
    const QRectF cross = QRectF(close_rect(index)).adjusted(3, 3, -3, -3);
    QPen pen(QColor(current ? "#e0e0e0" : "#a8a8a8"), 1.5);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    painter.drawLine(cross.topLeft(), cross.bottomRight());
    painter.drawLine(cross.topRight(), cross.bottomLeft());
}

} // namespace tsm
