#include "ui/CaptionBar.h"

#include <QMouseEvent>
#include <QWindow>

CaptionBar::CaptionBar(QWidget* parent) : QFrame(parent)
{
    setAttribute(Qt::WA_StyledBackground);
}

void CaptionBar::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QFrame::mousePressEvent(event);
        return;
    }
    // A window manager that can move the window does it (and Wayland allows nothing else);
    // without one the window follows the cursor here.
    QWindow* handle = window()->windowHandle();
    if (handle && handle->startSystemMove()) {
        event->accept();
        return;
    }
    dragging_ = true;
    grabOffset_ = event->globalPosition().toPoint() - window()->pos();
    event->accept();
}

void CaptionBar::mouseMoveEvent(QMouseEvent* event)
{
    if (dragging_ && (event->buttons() & Qt::LeftButton)) {
        window()->move(event->globalPosition().toPoint() - grabOffset_);
        event->accept();
        return;
    }
    QFrame::mouseMoveEvent(event);
}

void CaptionBar::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        dragging_ = false;
    QFrame::mouseReleaseEvent(event);
}
