#pragma once
// One of the four numeric fields of the address control: up to three digits. A typed dot
// asks for the next field, a backspace in the empty field for the previous one, and a
// value over 255 becomes 255 when the field loses the focus.

#include <QLineEdit>

class IpField : public QLineEdit {
    Q_OBJECT
public:
    explicit IpField(QWidget* parent = nullptr);

    // The field's number; an empty field counts 0.
    int Value() const;

signals:
    // A typed digit changed the field.
    void DigitTyped();
    // A dot was typed.
    void NextRequested();
    // Backspace was pressed in the empty field.
    void PreviousRequested();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
};
