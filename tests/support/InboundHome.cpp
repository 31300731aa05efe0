/*
 * Builds one temporary program folder for the test process and the helpers that send messages in
 * and read results back. The first call to Home() creates the folder, makes it the module folder
 * and working directory and opens the log there; LogPath, ClipPath and Parts go through Home(), so
 * they trigger that set-up themselves. Inner and Envelope compose an enciphered message,
 * TasksSince turns queued clip paths back into codes, and the socket readers collect what a peer
 * answers.
 */
#include "InboundHome.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/value.h>

#include "TestSupport.h"
#include "backend/AesCipher.h"
#include "backend/MessageKey.h"
#include "playback/SoundFileMgr.h"
#include "playback/VoicePlayer.h"
#include "shell/log/DebugTrace.h"
#include "shell/text/JsonUtil.h"
#include "shell/log/Log.h"
#include "shell/files/Paths.h"

namespace inboundtest {

namespace {

// Every code the handler tests compose, each with a clip of its own level.
const char* const kCodes[] = {"pleaseto1", "pleaseto2", "attention1", "attention2", "tobar1", "seatcall1",
                              "seatcall2", "MachineNum", "xiaji", "0", "1", "2", "3", "4", "5", "6", "7",
                              "8", "9", "A", "B", "\xE5\x8F\xB7" /* 号 in UTF-8 */, "ding"};

std::string SetUpHome()
{
    static vztest::TempDir dir;
    ::mkdir((dir / "voice").c_str(), 0755);
    int16_t level = 1000;
    // Levels climb by 1000 per clip: pleaseto1 gets 1000 and ding, the 23rd, gets 23000. An
    // int16_t sample ends at 32767, so the scheme has room for 32 codes.
    for (const char* code : kCodes) {
        vztest::WriteFile(dir / ("voice/" + std::string(code) + ".wav"), MakeWav(level, 40));
        level = static_cast<int16_t>(level + 1000);
    }
    vztest::WriteFile(dir / "message.key", KeyFileText());
    ::chmod((dir / "message.key").c_str(), 0600);
    SetModuleFolderOverride(dir.path());
    // The program works in its folder, as the terminal does after start-up.
    if (::chdir(dir.path().c_str()) != 0)
        std::perror("chdir");
    InitLogger(MainLoggerSlot(), dir / "qmVoiceSrv.log", "main");
    return dir.path();
}

}  // namespace

const std::string& Home()
{
    // A function-local static runs the set-up exactly once, even if several threads arrive
    // together, and keeps the returned reference valid for later callers.
    static const std::string home = SetUpHome();
    return home;
}

std::string LogPath() { return Home() + "qmVoiceSrv.log"; }

// Reads the log afresh on each call, so the result also holds lines written by earlier tests in
// the same process.
std::vector<std::string> LogLinesWith(const std::string& text)
{
    std::vector<std::string> out;
    for (auto& l : vztest::ReadLogLines(LogPath()))
        if (l.find(text) != std::string::npos)
            out.push_back(std::move(l));
    return out;
}

// The count is a total, not an increase: with 3 matching lines already logged, pass 4 to wait for
// one more.
bool WaitLogCount(const std::string& text, size_t count, std::chrono::milliseconds timeout)
{
    return vztest::WaitFor([&] { return LogLinesWith(text).size() >= count; }, timeout);
}

std::string KeyFileText() { return vztest::kTestKeyFile; }

std::string Envelope(const std::string& inner)
{
    // The same key that Parts installs, so a handler built on its deps can decipher the envelope.
    const MessageKey key = vztest::TestKey();
    Json::Value env(Json::objectValue);
    env["info"] = AesEncrypt(16, key.key, key.iv, inner, kAesModeCfb, false);
    return WriteCompactJson(env);
}

std::string Inner(int action, const std::map<std::string, std::string>& body)
{
    Json::Value inner(Json::objectValue);
    inner["action"] = action;
    Json::Value b(Json::objectValue);
    // Body values always go out as JSON strings, while the action is a number: 4002 with role 1
    // gives {"action":4002,"body":{"role":"1"}}. An empty map gives {} rather than null.
    for (const auto& kv : body)
        b[kv.first] = kv.second;
    inner["body"] = b;
    return WriteCompactJson(inner);
}

std::string ClipPath(const std::string& code) { return Home() + "voice/" + code + ".wav"; }

// Passing Home() here puts the clips on disk before InitSoundFiles looks for them.
Parts::Parts() : catalogue(Home()), player(Home())
{
    key.Install(vztest::TestKey());
    catalogue.InitSoundFiles();
}

std::vector<std::vector<std::string>> Parts::TasksSince(size_t before)
{
    auto all = player.PendingTasks();
    std::vector<std::vector<std::string>> out;
    // Counting by position works because the player's worker is not started, so nothing leaves the
    // front of the queue. A `before` beyond the end gives an empty result.
    for (size_t i = before; i < all.size(); ++i) {
        std::vector<std::string> codes;
        for (const auto& path : all[i]) {
            std::string p = path;
            if (p.compare(0, Home().size(), Home()) == 0)
                p = p.substr(Home().size());
            const std::string voice = "voice/", wav = ".wav";
            // <home>voice/ding.wav has lost its home prefix by now and yields ding. The strict
            // size check demands a non-empty code and keeps the unsigned subtractions below from
            // wrapping on short paths.
            if (p.size() > voice.size() + wav.size() && p.compare(0, voice.size(), voice) == 0 &&
                p.compare(p.size() - wav.size(), wav.size(), wav) == 0)
                codes.push_back(p.substr(voice.size(), p.size() - voice.size() - wav.size()));
            else
                codes.push_back(path);
        }
        out.push_back(std::move(codes));
    }
    return out;
}

std::string ReadUntilClose(int fd, std::chrono::milliseconds timeout, bool* closedCleanly)
{
    std::string out;
    if (closedCleanly)
        *closedCleanly = false;
    // A fixed deadline, so a peer that drips bytes cannot extend the wait; each poll gets only the
    // time left.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return out;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return out;
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        // Zero from recv is the peer's orderly end, the one case that sets closedCleanly. A
        // time-out or an error returns the bytes read so far with it still false.
        if (n == 0) {
            if (closedCleanly)
                *closedCleanly = true;
            return out;
        }
        if (n < 0)
            return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

std::string ReadResponseHead(int fd)
{
    std::string out;
    // Reading one byte at a time leaves everything after the blank line in the socket for the next
    // reader.
    char c;
    while (out.size() < 8192) {
        const ssize_t n = ::recv(fd, &c, 1, 0);
        if (n <= 0)
            return std::string();
        out.push_back(c);
        if (out.size() >= 4 && out.compare(out.size() - 4, 4, "\r\n\r\n") == 0)
            return out;
    }
    return out;
}


}  // namespace inboundtest
