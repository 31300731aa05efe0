#include "playback/SoundCardNames.h"

namespace {

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// True when `name` begins with `prefix`, ignoring ASCII letter case.
bool BeginsWithIgnoringCase(const std::string& name, const std::string& prefix)
{
    if (name.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (AsciiLower(name[i]) != AsciiLower(prefix[i]))
            return false;
    return true;
}

}  // namespace

std::vector<std::string> WidenSoundCardNames(std::vector<std::string> devices,
                                             const std::vector<std::string>& endpoints)
{
    if (devices.empty() || endpoints.empty())
        return devices;
    for (std::string& device : devices) {
        for (const std::string& endpoint : endpoints) {
            if (BeginsWithIgnoringCase(endpoint, device)) {
                device = endpoint;
                break;
            }
        }
    }
    return devices;
}

std::vector<std::string> EnumerateAudioEndpointNames() { return {}; }
