#include "voiceconfig/CreateConfigParser.h"

#include "voiceconfig/VoiceCallParser.h"
#include "voiceconfig/VoiceDailyParser.h"
#include "voiceconfig/VoiceGlobalParser.h"

std::shared_ptr<IConfigParser> CreateConfigParser(const std::string& key)
{
    if (key == "voice_global")
        return std::make_shared<VoiceGlobalParser>();
    if (key == "voice_call")
        return std::make_shared<VoiceCallParser>();
    if (key == "voice_daily")
        return std::make_shared<VoiceDailyParser>();
    return nullptr;
}
