// The section parsers of the voice configuration (CreateConfigParser): the first byte picks
// the section ("voice_global", "voice_call", "voice_daily"), the rest is its JSON text as
// the backend's payload carries it. What a parser stores is read back as the tick does.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "FuzzHome.h"
#include "voiceconfig/CreateConfigParser.h"
#include "voiceconfig/VoiceConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = [] {
        vzfuzz::Home();
        return true;
    }();
    (void)ready;
    // What the parsers store into, kept across inputs as the program's is across pulls.
    static VoiceConfig vc;
    if (size == 0)
        return 0;
    static const char* const kKeys[] = {"voice_global", "voice_call", "voice_daily"};
    auto parser = CreateConfigParser(kKeys[data[0] % 3], vc);
    if (!parser)
        __builtin_trap();
    parser->Parse(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    vc.IsSeatOn();
    vc.GetCallTimes();
    vc.Lock();
    const auto timed = vc.GetTimedTasksForPlay("08:00");
    vc.UpdateTimedTasks(timed);
    const time_t now = 1700000000;
    const auto inTurn = vc.GetInTurnedTasksForPlay(now);
    vc.UpdateInTurnedTasks(inTurn, now);
    vc.Unlock();
    return 0;
}
