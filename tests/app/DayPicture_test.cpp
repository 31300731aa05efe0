// Today at a glance: the picture's marks come from the tick's own rules (the plan agrees with
// the next times the status lists), the day's record says what was spoken or missed, only
// the earliest minute planned from now is the next, and every mark sits at the x of its
// minute, or beside the marks of its row that are too near to tell apart. Local time is UTC
// (TickHarness).

#include <algorithm>
#include <map>
#include <regex>
#include <set>

#include "TickHarness.h"
#include "app/DayPicture.h"
#include "shell/text/TextConv.h"

namespace {

using namespace ticktest;

double XOf(double minute) { return 96 + minute / 2; }

// The terminal's day: a timetable, the ticks it ran (none: started just now), now, and the
// announcements of the tick that ended "no loudspeaker" instead of "played".
struct DayCase {
    const char* name;
    std::vector<TickRun> ran;
    const char* now;
    std::set<std::string> missedCodes;
    std::vector<std::string> marks;  // "code minute state", sorted
};

void PrintTo(const DayCase& c, std::ostream* os)
{
    *os << c.name;
}

class DayPictureTest : public TickHarness, public ::testing::WithParamInterface<DayCase> {
protected:
    void SetUp() override
    {
        TickHarness::SetUp();
        LoadDaily({{"a", {"08:00", "12:00", "18:00"}}, {"b", {"10:30"}}},
                  {{"s", {{"09:00", "10:00", 20}}}, {"n", {{"22:00", "02:00", 60}}}});
    }

