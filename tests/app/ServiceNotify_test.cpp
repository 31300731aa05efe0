// The service program under a service manager (systemd's notification protocol): READY=1 once
// both ports accept, with a STATUS= line; WATCHDOG=1 from the tick; STOPPING=1 when it stops.
// The test plays the manager: it binds the datagram socket named in NOTIFY_SOCKET.

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "NotifyManager.h"
#include "TestSupport.h"

using namespace std::chrono_literals;
using vztest::BuildPath;
using vztest::Child;
using vztest::NotifyManager;
using vztest::TempDir;

namespace {

// The service program on free ports with its own folders, SDL's `driver` and the manager's
// socket in `runtime`; `env` added.
Child Service(const TempDir& home, const TempDir& runtime, const std::string& driver, std::vector<std::string> env)
{
    env.insert(env.end(), {"XDG_RUNTIME_DIR=" + runtime.path(), "SDL_AUDIODRIVER=" + driver,
                           "NOTIFY_SOCKET=" + (runtime / "notify")});
    return Child({BuildPath("vudazuruzoravd"), "--home", home.path(), "--lock-dir", runtime.path(), "--tcp-port",
                  std::to_string(vztest::FreePort()), "--http-port", std::to_string(vztest::FreePort()),
                  "--backend-port", std::to_string(vztest::FreePort())},
                 env);
}

}  // namespace

TEST(ServiceNotify, ReadyOnceBothPortsAcceptThenWatchdogAndStopping)
{
    TempDir home, runtime;
    NotifyManager manager(runtime / "notify");
    const uint16_t tcp = vztest::FreePort(), http = vztest::FreePort();
    Child c({BuildPath("vudazuruzoravd"), "--home", home.path(), "--lock-dir", runtime.path(), "--tcp-port",
             std::to_string(tcp), "--http-port", std::to_string(http), "--backend-port",
             std::to_string(vztest::FreePort())},
            {"XDG_RUNTIME_DIR=" + runtime.path(), "SDL_AUDIODRIVER=dummy", "NOTIFY_SOCKET=" + (runtime / "notify"),
             "WATCHDOG_USEC=90000000"});
    ASSERT_TRUE(manager.WaitFor("READY=1", 15s)) << manager.All();
    // Once READY=1 is out, both ports accept.
    for (uint16_t port : {tcp, http}) {
        const int fd = vztest::Connect(port);
        EXPECT_GE(fd, 0) << port;
        if (fd >= 0)
            ::close(fd);
    }
    std::string ready;
    for (const auto& m : manager.messages)
        if (m.find("READY=1") != std::string::npos)
            ready = m;
    EXPECT_NE(ready.find("STATUS=backend: no address set"), std::string::npos) << ready;
    EXPECT_NE(ready.find("no message key"), std::string::npos) << ready;
    EXPECT_TRUE(manager.WaitFor("WATCHDOG=1", 10s)) << manager.All();

    c.Signal(SIGTERM);
    EXPECT_EQ(c.Wait(15s), 0);
    EXPECT_TRUE(manager.WaitFor("STOPPING=1", 1s)) << manager.All();
}

// Without NOTIFY_SOCKET (started by hand) nothing is sent and nothing changes; a watchdog
// meant for another process (WATCHDOG_PID) is not fed.
TEST(ServiceNotify, SilentWithoutTheManagersSocketOrForAnotherProcess)
{
    TempDir home, runtime;
    NotifyManager manager(runtime / "notify");
    Child c = Service(home, runtime, "dummy", {"WATCHDOG_USEC=90000000", "WATCHDOG_PID=1"});
    ASSERT_TRUE(manager.WaitFor("READY=1", 15s)) << manager.All();
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(manager.WaitFor("WATCHDOG=1", 0ms)) << manager.All();
    c.Signal(SIGTERM);
    EXPECT_EQ(c.Wait(15s), 0);
}

// No loudspeaker at all (an audio driver that cannot open): the service manager's STATUS=
// line says so with the device's reason, at once (not with the next tick), while the
// terminal runs on.
TEST(ServiceNotify, StatusSaysNoLoudspeakerWithTheReason)
{
    TempDir home, runtime;
    NotifyManager manager(runtime / "notify");
    Child c = Service(home, runtime, "no-such-driver", {});
    ASSERT_TRUE(manager.WaitFor("READY=1", 15s)) << manager.All();
    ASSERT_TRUE(manager.WaitFor("; no loudspeaker: ", 10s)) << manager.All();
    std::string status;
    for (const auto& m : manager.messages)
        if (m.find("; no loudspeaker: ") != std::string::npos)
            status = m;
    EXPECT_NE(status.find("STATUS=backend: no address set"), std::string::npos) << status;
    EXPECT_NE(status.find("no-such-driver"), std::string::npos) << "the device's reason: " << status;
    EXPECT_EQ(status.find("; loudspeaker: "), std::string::npos) << status;
    EXPECT_TRUE(c.Running());
    c.Signal(SIGTERM);
    EXPECT_EQ(c.Wait(15s), 0);
}
