/*
 * Turns a timetable, its planned hits and the day's record into one SVG text. PlanDay fills the
 * lists that come from the timetable and leaves the record and the quiet period empty for its
 * caller to set. DayPictureSvg sizes the picture by the number of tasks, then appends elements in
 * paint order, as SVG draws later ones over earlier ones. Its marks come from DayMarks, which
 * matches the record against the plans by entry and minute. Hits and record entries name a task by
 * its position, so lists and plans must come from the same timetable.
 */
#include "app/DayPicture.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <tuple>

#include "playback/AudioEngine.h"
#include "shell/text/TextConv.h"
#include "voiceconfig/TimeText.h"

namespace {

using namespace daypicture;

// The local date (yyyymmdd) and minute of the day of `t`; date 0 when it cannot be converted.
struct DayMinute {
    long date = 0;
    int minute = 0;
};

DayMinute DayMinuteOf(time_t t)
{
    struct tm lt {};
    if (localtime_r(&t, &lt) == nullptr)
        return {};
    // tm_year counts from 1900 and tm_mon from 0, hence the additions. The decimal packing gives
    // each day its own number, so two dates compare as plain integers; 07:30 gives minute 450.
    return {(lt.tm_year + 1900L) * 10000L + (lt.tm_mon + 1L) * 100L + lt.tm_mday, lt.tm_hour * 60 + lt.tm_min};
}

// Local midnight of `t`'s date, `days` later.
time_t Midnight(time_t t, int days)
{
    struct tm lt {};
    if (localtime_r(&t, &lt) == nullptr)
        return t;
    // The day may run past the end of the month here; mktime carries day 32 over into the next
    // month.
    lt.tm_mday += days;
    lt.tm_hour = lt.tm_min = lt.tm_sec = 0;
    // -1 lets mktime work out daylight saving for the new date. With the flag of `t` kept,
    // midnight would be an hour off when the clocks change in between.
    lt.tm_isdst = -1;
    return mktime(&lt);
}

// Compared with the record's exact wording: DayMarks counts any other outcome, "stopped" included,
// as spoken.
bool Missed(const std::string& outcome) { return outcome == "no loudspeaker" || outcome == "clip missing"; }

// A number for an attribute: at most two decimals, no trailing zeros.
std::string Num(double v)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%.2f", v);
    std::string s = text;
    // "%.2f" always writes a point, so the stripping stops there at the latest: 12.50 becomes
    // 12.5, and 100.00 becomes "100." and then 100, not 1.
    while (!s.empty() && s.back() == '0')
        s.pop_back();
    if (!s.empty() && s.back() == '.')
        s.pop_back();
    // A tiny negative such as -0.001 prints as "-0.00" and is stripped to "-0".
    return s == "-0" ? "0" : s;
}

std::string Clock(int minute)
{
    char text[24];
    std::snprintf(text, sizeof(text), "%02d:%02d", minute / 60, minute % 60);
    return text;
}

// Program text as escaped UTF-8.
std::string Out(const std::string& text) { return HtmlEscape(AnsiToUtf8(text)); }

// Program text from outside as escaped UTF-8, isolated for direction (U+2068 FIRST STRONG
// ISOLATE … U+2069 POP DIRECTIONAL ISOLATE), for plain text such as a title.
std::string Isolated(const std::string& text) { return "\u2068" + Out(text) + "\u2069"; }

// Where the marks are drawn: ticks at their minute; the marks of a timed task's row that
// stand within kNearMinutes of each other side by side, kMarkPitch apart, around the middle
// of their run.
void PlaceMarks(std::vector<DayMark>& marks)
{
    // The rows hold pointers into `marks`, so the vector must not grow while they are in use.
    std::map<size_t, std::vector<DayMark*>> rows;  // timed task -> its marks
    for (DayMark& m : marks) {
        m.x = X(m.minute);
        if (m.timed)
            rows[m.task].push_back(&m);
    }
    for (auto& row : rows) {
        std::vector<DayMark*>& r = row.second;
        // Marks equal in minute and index keep the order DayMarks added them in, so the same input
        // gives the same picture.
        std::stable_sort(r.begin(), r.end(), [](const DayMark* a, const DayMark* b) {
            return a->minute != b->minute ? a->minute < b->minute : a->index < b->index;
        });
        for (size_t first = 0; first < r.size();) {
            size_t last = first;
            // Each mark is measured against its neighbour, not against the first of the run, so
            // runs chain: minutes 10, 12 and 14 form one run although the ends are 4 apart.
            while (last + 1 < r.size() && r[last + 1]->minute - r[last]->minute < kNearMinutes)
                ++last;
            const size_t n = last - first + 1;
            if (n > 1) {
                const double span = kMarkPitch * static_cast<double>(n - 1);
                // Minutes 600 and 601 lie at 396 and 396.5. With a span of 4, left is (792.5 - 4)
                // / 2 = 394.25, and the two marks go to 394.25 and 398.25.
                double left = (X(r[first]->minute) + X(r[last]->minute) - span) / 2;
                // Near midnight the centred run would stick out of the plot: minutes 0 and 1 give
                // 94.25, which is raised to 96. The max comes last, so a run wider than the plot
                // starts at its left edge.
                left = std::max(kLeft, std::min(left, kLeft + kPlotWidth - span));
                for (size_t i = 0; i < n; ++i)
                    r[first + i]->x = left + kMarkPitch * static_cast<double>(i);
            }
            first = last + 1;
        }
    }
}

