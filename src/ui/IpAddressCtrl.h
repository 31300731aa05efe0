#pragma once
// The backend address control: four numeric fields separated by dots, read and set as one
// IPv4 address (first field = first byte). Only a typed digit raises Changed.

#include <array>
#include <cstdint>

#include <QFrame>
#include <QString>

class IpField;

class IpAddressCtrl : public QFrame {
    Q_OBJECT
public:
    explicit IpAddressCtrl(QWidget* parent = nullptr);

    // Sets the four fields as decimal numbers; raises no Changed.
    void SetAddress(const std::array<uint8_t, 4>& bytes);
    // The four fields as one address: each field's number modulo 256, an empty field 0.
    std::array<uint8_t, 4> GetAddress() const;
    // The same in dotted decimal form.
    QString GetAddressText() const;
    // Gives the keyboard focus to the first field.
    void FocusFirstField();
    IpField* Field(int index) const { return fields_[static_cast<size_t>(index)]; }

signals:
    void Changed();

private:
    void MoveTo(int index, bool selectAll);

    std::array<IpField*, 4> fields_{};
};
