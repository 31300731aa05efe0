// The operator window's behaviour with a recorder in place of the program's services and
// real settings files in a temporary folder.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "TestSupport.h"
#include "shell/settings/IniFile.h"
#include "shell/settings/ServerCfg.h"
#include "shell/text/TextConv.h"
#include "ui/CMainDlg.h"
#include "ui/IpAddressCtrl.h"
#include "ui/IpField.h"
#include "ui/ServerErrorRelay.h"
#include "UiFakeServices.h"

using vztest::ReadFile;
using vztest::TempDir;
using vztest::WriteFile;

namespace {

const char kIni[] = "Vudazuruzorav.ini";

class UiMainDlgTest : public ::testing::Test {
protected:
    void SetUp() override { SetSystemCharsetOverride("UTF-8"); }
    void TearDown() override
    {
        dlg_.reset();
        SetSystemCharsetOverride("");
    }

    // Writes the settings file, reads it as start-up does and runs the window's initialisation.
    void Start(const std::string& bgip, const std::string& scname, const std::vector<std::string>& cards)
    {
        std::string ini = "[param]\n";
        if (!bgip.empty())
            ini += "bgip=" + bgip + "\n";
        if (!scname.empty())
            ini += "scname=" + scname + "\n";
        WriteFile(IniPath(), ini);
        cfg_ = ServerCfg();
        cfg_.ParseCfg(IniPath());
        fake_.cards = cards;
        dlg_ = std::make_unique<CMainDlg>(cfg_, fake_);
        dlg_->SetTrayProbe([this]() { return trayAvailable_; });
        fake_.onStart = [this]() { visibleAtStart_ = dlg_->isVisible(); };
        dlg_->OnInitDialog();
        QCoreApplication::processEvents();
    }

    std::string IniPath() const { return dir_ / kIni; }
    std::string IniValue(const char* key) const { return IniGetString(IniPath(), "param", key, "<none>"); }

