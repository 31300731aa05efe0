// The operator window's behaviour with a recorder in place of the program's services and
// real settings files in a temporary folder.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QComboBox>
#include <QFileInfo>
#include <QLabel>
#include <QLibraryInfo>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTextLayout>
#include <QTimer>
#include <QTranslator>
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
#include "ui/UiText.h"
#include "UiFakeServices.h"

using vztest::ReadFile;
using vztest::TempDir;
using vztest::WriteFile;

namespace {

const char kIni[] = "Vudazuruzorav.ini";

class UiMainDlgTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetSystemCharsetOverride("UTF-8");
        fake_.status.backendPort = 6005;
    }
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
        dlg_.reset();
        cfg_ = std::make_unique<ServerCfg>();
        cfg_->ParseCfg(IniPath());
        fake_.cards = cards;
        dlg_ = std::make_unique<CMainDlg>(*cfg_, fake_);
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
    QLabel* StatusLabel() const { return Find<QLabel>("status_line"); }
    // Whether `shown` painted as the line paints it (word wrap) stays inside the line.
    bool FitsTheLine(const QString& shown) const
    {
        const QLabel* line = StatusLabel();
        const QRect room = line->contentsRect();
        const QRect need = line->fontMetrics().boundingRect(QRect(0, 0, room.width(), 10000),
                                                            Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, shown);
        return need.width() <= room.width() && need.height() <= room.height();
    }
    // The status line's whole text (its tip; the line may show it shortened).
    QString StatusText() const
    {
        const QLabel* line = StatusLabel();
        return line ? line->toolTip() : QString();
    }
    // Runs the event loop until the status line's text satisfies `cond` (the line refreshes
    // on its own timer) or a generous time has passed.
    bool WaitStatus(const std::function<bool(const QString&)>& cond) const
    {
        return vztest::WaitFor(
            [&]() {
                QCoreApplication::processEvents();
                return cond(StatusText());
            },
            std::chrono::milliseconds(CMainDlg::kStatusRefreshMs * 10));
    }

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
    std::unique_ptr<ServerCfg> cfg_;  // not assignable: a fresh one for every start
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
    std::vector<std::string> opens;  // and the absent saved device kept as the player's choice
    bool applyEnabled;
};

