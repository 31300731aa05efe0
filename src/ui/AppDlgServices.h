#pragma once
// The main window's services in the program: the application object's player, catalogue
// and servers, VoiceConfig's pull queue, the timetable tick, and the status report's gist.

#include <memory>

#include "ui/DlgServices.h"

class ScheduleTick;
class ServerApp;

class AppDlgServices : public DlgServices {
public:
    // Server start failures go to `serverFrontEnd`.
    AppDlgServices(ServerApp& app, IFrontEnd& serverFrontEnd);
    ~AppDlgServices() override;

    std::vector<std::string> EnumerateSoundCards() override;
    void OpenSoundCard(const std::string& name) override;
    void KeepSoundCard(const std::string& name) override;
    PlayStart ListenTest(const std::string& path, std::string& error) override;
    bool Playing() override;
    void StopPlay() override;
    void QueuePull(const std::string& ip) override;
    void StartServices() override;
    void OnFirstConfiguration(std::function<void()> call) override;
    void OnTick(IFrontEnd& frontEnd) override;
    StatusReport::Gist Status() override;

private:
    ServerApp& app_;
    IFrontEnd& serverFrontEnd_;
    std::unique_ptr<ScheduleTick> tick_;
};