    template <class T>
    T* Find(const char* name) const
    {
        T* w = dlg_->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    QComboBox* Cards() const { return Find<QComboBox>("cbx_scard_sel"); }
    QPushButton* Button(const char* name) const { return Find<QPushButton>(name); }
    IpAddressCtrl* Address() const { return Find<IpAddressCtrl>("ip_bg"); }
    bool ApplyEnabled() const { return Button("btn_apply")->isEnabled(); }

    // Replaces the last digit of the fourth address field with `digit`, typed.
    void TypeLastDigit(char digit)
    {
        IpField* field = Address()->Field(3);
        field->setFocus();
        field->end(false);
        QTest::keyClick(field, Qt::Key_Backspace);
        QTest::keyClick(field, digit);
    }

    TempDir dir_;
    ServerCfg cfg_;
    UiFakeServices fake_;
    std::unique_ptr<CMainDlg> dlg_;
    bool visibleAtStart_ = true;
    bool trayAvailable_ = true;  // what the window's tray probe answers
};

// ---------------------------------------------------------------------------------------
// Start-up: the address, the device list and its selection, shown or hidden.

struct StartupCase {
    const char* what;
    const char* bgip;
    const char* scname;
    std::vector<std::string> cards;
    bool shown;
    int selected;
    std::vector<std::string> opens;
    bool applyEnabled;
};

TEST_F(UiMainDlgTest, StartupSelectionAndVisibility)
{
    const std::vector<StartupCase> cases = {
        {"no address, no devices", "", "", {}, true, -1, {}, false},
        {"no address, one device: chosen but not selected", "", "", {"Hall"}, true, -1, {}, false},
        {"address, no devices", "1.2.3.4", "", {}, true, -1, {}, false},
        {"address, saved device missing from an empty list", "1.2.3.4", "Hall", {}, true, -1, {}, false},
        {"address, one device, none saved", "1.2.3.4", "", {"Hall"}, false, 0, {}, true},
        {"address, two devices, none saved", "1.2.3.4", "", {"Hall", "Desk"}, true, -1, {}, false},
        {"address, saved device among three (case ignored)", "1.2.3.4", "desk", {"Hall", "Desk", "Lobby"}, false,
         1, {"open:1"}, false},
        {"address, saved name twice: the first", "1.2.3.4", "Lobby", {"Lobby", "lobby"}, false, 0, {"open:0"},
         false},
        {"address, saved device gone", "1.2.3.4", "Attic", {"Hall", "Desk", "Lobby"}, false, 0, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake_.calls.clear();
        Start(c.bgip, c.scname, c.cards);
        EXPECT_EQ(dlg_->isVisible(), c.shown);
        EXPECT_FALSE(visibleAtStart_) << "shown only after the services started";
        EXPECT_EQ(Cards()->count(), static_cast<int>(c.cards.size()));
        EXPECT_EQ(Cards()->currentIndex(), c.selected);
        EXPECT_EQ(fake_.CallsStartingWith("open:"), c.opens);
        EXPECT_EQ(ApplyEnabled(), c.applyEnabled);
        // The player gets the saved device before the services start, and the first tick
        // follows at once.
        std::vector<std::string> expected = c.opens;
        expected.push_back("start");
        expected.push_back("tick");
        EXPECT_EQ(fake_.calls, expected);
        EXPECT_EQ(Find<QLabel>("txt_ver")->text(), QStringLiteral("V2.0.0.2"));
        dlg_.reset();
    }
}

TEST_F(UiMainDlgTest, AddressFieldsShowTheSavedAddressOrAllOnesForText)
{
    const std::vector<std::pair<std::string, QString>> cases = {
        {"10.0.0.7", "10.0.0.7"},
        {"backend.local", "255.255.255.255"},
        {"300.1.1.1", "255.255.255.255"},
    };
    for (const auto& [bgip, shown] : cases) {
        SCOPED_TRACE(bgip);
        Start(bgip, "", {"Hall"});
        EXPECT_EQ(Address()->GetAddressText(), shown);
        dlg_.reset();
    }
}

// ---------------------------------------------------------------------------------------
// Apply: only what changed is written, and a new address is pulled.

TEST_F(UiMainDlgTest, ApplyWritesAndPullsOnlyAChangedAddress)
{
    Start("10.0.0.7", "Hall", {"Hall"});
    ASSERT_FALSE(ApplyEnabled());
    // A marker in place of the saved address shows whether Apply wrote it.
    IniWriteString(IniPath(), "param", "bgip", "marker");

    // A new address: written, one pull.
    TypeLastDigit('8');
    EXPECT_TRUE(ApplyEnabled());
    Button("btn_apply")->click();
    EXPECT_EQ(IniValue("bgip"), "10.0.0.8");
    EXPECT_EQ(fake_.CallsStartingWith("pull:"), (std::vector<std::string>{"pull:10.0.0.8"}));
    EXPECT_FALSE(ApplyEnabled());

    // Back to the old address: written and pulled again.
    IniWriteString(IniPath(), "param", "bgip", "marker");
    TypeLastDigit('7');
    Button("btn_apply")->click();
    EXPECT_EQ(IniValue("bgip"), "10.0.0.7");
    EXPECT_EQ(fake_.CallsStartingWith("pull:").size(), 2u);

    // Typing the same digit again: Apply is enabled, but there is nothing to save.
    IniWriteString(IniPath(), "param", "bgip", "marker");
    TypeLastDigit('7');
    EXPECT_TRUE(ApplyEnabled());
    Button("btn_apply")->click();
    EXPECT_EQ(IniValue("bgip"), "marker");
    EXPECT_EQ(fake_.CallsStartingWith("pull:").size(), 2u);
    // The device was not touched: saved as it was, handed to the player only at start-up.
    EXPECT_EQ(IniValue("scname"), "Hall");
    EXPECT_EQ(fake_.CallsStartingWith("open:"), (std::vector<std::string>{"open:0"}));
}

TEST_F(UiMainDlgTest, OkWithoutChangesWritesNothingAndHides)
{
    Start("", "", {"Hall", "Desk"});
    ASSERT_TRUE(dlg_->isVisible());
    const std::string before = ReadFile(IniPath());
    Button("btn_ok")->click();
    EXPECT_EQ(ReadFile(IniPath()), before);
    EXPECT_FALSE(dlg_->isVisible());
    EXPECT_TRUE(fake_.CallsStartingWith("pull:").empty());
    EXPECT_TRUE(fake_.CallsStartingWith("open:").empty());
}

TEST_F(UiMainDlgTest, FirstAddressTypedAndOkSavesPullsAndHides)
{
    Start("", "", {"Hall", "Desk"});
    QApplication::setActiveWindow(dlg_.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(dlg_.get()));
    ASSERT_TRUE(Address()->Field(0)->hasFocus()) << "the first address field has the focus";
    for (char c : std::string("192.168.7.20"))
        QTest::keyClick(QApplication::focusWidget(), c);
    Cards()->setCurrentIndex(1);  // the operator picks "Desk"
    EXPECT_TRUE(ApplyEnabled());
    Button("btn_ok")->click();
    EXPECT_EQ(IniValue("bgip"), "192.168.7.20");
    EXPECT_EQ(IniValue("scname"), "Desk");
    EXPECT_EQ(fake_.CallsStartingWith("pull:"), (std::vector<std::string>{"pull:192.168.7.20"}));
    EXPECT_EQ(fake_.CallsStartingWith("open:"), (std::vector<std::string>{"open:1"}));
    EXPECT_FALSE(dlg_->isVisible());
    EXPECT_FALSE(ApplyEnabled());
}

TEST_F(UiMainDlgTest, DeviceChosenAtStartupIsSavedOnlyByApply)
{
    // One device and none saved: selected, Apply enabled, the player not told yet.
    Start("1.2.3.4", "", {"Hall"});
    EXPECT_TRUE(fake_.CallsStartingWith("open:").empty());
    EXPECT_EQ(IniValue("scname"), "<none>");
    Button("btn_apply")->click();
    EXPECT_EQ(IniValue("scname"), "Hall");
    EXPECT_EQ(IniValue("bgip"), "1.2.3.4");
    EXPECT_EQ(fake_.CallsStartingWith("open:"), (std::vector<std::string>{"open:0"}));
    EXPECT_TRUE(fake_.CallsStartingWith("pull:").empty());
}

TEST_F(UiMainDlgTest, OperatorDeviceChangeAfterTheSavedOneWasHandedOver)
{
    Start("1.2.3.4", "Desk", {"Hall", "Desk", "Lobby"});
    ASSERT_EQ(fake_.CallsStartingWith("open:"), (std::vector<std::string>{"open:1"}));
    Cards()->setCurrentIndex(2);
    EXPECT_TRUE(ApplyEnabled());
    EXPECT_EQ(fake_.CallsStartingWith("open:").size(), 1u) << "a choice reaches the player only by Apply";
    Button("btn_apply")->click();
    EXPECT_EQ(IniValue("scname"), "Lobby");
    EXPECT_EQ(fake_.CallsStartingWith("open:"), (std::vector<std::string>{"open:1", "open:2"}));
}

TEST_F(UiMainDlgTest, TextsCrossInTheSystemCodePage)
{
    // A Chinese Windows' code page: device names, the saved name and the listen-test path
    // are GBK bytes, the window shows them as Chinese.
    SetSystemCharsetOverride("GBK");
    const std::string speakerGbk = "\xD1\xEF\xC9\xF9\xC6\xF7 (USB)";  // 扬声器 (USB)
    Start("1.2.3.4", "", {"Hall", speakerGbk});
    EXPECT_EQ(Cards()->itemText(1), QStringLiteral("扬声器 (USB)"));
    Cards()->setCurrentIndex(1);
    Button("btn_apply")->click();
    EXPECT_EQ(IniValue("scname"), speakerGbk);

    Button("btn_listening_test")->click();
    EXPECT_EQ(fake_.CallsStartingWith("plays:"),
              (std::vector<std::string>{"plays:voice/\xCA\xD4\xCC\xFD.wav:0"}));  // voice/试听.wav

    dlg_->ShowName("\xC7\xB0\xCC\xA8");  // 前台
    EXPECT_EQ(Find<QLabel>("txt_name")->text(), QStringLiteral("前台"));
    dlg_->UpdateTrayTip("\xC7\xB0\xCC\xA8");
    EXPECT_EQ(dlg_->TrayIcon()->toolTip(), QStringLiteral("vidovi(前台)"));
}

TEST_F(UiMainDlgTest, ListenTestPlaysAtOnceAndStopStops)
{
    Start("1.2.3.4", "", {"Hall"});
    Button("btn_listening_test")->click();
    EXPECT_EQ(fake_.CallsStartingWith("plays:"), (std::vector<std::string>{"plays:voice/试听.wav:0"}));
    QPushButton* stop = Button("btn_test");
    EXPECT_TRUE(stop->isHidden());
    stop->click();
    EXPECT_EQ(fake_.CallsStartingWith("stop"), (std::vector<std::string>{"stop"}));
}

// A settings file that cannot be written: an error box names it, and everything stays to
// be saved by the next Apply.

TEST_F(UiMainDlgTest, ApplyThatCannotWriteSaysSoAndLeavesTheChangesToSave)
{
    Start("10.0.0.7", "Hall", {"Hall", "Desk"});
    dlg_->show();  // the operator opened the window from the tray
    vztest::LogCapture log;
    // The settings file's place taken by a folder: nobody, root included, can write it.
    const std::string before = ReadFile(IniPath());
    ASSERT_EQ(::unlink(IniPath().c_str()), 0);
    ASSERT_EQ(::mkdir(IniPath().c_str(), 0755), 0);

    std::vector<QString> texts;
    QTimer closer;
    closer.setInterval(20);
    QObject::connect(&closer, &QTimer::timeout, [&]() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        EXPECT_EQ(box->windowTitle(), QStringLiteral("vidovi"));
        EXPECT_EQ(box->icon(), QMessageBox::Critical);
        texts.push_back(box->text());
        box->accept();
    });
    closer.start();

    TypeLastDigit('8');
    Cards()->setCurrentIndex(1);
    Button("btn_ok")->click();
    ASSERT_EQ(texts.size(), 1u) << "one box for the failed Apply";
    EXPECT_TRUE(texts[0].contains(QString::fromStdString(IniPath()))) << texts[0].toStdString();
    EXPECT_TRUE(ApplyEnabled());
    EXPECT_TRUE(dlg_->isVisible()) << "OK keeps the window open";
    // One error line per value that could not be written, naming the file.
    EXPECT_EQ(log.Matching("error|").size(), 2u) << log.All();
    EXPECT_EQ(log.Matching(IniPath()).size(), 2u) << log.All();
    // The address and the device still take effect for this run.
    EXPECT_EQ(fake_.CallsStartingWith("pull:"), (std::vector<std::string>{"pull:10.0.0.8"}));
    EXPECT_EQ(fake_.CallsStartingWith("open:"), (std::vector<std::string>{"open:0", "open:1"}));

    // The file can be written again: the next Apply saves both, as nothing counted as saved.
    ASSERT_EQ(::rmdir(IniPath().c_str()), 0);
    WriteFile(IniPath(), before);
    Button("btn_apply")->click();
    EXPECT_EQ(texts.size(), 1u);
    EXPECT_EQ(IniValue("bgip"), "10.0.0.8");
    EXPECT_EQ(IniValue("scname"), "Desk");
    EXPECT_FALSE(ApplyEnabled());
    EXPECT_EQ(fake_.CallsStartingWith("pull:"), (std::vector<std::string>{"pull:10.0.0.8", "pull:10.0.0.8"}));
    Button("btn_ok")->click();
    EXPECT_FALSE(dlg_->isVisible());
}

// ---------------------------------------------------------------------------------------
// Tray tip and display name.

TEST_F(UiMainDlgTest, TrayTipCarriesTheLatestNameWithinTheTrayLimit)
{
    Start("1.2.3.4", "", {"Hall"});
    QSystemTrayIcon* tray = dlg_->TrayIcon();
    EXPECT_EQ(tray->toolTip(), QStringLiteral("vidovi"));
    dlg_->UpdateTrayTip("A");
    EXPECT_EQ(tray->toolTip(), QStringLiteral("vidovi(A)"));
    dlg_->UpdateTrayTip("B");
    EXPECT_EQ(tray->toolTip(), QStringLiteral("vidovi(B)"));

    const std::string longName(150, 'n');
    dlg_->UpdateTrayTip(longName);
    EXPECT_EQ(tray->toolTip().size(), CMainDlg::kTrayTipLimit);
    EXPECT_EQ(tray->toolTip(), (QStringLiteral("vidovi(") + QString::fromStdString(longName)).left(127));

    // A character outside the basic plane is never cut in half.
    const std::string emoji = "\xF0\x9F\x94\x8A";  // U+1F50A, two UTF-16 units
    std::string name(119, 'x');
    name += emoji;
    dlg_->UpdateTrayTip(name);
    EXPECT_EQ(tray->toolTip().size(), 126);
    EXPECT_FALSE(tray->toolTip().back().isHighSurrogate());

    dlg_->ShowName("Front desk");
    EXPECT_EQ(Find<QLabel>("txt_name")->text(), QStringLiteral("Front desk"));
}

// ---------------------------------------------------------------------------------------
// Closing only hides; only the tray menu quits.

TEST_F(UiMainDlgTest, CloseHidesAndTrayClicksToggle)
{
    Start("", "", {});
    QSignalSpy quit(dlg_.get(), &CMainDlg::Quit);
    ASSERT_TRUE(dlg_->isVisible());

    Find<QPushButton>("btn_close")->click();
    EXPECT_FALSE(dlg_->isVisible());
    emit dlg_->TrayIcon()->activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(dlg_->isVisible());
    EXPECT_FALSE(dlg_->close()) << "the window manager's close is refused";
    EXPECT_FALSE(dlg_->isVisible());
    emit dlg_->TrayIcon()->activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(dlg_->isVisible());
    emit dlg_->TrayIcon()->activated(QSystemTrayIcon::Trigger);
    EXPECT_FALSE(dlg_->isVisible());
    emit dlg_->TrayIcon()->activated(QSystemTrayIcon::Context);  // the menu, no toggle
    EXPECT_FALSE(dlg_->isVisible());
    QCoreApplication::processEvents();
    EXPECT_EQ(quit.count(), 0);
}

// Without a tray the window must stay reachable: shown at start, minimised by closing; a tray
// that appears takes a minimised window, and one that goes away leaves the window minimised.
TEST_F(UiMainDlgTest, WithoutATrayTheWindowStaysReachable)
{
    vztest::LogCapture log;
    trayAvailable_ = false;
    Start("1.2.3.4", "Hall", {"Hall"});  // configured: with a tray it would start hidden
    EXPECT_TRUE(dlg_->isVisible());
    EXPECT_FALSE(dlg_->isMinimized());
    EXPECT_EQ(log.Matching("no system tray").size(), 1u) << log.All();

    Button("btn_close")->click();
    EXPECT_TRUE(dlg_->isVisible());
    EXPECT_TRUE(dlg_->isMinimized());
    dlg_->ShowOnRequest();
    EXPECT_TRUE(dlg_->isVisible());
    EXPECT_FALSE(dlg_->isMinimized());
    EXPECT_FALSE(dlg_->close()) << "the window manager's close is refused";
    EXPECT_TRUE(dlg_->isMinimized());
    EXPECT_TRUE(dlg_->isVisible());

    const auto waitUntil = [](const std::function<bool()>& cond) {
        return vztest::WaitFor(
            [&]() {
                QCoreApplication::processEvents();
                return cond();
            },
            std::chrono::milliseconds(CMainDlg::kTrayPollMs * 4));
    };
    // A tray host starts: the minimised window goes into the tray; the icon brings it back.
    trayAvailable_ = true;
    EXPECT_TRUE(waitUntil([&]() { return !dlg_->isVisible(); }));
    EXPECT_EQ(log.Matching("system tray available").size(), 1u) << log.All();
    emit dlg_->TrayIcon()->activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(dlg_->isVisible());
    EXPECT_FALSE(dlg_->isMinimized());
    Button("btn_close")->click();
    EXPECT_FALSE(dlg_->isVisible());

    // The tray host ends while the window is hidden: the window comes back, minimised.
    trayAvailable_ = false;
    EXPECT_TRUE(waitUntil([&]() { return dlg_->isVisible(); }));
    EXPECT_TRUE(dlg_->isMinimized());
    EXPECT_EQ(log.Matching("no system tray").size(), 2u) << log.All();
}

TEST_F(UiMainDlgTest, TrayMenuQuitEndsWithCodeOne)
{
    Start("1.2.3.4", "", {"Hall"});
    QSignalSpy quit(dlg_.get(), &CMainDlg::Quit);
    QMenu* menu = dlg_->TrayMenu();
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(menu->actions().at(0)->text(), QStringLiteral("退出"));
    EXPECT_EQ(dlg_->TrayIcon()->contextMenu(), menu);

    menu->actions().at(0)->trigger();
    ASSERT_TRUE(quit.wait(2000));
    EXPECT_EQ(quit.at(0).at(0).toInt(), 1);
    EXPECT_FALSE(dlg_->isVisible());
    EXPECT_FALSE(dlg_->TrayIcon()->isVisible());
}

TEST_F(UiMainDlgTest, SignalQuitEndsWithCodeZero)
{
    Start("", "", {});
    QSignalSpy quit(dlg_.get(), &CMainDlg::Quit);
    dlg_->RequestQuit(0);
    ASSERT_TRUE(quit.wait(2000));
    EXPECT_EQ(quit.at(0).at(0).toInt(), 0);
}

// ---------------------------------------------------------------------------------------
// Server start failures: one modal error box per failure, from any thread.

TEST_F(UiMainDlgTest, EachServerFailureOpensItsOwnErrorBox)
{
    Start("1.2.3.4", "", {"Hall"});
    ServerErrorRelay& relay = ServerErrorRelay::Instance();
    relay.Attach(dlg_.get());

    std::vector<QString> seen;
    int deepest = 0;
    QTimer closer;
    closer.setInterval(20);
    QObject::connect(&closer, &QTimer::timeout, [&]() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        int open = 0;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<QMessageBox*>(w) && w->isVisible())
                ++open;
        deepest = std::max(deepest, open);
        EXPECT_EQ(box->windowTitle(), QStringLiteral("vidovi"));
        EXPECT_EQ(box->icon(), QMessageBox::Critical);
        seen.push_back(box->text());
        box->accept();
    });
    closer.start();

