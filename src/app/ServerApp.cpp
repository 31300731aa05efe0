#include "app/ServerApp.h"

#include <chrono>
#include <strings.h>

#include "inbound/HttpServer.h"
#include "inbound/SocketServer.h"
#include "playback/SoundFileMgr.h"
#include "playback/VoicePlayer.h"
#include "shell/files/Paths.h"
#include "shell/settings/ServerCfg.h"
#include "voiceconfig/VoiceConfig.h"

ServerApp& ServerApp::GetInstance()
{
    static ServerApp instance;
    return instance;
}

ServerApp::ServerApp()
    : moduleFolder_(::GetModuleFolder()),
      player_(std::make_unique<VoicePlayer>()),
      settings_(std::make_unique<ServerCfg>()),
      tcpServer_(std::make_unique<SocketServer>()),
      catalogue_(std::make_unique<SoundFileMgr>(moduleFolder_)),
      httpServer_(std::make_unique<HttpServer>())
{
}

ServerApp::~ServerApp() { Shutdown(); }

void ServerApp::StartServices(IFrontEnd* frontEnd)
{
    catalogue_->InitSoundFiles();
    VoiceConfig& vc = VoiceConfig::GetInstance();
    if (!settings_->bgip().empty())
        vc.RequestPull(settings_->bgip());
    vc.StartMsgThread();
    player_->StartTaskThread();
    tcpServer_->SetOwner(frontEnd);
    tcpServer_->Start(tcpPort_);
    httpServer_->SetOwner(frontEnd);
    httpServer_->Start(httpPort_);
}

void ServerApp::SelectSavedSoundCard()
{
    const std::string& saved = settings_->scname();
    if (saved.empty())
        return;
    const auto cards = player_->EnumerateSoundCards();
    for (size_t i = 0; i < cards.size(); ++i) {
        if (strcasecmp(cards[i].c_str(), saved.c_str()) == 0) {
            player_->Open(static_cast<unsigned>(i));
            return;
        }
    }
}

void ServerApp::Shutdown()
{
    if (shutDown_.exchange(true))
        return;
    const auto start = std::chrono::steady_clock::now();
    // No inbound message arrives once both servers are stopped; then the pull worker and
    // the player end before anything they use goes away.
    if (httpServer_)
        httpServer_->Stop();
    httpServer_.reset();
    if (tcpServer_)
        tcpServer_->Stop();
    tcpServer_.reset();
    VoiceConfig::GetInstance().StopMsgThread(start + VoiceConfig::kStopGrace);
    if (player_)
        player_->Shutdown();
    player_.reset();
    catalogue_.reset();
    settings_.reset();
}
