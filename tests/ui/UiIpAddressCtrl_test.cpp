// The backend address control: typing, moving between fields, clamping, reading.
#include <memory>

#include <QApplication>
#include <QTest>
#include <gtest/gtest.h>

#include "ui/IpAddressCtrl.h"
#include "ui/IpField.h"

namespace {

class UiIpAddressCtrlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ctrl_ = std::make_unique<IpAddressCtrl>();
        ctrl_->resize(250, 30);
        QObject::connect(ctrl_.get(), &IpAddressCtrl::Changed, [this]() { ++changes_; });
        ctrl_->show();
        QApplication::setActiveWindow(ctrl_.get());
        ASSERT_TRUE(QTest::qWaitForWindowActive(ctrl_.get()));
        ctrl_->FocusFirstField();
        ASSERT_EQ(FocusedField(), 0);
    }

    // Each key goes to the field that has the focus at that moment, as the keyboard would.
    void Type(const QString& keys)
    {
        for (QChar c : keys)
            QTest::keyClick(QApplication::focusWidget(), c.toLatin1());
    }
    void Backspace() { QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backspace); }

    int FocusedField() const
    {
        for (int i = 0; i < 4; ++i)
            if (ctrl_->Field(i)->hasFocus())
                return i;
        return -1;
    }
    QStringList Texts() const
    {
        QStringList texts;
        for (int i = 0; i < 4; ++i)
            texts << ctrl_->Field(i)->text();
        return texts;
    }

    std::unique_ptr<IpAddressCtrl> ctrl_;
    int changes_ = 0;
};

TEST_F(UiIpAddressCtrlTest, DotsMoveThroughTheFieldsAndEveryDigitRaisesAChange)
{
    Type(QStringLiteral("192.168.1.20"));
    EXPECT_EQ(Texts(), (QStringList{"192", "168", "1", "20"}));
    EXPECT_EQ(ctrl_->GetAddressText(), QStringLiteral("192.168.1.20"));
    EXPECT_EQ(changes_, 9);
    EXPECT_EQ(FocusedField(), 3);

    // A dot in the last field goes nowhere.
    Type(QStringLiteral("."));
    EXPECT_EQ(FocusedField(), 3);
    EXPECT_EQ(changes_, 9);
}

TEST_F(UiIpAddressCtrlTest, BackspaceDeletesWithoutChangeAndMovesBackFromAnEmptyField)
{
    Type(QStringLiteral("12.3"));
    ASSERT_EQ(changes_, 3);
    ASSERT_EQ(FocusedField(), 1);

    Backspace();  // deletes the 3
    EXPECT_EQ(Texts(), (QStringList{"12", "", "", ""}));
    EXPECT_EQ(FocusedField(), 1);
    Backspace();  // empty field: back to the first, which keeps its digits
    EXPECT_EQ(FocusedField(), 0);
    EXPECT_EQ(Texts(), (QStringList{"12", "", "", ""}));
    Backspace();  // now deletes from the end of the first field
    EXPECT_EQ(Texts(), (QStringList{"1", "", "", ""}));
    Backspace();
    Backspace();  // empty first field: stays
    EXPECT_EQ(FocusedField(), 0);
    EXPECT_EQ(changes_, 3);  // only the typed digits counted
}

TEST_F(UiIpAddressCtrlTest, OnlyThreeDigitsGetInAndOtherCharactersNot)
{
    Type(QStringLiteral("1a2-3 4/"));
    EXPECT_EQ(ctrl_->Field(0)->text(), QStringLiteral("123"));
    EXPECT_EQ(changes_, 3);  // the fourth digit changed nothing
    EXPECT_EQ(FocusedField(), 0);
}

TEST_F(UiIpAddressCtrlTest, ValueOver255BecomesTheMaximumWhenTheFieldLosesFocus)
{
    Type(QStringLiteral("300"));
    // Before the focus leaves, the address reads the field modulo 256.
    EXPECT_EQ(ctrl_->GetAddressText(), QStringLiteral("44.0.0.0"));
    Type(QStringLiteral(".999"));
    EXPECT_EQ(ctrl_->Field(0)->text(), QStringLiteral("255"));
    ctrl_->Field(0)->setFocus();  // the second field loses the focus
    EXPECT_EQ(Texts(), (QStringList{"255", "255", "", ""}));
    EXPECT_EQ(ctrl_->GetAddressText(), QStringLiteral("255.255.0.0"));
    EXPECT_EQ(changes_, 6);  // clamping is no change event
}

TEST_F(UiIpAddressCtrlTest, SettingTheAddressRaisesNoChangeAndADotSelectsTheNextField)
{
    ctrl_->SetAddress({10, 0, 0, 7});
    EXPECT_EQ(Texts(), (QStringList{"10", "0", "0", "7"}));
    EXPECT_EQ(changes_, 0);

    // The dot selects the next field's text, so a digit replaces it.
    Type(QStringLiteral(".5"));
    EXPECT_EQ(Texts(), (QStringList{"10", "5", "0", "7"}));
    EXPECT_EQ(changes_, 1);
}

TEST_F(UiIpAddressCtrlTest, EmptyFieldsReadAsZero)
{
    EXPECT_EQ(ctrl_->GetAddressText(), QStringLiteral("0.0.0.0"));
    Type(QStringLiteral("1...9"));
    EXPECT_EQ(ctrl_->GetAddressText(), QStringLiteral("1.0.0.9"));
}

}  // namespace
