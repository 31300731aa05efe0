// Faults around the running terminal: a backend that refuses, stalls or answers nonsense,
// a read-only program folder, a full disk under the log, a port held by another program,
// and SIGTERM at awkward moments (a retried pull, a clip playing, many open connections).

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <json/value.h>

#include "LogCapture.h"
#include "TestSupport.h"
#include "backend/AesCipher.h"
#include "backend/MessageKey.h"
#include "shell/text/JsonUtil.h"
#include "shell/files/Paths.h"
#include "app/ServerApp.h"
#include "voiceconfig/VoiceConfig.h"

using namespace std::chrono_literals;
using vztest::BuildPath;
using vztest::Child;
using vztest::TempDir;

namespace {

const char kKeyText[] = "key=2b7e151628aed2a6abf7158809cf4f3c\niv=000102030405060708090a0b0c0d0e0f\n";
const char kOtherKeyText[] = "key=000102030405060708090a0b0c0d0e0f\niv=0f0e0d0c0b0a09080706050403020100\n";

using vztest::Connect;
using vztest::ConnectFrom;
using vztest::SendAll;

using vztest::MakeWav;

std::string Envelope(const std::string& inner)
{
    MessageKey key;
    std::string error;
    ParseMessageKey(kKeyText, key, error);
    Json::Value env(Json::objectValue);
    env["info"] = AesEncrypt(16, key.key, key.iv, inner, kAesModeCfb, false);
    return WriteCompactJson(env);
}

// One HTTP POST of `body` from the address `from`; the status line of the reply, empty when
// there was none.
std::string PostFrom(const char* from, uint16_t port, const std::string& body)
{
    const int fd = ConnectFrom(from, port);
    if (fd < 0)
        return std::string();
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    SendAll(fd, "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body);
    std::string reply;
    char buf[512];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof(buf), 0)) > 0)
        reply.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return reply.substr(0, reply.find("\r\n"));
}

// One HTTP POST of `body`; the status line of the reply, empty when there was none.
std::string Post(uint16_t port, const std::string& body) { return PostFrom(nullptr, port, body); }

// One HTTP GET; the status line of the reply, empty when there was none.
std::string Get(uint16_t port)
{
    const int fd = Connect(port);
    if (fd < 0)
        return std::string();
    SendAll(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    char buf[512];
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    ::close(fd);
    const std::string reply = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    return reply.substr(0, reply.find("\r\n"));
}

// A one-thread stand-in backend: answers every connection with `reply` after reading the
// request head, or, when `reply` is empty, reads and never answers until it is destroyed.
class TinyBackend {
public:
    TinyBackend(uint16_t port, std::string reply) : reply_(std::move(reply))
    {
        fd_ = vztest::ListenOn(port, true, 16);
        ok_ = fd_ >= 0;
        thread_ = std::thread([this] { Run(); });
    }
    ~TinyBackend()
    {
        stop_ = true;
        thread_.join();
        for (int c : held_)
            ::close(c);
        ::close(fd_);
    }
    bool ok() const { return ok_; }
    int accepted() const { return accepted_.load(); }

private:
    void Run()
    {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            ++accepted_;
            char buf[4096];
            pollfd q{c, POLLIN, 0};
            if (::poll(&q, 1, 1000) > 0)
                (void)::recv(c, buf, sizeof(buf), 0);
            if (reply_.empty()) {
                held_.push_back(c);
                continue;
            }
            SendAll(c, reply_);
            ::close(c);
        }
    }
    std::string reply_;
    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::vector<int> held_;
    std::thread thread_;
};

// The terminal in a folder of its own, heard through SDL's disk driver.
struct Terminal {
    TempDir home;
    TempDir runtime;
    TempDir out;  // the audio output, outside the home (which may be read-only or full)
    uint16_t tcpPort = vztest::FreePort();
    uint16_t httpPort = vztest::FreePort();
    uint16_t backendPort = vztest::FreePort();
    std::string folder;  // the program folder (the home, or a mount inside it)
    std::unique_ptr<Child> child;

