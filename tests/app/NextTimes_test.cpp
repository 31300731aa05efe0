// The timetable's next times, as the status shows them: asked before every tick of a fake
// clock, they name exactly the minutes in which the tick then speaks each entry.

#include <algorithm>
#include <map>

#include "TickHarness.h"

namespace {

using namespace ticktest;

// "D HH:MM" of a listed next time (day relative to day 0), "none" for none.
std::string DayMinute(time_t t)
{
    if (t == 0)
        return "none";
    return std::to_string((t - At(0, "00:00:00")) / 86400) + " " + FormatTime(t, true);
}

std::string Name(const NextAnnouncement& e)
{
    return e.voiceCode + (e.timed ? "" : "#" + std::to_string(e.slot));
}

// A timetable with the cases the tick treats apart: a time before the start, a time listed
// twice, midnight and the last minute of the day, in-turn windows over midnight, of one
// minute, shorter than their interval, and two slots of one task that open together.
class NextTimesTest : public TickHarness {
protected:
    void SetUp() override
    {
        TickHarness::SetUp();
        LoadDaily({{"early", {"08:05"}},
                   {"twice", {"08:30", "08:30"}},
                   {"noon", {"12:00", "08:00"}},
                   {"midnight", {"00:00", "23:59"}}},
                  {{"hourly", {{"08:00", "09:00", 20}}},
                   {"night", {{"22:00", "02:00", 60}}},
                   {"short", {{"08:15", "08:20", 30}}},
                   {"minute", {{"12:00", "12:00", 5}}},
                   {"pair", {{"10:00", "10:30", 15}, {"10:00", "11:00", 7}}}});
    }

