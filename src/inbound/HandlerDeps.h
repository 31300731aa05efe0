#pragma once
// What an inbound voice request reaches: the settings (the plain-message test switch), the
// sound catalogue, the player, the voice configuration and the message key that deciphers
// it (the one in use now: a reload may replace it while the servers run), and where the
// messages it turns away are counted. The application
// object hands it to both servers before they start; everything it names outlives the
// servers.

struct InboundCounters;
class MessageKeyHolder;
class ServerCfg;
class SoundFileMgr;
class VoicePlayer;
class VoiceConfig;

struct HandlerDeps {
    const ServerCfg& settings;
    SoundFileMgr& catalogue;
    VoicePlayer& player;
    VoiceConfig& config;
    const MessageKeyHolder& key;
    // Where turned-away messages are counted (none: not counted).
    InboundCounters* counters = nullptr;
};
