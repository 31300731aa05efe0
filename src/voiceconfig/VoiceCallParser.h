#pragma once
#include "voiceconfig/IConfigParser.h"

class PullTarget;

// "voice_call": reserved by the backend; accepted and not read.
class VoiceCallParser : public IConfigParser {
public:
    // Stores what it takes into `target`, which outlives the parser.
    explicit VoiceCallParser(PullTarget& target) : target_(target) {}
    bool Parse(const std::string& text) override;

private:
    PullTarget& target_;
};
