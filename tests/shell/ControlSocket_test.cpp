// The control socket of a running terminal: one request line, one reply line, handlers by
// name, the peer's user checked, a silent peer neither blocking others for long nor the stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <grp.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "TestSupport.h"
#include "shell/instance/ControlSocket.h"

using namespace std::chrono_literals;
using vztest::TempDir;

namespace {

std::string Ask(const std::string& path, const std::string& request)
{
    std::string reply, error;
    if (!ControlSocket::Request(path, request, reply, error))
        return "<" + error + ">";
    return reply;
}

// A client connected to `path` that sends nothing; -1 when it cannot connect.
int ConnectSilently(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

TEST(ControlSocket, DispatchesOneLineToTheHandlerOfItsName)
{
    TempDir dir;
    const std::string path = ControlSocket::PathFor(dir.path(), "{id}");
    EXPECT_EQ(path, dir.path() + "{id}.sock");
    ControlSocket socket;
    socket.Handle("show", [](const std::string&) { return std::string("ok"); });
    socket.Handle("status", [](const std::string& args) { return "status of [" + args + "]\nsecond line"; });
    std::string error;
    ASSERT_TRUE(socket.Start(path, error)) << error;

    struct Case {
        const char* request;
        const char* reply;
    };
    const Case cases[] = {
        {"show", "ok"},
        {"show\r", "ok"},
        {"status", "status of [] second line"},       // one reply line, always
        {"status a b", "status of [a b] second line"},
        {"dance", "unknown request"},
        {"", "unknown request"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Ask(path, c.request), c.reply) << c.request;
    EXPECT_EQ(Ask(path, std::string(ControlSocket::kMaxLine + 10, 's')), "unknown request");

    // Handlers are replaced and removed while the socket runs.
    socket.Handle("show", [](const std::string&) { return std::string("no window"); });
    EXPECT_EQ(Ask(path, "show"), "no window");
    socket.Handle("show", nullptr);
    EXPECT_EQ(Ask(path, "show"), "unknown request");

    socket.Stop();
    EXPECT_FALSE(vztest::FileExists(path)) << "the socket file goes with the socket";
    EXPECT_EQ(Ask(path, "show").front(), '<');
}

TEST(ControlSocket, AnotherUserIsDenied)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to be another user";
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const std::string path = ControlSocket::PathFor(dir.path(), "{id}");
    std::atomic<int> shown{0};
    ControlSocket socket;
    socket.Handle("show", [&](const std::string&) {
        ++shown;
        return std::string("ok");
    });
    std::string error;
    ASSERT_TRUE(socket.Start(path, error)) << error;

    // The same request from user "nobody": the reply comes back in the exit code.
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(3);
        std::string reply, err;
        const bool answered = ControlSocket::Request(path, "show", reply, err);
        ::_exit(!answered ? 2 : reply == "denied" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: served, 2: no answer, 3: could not change user";
    EXPECT_EQ(shown.load(), 0);

    EXPECT_EQ(Ask(path, "show"), "ok") << "root, the socket's own user, is served";
    EXPECT_EQ(shown.load(), 1);
}

TEST(ControlSocket, ASilentPeerHoldsUpNeitherOthersForLongNorTheStop)
{
    TempDir dir;
    const std::string path = ControlSocket::PathFor(dir.path(), "{id}");
    ControlSocket socket;
    socket.Handle("show", [](const std::string&) { return std::string("ok"); });
    std::string error;
    ASSERT_TRUE(socket.Start(path, error)) << error;

    const int silent = ConnectSilently(path);
    ASSERT_GE(silent, 0);
    EXPECT_EQ(Ask(path, "show"), "ok") << "answered once the silent peer's time ran out";
    ::close(silent);

    const int another = ConnectSilently(path);
    ASSERT_GE(another, 0);
    std::this_thread::sleep_for(100ms);  // being served now
    const auto t0 = std::chrono::steady_clock::now();
    socket.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(ControlSocket::kIoTimeoutMs))
        << "the stop does not wait for the silent peer";
    ::close(another);
}

TEST(ControlSocket, ReplacesASocketLeftBehindButNoOtherFile)
{
    TempDir dir;
    const std::string path = ControlSocket::PathFor(dir.path(), "{id}");
    {
        // A copy killed before it could remove its socket.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        ::close(fd);
    }
    std::string error;
    {
        ControlSocket socket;
        socket.Handle("show", [](const std::string&) { return std::string("ok"); });
        ASSERT_TRUE(socket.Start(path, error)) << error;
        EXPECT_EQ(Ask(path, "show"), "ok");
    }
    EXPECT_FALSE(vztest::FileExists(path));

    vztest::WriteFile(path, "not a socket");
    ControlSocket socket;
    EXPECT_FALSE(socket.Start(path, error));
    EXPECT_NE(error.find(path), std::string::npos) << error;
    EXPECT_EQ(vztest::ReadFile(path), "not a socket");

    const std::string tooLong = dir.path() + std::string(120, 'x') + ".sock";
    EXPECT_FALSE(socket.Start(tooLong, error));
}
