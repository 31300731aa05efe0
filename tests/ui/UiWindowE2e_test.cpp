// The program with its window and tray on a real X server (Xvfb) with a real tray host
// (trayer), driven by xdotool: it starts shown without an address, left clicks on the tray
// icon hide and show it, the tray menu's "退出" ends it with exit code 1. Without a tray host
// the window stays reachable: shown at start, minimised by its close button, brought back by
// a second launch. The window's status line follows the backend (the project's simulator, or
// nothing on its port), read from the window through the control socket. Screenshots of the
// window are kept in the build folder (ui-e2e/): every fact of the status line shows whole,
// the loudspeaker field shows the one device there is, the listen test says what it did, and
// a window that closing left on screen (no window manager) is painted anew.
// Skipped when the X tools are missing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>  // a value in a failure message

#include "TerminalTools.h"
#include "TestSupport.h"
#include "shell/instance/ControlSocket.h"
#include "shell/instance/SingleInstance.h"
#include "shell/text/JsonUtil.h"
#include "ui/WindowApp.h"

using namespace std::chrono_literals;
using vztest::Child;
using vztest::TempDir;

namespace {

std::string FindTool(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

// A port held in the listening state, as another program would hold it.
class PortHolder {
public:
    PortHolder()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd_, 1) != 0)
            return;
        socklen_t len = sizeof(addr);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~PortHolder()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

struct WindowInfo {
    std::string id;
    std::string name;
    int x = 0, y = 0, width = 0, height = 0;
};

class UiWindowE2eTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* tool : {"Xvfb", "trayer", "xdotool", "xdpyinfo", "xwininfo", "xprop", "import", "convert"}) {
            tools_[tool] = FindTool(tool);
            if (tools_[tool].empty()) {
                GTEST_SKIP() << tool << " is not installed";
            }
        }
        ::chmod(runtime_.path().c_str(), 0700);
        artifacts_ = std::string(VZ_BUILD_DIR) + "/ui-e2e/";
        ::mkdir(artifacts_.c_str(), 0755);
        ASSERT_TRUE(StartXvfb());
        if (startTrayer_) {
            ASSERT_TRUE(StartTrayer());
        }
    }

    void TearDown() override
    {
        program_.reset();
        backend_.reset();
        for (auto* child : {&trayer_, &xvfb_}) {
            if (*child) {
                (*child)->Signal(SIGTERM);
                (*child)->Wait(5s);
                child->reset();
            }
        }
    }

    // A display number nobody uses; the X server's lock file decides races.
    bool StartXvfb()
    {
        for (int n = 87; n < 127; ++n) {
            const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
            const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
            if (vztest::FileExists(lock) || vztest::FileExists(socket))
                continue;
            display_ = ":" + std::to_string(n);
            // -noreset: by default the server starts over when its last client leaves (the
            // readiness probe), and a client connecting meanwhile is refused.
            xvfb_ = std::make_unique<Child>(std::vector<std::string>{tools_["Xvfb"], display_, "-screen", "0",
                                                                     "800x600x24", "-nolisten", "tcp", "-noreset"});
            // Another test may have started a server on the same number a moment earlier:
            // the display is ours only when its lock file names our server.
            const auto ours = [&]() {
                std::ifstream in(lock);
                long pid = 0;
                return static_cast<bool>(in >> pid) && pid == xvfb_->pid();
            };
            const bool up = vztest::WaitFor(
                [&]() {
                    if (!xvfb_->Running())
                        return true;
                    int code = -1;
                    Run({tools_["xdpyinfo"]}, &code);
                    return code == 0;
                },
                20s);
            if (up && xvfb_->Running() && ours())
                return true;
            xvfb_.reset();
        }
        return false;
    }

    // The tray host, started and waited for until its panel shows: the program then finds
    // the tray at once instead of racing the host for it.
    ::testing::AssertionResult StartTrayer()
    {
        trayer_ = std::make_unique<Child>(
            std::vector<std::string>{tools_["trayer"], "--edge", "top", "--align", "right", "--widthtype", "request",
                                     "--height", "32", "--SetDockType", "true"},
            DisplayEnv());
        if (vztest::WaitFor(
                [&]() { return !trayer_->Running() || !Xdotool({"search", "--onlyvisible", "--classname", "panel"}).empty(); },
                20s) &&
            trayer_->Running())
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "trayer on " << display_ << (trayer_->Running() ? " runs" : " ended")
                                             << "; its output: " << trayer_->Stdout() << trayer_->Stderr();
    }

    std::vector<std::string> DisplayEnv() const
    {
        return {"DISPLAY=" + display_, "XDG_RUNTIME_DIR=" + runtime_.path()};
    }

    // Runs a tool on the test display; its standard output.
    std::string Run(const std::vector<std::string>& argv, int* code = nullptr)
    {
        Child child(argv, DisplayEnv());
        const int rc = child.Wait(20s);
        if (code)
            *code = rc;
        return child.Stdout();
    }
    std::string Xdotool(const std::vector<std::string>& args, int* code = nullptr)
    {
        std::vector<std::string> argv{tools_["xdotool"]};
        argv.insert(argv.end(), args.begin(), args.end());
        return Run(argv, code);
    }

    // The program's command line and environment on the test display, with a lock of its own.
    std::vector<std::string> ProgramArgs(uint16_t tcpPort = 0, uint16_t httpPort = 0) const
    {
        return {vztest::BuildPath("VuDazurUzorav"), "--home", home_.path(), "--tcp-port",
                std::to_string(tcpPort ? tcpPort : vztest::FreePort()), "--http-port",
                std::to_string(httpPort ? httpPort : vztest::FreePort()), "--backend-port",
                std::to_string(backendPort_), "--lock-dir", runtime_.path()};
    }
    std::vector<std::string> ProgramEnv() const
    {
        std::vector<std::string> env = DisplayEnv();
        env.push_back("QT_QPA_PLATFORM=xcb");
        env.push_back("SDL_AUDIODRIVER=dummy");
        return env;
    }

    void StartProgram(const std::string& settings, uint16_t tcpPort = 0, uint16_t httpPort = 0)
    {
        if (!settings.empty())
            vztest::WriteFile(home_ / "Vudazuruzorav.ini", settings);
        program_ = std::make_unique<Child>(ProgramArgs(tcpPort, httpPort), ProgramEnv());
    }

    bool LogHas(const std::string& text) const
    {
        for (const auto& line : vztest::ReadLogLines(home_ / "qmVoiceSrv.log"))
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

    std::vector<WindowInfo> ProgramWindows(bool onlyVisible)
    {
        std::vector<std::string> args{"search"};
        if (onlyVisible)
            args.push_back("--onlyvisible");
        args.insert(args.end(), {"--classname", "VuDazurUzorav"});
        std::stringstream ids(Xdotool(args));
        std::vector<WindowInfo> windows;
        std::string id;
        while (ids >> id) {
            WindowInfo w;
            w.id = id;
            std::stringstream shell(Xdotool({"getwindowgeometry", "--shell", id}));
            std::string line;
            while (std::getline(shell, line)) {
                const auto eq = line.find('=');
                if (eq == std::string::npos)
                    continue;
                const std::string key = line.substr(0, eq);
                const int value = std::atoi(line.c_str() + eq + 1);
                if (key == "X")
                    w.x = value;
                else if (key == "Y")
                    w.y = value;
                else if (key == "WIDTH")
                    w.width = value;
                else if (key == "HEIGHT")
                    w.height = value;
            }
            w.name = Xdotool({"getwindowname", id});
            while (!w.name.empty() && w.name.back() == '\n')
                w.name.pop_back();
            windows.push_back(w);
        }
        return windows;
    }

    int VisibleWindowsNamed(const std::string& name)
    {
        int count = 0;
        for (const auto& w : ProgramWindows(true))
            if (w.name == name)
                ++count;
        return count;
    }

    // The main window when it is shown.
    bool FindMainWindow(WindowInfo& out)
    {
        for (const auto& w : ProgramWindows(true))
            if (w.name == "语音端") {
                out = w;
                return true;
            }
        return false;
    }
    bool MainWindowShown()
    {
        WindowInfo w;
        return FindMainWindow(w);
    }
    // The tray icon: the program's small window docked in trayer's panel at the top right.
    bool FindTrayIcon(WindowInfo& out)
    {
        for (const auto& w : ProgramWindows(true))
            if (w.name != "语音端" && w.width > 4 && w.width <= 48 && w.height <= 48 && w.y < 32 && w.x > 600) {
                out = w;
                return true;
            }
        return false;
    }
    // Docked: the icon's window sits inside the tray host's, not on the root window.
    bool Docked(const WindowInfo& icon)
    {
        std::stringstream info(Run({tools_["xwininfo"], "-tree", "-id", icon.id}));
        std::string line, root, parent;
        while (std::getline(info, line)) {
            std::stringstream words(line);
            std::string first, second, third, id;
            words >> first >> second >> third >> id;
            if (first == "Root" && second == "window")
                root = id;
            else if (first == "Parent" && second == "window")
                parent = id;
        }
        return !parent.empty() && parent != root;
    }
    bool FindDockedTrayIcon(WindowInfo& out) { return FindTrayIcon(out) && Docked(out); }
    // Waits for the program's icon to dock in the tray; a failure says what the display
    // shows and what the program wrote.
    ::testing::AssertionResult WaitDockedTrayIcon(WindowInfo& out)
    {
        if (vztest::WaitFor([&]() { return FindDockedTrayIcon(out); }, 30s))
            return ::testing::AssertionSuccess();
        auto failure = ::testing::AssertionFailure()
                       << "no tray icon docked; tray host "
                       << (trayer_ && trayer_->Running() ? "running" : "not running") << "; program windows:";
        for (const auto& w : ProgramWindows(false))
            failure << " [" << w.id << " \"" << w.name << "\" " << w.width << "x" << w.height << "+" << w.x << "+" << w.y
                    << "]";
        return failure << "\n" << program_->Stderr();
    }
    bool FindTrayMenu(const WindowInfo& icon, WindowInfo& out)
    {
        for (const auto& w : ProgramWindows(true))
            if (w.name != "语音端" && w.id != icon.id && w.width > 40) {
                out = w;
                return true;
            }
        return false;
    }
    // The state the window asks for in its WM_HINTS: "Normal" (also without a state hint) or
    // "Iconic" (minimised). Xvfb runs no window manager, so a minimised window stays mapped
    // and only says so here.
    std::string HintedState(const WindowInfo& w)
    {
        std::stringstream hints(Run({tools_["xprop"], "-id", w.id, "WM_HINTS"}));
        std::string line;
        const std::string marker = "Initial state is ";
        while (std::getline(hints, line)) {
            const auto at = line.find(marker);
            if (at != std::string::npos) {
                std::stringstream words(line.substr(at + marker.size()));
                std::string state;
                words >> state;
                return state;
            }
        }
        return "Normal";
    }
    // The caption's close button, 45 pixels from the window's right edge.
    void ClickClose(const WindowInfo& main)
    {
        Xdotool({"mousemove", "--window", main.id, std::to_string(main.width - 45 + 14),
                 std::to_string(main.height > 40 ? 20 : main.height / 2), "click", "1"});
    }
    void Click(const WindowInfo& w, int button)
    {
        Xdotool({"mousemove", "--window", w.id, std::to_string(w.width / 2), std::to_string(w.height / 2), "click",
                 std::to_string(button)});
    }
    // The rows of pixels of a region of `png` that hold anything darker than the background,
    // counted as bands (runs of such rows): the rows of text painted there.
    int InkBands(const std::string& png, int x, int y, int width, int height)
    {
        std::stringstream pixels(Run({tools_["convert"], png, "-crop",
                                      std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) +
                                          "+" + std::to_string(y),
                                      "+repage", "-colorspace", "Gray", "-depth", "8", "txt:-"}));
        // The darkest grey of each row ("X,Y: (V)" lines).
        std::vector<int> darkest(static_cast<size_t>(height), 255);
        const std::regex pixel(R"(^([0-9]+),([0-9]+): \(([0-9]+))");
        std::string line;
        while (std::getline(pixels, line)) {
            std::smatch m;
            if (!std::regex_search(line, m, pixel))
                continue;
            const size_t row = static_cast<size_t>(std::stoi(m[2]));
            if (row < darkest.size())
                darkest[row] = std::min(darkest[row], std::stoi(m[3]));
        }
        int bands = 0;
        bool inInk = false;
        for (int value : darkest) {
            const bool ink = value < 200;
            if (ink && !inInk)
                ++bands;
            inInk = ink;
        }
        return bands;
    }
    // Clicks at a point of the window.
    void ClickAt(const WindowInfo& w, int x, int y)
    {
        Xdotool({"mousemove", "--window", w.id, std::to_string(x), std::to_string(y), "click", "1"});
    }
    // "srgb(0,152,226)" and the like.
    std::string PixelAt(const std::string& png, int x, int y)
    {
        return Run({tools_["convert"], png, "-format", "%[pixel:p{" + std::to_string(x) + "," + std::to_string(y) + "}]",
                    "info:"});
    }

    // A request to the running program over its control socket; its reply, or "" with the
    // reason in `error`.
    std::string Ask(const std::string& request, std::string* error = nullptr) const
    {
        std::string reply, why;
        const std::string path =
            ControlSocket::PathFor(SingleInstance::LockDir(runtime_.path()), SingleInstance::kInstanceId);
        if (!ControlSocket::Request(path, request, reply, why)) {
            if (error)
                *error = why;
            return "";
        }
        return reply;
    }
    // The status line's text, read from the window.
    std::string StatusLine() const { return Ask(kStatusLineRequest); }
    // What the line shows: its rows, separated by tabs.
    std::string StatusLineShown() const { return Ask(kStatusLineShownRequest); }
    // Waits until the status line satisfies `cond`; the last text read.
    bool WaitStatusLine(const std::function<bool(const std::string&)>& cond, std::chrono::milliseconds timeout,
                        std::string& last) const
    {
        return vztest::WaitFor(
            [&]() {
                last = StatusLine();
                if (cond(last))
                    return true;
                std::this_thread::sleep_for(200ms);
                return false;
            },
            timeout);
    }
    // The latest pull as the program's status report gives it.
    Json::Value LastPull() const
    {
        Json::Value status;
        if (!ParseJson(Ask(ControlSocket::kStatusRequest), status) || !status.isObject())
            return Json::Value(Json::nullValue);
        return status["backend"]["lastPull"];
    }
    // A program folder with the message key, configured for the backend at 127.0.0.1 (and
    // its TCP port on `tcpPort` when given).
    void StartConfiguredProgram(uint16_t tcpPort = 0)
    {
        vztest::WriteFile(home_ / "message.key", vztest::kTestKeyFile);
        ::chmod((home_ / "message.key").c_str(), 0600);
        StartProgram("[param]\nbgip=127.0.0.1\n", tcpPort);
    }
    // The backend simulator on the program's backend port, serving the demo's sections with
    // their timetable hours away.
    ::testing::AssertionResult StartBackend()
    {
        backend_ = std::make_unique<vztest::BackendSimulator>(backendPort_, vztest::DemoSectionsAwayFromNow());
        if (backend_->listening())
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the backend simulator did not start: " << backend_->child().Stderr();
    }
    // Shows the window as a second launch would, and waits for it.
    ::testing::AssertionResult ShowWindow(WindowInfo& main)
    {
        std::string error;
        if (!vztest::WaitFor([&]() { return Ask(ControlSocket::kShowRequest, &error) == ControlSocket::kOkReply; },
                             30s))
            return ::testing::AssertionFailure() << "no answer to show: " << error << "\n" << program_->Stderr();
        if (!vztest::WaitFor([&]() { return FindMainWindow(main); }, 10s))
            return ::testing::AssertionFailure() << "the window did not show";
        return ::testing::AssertionSuccess();
    }
    void Screenshot(const WindowInfo& main, const std::string& name)
    {
        const std::string screen = artifacts_ + "screen.png";
        Run({tools_["import"], "-window", "root", screen});
        Run({tools_["convert"], screen, "-crop",
             std::to_string(main.width) + "x" + std::to_string(main.height) + "+" + std::to_string(main.x) + "+" +
                 std::to_string(main.y),
             "+repage", artifacts_ + name});
    }

    bool startTrayer_ = true;
    uint16_t backendPort_ = vztest::FreePort();
    std::unique_ptr<vztest::BackendSimulator> backend_;
    std::map<std::string, std::string> tools_;
    TempDir runtime_;
    TempDir home_;
    std::string artifacts_;
    std::string display_;
    std::unique_ptr<Child> xvfb_;
    std::unique_ptr<Child> trayer_;
    std::unique_ptr<Child> program_;
};