    Terminal() : folder(home.path()) { ::chmod(runtime.path().c_str(), 0700); }
    ~Terminal()
    {
        if (child && child->Running()) {
            child->Signal(SIGKILL);
            child->Wait(5s);
        }
    }
    // The clips, the key and, with `bgip`, a settings file that makes it pull at start.
    void Populate(bool bgip, int clipMs = 60)
    {
        ::mkdir((folder + "voice").c_str(), 0755);
        vztest::WriteFile(folder + "voice/ding.wav", MakeWav(7000, clipMs));
        vztest::WriteFile(folder + "voice/dong.wav", MakeWav(9000, clipMs));
        vztest::WriteFile(folder + "message.key", kKeyText);
        ::chmod((folder + "message.key").c_str(), 0600);
        if (bgip)
            vztest::WriteFile(folder + "Vudazuruzorav.ini", "[param]\nbgip=127.0.0.1\n");
    }
    std::string Log() const { return folder + "qmVoiceSrv.log"; }
    std::string Audio() const { return out / "out.raw"; }

    bool Start()
    {
        child = std::make_unique<Child>(
            std::vector<std::string>{BuildPath("VuDazurUzorav"), "--headless", "--home", folder, "--tcp-port",
                                     std::to_string(tcpPort), "--http-port", std::to_string(httpPort),
                                     "--backend-port", std::to_string(backendPort), "--lock-dir", runtime.path()},
            std::vector<std::string>{"XDG_RUNTIME_DIR=" + runtime.path(), "SDL_AUDIODRIVER=disk",
                                     "SDL_DISKAUDIOFILE=" + Audio(), "VUDAZUR_TRACE="});
        // The two servers start on threads of their own: wait until the TCP port accepts and
        // a GET is answered 405 by the HTTP server.
        return vztest::WaitFor([&] {
            const int fd = Connect(tcpPort);
            if (fd < 0)
                return false;
            ::close(fd);
            return !Get(httpPort).empty();
        }, 20s);
    }
    std::vector<std::string> LogWith(const std::string& text) const
    {
        std::vector<std::string> hits;
        for (auto& l : vztest::ReadLogLines(Log()))
            if (l.find(text) != std::string::npos)
                hits.push_back(std::move(l));
        return hits;
    }
    // Frames of the output at `level` (16-bit stereo, left channel, volume 100).
    size_t FramesAt(int16_t level) const
    {
        const std::string raw = vztest::ReadFile(Audio());
        size_t n = 0;
        for (size_t i = 0; i + 1 < raw.size(); i += 4) {
            const int16_t v = static_cast<int16_t>(static_cast<uint8_t>(raw[i]) | (static_cast<uint8_t>(raw[i + 1]) << 8));
            if (v == level)
                ++n;
        }
        return n;
    }
    // A voice-code request over HTTP; true when answered 200.
    bool Say(const std::string& code) const
    {
        return Post(httpPort, Envelope("{\"action\":4003,\"body\":{\"voice_code\":\"" + code + "\"}}"))
                   .find(" 200 ") != std::string::npos;
    }
    // SIGTERM; the exit code (-1 when it did not end within `timeout`).
    int Terminate(std::chrono::milliseconds timeout = 20s)
    {
        child->Signal(SIGTERM);
        return child->Wait(timeout);
    }
    // The teardown's thread ends in the log, in their order.
    std::vector<std::string> Teardown() const
    {
        std::vector<std::string> order;
        for (const auto& l : LogWith(" ed:")) {
            for (const char* name : {"[HttpServer::", "[SocketServer::", "[VoiceConfig::_StartMsgThread]",
                                     "[VoicePlayer::"}) {
                if (l.find(name) != std::string::npos)
                    order.push_back(name);
            }
        }
        return order;
    }
};

const std::vector<std::string> kTeardown = {"[HttpServer::", "[SocketServer::", "[VoiceConfig::_StartMsgThread]",
                                            "[VoicePlayer::"};

// --- the backend misbehaving ------------------------------------------------------------

enum class Backend { Good, Refusing, Garbage, OtherKey, ErrorCode };

struct BackendCase {
    const char* name;
    Backend kind;
    bool taken;  // the configuration was taken in
};

class BackendFaults : public ::testing::TestWithParam<BackendCase> {};

