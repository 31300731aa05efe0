#pragma once
// The answer to the control socket's "status" request: what the running terminal is doing,
// read from its live parts (never from files), as one compact JSON line. It says whether the
// message key is loaded, never anything of the key itself. vudazur-status asks for it and
// prints it.
//
// Threads: Build and Line run on the control socket's thread while the terminal runs; every
// part they read is read through its any-thread calls (the player's record and device names,
// the configuration under its lock, the pull record under its own lock, the settings under
// theirs, the key through its atomic pointer, since a reload may replace both). Lifetime: a small
// value (the application object and the start times); the application object outlives the
// control socket's requests (the socket stops before the teardown).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <json/value.h>

#include "playback/VoicePlayer.h"
#include "voiceconfig/PullQueue.h"
#include "voiceconfig/ConfigOrigin.h"

class ServerApp;

class StatusReport {
public:
    // The pieces of the gist, for a front end that words them itself (the window's status
    // line): the settings' backend address, the port pulls go to, the latest pull, the
    // loudspeaker in use ("" = the default device), the one chosen and whether it is present,
    // whether the latest open failed and why, and the latest announcement.
    struct Gist {
        std::string address;
        uint16_t backendPort = 0;
        PullStatus pull;
        ConfigOrigin config;  // where the configuration in use came from
        AudioDevice::Usage device;  // the loudspeaker: in use ("" = the default device), chosen, failed
        std::optional<AnnouncementRecord> lastAnnouncement;
    };
    // Any thread, as Build.
    static Gist GistOf(ServerApp& app);
    // The status document's word for where the configuration came from: "none", "backend",
    // "stored".
    static const char* SourceName(ConfigSource source);

    // At most this many waiting tasks are listed (their number is always given), and at most
    // this many codes of one announcement.
    static constexpr size_t kMaxQueueListed = 50;
    static constexpr size_t kMaxCodesListed = 100;

    StatusReport(ServerApp& app, std::chrono::system_clock::time_point startedAt,
                 std::chrono::steady_clock::time_point startedMono);

    // The status now. Times are seconds since the epoch (null when there is none yet).
    // "config" says where the configuration in use came from ("source": "none" before any,
    // "backend" once a pull was taken since the start, "stored" for the stored copy used at
    // the start) and since when, with the stored copy's pull time and backend address.
    // "ports" gives each server's port and whether it listens ("state": "listening",
    // "starting", or "not bound": taken at the start, tried again every 30 s);
    // "loudspeaker" the device announcements go to, or last went to, with whether one was
    // opened yet, whether it is open now (closed while idle), whether the latest open
    // failed and why ("openError"), and the device chosen with whether it is present.
    // "volume" is the volume as it plays (0..100); "volumeAsked" the value set when it was
    // outside that range (the backend's quiet-period volume), absent otherwise; the quiet
    // period's "volume" and "volumeAsked" alike. "truncated" is set whenever a list is
    // shorter than what it lists: the queue beyond kMaxQueueListed (its length is always
    // given) or the codes of an announcement beyond kMaxCodesListed (their number is always
    // given).
    Json::Value Build() const;
    // The same as one compact JSON line without its line feed, short enough for
    // ControlSocket::kMaxReply: when it is not, the longest lists are shortened and
    // "truncated" is set.
    std::string Line() const;
    // The gist in one short line of text, for the service manager's STATUS= (and the
    // journal's view of the unit): the backend reachable or why not, the loudspeaker in use
    // ("no loudspeaker: REASON" while the latest open failed), the last announcement. Local
    // times.
    std::string Summary() const;

private:
    ServerApp* app_;
    std::chrono::system_clock::time_point startedAt_;
    std::chrono::steady_clock::time_point startedMono_;
};