TEST_F(UiMainDlgTest, StartupSelectionAndVisibility)
{
    const std::vector<StartupCase> cases = {
        {"no address, no devices", "", "", {}, true, -1, {}, false},
        {"no address, one device: chosen and shown", "", "", {"Hall"}, true, 0, {}, true},
        {"address, no devices", "1.2.3.4", "", {}, true, -1, {}, false},
        {"address, saved device missing from an empty list", "1.2.3.4", "Hall", {}, true, -1, {"keep:Hall"}, false},
        {"address, one device, none saved", "1.2.3.4", "", {"Hall"}, false, 0, {}, true},
        {"address, two devices, none saved", "1.2.3.4", "", {"Hall", "Desk"}, true, -1, {}, false},
        {"address, saved device among three (case ignored)", "1.2.3.4", "desk", {"Hall", "Desk", "Lobby"}, false,
         1, {"open:1"}, false},
        {"address, saved name twice: the first", "1.2.3.4", "Lobby", {"Lobby", "lobby"}, false, 0, {"open:0"},
         false},
        {"address, saved device gone", "1.2.3.4", "Attic", {"Hall", "Desk", "Lobby"}, false, 0, {"keep:Attic"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake_.calls.clear();
        Start(c.bgip, c.scname, c.cards);
        EXPECT_EQ(dlg_->isVisible(), c.shown);
        EXPECT_FALSE(visibleAtStart_) << "shown only after the services started";
        EXPECT_EQ(Cards()->count(), static_cast<int>(c.cards.size()));
        EXPECT_EQ(Cards()->currentIndex(), c.selected);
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

// The first configuration to come into use (on the pull's thread) gets one tick of its own, on
// the window's thread; the window's going stops the call.
TEST_F(UiMainDlgTest, FirstConfigurationRunsOneTickOnTheWindowThread)
{
    Start("1.2.3.4", "", {"Hall"});
    ASSERT_TRUE(fake_.firstConfiguration) << "handed over before the services start";
    fake_.calls.clear();
    std::thread pullThread(fake_.firstConfiguration);
    pullThread.join();
    EXPECT_TRUE(fake_.calls.empty()) << "not on the caller's thread";
    QCoreApplication::processEvents();
    EXPECT_EQ(fake_.calls, std::vector<std::string>{"tick"});
    dlg_.reset();
    EXPECT_FALSE(fake_.firstConfiguration) << "emptied when the window goes";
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

// The loudspeaker field never stays empty: it shows the device that plays, the saved one or
// the only one (also in a window shown for a missing address), and "默认设备" while no device
// is chosen and the player plays on the default device.
struct ListShowsCase {
    const char* what;
    const char* bgip;
    const char* scname;
    std::vector<std::string> cards;
    QString shown;
    std::vector<std::string> opens;
};

TEST_F(UiMainDlgTest, LoudspeakerFieldShowsTheDeviceThatPlays)
{
    const std::string sdl = "System audio output device";  // all that SDL's dummy and disk drivers list
    const std::vector<ListShowsCase> cases = {
        {"first start, the only device", "", "", {sdl}, QString::fromStdString(sdl), {}},
        {"configured, the only device", "1.2.3.4", "", {sdl}, QString::fromStdString(sdl), {}},
        {"the saved device among two", "1.2.3.4", "Desk", {"Hall", "Desk"}, QStringLiteral("Desk"), {"open:1"}},
        {"two devices, none saved", "1.2.3.4", "", {"Hall", "Desk"}, QStringLiteral("默认设备"), {}},
        {"first start, two devices", "", "", {"Hall", "Desk"}, QStringLiteral("默认设备"), {}},
        {"no device listed", "1.2.3.4", "", {}, QStringLiteral("默认设备"), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake_.calls.clear();
        Start(c.bgip, c.scname, c.cards);
        QComboBox* field = Cards();
        // What the closed field paints: the current item, or the placeholder without one.
        const QString shown = field->currentIndex() >= 0 ? field->currentText() : field->placeholderText();
        EXPECT_EQ(shown.toStdString(), c.shown.toStdString());
        EXPECT_EQ(field->count(), static_cast<int>(c.cards.size())) << "the placeholder is no choice of its own";
        EXPECT_EQ(fake_.CallsStartingWith("open:"), c.opens);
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

TEST_F(UiMainDlgTest, ThePlayerGetsTheDeviceNameAsListedByteForByte)
{
    // Bytes that are no text in the system code page show as replacement characters: the
    // player still gets the name it listed, at start-up and by Apply.
    const std::string odd = "Desk \xFF\xFE";
    for (const bool saved : {true, false}) {
        SCOPED_TRACE(saved ? "the saved device at start-up" : "chosen and applied");
        fake_.calls.clear();
        Start("1.2.3.4", saved ? "desk \xFF\xFE" : "", {"Hall", odd});
        if (!saved) {
            Cards()->setCurrentIndex(1);
            Button("btn_apply")->click();
        }
        EXPECT_EQ(fake_.CallsStartingWith("open:"), (std::vector<std::string>{"open:1"}));
        dlg_.reset();
    }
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
    EXPECT_EQ(fake_.CallsStartingWith("listen:"),
              (std::vector<std::string>{"listen:voice/\xCA\xD4\xCC\xFD.wav"}));  // voice/试听.wav

    dlg_->ShowName("\xC7\xB0\xCC\xA8");  // 前台
    EXPECT_EQ(Find<QLabel>("txt_name")->text(), QStringLiteral("前台"));
    dlg_->UpdateTrayTip("\xC7\xB0\xCC\xA8");
    EXPECT_EQ(dlg_->TrayIcon()->toolTip(), QStringLiteral("vidovi(\u2068前台\u2069)"));
}

TEST_F(UiMainDlgTest, ListenTestPlaysAtOnceAndStopStops)
{
    Start("1.2.3.4", "", {"Hall"});
    Button("btn_listening_test")->click();
    EXPECT_EQ(fake_.CallsStartingWith("listen:"), (std::vector<std::string>{"listen:voice/试听.wav"}));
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
// The status line: the backend, the loudspeaker in use, the latest announcement.

// Today at the given local clock time.
std::chrono::system_clock::time_point TodayAt(int hour, int minute, int second)
{
    const time_t now = std::time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    local.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&local));
}

PullStatus Pulled(const std::string& address, std::chrono::system_clock::time_point time, int64_t code,
                  const std::string& error)
{
    PullStatus pull;
    pull.done = true;
    pull.address = address;
    pull.time = time;
    pull.code = code;
    pull.ok = code == 0 && error == "ok";
    pull.error = error;
    if (pull.ok)
        pull.lastSuccess = time;
    return pull;
}

AnnouncementRecord Announced(std::chrono::system_clock::time_point start, const std::string& outcome,
                             const std::string& origin)
{
    AnnouncementRecord r;
    r.origin = origin;
    r.codes = {"pleaseto1", "1", "0", "1", "2", "MachineNum"};
    r.start = start;
    r.durationMs = 2400;
    r.outcome = outcome;
    return r;
}

struct StatusCase {
    const char* what;
    const char* bgip;
    PullStatus pull;
    std::string device;
    std::optional<AnnouncementRecord> last;
    QString expected;
};

TEST_F(UiMainDlgTest, StatusLineSaysWhatTheBackendThePlayerAndTheLastAnnouncementDid)
{
    const auto pulledAt = TodayAt(10, 32, 5);
    const auto playedAt = TodayAt(10, 31, 40);
    const std::vector<StatusCase> cases = {
        {"no address set", "", {}, "", std::nullopt, QStringLiteral("后台地址未设置 · 扬声器 默认 · 暂无播报")},
        {"first pull not ended yet", "10.0.0.7", {}, "", std::nullopt,
         QStringLiteral("后台 10.0.0.7:6005 正在获取配置… · 扬声器 默认 · 暂无播报")},
        {"pull refused: its error text", "10.0.0.7",
         Pulled("10.0.0.7", pulledAt, 7, "cannot connect to 10.0.0.7:6005: Connection refused"), "Hall",
         std::nullopt,
         QStringLiteral("后台 10.0.0.7:6005 无法连接: cannot connect to 10.0.0.7:6005: Connection refused · "
                        "扬声器 Hall · 暂无播报")},
        {"backend answered without a configuration", "10.0.0.7",
         Pulled("10.0.0.7", pulledAt, 0, "ChargeHttpConfigResponse fail!"), "Hall", std::nullopt,
         QStringLiteral("后台 10.0.0.7:6005 配置获取失败: ChargeHttpConfigResponse fail! · 扬声器 Hall · 暂无播报")},
        {"pull succeeded: its time; a call played", "10.0.0.7", Pulled("10.0.0.7", pulledAt, 0, "ok"), "Hall",
         Announced(playedAt, "played", "tcp 127.0.0.1:40000 action 4002"),
         QStringLiteral("后台 10.0.0.7:6005 已连接 10:32:05 · 扬声器 Hall · "
                        "最近播报 10:31:40 已播放 (tcp 127.0.0.1:40000 action 4002)")},
        {"the address pulled last, a clip missing", "10.0.0.7", Pulled("10.0.0.9", pulledAt, 0, "ok"), "",
         Announced(playedAt, "clip missing", "timed"),
         QStringLiteral("后台 10.0.0.9:6005 已连接 10:32:05 · 扬声器 默认 · 最近播报 10:31:40 缺少音频 (timed)")},
        {"an announcement cut short, without origin", "10.0.0.7", Pulled("10.0.0.7", pulledAt, 0, "ok"), "Hall",
         Announced(playedAt, "stopped", ""),
         QStringLiteral("后台 10.0.0.7:6005 已连接 10:32:05 · 扬声器 Hall · 最近播报 10:31:40 已停止")},
        {"no loudspeaker could be opened", "10.0.0.7", Pulled("10.0.0.7", pulledAt, 0, "ok"), "",
         Announced(playedAt, "no loudspeaker", "timed"),
         QStringLiteral("后台 10.0.0.7:6005 已连接 10:32:05 · 扬声器 默认 · 最近播报 10:31:40 无法打开扬声器 (timed)")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake_.status.pull = c.pull;
        fake_.status.device.name = c.device;
        fake_.status.lastAnnouncement = c.last;
        Start(c.bgip, "Hall", {"Hall"});
        dlg_->show();
        EXPECT_EQ(StatusText().toStdString(), c.expected.toStdString());
        EXPECT_EQ(dlg_->StatusLineText(), c.expected);
        dlg_.reset();
    }
}

// The loudspeaker's fact: none, with the device's reason, while no device opens (the player
// tries again every minute; the first success clears it), and the chosen one when it is
// absent (a saved USB loudspeaker switched off: the default device stands in).
struct SpeakerCase {
    const char* what;
    std::string inUse, chosen;
    bool present, failed;
    std::string error;
    QString fact;
};

TEST_F(UiMainDlgTest, StatusLineSaysWhenNoLoudspeakerOpensOrTheChosenOneIsAbsent)
{
    const std::vector<SpeakerCase> cases = {
        {"the chosen one plays", "Hall", "Hall", true, false, "", QStringLiteral("扬声器 Hall")},
        {"no device opens", "", "", true, true, "no audio system: no-such-driver not available",
         QStringLiteral("无扬声器: no audio system: no-such-driver not available")},
        {"the saved one is absent", "", "Attic", false, false, "", QStringLiteral("扬声器 默认 (Attic 未连接)")},
        {"absent and none opens", "", "Attic", false, true, "cannot open output device (default): gone",
         QStringLiteral("无扬声器: cannot open output device (default): gone (Attic 未连接)")},
    };
    fake_.status.pull = Pulled("10.0.0.7", TodayAt(9, 0, 0), 0, "ok");
    for (const SpeakerCase& c : cases) {
        SCOPED_TRACE(c.what);
        fake_.status.device.name = c.inUse;
        fake_.status.device.chosen = c.chosen;
        fake_.status.device.chosenPresent = c.present;
        fake_.status.device.openFailed = c.failed;
        fake_.status.device.openError = c.error;
        Start("10.0.0.7", "Hall", {"Hall"});
        dlg_->show();
        EXPECT_EQ(StatusText().toStdString(),
                  (QStringLiteral("后台 10.0.0.7:6005 已连接 09:00:00 · ") + c.fact + QStringLiteral(" · 暂无播报"))
                      .toStdString());
        dlg_.reset();
    }
    // Shown while it fails; the first open that succeeds clears it there too.
    fake_.status.device.name = "";
    fake_.status.device.chosen = "";
    fake_.status.device.chosenPresent = true;
    fake_.status.device.openFailed = true;
    fake_.status.device.openError = "no audio system";
    Start("10.0.0.7", "Hall", {"Hall"});
    dlg_->show();
    ASSERT_TRUE(StatusText().contains(QStringLiteral(" · 无扬声器: no audio system · "))) << StatusText().toStdString();
    fake_.status.device.openFailed = false;
    fake_.status.device.openError.clear();
    EXPECT_TRUE(WaitStatus([](const QString& text) { return text.contains(QStringLiteral(" · 扬声器 默认 · ")); }))
        << StatusText().toStdString();
}

TEST_F(UiMainDlgTest, StatusLineRowsSitUnderTheButtons)
{
    Start("10.0.0.7", "Hall", {"Hall"});
    dlg_->show();
    EXPECT_EQ(dlg_->size(), QSize(360, 295)) << "210 and the status line's rows";
    QLabel* line = StatusLabel();
    ASSERT_NE(line, nullptr);
    const QPoint okAt = Button("btn_ok")->mapTo(dlg_.get(), QPoint(0, 0));
    const QRect at = QRect(line->mapTo(dlg_.get(), QPoint(0, 0)), line->size());
    EXPECT_EQ(at, QRect(20, okAt.y() + Button("btn_ok")->height() + 10, 320, 75));
    EXPECT_LE(at.bottom(), 295 - 20) << "the body's bottom margin stays";
}

struct LongLineCase {
    const char* what;
    PullStatus pull;
    std::string device;
    std::string longPiece;  // whole in the tip
    QString shownStart;     // kept whole
    QString shownEnd;
};

TEST_F(UiMainDlgTest, StatusLineShortensOnlyTheLongPieceKeepingTheBackendsState)
{
    const std::string longError = "no answer " + std::string(300, 'e') + " end";
    const std::string longDevice = "Speaker " + std::string(200, 'd') + " USB";
    const std::vector<LongLineCase> cases = {
        {"a long error text", Pulled("10.0.0.7", TodayAt(9, 0, 0), 28, longError), "", longError,
         QStringLiteral("后台 10.0.0.7:6005 无法连接: "), QStringLiteral("暂无播报")},
        {"a long loudspeaker name", Pulled("10.0.0.7", TodayAt(9, 0, 0), 0, "ok"), longDevice, longDevice,
         QStringLiteral("后台 10.0.0.7:6005 已连接 09:00:00"), QStringLiteral("暂无播报")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake_.status.pull = c.pull;
        fake_.status.device.name = c.device;
        Start("10.0.0.7", "Hall", {"Hall"});
        dlg_->show();
        QLabel* line = StatusLabel();
        ASSERT_NE(line, nullptr);
        const QString shown = line->text();
        // The whole text in the tip; the line shows its start and its end within its room.
        EXPECT_TRUE(StatusText().contains(QString::fromStdString(c.longPiece)));
        EXPECT_TRUE(FitsTheLine(shown)) << shown.toStdString();
        EXPECT_TRUE(shown.startsWith(c.shownStart)) << shown.toStdString();
        EXPECT_TRUE(shown.endsWith(c.shownEnd)) << shown.toStdString();
        EXPECT_EQ(shown.count(QChar(0x2026)), 1) << shown.toStdString();
        dlg_.reset();
    }
}

// What a terminal's status line holds at a site: every fact shows whole, each on a row of
// its own (the listen test on the loudspeaker's), a long one wrapped at a word boundary.
struct RowsCase {
    const char* what;
    PullStatus pull;
    std::string device;
    std::optional<AnnouncementRecord> last;
    QString rows;  // as the line shows them, one fact a row
};

TEST_F(UiMainDlgTest, StatusLineShowsEveryFactWholeOnItsOwnRow)
{
    const auto pulledAt = TodayAt(10, 32, 5);
    const auto playedAt = TodayAt(10, 31, 40);
    const std::vector<RowsCase> cases = {
        {"backend refused, a call whose clips are missing",
         Pulled("127.0.0.1", pulledAt, 7, "cannot connect to 127.0.0.1:6005: Connection refused"), "",
         Announced(playedAt, "clip missing", "tcp 127.0.0.1:40000 action 4002"),
         QStringLiteral("后台 127.0.0.1:6005 无法连接: cannot connect to 127.0.0.1:6005: Connection refused\n"
                        "扬声器 默认\n"
                        "最近播报 10:31:40 缺少音频 (tcp 127.0.0.1:40000 action 4002)")},
        {"no answer from a backend at a long address, a USB loudspeaker",
         Pulled("192.168.100.200", pulledAt, 28, "cannot connect to 192.168.100.200:6005: no answer within 3 s"),
         "USB Audio Device Analog Stereo", Announced(playedAt, "played", "http 192.168.100.200:54321 action 4005"),
         QStringLiteral("后台 192.168.100.200:6005 无法连接: cannot connect to 192.168.100.200:6005: no answer "
                        "within 3 s\n"
                        "扬声器 USB Audio Device Analog Stereo\n"
                        "最近播报 10:31:40 已播放 (http 192.168.100.200:54321 action 4005)")},
        {"backend reached, the desktop's loudspeaker, a timed announcement",
         Pulled("192.168.100.200", pulledAt, 0, "ok"), "Built-in Audio Analog Stereo",
         Announced(playedAt, "stopped", "timetable timed 08:30"),
         QStringLiteral("后台 192.168.100.200:6005 已连接 10:32:05\n"
                        "扬声器 Built-in Audio Analog Stereo\n"
                        "最近播报 10:31:40 已停止 (timetable timed 08:30)")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake_.status.pull = c.pull;
        fake_.status.device.name = c.device;
        fake_.status.lastAnnouncement = c.last;
        Start("10.0.0.7", "Hall", {"Hall"});
        dlg_->show();
        const QString shown = StatusLabel()->text();
        EXPECT_EQ(shown.toStdString(), c.rows.toStdString());
        EXPECT_TRUE(FitsTheLine(shown)) << shown.toStdString();
        EXPECT_EQ(dlg_->StatusLineShownText(), shown);
        // The whole text stays one line of facts.
        QString whole = c.rows;
        EXPECT_EQ(StatusText().toStdString(), whole.replace(QLatin1Char('\n'), QStringLiteral(" · ")).toStdString());
        dlg_.reset();
    }
}

// More than the rows hold: the widest piece that may go gives way at its end, whole words
// first ("…" where it was cut), and nothing else changes.
struct GiveWayCase {
    const char* what;
    PullStatus pull;
    std::string device;
    std::optional<AnnouncementRecord> last;
    QString cutFact;  // whole, as the tip has it
    int cutFrom;      // where its part that may go begins
};

TEST_F(UiMainDlgTest, StatusLineGivesWayAtAWordEndOfTheWidestFactOnly)
{
    std::string words;
    for (int i = 0; i < 40; ++i)
        words += (i ? " " : "") + std::string("word") + std::to_string(i);
    const auto at = TodayAt(10, 32, 5);
    const QString backend = QStringLiteral("后台 10.0.0.7:6005 无法连接: ");
    const QString reached = QStringLiteral("后台 10.0.0.7:6005 已连接 10:32:05");
    const QString announced = QStringLiteral("最近播报 10:32:05 已播放");
    const std::vector<GiveWayCase> cases = {
        {"a long error", Pulled("10.0.0.7", at, 7, words), "Hall", Announced(at, "played", "timed"),
         backend + QString::fromStdString(words), static_cast<int>(backend.size())},
        {"a long device name", Pulled("10.0.0.7", at, 0, "ok"), words, Announced(at, "played", "timed"),
         QStringLiteral("扬声器 ") + QString::fromStdString(words), 4},
        {"a long origin", Pulled("10.0.0.7", at, 0, "ok"), "Hall", Announced(at, "played", words),
         announced + QStringLiteral(" (") + QString::fromStdString(words) + QLatin1Char(')'),
         static_cast<int>(announced.size())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake_.status.pull = c.pull;
        fake_.status.device.name = c.device;
        fake_.status.lastAnnouncement = c.last;
        Start("10.0.0.7", "Hall", {"Hall"});
        dlg_->show();
        const QString shown = StatusLabel()->text();
        EXPECT_TRUE(FitsTheLine(shown)) << shown.toStdString();
        EXPECT_TRUE(StatusText().contains(c.cutFact));
        ASSERT_EQ(shown.count(QChar(0x2026)), 1) << shown.toStdString();
        const QStringList rows = shown.split(QLatin1Char('\n'));
        ASSERT_EQ(rows.size(), 3) << shown.toStdString();
        for (const QString& row : rows) {
            if (!row.endsWith(QChar(0x2026))) {
                EXPECT_TRUE(StatusText().contains(row)) << "other facts whole: " << row.toStdString();
                continue;
            }
            const QString kept = row.chopped(1);
            EXPECT_TRUE(c.cutFact.startsWith(kept)) << row.toStdString();
            EXPECT_GT(kept.size(), c.cutFrom) << "some of the long piece stays: " << row.toStdString();
            EXPECT_EQ(c.cutFact.at(kept.size()), QLatin1Char(' ')) << "cut at a word's end: " << row.toStdString();
        }
        dlg_.reset();
    }
}

// The listen test says on the status line, on the loudspeaker's row, what it did: playing
// (then played, once the player is silent), the clip missing, or the player's reason; the
// news goes when the window is put away.
struct ListenCase {
    const char* what;
    DlgServices::PlayStart start;
    const char* error;
    QString right;  // right after the press
    QString later;  // once the player is silent
};

TEST_F(UiMainDlgTest, ListenTestSaysWhatItDid)
{
    using Start_ = DlgServices::PlayStart;
    const std::vector<ListenCase> cases = {
        {"the clip plays", Start_::Playing, "", QStringLiteral("试听 正在播放"), QStringLiteral("试听 已播放")},
        {"the clip is missing", Start_::Missing, "cannot open file: No such file or directory",
         QStringLiteral("试听 缺少音频 voice/试听.wav"), QStringLiteral("试听 缺少音频 voice/试听.wav")},
        {"the clip does not decode", Start_::Failed, "cannot decode: empty file",
         QStringLiteral("试听 无法播放: cannot decode: empty file"),
         QStringLiteral("试听 无法播放: cannot decode: empty file")},
    };
    fake_.status.pull = Pulled("10.0.0.7", TodayAt(9, 0, 0), 0, "ok");
    fake_.status.device.name = "Hall";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake_.playStart = c.start;
        fake_.playError = c.error;
        fake_.playing = c.start == Start_::Playing;
        Start("10.0.0.7", "Hall", {"Hall"});
        dlg_->show();
        ASSERT_EQ(StatusText(), QStringLiteral("后台 10.0.0.7:6005 已连接 09:00:00 · 扬声器 Hall · 暂无播报"));

        Button("btn_listening_test")->click();
        const QString line = QStringLiteral("后台 10.0.0.7:6005 已连接 09:00:00 · 扬声器 Hall · %1 · 暂无播报");
        EXPECT_EQ(StatusText().toStdString(), line.arg(c.right).toStdString()) << "at once, without waiting";
        EXPECT_EQ(StatusLabel()->text().toStdString(),
                  (QStringLiteral("后台 10.0.0.7:6005 已连接 09:00:00\n扬声器 Hall · ") + c.right +
                   QStringLiteral("\n暂无播报"))
                      .toStdString());

        fake_.playing = false;  // the clip has ended
        EXPECT_TRUE(WaitStatus([&](const QString& text) { return text == line.arg(c.later); }))
            << StatusText().toStdString();

        // Put away and shown again: the line is back to the loudspeaker alone.
        Button("btn_close")->click();
        emit dlg_->TrayIcon()->activated(QSystemTrayIcon::Trigger);
        ASSERT_TRUE(dlg_->isVisible());
        EXPECT_EQ(StatusText(), QStringLiteral("后台 10.0.0.7:6005 已连接 09:00:00 · 扬声器 Hall · 暂无播报"));
        EXPECT_EQ(fake_.CallsStartingWith("listen:"), (std::vector<std::string>{"listen:voice/试听.wav"}));
        fake_.calls.clear();
        dlg_.reset();
    }
}

// Apply shows the queued pull, then its outcome, in the status line and never in a box; OK
// still hides the window at once.
TEST_F(UiMainDlgTest, ApplyShowsTheQueuedPullThenItsOutcomeWithoutABox)
{
    fake_.status.pull = Pulled("10.0.0.7", TodayAt(9, 0, 0), 7, "Connection refused");
    Start("10.0.0.7", "Hall", {"Hall"});
    dlg_->show();
    ASSERT_TRUE(StatusText().startsWith(QStringLiteral("后台 10.0.0.7:6005 无法连接: Connection refused")))
        << StatusText().toStdString();

    std::vector<QString> boxes;
    QTimer watcher;
    watcher.setInterval(20);
    QObject::connect(&watcher, &QTimer::timeout, [&]() {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
                boxes.push_back(box->text());
                box->accept();
            }
    });
    watcher.start();

    // A new address: queued at once.
    TypeLastDigit('8');
    Button("btn_apply")->click();
    ASSERT_EQ(fake_.CallsStartingWith("pull:"), (std::vector<std::string>{"pull:10.0.0.8"}));
    EXPECT_TRUE(StatusText().startsWith(QStringLiteral("后台 10.0.0.8:6005 正在获取配置…"))) << StatusText().toStdString();

    // The old address's failing pull ends once more meanwhile: still waiting for the new one.
    fake_.status.pull = Pulled("10.0.0.7", std::chrono::system_clock::now(), 7, "Connection refused");
    QTest::qWait(CMainDlg::kStatusRefreshMs * 3);
    EXPECT_TRUE(StatusText().startsWith(QStringLiteral("后台 10.0.0.8:6005 正在获取配置…"))) << StatusText().toStdString();

    // The new address's pull succeeds: the line says so by itself, with the pull's time.
    const auto pulledAt = std::chrono::system_clock::now();
    fake_.status.pull = Pulled("10.0.0.8", pulledAt, 0, "ok");
    const time_t t = std::chrono::system_clock::to_time_t(pulledAt);
    struct tm local {};
    localtime_r(&t, &local);
    char clock[16];
    std::strftime(clock, sizeof(clock), "%H:%M:%S", &local);
    const QString reached = QStringLiteral("后台 10.0.0.8:6005 已连接 ") + QString::fromLatin1(clock);
    EXPECT_TRUE(WaitStatus([&](const QString& text) { return text.startsWith(reached); })) << StatusText().toStdString();

    // Another address whose pull fails: queued, then the failure's error text.
    TypeLastDigit('9');
    Button("btn_apply")->click();
    EXPECT_TRUE(StatusText().startsWith(QStringLiteral("后台 10.0.0.9:6005 正在获取配置…"))) << StatusText().toStdString();
    fake_.status.pull = Pulled("10.0.0.9", std::chrono::system_clock::now(), 28, "no answer within 3 s");
    EXPECT_TRUE(WaitStatus([](const QString& text) {
        return text.startsWith(QStringLiteral("后台 10.0.0.9:6005 无法连接: no answer within 3 s"));
    })) << StatusText().toStdString();

    // OK with a new address hides the window at once; the line shows the queued pull.
    TypeLastDigit('6');
    Button("btn_ok")->click();
    EXPECT_FALSE(dlg_->isVisible());
    EXPECT_TRUE(StatusText().startsWith(QStringLiteral("后台 10.0.0.6:6005 正在获取配置…"))) << StatusText().toStdString();

    QTest::qWait(100);
    EXPECT_TRUE(boxes.empty()) << boxes.front().toStdString();
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(UiMainDlgTest, StatusLineRefreshesOnlyWhileTheWindowIsShown)
{
    fake_.status.pull = Pulled("10.0.0.7", TodayAt(9, 0, 0), 7, "Connection refused");
    Start("10.0.0.7", "Hall", {"Hall"});  // configured: in the tray
    ASSERT_FALSE(dlg_->isVisible());
    const int hiddenReads = fake_.statusReads;
    QTest::qWait(CMainDlg::kStatusRefreshMs * 3);
    EXPECT_EQ(fake_.statusReads, hiddenReads) << "a window in the tray reads nothing";

    // Shown: up to date at once, and again every refresh.
    fake_.status.pull = Pulled("10.0.0.7", TodayAt(9, 0, 30), 0, "ok");
    emit dlg_->TrayIcon()->activated(QSystemTrayIcon::Trigger);
    ASSERT_TRUE(dlg_->isVisible());
    EXPECT_TRUE(StatusText().startsWith(QStringLiteral("后台 10.0.0.7:6005 已连接 09:00:30"))) << StatusText().toStdString();
    const int shownReads = fake_.statusReads;
    QTest::qWait(CMainDlg::kStatusRefreshMs * 3);
    EXPECT_GE(fake_.statusReads, shownReads + 1);

    Button("btn_close")->click();
    ASSERT_FALSE(dlg_->isVisible());
    QCoreApplication::processEvents();
    const int closedReads = fake_.statusReads;
    QTest::qWait(CMainDlg::kStatusRefreshMs * 3);
    EXPECT_EQ(fake_.statusReads, closedReads) << "hidden again: the refresh stops";
}

// Qt's own texts in Chinese, as the window's: a message box's standard buttons.
TEST_F(UiMainDlgTest, QtsTranslationGivesChineseStandardButtons)
{
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    if (!QFileInfo::exists(folder + QStringLiteral("/qtbase_zh_CN.qm")))
        GTEST_SKIP() << "qtbase_zh_CN.qm is not installed in " << folder.toStdString();
    QTranslator translator;
    ASSERT_TRUE(InstallQtTranslation(translator));
    {
        QMessageBox box(QMessageBox::Question, QStringLiteral("vidovi"), QStringLiteral("?"),
                        QMessageBox::Ok | QMessageBox::Cancel);
        EXPECT_EQ(box.button(QMessageBox::Ok)->text(), QStringLiteral("确定"));
        EXPECT_EQ(box.button(QMessageBox::Cancel)->text(), QStringLiteral("取消"));
    }
    QCoreApplication::removeTranslator(&translator);
    QMessageBox box(QMessageBox::Question, QStringLiteral("vidovi"), QStringLiteral("?"), QMessageBox::Ok);
    EXPECT_EQ(box.button(QMessageBox::Ok)->text(), QStringLiteral("OK")) << "untranslated without it";
}

// ---------------------------------------------------------------------------------------
// Tray tip and display name.

TEST_F(UiMainDlgTest, TrayTipCarriesTheLatestNameWithinTheTrayLimit)
{
    Start("1.2.3.4", "", {"Hall"});
    QSystemTrayIcon* tray = dlg_->TrayIcon();
    EXPECT_EQ(tray->toolTip(), QStringLiteral("vidovi"));
    // The name isolated for direction (U+2068 ... U+2069): it comes from the backend.
    dlg_->UpdateTrayTip("A");
    EXPECT_EQ(tray->toolTip(), QStringLiteral("vidovi(\u2068A\u2069)"));
    dlg_->UpdateTrayTip("B");
    EXPECT_EQ(tray->toolTip(), QStringLiteral("vidovi(\u2068B\u2069)"));

    const std::string longName(150, 'n');
    dlg_->UpdateTrayTip(longName);
    EXPECT_EQ(tray->toolTip().size(), CMainDlg::kTrayTipLimit);
    EXPECT_EQ(tray->toolTip(), (QStringLiteral("vidovi(\u2068") + QString::fromStdString(longName)).left(127));

    // A character outside the basic plane is never cut in half.
    const std::string emoji = "\xF0\x9F\x94\x8A";  // U+1F50A, two UTF-16 units
    std::string name(118, 'x');
    name += emoji;
    dlg_->UpdateTrayTip(name);
    EXPECT_EQ(tray->toolTip().size(), 126);
    EXPECT_FALSE(tray->toolTip().back().isHighSurrogate());

    dlg_->ShowName("Front desk");
    EXPECT_EQ(Find<QLabel>("txt_name")->text(), QStringLiteral("Front desk"));
}

// The name comes from the backend: a right-to-left override in it turns only the name around,
// never the tip's own text after it (as Qt lays the tip out).
TEST_F(UiMainDlgTest, NameFromTheBackendKeepsItsDirectionToItself)
{
    Start("1.2.3.4", "", {"Hall"});
    dlg_->UpdateTrayTip("\xE2\x80\xAE" "evil.exe");  // U+202E, then "evil.exe"
    const QString tip = dlg_->TrayIcon()->toolTip();
    ASSERT_TRUE(tip.startsWith(QStringLiteral("vidovi("))) << tip.toStdString();
    ASSERT_TRUE(tip.endsWith(QLatin1Char(')'))) << tip.toStdString();
    QTextLayout layout(tip, QApplication::font());
    layout.beginLayout();
    QTextLine line = layout.createLine();
    layout.endLayout();
    // What stands at the left and right ends of the painted line: the tip's own text.
    EXPECT_EQ(line.xToCursor(1, QTextLine::CursorOnCharacter), 0) << "\"vidovi(\" first";
    EXPECT_EQ(line.xToCursor(line.naturalTextWidth() - 1, QTextLine::CursorOnCharacter), tip.size() - 1)
        << "\")\" last";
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
    EXPECT_EQ(dlg_->size(), QSize(360, 295));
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
