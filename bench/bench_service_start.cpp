// The terminal without a window: the time from exec to both ports accepting connections
// (median over RUNS starts), then the idle resident memory with its largest mappings.
//
//   build/bench_service_start [PROGRAM] [RUNS] [IDLE_SECONDS]
//
// PROGRAM defaults to the service program beside this benchmark; give the window program
// with --headless appended by naming it ("VuDazurUzorav" runs as `VuDazurUzorav --headless`).
// Every run uses a fresh program folder, lock folder and free loopback ports. Prints figures;
// it is not a test.

#include <algorithm>
#include <cctype>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "TestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;

// The kernel completes a loopback connect as soon as the port listens, so true can come before the
// program has called accept. The program sees a connection that closes without sending a byte.
bool Accepts(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::close(fd);
    return ok;
}

struct Started {
    pid_t pid = -1;
    double ms = -1;  // exec to both ports accepting; -1 when they never did
};

// Returns with the program still running, even when ms is -1, so the caller has to pass the pid to
// Stop. The work folder is wiped first, which makes each start a first start.
Started Start(const std::string& program, bool headlessFlag, const std::string& work)
{
    const std::string home = work + "/home", lock = work + "/lock";
    std::system(("rm -rf '" + work + "' && mkdir -p '" + home + "' '" + lock + "'").c_str());
    const uint16_t tcp = vztest::FreePort(), http = vztest::FreePort(), backend = vztest::FreePort();
    std::vector<std::string> args = {program,   "--home",      home,  "--lock-dir", lock,
                                     "--tcp-port", std::to_string(tcp), "--http-port", std::to_string(http),
                                     "--backend-port", std::to_string(backend)};
    if (headlessFlag)
        args.push_back("--headless");
    std::vector<char*> argv;
    // These pointers lead into the strings of args, so args must not change from here on; that is
    // why --headless is added earlier.
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    Started s;
    // Taken before the fork, so the figure includes the cost of the fork as well as the exec.
    const auto t0 = Clock::now();
    s.pid = ::fork();
    if (s.pid == 0) {
        ::setenv("SDL_AUDIODRIVER", "dummy", 1);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execv(argv[0], argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and the stdio buffers
        // copied from the parent, which would otherwise be written twice.
        _exit(127);
    }
    bool tcpUp = false, httpUp = false;
    while (Clock::now() - t0 < std::chrono::seconds(10)) {
        // A port that has accepted once is not tried again. If one is up after 30 ms and the other
        // after 42 ms, the result is about 42 ms.
        tcpUp = tcpUp || Accepts(tcp);
        httpUp = httpUp || Accepts(http);
        if (tcpUp && httpUp) {
            s.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            break;
        }
        // The pause between tries limits how finely the start time is resolved.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return s;
}

// Waiting for the exit leaves no zombie and makes sure the program is gone before the next Start
// deletes its folder.
void Stop(pid_t pid)
{
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// Resident kB by mapped file (anonymous memory as "[anon]"), from /proc/PID/smaps.
std::map<std::string, long> RssByFile(pid_t pid, long& total)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::map<std::string, long> out;
    std::string line, current = "[anon]";
    total = 0;
    while (std::getline(in, line)) {
        // A mapping starts with a line such as "7f12a000-7f12b000 r--p". Field names like
        // "AnonHugePages:" also begin with a hex digit, but they have no dash near the start.
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 16) {
            std::istringstream f(line);
            std::string range, perms, offset, dev, inode, path;
            f >> range >> perms >> offset >> dev >> inode;
            // Takes the rest of the line because a path may hold spaces. With no path, the erase
            // below clears whatever padding is left.
            std::getline(f, path);
            path.erase(0, path.find_first_not_of(' '));
            current = path.empty() ? "[anon]" : path;
        } else if (line.rfind("Rss:", 0) == 0) {
            const long kb = std::atol(line.c_str() + 4);
            // One file usually has several mappings, one per permission set, and their sizes are
            // added under its name.
            out[current] += kb;
            total += kb;
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string self = argv[0];
    // Without a slash rfind gives npos, and npos + 1 is 0, so dir is empty and the default program
    // is looked for in the current folder.
    const std::string dir = self.substr(0, self.rfind('/') + 1);
    std::string program = argc > 1 ? argv[1] : dir + "vudazuruzoravd";
    const int runs = argc > 2 ? std::atoi(argv[2]) : 20;
    const int idleSeconds = argc > 3 ? std::atoi(argv[3]) : 5;
    // The match is case-sensitive, so the default service program does not get the flag.
    const bool headlessFlag = program.find("VuDazurUzorav") != std::string::npos;
    // The process id keeps two benchmarks running at once from wiping each other's folder.
    const std::string work = "/tmp/vz-bench-start." + std::to_string(::getpid());

    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const Started s = Start(program, headlessFlag, work);
        // A start that timed out is left out of the figures, but its process still has to be
        // stopped.
        if (s.ms >= 0)
            times.push_back(s.ms);
        Stop(s.pid);
    }
    std::sort(times.begin(), times.end());
    if (times.empty()) {
        std::printf("%s: the ports never accepted\n", program.c_str());
        return 1;
    }
    // With an even count the median is the upper of the two middle values: for 20 starts, index
    // 10.
    std::printf("%s%s: start to both ports accepting, %zu starts: min %.1f ms, median %.1f ms, max %.1f ms\n",
                program.c_str(), headlessFlag ? " --headless" : "", times.size(), times.front(),
                times[times.size() / 2], times.back());

    // Memory is read from a start of its own, after the idle time, and not from one of the timed
    // runs.
    const Started s = Start(program, headlessFlag, work);
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    long total = 0;
    const auto byFile = RssByFile(s.pid, total);
    std::printf("idle %d s: resident %.1f MB; largest mappings (kB):\n", idleSeconds, total / 1024.0);
    std::vector<std::pair<long, std::string>> sorted;
    for (const auto& [file, kb] : byFile)
        sorted.emplace_back(kb, file);
    // Sorting through reverse iterators puts the largest first. Only 25 are listed, while total
    // covers every mapping.
    std::sort(sorted.rbegin(), sorted.rend());
    for (size_t i = 0; i < sorted.size() && i < 25; ++i)
        std::printf("  %6ld  %s\n", sorted[i].first, sorted[i].second.c_str());
    Stop(s.pid);
    std::system(("rm -rf '" + work + "'").c_str());
    return 0;
}
