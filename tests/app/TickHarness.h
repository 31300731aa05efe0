#pragma once
// Runs the timetable tick against the real player (its worker not started, so queued tasks
// stay pending) and a real catalogue on a temporary folder, with a clock the test sets.
// Local time is UTC while a harness exists. The harness owns the configuration the tick
// reads; a table case that starts from nothing makes its own with a tick on it (TickOn).

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <json/value.h>
#include <spdlog/spdlog.h>

#include "LogCapture.h"
#include "TestSupport.h"
#include "playback/SoundFileMgr.h"
#include "playback/VoicePlayer.h"
#include "shell/log/DebugTrace.h"
#include "shell/frontend/FrontEnd.h"
#include "shell/text/JsonUtil.h"
#include "shell/log/Log.h"
#include "app/ScheduleTick.h"
#include "voiceconfig/TimeText.h"
#include "voiceconfig/VoiceConfig.h"
#include "voiceconfig/VoiceDailyParser.h"
#include "voiceconfig/VoiceGlobalParser.h"

namespace ticktest {

// Records what the tick shows.
class RecordingFrontEnd : public IFrontEnd {
public:
    void UpdateTrayTip(const std::string& name) override { calls.push_back("tip:" + name); }
    void ShowName(const std::string& name) override { calls.push_back("name:" + name); }
    void ShowError(const std::string& text) override { calls.push_back("error:" + text); }
    std::vector<std::string> calls;
};

using vztest::LogCapture;

// A moment of the simulated days: day 0 is 2024-03-01 (UTC), `hms` is "HH:MM:SS".
inline time_t At(int day, const std::string& hms)
{
    struct tm t {};
    t.tm_year = 2024 - 1900;
    t.tm_mon = 2;
    t.tm_mday = 1 + day;
    if (std::sscanf(hms.c_str(), "%d:%d:%d", &t.tm_hour, &t.tm_min, &t.tm_sec) != 3)
        ADD_FAILURE() << "bad time " << hms;
    return timegm(&t);
}

// Ticks every `step` seconds from `from` to `to`, both included.
struct TickRun {
    int fromDay;
    std::string from;
    int toDay;
    std::string to;
    int step = 30;
};

struct TimedSpec {
    std::string code;
    std::vector<std::string> times;
};

struct SlotSpec {
    std::string begin, end;
    int interval;
};

struct InTurnedSpec {
    std::string code;
    std::vector<SlotSpec> slots;
};

// The "voice_daily" section text of a timetable.
inline std::string DailySection(const std::vector<TimedSpec>& timed, const std::vector<InTurnedSpec>& inTurned)
{
    Json::Value root(Json::arrayValue);
    for (const auto& t : timed) {
        Json::Value times(Json::arrayValue);
        for (const auto& s : t.times)
            times.append(s);
        Json::Value e;
        e["playType"] = 1;
        e["voiceCode"] = t.code;
        e["playTimeInterval"] = WriteCompactJson(times);
        root.append(e);
    }
    for (const auto& t : inTurned) {
        Json::Value slots(Json::arrayValue);
        for (const auto& s : t.slots) {
            Json::Value slot;
            slot["beginTime"] = s.begin;
            slot["endTime"] = s.end;
            slot["interval"] = std::to_string(s.interval);
            slots.append(slot);
        }
        Json::Value e;
        e["playType"] = 3;
        e["voiceCode"] = t.code;
        e["playTimeInterval"] = WriteCompactJson(slots);
        root.append(e);
    }
    return WriteCompactJson(root);
}

class TickHarness : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
    }

    void LoadDaily(const std::vector<TimedSpec>& timed, const std::vector<InTurnedSpec>& inTurned)
    {
        ASSERT_TRUE(VoiceDailyParser(config).Parse(DailySection(timed, inTurned)));
    }

    // Stores the timetable as the model's records, past the section parser (which drops a
    // zero interval): a new timetable as SetDailyTasks receives it.
    void StoreDaily(VoiceConfig& into, const std::vector<TimedSpec>& timed, const std::vector<InTurnedSpec>& inTurned)
    {
        auto timedTasks = std::make_shared<_tagTimedTasks>();
        for (const auto& t : timed) {
            TimedTask task;
            task.voiceCode = t.code;
            task.times = t.times;
            timedTasks->tasks.push_back(task);
        }
        auto inTurnedTasks = std::make_shared<_tagInTurnedTasks>();
        for (const auto& t : inTurned) {
            InTurnedTask task;
            task.voiceCode = t.code;
            for (const auto& s : t.slots) {
                InTurnedSlot slot;
                slot.beginTime = s.begin;
                slot.endTime = s.end;
                slot.interval = s.interval;
                task.slots.push_back(slot);
            }
            inTurnedTasks->tasks.push_back(task);
        }
        into.SetDailyTasks(inTurnedTasks, timedTasks);
    }

    // A tick on `on` with the harness's player, catalogue, front end and clock.
    ScheduleTick TickOn(VoiceConfig& on)
    {
        return ScheduleTick(player, catalogue, on, frontEnd, [this] { return now; });
    }

    // One tick at `t`; the codes it queued, each as one play task of one file.
    std::vector<std::string> TickAt(time_t t) { return TickAt(tick, t); }
    std::vector<std::string> TickAt(ScheduleTick& on, time_t t)
    {
        now = t;
        size_t before = player.PendingTasks().size();
        on.OnTick();
        auto pending = player.PendingTasks();
        std::vector<std::string> codes;
        for (size_t i = before; i < pending.size(); ++i) {
            EXPECT_EQ(pending[i].size(), 1u);
            codes.push_back(CodeOf(pending[i].empty() ? std::string() : pending[i][0]));
        }
        return codes;
    }

    // Ticks through the runs; what was spoken as "HH:MM code" lines in order.
    std::vector<std::string> Speak(const std::vector<TickRun>& runs) { return Speak(tick, runs); }
    std::vector<std::string> Speak(ScheduleTick& on, const std::vector<TickRun>& runs)
    {
        std::vector<std::string> spoken;
        for (const auto& r : runs) {
            for (time_t t = At(r.fromDay, r.from); t <= At(r.toDay, r.to); t += r.step)
                for (const auto& code : TickAt(on, t))
                    spoken.push_back(FormatTime(t, true) + " " + code);
        }
        return spoken;
    }

    // The catalogue answers <home>voice/<code>.wav for a code it does not list.
    std::string CodeOf(const std::string& path) const
    {
        const std::string prefix = home.path() + "voice/";
        if (path.compare(0, prefix.size(), prefix) != 0 || path.size() < prefix.size() + 4)
            return "?" + path;
        return path.substr(prefix.size(), path.size() - prefix.size() - 4);
    }

    vztest::TempDir home;
    VoicePlayer player{home.path()};
    SoundFileMgr catalogue{home.path()};
    RecordingFrontEnd frontEnd;
    time_t now = 0;
    VoiceConfig config;
    ScheduleTick tick = TickOn(config);  // after the configuration it reads
};

}  // namespace ticktest