// The first `max` characters of UTF-8 text, with "…" when it was longer.
std::string Shorten(const std::string& utf8, size_t max)
{
    size_t chars = 0;
    for (size_t i = 0; i < utf8.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character. Skipping them counts characters rather
        // than bytes and puts the cut in front of a lead byte, so no character is split.
        if ((static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80)
            continue;
        // Tested when a further character begins, so a text of exactly `max` characters comes back
        // whole, without the ellipsis.
        if (chars == max)
            return utf8.substr(0, i) + "…";
        ++chars;
    }
    return utf8;
}

// The runs of minutes of the day (first..last, both included) that a window begin..end
// covers, by the tick's own test (IsInTimeRange on each minute's "%H:%M").
std::vector<std::pair<int, int>> WindowRuns(const std::string& begin, const std::string& end)
{
    std::vector<std::pair<int, int>> runs;
    int from = -1;
    // The extra pass at 1440 is outside by definition and closes a run still open at 23:59. When
    // minutes 480 to 540 match, `from` is set at 480 and the miss at 541 stores {480, 540}.
    for (int m = 0; m <= 1440; ++m) {
        const bool in = m < 1440 && IsInTimeRange(Clock(m), begin, end);
        if (in && from < 0)
            from = m;
        if (!in && from >= 0) {
            runs.emplace_back(from, m - 1);
            from = -1;
        }
    }
    return runs;
}

const char* StateWords(DayMarkState state)
{
    switch (state) {
    case DayMarkState::Spoken:
        return "已播";
    case DayMarkState::Missed:
        return "未播/缺失";
    case DayMarkState::Next:
        return "下一次";
    case DayMarkState::Planned:
        return "计划";
    case DayMarkState::Past:
        return "已过（无记录）";
    }
    return "";
}

}  // namespace

