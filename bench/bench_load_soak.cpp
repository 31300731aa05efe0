// Soak: the headless terminal (SDL's dummy driver, a stand-in backend from vudazur-backend)
// gets a steady mix of valid and invalid requests on both ports, and a configuration change
// every 10 s (the backend's sections file is rewritten, then a 3101 asks for the pull).
// Valid requests come at about 20 a second, slower than the player speaks their 5 ms clips,
// so the play queue does not grow. Prints the terminal's resident memory at the start, every
// 5 minutes and once the queue has drained after the last request, and checks that every
// valid 4001-4005 request was received and understood: with every clip present and a call
// count of 1, each valid request queues exactly one play task, so the "[SocketMsgHandler::Parse]
// receive info:" lines of valid requests in the log (each carries a serial number) must equal
// the valid requests sent. The log rotates during a long soak: it is followed as it is written
// (vudazur-logcat -f) and counted from that copy.
//
//   bench_load_soak [seconds=1800]

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <set>
#include <sstream>
#include <iterator>
#include <spawn.h>
#include <string>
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
#include "shell/text/JsonUtil.h"
#include "InboundHome.h"
#include "TestSupport.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

void Send(uint16_t port, const std::string& bytes, bool http)
{
    const int fd = vztest::Connect(port);
    if (fd < 0)
        return;
    const std::string wire = http ? "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                                        std::to_string(bytes.size()) + "\r\n\r\n" + bytes
                                  : bytes;
    ::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char buf[256];
    while (::recv(fd, buf, sizeof(buf), 0) > 0) {
    }
    ::close(fd);
}

// The process's CPU time so far, in clock ticks.
long CpuTicks(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string f;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14)
            utime = std::atol(f.c_str());
        if (i == 15)
            stime = std::atol(f.c_str());
    }
    return utime + stime;
}

