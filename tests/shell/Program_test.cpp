// The program as a whole: single instance, options, signals and the ordered teardown.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "TestSupport.h"

using namespace std::chrono_literals;
using vztest::BuildPath;
using vztest::Child;
using vztest::ReadLogLines;
using vztest::LogHas;
using vztest::TempDir;

namespace {

// A terminal home, a private runtime folder and a lock folder of its own (by default the
// runtime folder; copies that should meet share one).
struct Terminal {
    // lockDir takes its default from runtime, so runtime has to be declared before it.
    TempDir home;
    TempDir runtime;
    std::string lockDir = runtime.path();
    std::vector<std::string> Env() const
    {
        return {"XDG_RUNTIME_DIR=" + runtime.path(), "SDL_AUDIODRIVER=dummy", "VUDAZUR_TRACE="};
    }
    // Each call asks for new ports, so two copies started from one Terminal do not clash over a
    // port and the lock alone decides which of them runs. The extra options go last.
    std::vector<std::string> Args(std::vector<std::string> extra = {}) const
    {
        std::vector<std::string> a = {BuildPath("VuDazurUzorav"), "--headless", "--home", home.path(),
                                      "--tcp-port", std::to_string(vztest::FreePort()),
                                      "--http-port", std::to_string(vztest::FreePort()),
                                      "--backend-port", std::to_string(vztest::FreePort()),
                                      "--lock-dir", lockDir};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    std::string Log() const { return home / "qmVoiceSrv.log"; }
};

const char kLockName[] = "{05FB1683-A55A-41BE-BCCE-F78941B52998}.lock";
const char kSocketName[] = "{05FB1683-A55A-41BE-BCCE-F78941B52998}.sock";

// One request line to a running copy's control socket; its reply line, or "" when the
// socket does not answer.
std::string AskRunningCopy(const std::string& socketPath, const std::string& request)
{
    // The timeout of 5 s applies to each recv, not to the whole reply. A reply cut short by a
    // timeout or a closed connection is returned as far as it came, without a sign that its
    // newline is missing.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", socketPath.c_str());
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        vztest::SendAll(fd, request + "\n")) {
        char c = 0;
        while (::recv(fd, &c, 1, 0) == 1 && c != '\n')
            reply.push_back(c);
    }
    ::close(fd);
    return reply;
}

// Gives the index of the first line that holds the text. Callers have to rule out npos before
// comparing: it is the largest size_t, so a missing line would otherwise pass as the later one.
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
    // The home has no settings file, so the missing address is reported. Waiting for the HTTP
    // server's line as well makes sure that its thread runs before the teardown is tested.
    ASSERT_TRUE(vztest::WaitFor([&] { return LogHas(t.Log(), "ServerCfg ip empty!"); }, 10s));
    ASSERT_TRUE(vztest::WaitFor([&] { return LogHas(t.Log(), "[HttpServer::_ServerThread] st!"); }, 10s));

    // The same Terminal means the same home, log and lock folder, so a line from the second copy
    // would land in the log read here.
    Child second(t.Args({"--trace"}), t.Env());
    EXPECT_EQ(second.Wait(5s), 0);
    EXPECT_NE(second.Stderr().find("alread start!"), std::string::npos) << second.Stderr();
    // The blank after the number keeps PID=12 from matching a line of PID=123.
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
    // These runs do without Args(): each is expected to end over its options. Code 0 stands for an
    // option that was answered, 2 for one that was refused, such as a port above 65535.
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
    // With no log there is no line to wait for, so a fixed pause has to show that the copy
    // outlives its start.
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(c.Running());
    c.Signal(SIGINT);
    EXPECT_EQ(c.Wait(5s), 0);
}

