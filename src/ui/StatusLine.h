#pragma once
// The window's status under the buttons: a few short facts (the backend, the loudspeaker,
// the latest announcement), each on a row of its own, or on the row of the fact before it.
// A row too long for the width wraps at a word boundary onto the next (Chinese text may
// break between any two characters); nothing is cut inside a word. Only when the facts need
// more rows than the line has does one give way: the fact with the widest part that may go
// loses whole words from its end, marked "…", while its head (the backend's state: "connected
// at" must not be what is cut) stays. The whole text, the facts joined by " · " on one line,
// is the line's tip.
//
// Threads: the window thread only. Lifetime: a child of the window's body.

#include <QLabel>
#include <QString>
#include <QVector>

class StatusLine : public QLabel {
    Q_OBJECT
public:
    // One fact: its text, how many of its first characters stay whole, and whether it goes
    // on the row of the fact before it (after " · ") instead of starting a row.
    struct Fact {
        QString text;
        int head = 0;
        bool sameRow = false;
    };

    explicit StatusLine(QWidget* parent = nullptr);

    // Shows the facts (shortened to the line's room when they must be) with the whole of
    // them as tip.
    void SetFacts(const QVector<Fact>& facts);
    // The facts joined by " · ", whole.
    const QString& FullText() const { return full_; }
    // What the line shows: the rows separated by '\n' (each may wrap when painted).
    QString ShownText() const { return text(); }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void Layout();
    // Whether `text` painted with word wrap takes no more room than the line has.
    bool Fits(const QString& text) const;

    QVector<Fact> facts_;
    QString full_;
};