pid_t Spawn(std::vector<std::string> args, const std::vector<std::string>& env, const std::string& out)
{
    std::vector<char*> av;
    for (auto& a : args)
        av.push_back(&a[0]);
    av.push_back(nullptr);
    std::vector<std::string> envs = env;
    std::vector<char*> ev;
    for (auto& e : envs)
        ev.push_back(&e[0]);
    for (char** e = environ; *e; ++e)
        ev.push_back(*e);
    ev.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (out + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    if (::posix_spawn(&pid, args[0].c_str(), &fa, nullptr, av.data(), ev.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

}  // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 1800;
    std::signal(SIGPIPE, SIG_IGN);
    char home[] = "/tmp/vzsoak.XXXXXX";
    if (!::mkdtemp(home))
        return 1;
    const std::string h = std::string(home) + "/";
    ::mkdir((h + "rt").c_str(), 0700);
    ::mkdir((h + "voice").c_str(), 0755);
    for (const char* code : {"tobar1", "pleaseto1", "attention1", "seatcall1", "MachineNum", "xiaji", "1", "2", "3",
                             "ding"})
        WriteWholeFile(h + "voice/" + code + ".wav", vztest::MakeWav(257, 5));
    WriteWholeFile(h + "message.key", vztest::kTestKeyFile);
    ::chmod((h + "message.key").c_str(), 0600);
    WriteWholeFile(h + "Vudazuruzorav.ini", "[param]\nbgip=127.0.0.1\n");
    auto sections = [&](int n) {
        WriteWholeFile(h + "sections.json", "{\"voice_global\":{\"callTimes\":1,\"seatOn\":" + std::to_string(n % 2) +
                                                ",\"volume\":" + std::to_string(50 + n % 40) +
                                                "},\"voice_call\":{},\"voice_daily\":[]}");
    };
    sections(0);
    auto envelope = [&](const std::string& inner) {
        return inboundtest::Envelope(inner);
    };

    const uint16_t tcp = vztest::FreePort(), http = vztest::FreePort(), backend = vztest::FreePort();
    const std::string dir = vztest::BuildPath("");
    const pid_t back = Spawn({dir + "vudazur-backend", "--home", h, "--port", std::to_string(backend), "--sections",
                              h + "sections.json"},
                             {}, h + "backend.out");
    const pid_t term = Spawn({dir + "VuDazurUzorav", "--headless", "--home", h, "--tcp-port", std::to_string(tcp),
                              "--http-port", std::to_string(http), "--backend-port", std::to_string(backend),
                              "--lock-dir", h + "rt"},
                             {"XDG_RUNTIME_DIR=" + h + "rt", "SDL_AUDIODRIVER=dummy"}, h + "term.out");
    if (back < 0 || term < 0) {
        std::fprintf(stderr, "cannot start the programs from %s\n", dir.c_str());
        return 1;
    }
    // A copy of the log in clear, written as the log grows and across its rotations.
    const pid_t follower = Spawn({dir + "vudazur-logcat", "-f", h + "qmVoiceSrv.log"}, {}, h + "clear.log");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long rssStart = vztest::RssKiB(term);
    std::printf("terminal rss at the start: %ld KiB\n", rssStart);
    std::fflush(stdout);
    auto lastReport = Clock::now();

    long valid = 0, invalid = 0, changes = 0;
    const auto t0 = Clock::now();
    auto lastChange = t0;
    long serial = 0;
    while (Clock::now() - t0 < std::chrono::seconds(seconds)) {
        const bool viaHttp = serial % 2 == 1;
        const uint16_t port = viaHttp ? http : tcp;
        // Valid: serial numbers ride in the role or seat (digits only, so every clip exists).
        const int action = 4001 + static_cast<int>(serial % 5);
        const std::string tag = std::to_string(serial);
        std::string inner;
        switch (action) {
        case 4001: inner = R"({"action":4001,"body":{"role":"1","n":")" + tag + "\"}}"; break;
        case 4003: inner = R"({"action":4003,"body":{"voice_code":"ding","n":")" + tag + "\"}}"; break;
        default:
            inner = "{\"action\":" + std::to_string(action) + R"(,"body":{"role":"1","seat":"123","n":")" + tag + "\"}}";
        }
        Send(port, envelope(inner), viaHttp);
        ++valid;
        // Invalid, by turns: garbage, a broken envelope, a message without its seat.
        switch (serial % 3) {
        case 0: Send(port, "\x01\x02garbage{{{", viaHttp); break;
        case 1: Send(port, R"({"info":"not base64 at all"})", viaHttp); break;
        default: Send(port, envelope(R"({"action":4002,"body":{"role":"1","bad":"1"}})"), viaHttp);
        }
        ++invalid;
        ++serial;
        if (Clock::now() - lastChange >= std::chrono::seconds(10)) {
            lastChange = Clock::now();
            sections(static_cast<int>(++changes));
            Send(tcp, envelope(R"({"action":3101,"body":{"key":"voice_global"}})"), false);
        }
        if (Clock::now() - lastReport >= std::chrono::minutes(5)) {
            lastReport = Clock::now();
            std::printf("terminal rss after %ld s: %ld KiB\n",
                        static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(lastReport - t0).count()),
                        vztest::RssKiB(term));
            std::fflush(stdout);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The queue has drained when the terminal stops using CPU (at most 2 minutes).
    for (int i = 0; i < 60; ++i) {
        const long before = CpuTicks(term);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        if (CpuTicks(term) - before <= 1)
            break;
    }
    const long rssEnd = vztest::RssKiB(term);
    const bool alive = ::kill(term, 0) == 0;
    ::kill(term, SIGTERM);
    int status = 0;
    ::waitpid(term, &status, 0);
    ::kill(back, SIGTERM);
    ::waitpid(back, nullptr, 0);
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the follower reads every 250 ms
    ::kill(follower, SIGTERM);
    ::waitpid(follower, nullptr, 0);

    // Count the valid requests the log shows as received (one per serial number).
    std::set<long> seen;
    std::string line;
    long pulls = 0;
    std::ifstream log(h + "clear.log");
    while (std::getline(log, line)) {
        if (line.find("[ChargeHttpConfigResponse::Parse] config keys") != std::string::npos)
            ++pulls;
        const size_t at = line.find("[SocketMsgHandler::Parse] receive info:");
        const size_t n = line.find("\"n\":\"", at == std::string::npos ? 0 : at);
        if (at != std::string::npos && n != std::string::npos)
            seen.insert(std::atol(line.c_str() + n + 5));
    }
    std::printf("soak %d s: valid sent %ld, valid received %zu, invalid sent %ld, configuration changes %ld, "
                "pulls taken %ld\n",
                seconds, valid, seen.size(), invalid, changes, pulls);
    std::printf("terminal rss start %ld KiB, end (queue drained) %ld KiB; alive at the end: %s; exit %d\n", rssStart, rssEnd,
                alive ? "yes" : "NO", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    if (std::getenv("VZ_SOAK_KEEP") == nullptr)
        std::system(("rm -rf '" + h + "'").c_str());
    else
        std::printf("kept %s\n", h.c_str());
    return alive && static_cast<long>(seen.size()) == valid ? 0 : 1;
}
