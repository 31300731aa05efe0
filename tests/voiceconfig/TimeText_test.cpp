// The timetable's clock texts: windows compared as "HH:MM" texts, and times written in local
// time.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "voiceconfig/TimeText.h"

namespace {

// Fixed inputs pin down the clock helpers: a table of windows for IsInTimeRange, and one UTC
// instant for the formatters, written under a time zone that the test sets and then puts back.
TEST(TimeTextTest, WindowsIncludeBothEndsAndMayRunOverMidnight)
{
    struct Case {
        const char* t;
        const char* begin;
        const char* end;
        bool in;
    };
    // Equal ends make a window of that single minute, while two empty ends hold no time at all.
    const Case cases[] = {
        {"08:00", "08:00", "09:00", true},  {"09:00", "08:00", "09:00", true},
        {"07:59", "08:00", "09:00", false}, {"09:01", "08:00", "09:00", false},
        {"23:30", "22:00", "02:00", true},  {"00:00", "22:00", "02:00", true},
        {"02:00", "22:00", "02:00", true},  {"02:01", "22:00", "02:00", false},
        {"21:59", "22:00", "02:00", false}, {"12:00", "12:00", "12:00", true},
        {"12:01", "12:00", "12:00", false}, {"22:00", "", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsInTimeRange(c.t, c.begin, c.end), c.in) << c.t << " in " << c.begin << "-" << c.end;
}

TEST(TimeTextTest, TimesAreWrittenInLocalTime)
{
    const char* saved = std::getenv("TZ");
    std::string savedTz = saved ? saved : "";
    // In a POSIX TZ text the sign counts westward, so CST-8 is eight hours ahead of UTC. 23:59:07
    // becomes 07:59:07 on the next day, which makes the date roll over too.
    setenv("TZ", "CST-8", 1);
    tzset();
    time_t t = 1709251200 + 23 * 3600 + 59 * 60 + 7;  // 2024-03-01 23:59:07 UTC
    EXPECT_EQ(FormatTime(t, true), "07:59");
    EXPECT_EQ(FormatTime(t, false), "07:59:07");
    EXPECT_EQ(FormatDateTime(t), "2024-03-02 07:59:07");
    if (saved)
        setenv("TZ", savedTz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

}  // namespace
