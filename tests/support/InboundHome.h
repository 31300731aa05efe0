#pragma once
// What the inbound tests share: the test process's program folder (voice clips for every
// code the handler composes, a message key, the log), the parts a handler and the servers
// are given (Parts), enciphering like a peer, reading the queued play tasks, raw loopback
// sockets and capturing the debug channel.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "backend/MessageKeyHolder.h"
#include "inbound/HandlerDeps.h"
#include "playback/SoundFileMgr.h"
#include "playback/VoicePlayer.h"
#include "shell/settings/ServerCfg.h"
#include "voiceconfig/VoiceConfig.h"

namespace inboundtest {

// Sets up the folder on first use and returns it.
const std::string& Home();

// What an inbound message reaches, built as the application object builds it: the settings
// (every switch off until the test sets one), the catalogue on Home() (loaded), a player
// whose worker is not started (so tasks stay queued), the voice configuration (no global
// setting, no pull worker), the test key installed, and the HandlerDeps over them. One per test, on the test's
// thread; it outlives the servers and handlers built on `deps`, and goes in the
// application's teardown order (configuration, player, catalogue, settings).
struct Parts {
    Parts();
    Parts(const Parts&) = delete;
    Parts& operator=(const Parts&) = delete;

    // The plain-message test switch ("socketnomm").
    void Nomm(bool on) { settings.SetForTest("", false, false, on); }
    // Play tasks waiting in the player's queue.
    size_t QueuedNow() { return player.PendingTasks().size(); }
    // Each task queued since the queue held `before` tasks, as the codes of its clips: a path
    // <home>voice/<code>.wav (or the same relative to the home, which is the current folder
    // as in the program) becomes <code>; any other path is kept as it is.
    std::vector<std::vector<std::string>> TasksSince(size_t before);

    MessageKeyHolder key;
    ServerCfg settings;
    SoundFileMgr catalogue;
    VoicePlayer player;
    VoiceConfig config;
    const HandlerDeps deps{settings, catalogue, player, config, key};
};
std::string LogPath();
// The log's lines in clear that contain `text`.
std::vector<std::string> LogLinesWith(const std::string& text);
// Waits until `count` log lines contain `text`.
bool WaitLogCount(const std::string& text, size_t count, std::chrono::milliseconds timeout);

// The key file text of the test key, and the key itself.
std::string KeyFileText();
// {"info": base64(AES-128-CFB(inner))} as a peer writes it.
std::string Envelope(const std::string& inner);
// The compact inner message {"action":N,"body":{...}}.
std::string Inner(int action, const std::map<std::string, std::string>& body);

// A 44.1 kHz 16-bit mono WAV of `ms` milliseconds at the constant sample value `level`.
using vztest::MakeWav;
// The clip path of a code in the test folder.
std::string ClipPath(const std::string& code);

// Loopback client sockets (blocking, 5 s time-outs).
using vztest::Connect;
using vztest::SendAll;
// Reads until the peer closes or `timeout`; `closedCleanly` tells EOF from a reset/timeout.
std::string ReadUntilClose(int fd, std::chrono::milliseconds timeout, bool* closedCleanly = nullptr);
// Reads one HTTP response head (up to the blank line); empty when the peer closed first.
std::string ReadResponseHead(int fd);

using TraceCapture = vztest::TraceCapture;

}  // namespace inboundtest
