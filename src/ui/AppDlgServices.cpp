/*
 * Passes the main window's requests on to the player, VoiceConfig and servers reached through the
 * application object. It holds that object and the server front end by reference, so both must
 * outlive it. Its one piece of own state is the timetable tick, built on first use.
 */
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

// Defined here, where ScheduleTick is a complete type, as deleting tick_ needs.
AppDlgServices::~AppDlgServices() = default;

std::vector<std::string> AppDlgServices::EnumerateSoundCards()
{
    return app_.GetPlayer().EnumerateSoundCards();
}

void AppDlgServices::OpenSoundCard(const std::string& name)
{
    app_.GetPlayer().Open(name);
}

void AppDlgServices::KeepSoundCard(const std::string& name)
{
    // The window tells nobody at start: the stand-in's own line does.
    app_.GetPlayer().KeepChoice(name, false);
}

DlgServices::PlayStart AppDlgServices::ListenTest(const std::string& path, std::string& error)
{
    VoicePlayer& player = app_.GetPlayer();
    ErrorCode why;
    if (player.ListenTest(path, &why))
        return PlayStart::Playing;
    error = why.message;
    struct stat st {};
    // Checked only after a failed start: a path that stat cannot reach gives Missing, a file that
    // exists but would not play Failed.
    return ::stat(player.FullPath(path).c_str(), &st) != 0 ? PlayStart::Missing : PlayStart::Failed;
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
    // Later calls reuse this object, so only the first call's frontEnd reaches it.
    if (!tick_)
        tick_ = std::make_unique<ScheduleTick>(app_.GetPlayer(), app_.GetCatalogue(), app_.GetVoiceConfig(), frontEnd);
    tick_->OnTick();
}

StatusReport::Gist AppDlgServices::Status()
{
    return StatusReport::GistOf(app_);
}
