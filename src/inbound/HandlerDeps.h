#pragma once
// What an inbound voice request reaches: the settings (the plain-message test switch), the
// sound catalogue, the player and the voice configuration. The application object hands it
// to both servers before they start; everything it names outlives the servers.

class ServerCfg;
class SoundFileMgr;
class VoicePlayer;
class VoiceConfig;

struct HandlerDeps {
    const ServerCfg& settings;
    SoundFileMgr& catalogue;
    VoicePlayer& player;
    VoiceConfig& config;
};
