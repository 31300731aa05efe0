#pragma once
#include <vector>

#include <json/value.h>

#include "voiceconfig/IConfigParser.h"

class PullTarget;

struct TimedTask;
struct InTurnedTask;

// "voice_daily": the daily timetable, an array of timed (playType 1) and in-turn
// (playType 3) announcements. A taken section replaces both timetables together.
class VoiceDailyParser : public IConfigParser {
public:
    // Stores what it takes into `target`, which outlives the parser.
    explicit VoiceDailyParser(PullTarget& target) : target_(target) {}
    bool Parse(const std::string& text) override;

    // One timed element: "playTimeInterval" holds the JSON text of an array of clock times.
    // False when that text is not a usable array (the element is dropped).
    bool ParseTimedConfig(const Json::Value& element, std::vector<TimedTask>& timed);
    // One in-turn element: "playTimeInterval" holds the JSON text of an array of windows
    // {"beginTime", "endTime", "interval"}. False when that text is not a usable array.
    bool ParseInTurnedConfig(const Json::Value& element, std::vector<InTurnedTask>& inTurned);

private:
    PullTarget& target_;
};
