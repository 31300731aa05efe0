/*
 * Lays four IpField editors in a row with dots between them and turns their texts into one address
 * and back. A digit that changes a field travels up as Changed, while a dot or a backspace in an
 * empty field ends in MoveTo, which picks the neighbour. SetAddress writes the texts directly,
 * past the key handling that leads to Changed.
 */
#include "ui/IpAddressCtrl.h"

#include <QHBoxLayout>
#include <QLabel>

#include "ui/IpField.h"

IpAddressCtrl::IpAddressCtrl(QWidget* parent) : QFrame(parent)
{
    // The control itself takes no focus; its fields do.
    setFocusPolicy(Qt::NoFocus);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(2, 2, 2, 2);
    row->setSpacing(0);
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            auto* dot = new QLabel(QStringLiteral("."), this);
            dot->setAlignment(Qt::AlignCenter);
            row->addWidget(dot);
        }
        auto* field = new IpField(this);
        field->setObjectName(QStringLiteral("ip_field%1").arg(i));
        fields_[static_cast<size_t>(i)] = field;
        row->addWidget(field, 1);
        connect(field, &IpField::DigitTyped, this, &IpAddressCtrl::Changed);
        connect(field, &IpField::NextRequested, this, [this, i]() { MoveTo(i + 1, true); });
        connect(field, &IpField::PreviousRequested, this, [this, i]() { MoveTo(i - 1, false); });
    }
}

void IpAddressCtrl::SetAddress(const std::array<uint8_t, 4>& bytes)
{
    for (size_t i = 0; i < 4; ++i)
        fields_[i]->setText(QString::number(bytes[i]));
}

std::array<uint8_t, 4> IpAddressCtrl::GetAddress() const
{
    std::array<uint8_t, 4> bytes{};
    // A field still being edited can hold up to 999; the modulo keeps its low byte, so 300 reads
    // as 44.
    for (size_t i = 0; i < 4; ++i)
        bytes[i] = static_cast<uint8_t>(fields_[i]->Value() % 256);
    return bytes;
}

QString IpAddressCtrl::GetAddressText() const
{
    const auto bytes = GetAddress();
    return QStringLiteral("%1.%2.%3.%4").arg(bytes[0]).arg(bytes[1]).arg(bytes[2]).arg(bytes[3]);
}

void IpAddressCtrl::FocusFirstField()
{
    fields_[0]->setFocus(Qt::OtherFocusReason);
}

void IpAddressCtrl::MoveTo(int index, bool selectAll)
{
    // The first field asks for -1 and the last for 4; both are dropped and the focus stays put.
    if (index < 0 || index > 3)
        return;
    IpField* field = fields_[static_cast<size_t>(index)];
    field->setFocus(Qt::OtherFocusReason);
    // Going forward, the next digit replaces the old number; going back, the cursor lands at the
    // end so backspace goes on deleting.
    if (selectAll)
        field->selectAll();
    else
        field->end(false);
}
