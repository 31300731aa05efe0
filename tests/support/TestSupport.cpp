/*
 * Gives test programs their surroundings: scratch files, child processes, captured output, sample
 * audio and loopback sockets. Several classes change something in the constructor and put it back
 * in the destructor, so an object's scope decides how long the change lasts. A child writes into
 * temporary files that are read afresh at each query, which lets a test poll a running program
 * with WaitFor. TZ, standard error and the trace switch belong to the whole process, so objects
 * that change the same one must end in reverse order of creation.
 */
#include "TestSupport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <glob.h>
#include <chrono>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <ftw.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "shell/log/DebugTrace.h"
#include "shell/log/Log.h"

extern char** environ;

namespace vztest {

namespace {
// Callback for nftw. It returns 0 even when the removal fails, because a non-zero result would
// stop the walk and leave the remaining entries behind.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*)
{
    ::remove(path);
    return 0;
}
}  // namespace

TimeZone::TimeZone(const char* tz)
{
    // The old value is copied into old_ before setenv runs, since the pointer from getenv may no
    // longer hold it afterwards.
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    old_ = old ? old : "";
    ::setenv("TZ", tz, 1);
    ::tzset();
}

TimeZone::~TimeZone()
{
    // An unset TZ and an empty one mean different things to the C library, so had_ decides between
    // restoring and unsetting. The tzset that follows makes the library take up the change.
    if (had_)
        ::setenv("TZ", old_.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

TempDir::TempDir()
{
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal. The slash added below lets operator/ append a bare name.
    char tmpl[] = "/tmp/vztest.XXXXXX";
    char* p = ::mkdtemp(tmpl);
    path_ = std::string(p ? p : "/tmp") + "/";
}

// The folder's own rights are restored first, because a test may have taken them away and the walk
// could then not read it. FTW_DEPTH visits the content before its folder, as a folder must be
// empty to be removed; FTW_PHYS keeps the walk from following symbolic links out of the tree.
TempDir::~TempDir()
{
    ::chmod(path_.c_str(), 0700);
    ::nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

void WriteFile(const std::string& path, const std::string& data)
{
    // Binary mode and truncation make the file hold exactly the given bytes, including "\r\n" and
    // NULs, whatever was there before.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::vector<std::string> LinesWith(const std::string& text, const std::string& part)
{
    std::vector<std::string> out;
    size_t pos = 0;
    // A last line without a newline still counts, while a final newline adds no empty line: for
    // "a\nb\n" pos goes 0, 2, 4 and stops at the size, 4.
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            nl = text.size();
        const std::string line = text.substr(pos, nl - pos);
        if (line.find(part) != std::string::npos)
            out.push_back(line);
        pos = nl + 1;
    }
    return out;
}

void WriteTerminalHome(const std::string& home, const std::map<std::string, int16_t>& clips, int ms)
{
    ::mkdir((home + "/voice").c_str(), 0755);
    // Each map key becomes a file name, so 'home' must already exist and keys must be valid names;
    // mkdir above adds just the voice folder.
    for (const auto& kv : clips)
        WriteFile(home + "/voice/" + kv.first + ".wav", MakeWav(kv.second, ms));
    WriteFile(home + "/message.key", kTestKeyFile);
    ::chmod((home + "/message.key").c_str(), 0600);
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string FaketimeLibrary()
{
    // The wildcard stands for the architecture's library folder. Zero-initialising the result lets
    // globfree run on both paths, also when nothing matched.
    glob_t found{};
    std::string path;
    if (::glob("/usr/lib/*/faketime/libfaketimeMT.so.1", 0, nullptr, &found) == 0 && found.gl_pathc > 0)
        path = found.gl_pathv[0];
    ::globfree(&found);
    return path;
}

bool FileExists(const std::string& path)
{
    // stat follows symbolic links, so a folder counts as existing and a dangling link does not.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Both output files are made before the fork, so Stdout and Stderr can be read as soon as the
// constructor returns, even if the program has not written yet.
Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env)
{
    char tmpl[] = "/tmp/vzchild.XXXXXX";
    int fd = ::mkstemp(tmpl);
    errPath_ = tmpl;
    char tmpl2[] = "/tmp/vzchild.XXXXXX";
    int fd2 = ::mkstemp(tmpl2);
    outPath_ = tmpl2;

    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
        std::string s = *e;
        bool replaced = false;
        for (const auto& add : env) {
            // The comparison includes the '=', so "TZ=UTC" replaces "TZ=..." but leaves
            // "TZDIR=..." alone. It relies on each added entry holding an '='.
            auto eq = add.find('=');
            if (s.compare(0, eq + 1, add, 0, eq + 1) == 0)
                replaced = true;
        }
        if (!replaced)
            envStrings.push_back(s);
    }
    for (const auto& add : env)
        envStrings.push_back(add);

    pid_ = ::fork();
    // From here the child only prepares its streams and arguments. execve does no PATH search, so
    // argv[0] must be a path. If it fails, _exit(127) gives the shell's usual code for a command
    // that could not be run, without flushing stdio buffers inherited from the parent a second
    // time.
    if (pid_ == 0) {
        ::dup2(fd, STDERR_FILENO);
        ::dup2(fd2, STDOUT_FILENO);
        // With /dev/null as input, a program that reads standard input gets end of file at once
        // instead of waiting on the test's terminal.
        int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0)
            ::dup2(devnull, STDIN_FILENO);
        std::vector<char*> args, envp;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        // execve finds the end of both arrays by a null pointer. The strings belong to argv and
        // envStrings, which outlive the call.
        args.push_back(nullptr);
        for (const auto& e : envStrings)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::close(fd);
    ::close(fd2);
}

Child::~Child()
{
    // Once reaped, the process id may be given to another process, so no signal is sent then. The
    // waitpid after SIGKILL keeps a zombie from staying behind.
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
    }
    ::unlink(errPath_.c_str());
    ::unlink(outPath_.c_str());
}

void Child::Signal(int sig)
{
    if (pid_ > 0 && !reaped_)
        ::kill(pid_, sig);
}

bool Child::Running()
{
    if (reaped_)
        return false;
    // WNOHANG gives 0 while the child runs. An exit status can be collected just once, so it is
    // kept in status_ and reaped_ stops later calls from asking again.
    pid_t r = ::waitpid(pid_, &status_, WNOHANG);
    if (r == pid_)
        reaped_ = true;
    return !reaped_;
}

int Child::Wait(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Running also collects the status used below. A time-out leaves the child running, so Wait
    // can be called again, and a zero time-out still checks once.
    while (Running()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(status_))
        return WEXITSTATUS(status_);
    // Follows the shell's convention: a child ended by SIGKILL (9) gives 137, one ended by SIGTERM
    // (15) gives 143.
    if (WIFSIGNALED(status_))
        return 128 + WTERMSIG(status_);
    return -1;
}

std::string Child::Stderr() const { return ReadFile(errPath_); }
std::string Child::Stdout() const { return ReadFile(outPath_); }

std::string BuildPath(const std::string& program) { return std::string(VZ_BUILD_DIR) + "/" + program; }

std::vector<std::string> ReadLogLines(const std::string& path)
{
    // The log of this process (the in-process tests'): what it was given so far, written.
    FlushLog();
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        // getline removes the '\n' but not the '\r' of a "\r\n" ending, which has to go before the
        // line is unscrambled or compared.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::string text;
        lines.push_back(UnscrambleLine(line, text) ? text : line);
    }
    return lines;
}

bool LogHas(const std::string& path, const std::string& text)
{
    for (const auto& l : ReadLogLines(path))
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the clock, so it runs at least once even with a zero
    // time-out. A slow condition can stretch the wait past the deadline.
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TraceCapture::TraceCapture()
{
    char tmpl[] = "/tmp/vztrace.XXXXXX";
    const int fd = ::mkstemp(tmpl);
    path_ = tmpl;
    // Text already buffered goes to the old standard error before descriptor 2 is redirected;
    // otherwise it would land in the capture.
    std::fflush(stderr);
    savedFd_ = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    // The previous state is remembered, not assumed off, so a capture inside another leaves
    // tracing on when it ends.
    wasOn_ = IsTraceEnabled();
    SetTraceEnabled(true);
}

TraceCapture::~TraceCapture()
{
    SetTraceEnabled(wasOn_);
    // The flush comes before the descriptor is put back, so pending trace text still goes to the
    // capture file and not to the real standard error.
    std::fflush(stderr);
    ::dup2(savedFd_, STDERR_FILENO);
    ::close(savedFd_);
    ::unlink(path_.c_str());
}

std::string TraceCapture::Text() const { return ReadFile(path_); }

std::vector<std::string> TraceCapture::Lines() const
{
    std::vector<std::string> out;
    std::istringstream in(Text());
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

void Put16(std::string& s, uint16_t v)
{
    // Low byte first: 0x1234 is written as 34 12.
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>(v >> 8));
}

void Put32(std::string& s, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string MakeWav(int16_t level, int ms)
{
    const uint32_t rate = 44100;
    // Rounds down to whole frames: 100 ms gives 4410, 1 ms gives 44. The 32-bit product holds up
    // to 97391 ms.
    const uint32_t frames = rate * static_cast<uint32_t>(ms) / 1000;
    std::string s = "RIFF";
    // The RIFF size leaves out its own 8-byte header: 4 bytes for "WAVE", 24 for the format chunk
    // and 8 for the data header make 36. For 100 ms the data is 8820 bytes and this field 8856.
    Put32(s, 36 + frames * 2);
    s += "WAVEfmt ";
    Put32(s, 16);
    Put16(s, 1);  // PCM
    Put16(s, 1);  // mono
    Put32(s, rate);
    // Bytes per second, then bytes per frame, then bits per sample; all three must agree with
    // 16-bit mono.
    Put32(s, rate * 2);
    Put16(s, 2);
    Put16(s, 16);
    s += "data";
    Put32(s, frames * 2);
    for (uint32_t i = 0; i < frames; ++i)
        Put16(s, static_cast<uint16_t>(level));
    return s;
}

std::vector<std::pair<int16_t, size_t>> SampleRuns(const std::string& raw)
{
    std::vector<std::pair<int16_t, size_t>> runs;
    // A stereo frame is 4 bytes, of which the first two are the left sample. The bound skips an
    // incomplete frame at the end, as when the writer was stopped midway.
    for (size_t i = 0; i + 3 < raw.size(); i += 4) {
        // Without the uint8_t casts a byte of 0x80 or more would be sign-extended and spoil the
        // OR. FE FF gives 0xFFFE, which is -2.
        const int16_t v =
            static_cast<int16_t>(static_cast<uint8_t>(raw[i]) | (static_cast<uint8_t>(raw[i + 1]) << 8));
        if (!runs.empty() && runs.back().first == v)
            ++runs.back().second;
        else
            runs.push_back({v, 1});
    }
    return runs;
}

int Connect(uint16_t port) { return ConnectFrom(nullptr, port); }

int ConnectFrom(const char* from, uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // The local address must be bound before connect, which would otherwise choose one. The port
    // stays 0, so the kernel picks it.
    if (from != nullptr) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (::inet_pton(AF_INET, from, &local.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    // Set after connect, so these limits cover sending and receiving but not the connection
    // attempt.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

bool SendAll(int fd, const std::string& data)
{
    size_t off = 0;
    while (off < data.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE
        // would end the test program.
        const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // A send that hits the 5 s limit set by ConnectFrom also ends here. Some of the data may
        // already have gone out when false is returned.
        if (n <= 0)
            return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

int ListenOn(uint16_t port, bool loopbackOnly, int backlog)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(loopbackOnly ? INADDR_LOOPBACK : INADDR_ANY);
    // A failed socket call is caught here too, and the descriptor is closed only if there was one.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, backlog) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

bool Accepts(uint16_t port)
{
    // This makes a real connection, so the server under test sees a client that connects and
    // leaves without sending anything.
    const int fd = Connect(port);
    if (fd >= 0)
        ::close(fd);
    return fd >= 0;
}

namespace {
bool CanBind(uint16_t port)
{
    // SO_REUSEADDR is not set, so the test is stricter than ListenOn: a port still held by
    // connections in TIME_WAIT counts as taken.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
}
}  // namespace

// A port the kernel never hands out on its own: below the range it picks the local ports of
// outgoing connections from. A port from bind(0) lies inside that range, so any connection
// made between the pick and the terminal's listen (a probe, a client of another test) could
// take it and the listen would fail with "Address already in use".
uint16_t FreePort()
{
    // Used when the kernel's range cannot be read; it is the usual lower end on Linux.
    unsigned low = 32768;
    {
        std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
        unsigned lo = 0, hi = 0;
        if (in >> lo >> hi && lo > 0)
            low = lo;
    }
    constexpr unsigned kFirst = 10000;
    // Picks at random only with more than 1000 ports to choose from. With low at 32768 the choice
    // is 10000 to 32767; with 11000 or less the kernel chooses below.
    if (low > kFirst + 1000) {
        // Process id, clock and thread id are mixed into the seed so that tests running in
        // parallel do not try the same ports in the same order.
        thread_local std::mt19937 pick(
            static_cast<unsigned>(::getpid()) ^
            static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
            static_cast<unsigned>(std::hash<std::thread::id>{}(std::this_thread::get_id())));
        std::uniform_int_distribution<unsigned> any(kFirst, low - 1);
        for (int tries = 0; tries < 200; ++tries) {
            const auto port = static_cast<uint16_t>(any(pick));
            if (CanBind(port))
                return port;
        }
    }
    // Fallback: binding port 0 lets the kernel choose, and getsockname tells which port it took.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    uint16_t port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

std::vector<std::map<std::string, std::string>> ElementsWithClass(const std::string& markup, const std::string& tag,
                                                                  const std::string& classPrefix)
{
    std::vector<std::map<std::string, std::string>> out;
    // The whitespace after the tag keeps "g" from matching "<glyph". The tag goes into the pattern
    // as it is, so it must not hold regex special characters.
    const std::regex element("<" + tag + R"(\s([^>]*)>)");
    const std::regex attribute(R"re(([a-z0-9-]+)="([^"]*)")re");
    for (auto it = std::sregex_iterator(markup.begin(), markup.end(), element); it != std::sregex_iterator(); ++it) {
        std::map<std::string, std::string> attrs;
        // A named copy is needed because the attribute iterator keeps pointing into this string
        // while the loop runs.
        const std::string body = (*it)[1];
        for (auto a = std::sregex_iterator(body.begin(), body.end(), attribute); a != std::sregex_iterator(); ++a)
            attrs[(*a)[1]] = (*a)[2];
        // Looking up a missing class adds an empty one, which passes only an empty prefix. rfind
        // from position 0 tests the beginning alone.
        if (attrs["class"].rfind(classPrefix, 0) == 0)
            out.push_back(attrs);
    }
    return out;
}

long RssKiB(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // atol skips the blanks after the colon and stops before the unit, so "VmRSS:   1234 kB" gives
    // 1234.
    while (std::getline(in, line))
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

MessageKey TestKey()
{
    MessageKey key;
    std::string error;
    ParseMessageKey(kTestKeyFile, key, error);
    return key;
}

}  // namespace vztest