TEST(Program, OneCopyPerMachineWhateverTheEnvironmentOrTheUser)
{
    // The machine-wide lock folder, shared by every user as /run/lock is.
    TempDir lock;
    ::chmod(lock.path().c_str(), 01777);
    Terminal first;
    // The lock folder is the one thing the copies share; homes, runtime folders and ports differ.
    // Its mode, open to all users with the sticky bit, lets the copy under another user get at the
    // lock file.
    first.lockDir = lock.path();
    Child running(first.Args(), first.Env());
    ASSERT_TRUE(vztest::WaitFor([&] { return LogHas(first.Log(), "[HttpServer::_ServerThread] st!"); }, 20s));
    const std::string named = "already running (pid " + std::to_string(running.pid()) + ", user root)";

    struct Case {
        const char* what;
        std::vector<std::string> env;       // beside the second copy's own runtime folder
        std::vector<std::string> asUser;    // a command that runs the second copy as another user
    };
    const std::vector<Case> cases = {
        {"another runtime folder and home", {}, {}},
        {"no runtime folder, as from a service or a cron job", {"XDG_RUNTIME_DIR="}, {}},
        {"another user", {}, {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Changing the user needs root, and the tool may not be installed; the case is then passed
        // over with a note while the others still run.
        if (!c.asUser.empty() && (::geteuid() != 0 || ::access(c.asUser[0].c_str(), X_OK) != 0)) {
            std::printf("skipped without root and setpriv: %s\n", c.what);
            continue;
        }
        Terminal other;
        other.lockDir = lock.path();
        std::vector<std::string> env = other.Env();
        env.push_back("HOME=" + other.home.path());
        // The case's entries go after those of Env(), so in the second case XDG_RUNTIME_DIR is in
        // the list twice, with the empty one last.
        env.insert(env.end(), c.env.begin(), c.env.end());
        std::vector<std::string> args = c.asUser;
        const std::vector<std::string> own = other.Args({"--trace"});
        // setpriv runs what follows its own options, so the program and its arguments have to come
        // after the prefix.
        args.insert(args.end(), own.begin(), own.end());
        Child second(args, env);
        // Meeting a running copy counts as a normal end with code 0, unlike a lock that cannot be
        // taken, which gives 1.
        EXPECT_EQ(second.Wait(10s), 0);
        EXPECT_NE(second.Stderr().find("alread start!"), std::string::npos) << second.Stderr();
        EXPECT_NE(second.Stderr().find(named), std::string::npos) << second.Stderr();
        EXPECT_FALSE(vztest::FileExists(other.Log())) << "the second copy logs nothing";
    }
    // The attempts must not have disturbed the first copy, which still has to end in order on its
    // signal.
    EXPECT_TRUE(running.Running());
    running.Signal(SIGTERM);
    EXPECT_EQ(running.Wait(10s), 0);
}

TEST(Program, ALockThatCannotBeTakenEndsTheProgramWithCodeOne)
{
    struct Case {
        const char* what;
        std::function<std::string(const Terminal&)> prepare;  // the lock folder
    };
    // None of these obstacles is a matter of folder permissions, so they also stop a copy run by
    // root, whom permissions would not hold back.
    const std::vector<Case> cases = {
        {"lock folder missing", [](const Terminal& t) { return t.home / "missing/"; }},
        {"lock folder is a file",
         [](const Terminal& t) {
             vztest::WriteFile(t.runtime / "file", "");
             return t.runtime / "file";
         }},
        {"lock file is a folder",
         [](const Terminal& t) {
             ::mkdir((t.runtime / kLockName).c_str(), 0755);
             return t.runtime.path();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Terminal t;
        // prepare may create files inside t, so it has to run before the copy starts and before
        // Args() reads lockDir.
        t.lockDir = c.prepare(t);
        Child copy(t.Args(), t.Env());
        EXPECT_EQ(copy.Wait(10s), 1);
        EXPECT_NE(copy.Stderr().find("cannot take the single-instance lock"), std::string::npos) << copy.Stderr();
        // The message has to name the lock file itself, in the case of a missing folder too.
        EXPECT_NE(copy.Stderr().find(kLockName), std::string::npos) << copy.Stderr();
        EXPECT_FALSE(vztest::FileExists(t.Log())) << "nothing else starts";
    }
}

TEST(Program, HeadlessCopyAnswersOnItsControlSocketThatItHasNoWindow)
{
    Terminal t;
    // The name is joined on without a separator, so lockDir has to end in a slash here.
    const std::string socketPath = t.lockDir + kSocketName;
    // A socket left behind by a copy that was killed does not stand in the new copy's way.
    {
        Child killed(t.Args(), t.Env());
        ASSERT_TRUE(vztest::WaitFor([&] { return vztest::FileExists(socketPath); }, 20s));
        // SIGKILL cannot be caught, so the copy has no chance to remove its socket file; the check
        // after this block makes sure that the leftover is really there.
        killed.Signal(SIGKILL);
        killed.Wait(10s);
    }
    ASSERT_TRUE(vztest::FileExists(socketPath));
    ::unlink(t.Log().c_str());

    // The old log is gone by now, so the wait below can be met only by a line from this copy, not
    // by one from the killed copy.
    Child running(t.Args(), t.Env());
    ASSERT_TRUE(vztest::WaitFor([&] { return LogHas(t.Log(), "[HttpServer::_ServerThread] st!"); }, 20s));
    // The socket may begin to answer later than the HTTP server starts. Until then AskRunningCopy
    // returns "", also when the connection is refused, and the question is simply repeated.
    EXPECT_TRUE(vztest::WaitFor([&] { return AskRunningCopy(socketPath, "show") == "no window"; }, 10s));
    EXPECT_EQ(AskRunningCopy(socketPath, "dance"), "unknown request");

    // A launch with a window, by the same user: it asks the running copy to show its window,
    // hears there is none, and says who runs.
    std::vector<std::string> args = t.Args({"--trace"});
    // Args() puts --headless in the list, and the erase relies on that: find has to come back with
    // a real element.
    args.erase(std::find(args.begin(), args.end(), "--headless"));
    std::vector<std::string> env = t.Env();
    // With the display variables empty the second copy has no screen to open a window on, so the
    // test does not depend on the desktop it runs in. It has to hand over to the running copy and
    // end before it needs one.
    env.push_back("DISPLAY=");
    env.push_back("WAYLAND_DISPLAY=");
    env.push_back("QT_QPA_PLATFORM=");
    Child second(args, env);
    EXPECT_EQ(second.Wait(10s), 0);
    EXPECT_NE(second.Stderr().find("alread start!"), std::string::npos) << second.Stderr();
    EXPECT_NE(second.Stderr().find("already running (pid " + std::to_string(running.pid()) + ", user root)"),
              std::string::npos)
        << second.Stderr();

    running.Signal(SIGTERM);
    EXPECT_EQ(running.Wait(10s), 0);
    // A copy ended by SIGTERM removes its socket file, in contrast to the killed one above.
    EXPECT_FALSE(vztest::FileExists(socketPath)) << "the socket goes with its copy";
}