TEST_F(UiWindowE2eTest, WithoutAddressShownTrayTogglesAndMenuQuits)
{
    StartProgram("");
    WindowInfo main;
    ASSERT_TRUE(vztest::WaitFor([&]() { return FindMainWindow(main); }, 30s)) << program_->Stderr();
    WindowInfo icon;
    ASSERT_TRUE(WaitDockedTrayIcon(icon));
    EXPECT_EQ(main.width, 360);
    EXPECT_EQ(main.height, 295);  // 210 and the status line's rows

    // The screenshot of the window, kept; its caption bar is the layout's blue.
    std::this_thread::sleep_for(500ms);  // let the first paint finish
    const std::string window = artifacts_ + "main-window.png";
    const std::string screen = artifacts_ + "screen.png";
    int code = -1;
    Run({tools_["import"], "-window", "root", screen}, &code);
    ASSERT_EQ(code, 0);
    Run({tools_["convert"], screen, "-crop",
         std::to_string(main.width) + "x" + std::to_string(main.height) + "+" + std::to_string(main.x) + "+" +
             std::to_string(main.y),
         "+repage", window},
        &code);
    ASSERT_EQ(code, 0);
    EXPECT_EQ(PixelAt(window, 200, 5), "srgb(0,152,226)");   // caption bar
    EXPECT_EQ(PixelAt(window, 10, 100), "srgb(255,255,255)");  // body

    // Left clicks on the tray icon hide and show the window.
    Click(icon, 1);
    EXPECT_TRUE(vztest::WaitFor([&]() { return !MainWindowShown(); }, 10s)) << "first click did not hide";
    std::this_thread::sleep_for(600ms);
    Click(icon, 1);
    EXPECT_TRUE(vztest::WaitFor([&]() { return MainWindowShown(); }, 10s)) << "second click did not show";

    // The tray menu: right click, then its only item "退出".
    Click(icon, 3);
    WindowInfo menu;
    ASSERT_TRUE(vztest::WaitFor([&]() { return FindTrayMenu(icon, menu); }, 10s)) << "no tray menu";
    Run({tools_["import"], "-window", "root", artifacts_ + "tray-menu.png"});
    Click(menu, 1);
    EXPECT_EQ(program_->Wait(60s), 1) << program_->Stderr();
}