    // What the terminal holds at `now`: the plans from a copy of its timetable, and the day's
    // record made of the tick's own labels (each queued task, ended as the case says).
    DayPictureInput Input(time_t now, const std::set<std::string>& missed)
    {
        DayPictureInput in = PlanDay(config.TimetableCopy(), now, 30);
        for (const TaskLabel& label : player.PendingLabels()) {
            const std::string code = label.codes.at(0);
            in.day.push_back(DayEntry{std::chrono::system_clock::from_time_t(now - 1), label.origin, label.codes,
                                      missed.count(code) ? "no loudspeaker" : "played", label.schedule});
        }
        return in;
    }
};

std::string Line(const std::string& code, int minute, const std::string& state)
{
    return code + " " + std::to_string(minute) + " " + state;
}

TEST_P(DayPictureTest, MarksEachTimeWithWhatBecameOfIt)
{
    const DayCase& c = GetParam();
    Speak(c.ran);
    const time_t now = At(0, c.now);
    const DayPictureInput in = Input(now, c.missedCodes);

    std::vector<std::string> marks;
    for (const DayMark& m : DayMarks(in))
        marks.push_back(Line(m.code, m.minute, DayMarkStateClass(m.state)));
    std::sort(marks.begin(), marks.end());
    EXPECT_EQ(marks, c.marks);

    // The picture draws exactly those, each at the x of its minute, timed ones as marks and
    // in-turn ones as ticks, and the now line at now to the second.
    const std::string svg = DayPictureSvg(in);
    std::vector<std::string> drawn;
    for (const auto& e : vztest::ElementsWithClass(svg, "line", "")) {
        const std::string cls = e.at("class");
        std::smatch m;
        if (!std::regex_match(cls, m, std::regex(R"((mark timed|tick inturn) (\w+))")))
            continue;
        const int minute = std::stoi(e.at("data-minute"));
        EXPECT_DOUBLE_EQ(std::stod(e.at("x1")), XOf(minute)) << cls << " " << minute;
        EXPECT_EQ(e.at("x1"), e.at("x2"));
        const bool timed = m[1] == "mark timed";
        EXPECT_EQ(timed, e.at("data-code") == "a" || e.at("data-code") == "b") << e.at("data-code");
        drawn.push_back(Line(e.at("data-code"), minute, m[2]));
    }
    std::sort(drawn.begin(), drawn.end());
    EXPECT_EQ(drawn, c.marks);
    const auto nowLine = vztest::ElementsWithClass(svg, "line", "now");
    ASSERT_EQ(nowLine.size(), 1u);
    struct tm lt {};
    gmtime_r(&now, &lt);
    EXPECT_EQ(std::stoi(nowLine[0].at("data-minute")), lt.tm_hour * 60 + lt.tm_min);
    EXPECT_NEAR(std::stod(nowLine[0].at("x1")), XOf(lt.tm_hour * 60 + lt.tm_min + lt.tm_sec / 60.0), 0.01);

    // A band for each slot's window, the one over midnight at both ends of the day.
    std::vector<std::string> bands;
    for (const auto& e : vztest::ElementsWithClass(svg, "rect", "band inturn")) {
        const int first = std::stoi(e.at("data-first")), last = std::stoi(e.at("data-last"));
        EXPECT_DOUBLE_EQ(std::stod(e.at("x")), XOf(first));
        EXPECT_DOUBLE_EQ(std::stod(e.at("width")), (last + 1 - first) / 2.0);
        bands.push_back(e.at("data-code") + " " + std::to_string(first) + "-" + std::to_string(last));
    }
    EXPECT_EQ(bands, (std::vector<std::string>{"s 540-600", "n 0-120", "n 1320-1439"}));
}

INSTANTIATE_TEST_SUITE_P(
    Days, DayPictureTest,
    ::testing::Values(
        // Started at 09:10: before it, the rules from midnight (past); the slot that was open
        // counts from the first tick, so its ticks differ from the rules' (both are drawn);
        // 10:30 spoken, but no loudspeaker.
        DayCase{"StartedInTheMorning",
                {{0, "09:10:00", 0, "11:00:00"}},
                "11:00:10",
                {"b"},
                {Line("a", 1080, "planned"), Line("a", 480, "past"), Line("a", 720, "next"),
                 Line("b", 630, "missed"), Line("n", 0, "past"), Line("n", 120, "past"), Line("n", 1320, "planned"),
                 Line("n", 1380, "planned"), Line("n", 60, "past"), Line("s", 540, "past"), Line("s", 550, "spoken"),
                 Line("s", 560, "past"), Line("s", 570, "spoken"), Line("s", 580, "past"), Line("s", 590, "spoken"),
                 Line("s", 600, "past")}},
        // Started just now, in the minute of a time: that time is the next, not past; the
        // later ones are planned, whichever entry they belong to.
        DayCase{"StartedJustNow",
                {},
                "10:30:10",
                {},
                {Line("a", 1080, "planned"), Line("a", 480, "past"), Line("a", 720, "planned"), Line("b", 630, "next"),
                 Line("n", 0, "past"), Line("n", 120, "past"), Line("n", 1320, "planned"), Line("n", 1380, "planned"),
                 Line("n", 60, "past"), Line("s", 540, "past"), Line("s", 560, "past"), Line("s", 580, "past"),
                 Line("s", 600, "past")}},
        // Running since midnight: every time before now has its record.
        DayCase{"RunningSinceMidnight",
                {{0, "00:00:00", 0, "12:00:00"}},
                "12:00:20",
                {"n"},
                {Line("a", 1080, "next"), Line("a", 480, "spoken"), Line("a", 720, "spoken"), Line("b", 630, "spoken"),
                 Line("n", 0, "missed"), Line("n", 120, "missed"), Line("n", 1320, "planned"), Line("n", 1380, "planned"),
                 Line("n", 60, "missed"), Line("s", 540, "spoken"), Line("s", 560, "spoken"), Line("s", 580, "spoken"),
                 Line("s", 600, "spoken")}}),
    [](const ::testing::TestParamInfo<DayCase>& info) { return std::string(info.param.name); });

// The plan is the tick's own run-ahead: the first hit of each entry is the next time the
// status lists, whatever the tick did before.
TEST_F(TickHarness, PlanAgreesWithTheNextTimes)
{
    LoadDaily({{"early", {"08:05"}}, {"twice", {"08:30", "08:30"}}, {"midnight", {"00:00", "23:59"}}},
              {{"hourly", {{"08:00", "09:00", 20}}},
               {"night", {{"22:00", "02:00", 60}}},
               {"pair", {{"10:00", "10:30", 15}, {"10:00", "11:00", 7}}}});
    struct Ask {
        std::vector<TickRun> ran;
        int day;
        const char* at;
    };
    const Ask asks[] = {
        {{}, 0, "08:10:15"},
        {{{0, "08:10:15", 0, "08:30:15"}}, 0, "08:30:20"},  // between the two ticks of 08:30
        {{{0, "08:30:45", 0, "10:00:15"}}, 0, "10:00:20"},  // the pair's second slot waits a tick
        {{{0, "10:00:45", 0, "23:59:45"}}, 0, "23:59:50"},  // across midnight
        {{{0, "09:00:00", 0, "09:30:00"}}, 0, "09:30:05"},  // the clock set back
    };
    for (const Ask& a : asks) {
        Speak(a.ran);
        const time_t now = At(a.day, a.at);
        const auto next = config.NextTimes(now, 30);
        const auto plan = config.TimetableCopy().Plan(now, now + Timetable::kNextTimesHorizonS + 1, 30);
        for (const NextAnnouncement& e : next) {
            const auto first = std::find_if(plan.begin(), plan.end(), [&](const PlannedHit& h) {
                return h.timed == e.timed && h.task == e.task && (e.timed || h.index == e.slot);
            });
            ASSERT_NE(first, plan.end()) << e.voiceCode << " at " << a.at;
            EXPECT_EQ(first->tick, e.tick) << e.voiceCode << "#" << e.slot << " at " << a.at;
            EXPECT_EQ(first->minute, e.next) << e.voiceCode << "#" << e.slot << " at " << a.at;
            EXPECT_EQ(first->voiceCode, e.voiceCode);
        }
        // Asking again gives the same: planning changed nothing.
        EXPECT_EQ(config.TimetableCopy().Plan(now, now + 86400, 30).size(),
                  config.TimetableCopy().Plan(now, now + 86400, 30).size());
    }
}

// An announcement queued in the last minute of the day that began after midnight belongs to
// the day before: the new day's picture does not draw it at 23:59.
TEST_F(TickHarness, AnnouncementOfTheDayBeforeIsNotToday)
{
    StoreDaily(config, {{"late", {"23:59"}}}, {});
    DayPictureInput in = PlanDay(config.TimetableCopy(), At(1, "00:00:30"), 30);
    in.day.push_back(DayEntry{std::chrono::system_clock::from_time_t(At(1, "00:00:02")), "timetable timed 23:59",
                              {"late"}, "played", ScheduleRef{true, 0, 0, 1439}});
    std::vector<std::string> marks;
    for (const DayMark& m : DayMarks(in))
        marks.push_back(Line(m.code, m.minute, DayMarkStateClass(m.state)));
    EXPECT_EQ(marks, (std::vector<std::string>{"late 1439 next"}));
}

// Marks of a row less than three minutes apart stand side by side (each with its own title),
// a run of them around its middle; ticks stay at their minutes (their slot's band shows the
// rhythm). Only what the earliest planned minute speaks is next, whichever rows it is in. The
// now line lies under the marks, and the listen test, which belongs to no entry, is not drawn.
TEST_F(TickHarness, NearMarksStandSideBySideAndOnlyTheEarliestMinuteIsNext)
{
    LoadDaily({{"run", {"08:00", "08:01", "08:03"}}, {"twice", {"09:00", "09:00"}}, {"apart", {"08:00", "08:05"}}},
              {{"s", {{"08:00", "08:03", 1}}}});
    const time_t now = At(0, "08:00:00");
    DayPictureInput in = PlanDay(config.TimetableCopy(), now, 30);
    in.day.push_back(DayEntry{std::chrono::system_clock::from_time_t(now - 60), "listen test", {"试听.wav"},
                              "played", std::nullopt});
    struct Want {
        std::string mark;  // "code minute state"
        double x;
    };
    const std::vector<Want> wants = {
        // 08:00, 08:01 and 08:03 are one run: 4 apart around the middle of 08:00 and 08:03.
        {"run 480 next", 332.75},     {"run 481 planned", 336.75}, {"run 483 planned", 340.75},
        // The same time twice.
        {"twice 540 planned", 364},   {"twice 540 planned", 368},
        // Five minutes apart: each at its own minute.
        {"apart 480 next", XOf(480)}, {"apart 485 planned", XOf(485)},
        // Ticks a minute apart stay where they are.
        {"s 480 next", XOf(480)},     {"s 481 planned", XOf(481)}, {"s 482 planned", XOf(482)},
        {"s 483 planned", XOf(483)},
    };
    std::vector<std::string> got, want;
    for (const DayMark& m : DayMarks(in)) {
        got.push_back(Line(m.code, m.minute, DayMarkStateClass(m.state)) + " " + std::to_string(m.x));
    }
    for (const Want& w : wants)
        want.push_back(w.mark + " " + std::to_string(w.x));
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);