TEST_P(BackendFaults, TerminalKeepsServingAndEndsCleanly)
{
    const BackendCase& c = GetParam();
    Terminal t;
    t.Populate(true);
    std::unique_ptr<TinyBackend> tiny;
    std::unique_ptr<Child> backend;
    TempDir other;
    if (c.kind == Backend::Garbage) {
        tiny = std::make_unique<TinyBackend>(t.backendPort,
                                             "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\n{\"code\":0,\"");
        ASSERT_TRUE(tiny->ok());
    } else if (c.kind != Backend::Refusing) {
        vztest::WriteFile(other / "message.key", c.kind == Backend::OtherKey ? kOtherKeyText : kKeyText);
        ::chmod((other / "message.key").c_str(), 0600);
        vztest::WriteFile(other / "sections.json", R"({"voice_global":{"callTimes":2},"voice_call":{},"voice_daily":[]})");
        std::vector<std::string> argv = {BuildPath("vudazur-backend"), "--home", other.path(), "--port",
                                         std::to_string(t.backendPort), "--sections", other / "sections.json"};
        if (c.kind == Backend::ErrorCode) {
            argv.push_back("--code");
            argv.push_back("17");
        }
        backend = std::make_unique<Child>(argv);
        ASSERT_TRUE(vztest::WaitFor([&] {
            const int fd = Connect(t.backendPort);
            if (fd >= 0)
                ::close(fd);
            return fd >= 0;
        }, 10s));
    }
    ASSERT_TRUE(t.Start()) << t.child->Stderr();
    if (c.kind == Backend::Refusing) {
        EXPECT_TRUE(vztest::WaitFor([&] { return !t.LogWith("pullconfig fail").empty(); }, 20s));
    } else if (tiny) {
        EXPECT_TRUE(vztest::WaitFor([&] { return tiny->accepted() >= 1; }, 20s));
    } else {
        EXPECT_TRUE(vztest::WaitFor([&] { return !backend->Stdout().empty(); }, 20s));
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(!t.LogWith("[ChargeHttpConfigResponse::Parse] config keys").empty(), c.taken);
    // Requests are still taken and spoken.
    ASSERT_TRUE(t.Say("ding"));
    EXPECT_TRUE(vztest::WaitFor([&] { return t.FramesAt(7000) >= 2000; }, 10s));
    // The pull for a 3101 fails the same way, and the terminal still ends in order.
    EXPECT_EQ(t.Terminate(30s), 0) << t.child->Stderr();
    EXPECT_EQ(t.Teardown(), kTeardown);
    if (backend)
        backend->Signal(SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, BackendFaults,
    ::testing::Values(BackendCase{"good", Backend::Good, true}, BackendCase{"refusing", Backend::Refusing, false},
                      BackendCase{"garbage", Backend::Garbage, false},
                      BackendCase{"other_key", Backend::OtherKey, false},
                      BackendCase{"error_code", Backend::ErrorCode, false}),
    [](const ::testing::TestParamInfo<BackendCase>& i) { return std::string(i.param.name); });

TEST(BackendStall, RequestsAreServedWhileThePullHangs)
{
    Terminal t;
    t.Populate(true);
    TinyBackend tiny(t.backendPort, "");
    ASSERT_TRUE(tiny.ok());
    ASSERT_TRUE(t.Start()) << t.child->Stderr();
    ASSERT_TRUE(vztest::WaitFor([&] { return tiny.accepted() >= 1; }, 10s));
    // The pull waits for an answer that never comes; calls go on meanwhile.
    ASSERT_TRUE(t.Say("dong"));
    EXPECT_TRUE(vztest::WaitFor([&] { return t.FramesAt(9000) >= 2000; }, 10s));
    EXPECT_TRUE(t.LogWith("pullconfig fail").empty());
    t.child->Signal(SIGKILL);  // the stalled pull's own time-out is the backend suite's matter
    t.child->Wait(5s);
}

// --- SIGTERM at awkward moments ---------------------------------------------------------

TEST(Sigterm, DuringARetriedPullThePullFinishesFirst)
{
    Terminal t;
    t.Populate(true);  // nobody listens on the backend port: every attempt is refused
    ASSERT_TRUE(t.Start()) << t.child->Stderr();
    std::this_thread::sleep_for(1s);  // inside the retries (1 + 3 attempts, 2 s apart)
    EXPECT_EQ(t.Terminate(40s), 0) << t.child->Stderr();
    EXPECT_EQ(t.Teardown(), kTeardown);
    EXPECT_FALSE(t.LogWith("pullconfig fail").empty());
}

TEST(Sigterm, DuringThePauseAfterAFailedPullEndsWithoutWaitingItOut)
{
    Terminal t;
    t.Populate(true);  // every attempt is refused; after the failed pull the worker pauses 5 s
    ASSERT_TRUE(t.Start()) << t.child->Stderr();
    ASSERT_TRUE(vztest::WaitFor([&] { return !t.LogWith("pullconfig fail").empty(); }, 30s));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(t.Terminate(40s), 0) << t.child->Stderr();
    // Waiting the pause out would take most of its 5 s (and then another pull).
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
    EXPECT_EQ(t.Teardown(), kTeardown);
    EXPECT_EQ(t.LogWith("pullconfig fail").size(), 1u);
}

TEST(Sigterm, WithASilentBackendThePullIsAbandonedWithinTheStopBudget)
{
    Terminal t;
    t.Populate(true);
    // Takes connections (the kernel completes them) and never reads or answers: each of the
    // pull's four attempts would wait out its 30 s receive limit.
    const int silent = vztest::ListenOn(t.backendPort, true, 16);
    ASSERT_GE(silent, 0) << std::strerror(errno);
    ASSERT_TRUE(t.Start()) << t.child->Stderr();
    ASSERT_TRUE(vztest::WaitFor([&] {
        pollfd p{silent, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;  // the pull's connection waits to be accepted
    }, 10s));
    std::this_thread::sleep_for(500ms);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(t.Terminate(40s), 0) << t.child->Stderr();
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_LT(took, 15s);  // the stop's budget is 10 s
    EXPECT_EQ(t.Teardown(), kTeardown);
    EXPECT_EQ(t.LogWith("pullconfig abandoned:id=1 ip=127.0.0.1").size(), 1u);
    EXPECT_TRUE(t.LogWith("pullconfig fail").empty());
    ::close(silent);
}

TEST(Sigterm, DuringPlaybackTheRestOfThePlayingTaskIsSpoken)
{
    Terminal t;
    t.Populate(false);
    const int kMs = 400;
    const std::vector<std::pair<std::string, int16_t>> clips = {{"1", 6000}, {"2", 8000}, {"MachineNum", 10000}};
    vztest::WriteFile(t.folder + "voice/pleaseto1.wav", MakeWav(5000, 1500));
    for (const auto& c : clips)
        vztest::WriteFile(t.folder + "voice/" + c.first + ".wav", MakeWav(c.second, kMs));
    ASSERT_TRUE(t.Start()) << t.child->Stderr();
    // A call of four files, and a second task behind it.
    const int fd = Connect(t.tcpPort);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, Envelope(R"({"action":4002,"body":{"role":"1","seat":"12"}})")));
    ::close(fd);
    ASSERT_TRUE(vztest::WaitFor([&] { return t.FramesAt(5000) > 4410; }, 10s));
    ASSERT_TRUE(t.Say("ding"));
    EXPECT_EQ(t.Terminate(30s), 0) << t.child->Stderr();
    EXPECT_EQ(t.Teardown(), kTeardown);
    // The file playing stops; the task's other files are spoken to their end; the queued
    // task is dropped.
    for (const auto& c : clips)
        EXPECT_GE(t.FramesAt(c.second), 44100u * kMs / 1000 * 95 / 100) << c.first;
    EXPECT_EQ(t.FramesAt(7000), 0u);
}

TEST(Sigterm, WithAThousandOpenConnections)
{
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < 2300) {
        rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 4096);
        ::setrlimit(RLIMIT_NOFILE, &rl);
    }
    if (rl.rlim_cur < 2300)
        GTEST_SKIP() << "open-file limit too low";
    Terminal t;
    t.Populate(false);
    ASSERT_TRUE(t.Start()) << t.child->Stderr();
    std::vector<int> fds;
    for (int i = 0; i < 1000; ++i) {
        const int fd = Connect(i % 2 ? t.tcpPort : t.httpPort);
        ASSERT_GE(fd, 0) << i;
        fds.push_back(fd);
        if (i % 3 == 0)
            SendAll(fd, "{\"info\":");  // half a message waits on some
    }
    ASSERT_TRUE(t.Say("ding"));
    EXPECT_EQ(t.Terminate(20s), 0) << t.child->Stderr();
    EXPECT_EQ(t.Teardown(), kTeardown);
    for (int fd : fds)
        ::close(fd);
}

