/*
 * Sorts key presses before QLineEdit sees them: a dot, or a backspace in an empty field, becomes a
 * request to change field, and other keys are edited in as usual. The validator limits the
 * characters but not the range. A number such as 999 can therefore stand until focusOutEvent cuts
 * it.
 */
#include "ui/IpField.h"

#include <QKeyEvent>
#include <QRegularExpression>
#include <QRegularExpressionValidator>

IpField::IpField(QWidget* parent) : QLineEdit(parent)
{
    setMaxLength(3);
    setAlignment(Qt::AlignCenter);
    setFrame(false);
    setContextMenuPolicy(Qt::NoContextMenu);
    // Only digits get in, by typing or by pasting.
    setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,3}")), this));
}

int IpField::Value() const
{
    return text().isEmpty() ? 0 : text().toInt();
}

void IpField::keyPressEvent(QKeyEvent* event)
{
    const QString typed = event->text();
    if (typed == QLatin1String(".")) {
        emit NextRequested();
        return;
    }
    if (event->key() == Qt::Key_Backspace && text().isEmpty()) {
        emit PreviousRequested();
        return;
    }
    if (typed.size() == 1 && typed[0] >= QLatin1Char('0') && typed[0] <= QLatin1Char('9')) {
        // The base class may refuse the digit, as in a full field with nothing selected, so only a
        // real difference in the text is reported.
        const QString before = text();
        QLineEdit::keyPressEvent(event);
        if (text() != before)
            emit DigitTyped();
        return;
    }
    QLineEdit::keyPressEvent(event);
}

void IpField::focusOutEvent(QFocusEvent* event)
{
    if (Value() > 255)
        setText(QStringLiteral("255"));
    QLineEdit::focusOutEvent(event);
}
