#pragma once
// Clock texts of the timetable: "%H:%M" minutes compared as byte strings, in local time.

#include <ctime>
#include <string>

// True when the clock text `t` lies in the window begin..end, both ends included. A window
// whose end sorts before its begin runs over midnight.
bool IsInTimeRange(const std::string& t, const std::string& begin, const std::string& end);

// Local time as "%H:%M" (shortForm) or "%H:%M:%S"; empty when the time cannot be converted.
std::string FormatTime(time_t t, bool shortForm);

// Local time as "%Y-%m-%d %H:%M:%S"; empty when the time cannot be converted.
std::string FormatDateTime(time_t t);