TEST_F(UiWindowE2eTest, ConfiguredTerminalStartsInTheTrayAndQuitsOnSigterm)
{
    // An address and a single device (SDL's dummy driver lists one): the window stays hidden.
    StartProgram("[param]\nbgip=127.0.0.1\n");
    WindowInfo icon;
    ASSERT_TRUE(WaitDockedTrayIcon(icon));
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(MainWindowShown());
    Click(icon, 1);
    EXPECT_TRUE(vztest::WaitFor([&]() { return MainWindowShown(); }, 10s));

    program_->Signal(SIGTERM);
    EXPECT_EQ(program_->Wait(60s), 0) << program_->Stderr();
}

TEST_F(UiWindowE2eTest, TrayIconComesBackWhenTheTrayHostRestarts)
{
    StartProgram("[param]\nbgip=127.0.0.1\n");
    WindowInfo icon;
    ASSERT_TRUE(WaitDockedTrayIcon(icon));

    trayer_->Signal(SIGTERM);
    ASSERT_GE(trayer_->Wait(10s), 0);
    EXPECT_TRUE(vztest::WaitFor([&]() { return !FindDockedTrayIcon(icon); }, 10s)) << "still docked";
    ASSERT_TRUE(StartTrayer());
    WindowInfo again;
    ASSERT_TRUE(WaitDockedTrayIcon(again)) << "after the tray host's restart";
    Click(again, 1);
    EXPECT_TRUE(vztest::WaitFor([&]() { return MainWindowShown(); }, 10s));
    EXPECT_TRUE(program_->Running());
}

