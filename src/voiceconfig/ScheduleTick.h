#pragma once
// The 30-second timetable tick: quiet-period volume, display name, timed and in-turn
// announcements.

#include <ctime>
#include <functional>
#include <string>

class VoicePlayer;
class SoundFileMgr;
class IFrontEnd;

class ScheduleTick {
public:
    static constexpr int kPeriodMs = 30000;
    // The clock returns the current time; production uses time(nullptr).
    using Clock = std::function<time_t()>;

    ScheduleTick(VoicePlayer& player, SoundFileMgr& catalogue, IFrontEnd& frontEnd, Clock clock = Clock());
    void OnTick();

private:
    VoicePlayer& player_;
    SoundFileMgr& catalogue_;
    IFrontEnd& frontEnd_;
    Clock clock_;
    std::string lastName_;
};
