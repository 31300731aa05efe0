#pragma once
// The 30-second timetable tick: quiet-period volume, display name, timed and in-turn
// announcements. Runs on one thread (the window thread, or the headless main loop).

#include <ctime>
#include <functional>
#include <string>

class VoicePlayer;
class SoundFileMgr;
class IFrontEnd;
class VoiceConfig;

class ScheduleTick {
public:
    static constexpr int kPeriodMs = 30000;
    // The clock returns the current time; production uses time(nullptr). The tick reads it
    // once and forms every minute text from that reading, in local time.
    using Clock = std::function<time_t()>;

    ScheduleTick(VoicePlayer& player, SoundFileMgr& catalogue, VoiceConfig& config, IFrontEnd& frontEnd,
                 Clock clock = Clock());
    void OnTick();

private:
    void ApplyQuietVolume(const std::string& minute);
    void ShowName();
    void SpeakTimed(const std::string& minute);
    void SpeakInTurned(time_t now);

    VoicePlayer& player_;
    SoundFileMgr& catalogue_;
    VoiceConfig& config_;
    IFrontEnd& frontEnd_;
    Clock clock_;
    std::string lastName_;  // the last display name shown
};