TEST_F(UiWindowE2eTest, EachServerThatCannotListenOpensAnErrorBox)
{
    // Both ports taken by another program: two error boxes "vidovi", one per server; the
    // terminal keeps running and still quits in order, boxes open or not.
    PortHolder tcp;
    PortHolder http;
    ASSERT_NE(tcp.port(), 0);
    ASSERT_NE(http.port(), 0);
    StartProgram("[param]\nbgip=127.0.0.1\n", tcp.port(), http.port());
    EXPECT_TRUE(vztest::WaitFor([&]() { return VisibleWindowsNamed("vidovi") == 2; }, 30s))
        << VisibleWindowsNamed("vidovi") << " boxes\n"
        << program_->Stderr();
    Run({tools_["import"], "-window", "root", artifacts_ + "error-boxes.png"});
    EXPECT_TRUE(program_->Running());

    program_->Signal(SIGTERM);
    EXPECT_EQ(program_->Wait(60s), 0) << program_->Stderr();
}

// ---------------------------------------------------------------------------------------
// The status line follows the backend.

const std::regex kAnnouncementTail(R"( · (暂无播报|最近播报 [0-9]{2}:[0-9]{2}:[0-9]{2} \S+.*)$)");
const std::regex kReached(R"(^后台 127\.0\.0\.1:[0-9]+ 已连接 [0-9]{2}:[0-9]{2}:[0-9]{2} · 扬声器 )");