    // Drawn where DayMarks places them, each with a title of its own: code, time, state.
    const std::string svg = DayPictureSvg(in);
    std::vector<std::string> titled;
    for (const auto& e : vztest::ElementsWithClass(svg, "line", "mark"))
        titled.push_back(e.at("data-code") + " " + e.at("data-minute") + " " + e.at("x1"));
    std::sort(titled.begin(), titled.end());
    EXPECT_EQ(titled, (std::vector<std::string>{"apart 480 336", "apart 485 338.5", "run 480 332.75", "run 481 336.75",
                                                "run 483 340.75", "twice 540 364", "twice 540 368"}));
    for (const char* title : {"<title>\u2068run\u2069 08:00 下一次</title>", "<title>\u2068run\u2069 08:01 计划</title>",
                              "<title>\u2068run\u2069 08:03 计划</title>"})
        EXPECT_NE(svg.find(title), std::string::npos) << title;
    const size_t nowLine = svg.find("class=\"now\"");
    ASSERT_NE(nowLine, std::string::npos);
    EXPECT_LT(nowLine, svg.find("class=\"mark ")) << "the now line is drawn first, under the marks";
    EXPECT_LT(nowLine, svg.find("class=\"tick "));
    EXPECT_EQ(svg.find("试听"), std::string::npos) << "the listen test is no entry of the timetable";
}

