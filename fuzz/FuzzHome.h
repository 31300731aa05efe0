#pragma once
// What the fuzz targets share: a private program folder made once per process (a few voice
// clips, no log: the log slot stays empty so nothing is written per input), the test message
// key, the parts an inbound message reaches (with that key installed), and bounded state
// between inputs.

#include <cstddef>
#include <string>

#include "backend/MessageKeyHolder.h"
#include "inbound/HandlerDeps.h"
#include "playback/SoundFileMgr.h"
#include "playback/VoicePlayer.h"
#include "shell/settings/ServerCfg.h"
#include "voiceconfig/VoiceConfig.h"

namespace vzfuzz {

// Sets up the folder on first use; returns the folder ('/' end).
const std::string& Home();
// The test message key (the folder's message.key).
const MessageKey& TestKey();
// {"info": base64(AES-128-CFB(inner))} as a peer writes it, with the test key.
std::string Envelope(const std::string& inner);

// What an inbound message reaches, built as the application object builds it: the settings
// with the plain-message switch ("socketnomm") as given, the catalogue on Home() (loaded),
// a player and a voice configuration whose workers never start, the test key installed, and
// the HandlerDeps over them. It outlives every handler, listener and server built on `deps`, and goes in the
// application's teardown order (configuration, player, catalogue, settings).
struct Parts {
    explicit Parts(bool socketnomm);
    Parts(const Parts&) = delete;
    Parts& operator=(const Parts&) = delete;

    MessageKeyHolder key;
    ServerCfg settings;
    SoundFileMgr catalogue;
    VoicePlayer player;
    VoiceConfig config;
    const HandlerDeps deps{settings, catalogue, player, config, key};
};

// True once every `every` calls: the harness then replaces its parts (and what it built on
// them) by new ones, which drops the play tasks and pull messages queued so far (the
// workers never start in a fuzz process, so the queues would otherwise grow without bound).
bool QueuesFull(size_t every = 256);
// Writes `data` to `path` (replacing it); false on failure.
bool PutFile(const std::string& path, const std::string& data);

}  // namespace vzfuzz
