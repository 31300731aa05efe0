// The program as a whole: single instance, options, signals and the ordered teardown.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "TestSupport.h"

using namespace std::chrono_literals;
using vztest::BuildPath;
using vztest::Child;
using vztest::ReadLogLines;
using vztest::TempDir;

namespace {

// A terminal home and a private runtime folder (the single-instance lock lives there).
struct Terminal {
    TempDir home;
    TempDir runtime;
    std::vector<std::string> Env() const
    {
        return {"XDG_RUNTIME_DIR=" + runtime.path(), "SDL_AUDIODRIVER=dummy", "VUDAZUR_TRACE="};
    }
    std::vector<std::string> Args(std::vector<std::string> extra = {}) const
    {
        std::vector<std::string> a = {BuildPath("VuDazurUzorav"), "--headless", "--home", home.path(),
                                      "--tcp-port", std::to_string(vztest::FreePort()),
                                      "--http-port", std::to_string(vztest::FreePort()),
                                      "--backend-port", std::to_string(vztest::FreePort())};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    std::string Log() const { return home / "qmVoiceSrv.log"; }
};

bool LogHas(const std::string& path, const std::string& text)
{
    for (const auto& l : ReadLogLines(path))
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

size_t LineOf(const std::vector<std::string>& lines, const std::string& text)
{
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find(text) != std::string::npos)
            return i;
    return std::string::npos;
}

}  // namespace

TEST(Program, SecondCopyExitsAtOnceAndSigtermTearsDownInOrder)
{
    Terminal t;
    Child first(t.Args(), t.Env());
    ASSERT_TRUE(vztest::WaitFor([&] { return LogHas(t.Log(), "ServerCfg ip empty!"); }, 10s));
    ASSERT_TRUE(vztest::WaitFor([&] { return LogHas(t.Log(), "[HttpServer::_ServerThread] st!"); }, 10s));

    Child second(t.Args({"--trace"}), t.Env());
    EXPECT_EQ(second.Wait(5s), 0);
    EXPECT_NE(second.Stderr().find("alread start!"), std::string::npos) << second.Stderr();
    EXPECT_FALSE(LogHas(t.Log(), "PID=" + std::to_string(second.pid()) + " "));  // the second copy logs nothing

    const auto t0 = std::chrono::steady_clock::now();
    first.Signal(SIGTERM);
    EXPECT_EQ(first.Wait(5s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);

    // The threads end in the teardown order: HTTP server, TCP server, pull worker, player.
    const auto lines = ReadLogLines(t.Log());
    const size_t http = LineOf(lines, "[HttpServer::_ServerThread] ed:");
    const size_t tcp = LineOf(lines, "[SocketServer::_ServerThread] ed:");
    const size_t msg = LineOf(lines, "[VoiceConfig::_StartMsgThread] ed:");
    const size_t player = LineOf(lines, "[VoicePlayer::_StartTaskThread] ed:");
    ASSERT_NE(http, std::string::npos);
    ASSERT_NE(tcp, std::string::npos);
    ASSERT_NE(msg, std::string::npos);
    ASSERT_NE(player, std::string::npos);
    EXPECT_LT(http, tcp);
    EXPECT_LT(tcp, msg);
    EXPECT_LT(msg, player);
}

TEST(Program, OptionsAndBadInput)
{
    Terminal t;
    {
        Child c({BuildPath("VuDazurUzorav"), "--version"}, t.Env());
        EXPECT_EQ(c.Wait(5s), 0);
        EXPECT_EQ(c.Stdout(), "2.0.0.2\n");
    }
    {
        Child c({BuildPath("VuDazurUzorav"), "--no-such-option"}, t.Env());
        EXPECT_EQ(c.Wait(5s), 2);
        EXPECT_NE(c.Stderr().find("unknown option"), std::string::npos);
    }
    {
        Child c({BuildPath("VuDazurUzorav"), "--tcp-port", "99999"}, t.Env());
        EXPECT_EQ(c.Wait(5s), 2);
    }
    {
        Child c({BuildPath("VuDazurUzorav"), "--help"}, t.Env());
        EXPECT_EQ(c.Wait(5s), 0);
        EXPECT_NE(c.Stdout().find("--home"), std::string::npos);
    }
}

TEST(Program, ReadOnlyHomeRunsWithoutLog)
{
    // Root ignores folder permissions, so the log path is taken by a folder instead: the
    // log cannot be created, as in a read-only program folder.
    Terminal t;
    ::mkdir((t.home / "qmVoiceSrv.log").c_str(), 0755);
    vztest::WriteFile(t.home / "Vudazuruzorav.ini", "[param]\nbgip=127.0.0.1\n");
    Child c(t.Args({"--trace"}), t.Env());
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(c.Running());
    c.Signal(SIGINT);
    EXPECT_EQ(c.Wait(5s), 0);
}
