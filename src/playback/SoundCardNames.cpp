/*
 * Compares loudspeaker names without regard to ASCII case: by prefix to widen a listed name, by
 * whole name to find the saved one.
 */
#include "playback/SoundCardNames.h"

#include "shell/text/TextConv.h"

std::vector<std::string> WidenSoundCardNames(std::vector<std::string> devices,
                                             const std::vector<std::string>& endpoints)
{
    if (devices.empty() || endpoints.empty())
        return devices;
    for (std::string& device : devices) {
        for (const std::string& endpoint : endpoints) {
            if (StartsWithIgnoringAsciiCase(endpoint, device)) {
                // This overwrites the name being compared, so the break also keeps later endpoints
                // from being tested against the widened one.
                device = endpoint;
                break;
            }
        }
    }
    return devices;
}

std::vector<std::string> EnumerateAudioEndpointNames() { return {}; }

bool MatchesSavedCard(const std::string& name, const std::string& saved)
{
    // Without the empty test, a card with an empty name would match when nothing is saved.
    return !saved.empty() && EqualsIgnoringAsciiCase(name, saved);
}

int FindSavedCard(const std::vector<std::string>& cards, const std::string& saved)
{
    for (size_t i = 0; i < cards.size(); ++i)
        if (MatchesSavedCard(cards[i], saved))
            return static_cast<int>(i);
    return -1;
}
