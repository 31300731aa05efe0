#pragma once
// Today at a glance: the day's timetable as an SVG picture, written by the terminal itself
// for the status page (no script, no outside resource). A pure function of its input, so
// that it can be tested without the application.
//
// The picture: a 24-hour axis (a label and a thin line at each hour), one row per timed task
// and per in-turn task (timed tasks first, in list order), the quiet period shaded across
// the rows, a band for each in-turn slot's window, a mark for each time of a timed task and
// a tick for each repeat of a slot, the line at now, and a legend. Every mark, tick, band,
// quiet shade and the now line carries its class and data attributes:
//   <line class="mark timed STATE" data-minute=M data-code=C data-task=K data-index=I ...>
//   <line class="tick inturn STATE" data-minute=M data-code=C data-task=K data-index=SLOT ...>
//   <rect class="band inturn" data-first=M data-last=M data-code=C data-task=K data-index=SLOT>
//   <rect class="quiet" data-first=M data-last=M data-volume=V>
//   <line class="now" data-minute=M ...>
// STATE is spoken, missed, next, planned or past (DayMarkState); M a minute of the day,
// 0..1439, local time; each mark and tick has a <title> with its code, its time and its
// state (what a pointer resting on it shows). Texts from outside in the titles are isolated
// for direction (U+2068 … U+2069): a code's right-to-left override stays inside the code.
// The now line is drawn under the marks and ticks, so that none hides beneath it.
//
// Positions (viewBox units; the SVG has width 100% and scales with its viewBox):
//   x(minute) = kLeft + minute * kPlotWidth / 1440   (= 96 + minute / 2)
// A tick is a vertical line at x1 = x2 = x(M), and so is a mark, except that the marks of
// one row less than kNearMinutes apart (a run of them, each within kNearMinutes of the one
// before) would be drawn over each other: they stand side by side instead, kMarkPitch apart,
// in the order of their minutes, the run centred on the middle of its first and last
// minute's x (and kept within the plot); the now line at x(seconds of the
// day / 60), fractional; a band or a quiet shade runs from x = x(first) over
// width = (last + 1 - first) * kPlotWidth / 1440, its minutes first..last both included (as
// the tick's windows: a window over midnight is two shades or bands, one at each end).

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "playback/DayRecord.h"
#include "voiceconfig/Timetable.h"

namespace daypicture {
constexpr double kLeft = 96;
constexpr double kPlotWidth = 720;
constexpr double kWidth = kLeft + kPlotWidth + 16;
constexpr double kRowHeight = 22;
constexpr double kTop = 22;  // below the hour labels
// Marks of one row closer than this are drawn side by side, this far apart (a mark's stroke
// is 3 wide: a minute is half a unit).
constexpr int kNearMinutes = 3;
constexpr double kMarkPitch = 4;
// x of a minute of the day (fractional minutes allowed).
constexpr double X(double minute) { return kLeft + minute * kPlotWidth / 1440.0; }
}  // namespace daypicture

// The quiet period as the global setting gives it (program text, "HH:MM" clock texts).
struct QuietPeriodInput {
    bool on = false;
    std::string beginTime;
    std::string endTime;
    int volume = 0;
};

struct DayPictureInput {
    time_t now = 0;
    // The timetable's entries (their codes, times and windows), as the live timetable holds
    // them.
    std::vector<TimedTask> timed;
    std::vector<InTurnedTask> inTurned;
    // What the rules give before now: the tick's rules run from midnight on a fresh copy of
    // the timetable (no working fields: as a terminal started at midnight), so that the
    // times of the day before the terminal started show too.
    std::vector<PlannedHit> pastPlan;
    // What the tick will speak from now to midnight, from the live timetable's state.
    std::vector<PlannedHit> plan;
    // The day's record of ended announcements (the timetable's carry their entry).
    std::vector<DayEntry> day;
    std::optional<QuietPeriodInput> quiet;
};

// The timetable's part of the input at `now`: the entries, the plan from midnight on a fresh
// copy and the plan from now to midnight from `live`'s state, the tick running every
// `tickPeriodS`. `live` is a copy (VoiceConfig::TimetableCopy): it is not changed.
DayPictureInput PlanDay(const Timetable& live, time_t now, int tickPeriodS);

enum class DayMarkState { Spoken, Missed, Next, Planned, Past };
const char* DayMarkStateClass(DayMarkState state);  // "spoken", "missed", ...

// One mark (timed) or tick (in-turn) of the picture.
struct DayMark {
    bool timed = true;
    size_t task = 0;
    size_t index = 0;  // timed: the time's position; in-turn: the slot
    std::string code;  // program text
    int minute = 0;    // of the day
    DayMarkState state = DayMarkState::Planned;
    std::string outcome;  // the record's outcome, for spoken and missed
    double x = 0;         // where it is drawn (see the positions above)
};

// The marks of the day: every announcement of the day's record that belongs to a timetable
// entry of today (spoken: "played" and "stopped"; missed: "no loudspeaker" and "clip
// missing"), every hit of the past plan before now's minute that no record answers (past:
// the terminal did not run then, or the record was begun afresh by a restart), and every hit
// of the plan today (those of the earliest minute planned from now: next, whichever entry
// they belong to; the rest: planned), each with the x it is drawn at. Entries no longer in
// the timetable are left out.
std::vector<DayMark> DayMarks(const DayPictureInput& input);

// The picture, an <svg> element (UTF-8; every outside text escaped).
std::string DayPictureSvg(const DayPictureInput& input);

// `text` with & < > " ' as character references, for HTML text and attribute values.
std::string HtmlEscape(const std::string& text);

// A volume in the page's words as it plays (clamped to 0..100), with a note when the value
// asked for was outside that range: "音量 100%（后台给的 150 超出 0–100）".
std::string VolumeWords(int asked);
