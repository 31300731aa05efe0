#pragma once
// A parser for one section of the voice configuration ("voice_global", "voice_call",
// "voice_daily"): it turns the section's JSON text into a record of the model and stores it
// in the pull's target (PullTarget.h), replacing what was there.

#include <string>

class IConfigParser {
public:
    virtual ~IConfigParser();
    // True when the text was taken into the model; on false the model is unchanged.
    virtual bool Parse(const std::string& text) = 0;
};
