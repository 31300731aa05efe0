#pragma once
// Where the voice configuration in use came from, and since when (VoiceConfig::Origin).

#include <chrono>
#include <string>

// Where the configuration in use came from.
enum class ConfigSource {
    None = 0,     // nothing yet: not pulled since the start, no stored copy used
    Backend = 1,  // a pull taken since the start (the backend, or the test switch's local file)
    Stored = 2,   // the stored copy, put in use at the start; no pull taken since
};

struct ConfigOrigin {
    ConfigSource source = ConfigSource::None;
    std::chrono::system_clock::time_point since;     // when it came into use (the epoch: None)
    std::chrono::system_clock::time_point storedAt;  // Stored: when the copy's pull ended
    std::string backend;                             // Stored: the address that pull went to
};
