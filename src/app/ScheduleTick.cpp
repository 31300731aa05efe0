/*
 * Turns one clock reading into what the terminal should do at that moment. OnTick settles the
 * volume before it queues anything, then refreshes the display name, then queues timed and in-turn
 * announcements. Both announcement steps ask VoiceConfig for hits, look up the sound file of each,
 * hand the player a labelled task and report the hits back, all under the configuration lock.
 */
#include "app/ScheduleTick.h"

#include <cstdio>
#include <vector>

#include "playback/SoundFileMgr.h"
#include "playback/VoicePlayer.h"
#include "shell/log/DebugTrace.h"
#include "shell/frontend/FrontEnd.h"
#include "shell/text/TextConv.h"
#include "voiceconfig/TimeText.h"
#include "voiceconfig/VoiceConfig.h"
#include "shell/threads/TickCount.h"

namespace {

// Holds VoiceConfig's configuration lock across a query, the queueing and the update.
class ConfigLockScope {
public:
    explicit ConfigLockScope(VoiceConfig& config) : config_(config) { config_.Lock(); }
    ~ConfigLockScope() { config_.Unlock(); }
    ConfigLockScope(const ConfigLockScope&) = delete;
    ConfigLockScope& operator=(const ConfigLockScope&) = delete;

private:
    VoiceConfig& config_;
};

// The minute of the day (0..1439) of a clock minute "HH:MM".
int MinuteOfDay(const std::string& minute)
{
    int h = 0, m = 0;
    // Text that does not hold two numbers yields 0, the same value as midnight; "07:45" yields 7 *
    // 60 + 45 = 465.
    if (std::sscanf(minute.c_str(), "%d:%d", &h, &m) != 2)
        return 0;
    return h * 60 + m;
}

// The label of a timetable announcement, with the entry it belongs to (the day's record
// ties it to its place in the day).
TaskLabel Label(std::string origin, const std::string& code, const std::string& path, ScheduleRef schedule)
{
    TaskLabel label;
    label.origin = std::move(origin);
    label.schedule = schedule;
    label.codes = {code};
    // An empty path does not stop the task from being queued: its label counts one missing clip
    // and names the code that had no file.
    label.missing = path.empty() ? 1 : 0;
    label.receivedNs = MonotonicNs();
    if (path.empty())
        label.missingFiles.push_back(SoundFileMgr::MissingCode(code));
    return label;
}

}  // namespace

ScheduleTick::ScheduleTick(VoicePlayer& player, SoundFileMgr& catalogue, VoiceConfig& config, IFrontEnd& frontEnd,
                           Clock clock)
    : player_(player), catalogue_(catalogue), config_(config), frontEnd_(frontEnd), clock_(std::move(clock))
{
}

void ScheduleTick::OnTick()
{
    const time_t now = clock_ ? clock_() : time(nullptr);
    const std::string minute = FormatTime(now, true);
    ApplyQuietVolume(minute);
    ShowName();
    SpeakTimed(minute);
    SpeakInTurned(now);
}

void ScheduleTick::ApplyQuietVolume(const std::string& minute)
{
    // The target is 100 outside the quiet period, with the period switched off, or with no setting
    // stored. For a quiet volume of 30, the first tick inside the period changes 100 to 30, later
    // ones find 30 and do nothing, and the first tick after it restores 100. A volume set
    // elsewhere is overridden at the next tick in the same way.
    int current = player_.GetVolume();
    int target = 100;
    if (auto setting = config_.GetGlobalSetting()) {
        // The setting is never changed once stored: reading the copy is safe.
        if (setting->nightOn && IsInTimeRange(minute, setting->beginTime, setting->endTime))
            target = setting->volume;
    }
    if (current != target)
        player_.SetVolume(target);
}

void ScheduleTick::ShowName()
{
    std::string name = config_.GetName();
    // An empty name leaves the last one on display, and a change of letter case alone is not
    // shown.
    if (name.empty() || EqualsIgnoringAsciiCase(name, lastName_))
        return;
    lastName_ = name;
    frontEnd_.UpdateTrayTip(name);
    frontEnd_.ShowName(name);
}

void ScheduleTick::SpeakTimed(const std::string& minute)
{
    VoiceConfig& config = config_;
    // Held until the update returns: hits refer to timetable entries by index, which must still
    // mean the same entries when they are handed back.
    ConfigLockScope scope(config);
    std::vector<TaskHit> hits = config.GetTimedTasksForPlay(minute);
    DebugTrace("tt hitsize:%d\n", static_cast<int>(hits.size()));
    for (const auto& hit : hits) {
        std::string path = catalogue_.GetSoundFile(hit.voiceCode);
        DebugTrace("tt code:%s index:%d path:%s\n", hit.voiceCode.c_str(), static_cast<int>(hit.index), path.c_str());
        const ScheduleRef entry{true, hit.task, static_cast<size_t>(hit.index), MinuteOfDay(minute)};
        player_.AddTask(path, Label("timetable timed " + minute, hit.voiceCode, path, entry));
    }
    if (!hits.empty())
        config.UpdateTimedTasks(hits);
}

void ScheduleTick::SpeakInTurned(time_t now)
{
    VoiceConfig& config = config_;
    ConfigLockScope scope(config);
    std::vector<TaskHit> hits = config.GetInTurnedTasksForPlay(now);
    DebugTrace("iit hitsize:%d\n", static_cast<int>(hits.size()));
    for (const auto& hit : hits) {
        std::string path = catalogue_.GetSoundFile(hit.voiceCode);
        DebugTrace("iit code:%s index:%d path:%s\n", hit.voiceCode.c_str(), static_cast<int>(hit.index), path.c_str());
        // Formed from the tick's own reading, so the label agrees with the time the hits were
        // chosen for.
        const std::string minute = FormatTime(now, true);
        const ScheduleRef entry{false, hit.task, static_cast<size_t>(hit.index), MinuteOfDay(minute)};
        player_.AddTask(path, Label("timetable in-turn " + minute, hit.voiceCode, path, entry));
    }
    if (!hits.empty())
        config.UpdateInTurnedTasks(hits, now);
}
