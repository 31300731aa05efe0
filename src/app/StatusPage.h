#pragma once
// The status listener's page "/": today at a glance, one HTML page (UTF-8, Chinese labels,
// readable on a phone, refreshing itself every 30 s, inline CSS only: no script and no
// outside resource). It shows the gist of vudazur-status (StatusReport::Build: the backend
// and its last pull, the message key loaded or not (never anything of the key), the
// loudspeaker, the volume and quiet period, the queue and the ports), today's timetable as a
// picture (DayPicture.h, where its elements and the x position of a minute,
// x = 96 + minute / 2 in the picture's viewBox, are described) and the last announcements.
// Above them one line says that all is well, or lists what is wrong (Troubles). Every text
// from outside (codes, origins, device names, the terminal's name, error texts) is escaped
// and isolated for direction (<bdi>), so that a right-to-left override in one stays there.
//
// Threads: Html runs on a network pool thread; it reads the live parts only through their
// any-thread calls (the player's records, the configuration under its lock: a copy of the
// timetable to plan on, the global setting's stored copy), as StatusReport does. Lifetime:
// holds references; the application object and the report outlive the listener.

#include <ctime>
#include <string>
#include <vector>

#include <json/value.h>

#include "playback/DayRecord.h"

class ServerApp;
class StatusReport;

class StatusPage {
public:
    StatusPage(ServerApp& app, const StatusReport& report);
    // The whole HTML page as it stands at `now` (UTF-8).
    std::string Html(time_t now) const;

    // What is wrong, from a status document (StatusReport::Build) and the day's record, in
    // the page's words (HTML, outside texts escaped), one fact each: no loudspeaker, the
    // backend unreachable since its last success, clips missing today, a port not listening.
    // Empty: all is well.
    static std::vector<std::string> Troubles(const Json::Value& status, const std::vector<DayEntry>& today);
    // The page's top line: "一切正常", or the troubles.
    static std::string TopLine(const std::vector<std::string>& troubles);

private:
    ServerApp& app_;
    const StatusReport& report_;
};
