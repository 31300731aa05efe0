#pragma once
#include "voiceconfig/IConfigParser.h"

class PullTarget;

// "voice_global": call switches, the quiet period and its volume, the call count and the
// display names of the terminals by IPv4 address.
class VoiceGlobalParser : public IConfigParser {
public:
    // Stores what it takes into `target`, which outlives the parser.
    explicit VoiceGlobalParser(PullTarget& target) : target_(target) {}
    bool Parse(const std::string& text) override;

private:
    PullTarget& target_;
};