TEST_F(UiWindowE2eTest, StatusLineShowsAFailingBackendThenOneThatComesUp)
{
    // Nothing listens on the backend port.
    StartConfiguredProgram();
    WindowInfo main;
    ASSERT_TRUE(ShowWindow(main));
    const std::string backend = "后台 127.0.0.1:" + std::to_string(backendPort_);
    std::string line;
    ASSERT_TRUE(WaitStatusLine([&](const std::string& text) { return text.rfind(backend + " 无法连接: ", 0) == 0; },
                               60s, line))
        << line << "\n"
        << program_->Stderr();
    // The failure's own error text, as the status report has it.
    const Json::Value failed = LastPull();
    ASSERT_TRUE(failed.isObject()) << failed;
    EXPECT_FALSE(failed["ok"].asBool());
    EXPECT_NE(failed["error"].asString(), "");
    EXPECT_NE(line.find(backend + " 无法连接: " + failed["error"].asString()), std::string::npos)
        << line << "\n" << failed;
    EXPECT_NE(line.find(" · 扬声器 "), std::string::npos) << line;
    EXPECT_NE(line.find(" · 暂无播报"), std::string::npos) << line;
    Screenshot(main, "status-failing.png");

    // The backend comes up: the next pull (the program keeps trying) reaches it, and the line
    // changes while the window stays open.
    ASSERT_TRUE(StartBackend());
    EXPECT_TRUE(WaitStatusLine([&](const std::string& text) { return std::regex_search(text, kReached); }, 90s, line))
        << line << "\n"
        << program_->Stderr();
    EXPECT_EQ(line.rfind(backend, 0), 0u) << line;
    EXPECT_TRUE(LastPull()["ok"].asBool()) << LastPull();
    Screenshot(main, "status-reached.png");

    program_->Signal(SIGTERM);
    EXPECT_EQ(program_->Wait(60s), 0) << program_->Stderr();
}