    // The entry of each hit of the tick at `t`: timed tasks by their code (each a code of its
    // own), in-turn slots by the minute they remember speaking in.
    std::vector<size_t> SpokenAt(time_t t, const std::vector<NextAnnouncement>& listed)
    {
        std::vector<std::string> before;
        for (const auto& task : config.GetInTurnedTasks()->tasks)
            for (const auto& slot : task.slots)
                before.push_back(slot.spokenMinute);
        const std::vector<std::string> codes = TickAt(t);
        std::vector<std::string> after;
        for (const auto& task : config.GetInTurnedTasks()->tasks)
            for (const auto& slot : task.slots)
                after.push_back(slot.spokenMinute);

        std::vector<size_t> spoken;
        size_t slot = 0;
        for (size_t i = 0; i < listed.size(); ++i) {
            if (listed[i].timed) {
                for (const auto& code : codes)
                    if (code == listed[i].voiceCode)
                        spoken.push_back(i);
            } else {
                if (before[slot] != after[slot])
                    spoken.push_back(i);
                ++slot;
            }
        }
        EXPECT_EQ(spoken.size(), codes.size()) << "every hit belongs to one entry at " << FormatTime(t, false);
        return spoken;
    }
};

TEST_F(NextTimesTest, ListsEveryEntryWithTheMinuteOfItsNextAnnouncement)
{
    // Started at 08:10:15: nothing spoken yet.
    const auto listed = config.NextTimes(At(0, "08:10:15"), 30);
    std::map<std::string, std::string> next;
    for (const auto& e : listed)
        next[Name(e)] = DayMinute(e.next);
    EXPECT_EQ(next, (std::map<std::string, std::string>{
                        {"early", "1 08:05"},     // before the start: tomorrow
                        {"twice", "0 08:30"},
                        {"noon", "0 12:00"},      // the times are sorted: 08:00 has passed
                        {"midnight", "0 23:59"},
                        {"hourly#0", "0 08:10"},  // inside its window: at once
                        {"night#0", "0 22:00"},
                        {"short#0", "0 08:15"},
                        {"minute#0", "0 12:00"},
                        {"pair#0", "0 10:00"},
                        {"pair#1", "0 10:00"},    // at the second tick of 10:00
                    }));
    ASSERT_EQ(listed.size(), 10u);
    EXPECT_TRUE(listed[1].timed);
    EXPECT_EQ(listed[1].times, (std::vector<std::string>{"08:30", "08:30"}));
    EXPECT_FALSE(listed[9].timed);
    EXPECT_EQ(listed[9].task, 4u);
    EXPECT_EQ(listed[9].beginTime, "10:00");
    EXPECT_EQ(listed[9].endTime, "11:00");
    EXPECT_EQ(listed[9].interval, 7);

    // Asking runs the tick ahead past midnight, and through a clock set back, without a
    // trace or a log line of those ticks.
    {
        LogCapture log;
        vztest::TraceCapture trace;
        TickAt(At(0, "08:10:15"));
        const std::string traced = trace.Text();
        config.NextTimes(At(0, "08:10:45"), 30);
        config.NextTimes(At(0, "07:00:00"), 30);
        EXPECT_EQ(trace.Text(), traced);
        EXPECT_EQ(log.All(), "");
    }
    // Asking changes nothing: the tick still speaks from where it was.
    config.SetDailyTasks(nullptr, nullptr);
    LoadDaily({{"early", {"08:05"}}}, {{"hourly", {{"08:00", "09:00", 20}}}});
    EXPECT_EQ(DayMinute(config.NextTimes(At(0, "23:00:00"), 30)[0].next), "1 08:05");
    EXPECT_EQ(TickAt(At(0, "08:10:15")), (std::vector<std::string>{"hourly"}));
    EXPECT_EQ(DayMinute(config.NextTimes(At(0, "08:10:45"), 30)[1].next), "0 08:30");
}

TEST_F(NextTimesTest, TheTickSpeaksEachEntryAtTheTimeListedJustBefore)
{
    // A day and a half of ticks every 30 s, then the clock set back by an hour.
    struct Run {
        int fromDay;
        const char* from;
        int toDay;
        const char* to;
    };
    const Run runs[] = {{0, "08:10:15", 1, "12:30:15"}, {1, "11:35:45", 1, "12:10:45"}};

    std::vector<time_t> promised;  // per entry: the minute listed last, 0 = none
    std::vector<time_t> lastSpoken;
    std::map<std::string, int> heard;
    for (const Run& run : runs) {
        promised.assign(promised.size(), 0);  // a promise holds while the clock runs on
        for (time_t t = At(run.fromDay, run.from); t <= At(run.toDay, run.to); t += 30) {
            const time_t minute = t - t % 60;
            const auto listed = config.NextTimes(t, 30);
            promised.resize(listed.size(), 0);
            lastSpoken.resize(listed.size(), 0);
            for (size_t i = 0; i < listed.size(); ++i) {
                const time_t p = promised[i];
                if (p == 0 || lastSpoken[i] == p)
                    continue;
                // Not spoken yet: its minute has not passed, and the next ask lists it again.
                EXPECT_GE(p, minute) << Name(listed[i]) << " was listed for " << DayMinute(p) << ", now "
                                     << DayMinute(t) << ", not spoken";
                EXPECT_EQ(DayMinute(listed[i].next), DayMinute(p)) << Name(listed[i]) << " at " << DayMinute(t);
            }
            for (size_t i = 0; i < listed.size(); ++i)
                promised[i] = listed[i].next;
            for (size_t i : SpokenAt(t, listed)) {
                EXPECT_EQ(DayMinute(listed[i].next), DayMinute(minute))
                    << Name(listed[i]) << " spoken at " << FormatTime(t, false);
                lastSpoken[i] = minute;
                ++heard[Name(listed[i]) + " " + DayMinute(minute)];
            }
        }
    }
    // The run met every case: the double time twice in its minute, midnight, the window over
    // midnight, both slots of the pair, the morning after and the hour spoken again.
    EXPECT_EQ(heard["twice 0 08:30"], 2);
    EXPECT_EQ(heard["midnight 1 00:00"], 1);
    EXPECT_EQ(heard["night#0 1 02:00"], 1);
    EXPECT_EQ(heard["pair#0 0 10:00"], 1);
    EXPECT_EQ(heard["pair#1 0 10:00"], 1);
    EXPECT_EQ(heard["early 1 08:05"], 1);
    EXPECT_EQ(heard["noon 1 12:00"], 2) << "before and after the clock went back";
    EXPECT_EQ(heard["minute#0 1 12:00"], 1) << "a slot speaks once in a minute, however often the clock passes it";
}

}  // namespace