    // Two servers fail on their own threads.
    std::thread tcp([&]() { relay.ShowError("服务启动失败(98):请检查端口(7706)是否被占用!!"); });
    std::thread http([&]() { relay.ShowError("服务启动失败(98):请检查端口(7707)是否被占用!!"); });
    tcp.join();
    http.join();
    EXPECT_TRUE(vztest::WaitFor(
        [&]() {
            QCoreApplication::processEvents();
            return seen.size() == 2;
        },
        std::chrono::seconds(10)));
    relay.Detach();
    ASSERT_EQ(seen.size(), 2u);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen[0], QStringLiteral("服务启动失败(98):请检查端口(7706)是否被占用!!"));
    EXPECT_EQ(seen[1], QStringLiteral("服务启动失败(98):请检查端口(7707)是否被占用!!"));
    EXPECT_EQ(deepest, 2) << "the second box opens on top of the first";

    // Without a window the failure goes to the log, and no box opens.
    relay.ShowError("late failure");
    QCoreApplication::processEvents();
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

// ---------------------------------------------------------------------------------------
// Look: size, caption and dragging.

TEST_F(UiMainDlgTest, FixedSizeFramelessWindowMovesWhenTheCaptionIsDragged)
{
    Start("", "", {});
    EXPECT_EQ(dlg_->size(), QSize(360, 210));
    EXPECT_TRUE(dlg_->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(dlg_->windowTitle(), QStringLiteral("语音端"));
    QWidget* caption = Find<QWidget>("caption");
    EXPECT_EQ(caption->geometry(), QRect(0, 0, 360, 40));
    const QRect close = Find<QPushButton>("btn_close")->geometry();
    EXPECT_EQ(close.left(), 360 - 45);
    EXPECT_EQ(close.top() + close.height() / 2, 20);

    const QPoint before = dlg_->pos();
    // Pressing on the display name still drags: the caption's texts let the mouse through.
    const QPoint grab = Find<QLabel>("txt_name")->geometry().center();
    QTest::mousePress(caption, Qt::LeftButton, {}, grab);
    QTest::mouseMove(caption, grab + QPoint(50, 30));
    QTest::mouseRelease(caption, Qt::LeftButton, {}, grab + QPoint(50, 30));
    EXPECT_EQ(dlg_->pos(), before + QPoint(50, 30));
}

}  // namespace
