#pragma once
// The answer to the control socket's "status" request: what the running terminal is doing,
// read from its live parts (never from files), as one compact JSON line. It says whether the
// message key is loaded, never anything of the key itself. vudazur-status asks for it and
// prints it.
//
// Threads: Build and Line run on the control socket's thread while the terminal runs; every
// part they read is read through its any-thread calls (the player's record and device names,
// the configuration under its lock, the pull record under its own lock); the settings and the
// key are set before the request is registered and only read afterwards. Lifetime: a small
// value (the application object and the start times); the application object outlives the
// control socket's requests (the socket stops before the teardown).

#include <chrono>
#include <cstddef>
#include <string>

#include <json/value.h>

class ServerApp;

class StatusReport {
public:
    // At most this many waiting tasks are listed (their number is always given), and at most
    // this many codes of one announcement.
    static constexpr size_t kMaxQueueListed = 50;
    static constexpr size_t kMaxCodesListed = 100;

    StatusReport(ServerApp& app, std::chrono::system_clock::time_point startedAt,
                 std::chrono::steady_clock::time_point startedMono);

    // The status now. Times are seconds since the epoch (null when there is none yet).
    Json::Value Build() const;
    // The same as one compact JSON line without its line feed, short enough for
    // ControlSocket::kMaxReply: when it is not, the longest lists are shortened and
    // "truncated" is set.
    std::string Line() const;
    // The gist in one short line of text, for the service manager's STATUS= (and the
    // journal's view of the unit): the backend reachable or why not, the loudspeaker in use,
    // the last announcement. Local times.
    std::string Summary() const;

private:
    ServerApp* app_;
    std::chrono::system_clock::time_point startedAt_;
    std::chrono::steady_clock::time_point startedMono_;
};