namespace {

using namespace ticktest;

// Asked between the ticks, as the status asks: the ticks run every 30 s at :20 and :50, and
// the list is asked 5 s after each (past the last tick of a minute at :55) and 5 s and 1 s
// before the next. A time listed three times gets two ticks in its minute and never a
// third; three slots of one task that open together speak one a tick.
class NextTimesBetweenTicksTest : public NextTimesTest {
protected:
    void SetUp() override
    {
        TickHarness::SetUp();
        LoadDaily({{"early", {"08:05"}},
                   {"twice", {"08:30", "08:30"}},
                   {"thrice", {"09:00", "09:00", "09:00"}},
                   {"noon", {"12:00"}}},
                  {{"hourly", {{"08:00", "09:00", 20}}},
                   {"short", {{"08:15", "08:20", 30}}},
                   {"trio", {{"10:00", "10:30", 15}, {"10:00", "11:00", 7}, {"10:00", "10:05", 2}}},
                   {"minute", {{"12:00", "12:00", 5}}}});
    }
};

std::string Clock(time_t t) { return t == 0 ? std::string("none") : FormatDateTime(t); }

}  // namespace

// Every listed tick is one of the tick's own, lies ahead of the moment asked, in the minute
// listed, and is the one that speaks the entry: the entries the next tick speaks are exactly
// those listed at it.
TEST_F(NextTimesBetweenTicksTest, ListsTheTickThatSpeaksEachEntryNeverAPastOne)
{
    std::map<std::string, int> heard;
    for (time_t t = At(0, "08:00:20"); t <= At(0, "12:30:20"); t += 30) {
        std::vector<std::vector<NextAnnouncement>> asked;
        for (const time_t ask : {t - 25, t - 5, t - 1}) {
            asked.push_back(config.NextTimes(ask, 30));
            for (const NextAnnouncement& e : asked.back()) {
                if (e.tick == 0)
                    continue;
                EXPECT_GE(e.tick, ask) << Name(e) << " listed at " << Clock(e.tick) << ", asked " << Clock(ask);
                EXPECT_EQ(e.next, e.tick - e.tick % 60) << Name(e) << " asked " << Clock(ask);
            }
        }
        if (t == At(0, "08:00:20")) {
            TickAt(t);  // before the first tick the list starts at the moment asked
            continue;
        }
        const std::vector<size_t> spoken = SpokenAt(t, asked.back());
        for (const auto& listed : asked) {
            for (size_t i = 0; i < listed.size(); ++i) {
                // A tick of the tick's own schedule, none before the next one.
                if (listed[i].tick != 0) {
                    EXPECT_GE(listed[i].tick, t) << Name(listed[i]) << " listed at " << Clock(listed[i].tick);
                    EXPECT_EQ((listed[i].tick - t) % 30, 0) << Name(listed[i]) << " listed at "
                                                             << Clock(listed[i].tick);
                }
                const bool speaks = std::find(spoken.begin(), spoken.end(), i) != spoken.end();
                EXPECT_EQ(listed[i].tick == t, speaks)
                    << Name(listed[i]) << " listed at " << Clock(listed[i].tick) << " (the minute "
                    << Clock(listed[i].next) << "), " << (speaks ? "spoken" : "not spoken") << " by the tick at "
                    << Clock(t);
            }
        }
        for (size_t i : spoken)
            ++heard[Name(asked.back()[i]) + " " + FormatTime(t, true)];
    }
    // The run met the cases: two of three equal times, the three slots one a tick.
    EXPECT_EQ(heard["thrice 09:00"], 2);
    EXPECT_EQ(heard["twice 08:30"], 2);
    EXPECT_EQ(heard["trio#0 10:00"], 1);
    EXPECT_EQ(heard["trio#1 10:00"], 1);
    EXPECT_EQ(heard["trio#2 10:01"], 1);
    EXPECT_EQ(heard["noon 12:00"], 1);
}
