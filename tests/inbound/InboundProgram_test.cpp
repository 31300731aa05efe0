// The headless terminal end to end: requests in on TCP and HTTP, clips out of SDL's disk
// audio driver in the right order.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <map>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "InboundHome.h"
#include "TerminalTools.h"
#include "TestSupport.h"

using namespace std::chrono_literals;
using inboundtest::Connect;
using inboundtest::ReadResponseHead;
using inboundtest::ReadUntilClose;
using inboundtest::SendAll;
using vztest::BuildPath;
using vztest::Child;
using vztest::TempDir;

namespace {

// The clips of the terminal's voice folder, each a constant sample value of its own, so
// that the order of the clips can be read back from the device output.
const std::map<std::string, int16_t> kLevels = {
    {"pleaseto1", 1500}, {"attention2", 2500}, {"MachineNum", 3500}, {"xiaji", 4500}, {"tobar1", 5500},
    {"tobar2", 6500},    {"ding", 7500},       {"0", 8500},          {"1", 9500},     {"2", 10500},
    {"3", 11500},        {"5", 12500},         {"dong", 13500},
};

struct Terminal {
    TempDir home;
    TempDir runtime;
    uint16_t tcpPort = vztest::FreePort();
    uint16_t httpPort = vztest::FreePort();
    uint16_t backendPort = vztest::FreePort();
    std::unique_ptr<Child> child;

    Terminal()
    {
        ::chmod(runtime.path().c_str(), 0700);
        vztest::WriteTerminalHome(home.path(), kLevels, 60);
    }
    ~Terminal()
    {
        if (child) {
            child->Signal(SIGTERM);
            child->Wait(10s);
        }
    }
    std::string Log() const { return home / "qmVoiceSrv.log"; }
    std::string Audio() const { return home / "out.raw"; }

    // Starts the terminal and waits until both servers listen (unless one is expected to fail).
    void Start(bool waitTcp = true, bool waitHttp = true)
    {
        child = std::make_unique<Child>(
            std::vector<std::string>{BuildPath("VuDazurUzorav"), "--headless", "--home", home.path(), "--tcp-port",
                                     std::to_string(tcpPort), "--http-port", std::to_string(httpPort),
                                     "--backend-port", std::to_string(backendPort), "--lock-dir", runtime.path()},
            std::vector<std::string>{"XDG_RUNTIME_DIR=" + runtime.path(), "SDL_AUDIODRIVER=disk",
                                     "SDL_DISKAUDIOFILE=" + Audio(), "VUDAZUR_TRACE="});
        auto listening = [](uint16_t port) {
            const int fd = Connect(port);
            if (fd < 0)
                return false;
            ::close(fd);
            return true;
        };
        ASSERT_TRUE(vztest::WaitFor([&] { return HasLog("[HttpServer::_ServerThread] st!"); }, 20s))
            << child->Stderr();
        if (waitTcp) {
            ASSERT_TRUE(vztest::WaitFor([&] { return listening(tcpPort); }, 20s));
        }
        if (waitHttp) {
            ASSERT_TRUE(vztest::WaitFor([&] { return listening(httpPort); }, 20s));
        }
    }

    bool HasLog(const std::string& text) const
    {
        for (const auto& l : vztest::ReadLogLines(Log()))
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }

    // vudazur-send with this terminal's key; the exit code.
    int Send(std::vector<std::string> args, bool http = false) const
    {
        const vztest::SendRun r = vztest::RunSend(home.path(), http ? httpPort : tcpPort, args, http);
        EXPECT_EQ(r.code, 0) << r.err;
        return r.code;
    }