// One pass over the input, so the ampersands it inserts are not escaped again. The five characters
// are ASCII and the bytes of a multi-byte UTF-8 character are all 0x80 or above, so converted text
// is not damaged.
std::string HtmlEscape(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// These words are also the selectors in DayPictureSvg's style element. A state whose class has no
// rule there would get no stroke colour, and its line would not show.
const char* DayMarkStateClass(DayMarkState state)
{
    switch (state) {
    case DayMarkState::Spoken:
        return "spoken";
    case DayMarkState::Missed:
        return "missed";
    case DayMarkState::Next:
        return "next";
    case DayMarkState::Planned:
        return "planned";
    case DayMarkState::Past:
        return "past";
    }
    return "";
}

DayPictureInput PlanDay(const Timetable& live, time_t now, int tickPeriodS)
{
    DayPictureInput in;
    in.now = now;
    // A null list leaves the vector empty: its tasks get no rows, and DayMarks then drops hits
    // that refer to them.
    if (auto timed = live.GetTimedTasks())
        in.timed = timed->tasks;
    if (auto inTurned = live.GetInTurnedTasks())
        in.inTurned = inTurned->tasks;
    // Before now: the rules from midnight on a fresh copy (working fields cleared), as a
    // terminal started at midnight would have spoken; the live state says nothing of the
    // hours before the terminal started.
    in.pastPlan = live.Fresh().Plan(Midnight(now, 0), now, tickPeriodS);
    // Both plans may hold hits of the current minute; DayMarks takes those from this one, since it
    // uses the past plan strictly before now's minute.
    in.plan = live.Plan(now, Midnight(now, 1), tickPeriodS);
    return in;
}

// The record is read first, because the past plan is then filtered by what it answered. The result
// is in that order too: record, past, plan, not sorted by minute.
std::vector<DayMark> DayMarks(const DayPictureInput& input)
{
    std::vector<DayMark> marks;
    const DayMinute now = DayMinuteOf(input.now);
    // Guards every later use of the positions: a record entry may name a task or time that the
    // timetable no longer has, and DayPictureSvg would draw it on a wrong row. The task is tested
    // before its index, which would otherwise read past the list.
    auto known = [&](bool timed, size_t task, size_t index) {
        if (timed)
            return task < input.timed.size() && index < input.timed[task].times.size();
        return task < input.inTurned.size() && index < input.inTurned[task].slots.size();
    };

    // What the record says was spoken or missed.
    std::set<std::tuple<bool, size_t, size_t, int>> recorded;
    for (const DayEntry& e : input.day) {
        if (!e.schedule)
            continue;
        // Today's, and due no later than it began: one queued before midnight that began
        // after it is yesterday's.
        const ScheduleRef& r = *e.schedule;
        const DayMinute began = DayMinuteOf(std::chrono::system_clock::to_time_t(e.start));
        // An announcement due at 23:59 (1439) that began at 00:00 (0) carries today's date, but
        // 1439 > 0 drops it.
        if (began.date != now.date || r.minute > began.minute || !known(r.timed, r.task, r.index))
            continue;
        // The minute is part of the key because an in-turn slot repeats: a record at 600 must not
        // answer the same slot's hit at 610.
        recorded.emplace(r.timed, r.task, r.index, r.minute);
        marks.push_back(DayMark{r.timed, r.task, r.index, e.codes.empty() ? std::string() : e.codes.front(), r.minute,
                                Missed(e.outcome) ? DayMarkState::Missed : DayMarkState::Spoken, e.outcome});
    }
    // Before now's minute, what the rules give and no record answers.
    for (const PlannedHit& h : input.pastPlan) {
        const DayMinute at = DayMinuteOf(h.minute);
        // With now at 10:15 (615), a hit at 614 that no record answers becomes Past, while one at
        // 615 is left to the plan.
        if (at.date != now.date || at.minute >= now.minute || !known(h.timed, h.task, h.index) ||
            recorded.count({h.timed, h.task, h.index, at.minute}) != 0)
            continue;
        marks.push_back(DayMark{h.timed, h.task, h.index, h.voiceCode, at.minute, DayMarkState::Past, ""});
    }
    // From now on: what the earliest planned minute speaks is the next; the rest is planned.
    std::optional<time_t> earliest;
    // Filters exactly as the loop below does, so a hit that is not drawn cannot take the place of
    // the next one, and `earliest` has a value whenever that loop dereferences it.
    for (const PlannedHit& h : input.plan)
        if (DayMinuteOf(h.minute).date == now.date && known(h.timed, h.task, h.index) &&
            (!earliest || h.minute < *earliest))
            earliest = h.minute;
    for (const PlannedHit& h : input.plan) {
        const DayMinute at = DayMinuteOf(h.minute);
        if (at.date != now.date || !known(h.timed, h.task, h.index))
            continue;
        marks.push_back(DayMark{h.timed, h.task, h.index, h.voiceCode, at.minute,
                                h.minute == *earliest ? DayMarkState::Next : DayMarkState::Planned, ""});
    }
    // Must follow the last push_back: a mark added later would keep x at 0, and a run needs all
    // its marks to be centred.
    PlaceMarks(marks);
    return marks;
}

std::string VolumeWords(int asked)
{
    // Clamped by the engine's own function, so the page and the playing volume share one rule.
    const int played = AudioEngine::ClampVolume(asked);
    std::string words = "音量 " + std::to_string(played) + "%";
    if (played != asked)
        words += "（后台给的 " + std::to_string(asked) + " 超出 0–100）";
    return words;
}

std::string DayPictureSvg(const DayPictureInput& input)
{
    const size_t rows = input.timed.size() + input.inTurned.size();
    const double rowsTop = kTop;
    // An empty timetable still gets the height of one row, which holds the notice. Three rows give
    // a bottom of 22 + 66 = 88, the legend at 106 and a height of 132.
    const double rowsBottom = rowsTop + kRowHeight * static_cast<double>(rows == 0 ? 1 : rows);
    const double legendY = rowsBottom + 18;
    const double height = legendY + 26;
    // In-turn rows follow the timed ones: with two timed tasks, in-turn task 1 is row 3, at 22 + 3
    // * 22 = 88.
    auto rowY = [&](bool timed, size_t task) {
        return rowsTop + kRowHeight * static_cast<double>(timed ? task : input.timed.size() + task);
    };

    std::string s;
    s += "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"day\" viewBox=\"0 0 " + Num(kWidth) + " " + Num(height) +
         "\" width=\"100%\" role=\"img\" aria-label=\"今日时间表\">\n";
    // The rule for .next stands after .mark and .tick because all three set stroke-width with
    // equal weight, and the later one wins.
    s += "<style>text{font:10px sans-serif;fill:#333}.hour{stroke:#e3e3e3}.row{fill:#fafafa}"
         ".band{fill:#bbdefb}.quiet{fill:#3949ab;fill-opacity:.13}.mark{stroke-width:3}.tick{stroke-width:2}"
         ".spoken{stroke:#2e7d32}.missed{stroke:#c62828}.next{stroke:#ef6c00;stroke-width:4}"
         ".planned{stroke:#1e88e5}.past{stroke:#9e9e9e}.now{stroke:#212121;stroke-width:1.5;stroke-dasharray:4 2}"
         "</style>\n";

    // Rows and the hour axis.
    for (size_t r = 0; r < rows; ++r)
        if (r % 2 == 0)
            s += "<rect class=\"row\" x=\"" + Num(kLeft) + "\" y=\"" + Num(rowsTop + kRowHeight * r) + "\" width=\"" +
                 Num(kPlotWidth) + "\" height=\"" + Num(kRowHeight) + "\"/>\n";
    // 25 lines for 24 hours: the one at 24 closes the plot at x 816 and has no label.
    for (int h = 0; h <= 24; ++h) {
        const std::string x = Num(X(h * 60));
        s += "<line class=\"hour\" data-hour=\"" + std::to_string(h) + "\" x1=\"" + x + "\" x2=\"" + x + "\" y1=\"" +
             Num(rowsTop - 4) + "\" y2=\"" + Num(rowsBottom) + "\"/>";
        if (h < 24)
            s += "<text x=\"" + x + "\" y=\"14\" text-anchor=\"middle\">" + std::to_string(h) + "</text>";
        s += "\n";
    }

    // The quiet period, by the tick's test of each minute.
    if (input.quiet && input.quiet->on) {
        const QuietPeriodInput& q = *input.quiet;
        const std::string words =
            "静音时段 " + Isolated(q.beginTime) + "–" + Isolated(q.endTime) + "，" + VolumeWords(q.volume);
        // The width counts the last minute in, so a run of a single minute is half a unit wide and
        // one ending at 1439 reaches the plot's edge.
        for (const auto& run : WindowRuns(q.beginTime, q.endTime))
            s += "<rect class=\"quiet\" data-first=\"" + std::to_string(run.first) + "\" data-last=\"" +
                 std::to_string(run.second) + "\" data-volume=\"" + std::to_string(AudioEngine::ClampVolume(q.volume)) +
                 "\" x=\"" +
                 Num(X(run.first)) + "\" y=\"" + Num(rowsTop) + "\" width=\"" +
                 Num(X(run.second + 1) - X(run.first)) + "\" height=\"" + Num(rowsBottom - rowsTop) + "\"><title>" +
                 words + "</title></rect>\n";
    }

    // Row labels and the in-turn slots' windows.
    for (size_t k = 0; k < input.timed.size(); ++k)
        s += "<text x=\"4\" y=\"" + Num(rowY(true, k) + 15) + "\">" +
             HtmlEscape(Shorten(AnsiToUtf8(input.timed[k].voiceCode), 14)) + "</text>\n";
    for (size_t k = 0; k < input.inTurned.size(); ++k) {
        const InTurnedTask& task = input.inTurned[k];
        const double y = rowY(false, k);
        // Shortened before escaping; the other way round, the cut could fall inside a character
        // reference and the reference would count as several characters.
        s += "<text x=\"4\" y=\"" + Num(y + 15) + "\">" + HtmlEscape(Shorten(AnsiToUtf8(task.voiceCode), 14)) +
             "</text>\n";
        for (size_t p = 0; p < task.slots.size(); ++p) {
            const InTurnedSlot& slot = task.slots[p];
            // Bands are 12 high from 5 below the row's top; the ticks run from 4 to 18, so they
            // show a little above and below their band.
            for (const auto& run : WindowRuns(slot.beginTime, slot.endTime))
                s += "<rect class=\"band inturn\" data-first=\"" + std::to_string(run.first) + "\" data-last=\"" +
                     std::to_string(run.second) + "\" data-code=\"" + Out(task.voiceCode) + "\" data-task=\"" +
                     std::to_string(k) + "\" data-index=\"" + std::to_string(p) + "\" x=\"" + Num(X(run.first)) +
                     "\" y=\"" + Num(y + 5) + "\" width=\"" + Num(X(run.second + 1) - X(run.first)) +
                     "\" height=\"12\"><title>" + Isolated(task.voiceCode) + " " + Isolated(slot.beginTime) + "–" +
                     Isolated(slot.endTime) + "，每 " + std::to_string(slot.interval) + " 分钟</title></rect>\n";
        }
    }

    // Now, to the second: under the marks and ticks, which stay whole above it.
    {
        struct tm lt {};
        const time_t now = input.now;
        if (localtime_r(&now, &lt) != nullptr) {
            const int minute = lt.tm_hour * 60 + lt.tm_min;
            // Dividing by 60.0 keeps the fraction: 12:30:30 is minute 750.5, at x 471.25.
            const std::string x = Num(X(minute + lt.tm_sec / 60.0));
            s += "<line class=\"now\" data-minute=\"" + std::to_string(minute) + "\" x1=\"" + x + "\" x2=\"" + x +
                 "\" y1=\"" + Num(rowsTop - 4) + "\" y2=\"" + Num(rowsBottom + 2) + "\"><title>现在 " + Clock(minute) +
                 "</title></line>\n";
        }
    }

    // The marks and ticks.
    const std::vector<DayMark> marks = DayMarks(input);
    // Minute 720 is the middle of the plot. Without rows DayMarks finds no known entry, so no mark
    // can cross this text.
    if (rows == 0)
        s += "<text x=\"" + Num(X(720)) + "\" y=\"" + Num(rowsTop + 15) + "\" text-anchor=\"middle\">今日无时间表</text>\n";
    for (const DayMark& m : marks) {
        const double y = rowY(m.timed, m.task);
        const std::string x = Num(m.x);
        std::string title = Isolated(m.code) + " " + Clock(m.minute) + " " + StateWords(m.state);
        if (!m.outcome.empty())
            title += "（" + Out(m.outcome) + "）";
        // data-minute keeps the true minute even where PlaceMarks moved the line aside, so read
        // times from it and not from x1. The outer std::string is needed because two C strings
        // cannot be added.
        s += std::string("<line class=\"") + (m.timed ? "mark timed " : "tick inturn ") + DayMarkStateClass(m.state) +
             "\" data-minute=\"" + std::to_string(m.minute) + "\" data-code=\"" + Out(m.code) + "\" data-task=\"" +
             std::to_string(m.task) + "\" data-index=\"" + std::to_string(m.index) + "\" x1=\"" + x + "\" x2=\"" + x +
             "\" y1=\"" + Num(y + (m.timed ? 2 : 4)) + "\" y2=\"" + Num(y + kRowHeight - (m.timed ? 2 : 4)) +
             "\"><title>" + title + "</title></line>\n";
    }

    // The legend (its swatches carry no class of the picture's marks).
    struct Key {
        const char* colour;
        const char* words;
    };
    // The colours and words repeat the style element and StateWords by hand; a change there must
    // be made here too.
    const Key keys[] = {{"#2e7d32", "已播"}, {"#c62828", "未播/缺失"},      {"#ef6c00", "下一次"},
                        {"#1e88e5", "计划"}, {"#9e9e9e", "已过（无记录）"}, {"#212121", "现在"}};
    // Six keys, 96 apart, start at 4 and end at 484, which leaves x at 580 for the band swatch and
    // 660 for the quiet one.
    double x = 4;
    for (const Key& k : keys) {
        s += std::string("<line stroke=\"") + k.colour + "\" stroke-width=\"4\" x1=\"" + Num(x) + "\" x2=\"" +
             Num(x + 12) + "\" y1=\"" + Num(legendY) + "\" y2=\"" + Num(legendY) + "\"/><text x=\"" + Num(x + 16) +
             "\" y=\"" + Num(legendY + 4) + "\">" + k.words + "</text>\n";
        x += 96;
    }
    s += "<rect fill=\"#bbdefb\" x=\"" + Num(x) + "\" y=\"" + Num(legendY - 5) + "\" width=\"12\" height=\"10\"/><text x=\"" +
         Num(x + 16) + "\" y=\"" + Num(legendY + 4) + "\">轮播时段</text>\n";
    x += 80;
    // The parentheses around the choice are needed, since + binds tighter than ?:. The words show
    // the clamped volume, as the shade's title does.
    s += "<rect fill=\"#3949ab\" fill-opacity=\".13\" x=\"" + Num(x) + "\" y=\"" + Num(legendY - 5) +
         "\" width=\"12\" height=\"10\"/><text x=\"" + Num(x + 16) + "\" y=\"" + Num(legendY + 4) + "\">静音时段" +
         (input.quiet && input.quiet->on ? "（" + VolumeWords(input.quiet->volume) + "）" : std::string("（关）")) +
         "</text>\n";
    s += "</svg>\n";
    return s;
}
