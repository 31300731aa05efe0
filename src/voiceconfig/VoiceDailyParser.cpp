/*
 * Turns the JSON text of the daily timetable into a list of timed and a list of in-turn
 * announcements and hands both to the target in one call. Parse picks the elements by playType and
 * passes them to one of two element methods, which append at most one task to the list they are
 * given. An element carries its times as a string that is JSON itself, so each element used needs
 * a second parse. An unusable element is left out, while an unusable root ends Parse before the
 * target is touched.
 */
#include "voiceconfig/VoiceDailyParser.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>

#include "shell/log/DebugTrace.h"
#include "shell/text/JsonUtil.h"
#include "shell/log/Log.h"
#include "voiceconfig/PullTarget.h"
#include "voiceconfig/Timetable.h"

namespace {

// A scalar JSON value as text: a string unchanged, a number or true/false in its text form,
// null (or a missing member) as empty text. False for arrays and objects, which have no
// text form.
bool ScalarAsText(const Json::Value& v, std::string& out)
{
    if (v.isArray() || v.isObject())
        return false;
    try {
        out = v.asString();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// "playTimeInterval" of an element, parsed as JSON of its own.
enum class IntervalList { Ok, NotJson, NotArray };

// Unwraps the inner JSON: a member whose string value is ["08:30","12:00"] gives an array of two
// strings in `list`.
IntervalList ReadIntervalList(const Json::Value& element, Json::Value& list)
{
    std::string text;
    // The end pointer is the name's start plus its 16 characters. The isObject test comes first
    // because find is meant for objects.
    const Json::Value* member = element.isObject() ? element.find("playTimeInterval", "playTimeInterval" + 16) : nullptr;
    if (member != nullptr && !ScalarAsText(*member, text))
        return IntervalList::NotJson;
    if (!ParseJson(text, list))
        return IntervalList::NotJson;
    if (!list.isArray())
        return IntervalList::NotArray;
    return IntervalList::Ok;
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Decimal minutes the way a string-to-integer conversion reads them: leading blanks, an
// optional sign, digits, anything after the digits ignored. False when there are no digits
// or the value leaves the signed 32-bit range.
bool ReadMinutes(const std::string& text, int32_t& out)
{
    size_t i = 0;
    while (i < text.size() && IsBlank(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    int64_t value = 0;
    size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        value = value * 10 + (text[i] - '0');
        // Checked at each digit, so a long run of digits cannot overflow the 64-bit value. The
        // bound lets 2147483648 through because it is valid after a minus sign; without one, the
        // range test below refuses it.
        if (value > int64_t(INT32_MAX) + 1)
            return false;
    }
    if (digits == 0)
        return false;
    if (negative)
        value = -value;
    if (value < INT32_MIN || value > INT32_MAX)
        return false;
    out = static_cast<int32_t>(value);
    return true;
}

}  // namespace

bool VoiceDailyParser::Parse(const std::string& text)
{
    Json::Value root;
    if (!ParseJson(text, root))
        return false;
    if (!root.isArray()) {
        LOG_ERROR("VoiceDailyParser::Parse", "[VoiceDailyParser::Parse] not array!");
        return false;
    }

    // Both lists are filled here first, so the target gets a complete timetable or none.
    auto timed = std::make_shared<_tagTimedTasks>();
    auto inTurned = std::make_shared<_tagInTurnedTasks>();
    for (Json::ArrayIndex i = 0; i < root.size(); ++i) {
        const Json::Value& element = root[i];
        if (!element.isObject())
            continue;
        const Json::Value* playType = element.find("playType", "playType" + 8);
        int32_t type = 0;
        if (playType == nullptr || !JsonAsInt32(*playType, type))
            continue;
        // The element methods' results are not used: a dropped element does not fail the section.
        // Other play types are passed over.
        if (type == 1)
            ParseTimedConfig(element, timed->tasks);
        else if (type == 3)
            ParseInTurnedConfig(element, inTurned->tasks);
    }

    // Also reached with both lists empty, so an empty array clears the timetable.
    target_.SetDailyTasks(inTurned, timed);
    return true;
}

bool VoiceDailyParser::ParseTimedConfig(const Json::Value& element, std::vector<TimedTask>& timed)
{
    Json::Value list;
    switch (ReadIntervalList(element, list)) {
    case IntervalList::NotJson:
        DebugTrace("[VoiceDailyParser::ParseTimedConfig] playTimeInterval json wrong!");
        return false;
    case IntervalList::NotArray:
        DebugTrace("[VoiceDailyParser::ParseTimedConfig] playTimeInterval not array!");
        return false;
    case IntervalList::Ok:
        break;
    }

    std::vector<std::string> times;
    times.reserve(list.size());
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        std::string t;
        if (!ScalarAsText(list[i], t)) {
            // A nested array or object cannot be a clock time: the list is unusable.
            DebugTrace("[VoiceDailyParser::ParseTimedConfig] playTimeInterval json wrong!");
            return false;
        }
        times.push_back(std::move(t));
    }
    if (times.empty())
        return true;

    // Sorted as text, which is clock order as long as hours and minutes have two digits: "08:30"
    // comes before "12:00".
    std::sort(times.begin(), times.end());
    std::string voiceCode = GetJsonString(element, "voiceCode", "");
    if (!voiceCode.empty()) {
        TimedTask task;
        task.voiceCode = std::move(voiceCode);
        task.times = std::move(times);
        // -1 stands for not yet located; SetDailyTasks puts the held index in its place when the
        // entry is unchanged.
        task.index = -1;
        timed.push_back(std::move(task));
    }
    return true;
}

// More lenient than the timed case: a bad window is skipped alone and the element's other windows
// are kept.
bool VoiceDailyParser::ParseInTurnedConfig(const Json::Value& element, std::vector<InTurnedTask>& inTurned)
{
    Json::Value list;
    switch (ReadIntervalList(element, list)) {
    case IntervalList::NotJson:
        DebugTrace("[VoiceDailyParser::ParseInTurnedConfig] playTimeInterval json wrong!");
        return false;
    case IntervalList::NotArray:
        DebugTrace("[VoiceDailyParser::ParseInTurnedConfig] playTimeInterval not array!");
        return false;
    case IntervalList::Ok:
        break;
    }

    std::vector<InTurnedSlot> slots;
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        const Json::Value& item = list[i];
        std::string begin = GetJsonString(item, "beginTime", "");
        std::string end = GetJsonString(item, "endTime", "");
        // The default "0" makes a window without an interval fail the test below.
        std::string intervalText = GetJsonString(item, "interval", "0");
        int32_t interval = 0;
        bool intervalRead = ReadMinutes(intervalText, interval);
        // Zero is refused because a slot's next time lies `interval` minutes after the current
        // one, so it would not move on. An interval of "15" is read as 15 and passes.
        if (begin.empty() || end.empty() || !intervalRead || interval == 0) {
            DebugTrace("[VoiceDailyParser::ParseInTurnedConfig] timeslot wrong!");
            continue;
        }
        InTurnedSlot slot;
        slot.beginTime = std::move(begin);
        slot.endTime = std::move(end);
        slot.interval = interval;
        slots.push_back(std::move(slot));
    }
    if (slots.empty())
        return true;

    std::string voiceCode = GetJsonString(element, "voiceCode", "");
    // Without a voice code there is nothing to speak: the element adds no task, yet counts as
    // parsed.
    if (!voiceCode.empty()) {
        InTurnedTask task;
        task.voiceCode = std::move(voiceCode);
        task.slots = std::move(slots);
        inTurned.push_back(std::move(task));
    }
    return true;
}
