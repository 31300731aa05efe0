#pragma once
// The status page (placeholder until the day's picture lands).
#include <ctime>
#include <string>
class ServerApp;
class StatusReport;
class StatusPage {
public:
    StatusPage(ServerApp& app, const StatusReport& report) : app_(app), report_(report) {}
    std::string Html(time_t now) const;

private:
    ServerApp& app_;
    const StatusReport& report_;
};
