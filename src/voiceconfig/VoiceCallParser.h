#pragma once
#include "voiceconfig/IConfigParser.h"

// "voice_call": reserved by the backend; accepted and not read.
class VoiceCallParser : public IConfigParser {
public:
    bool Parse(const std::string& text) override;
};