TEST_F(UiWindowE2eTest, StatusLineShowsAGoodBackendWithThePullsTime)
{
    ASSERT_TRUE(StartBackend());
    StartConfiguredProgram();
    WindowInfo main;
    ASSERT_TRUE(ShowWindow(main));
    std::string line;
    ASSERT_TRUE(WaitStatusLine([&](const std::string& text) { return std::regex_search(text, kReached); }, 60s, line))
        << line << "\n"
        << program_->Stderr();
    // The time shown is the pull's, in local time.
    const Json::Value pulled = LastPull();
    ASSERT_TRUE(pulled["ok"].asBool()) << pulled;
    const time_t at = static_cast<time_t>(pulled["time"].asInt64());
    struct tm local {};
    localtime_r(&at, &local);
    char clock[16];
    std::strftime(clock, sizeof(clock), "%H:%M:%S", &local);
    EXPECT_NE(line.find(std::string(" 已连接 ") + clock + " · "), std::string::npos) << line << "\n" << pulled;
    EXPECT_TRUE(std::regex_search(line, kAnnouncementTail)) << line;

    program_->Signal(SIGTERM);
    EXPECT_EQ(program_->Wait(60s), 0) << program_->Stderr();
}

// Where the window puts things (UiLook, CMainDlg): the status line's rows, the loudspeaker
// field, the listen-test button.
const int kStatusX = 20, kStatusY = 200, kStatusWidth = 320, kStatusHeight = 75;
const int kFieldX = 79, kFieldY = 110, kFieldWidth = 250, kFieldHeight = 30;
const int kListenX = 150, kListenY = 175;