// The program runs the application object's teardown, and the object's destructor runs it
// again at the end of its scope, when the parts the first run let go of are gone. The second
// run must touch nothing: here the pull worker of the application's configuration, started
// again after the first run, stands for what is gone by then. In a child process of its
// own, as the program runs it (one application object per process).
TEST(Teardown, RunsOnce)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            int code = 1;
            {
                TempDir home;
                SetModuleFolderOverride(home.path());
                vztest::LogCapture log;
                ServerApp app;
                VoiceConfig& vc = app.GetVoiceConfig();
                vc.StartMsgThread();
                app.Shutdown();
                const size_t first = log.Matching("[VoiceConfig::_StartMsgThread] ed:").size();
                vc.StartMsgThread();
                app.Shutdown();
                const size_t second = log.Matching("[VoiceConfig::_StartMsgThread] ed:").size();
                vc.StopMsgThread();
                std::fprintf(stderr, "worker ends: %zu after the first run, %zu after the second\n", first,
                             second);
                code = first == 1 && second == 1 ? 0 : 1;
            }
            std::exit(code);  // the destructor at the end of the scope ran the teardown a third time
        },
        ::testing::ExitedWithCode(0), "after the first run");
}

// --- the file system and the ports --------------------------------------------------------

// A tmpfs of `size` mounted on `dir` (root only); false when it cannot be mounted.
bool MountTmpfs(const std::string& dir, const char* size)
{
    return ::mount("tmpfs", dir.c_str(), "tmpfs", 0, (std::string("size=") + size + ",mode=0755").c_str()) == 0;
}

