// Connection load on a running terminal (the service program vudazuruzoravd beside this
// benchmark, on loopback ports of its own, SDL's dummy audio driver):
//   1. N idle TCP connections (default 2048, 256 from each of 127.0.1.1, 127.0.1.2, ...: a
//      port's whole share) held open while HTTP requests from another address are timed (a
//      GET is answered 405 at once: the answer to time);
//   2. floods from one address (127.0.0.1), F connections of each kind (default 3000): idle
//      sockets (half on each port), unfinished HTTP requests (64 KiB each of a request that
//      announces more) and TCP values kept unfinished by a byte every 2 s (60 KiB each); then
//      the three kinds at once. For each: the terminal's resident memory (settled and peak),
//      how many of the flood's connections it still holds, and the delay of a call from
//      127.0.0.2 (HTTP: to its 200; TCP: to the line of its receipt in the log). The
//      unfinished requests are held `hold` seconds (default 40) and counted again;
//   3. slow senders, one byte a second on both ports, while the same requests are timed;
//   4. G MiB of garbage streamed into the TCP port (default 1024 = 1 GiB): throughput and the
//      terminal's resident memory before, peak and after.
//
//   bench_load_connections [idle=2048] [garbage_mib=1024] [slow_seconds=10] [flood=3000] [hold_seconds=40]

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <json/value.h>

#include "backend/AesCipher.h"
#include "backend/MessageKey.h"
#include "shell/files/FileUtil.h"
#include "shell/log/Log.h"
#include "shell/text/JsonUtil.h"
#include "InboundHome.h"
#include "TestSupport.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
// The flooding address, and the other peers'.
const char kFlooder[] = "127.0.0.1";
const char kCaller[] = "127.0.0.2";
const char kTimer[] = "127.0.0.3";