// A site's worst day for the line: a backend that refuses (its error wraps onto a second
// row) and a call from a peer whose clips are missing. Every fact shows whole.
TEST_F(UiWindowE2eTest, StatusLineShowsEveryFactWhole)
{
    const uint16_t tcpPort = vztest::FreePort();
    StartConfiguredProgram(tcpPort);
    WindowInfo main;
    ASSERT_TRUE(ShowWindow(main));
    EXPECT_EQ(main.height, 295);
    const std::string backend = "后台 127.0.0.1:" + std::to_string(backendPort_);
    std::string line;
    ASSERT_TRUE(WaitStatusLine([&](const std::string& text) { return text.rfind(backend + " 无法连接: ", 0) == 0; },
                               60s, line))
        << line << "\n"
        << program_->Stderr();

    // A call from a peer; the folder has no clips, so it ends at once as "clip missing".
    Child send({vztest::BuildPath("vudazur-send"), "--home", home_.path(), "--port", std::to_string(tcpPort), "4002",
                "role=1", "seat=1012"});
    ASSERT_EQ(send.Wait(30s), 0) << send.Stderr();
    const std::regex called(R"( · 最近播报 [0-9]{2}:[0-9]{2}:[0-9]{2} 缺少音频 \(tcp 127\.0\.0\.1:[0-9]+ action 4002\)$)");
    ASSERT_TRUE(WaitStatusLine([&](const std::string& text) { return std::regex_search(text, called); }, 30s, line))
        << line << "\n"
        << program_->Stderr();

    // What the line shows is the whole text, one fact a row.
    const std::string shown = StatusLineShown();
    std::string rows = shown;
    for (size_t at = rows.find('\t'); at != std::string::npos; at = rows.find('\t', at))
        rows.replace(at, 1, " · ");
    EXPECT_EQ(rows, StatusLine()) << "shown: " << shown;
    EXPECT_EQ(std::count(shown.begin(), shown.end(), '\t'), 2) << shown;
    EXPECT_EQ(shown.find("\xE2\x80\xA6"), std::string::npos) << "nothing shortened: " << shown;

    // As painted: the backend's two rows, the loudspeaker's, and the call's one or two (its
    // origin holds two port numbers).
    std::this_thread::sleep_for(1500ms);  // the line's next refresh has painted
    Screenshot(main, "status-whole.png");
    const int bands = InkBands(artifacts_ + "status-whole.png", kStatusX, kStatusY, kStatusWidth, kStatusHeight);
    EXPECT_GE(bands, 4) << shown;
    EXPECT_LE(bands, 5) << shown;

    program_->Signal(SIGTERM);
    EXPECT_EQ(program_->Wait(60s), 0) << program_->Stderr();
}

// A first start with SDL's dummy driver, which lists one device: the loudspeaker field shows
// it, and the listen test says on the status line what it did, with its clip and without.
TEST_F(UiWindowE2eTest, FirstStartShowsTheLoudspeakerAndTheListenTestSaysWhatItDid)
{
    StartProgram("");
    WindowInfo main;
    ASSERT_TRUE(vztest::WaitFor([&]() { return FindMainWindow(main); }, 30s)) << program_->Stderr();
    std::this_thread::sleep_for(500ms);  // let the first paint finish
    Screenshot(main, "first-start.png");
    EXPECT_EQ(InkBands(artifacts_ + "first-start.png", kFieldX + 6, kFieldY + 4, kFieldWidth - 40, kFieldHeight - 8), 1)
        << "the loudspeaker field shows no device";

    // Pressed while its clip is missing.
    ClickAt(main, kListenX, kListenY);
    std::string line;
    EXPECT_TRUE(WaitStatusLine(
        [](const std::string& text) { return text.find(" · 试听 缺少音频 voice/试听.wav · ") != std::string::npos; },
        10s, line))
        << line << "\n"
        << program_->Stderr();
    std::this_thread::sleep_for(300ms);
    Screenshot(main, "listen-test-missing.png");

    // With its clip, two seconds long: playing, then played.
    ::mkdir((home_ / "voice").c_str(), 0755);
    vztest::WriteFile(home_ / "voice/试听.wav", vztest::MakeWav(3000, 2000));
    ClickAt(main, kListenX, kListenY);
    EXPECT_TRUE(WaitStatusLine(
        [](const std::string& text) { return text.find(" · 试听 正在播放 · ") != std::string::npos; }, 10s, line))
        << line << "\n"
        << program_->Stderr();
    Screenshot(main, "listen-test-playing.png");
    EXPECT_TRUE(WaitStatusLine(
        [](const std::string& text) { return text.find(" · 试听 已播放 · ") != std::string::npos; }, 20s, line))
        << line << "\n"
        << program_->Stderr();
    EXPECT_EQ(StatusLineShown().find("\xE2\x80\xA6"), std::string::npos) << StatusLineShown();

    program_->Signal(SIGTERM);
    EXPECT_EQ(program_->Wait(60s), 0) << program_->Stderr();
}

// A desktop without a notification area (stock GNOME, a bare X session): no tray host runs
// when the program starts.
class UiWindowNoTrayE2eTest : public UiWindowE2eTest {
protected:
    UiWindowNoTrayE2eTest() { startTrayer_ = false; }
};