    // The clips heard so far, in order: runs of one constant level of at least 10 ms.
    std::vector<std::string> Heard() const
    {
        const auto runs = vztest::SampleRuns(vztest::ReadFile(Audio()));
        std::vector<std::string> heard;
        for (const auto& r : runs) {
            if (r.first == 0 || r.second < 441)
                continue;
            // The terminal's volume scales every sample alike: take the level nearest to
            // the value at full volume or at the scale of the first clip heard.
            std::string best;
            double bestErr = 1e9;
            for (const auto& kv : kLevels) {
                const double err = std::fabs(static_cast<double>(r.first) - kv.second * scale_);
                if (err < bestErr) {
                    bestErr = err;
                    best = kv.first;
                }
            }
            heard.push_back(bestErr < 300 ? best : "level" + std::to_string(r.first));
        }
        return heard;
    }
    bool WaitHeard(size_t count, std::chrono::milliseconds timeout = 15s) const
    {
        return vztest::WaitFor([&] { return Heard().size() >= count; }, timeout);
    }

    double scale_ = 1.0;
};

TEST(Program, CallsOverTcpAndHttpAreSpokenInOrder)
{
    Terminal t;
    t.Start();
    if (::testing::Test::HasFatalFailure())
        return;

    // A call over TCP, the same call over HTTP, then an attention call over HTTP, each
    // through the sender tool.
    ASSERT_EQ(t.Send({"4002", "role=1", "seat=1012"}), 0);
    ASSERT_TRUE(t.WaitHeard(5)) << ::testing::PrintToString(t.Heard());
    ASSERT_EQ(t.Send({"4002", "role=1", "seat=1012"}, true), 0);
    ASSERT_TRUE(t.WaitHeard(10)) << ::testing::PrintToString(t.Heard());
    ASSERT_EQ(t.Send({"4004", "role=2", "seat=35"}, true), 0);
    ASSERT_TRUE(t.WaitHeard(14)) << ::testing::PrintToString(t.Heard());

    // A request split into two writes, then two requests in one write.
    const std::string split = inboundtest::Envelope(inboundtest::Inner(4003, {{"voice_code", "ding"}}));
    const std::string two = inboundtest::Envelope(inboundtest::Inner(4001, {{"role", "1"}})) +
                            inboundtest::Envelope(inboundtest::Inner(4001, {{"role", "2"}}));
    const int fd = Connect(t.tcpPort);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, split.substr(0, split.size() / 2)));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(SendAll(fd, split.substr(split.size() / 2)));
    ASSERT_TRUE(t.WaitHeard(15)) << ::testing::PrintToString(t.Heard());
    ASSERT_TRUE(SendAll(fd, two));
    ::close(fd);
    ASSERT_TRUE(t.WaitHeard(17)) << ::testing::PrintToString(t.Heard());
    std::this_thread::sleep_for(300ms);

    const std::vector<std::string> expect = {"pleaseto1", "0", "1", "2", "MachineNum", "pleaseto1", "0", "1", "2",
                                             "MachineNum", "attention2", "3", "5", "xiaji", "ding", "tobar1",
                                             "tobar2"};
    EXPECT_EQ(t.Heard(), expect);
}

