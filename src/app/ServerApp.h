#pragma once
// The application object: one per process, owner of the long-lived parts, and the one place
// that hands each subsystem what it needs (the servers' handler its switches, catalogue,
// player, configuration and message key; the pull its envelope options). The program
// (RunProgram) owns it and hands it by reference to what needs it: the main loop, the window
// (ui/), the status report; nothing else knows it. Its members are constructed in
// declaration order; Shutdown() takes them down in the teardown order (status listener, HTTP
// server, TCP server, the pull worker, player, catalogue, settings), once: the program runs it on the
// main thread, and the destructor's run at the end of the object's scope does nothing then.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "backend/MessageKeyHolder.h"
#include "inbound/HandlerDeps.h"
#include "inbound/InboundCounters.h"

class VoicePlayer;
class VoiceConfig;
class ServerCfg;
class SocketServer;
class SoundFileMgr;
class HttpServer;
class IFrontEnd;
class StatusServer;

class ServerApp {
public:
    static constexpr uint16_t kTcpPort = 7706;
    static constexpr uint16_t kHttpPort = 7707;
    static constexpr uint16_t kBackendPort = 6005;

    // Reads the program folder (GetModuleFolder) as it is now: after any override.
    ServerApp();
    ~ServerApp();
    ServerApp(const ServerApp&) = delete;
    ServerApp& operator=(const ServerApp&) = delete;

    const std::string& GetModuleFolder() const { return moduleFolder_; }
    VoicePlayer& GetPlayer() { return *player_; }
    ServerCfg& GetSettings() { return *settings_; }
    SocketServer& GetSocketServer() { return *tcpServer_; }
    SoundFileMgr& GetCatalogue() { return *catalogue_; }
    HttpServer& GetHttpServer() { return *httpServer_; }
    VoiceConfig& GetVoiceConfig() { return *config_; }
    // The message key in use: loaded at start (after the settings), replaced by a reload.
    MessageKeyHolder& GetKeyHolder() { return keyHolder_; }

    // Inbound messages turned away, by reason (the metrics).
    const InboundCounters& GetInboundCounters() const { return inboundCounters_; }
    // The status listener while it is on (the address set), else null. Any thread: the
    // object lives from SetStatusListen to the teardown; a reload only stops and starts it.
    const StatusServer* GetStatusServer() const { return statusOn_.load() ? statusServer_.get() : nullptr; }
    uint16_t StatusPort() const { return statusPort_.load(); }

    // Where the status listener listens: `fromCommandLine` ("ADDRESS:PORT", checked by the
    // options) wins over the settings' [status] listen; neither: off. The start times are the
    // status document's and the metrics'. Once, before StartServices, which starts it.
    void SetStatusListen(const std::string& fromCommandLine, std::chrono::system_clock::time_point startedAt,
                         std::chrono::steady_clock::time_point startedMono);

    // Test-only port overrides (default: the fixed ports above).
    void SetPorts(uint16_t tcp, uint16_t http) { tcpPort_ = tcp; httpPort_ = http; }
    uint16_t TcpPort() const { return tcpPort_; }
    uint16_t HttpPort() const { return httpPort_; }

    // The non-window steps of the window's initialisation, in their order: catalogue,
    // first configuration pull (when "bgip" is set), message worker, player worker,
    // TCP server, HTTP server. The settings and the key are read by then: the pull's
    // envelope options are built from them here. Server start failures go to `frontEnd`.
    void StartServices(IFrontEnd* frontEnd);
    // Selects the saved loudspeaker ("scname") in the player; one that is not present stays
    // the choice (VoicePlayer::KeepChoice), with a warning.
    void SelectSavedSoundCard();
    // The reload (SIGHUP to the headless terminal), on the main loop's thread, once the
    // services run: re-reads the settings, message.key and the catalogue, selects the saved
    // loudspeaker again when "scname" changed, and queues a configuration pull for the
    // address just read (with "localconfig": the local file is read again). A file that
    // cannot be used leaves what it gave in use (logged). Queued and playing announcements
    // go on. Logs one line "[ServerApp] reload: ..." with what each file gave.
    void Reload();
    // The teardown, in order; only the first call does anything (the destructor calls it again
    // at the end of the object's scope, when the parts the first call let go of are gone). It
    // ends within 10 s whatever the backend does, plus the rest of the task being played: a
    // pull under way gets VoiceConfig::kStopGrace from the start of the teardown and is
    // abandoned then. The log goes last, separately.
    void Shutdown();

private:
    // Hands the pull the envelope's switches and the key as they are now, and whether (and
    // where) its configuration is kept.
    void ApplyEnvelopeOptions();
    // Starts, moves or stops the status listener as its address is now (the command line's,
    // else the settings'); the text for the reload's line (empty: off, as before).
    std::string ApplyStatusListen(IFrontEnd* frontEnd);

    std::string moduleFolder_;
    MessageKeyHolder keyHolder_;  // before the parts that read it, gone after them
    std::unique_ptr<VoicePlayer> player_;
    std::unique_ptr<ServerCfg> settings_;
    std::unique_ptr<SoundFileMgr> catalogue_;
    std::unique_ptr<VoiceConfig> config_;
    InboundCounters inboundCounters_;
    const HandlerDeps handlerDeps_;
    std::unique_ptr<SocketServer> tcpServer_;
    std::unique_ptr<HttpServer> httpServer_;
    // The status listener (made by SetStatusListen), whether it is on, the address it listens
    // on (main thread), and what sets it.
    std::unique_ptr<StatusServer> statusServer_;
    std::atomic<bool> statusOn_{false};
    std::string statusListen_;
    std::atomic<uint16_t> statusPort_{0};
    std::string statusFromCommandLine_;
    IFrontEnd* frontEnd_ = nullptr;
    uint16_t tcpPort_ = kTcpPort;
    uint16_t httpPort_ = kHttpPort;
    std::atomic<bool> shutDown_{false};
};
