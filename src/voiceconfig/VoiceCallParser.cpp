/*
 * Accepts any section text without reading it or touching the target.
 */
#include "voiceconfig/VoiceCallParser.h"

bool VoiceCallParser::Parse(const std::string&)
{
    return true;
}
