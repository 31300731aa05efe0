// The daily timetable over simulated days: what the tick speaks, minute by minute.

#include "TickHarness.h"

namespace {

using namespace ticktest;

// ---------------------------------------------------------------------------------------
// Scenarios

struct Scenario {
    // Becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores and must be unique within the suite.
    const char* name;
    std::vector<TimedSpec> timed;
    std::vector<InTurnedSpec> inTurned;
    // Played in order on one tick and one configuration, so a later run that begins at an earlier
    // time acts as a clock set back.
    std::vector<TickRun> runs;
    // Compared whole and in order, so an extra announcement fails the test just as a lost one
    // does.
    std::vector<std::string> spoken;
};

// GoogleTest finds this by argument-dependent lookup; without it a failure would dump the raw
// bytes of the struct.
void PrintTo(const Scenario& s, std::ostream* os)
{
    *os << s.name;
}

class TimetableScenario : public TickHarness, public ::testing::WithParamInterface<Scenario> {};

TEST_P(TimetableScenario, SpeaksAtTheRightMinutes)
{
    const Scenario& s = GetParam();
    // The assertion inside LoadDaily leaves just that helper. After a failed parse the test goes
    // on and the comparison below fails too.
    LoadDaily(s.timed, s.inTurned);
    EXPECT_EQ(Speak(s.runs), s.spoken);
}

const TimedSpec kMorningNoon{"a", {"08:00", "12:00"}};

// Ticks come 30 seconds apart unless a run sets its own step. In the duplicate case, day 0 ticks
// at 08:30:00 and 08:30:30 and each takes one of the two entries; day 1 steps by 60 seconds, so
// 08:30:45 is its sole tick in that minute and one entry goes unspoken, which makes three lines.
// In the set-back case the slot first speaks at 09:29, where ticking began; its next time, 10:14,
// lies past the run, and after the jump back it starts again at 09:00.
INSTANTIATE_TEST_SUITE_P(
    Days, TimetableScenario,
    ::testing::Values(
        Scenario{"TwoTicksAMinuteSpeakEachTimeOnce", {kMorningNoon}, {},
                 {{0, "07:59:00", 0, "12:01:00"}}, {"08:00 a", "12:00 a"}},
        Scenario{"StartedSecondsIntoTheMinuteSpeaksItAtOnce", {kMorningNoon}, {},
                 {{0, "08:00:05", 0, "08:02:05"}}, {"08:00 a"}},
        Scenario{"StartedAfterATimeSkipsItForTheDay", {kMorningNoon}, {},
                 {{0, "08:01:00", 0, "12:00:30"}}, {"12:00 a"}},
        Scenario{"DuplicateTimeSpeaksOncePerTickInItsMinute", {{"b", {"08:30", "08:30"}}}, {},
                 {{0, "08:29:00", 0, "08:31:00"}, {1, "08:29:45", 1, "08:31:45", 60}},
                 {"08:30 b", "08:30 b", "08:30 b"}},
        Scenario{"MidnightStartsEveryListOver", {{"m", {"00:00", "08:00"}}}, {},
                 {{0, "07:59:30", 1, "08:00:30"}}, {"08:00 m", "00:00 m", "08:00 m"}},
        Scenario{"ClockSetBackSpeaksTimedAgainAndRestartsInTurn", {{"c", {"09:30", "10:00"}}},
                 {{"i", {{"09:00", "12:00", 45}}}},
                 {{0, "09:29:30", 0, "10:05:00"}, {0, "09:00:00", 0, "09:31:00"}},
                 {"09:29 i", "09:30 c", "10:00 c", "09:00 i", "09:30 c"}},
        Scenario{"InTurnWindowRepeatsUpToItsEndThenWaitsForTheNextDay", {},
                 {{"s", {{"08:00", "09:00", 20}}}}, {{0, "07:59:30", 1, "08:00:30"}},
                 {"08:00 s", "08:20 s", "08:40 s", "09:00 s", "08:00 s"}},
        Scenario{"InTurnStartedInsideTheWindowCountsFromTheFirstTick", {},
                 {{"s", {{"08:00", "09:00", 20}}}}, {{0, "08:10:00", 0, "09:30:00"}},
                 {"08:10 s", "08:30 s", "08:50 s"}},
        Scenario{"InTurnWindowOverMidnight", {}, {{"n", {{"22:00", "02:00", 60}}}},
                 {{0, "21:59:30", 1, "02:30:00"}}, {"22:00 n", "23:00 n", "00:00 n", "01:00 n", "02:00 n"}},
        Scenario{"InTurnTakesTheFirstDueSlotOfATask", {},
                 {{"w", {{"08:00", "08:30", 30}, {"09:00", "09:10", 10}}}}, {{0, "07:59:30", 0, "09:20:00"}},
                 {"08:00 w", "08:30 w", "09:00 w", "09:10 w"}},
        // Tasks that share a voice code stay apart.
        Scenario{"SharedCodeLaterTimeListedFirst", {{"x", {"12:00"}}, {"x", {"08:00"}}}, {},
                 {{0, "07:59:30", 0, "12:01:00"}}, {"08:00 x", "12:00 x"}},
        Scenario{"SharedCodeLaterTimeListedSecond", {{"x", {"08:00"}}, {"x", {"12:00"}}}, {},
                 {{0, "07:59:30", 0, "12:01:00"}}, {"08:00 x", "12:00 x"}},
        Scenario{"SharedCodeInTurn", {}, {{"y", {{"08:00", "08:40", 20}}}, {"y", {{"08:00", "09:00", 30}}}},
                 {{0, "07:59:30", 0, "09:10:00"}},
                 {"08:00 y", "08:00 y", "08:20 y", "08:30 y", "08:40 y", "09:00 y"}}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Resets, working fields and a new timetable

TEST_F(TickHarness, ResetsAreLoggedWithBothTimes)
{
    LoadDaily({{"m", {"23:59"}}}, {{"s", {{"10:00", "11:00", 30}}}});
    // Capturing starts after the load, so the lines compared below come from the ticks alone.
    LogCapture log;
    // The first run crosses midnight, the second jumps forward, the third goes back within the
    // same day. Midnight resets just the timed list, whose times carry no date; the in-turn side
    // compares date and time, so it resets only on the step back. The jump forward resets neither.
    Speak({{0, "23:59:30", 1, "00:00:00"}, {1, "10:05:00", 1, "10:05:00"}, {1, "09:00:00", 1, "09:00:00"}});
    EXPECT_EQ(log.Lines(),
              (std::vector<std::string>{
                  "VoiceConfig::GetTimedTasksForPlay|info|[gtt] reset:prev=23:59 now=00:00",
                  "VoiceConfig::GetTimedTasksForPlay|info|[gtt] reset:prev=10:05 now=09:00",
                  "VoiceConfig::GetInTurnedTasksForPlay|info|[gitt] reset:prev=2024-03-02 10:05:00 now=2024-03-02 09:00:00",
              }));
}

TEST_F(TickHarness, WorkingFieldsFollowTheDay)
{
    LoadDaily({{"a", {"08:00", "12:00"}}}, {{"s", {{"08:00", "09:00", 20}}}});
    TickAt(At(0, "07:00:00"));
    // The index is the position of the next time to speak: 0 before 08:00, 1 once 08:00 is spoken,
    // and 2, the size of the list, when none is left.
    EXPECT_EQ(config.GetTimedTasks()->tasks[0].index, 0);
    TickAt(At(0, "08:00:00"));
    EXPECT_EQ(config.GetTimedTasks()->tasks[0].index, 1);
    EXPECT_EQ(config.GetInTurnedTasks()->tasks[0].slots[0].nextTime, "08:20");
    TickAt(At(0, "12:00:00"));
    EXPECT_EQ(config.GetTimedTasks()->tasks[0].index, 2);
    EXPECT_EQ(config.GetInTurnedTasks()->tasks[0].slots[0].nextTime, "08:20");  // carried over, no reset

    // A changed timetable starts over: its tasks are located at the next tick.
    LoadDaily({{"a", {"08:00", "12:00", "18:00"}}}, {{"s", {{"08:00", "09:00", 20}}}});
    // -1 marks a task not yet located in its list. Locating it at 12:00:30 finds the current
    // minute still due, so 12:00 is spoken again although the old timetable had already spoken it.
    EXPECT_EQ(config.GetTimedTasks()->tasks[0].index, -1);
    EXPECT_EQ(Speak({{0, "12:00:30", 0, "12:00:30"}}), std::vector<std::string>{"12:00 a"});
}

// ---------------------------------------------------------------------------------------
// At most once a minute

struct SlotShape {
    const char* name;
    SlotSpec slot;
    std::vector<std::string> day;  // what the ticks of one day speak
};

// Each tick takes at most one entry from a timed task, so the doubled 08:00 needs both ticks of
// that minute, while the slot must speak at the first of them and stay silent at the second.
TEST_F(TickHarness, EverySlotShapeSpeaksOncePerMinuteWhereDue)
{
    // Beside each slot, a timed task that lists 08:00 twice: it still speaks twice.
    const TimedSpec timed{"t", {"08:00", "08:00", "08:05"}};
    const std::vector<std::string> once = {"08:00 t", "08:00 s", "08:00 t", "08:05 t"};
    // From 08:00, an interval of 20 leads to 08:20, past the end, and 1440 leads back to 08:00 a
    // day later. Zero or a negative interval gives no later time, yet must not make the slot speak
    // at both ticks of the minute. An interval of 5 fits the window and gives 08:00, 08:05 and
    // 08:10.
    const std::vector<SlotShape> shapes = {
        {"interval longer than the window", {"08:00", "08:10", 20}, once},
        {"interval of a whole day", {"08:00", "08:10", 1440}, once},
        {"begin equals end", {"08:00", "08:00", 5}, once},
        {"interval 0", {"08:00", "08:10", 0}, once},
        {"negative interval", {"08:00", "08:10", -5}, once},
        {"interval inside the window", {"08:00", "08:10", 5},
         {"08:00 t", "08:00 s", "08:00 t", "08:05 t", "08:05 s", "08:10 s"}},
    };
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        // A new configuration and tick for each shape keep places from carrying over. The player
        // is shared, which does no harm because TickAt counts just the tasks added by its own
        // tick.
        VoiceConfig fresh;
        ScheduleTick freshTick = TickOn(fresh);
        // LoadDaily would lose the zero interval case in the parser. The second day's ticks then
        // show that the slot starts over without a new load.
        StoreDaily(fresh, {timed}, {{"s", {shape.slot}}});
        // Ticks at :05 and :35 of every minute across the window, on two days.
        for (int day = 0; day < 2; ++day)
            EXPECT_EQ(Speak(freshTick, {{day, "07:58:05", day, "08:12:35"}}), shape.day) << "day " << day;
    }
}

// ---------------------------------------------------------------------------------------
// A timetable pulled again

TEST_F(TickHarness, PullingTheSameTimetableAgainKeepsItsPlace)
{
    const std::vector<TimedSpec> timed = {{"a", {"08:00", "12:00"}}};
    // "b" has a window of one minute, so a lost place would show as a second "12:00 b" after the
    // last reload.
    const std::vector<InTurnedSpec> inTurned = {{"s", {{"08:00", "18:00", 30}}}, {"b", {{"12:00", "12:00", 5}}}};
    LoadDaily(timed, inTurned);
    EXPECT_EQ(Speak({{0, "07:59:35", 0, "10:07:05"}}),
              (std::vector<std::string>{"08:00 a", "08:00 s", "08:30 s", "09:00 s", "09:30 s", "10:00 s"}));

    LoadDaily(timed, inTurned);
    // Checked before another tick runs, so the place must have come through the load itself.
    // Started afresh, the slot would count from the next tick and speak at 10:07.
    EXPECT_EQ(config.GetInTurnedTasks()->tasks[0].slots[0].nextTime, "10:30");
    EXPECT_EQ(config.GetTimedTasks()->tasks[0].index, 1);
    EXPECT_EQ(Speak({{0, "10:07:35", 0, "12:00:05"}}),
              (std::vector<std::string>{"10:30 s", "11:00 s", "11:30 s", "12:00 a", "12:00 s", "12:00 b"}));

    // Pulled again between the two ticks of 12:00: nothing of 12:00 is repeated.
    LoadDaily(timed, inTurned);
    EXPECT_EQ(Speak({{0, "12:00:35", 0, "12:30:05"}}), std::vector<std::string>{"12:30 s"});
}

TEST_F(TickHarness, ChangedEntriesStartAfreshUnchangedOnesKeepTheirPlace)
{
    LoadDaily({{"a", {"08:00", "12:00"}}, {"x", {"08:00"}}, {"x", {"12:00"}}},
              {{"s", {{"08:00", "18:00", 30}}}, {"y", {{"08:00", "08:40", 20}}}, {"y", {{"08:00", "09:00", 30}}}});
    EXPECT_EQ(Speak({{0, "08:00:05", 0, "08:00:05"}}),
              (std::vector<std::string>{"08:00 a", "08:00 x", "08:00 s", "08:00 y", "08:00 y"}));

    // Between the two ticks of 08:00: "a" and "s" change; the tasks that share the code "x"
    // or "y" come in the other order and keep their own places.
    LoadDaily({{"a", {"08:00", "12:00", "18:00"}}, {"x", {"12:00"}}, {"x", {"08:00"}}},
              {{"s", {{"08:00", "18:00", 20}}}, {"y", {{"08:00", "09:00", 30}}}, {"y", {{"08:00", "08:40", 20}}}});
    const auto timed = config.GetTimedTasks();
    EXPECT_EQ(timed->tasks[0].index, -1);
    // Tasks are matched by their content, not by code or position: the "x" with 12:00 has spoken
    // nothing and stays at 0, while the "x" with 08:00 has used up its list and stays at 1.
    EXPECT_EQ(timed->tasks[1].index, 0);
    EXPECT_EQ(timed->tasks[2].index, 1);
    const auto inTurned = config.GetInTurnedTasks();
    EXPECT_EQ(inTurned->tasks[0].slots[0].nextTime, "");
    // 08:00 plus 30 minutes for this "y" and plus 20 for the next, each place having moved with
    // its own slot.
    EXPECT_EQ(inTurned->tasks[1].slots[0].nextTime, "08:30");
    EXPECT_EQ(inTurned->tasks[2].slots[0].nextTime, "08:20");

    // "a" and "s" speak 08:00 a second time because they started afresh; "x" and both "y" tasks do
    // not. Within a minute, timed tasks come before in-turn ones, and those follow the order of
    // the list.
    EXPECT_EQ(Speak({{0, "08:00:35", 0, "09:00:35"}}),
              (std::vector<std::string>{"08:00 a", "08:00 s", "08:20 s", "08:20 y", "08:30 y", "08:40 s", "08:40 y",
                                        "09:00 s", "09:00 y"}));
    // No tick ran at 09:20, the next time of "s", so it stays silent here although its window
    // lasts until 18:00: a missed time is not made up later.
    EXPECT_EQ(Speak({{0, "11:59:35", 0, "12:00:35"}}), (std::vector<std::string>{"12:00 a", "12:00 x"}));
}

TEST_F(TickHarness, MalformedClockTextsNeverMatch)
{
    // The texts lack a leading zero, carry a trailing space or are no time at all. The load still
    // has to succeed, and the run covers both 08:00 and 09:00, so a lenient reading of the hour
    // would be heard.
    LoadDaily({{"a", {"8:00", "08:00 ", "xx"}}}, {{"s", {{"8:00", "9:00", 20}}}});
    EXPECT_EQ(Speak({{0, "07:59:30", 0, "09:30:00"}}), std::vector<std::string>{});
}

}  // namespace
