#include "ui/AppDlgServices.h"

#include "playback/VoicePlayer.h"
#include "app/ServerApp.h"
#include "voiceconfig/ScheduleTick.h"
#include "voiceconfig/VoiceConfig.h"

AppDlgServices::AppDlgServices(ServerApp& app, IFrontEnd& serverFrontEnd)
    : app_(app), serverFrontEnd_(serverFrontEnd)
{
}

AppDlgServices::~AppDlgServices() = default;

std::vector<std::string> AppDlgServices::EnumerateSoundCards()
{
    return app_.GetPlayer().EnumerateSoundCards();
}

void AppDlgServices::OpenSoundCard(unsigned index)
{
    app_.GetPlayer().Open(index);
}

void AppDlgServices::Plays(const std::vector<std::string>& paths, bool wait)
{
    app_.GetPlayer().Plays(paths, wait);
}

void AppDlgServices::StopPlay()
{
    app_.GetPlayer().StopPlay();
}

void AppDlgServices::QueuePull(const std::string& ip)
{
    app_.GetVoiceConfig().RequestPull(ip);
}

void AppDlgServices::StartServices()
{
    app_.StartServices(&serverFrontEnd_);
}

void AppDlgServices::OnTick(IFrontEnd& frontEnd)
{
    if (!tick_)
        tick_ = std::make_unique<ScheduleTick>(app_.GetPlayer(), app_.GetCatalogue(), app_.GetVoiceConfig(), frontEnd);
    tick_->OnTick();
}

StatusReport::Gist AppDlgServices::Status()
{
    return StatusReport::GistOf(app_);
}
