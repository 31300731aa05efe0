// The control socket of a running terminal: one request line, one reply line, handlers by
// name, the peer's user checked, a silent peer neither blocking others for long nor the stop;
// idle peers of any user delay no answer, and a client believes only a server of the
// terminal's users.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "TestSupport.h"
#include "shell/instance/ControlSocket.h"

using namespace std::chrono_literals;
using vztest::TempDir;

namespace {

// Folds both outcomes into one string, so a test needs a single comparison: the reply on success,
// the error in angle brackets on failure. No handler here replies with a leading '<', so that
// first character alone tells a failed request.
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
    // A failed socket() needs no check of its own: connect on -1 fails as well, and the function
    // still returns -1.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // snprintf cuts a path longer than sun_path but always ends it with a zero byte, so callers
    // must pass a path that fits.
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Runs `body` in a child process of user nobody (group nogroup) with the supplementary
// `groups`; its return value is the child's exit code, 3 when the user could not be changed.
pid_t ForkAsNobody(const std::vector<gid_t>& groups, const std::function<int()>& body)
{
    // The child gets a copy of the caller's memory and descriptors, which is why `body` may use
    // the test's locals by reference. What it changes there never reaches the parent; only the
    // exit code and pipes do.
    const pid_t child = ::fork();
    // The child leaves through _exit on each path, so it never returns into its copy of the test,
    // whose destructors would act on the same folder and socket file.
    if (child == 0) {
        // Groups are changed first and the user last, because a process that has given up root may
        // no longer set its groups. Setting the real, effective and saved ids together leaves no
        // way back to root.
        if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(3);
        ::_exit(body());
    }
    return child;
}

// Blocks until the child ends. A child killed by a signal gives -1, which no real exit code (0 to
// 255) can equal.
int ExitCodeOf(pid_t child)
{
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Waits until `fd` (a pipe) has a byte, for up to 5 s.
bool ReadyByte(int fd)
{
    pollfd p{fd, POLLIN, 0};
    char c = 0;
    // Polling first bounds the wait, as read alone could block for good. A pipe closed without a
    // byte also wakes poll, but read then returns 0 and the answer is false.
    return ::poll(&p, 1, 5000) == 1 && ::read(fd, &c, 1) == 1;
}

}  // namespace

TEST(ControlSocket, DispatchesOneLineToTheHandlerOfItsName)
{
    TempDir dir;
    const std::string path = ControlSocket::PathFor(dir.path(), "{id}");
    EXPECT_EQ(path, dir.path() + "{id}.sock");
    ControlSocket socket;
    socket.Handle("show", [](const std::string&) { return std::string("ok"); });
    // The line end inside this reply is deliberate: "status a b" passes "a b" as args, and the
    // client must get "status of [a b] second line", with a space where the line end was.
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
    // A line longer than kMaxLine must still be answered, not left hanging. A run of 's' names no
    // handler, so the expected reply is the one for an unknown name.
    EXPECT_EQ(Ask(path, std::string(ControlSocket::kMaxLine + 10, 's')), "unknown request");

    // Handlers are replaced and removed while the socket runs.
    socket.Handle("show", [](const std::string&) { return std::string("no window"); });
    EXPECT_EQ(Ask(path, "show"), "no window");
    // An empty function removes the handler, after which the name is answered like one never
    // registered.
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
    // Mode 0755 lets the other user pass through the folder to the socket, so that the refusal
    // comes from the server and not from the file system.
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const std::string path = ControlSocket::PathFor(dir.path(), "{id}");
    // Atomic because the handler runs outside the test's own thread. The count shows that a denied
    // request never reached the handler, which the reply alone would not prove.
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

    // Connected before the request below, so the silent peer is ahead of it in the queue.
    const int silent = ConnectSilently(path);
    ASSERT_GE(silent, 0);
    EXPECT_EQ(Ask(path, "show"), "ok") << "answered once the silent peer's time ran out";
    ::close(silent);

    const int another = ConnectSilently(path);
    ASSERT_GE(another, 0);
    // connect returns once the connection is queued, perhaps before the server has accepted it.
    // The pause lets the server take it up, so that Stop meets a peer in service and not one
    // merely waiting.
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
        // bind creates the socket file and closing the descriptor does not remove it, so the next
        // Start finds the path occupied with nobody listening.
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
    // No Stop was called here: leaving the scope must remove the file too.
    EXPECT_FALSE(vztest::FileExists(path));

    // A regular file at the path must make Start fail with the path in the error, and its content
    // must survive.
    vztest::WriteFile(path, "not a socket");
    ControlSocket socket;
    EXPECT_FALSE(socket.Start(path, error));
    EXPECT_NE(error.find(path), std::string::npos) << error;
    EXPECT_EQ(vztest::ReadFile(path), "not a socket");

    // The 120 characters alone exceed sun_path, which holds 108 bytes on Linux, so no such address
    // can be bound.
    const std::string tooLong = dir.path() + std::string(120, 'x') + ".sock";
    EXPECT_FALSE(socket.Start(tooLong, error));
}

TEST(ControlSocket, IdlePeersOfAnyUserDelayNoAnswer)
{
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);  // another user reaches the socket, as in /run/lock
    const std::string path = ControlSocket::PathFor(dir.path(), "{id}");
    ControlSocket socket;
    socket.Handle("show", [](const std::string&) { return std::string("ok"); });
    std::string error;
    ASSERT_TRUE(socket.Start(path, error)) << error;