// Samples a process's resident memory every 50 ms while it lives; Peak() is the largest.
class RssSampler {
public:
    explicit RssSampler(pid_t pid) : pid_(pid), peak_(vztest::RssKiB(pid))
    {
        thread_ = std::thread([this] {
            while (!stop_) {
                const long now = vztest::RssKiB(pid_);
                if (now > peak_)
                    peak_ = now;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }
    ~RssSampler()
    {
        stop_ = true;
        thread_.join();
    }
    long Peak() const { return peak_; }

private:
    pid_t pid_;
    std::atomic<long> peak_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One HTTP GET on a fresh connection from `from`: milliseconds to the status line, -1 on
// failure.
double TimedGet(uint16_t port, const char* from = kTimer)
{
    const auto t0 = Clock::now();
    const int fd = vztest::ConnectFrom(from, port);
    if (fd < 0)
        return -1;
    const char req[] = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    if (::send(fd, req, sizeof(req) - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(req) - 1)) {
        ::close(fd);
        return -1;
    }
    char buf[256];
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    ::close(fd);
    return n > 0 ? ms : -1;
}

void Latencies(const char* label, uint16_t port, int count)
{
    std::vector<double> v;
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        const double ms = TimedGet(port);
        if (ms < 0)
            ++failed;
        else
            v.push_back(ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::sort(v.begin(), v.end());
    auto pct = [&](double p) { return v.empty() ? -1.0 : v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))]; };
    const size_t over = static_cast<size_t>(std::count_if(v.begin(), v.end(), [](double ms) { return ms > 50; }));
    std::printf("%-40s requests=%d p50=%.2f ms p99=%.2f ms max=%.2f ms over50ms=%zu failed=%d\n", label, count,
                pct(0.5), pct(0.99), v.empty() ? -1.0 : v.back(), over, failed);
}

// A call as a peer sends it, marked so that its receipt is found in the log.
std::string Call(const std::string& mark)
{
    return inboundtest::Envelope("{\"action\":4003,\"body\":{\"voice_code\":\"ding\",\"mark\":\"" + mark + "\"}}");
}

// Follows the terminal's log (scrambled lines) from where it stands now.
class LogFollower {
public:
    explicit LogFollower(std::string path) : path_(std::move(path))
    {
        std::ifstream in(path_, std::ios::binary | std::ios::ate);
        offset_ = in ? static_cast<size_t>(in.tellg()) : 0;
    }
    // Whether a line written since holds `text`.
    bool Saw(const std::string& text)
    {
        std::ifstream in(path_, std::ios::binary);
        if (!in)
            return false;
        in.seekg(static_cast<std::streamoff>(offset_));
        std::string line;
        while (std::getline(in, line)) {
            if (in.eof())
                break;  // a line still being written
            offset_ += line.size() + 1;
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            std::string clear;
            if (UnscrambleLine(line, clear) ? clear.find(text) != std::string::npos
                                            : line.find(text) != std::string::npos)
                return true;
        }
        return false;
    }

private:
    std::string path_;
    size_t offset_ = 0;
};

struct Terminal {
    pid_t pid = -1;
    uint16_t tcp = 0, http = 0;
    std::string home;
};

// Milliseconds from sending a call from kCaller to its answer: over HTTP the 200, over TCP
// its receipt in the log; -1 when it did not come within 20 s.
double CallDelay(const Terminal& t, bool overHttp)
{
    static int serial = 0;
    const std::string mark = "bench-call-" + std::to_string(++serial);
    const std::string call = Call(mark);
    LogFollower log(t.home + "qmVoiceSrv.log");
    const auto t0 = Clock::now();
    const int fd = vztest::ConnectFrom(kCaller, overHttp ? t.http : t.tcp);
    if (fd < 0)
        return -1;
    double ms = -1;
    if (overHttp) {
        const std::string req = "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                                std::to_string(call.size()) + "\r\n\r\n" + call;
        char buf[256];
        if (vztest::SendAll(fd, req)) {
            const ssize_t n = ::recv(fd, buf, sizeof(buf) - 1, 0);
            if (n > 0 && std::string(buf, static_cast<size_t>(n)).find(" 200 ") != std::string::npos)
                ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        }
    } else if (vztest::SendAll(fd, call)) {
        while (Clock::now() - t0 < std::chrono::seconds(20)) {
            if (log.Saw(mark)) {
                ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    ::close(fd);
    return ms;
}

// How many of `fds` the terminal has not closed: the floods' connections never get a byte
// from it, so a readable one has been closed (or reset).
size_t StillOpen(const std::vector<int>& fds)
{
    std::vector<pollfd> p;
    for (int fd : fds)
        p.push_back(pollfd{fd, POLLIN | POLLRDHUP, 0});
    if (p.empty())
        return 0;
    ::poll(p.data(), p.size(), 0);
    return static_cast<size_t>(std::count_if(p.begin(), p.end(), [](const pollfd& q) { return q.revents == 0; }));
}

void CloseAll(std::vector<int>& fds)
{
    for (int fd : fds)
        ::close(fd);
    fds.clear();
}

// The flood kinds, each F connections from kFlooder.
enum class Kind { Idle, HttpUnfinished, TcpDrip };
const char* KindName(Kind k)
{
    return k == Kind::Idle ? "idle sockets" : k == Kind::HttpUnfinished ? "unfinished HTTP requests"
                                                                         : "dripping TCP values";
}

// Opens `count` connections of `kind`; returns them.
std::vector<int> Flood(const Terminal& t, Kind kind, int count)
{
    std::string request = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 65536\r\n\r\n";
    request.resize(64 * 1024, 'a');  // 64 KiB of a request whose body is not complete
    const std::string value = "{\"info\":\"" + std::string(60 * 1024, 'A');
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        const uint16_t port = kind == Kind::HttpUnfinished ? t.http : kind == Kind::TcpDrip ? t.tcp
                                                                   : (i % 2 ? t.tcp : t.http);
        const int fd = vztest::ConnectFrom(kFlooder, port);
        if (fd < 0)
            continue;
        fds.push_back(fd);
        if (kind == Kind::HttpUnfinished)
            vztest::SendAll(fd, request);  // a connection closed at once fails here: it counts as closed
        else if (kind == Kind::TcpDrip)
            vztest::SendAll(fd, value);
    }
    return fds;
}

// While it lives, every connection of `fds` gets one more byte of its value every 2 s.
class Dripper {
public:
    explicit Dripper(const std::vector<int>& fds) : fds_(fds)
    {
        thread_ = std::thread([this] {
            while (!stop_) {
                for (int k = 0; k < 20 && !stop_; ++k)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                for (int fd : fds_)
                    ::send(fd, "A", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
        });
    }
    ~Dripper()
    {
        stop_ = true;
        thread_.join();
    }

private:
    std::vector<int> fds_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void PrintCalls(const Terminal& t, const char* label)
{
    std::printf("  %s: call from %s over HTTP", label, kCaller);
    for (int i = 0; i < 3; ++i)
        std::printf(" %.1f", CallDelay(t, true));
    std::printf(" ms, over TCP");
    for (int i = 0; i < 3; ++i)
        std::printf(" %.1f", CallDelay(t, false));
    std::printf(" ms\n");
}

void FloodPhase(const Terminal& t, const std::vector<Kind>& kinds, int count, int holdSeconds)
{
    std::string label;
    for (Kind k : kinds)
        label += (label.empty() ? "" : " + ") + std::string(KindName(k));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long before = vztest::RssKiB(t.pid);
    std::vector<std::vector<int>> fds;
    {
        RssSampler sampler(t.pid);
        const auto t0 = Clock::now();
        for (Kind k : kinds)
            fds.push_back(Flood(t, k, count));
        const double opened = std::chrono::duration<double>(Clock::now() - t0).count();
        std::vector<std::unique_ptr<Dripper>> drips;
        for (size_t i = 0; i < kinds.size(); ++i)
            if (kinds[i] == Kind::TcpDrip)
                drips.push_back(std::make_unique<Dripper>(fds[i]));
        std::this_thread::sleep_for(std::chrono::seconds(3));
        std::printf("flood from %s, %d x %s: opened in %.1f s; terminal rss %ld KiB before, %ld KiB with them "
                    "(peak %ld KiB)\n",
                    kFlooder, count, label.c_str(), opened, before, vztest::RssKiB(t.pid), sampler.Peak());
        for (size_t i = 0; i < kinds.size(); ++i)
            std::printf("  %s: %zu of %zu still open\n", KindName(kinds[i]), StillOpen(fds[i]), fds[i].size());
        PrintCalls(t, "meanwhile");
        Latencies("  GET from 127.0.0.3 meanwhile", t.http, 100);
        for (size_t i = 0; i < kinds.size() && holdSeconds > 0; ++i) {
            if (kinds[i] != Kind::HttpUnfinished)
                continue;
            std::this_thread::sleep_for(std::chrono::seconds(holdSeconds));
            std::printf("  after %d s: %zu of %zu unfinished requests still open; rss %ld KiB (peak %ld KiB)\n",
                        holdSeconds, StillOpen(fds[i]), fds[i].size(), vztest::RssKiB(t.pid), sampler.Peak());
        }
    }
    for (auto& f : fds)
        CloseAll(f);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::printf("  closed: rss %ld KiB\n", vztest::RssKiB(t.pid));
}

}  // namespace

int main(int argc, char** argv)
{
    const int idle = argc > 1 ? std::atoi(argv[1]) : 2048;
    const long garbageMiB = argc > 2 ? std::atol(argv[2]) : 1024;
    const int slowSeconds = argc > 3 ? std::atoi(argv[3]) : 10;
    const int flood = argc > 4 ? std::atoi(argv[4]) : 3000;
    const int holdSeconds = argc > 5 ? std::atoi(argv[5]) : 40;
    std::signal(SIGPIPE, SIG_IGN);

    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);

    char home[] = "/tmp/vzload.XXXXXX";
    if (!::mkdtemp(home))
        return 1;
    Terminal t;
    t.home = std::string(home) + "/";
    const std::string& h = t.home;
    ::mkdir((h + "rt").c_str(), 0700);
    ::mkdir((h + "voice").c_str(), 0755);
    WriteWholeFile(h + "voice/ding.wav", vztest::MakeWav(257, 5));
    WriteWholeFile(h + "message.key", vztest::kTestKeyFile);
    ::chmod((h + "message.key").c_str(), 0600);
    t.tcp = vztest::FreePort();
    t.http = vztest::FreePort();
    const uint16_t backend = vztest::FreePort();
    const std::string program = vztest::BuildPath("vudazuruzoravd");
    const std::string tcpS = std::to_string(t.tcp), httpS = std::to_string(t.http), backS = std::to_string(backend);
    std::vector<std::string> args = {program, "--home", h, "--tcp-port", tcpS, "--http-port", httpS,
                                     "--backend-port", backS, "--lock-dir", h + "rt"};
    std::vector<char*> av;
    for (auto& a : args)
        av.push_back(&a[0]);
    av.push_back(nullptr);
    std::vector<std::string> envs = {"XDG_RUNTIME_DIR=" + h + "rt", "SDL_AUDIODRIVER=dummy"};
    std::vector<char*> ev;
    for (auto& e : envs)
        ev.push_back(&e[0]);
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "XDG_RUNTIME_DIR=", 16) != 0 && std::strncmp(*e, "SDL_AUDIODRIVER=", 16) != 0)
            ev.push_back(*e);
    ev.push_back(nullptr);
    if (::posix_spawn(&t.pid, program.c_str(), nullptr, nullptr, av.data(), ev.data()) != 0) {
        std::fprintf(stderr, "cannot start %s\n", program.c_str());
        return 1;
    }
    const pid_t pid = t.pid;
    // A port that another program held a moment ago is tried again after 30 s: wait for both.
    const auto deadline = Clock::now() + std::chrono::seconds(70);
    auto tcpAnswers = [&] {
        const int fd = vztest::ConnectFrom(kTimer, t.tcp);
        if (fd >= 0)
            ::close(fd);
        return fd >= 0;
    };
    while ((TimedGet(t.http) < 0 || !tcpAnswers()) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::printf("terminal pid %d, rss at start %ld KiB\n", static_cast<int>(pid), vztest::RssKiB(pid));
    Latencies("baseline", t.http, 200);
    PrintCalls(t, "baseline");

    // 1. idle connections, a port's share: 256 from each address
    std::vector<int> fds;
    const auto t0 = Clock::now();
    for (int i = 0; i < idle; ++i) {
        const int fd = vztest::ConnectFrom(("127.0.1." + std::to_string(1 + i / 256)).c_str(), t.tcp);
        if (fd < 0)
            break;
        fds.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::printf("idle TCP connections from %d addresses: %zu of %d opened in %.1f s, %zu still open, terminal rss %ld KiB\n",
                (idle + 255) / 256, fds.size(), idle, std::chrono::duration<double>(Clock::now() - t0).count(),
                StillOpen(fds), vztest::RssKiB(pid));
    Latencies("with idle connections", t.http, 200);
    CloseAll(fds);

    // 2. floods from one address
    for (Kind k : {Kind::Idle, Kind::HttpUnfinished, Kind::TcpDrip})
        FloodPhase(t, {k}, flood, k == Kind::HttpUnfinished ? holdSeconds : 0);
    FloodPhase(t, {Kind::Idle, Kind::HttpUnfinished, Kind::TcpDrip}, flood, 0);

    // 3. slow senders on both ports
    std::atomic<bool> stop{false};
    std::thread slow([&] {
        std::vector<int> s;
        for (int i = 0; i < 50; ++i) {
            const int fd = vztest::ConnectFrom(kFlooder, i % 2 ? t.tcp : t.http);
            if (fd >= 0)
                s.push_back(fd);
        }
        const std::string tcpMsg = "{\"info\":\"AAAA\"}";
        const std::string httpMsg = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\n{\"info\":\"AAAAAAAA\"}";
        size_t at = 0;
        while (!stop) {
            for (size_t i = 0; i < s.size(); ++i) {
                const std::string& m = (i % 2) ? tcpMsg : httpMsg;
                ::send(s[i], &m[at % m.size()], 1, MSG_NOSIGNAL);
            }
            ++at;
            for (int k = 0; k < 10 && !stop; ++k)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        for (int fd : s)
            ::close(fd);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Latencies("with 50 slow senders (1 byte/s)", t.http, slowSeconds * 150);
    stop = true;
    slow.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // 4. garbage
    const long before = vztest::RssKiB(pid);
    long peak = before;
    {
        RssSampler sampler(pid);
        std::string block(1 << 20, 'g');
        for (size_t i = 0; i < block.size(); i += 97)
            block[i] = static_cast<char>("{[\"\\}] x"[i % 8]);
        const int g = vztest::ConnectFrom(kFlooder, t.tcp);
        const auto g0 = Clock::now();
        long sent = 0;
        for (long m = 0; m < garbageMiB && g >= 0; ++m) {
            size_t off = 0;
            while (off < block.size()) {
                const ssize_t n = ::send(g, block.data() + off, block.size() - off, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                off += static_cast<size_t>(n);
                sent += n;
            }
            if (off < block.size())
                break;
        }
        const double secs = std::chrono::duration<double>(Clock::now() - g0).count();
        if (g >= 0)
            ::close(g);
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        peak = sampler.Peak();
        std::printf("garbage into TCP: %.1f MiB in %.1f s (%.1f MiB/s); terminal rss before %ld KiB, peak %ld KiB, after %ld KiB\n",
                    sent / 1048576.0, secs, sent / 1048576.0 / secs, before, peak, vztest::RssKiB(pid));
    }
    Latencies("after the garbage", t.http, 50);

    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::printf("terminal exit: %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    std::system(("rm -rf '" + h + "'").c_str());
    return 0;
}
