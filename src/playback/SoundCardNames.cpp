#include "playback/SoundCardNames.h"

#include <strings.h>

#include "shell/text/TextConv.h"

namespace {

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

bool MatchesSavedCard(const std::string& name, const std::string& saved, CardNameCase fold)
{
    if (saved.empty())
        return false;
    if (fold == CardNameCase::Locale)
        return strcasecmp(name.c_str(), saved.c_str()) == 0;
    return name.size() == saved.size() && BeginsWithIgnoringCase(name, saved);
}

int FindSavedCard(const std::vector<std::string>& cards, const std::string& saved, CardNameCase fold)
{
    for (size_t i = 0; i < cards.size(); ++i)
        if (MatchesSavedCard(cards[i], saved, fold))
            return static_cast<int>(i);
    return -1;
}