// A volume as it plays, with a note when the backend's was outside 0..100.
TEST(DayPictureVolume, ShownAsItPlaysWithANote)
{
    const std::pair<int, const char*> cases[] = {
        {30, "音量 30%"},
        {100, "音量 100%"},
        {0, "音量 0%"},
        {150, "音量 100%（后台给的 150 超出 0–100）"},
        {-5, "音量 0%（后台给的 -5 超出 0–100）"},
    };
    for (const auto& [asked, words] : cases)
        EXPECT_EQ(VolumeWords(asked), words) << asked;
    DayPictureInput in;
    in.now = 1765879200;
    in.quiet = QuietPeriodInput{true, "22:00", "06:30", 150};
    const std::string svg = DayPictureSvg(in);
    for (const auto& e : vztest::ElementsWithClass(svg, "rect", "quiet"))
        EXPECT_EQ(e.at("data-volume"), "100");
    EXPECT_NE(svg.find("静音时段（音量 100%（后台给的 150 超出 0–100））"), std::string::npos) << svg;
}

// The quiet period shaded by the tick's own test of each minute, over midnight at both ends.
TEST(DayPictureQuiet, ShadesTheQuietPeriod)
{
    struct Case {
        QuietPeriodInput quiet;
        std::vector<std::string> shades;  // "first-last"
    };
    const Case cases[] = {
        {{true, "22:00", "06:30", 30}, {"0-390", "1320-1439"}},
        {{true, "12:00", "13:00", 40}, {"720-780"}},
        {{true, "00:00", "23:59", 10}, {"0-1439"}},
        {{false, "22:00", "06:30", 30}, {}},
    };
    for (const Case& c : cases) {
        DayPictureInput in;
        in.now = 1765879200;  // any time
        in.quiet = c.quiet;
        const std::string svg = DayPictureSvg(in);
        std::vector<std::string> shades;
        for (const auto& e : vztest::ElementsWithClass(svg, "rect", "quiet")) {
            const int first = std::stoi(e.at("data-first")), last = std::stoi(e.at("data-last"));
            EXPECT_DOUBLE_EQ(std::stod(e.at("x")), XOf(first));
            EXPECT_DOUBLE_EQ(std::stod(e.at("width")), (last + 1 - first) / 2.0);
            EXPECT_EQ(e.at("data-volume"), std::to_string(c.quiet.volume));
            shades.push_back(std::to_string(first) + "-" + std::to_string(last));
        }
        EXPECT_EQ(shades, c.shades) << c.quiet.beginTime << "-" << c.quiet.endTime;
    }
}

// Codes come from the network: a code that is markup stays text, in attributes and titles;
// code-page text goes out as UTF-8.
TEST_F(TickHarness, OutsideTextIsEscaped)
{
    const std::string evil = "<script>\"&'";
    StoreDaily(config, {{evil, {"08:00"}}}, {{evil, {{"09:00", "10:00", 30}}}});
    DayPictureInput in = PlanDay(config.TimetableCopy(), At(0, "08:30:00"), 30);
    in.day.push_back(DayEntry{std::chrono::system_clock::from_time_t(At(0, "08:00:01")), "tcp <b>", {evil}, "played",
                              ScheduleRef{true, 0, 0, 480}});
    in.quiet = QuietPeriodInput{true, "<i>", "&", 5};
    const std::string svg = DayPictureSvg(in);
    EXPECT_EQ(svg.find("<script"), std::string::npos);
    EXPECT_EQ(svg.find("<i>"), std::string::npos);
    EXPECT_EQ(svg.find(evil), std::string::npos);
    EXPECT_NE(svg.find("data-code=\"&lt;script&gt;&quot;&amp;&#39;\""), std::string::npos) << svg;
    EXPECT_NE(svg.find("<title>\u2068&lt;script&gt;&quot;&amp;&#39;\u2069 08:00 已播"), std::string::npos) << svg;
    // Every quote in the picture opens or closes an attribute: none comes from the code.
    for (const auto& e : vztest::ElementsWithClass(svg, "line", "mark"))
        EXPECT_EQ(e.at("data-code"), "&lt;script&gt;&quot;&amp;&#39;");

    SetSystemCharsetOverride("GBK");
    StoreDaily(config, {{ConvertCharset("广播", "UTF-8", "GBK"), {"08:00"}}}, {});
    const std::string gbk = DayPictureSvg(PlanDay(config.TimetableCopy(), At(0, "07:00:00"), 30));
    SetSystemCharsetOverride("");
    EXPECT_NE(gbk.find("data-code=\"广播\""), std::string::npos) << gbk;
}

}  // namespace