TEST(FileSystem, ReadOnlyProgramFolderNoLogEverythingElseWorks)
{
    Terminal t;
    t.folder = t.home / "ro/";
    ::mkdir(t.folder.c_str(), 0755);
    if (!MountTmpfs(t.folder, "1m"))
        GTEST_SKIP() << "cannot mount a tmpfs here";
    t.Populate(false);
    const bool ro = ::mount("tmpfs", t.folder.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    if (ro) {
        EXPECT_TRUE(t.Start()) << t.child->Stderr();
        EXPECT_FALSE(vztest::FileExists(t.Log()));
        EXPECT_TRUE(t.Say("ding"));
        EXPECT_TRUE(vztest::WaitFor([&] { return t.FramesAt(7000) >= 2000; }, 10s));
        EXPECT_EQ(t.Terminate(), 0) << t.child->Stderr();
    }
    ::umount2(t.folder.c_str(), MNT_DETACH);
    if (!ro)
        GTEST_SKIP() << "cannot remount read-only";
}

TEST(FileSystem, FullDiskUnderTheLog)
{
    Terminal t;
    t.folder = t.home / "full/";
    ::mkdir(t.folder.c_str(), 0755);
    if (!MountTmpfs(t.folder, "64k"))
        GTEST_SKIP() << "cannot mount a tmpfs here";
    t.Populate(false);
    // Fill what is left.
    {
        FILE* f = std::fopen((t.folder + "filler").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        const std::string block(1024, 'x');
        while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
        }
        std::fclose(f);
    }
    EXPECT_TRUE(t.Start()) << t.child->Stderr();
    for (int i = 0; i < 50; ++i)
        EXPECT_TRUE(t.Say(i % 2 ? "ding" : "dong"));
    EXPECT_TRUE(vztest::WaitFor([&] { return t.FramesAt(7000) >= 2000 && t.FramesAt(9000) >= 2000; }, 10s));
    EXPECT_EQ(t.Terminate(), 0) << t.child->Stderr();
    t.child.reset();
    ::umount2(t.folder.c_str(), MNT_DETACH);
}

TEST(Ports, HttpPortTakenTcpStillServes)
{
    Terminal t;
    t.Populate(false);
    const int holder = vztest::ListenOn(t.httpPort);
    ASSERT_GE(holder, 0) << std::strerror(errno);
    t.child = std::make_unique<Child>(
        std::vector<std::string>{BuildPath("VuDazurUzorav"), "--headless", "--home", t.folder, "--tcp-port",
                                 std::to_string(t.tcpPort), "--http-port", std::to_string(t.httpPort),
                                 "--backend-port", std::to_string(t.backendPort), "--lock-dir", t.runtime.path()},
        std::vector<std::string>{"XDG_RUNTIME_DIR=" + t.runtime.path(), "SDL_AUDIODRIVER=disk",
                                 "SDL_DISKAUDIOFILE=" + t.Audio(), "VUDAZUR_TRACE="});
    int fd = -1;
    ASSERT_TRUE(vztest::WaitFor([&] { return (fd = Connect(t.tcpPort)) >= 0; }, 20s));
    ASSERT_TRUE(SendAll(fd, Envelope(R"({"action":4003,"body":{"voice_code":"dong"}})")));
    ::close(fd);
    EXPECT_TRUE(vztest::WaitFor([&] { return t.FramesAt(9000) >= 2000; }, 10s));
    EXPECT_TRUE(t.child->Running());
    EXPECT_EQ(t.Terminate(), 0) << t.child->Stderr();
    ::close(holder);
}

// --- a peer that floods the terminal -------------------------------------------------------

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kFloodScale = 8;  // the mechanism, not the figures, under the sanitizers
#else
constexpr size_t kFloodScale = 1;
#endif

// 26 MB of garbage and thousands of messages enciphered with another key: the log keeps the
// announcements logged before them (each failure line is short, and they come at a bounded
// rate with the count of what was held back), and the terminal goes on speaking.
TEST(Floods, GarbageAndWrongKeyMessagesLeaveTheAnnouncementsInTheLog)
{
    Terminal t;
    t.Populate(false);
    ASSERT_TRUE(t.Start()) << t.child->Stderr();
    ASSERT_TRUE(t.Say("ding"));
    ASSERT_TRUE(vztest::WaitFor([&] { return !t.LogWith("codes=ding").empty(); }, 10s));

    // Garbage: bytes of every value, values that never close, in 64 KiB writes.
    std::string chunk(64 * 1024, '\0');
    for (size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = static_cast<char>((i * 7919 + i / 253) & 0xFF);
    int fd = Connect(t.tcpPort);
    ASSERT_GE(fd, 0);
    for (size_t sent = 0; sent < 26 * 1024 * 1024 / kFloodScale; sent += chunk.size())
        ASSERT_TRUE(SendAll(fd, chunk)) << sent;
    ::close(fd);
    // Messages enciphered with another key: each deciphers to noise.
    MessageKey other;
    std::string error;
    ParseMessageKey(kOtherKeyText, other, error);
    fd = Connect(t.tcpPort);
    ASSERT_GE(fd, 0);
    for (size_t i = 0; i < 20000 / kFloodScale; ++i) {
        Json::Value env(Json::objectValue);
        env["info"] = AesEncrypt(16, other.key, other.iv,
                                 "{\"action\":4003,\"body\":{\"voice_code\":\"x" + std::to_string(i) + "\"}}",
                                 kAesModeCfb, false);
        ASSERT_TRUE(SendAll(fd, WriteCompactJson(env)));
    }
    ::close(fd);

    // The flood is worked off when the log stops growing.
    std::string lastLog;
    ASSERT_TRUE(vztest::WaitFor(
        [&] {
            std::this_thread::sleep_for(500ms);
            std::string now = vztest::ReadFile(t.Log());
            const bool still = now == lastLog;
            lastLog = std::move(now);
            return still;
        },
        60s));
    // Still speaking: the call after the flood is heard and logged.
    ASSERT_TRUE(vztest::WaitFor([&] { return t.Say("dong"); }, 30s));
    ASSERT_TRUE(vztest::WaitFor([&] { return !t.LogWith("codes=dong").empty(); }, 30s));
    std::vector<std::string> lines;
    for (size_t i = 0; i <= 7; ++i) {
        const std::string file = i == 0 ? t.Log() : t.folder + "qmVoiceSrv." + std::to_string(i) + ".log";
        for (auto& l : vztest::ReadLogLines(file))
            lines.push_back(std::move(l));
    }
    const auto has = [&](const std::string& text) {
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    EXPECT_EQ(has("codes=ding"), 1) << "the announcement before the flood is still in the log";
    EXPECT_GE(has("parse json fail:"), 1);
    EXPECT_GE(has("lines were held back"), 1);
    for (const auto& l : lines)
        ASSERT_LT(l.size(), 1500u) << l.substr(0, 300);
    EXPECT_FALSE(vztest::FileExists(t.folder + "qmVoiceSrv.1.log")) << "the flood rotated the log";
    EXPECT_EQ(t.Terminate(), 0) << t.child->Stderr().substr(0, 2000);
}

// One captured call replayed 200,000 times by one peer: the play queue stays bounded (the
// peer's share of it), and so does the memory; a call from another address is spoken soon
// after; a refused push over HTTP gets no reply.
TEST(Floods, ReplayedCallsFromOnePeerLeaveRoomForTheOthers)
{
    Terminal t;
    t.Populate(false);
    ASSERT_TRUE(t.Start()) << t.child->Stderr();
    const long rssBefore = vztest::RssKiB(t.child->pid());
    const std::string call = Envelope(R"({"action":4003,"body":{"voice_code":"ding"}})");
    std::string batch;
    for (int i = 0; i < 1000; ++i)
        batch += call;
    // The peer replays all the while (a freed place in its share is taken again at once).
    std::atomic<bool> stop{false};
    std::thread flooder([&] {
        const int fd = ConnectFrom("127.0.0.1", t.tcpPort);
        for (size_t sent = 0; fd >= 0 && !stop && sent < 200000 / kFloodScale; sent += 1000)
            if (!SendAll(fd, batch))
                break;
        ::close(fd);
    });
    EXPECT_TRUE(vztest::WaitFor([&] { return !t.LogWith("announcement refused").empty(); }, 30s));
    // The peer's share is full: its push over HTTP is refused without a reply.
    bool refused = false;
    for (int i = 0; i < 20 && !refused; ++i)
        refused = Post(t.httpPort, call).empty();
    EXPECT_TRUE(refused) << "a push over the peer's share got a reply";

    const int other = ConnectFrom("127.0.0.2", t.tcpPort);
    ASSERT_GE(other, 0);
    ASSERT_TRUE(SendAll(other, Envelope(R"({"action":4003,"body":{"voice_code":"dong"}})")));
    ::close(other);
    // Behind at most the flooding peer's share of 60 ms clips.
    EXPECT_TRUE(vztest::WaitFor([&] { return t.FramesAt(9000) >= 2000; }, 60s)) << "the other peer's call";
    // The sanitizers' own bookkeeping grows with every allocation: memory is a figure of the
    // normal build.
    const long rssAfter = vztest::RssKiB(t.child->pid());
    if (kFloodScale == 1) {
        EXPECT_LT(rssAfter - rssBefore, 40 * 1024) << rssBefore << " kB before, " << rssAfter << " kB after";
    }
    stop = true;
    flooder.join();
    EXPECT_EQ(t.Terminate(), 0);
}


// How many of `fds` the terminal has not closed (the floods' connections never get a byte
// from it: a readable one was closed).
size_t StillOpen(const std::vector<int>& fds)
{
    std::vector<pollfd> p;
    for (int fd : fds)
        p.push_back(pollfd{fd, POLLIN | POLLRDHUP, 0});
    ::poll(p.data(), p.size(), 0);
    return static_cast<size_t>(std::count_if(p.begin(), p.end(), [](const pollfd& q) { return q.revents == 0; }));
}

// One address opens hundreds of connections of each kind: idle sockets, requests left
// unfinished after 64 KiB, TCP values kept unfinished by a byte a second. It keeps at most its
// share of each port (256), its idle connections give way to its newer ones, the memory stays
// bounded, and a call from another address is spoken meanwhile, over either port.
TEST(Floods, ConnectionsFromOneAddressAreHeldToItsShare)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr size_t kEach = 300;  // still over the share, fewer bytes
#else
    constexpr size_t kEach = 600;
#endif
    constexpr size_t kShare = 256;
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < 4 * kEach) {
        rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 8192);
        ::setrlimit(RLIMIT_NOFILE, &rl);
    }
    if (rl.rlim_cur < 4 * kEach)
        GTEST_SKIP() << "open-file limit too low";
    Terminal t;
    t.Populate(false);
    ASSERT_TRUE(t.Start()) << t.child->Stderr();
    const long rssBefore = vztest::RssKiB(t.child->pid());
    std::vector<int> idle[2], requests, values;

    // Idle sockets, half on each port: the longest idle give way to the newer ones.
    for (size_t i = 0; i < kEach; ++i) {
        const int fd = ConnectFrom("127.0.0.1", i % 2 ? t.tcpPort : t.httpPort);
        ASSERT_GE(fd, 0) << i;
        idle[i % 2].push_back(fd);
    }
    for (const auto& port : idle) {
        EXPECT_TRUE(vztest::WaitFor([&] { return StillOpen(port) == std::min(kShare, kEach / 2); }, 10s))
            << StillOpen(port) << " idle sockets of " << port.size() << " still open";
        // The first ones went.
        EXPECT_EQ(StillOpen({port.begin(), port.begin() + (kEach / 2 - std::min(kShare, kEach / 2))}), 0u);
    }

    // Requests left unfinished: the idle sockets give way to them, then the port takes no more.
    std::string request = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 65536\r\n\r\n";
    request.resize(64 * 1024, 'a');
    for (size_t i = 0; i < kEach; ++i) {
        const int fd = ConnectFrom("127.0.0.1", t.httpPort);
        ASSERT_GE(fd, 0) << i;
        requests.push_back(fd);
        SendAll(fd, request);  // fails on a connection closed at once
    }
    // TCP values that a byte a second keeps unfinished (under the silence limit).
    const std::string value = "{\"info\":\"" + std::string(60 * 1024, 'A');
    for (size_t i = 0; i < kEach; ++i) {
        const int fd = ConnectFrom("127.0.0.1", t.tcpPort);
        ASSERT_GE(fd, 0) << i;
        values.push_back(fd);
        SendAll(fd, value);
    }
    std::atomic<bool> stop{false};
    std::thread dripper([&] {
        while (!stop) {
            for (int fd : values)
                ::send(fd, "A", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            for (int k = 0; k < 10 && !stop; ++k)
                std::this_thread::sleep_for(100ms);
        }
    });
    std::this_thread::sleep_for(2s);
    const size_t openRequests = StillOpen(requests), openValues = StillOpen(values);
    EXPECT_LE(openRequests + StillOpen(idle[0]), kShare) << "HTTP port";
    EXPECT_LE(openValues + StillOpen(idle[1]), kShare) << "TCP port";
    EXPECT_GT(openRequests, kShare / 2) << "the unfinished requests took the idle sockets' places";
    EXPECT_GT(openValues, kShare / 2) << "the unfinished values took the idle sockets' places";
    // Said in the log, at a bounded rate.
    EXPECT_FALSE(t.LogWith("] warning: port " + std::to_string(t.httpPort) +
                           ": an idle connection from 127.0.0.1 closed to make room for connid=").empty());
    EXPECT_FALSE(t.LogWith("] warning: port " + std::to_string(t.tcpPort) +
                           ": an idle connection from 127.0.0.1 closed to make room for connid=").empty());

    // Another address is heard over both ports.
    EXPECT_NE(PostFrom("127.0.0.2", t.httpPort, Envelope(R"({"action":4003,"body":{"voice_code":"ding"}})"))
                  .find(" 200 "),
              std::string::npos);
    const int other = ConnectFrom("127.0.0.2", t.tcpPort);
    ASSERT_GE(other, 0);
    ASSERT_TRUE(SendAll(other, Envelope(R"({"action":4003,"body":{"voice_code":"dong"}})")));
    EXPECT_TRUE(vztest::WaitFor([&] { return t.FramesAt(7000) >= 2000 && t.FramesAt(9000) >= 2000; }, 20s))
        << "the other address's calls";
    ::close(other);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    const long rssAfter = vztest::RssKiB(t.child->pid());
    EXPECT_LT(rssAfter - rssBefore, 45 * 1024) << rssBefore << " kB before, " << rssAfter << " kB with the flood";
#endif
    stop = true;
    dripper.join();
    for (const auto* fds : {&idle[0], &idle[1], &requests, &values})
        for (int fd : *fds)
            ::close(fd);
    EXPECT_EQ(t.Terminate(), 0);
}

}  // namespace
