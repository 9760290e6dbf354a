/*
 * Moves the window by keeping the point where it was grabbed under the cursor: a press stores the
 * offset, moves apply it and the release forgets it.
 */
#include "shell/app/title_bar.h"

#include <QDir>
#include <QFileInfo>
#include <QMouseEvent>

namespace tsm {

ChromeTitleBar::ChromeTitleBar(QWidget* window) : QFrame(window), window(window)
{
}

void ChromeTitleBar::mousePressEvent(QMouseEvent* event)
{
    // A maximized window gets no offset, so dragging it does nothing. Grabbed at (500,300) with
    // the frame at (400,280), the offset is (100,20); a cursor at (520,310) then puts the frame at
    // (420,290).
    if (event->button() == Qt::LeftButton && !window->isMaximized())
        drag_offset_ = event->globalPosition().toPoint() - window->frameGeometry().topLeft();
    QFrame::mousePressEvent(event);
}

void ChromeTitleBar::mouseMoveEvent(QMouseEvent* event)
{
    if ((event->buttons() & Qt::LeftButton) && drag_offset_)
        window->move(event->globalPosition().toPoint() - *drag_offset_);
    QFrame::mouseMoveEvent(event);
}

void ChromeTitleBar::mouseReleaseEvent(QMouseEvent* event)
{
    drag_offset_.reset();
    QFrame::mouseReleaseEvent(event);
}

void ChromeTitleBar::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        if (window->isMaximized())
            window->showNormal();
        else
            window->showMaximized();
    }
    QFrame::mouseDoubleClickEvent(event);
}

} // namespace tsm
