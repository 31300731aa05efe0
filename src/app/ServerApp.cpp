#include "app/ServerApp.h"

#include <chrono>
#include <strings.h>

#include "app/StatusReport.h"
#include "app/StatusServer.h"
#include "backend/EnvelopeOptions.h"
#include "inbound/HttpServer.h"
#include "inbound/SocketServer.h"
#include "playback/SoundCardNames.h"
#include "playback/SoundFileMgr.h"
#include "playback/VoicePlayer.h"
#include "shell/files/Paths.h"
#include "shell/log/Log.h"
#include "shell/settings/ServerCfg.h"
#include "voiceconfig/VoiceConfig.h"

ServerApp::ServerApp()
    : moduleFolder_(::GetModuleFolder()),
      player_(std::make_unique<VoicePlayer>(moduleFolder_)),
      settings_(std::make_unique<ServerCfg>()),
      catalogue_(std::make_unique<SoundFileMgr>(moduleFolder_)),
      config_(std::make_unique<VoiceConfig>()),
      handlerDeps_{*settings_, *catalogue_, *player_, *config_, keyHolder_, &inboundCounters_},
      tcpServer_(std::make_unique<SocketServer>(handlerDeps_)),
      httpServer_(std::make_unique<HttpServer>(handlerDeps_))
{
}

ServerApp::~ServerApp() { Shutdown(); }

void ServerApp::StartServices(IFrontEnd* frontEnd)
{
    catalogue_->InitSoundFiles();
    VoiceConfig& vc = *config_;
    ApplyEnvelopeOptions();
    const std::string bgip = settings_->bgip();
    // The stored copy of the backend's configuration before the first pull: a start while the
    // backend is away keeps the quiet period, the seat rule and the timetable.
    vc.LoadStoredCopy(bgip);
    if (!bgip.empty())
        vc.RequestPull(bgip);
    vc.StartMsgThread();
    player_->StartTaskThread();
    tcpServer_->SetOwner(frontEnd);
    tcpServer_->Start(tcpPort_);
    httpServer_->SetOwner(frontEnd);
    httpServer_->Start(httpPort_);
    frontEnd_ = frontEnd;
    ApplyStatusListen(frontEnd);
}

void ServerApp::SetStatusListen(const std::string& fromCommandLine, std::chrono::system_clock::time_point startedAt,
                                std::chrono::steady_clock::time_point startedMono)
{
    statusFromCommandLine_ = fromCommandLine;
    if (!statusServer_)
        statusServer_ =
            std::make_unique<StatusServer>(*this, StatusReport(*this, startedAt, startedMono), startedAt);
}

std::string ServerApp::ApplyStatusListen(IFrontEnd* frontEnd)
{
    if (!statusServer_)
        return statusListen_;
    const bool fromCommandLine = !statusFromCommandLine_.empty();
    const std::string wanted = fromCommandLine ? statusFromCommandLine_ : settings_->statusListen();
    if (wanted == statusListen_)
        return statusListen_;
    std::string address, error;
    uint16_t port = 0;
    if (!wanted.empty() && !ParseListenAddress(wanted, address, port, error)) {
        const std::string ini = moduleFolder_ + "Vudazuruzorav.ini";
        LOG_ERROR_NOTE("ServerApp::ApplyStatusListen", ini,
                       "write listen=ADDRESS:PORT in [status] (e.g. 127.0.0.1:7708), or remove it; then reload",
                       "[ServerApp] status listener: [status] listen {} ({})", error,
                       statusListen_.empty() ? "it stays off" : "it stays on " + statusListen_);
        return statusListen_.empty() ? "off (listen= not understood)" : statusListen_ + " (listen= not understood)";
    }
    statusOn_.store(false);
    statusServer_->Stop();
    statusListen_ = wanted;
    statusPort_.store(port);
    if (wanted.empty()) {
        LOG_NOTICE("ServerApp::ApplyStatusListen", "[ServerApp] status listener off");
        return "off";
    }
    statusServer_->SetOwner(frontEnd);
    statusServer_->Start(address, port);
    statusOn_.store(true);
    LOG_NOTICE("ServerApp::ApplyStatusListen",
               "[ServerApp] status listener on {} (GET /metrics, /status.json, /; read-only)", wanted);
    return wanted;
}

void ServerApp::ApplyEnvelopeOptions()
{
    EnvelopeOptions envelope;
    envelope.localconfig = settings_->localconfig();
    envelope.saveconfig = settings_->saveconfig();
    envelope.folder = moduleFolder_;
    envelope.key = keyHolder_.Current();
    config_->SetEnvelopeOptions(std::move(envelope));
    config_->SetKeeping(settings_->keepConfig(), moduleFolder_ + ConfigStore::kFileName);
}