    constexpr int kIdle = 9;
    struct Case {
        const char* who;
        bool anotherUser;
    };
    for (const Case& c : {Case{"the socket's own user", false}, Case{"another user", true}}) {
        SCOPED_TRACE(c.who);
        if (c.anotherUser && ::geteuid() != 0) {
            std::printf("skipped without root: %s\n", c.who);
            continue;
        }
        std::vector<int> own;
        pid_t child = -1;
        // These and `child` stay -1 in the same-user case, which lets the shared code at the end
        // of the loop tell what there is to wait for and close.
        int ready[2] = {-1, -1};
        if (!c.anotherUser) {
            for (int i = 0; i < kIdle; ++i)
                own.push_back(ConnectSilently(path));
            ASSERT_EQ(std::count(own.begin(), own.end(), -1), 0);
        } else {
            // The other user's connections send nothing; each must be closed at once (exit 0),
            // not after its time ran out (exit 1).
            ASSERT_EQ(::pipe(ready), 0);
            // The child reports its nine connections through the pipe only once all are made, so
            // the owner's request is sure to come after them. It then watches them being closed
            // while the parent asks.
            child = ForkAsNobody({}, [&] {
                std::vector<int> fds;
                for (int i = 0; i < kIdle; ++i)
                    fds.push_back(ConnectSilently(path));
                if (std::count(fds.begin(), fds.end(), -1) != 0)
                    return 2;
                (void)!::write(ready[1], "r", 1);
                // One deadline covers all the connections together: if the first takes 200 ms to
                // close, about 300 ms remain for the other eight.
                const auto deadline = std::chrono::steady_clock::now() + 500ms;
                for (int fd : fds) {
                    char buf[64];
                    for (;;) {
                        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                              deadline - std::chrono::steady_clock::now())
                                              .count();
                        pollfd p{fd, POLLIN, 0};
                        // `left` is tested before poll because a negative timeout would make poll
                        // wait without limit.
                        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1)
                            return 1;
                        // A "denied" line gives a positive count and another round; only the close
                        // (0) or an error ends the loop for this peer.
                        if (::recv(fd, buf, sizeof(buf), 0) <= 0)
                            break;  // closed (the "denied" line came before)
                    }
                }
                return 0;
            });
            ASSERT_TRUE(ReadyByte(ready[0])) << "the other user's connections";
        }
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(Ask(path, "show"), "ok");
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms) << "the owner's request waits for no idle peer";
        if (child > 0) {
            // Collected after the timed request, since waiting for the child can itself take up to
            // its 500 ms.
            EXPECT_EQ(ExitCodeOf(child), 0) << "1: a refused peer was kept open, 2: could not connect, 3: no user";
        }
        for (int fd : own)
            ::close(fd);
        for (int fd : ready)
            if (fd >= 0)
                ::close(fd);
    }
}

TEST(ControlSocket, ClientBelievesOnlyAServerOfTheTerminalsUsers)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to be another user";
    // A group of no name: the group of a folder that only root and it may write, as
    // /run/vudazuruzorav is the group vudazuruzorav's.
    constexpr gid_t kGroup = 64123;
    struct Case {
        const char* what;
        mode_t folderMode;
        gid_t folderGroup;
        std::vector<gid_t> serverGroups;  // the server runs as nobody with these
        bool believed;
    };
    // The second case shows that membership alone earns no belief while the folder is open to all.
    // In the third, mode 02770 lets only root and group 64123 create a socket there, so the
    // server's membership counts; without that group its bind would fail.
    const std::vector<Case> cases = {
        {"another user's socket in a folder every user shares", 01777, 0, {}, false},
        {"another user's socket, that user in some group", 01777, 0, {kGroup}, false},
        {"a member's socket in a folder only root and the group may write", 02770, kGroup, {kGroup}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ASSERT_EQ(::chown(dir.path().c_str(), 0, c.folderGroup), 0);
        ASSERT_EQ(::chmod(dir.path().c_str(), c.folderMode), 0);
        const std::string path = ControlSocket::PathFor(dir.path(), "{id}");
        // The other user's server answers every line with "ok".
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t server = ForkAsNobody(c.serverGroups, [&] {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
            // The byte is written only after listen succeeds, so the parent's request cannot
            // arrive before the server can be reached.
            if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 8) != 0)
                return 2;
            (void)!::write(ready[1], "r", 1);
            // The loop has no exit; the parent ends it with SIGKILL. MSG_NOSIGNAL matters because
            // a client that refuses the server may hang up before the reply, and a SIGPIPE would
            // then kill the server.
            for (;;) {
                const int peer = ::accept(fd, nullptr, nullptr);
                if (peer < 0)
                    continue;
                char buf[256];
                (void)!::recv(peer, buf, sizeof(buf), 0);
                (void)!::send(peer, "ok\n", 3, MSG_NOSIGNAL);
                ::close(peer);
            }
        });
        ASSERT_TRUE(ReadyByte(ready[0])) << "the other user's server";

        std::string reply, why;
        if (c.believed) {
            EXPECT_TRUE(ControlSocket::Request(path, "status", reply, why)) << why;
            EXPECT_EQ(reply, "ok");
        } else {
            EXPECT_FALSE(ControlSocket::Request(path, "status", reply, why)) << reply;
            // The server offers "ok" to everyone, so an empty reply shows that nothing it sent was
            // passed on to the caller.
            EXPECT_EQ(reply, "");
            // The error must name the very process forked above, by its pid and user, so that
            // whoever reads it can find the foreign server.
            EXPECT_NE(why.find("served by pid " + std::to_string(server) + ", user nobody"), std::string::npos) << why;
        }
        ::kill(server, SIGKILL);
        ::waitpid(server, nullptr, 0);
        ::close(ready[0]);
        ::close(ready[1]);
    }
}
