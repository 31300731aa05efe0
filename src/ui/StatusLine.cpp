#include "ui/StatusLine.h"

#include <algorithm>

#include <QFontMetrics>
#include <QResizeEvent>
#include <QTextBoundaryFinder>

namespace {

const QChar kEllipsis(0x2026);
const int kTextFlags = Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap;

bool SameFacts(const QVector<StatusLine::Fact>& a, const QVector<StatusLine::Fact>& b)
{
    if (a.size() != b.size())
        return false;
    for (int i = 0; i < a.size(); ++i)
        if (a[i].text != b[i].text || a[i].head != b[i].head || a[i].sameRow != b[i].sameRow)
            return false;
    return true;
}

// The rows: a fact that starts a row follows a line feed, one that goes on the row before
// follows " · ".
QString Rows(const QVector<StatusLine::Fact>& facts, const QVector<QString>& shown)
{
    QString rows;
    for (int i = 0; i < facts.size(); ++i) {
        if (i > 0)
            rows += facts[i].sameRow ? QStringLiteral(" · ") : QStringLiteral("\n");
        rows += shown[i];
    }
    return rows;
}

// How many characters of `text` stay when it gives way once more from `kept`, never fewer
// than `floor`: the last word before `kept` goes (a break opportunity, as wrapping finds
// them). A word wider than a row could never show whole: it keeps what fits in one row.
int Shorter(const QString& text, int kept, int floor, const QFontMetrics& metrics, int rowWidth)
{
    QTextBoundaryFinder breaks(QTextBoundaryFinder::Line, text);
    breaks.setPosition(kept);
    int at = breaks.toPreviousBoundary();
    if (at < floor)
        at = floor;
    const QString word = text.mid(at, kept - at);
    if (metrics.horizontalAdvance(word + kEllipsis) > rowWidth) {
        const QString fitting = metrics.elidedText(word, Qt::ElideRight, rowWidth);
        const int n = static_cast<int>(fitting.endsWith(kEllipsis) ? fitting.size() - 1 : fitting.size());
        if (n > 0 && at + n < kept)
            return at + n;
    }
    return at;
}

}  // namespace

StatusLine::StatusLine(QWidget* parent) : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
}

void StatusLine::SetFacts(const QVector<Fact>& facts)
{
    if (SameFacts(facts, facts_))
        return;
    facts_ = facts;
    full_.clear();
    for (const Fact& fact : facts_)
        full_ += (full_.isEmpty() ? QString() : QStringLiteral(" · ")) + fact.text;
    setToolTip(full_);
    Layout();
}

void StatusLine::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    Layout();
}

bool StatusLine::Fits(const QString& text) const
{
    const QRect room = contentsRect();
    const QRect need = fontMetrics().boundingRect(QRect(0, 0, room.width(), 1 << 16), kTextFlags, text);
    return need.width() <= room.width() && need.height() <= room.height();
}

void StatusLine::Layout()
{
    QVector<QString> shown;
    QVector<int> kept;
    for (const Fact& fact : facts_) {
        shown.push_back(fact.text);
        kept.push_back(static_cast<int>(fact.text.size()));
    }
    QString rows = Rows(facts_, shown);
    const int rowWidth = contentsRect().width();
    if (rowWidth <= 0 || contentsRect().height() <= 0) {
        setText(rows);
        return;
    }
    const QFontMetrics metrics = fontMetrics();
    // First only what follows the heads gives way; the heads too only when that was not
    // enough (a backend address as long as the line).
    for (int round = 0; round < 2; ++round) {
        while (!Fits(rows)) {
            int pick = -1;
            int pickFloor = 0;
            int widest = -1;
            for (int i = 0; i < facts_.size(); ++i) {
                const int floor = round == 0 ? std::min(facts_[i].head, static_cast<int>(facts_[i].text.size())) : 0;
                if (kept[i] <= floor)
                    continue;
                const int width = metrics.horizontalAdvance(facts_[i].text.mid(floor, kept[i] - floor));
                if (width >= widest) {
                    widest = width;
                    pick = i;
                    pickFloor = floor;
                }
            }
            if (pick < 0)
                break;
            kept[pick] = Shorter(facts_[pick].text, kept[pick], pickFloor, metrics, rowWidth);
            QString left = facts_[pick].text.left(kept[pick]);
            while (!left.isEmpty() && left.back().isSpace())
                left.chop(1);
            shown[pick] = left + kEllipsis;
            rows = Rows(facts_, shown);
        }
    }
    setText(rows);
}
