#include "ui/AppDlgServices.h"

#include <sys/stat.h>

#include "playback/VoicePlayer.h"
#include "app/ServerApp.h"
#include "app/ScheduleTick.h"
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

void AppDlgServices::OpenSoundCard(const std::string& name)
{
    app_.GetPlayer().Open(name);
}

DlgServices::PlayStart AppDlgServices::Plays(const std::vector<std::string>& paths, bool wait, std::string& error)
{
    VoicePlayer& player = app_.GetPlayer();
    ErrorCode why;
    if (player.Plays(paths, wait, &why))
        return PlayStart::Playing;
    error = why.message;
    for (const std::string& path : paths) {
        const std::string full = player.FullPath(path);
        struct stat st {};
        if (::stat(full.c_str(), &st) != 0)
            return PlayStart::Missing;
    }
    return PlayStart::Failed;
}

bool AppDlgServices::Playing()
{
    return app_.GetPlayer().IsPlaying();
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

void AppDlgServices::OnFirstConfiguration(std::function<void()> call)
{
    app_.GetVoiceConfig().SetFirstConfigurationHook(std::move(call));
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
