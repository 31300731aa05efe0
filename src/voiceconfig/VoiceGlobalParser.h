#pragma once
#include "voiceconfig/IConfigParser.h"

// "voice_global": call switches, the quiet period and its volume, the call count and the
// display names of the terminals by IPv4 address.
class VoiceGlobalParser : public IConfigParser {
public:
    bool Parse(const std::string& text) override;
};
