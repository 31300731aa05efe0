#pragma once
// The window's status line: one line of text under the buttons. A text too wide for the
// line is shortened in the middle ("…"), after a head that stays whole while it takes at
// most three quarters of the line (the backend's state: "connected at" must not be what is
// cut); the whole text is the line's tip.
//
// Threads: the window thread only. Lifetime: a child of the window's body.

#include <QLabel>
#include <QString>

class StatusLine : public QLabel {
    Q_OBJECT
public:
    explicit StatusLine(QWidget* parent = nullptr);

    // Shows `text` (shortened to the line's width when needed) with the whole of it as tip;
    // its first `head` characters are kept whole when they can be.
    void SetFullText(const QString& text, int head = 0);
    const QString& FullText() const { return full_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void Elide();

    QString full_;
    int head_ = 0;
};
