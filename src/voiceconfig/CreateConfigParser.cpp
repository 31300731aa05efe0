/*
 * Picks the parser by a chain of exact string matches and builds a new one around the caller's
 * target; a key without a branch here falls through to the empty pointer.
 */
#include "voiceconfig/CreateConfigParser.h"

#include "voiceconfig/VoiceCallParser.h"
#include "voiceconfig/VoiceDailyParser.h"
#include "voiceconfig/VoiceGlobalParser.h"

std::shared_ptr<IConfigParser> CreateConfigParser(const std::string& key, PullTarget& target)
{
    if (key == "voice_global")
        return std::make_shared<VoiceGlobalParser>(target);
    if (key == "voice_call")
        return std::make_shared<VoiceCallParser>(target);
    if (key == "voice_daily")
        return std::make_shared<VoiceDailyParser>(target);
    return nullptr;
}