void ServerApp::Reload()
{
    if (shutDown_.load())
        return;
    const std::string ini = moduleFolder_ + "Vudazuruzorav.ini";
    const std::string oldScname = settings_->scname();

    // 1. The settings: an unreadable file keeps the ones in use.
    std::string reason;
    std::string settingsText;
    if (settings_->Reread(ini, reason)) {
        settingsText = settings_->path();
        const std::string bgip = settings_->bgip();
        switch (ClassifyBackendAddress(bgip)) {
        case BackendAddressKind::HostName:
            settingsText += " (backend host name " + bgip + ", looked up at each pull)";
            break;
        case BackendAddressKind::Invalid:
            settingsText += " (bgip \"" + bgip + "\" is neither an IPv4 address nor a host name)";
            LOG_ERROR_NOTE("ServerApp::Reload", ini,
                           "write the backend's IPv4 address or host name as bgip= in [param], then reload again",
                           "[ServerApp::Reload] bgip \"{}\" is neither an IPv4 address nor a host name: the pull "
                           "cannot reach it",
                           bgip);
            break;
        case BackendAddressKind::None:
        case BackendAddressKind::Ipv4:
            break;
        }
    } else {
        settingsText = "kept: " + reason;
        LOG_ERROR_NOTE("ServerApp::Reload", ini, "make it a file the terminal's user can read, then reload again",
                       "[ServerApp::Reload] settings not reloaded: {} (the settings in use are kept)", reason);
    }

    // 2. The key: one that cannot be used keeps the key in use (ReloadInstallationKey logs why).
    const ErrorCode keyResult = keyHolder_.ReloadInstallationKey(moduleFolder_);
    const std::string keyText = keyResult.code == 0 ? "ok" : "kept: " + keyResult.message;

    // 3. The catalogue, swapped whole; one that cannot be used, or is not there, stays as it
    // was (logged by InitSoundFiles).
    reason.clear();
    const std::string catalogueText = catalogue_->InitSoundFiles(&reason, CatalogueLoad::Reload)
                                          ? std::to_string(catalogue_->Size()) + " codes"
                                          : "kept: " + reason;

    // 4. The loudspeaker, when another one was saved.
    const std::string scname = settings_->scname();
    if (scname != oldScname)
        SelectSavedSoundCard();

    // 5. The pull, with the switches, the key and the address as they are now; it
    // supersedes a pull still being retried for the old address. Whether its configuration is
    // kept is read again too (a copy is only read at the start).
    ApplyEnvelopeOptions();
    const std::string bgip = settings_->bgip();
    if (!bgip.empty())
        config_->RequestPull(bgip);

    // 6. The status listener, when its address changed.
    const std::string statusText = ApplyStatusListen(frontEnd_);
    LOG_NOTICE("ServerApp::Reload", "[ServerApp] reload: settings {}, key {}, catalogue {}; {}{}", settingsText,
               keyText, catalogueText, bgip.empty() ? "no pull: no backend address" : "pull queued",
               statusText.empty() ? std::string() : "; status listener " + statusText);
}

void ServerApp::SelectSavedSoundCard()
{
    const std::string saved = settings_->scname();
    if (saved.empty())
        return;
    const auto cards = player_->EnumerateSoundCards();
    const int index = FindSavedCard(cards, saved);
    if (index >= 0) {
        player_->Open(cards[static_cast<size_t>(index)]);
        return;
    }
    // Not there (unplugged, renamed): it stays the choice, and the default device plays
    // instead until the audio system lists it again.
    player_->KeepChoice(saved, true);  // the warning below tells it
    std::string present;
    for (const auto& card : cards)
        present += (present.empty() ? "\"" : ", \"") + card + "\"";
    const std::string ini = moduleFolder_ + "Vudazuruzorav.ini";
    const LogFields fields{{"VZ_EVENT", "loudspeaker"}, {"VZ_DEVICE", saved}, {"VZ_STATE", "not-present"}};
    LOG_ERROR_NOTE("ServerApp::SelectSavedSoundCard", ini,
                   "plug it in, or choose another in the window (or scname= in [param]); present: " +
                       (present.empty() ? std::string("none") : present),
                   "[ServerApp::SelectSavedSoundCard] warning: the saved loudspeaker \"{}\" is not present; "
                   "using the default device",
                   saved);
}

void ServerApp::Shutdown()
{
    if (shutDown_.exchange(true))
        return;
    const auto start = std::chrono::steady_clock::now();
    // No inbound message arrives once both servers are stopped; then the pull worker and
    // the player end before anything they use goes away. The status listener, which reads
    // them all, goes first.
    statusOn_.store(false);
    if (statusServer_)
        statusServer_->Stop();
    if (httpServer_)
        httpServer_->Stop();
    httpServer_.reset();
    if (tcpServer_)
        tcpServer_->Stop();
    tcpServer_.reset();
    config_->StopMsgThread(start + VoiceConfig::kStopGrace);
    if (player_)
        player_->Shutdown();
    player_.reset();
    catalogue_.reset();
    settings_.reset();
}
