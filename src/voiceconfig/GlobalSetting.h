#pragma once
// The "voice_global" record: call switches, the quiet period and its volume, the call count
// and the display names of the terminals by IPv4 address. Stored whole and never changed
// once stored: readers keep a copy of the pointer.

#include <cstdint>
#include <map>
#include <string>

struct _tagGlobalSetting {
    // The most times a seat call is queued per message; "voice_global" limits a larger
    // "callTimes" to it when the setting arrives (0 and below keep meaning "not at all").
    static constexpr int32_t kMaxCallTimes = 10;

    bool seatOn = false;
    bool nightOn = false;
    std::string beginTime;
    std::string endTime;
    int32_t volume = 50;
    int32_t callTimes = 1;
    std::map<std::string, std::string> ipNames;
};
