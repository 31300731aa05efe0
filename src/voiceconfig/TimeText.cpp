/*
 * Formats times in the local zone and compares clock texts as plain strings, which gives time
 * order because the fields are zero-padded.
 */
#include "voiceconfig/TimeText.h"

namespace {

std::string FormatLocal(time_t t, const char* format)
{
    struct tm lt {};
    if (localtime_r(&t, &lt) == nullptr)
        return std::string();
    char buf[64] = {};
    size_t n = strftime(buf, sizeof(buf), format, &lt);
    return std::string(buf, n);
}

}  // namespace

bool IsInTimeRange(const std::string& t, const std::string& begin, const std::string& end)
{
    // With 22:00 to 06:00, 23:30 passes the first test, 05:00 the second and 12:00 neither.
    if (end < begin)
        return begin <= t || t <= end;
    return begin <= t && t <= end;
}

std::string FormatTime(time_t t, bool shortForm)
{
    return FormatLocal(t, shortForm ? "%H:%M" : "%H:%M:%S");
}

std::string FormatDateTime(time_t t)
{
    return FormatLocal(t, "%Y-%m-%d %H:%M:%S");
}
