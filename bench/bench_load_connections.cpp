// Connection load on a running terminal (the headless program beside this benchmark, on
// loopback ports of its own, SDL's dummy audio driver):
//   1. N idle TCP connections held open (default 10,000) while HTTP requests on other
//      connections are timed (a GET is answered 405 at once: the answer to time);
//   2. slow senders, one byte a second on both ports, while the same requests are timed;
//   3. G MiB of garbage streamed into the TCP port (default 1024 = 1 GiB): throughput and the
//      terminal's resident memory before, peak and after.
//
//   bench_load_connections [idle=10000] [garbage_mib=1024] [slow_seconds=10]

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string SelfDir()
{
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    std::string p(buf, n > 0 ? static_cast<size_t>(n) : 0);
    return p.substr(0, p.rfind('/') + 1);
}

uint16_t FreePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

int Connect(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    return fd;
}

long RssKiB(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

// One HTTP GET on a fresh connection: milliseconds to the status line, -1 on failure.
double TimedGet(uint16_t port)
{
    const auto t0 = Clock::now();
    const int fd = Connect(port);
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

}  // namespace

int main(int argc, char** argv)
{
    const int idle = argc > 1 ? std::atoi(argv[1]) : 10000;
    const long garbageMiB = argc > 2 ? std::atol(argv[2]) : 1024;
    const int slowSeconds = argc > 3 ? std::atoi(argv[3]) : 10;
    std::signal(SIGPIPE, SIG_IGN);

    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);

    char home[] = "/tmp/vzload.XXXXXX";
    if (!::mkdtemp(home))
        return 1;
    const std::string h = std::string(home) + "/";
    ::mkdir((h + "rt").c_str(), 0700);
    const uint16_t tcp = FreePort(), http = FreePort(), backend = FreePort();
    const std::string program = SelfDir() + "VuDazurUzorav";
    const std::string tcpS = std::to_string(tcp), httpS = std::to_string(http), backS = std::to_string(backend);
    std::vector<std::string> args = {program, "--headless", "--home", h, "--tcp-port", tcpS, "--http-port", httpS,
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
    pid_t pid = -1;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, av.data(), ev.data()) != 0) {
        std::fprintf(stderr, "cannot start %s\n", program.c_str());
        return 1;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (TimedGet(http) < 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::printf("terminal pid %d, rss at start %ld KiB\n", static_cast<int>(pid), RssKiB(pid));
    Latencies("baseline", http, 200);

    // 1. idle connections
    std::vector<int> fds;
    const auto t0 = Clock::now();
    for (int i = 0; i < idle; ++i) {
        const int fd = Connect(tcp);
        if (fd < 0)
            break;
        fds.push_back(fd);
    }
    std::printf("idle TCP connections open: %zu of %d in %.1f s, terminal rss %ld KiB\n", fds.size(), idle,
                std::chrono::duration<double>(Clock::now() - t0).count(), RssKiB(pid));
    Latencies("with idle connections", http, 200);

    // 2. slow senders on both ports
    std::atomic<bool> stop{false};
    std::thread slow([&] {
        std::vector<int> s;
        for (int i = 0; i < 50; ++i) {
            const int fd = Connect(i % 2 ? tcp : http);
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
    Latencies("with 50 slow senders (1 byte/s)", http, slowSeconds * 150);
    stop = true;
    slow.join();
    for (int fd : fds)
        ::close(fd);
    fds.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // 3. garbage
    const long before = RssKiB(pid);
    long peak = before;
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
        while (sampling) {
            peak = std::max(peak, RssKiB(pid));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    std::string block(1 << 20, 'g');
    for (size_t i = 0; i < block.size(); i += 97)
        block[i] = static_cast<char>("{[\"\\}] x"[i % 8]);
    const int g = Connect(tcp);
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
    sampling = false;
    sampler.join();
    std::printf("garbage into TCP: %.1f MiB in %.1f s (%.1f MiB/s); terminal rss before %ld KiB, peak %ld KiB, after %ld KiB\n",
                sent / 1048576.0, secs, sent / 1048576.0 / secs, before, peak, RssKiB(pid));
    Latencies("after the garbage", http, 50);

    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::printf("terminal exit: %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    std::system(("rm -rf '" + h + "'").c_str());
    return 0;
}
