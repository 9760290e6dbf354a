/*
 * Draws the splitter handle as a dark bar with three short grip lines, which turn lighter while
 * the pointer is over it. The enter and leave handlers set one flag and ask for a repaint; the
 * paint handler picks the pen colour from that flag.
 */
#include "browser/favorites_splitter.h"

#include <QPainter>

namespace tsm {

FavoritesSplitterHandle::FavoritesSplitterHandle(Qt::Orientation orientation, QSplitter* parent)
    : QSplitterHandle(orientation, parent)
{
    setAttribute(Qt::WA_Hover);
}

void FavoritesSplitterHandle::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect(), QColor(QStringLiteral("#353535")));
    painter.setPen(QPen(QColor(hovered_ ? QStringLiteral("#b0b0b0") : QStringLiteral("#858585")), 1.6));
    painter.setBrush(Qt::NoBrush);
    const QPointF centre = QRectF(rect()).center();
    for (const int offset : { -3, 0, 3 }) {
        // A vertical splitter stacks its panes, so its handle lies flat and the grip lines run
        // across it, 3 pixels apart.
        if (orientation() == Qt::Vertical)
            painter.drawLine(QPointF(centre.x() - 12, centre.y() + offset), QPointF(centre.x() + 12, centre.y() + offset));
        else
            painter.drawLine(QPointF(centre.x() + offset, centre.y() - 12), QPointF(centre.x() + offset, centre.y() + 12));
    }
}

void FavoritesSplitterHandle::enterEvent(QEnterEvent* event)
{
    hovered_ = true;
    update();
    QSplitterHandle::enterEvent(event);
}

void FavoritesSplitterHandle::leaveEvent(QEvent* event)
{
    hovered_ = false;
    update();
    QSplitterHandle::leaveEvent(event);
}

QSplitterHandle* FavoritesSplitter::createHandle()
{
    return new FavoritesSplitterHandle(orientation(), this);
}

} // namespace tsm