TEST(Program, HttpRefusalsAndPortInUse)
{
    Terminal t;
    // Another program holds the TCP port: the terminal reports it and serves HTTP anyway.
    const int holder = vztest::ListenOn(t.tcpPort);
    ASSERT_GE(holder, 0);
    t.Start(false, true);
    if (::testing::Test::HasFatalFailure()) {
        ::close(holder);
        return;
    }
    const std::string text = "服务启动失败(98):请检查端口(" + std::to_string(t.tcpPort) + ")是否被占用!!";
    EXPECT_TRUE(vztest::WaitFor([&] { return t.HasLog("[HeadlessFrontEnd::ShowError] " + text); }, 5s));
    EXPECT_TRUE(vztest::WaitFor([&] { return t.HasLog("[SocketServer::_ServerThread] start fail:98 "); }, 5s));

    {
        // GET: 405, nothing spoken.
        const int fd = Connect(t.httpPort);
        ASSERT_TRUE(SendAll(fd, "GET /anything HTTP/1.1\r\nHost: x\r\n\r\n"));
        const std::string head = ReadResponseHead(fd);
        EXPECT_EQ(head.substr(0, head.find("\r\n")), "HTTP/1.1 405 Method not allowed");
        EXPECT_NE(head.find("Content-Length: 0\r\n"), std::string::npos);
        ::close(fd);
    }
    {
        // A body the terminal cannot read: the connection closes without a reply.
        const int fd = Connect(t.httpPort);
        ASSERT_TRUE(SendAll(fd, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n{\"info\":1}\n"));
        bool clean = false;
        EXPECT_EQ(ReadUntilClose(fd, 5s, &clean), "");
        EXPECT_TRUE(clean);
        ::close(fd);
    }
    {
        // The sender tool reports the refusal; a sound request still gets through.
        Child c({BuildPath("vudazur-send"), "--http", "--port", std::to_string(t.httpPort), "--key-file",
                 t.home / "no-such.key", "4003", "voice_code=dong"});
        EXPECT_EQ(c.Wait(10s), 1);
        EXPECT_NE(c.Stderr().find("cannot use the key file"), std::string::npos) << c.Stderr();
        Child plain({BuildPath("vudazur-send"), "--http", "--port", std::to_string(t.httpPort), "--plain", "4003",
                     "voice_code=dong"});
        EXPECT_EQ(plain.Wait(10s), 1);
        EXPECT_NE(plain.Stderr().find("without an answer"), std::string::npos) << plain.Stderr();
    }
    ASSERT_EQ(t.Send({"4003", "voice_code=dong"}, true), 0);
    ASSERT_TRUE(t.WaitHeard(1));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(t.Heard(), std::vector<std::string>{"dong"});
    ::close(holder);
}

TEST(Program, ConfigurationChangedPullsFromTheBackend)
{
    if (!vztest::FileExists(BuildPath("vudazur-backend")))
        GTEST_SKIP() << "vudazur-backend is not built";
    Terminal t;
    vztest::WriteFile(t.home / "Vudazuruzorav.ini", "[param]\r\nbgip=127.0.0.1\r\n");
    vztest::WriteFile(t.home / "sections.json", R"({"voice_global":{"seatOn":0},"voice_call":[],"voice_daily":[]})");
    Child backend({BuildPath("vudazur-backend"), "--home", t.home.path(), "--port", std::to_string(t.backendPort),
                   "--sections", t.home / "sections.json"});
    ASSERT_TRUE(vztest::WaitFor([&] { return backend.Stdout().find("listening on") != std::string::npos; }, 10s))
        << backend.Stderr();
    t.Start();
    if (::testing::Test::HasFatalFailure())
        return;
    // The start-up pull, then one more for the configuration-changed request (a pull always
    // asks for all three sections, whichever key changed).
    auto pulls = [&] {
        const std::string out = backend.Stdout();
        size_t n = 0;
        for (size_t p = out.find("action=3001 key_list=voice_global,voice_call,voice_daily -> code=0");
             p != std::string::npos; p = out.find("action=3001", p + 1))
            ++n;
        return n;
    };
    ASSERT_TRUE(vztest::WaitFor([&] { return pulls() == 1; }, 10s)) << backend.Stdout();
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(pulls(), 1u);
    ASSERT_EQ(t.Send({"3101", "key=voice_daily"}), 0);
    EXPECT_TRUE(vztest::WaitFor([&] { return pulls() == 2; }, 10s)) << backend.Stdout();
    // In the file within the log's batch window.
    EXPECT_TRUE(vztest::WaitFor(
        [&] { return t.HasLog("[SocketMsgHandler::Parse] receive info:{\"action\":3101,\"body\":{\"key\":\"voice_daily\"}}"); },
        1s));
    backend.Signal(SIGTERM);
    backend.Wait(5s);
}

}  // namespace
