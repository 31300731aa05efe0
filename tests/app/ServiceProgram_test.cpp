// The service program: the same terminal without a window, and without the window toolkit
// or any library the terminal does not use in its process.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "TerminalTools.h"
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

namespace {

// Every entry under `folder` (relative paths, a '/' after each folder), sorted.
std::vector<std::string> Listing(const std::string& folder, const std::string& under = "")
{
    std::vector<std::string> names;
    DIR* d = ::opendir((folder + under).c_str());
    if (d == nullptr)
        return names;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st {};
        const std::string rel = under + name;
        const bool isFolder = ::lstat((folder + rel).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        names.push_back(rel + (isFolder ? "/" : ""));
        if (isFolder)
            for (const std::string& inner : Listing(folder, rel + "/"))
                names.push_back(inner);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// The system unit's user has the program folder for its home. --check, which writes nothing,
// and a start and stop of the terminal leave the folder as they found it: the sound library
// (PulseAudio's client, which makes $HOME/.config/pulse/ otherwise, also when no sound server
// answers) keeps its files in the runtime folder, or without one in a private temporary folder
// that goes at the end.
TEST(ServiceProgram, LeavesNothingOfTheSoundLibraryInItsFolder)
{
    TempDir home, runtime, tmp;
    vztest::WriteTerminalHome(home.path(), {{"ding", 3000}}, 100);
    vztest::WriteFile(home / "Vudazuruzorav.ini", "[param]\r\nbgip=127.0.0.1\r\n");
    vztest::WriteFile(home / "qmVoiceSrv.log", "");  // the terminal's own file
    const std::vector<std::string> before = Listing(home.path());
    const std::vector<std::string> asTheUnitsUser = {"HOME=" + home.path(), "SDL_AUDIODRIVER=pulseaudio",
                                                     "TMPDIR=" + tmp.path()};

    // As runuser runs it: no runtime folder.
    Child check({"/usr/bin/env", "-u", "XDG_RUNTIME_DIR", "-u", "XDG_CONFIG_HOME", BuildPath("vudazuruzoravd"),
                 "--check", "--home", home.path()},
                asTheUnitsUser);
    EXPECT_EQ(check.Wait(60s), 1) << check.Stdout() << check.Stderr();  // no loudspeaker here
    EXPECT_NE(check.Stdout().find("no loudspeaker is present"), std::string::npos) << check.Stdout();
    EXPECT_EQ(Listing(home.path()), before);
    for (const std::string& left : Listing(tmp.path()))
        EXPECT_EQ(left.find("vudazuruzorav"), std::string::npos) << left << " stayed";

    // As the unit runs it, with a runtime folder; an announcement opens the sound library.
    const uint16_t tcp = vztest::FreePort();
    Child c({"/usr/bin/env", "-u", "XDG_CONFIG_HOME", BuildPath("vudazuruzoravd"), "--home", home.path(),
             "--lock-dir", runtime.path(), "--tcp-port", std::to_string(tcp), "--http-port",
             std::to_string(vztest::FreePort()), "--backend-port", std::to_string(vztest::FreePort())},
            [&] {
                std::vector<std::string> env = asTheUnitsUser;
                env.push_back("XDG_RUNTIME_DIR=" + runtime.path());
                return env;
            }());
    ASSERT_TRUE(vztest::WaitFor([&] { return vztest::Accepts(tcp); }, 10s)) << c.Stderr();
    ASSERT_EQ(vztest::RunSend(home.path(), tcp, {"4003", "voice_code=ding"}).code, 0);
    ASSERT_TRUE(vztest::WaitFor([&] { return LogHas(home / "qmVoiceSrv.log", "no loudspeaker"); }, 20s)) << c.Stderr();
    c.Signal(SIGTERM);
    EXPECT_EQ(c.Wait(15s), 0);
    EXPECT_EQ(Listing(home.path()), before);
}
