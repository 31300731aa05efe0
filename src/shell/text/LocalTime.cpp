/*
 * Turns a time point into local-time text through a 64-byte buffer; a result that does not fit
 * comes back empty.
 */
#include "shell/text/LocalTime.h"

#include <ctime>

std::string LocalTimeText(std::chrono::system_clock::time_point t, const char* format)
{
    const time_t tt = std::chrono::system_clock::to_time_t(t);
    struct tm local {};
    char text[64];
    if (localtime_r(&tt, &local) == nullptr || std::strftime(text, sizeof(text), format, &local) == 0)
        return std::string();
    return text;
}
