// The service program: the same terminal without a window, and without the window toolkit
// or any library the terminal does not use in its process.

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>
#include <unistd.h>

#include "TestSupport.h"

using namespace std::chrono_literals;
using vztest::BuildPath;
using vztest::Child;
using vztest::LogHas;
using vztest::TempDir;

TEST(ServiceProgram, RunsWithoutTheWindowToolkitAndStopsInOrder)
{
    TempDir home, runtime;
    // A display is there: the service program still opens no window.
    const std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + runtime.path(), "SDL_AUDIODRIVER=dummy",
                                          "DISPLAY=:99", "QT_QPA_PLATFORM=offscreen"};
    Child c({BuildPath("vudazuruzoravd"), "--home", home.path(), "--lock-dir", runtime.path(), "--tcp-port",
             std::to_string(vztest::FreePort()), "--http-port", std::to_string(vztest::FreePort()),
             "--backend-port", std::to_string(vztest::FreePort())},
            env);
    const std::string log = home / "qmVoiceSrv.log";
    ASSERT_TRUE(vztest::WaitFor([&] { return LogHas(log, "[HttpServer::_ServerThread] st!"); }, 10s));

    const std::string maps = vztest::ReadFile("/proc/" + std::to_string(c.pid()) + "/maps");
    ASSERT_NE(maps.find("vudazuruzoravd"), std::string::npos);
    for (const char* lib : {"libQt", "libcurl", "libssl", "libgnutls"})
        EXPECT_EQ(maps.find(lib), std::string::npos) << lib << " is mapped";

    c.Signal(SIGTERM);
    EXPECT_EQ(c.Wait(15s), 0);
    EXPECT_TRUE(LogHas(log, "[VoicePlayer::_StartTaskThread] ed:"));
    EXPECT_EQ(c.Stderr().find("running headless"), std::string::npos) << c.Stderr();
}

TEST(ServiceProgram, NamesItselfInItsUsage)
{
    Child help({BuildPath("vudazuruzoravd"), "--help"});
    EXPECT_EQ(help.Wait(5s), 0);
    EXPECT_EQ(help.Stdout().rfind("Usage: vudazuruzoravd", 0), 0u) << help.Stdout();
    Child bad({BuildPath("vudazuruzoravd"), "--no-such-option"});
    EXPECT_EQ(bad.Wait(5s), 2);
    EXPECT_EQ(bad.Stderr().rfind("vudazuruzoravd: unknown option", 0), 0u) << bad.Stderr();
}

// A service manager may stop the terminal at any moment, start-up included: a SIGTERM that
// arrives while the terminal is still starting (here: as soon as its TCP port accepts, before
// the HTTP server and the main loop are up) ends it in order, and never leaves it running.
TEST(ServiceProgram, SigtermDuringStartUpEndsIt)
{
    for (int run = 0; run < 20; ++run) {
        TempDir home, runtime;
        const uint16_t tcp = vztest::FreePort();
        Child c({BuildPath("vudazuruzoravd"), "--home", home.path(), "--lock-dir", runtime.path(), "--tcp-port",
                 std::to_string(tcp), "--http-port", std::to_string(vztest::FreePort()), "--backend-port",
                 std::to_string(vztest::FreePort())},
                {"XDG_RUNTIME_DIR=" + runtime.path(), "SDL_AUDIODRIVER=dummy"});
        ASSERT_TRUE(vztest::WaitFor(
            [&] {
                const int fd = vztest::Connect(tcp);
                if (fd >= 0)
                    ::close(fd);
                return fd >= 0;
            },
            10s));
        c.Signal(SIGTERM);
        EXPECT_EQ(c.Wait(10s), 0) << "start " << run;
    }
}
