#pragma once
// Points in time as the operator reads them: local time, in a strftime format.

#include <chrono>
#include <string>

// `t` in local time formatted with `format` (strftime); "" when it cannot be.
std::string LocalTimeText(std::chrono::system_clock::time_point t, const char* format);
