#include "ui/StatusLine.h"

#include <QFontMetrics>
#include <QResizeEvent>

StatusLine::StatusLine(QWidget* parent) : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
}

void StatusLine::SetFullText(const QString& text, int head)
{
    if (text == full_ && head == head_)
        return;
    full_ = text;
    head_ = head;
    setToolTip(full_);
    Elide();
}

void StatusLine::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    Elide();
}

void StatusLine::Elide()
{
    const int room = contentsRect().width();
    const QFontMetrics metrics = fontMetrics();
    if (room <= 0 || metrics.horizontalAdvance(full_) <= room) {
        setText(full_);
        return;
    }
    const QString head = full_.left(head_);
    const int headWidth = metrics.horizontalAdvance(head);
    if (head_ > 0 && headWidth <= room * 3 / 4)
        setText(head + metrics.elidedText(full_.mid(head_), Qt::ElideMiddle, room - headWidth));
    else
        setText(metrics.elidedText(full_, Qt::ElideMiddle, room));
}
