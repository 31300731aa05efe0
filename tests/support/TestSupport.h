#pragma once
// Helpers shared by the test suites: temporary folders, child processes, the log in clear.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "backend/MessageKey.h"

namespace vztest {

// A message.key for test program folders (the AES test vector's key, a counting IV), and
// its two values as the file holds them.
inline constexpr char kTestKeyFile[] = "key=2b7e151628aed2a6abf7158809cf4f3c\niv=000102030405060708090a0b0c0d0e0f\n";
inline constexpr char kTestKeyHex[] = "2b7e151628aed2a6abf7158809cf4f3c";
inline constexpr char kTestIvHex[] = "000102030405060708090a0b0c0d0e0f";
// That key pair, read.
MessageKey TestKey();

// A fresh folder under /tmp, removed with its content when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }  // ends in '/'
    std::string operator/(const std::string& name) const { return path_ + name; }

private:
    std::string path_;
};

// The process's time zone (TZ) set for the object's life, the one before put back after.
class TimeZone {
public:
    explicit TimeZone(const char* tz);
    ~TimeZone();
    TimeZone(const TimeZone&) = delete;
    TimeZone& operator=(const TimeZone&) = delete;

private:
    bool had_ = false;
    std::string old_;
};

void WriteFile(const std::string& path, const std::string& data);
std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);
// The lines of `text` that contain `part`.
std::vector<std::string> LinesWith(const std::string& text, const std::string& part);

// libfaketime's library (preloaded to run a program at a time of day of the test's choosing);
// empty when the package faketime is not installed.
std::string FaketimeLibrary();

// A program started in the background with its standard error captured to a file.
class Child {
public:
    // `env` entries are "NAME=value" added to (or replacing in) the environment.
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
    ~Child();  // kills the child when still running
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    void Signal(int sig);
    // Waits for the exit; -1 on time-out. The result is the exit code (128 + signal when killed).
    int Wait(std::chrono::milliseconds timeout);
    bool Running();
    std::string Stderr() const;
    std::string Stdout() const;

private:
    pid_t pid_ = -1;
    int status_ = -1;
    bool reaped_ = false;
    std::string errPath_;
    std::string outPath_;
};

// Path of a program built beside the tests.
std::string BuildPath(const std::string& program);

// The log file's lines in clear (scrambled lines turned back, others as they are).
std::vector<std::string> ReadLogLines(const std::string& path);
// Whether a line of that log, in clear, holds `text`.
bool LogHas(const std::string& path, const std::string& text);

// Polls `cond` every 10 ms until it holds or `timeout` passes.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout);

// Captures what the debug channel (standard error) gets while it lives; tracing is on.
class TraceCapture {
public:
    TraceCapture();
    ~TraceCapture();
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;
    std::string Text() const;
    std::vector<std::string> Lines() const;

private:
    int savedFd_ = -1;
    std::string path_;
    bool wasOn_ = false;
};

// Little-endian writers and a 44.1 kHz 16-bit mono WAV of `ms` milliseconds at the
// constant sample value `level`.
void Put16(std::string& s, uint16_t v);
void Put32(std::string& s, uint32_t v);
std::string MakeWav(int16_t level, int ms);
// A terminal's program folder as a site has it: voice/<code>.wav of `ms` milliseconds at each
// code's constant sample value, and the test key in message.key (mode 600).
void WriteTerminalHome(const std::string& home, const std::map<std::string, int16_t>& clips, int ms);

// What SDL's disk driver wrote (16-bit stereo), read as runs of one constant sample value of
// the left channel: (value, frames), in the order played. A clip of MakeWav is one run.
std::vector<std::pair<int16_t, size_t>> SampleRuns(const std::string& raw);

// Loopback client sockets: blocking, 5 s send/receive time-outs, no Nagle delay; -1 when
// the connection is refused.
int Connect(uint16_t port);
// The same from the local address `from` (any 127.x.y.z answers on lo): another peer, as far
// as the terminal's per-address rules go.
int ConnectFrom(const char* from, uint16_t port);
bool SendAll(int fd, const std::string& data);

// A TCP port on 127.0.0.1 that was free a moment ago.
// A socket listening on `port` (0: any) of every address (or of 127.0.0.1 only), as another
// program holding the port would; -1 when it cannot. SO_REUSEADDR lets it bind over
// connections of earlier tests in TIME_WAIT.
int ListenOn(uint16_t port, bool loopbackOnly = false, int backlog = 4);
// The elements `tag` of a piece of markup (SVG, a serialized DOM) whose class begins with
// `classPrefix`, each as its attributes.
std::vector<std::map<std::string, std::string>> ElementsWithClass(const std::string& markup, const std::string& tag,
                                                                  const std::string& classPrefix);
uint16_t FreePort();
// Whether a connection to the loopback port is accepted now (it is closed at once).
bool Accepts(uint16_t port);

// The resident memory of process `pid` in KiB (VmRSS); -1 when it cannot be read.
long RssKiB(pid_t pid);

}  // namespace vztest
