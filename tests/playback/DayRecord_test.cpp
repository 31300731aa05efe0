// The day's record of announcements: bounded, begun afresh when the local date changes (on
// adding and on reading), fed by every ended announcement with its timetable entry.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "playback/DayRecord.h"
#include "playback/VoicePlayer.h"

namespace {

using SystemClock = std::chrono::system_clock;

// Local time is eight hours ahead of UTC (no daylight saving) while a test runs: a record
// that went by the UTC date would begin afresh at 08:00 local time instead of midnight.
class DayRecordTest : public ::testing::Test {
protected:
    vztest::TimeZone timeZone_{"CST-8"};

    // 2026-12-16 (local) plus `hours` from local midnight; UTC is 8 hours behind.
    static time_t Local(double hours)
    {
        struct tm t {};
        t.tm_year = 2026 - 1900;
        t.tm_mon = 11;
        t.tm_mday = 16;
        return timegm(&t) - 8 * 3600 + static_cast<time_t>(hours * 3600);
    }
    static DayEntry Entry(time_t at, const std::string& code)
    {
        return DayEntry{SystemClock::from_time_t(at), "tcp 127.0.0.1:1 action 4003", {code}, "played"};
    }
    static std::vector<std::string> Codes(const std::vector<DayEntry>& entries)
    {
        std::vector<std::string> out;
        for (const auto& e : entries)
            out.push_back(e.codes.empty() ? "" : e.codes[0]);
        return out;
    }
};

TEST_F(DayRecordTest, KeepsTheNewestEntriesUpToItsBound)
{
    DayRecord small(3);
    for (int i = 0; i < 5; ++i)
        small.Add(Entry(Local(9) + i, "c" + std::to_string(i)));
    EXPECT_EQ(Codes(small.Entries(Local(10))), (std::vector<std::string>{"c2", "c3", "c4"}));

    DayRecord full;
    for (size_t i = 0; i <= DayRecord::kMaxEntries; ++i)
        full.Add(Entry(Local(1) + static_cast<time_t>(i), std::to_string(i)));
    const auto kept = full.Entries(Local(23));
    ASSERT_EQ(kept.size(), DayRecord::kMaxEntries);
    EXPECT_EQ(kept.front().codes[0], "1");
    EXPECT_EQ(kept.back().codes[0], std::to_string(DayRecord::kMaxEntries));
}

TEST_F(DayRecordTest, BeginsAfreshAtTheNextLocalDate)
{
    struct Case {
        const char* name;
        std::vector<double> added;  // hours after local midnight of day 0, in order
        double readAt;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        // 07:00 and 09:00 local are one local date, two UTC dates.
        {"OneLocalDateAcrossTheUtcDateLine", {7, 9}, 9.5, {"7", "9"}},
        // 23:59 and 00:01 local are one UTC date, two local dates.
        {"MidnightBeginsItAfreshOnAdding", {23.98, 24.02}, 24.5, {"24.02"}},
        {"MidnightBeginsItAfreshOnReading", {20, 23.5}, 24.01, {}},
        {"ReadTheSameDayKeepsIt", {20, 23.5}, 23.99, {"20", "23.5"}},
        // Begun at 23:59:50, ended after midnight, once the record moved on: not today's.
        {"AnEntryOfTheDayBeforeIsNotKept", {24.1, 23.99}, 24.2, {"24.1"}},
    };
    for (const Case& c : cases) {
        DayRecord record;
        for (double h : c.added) {
            std::string code = std::to_string(h);
            code.erase(code.find_last_not_of('0') + 1);
            if (code.back() == '.')
                code.pop_back();
            record.Add(Entry(Local(h), code));
        }
        EXPECT_EQ(Codes(record.Entries(Local(c.readAt))), c.expected) << c.name;
    }
}

// Every ended announcement reaches the record, the tick's with their entry: here one whose
// clip is missing ends at once, on the thread that queues it.
TEST_F(DayRecordTest, ThePlayerRecordsEachEndedAnnouncementWithItsEntry)
{
    vztest::TempDir home;
    VoicePlayer player(home.path());
    TaskLabel label;
    label.origin = "timetable timed 08:30";
    label.codes = {"attention1"};
    label.missing = 1;
    label.schedule = ScheduleRef{true, 2, 1, 510};
    player.AddTask(std::string(), label);
    TaskLabel call;
    call.origin = "tcp 127.0.0.1:4000 action 4003";
    call.codes = {"ding"};
    player.AddTask(std::string(), call);

    const auto today = player.DayAnnouncements(time(nullptr));
    ASSERT_EQ(today.size(), 2u);
    EXPECT_EQ(today[0].outcome, "clip missing");
    EXPECT_EQ(today[0].origin, "timetable timed 08:30");
    ASSERT_TRUE(today[0].schedule.has_value());
    EXPECT_TRUE(today[0].schedule->timed);
    EXPECT_EQ(today[0].schedule->task, 2u);
    EXPECT_EQ(today[0].schedule->index, 1u);
    EXPECT_EQ(today[0].schedule->minute, 510);
    EXPECT_FALSE(today[1].schedule.has_value());
    EXPECT_TRUE(player.DayAnnouncements(time(nullptr) + 86400).empty()) << "the next day begins afresh";
}

}  // namespace