TEST_F(UiWindowNoTrayE2eTest, WindowStaysReachableUntilATrayHostStarts)
{
    // A configured terminal, which would start in the tray: shown, since there is none.
    StartProgram("[param]\nbgip=127.0.0.1\n");
    WindowInfo main;
    ASSERT_TRUE(vztest::WaitFor([&]() { return FindMainWindow(main); }, 30s)) << program_->Stderr();
    EXPECT_EQ(HintedState(main), "Normal");
    EXPECT_TRUE(vztest::WaitFor([&]() { return LogHas("no system tray"); }, 10s));

    // Its close button minimises it instead of hiding it.
    std::this_thread::sleep_for(500ms);  // let the first paint finish
    ClickClose(main);
    EXPECT_TRUE(vztest::WaitFor([&]() { return HintedState(main) == "Iconic"; }, 10s)) << HintedState(main);
    EXPECT_TRUE(MainWindowShown()) << "minimised, not hidden";

    // A second launch by the same user brings the window back and ends quietly.
    {
        Child second(ProgramArgs(), ProgramEnv());
        EXPECT_EQ(second.Wait(30s), 0) << second.Stderr();
        EXPECT_EQ(second.Stderr().find("already running"), std::string::npos) << second.Stderr();
    }
    EXPECT_TRUE(vztest::WaitFor([&]() { return HintedState(main) == "Normal"; }, 10s)) << HintedState(main);
    EXPECT_TRUE(MainWindowShown());

    // A tray host starts: the icon docks, and from then on closing hides the window and the
    // icon brings it back.
    ASSERT_TRUE(StartTrayer());
    WindowInfo icon;
    ASSERT_TRUE(WaitDockedTrayIcon(icon));
    ASSERT_TRUE(vztest::WaitFor([&]() { return LogHas("system tray available"); }, 30s));
    ClickClose(main);
    EXPECT_TRUE(vztest::WaitFor([&]() { return !MainWindowShown(); }, 10s)) << "closing did not hide";
    std::this_thread::sleep_for(600ms);
    Click(icon, 1);
    EXPECT_TRUE(vztest::WaitFor([&]() { return MainWindowShown(); }, 10s)) << "the icon did not show it";

    program_->Signal(SIGTERM);
    EXPECT_EQ(program_->Wait(60s), 0) << program_->Stderr();
}

// A bare X session, with neither a window manager nor a tray: closing cannot minimise the
// window, which stays on screen; a window on screen goes on showing the current state, as
// read from it and as painted.
TEST_F(UiWindowNoTrayE2eTest, WindowLeftOnScreenByCloseGoesOnShowingTheState)
{
    const uint16_t tcpPort = vztest::FreePort();
    StartConfiguredProgram(tcpPort);
    WindowInfo main;
    ASSERT_TRUE(vztest::WaitFor([&]() { return FindMainWindow(main); }, 30s)) << program_->Stderr();
    std::this_thread::sleep_for(500ms);  // let the first paint finish
    ClickClose(main);
    ASSERT_TRUE(vztest::WaitFor([&]() { return HintedState(main) == "Iconic"; }, 10s)) << HintedState(main);
    ASSERT_TRUE(MainWindowShown()) << "nothing took it off the screen";
    std::string line;
    ASSERT_TRUE(WaitStatusLine(
        [](const std::string& text) { return std::regex_search(text, std::regex(" · 暂无播报$")); },
        30s, line))
        << line;
    std::this_thread::sleep_for(1500ms);  // a refresh has painted
    Screenshot(main, "bare-x-before-call.png");

    // A call from a peer (the folder has no clips: it ends at once as "clip missing").
    Child send({vztest::BuildPath("vudazur-send"), "--home", home_.path(), "--port", std::to_string(tcpPort), "4002",
                "role=1", "seat=1012"});
    ASSERT_EQ(send.Wait(30s), 0) << send.Stderr();
    const std::regex called(R"( · 最近播报 [0-9]{2}:[0-9]{2}:[0-9]{2} 缺少音频 \(tcp 127\.0\.0\.1:[0-9]+ action 4002\)$)");
    EXPECT_TRUE(WaitStatusLine([&](const std::string& text) { return std::regex_search(text, called); }, 10s, line))
        << line;
    std::this_thread::sleep_for(1500ms);
    Screenshot(main, "bare-x-after-call.png");
    const auto rows = [&](const std::string& png) {
        return Run({tools_["convert"], artifacts_ + png, "-crop",
                    std::to_string(kStatusWidth) + "x" + std::to_string(kStatusHeight) + "+" + std::to_string(kStatusX) +
                        "+" + std::to_string(kStatusY),
                    "+repage", "txt:-"});
    };
    const std::string before = rows("bare-x-before-call.png"), after = rows("bare-x-after-call.png");
    ASSERT_FALSE(before.empty());
    EXPECT_NE(before, after) << "the status line was painted anew";
    EXPECT_TRUE(MainWindowShown());

    program_->Signal(SIGTERM);
    EXPECT_EQ(program_->Wait(60s), 0) << program_->Stderr();
}

}  // namespace
