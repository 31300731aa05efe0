// Widening the device names SDL reports to the endpoint names that begin with them.

#include <gtest/gtest.h>

#include "playback/SoundCardNames.h"

namespace {

using Names = std::vector<std::string>;

// The whole result list is compared, so its length and order count as well as its names: there is
// one result for each device name, in device order, and a name without a matching endpoint keeps
// its place.
TEST(SoundCardNames, WidensToTheFirstEndpointNameThatBeginsWithTheDeviceName)
{
    // In the first row the endpoints stand in the opposite order to the devices, so a result built
    // in endpoint order would fail. In the last row the accented letters differ only in their
    // second byte (89 and A9), and the A9 name comes first: a comparison that folded case beyond
    // ASCII would take it. The literals there are split after the escape because "c" is a hex
    // digit and would be read as part of it.
    const struct {
        const char* what;
        Names devices;
        Names endpoints;
        Names expected;
    } cases[] = {
        {"two shortened names, in device order", {"Speakers (Realtek High Defini", "Window 3"},
         {"Window 3 Speaker (USB Audio)", "Speakers (Realtek High Definition Audio)"},
         {"Speakers (Realtek High Definition Audio)", "Window 3 Speaker (USB Audio)"}},
        {"a name that no endpoint begins with stays", {"Hall", "Lobby"}, {"Hall Speakers"}, {"Hall Speakers", "Lobby"}},
        {"letter case is ignored; the endpoint's spelling wins", {"HALL SPEAK"}, {"Hall Speakers"}, {"Hall Speakers"}},
        {"two names that begin the same endpoint both become it", {"Desk", "Desk Spe"},
         {"Monitor", "Desk Speakers"}, {"Desk Speakers", "Desk Speakers"}},
        {"the first matching endpoint wins", {"Desk"}, {"Desk A", "Desk B"}, {"Desk A"}},
        {"an endpoint shorter than the name does not match", {"Hall Speakers Left"}, {"Hall Speakers"},
         {"Hall Speakers Left"}},
        {"a name equal to an endpoint stays", {"Hall_Speakers"}, {"Hall_Speakers", "Hall_Speakers 2"},
         {"Hall_Speakers"}},
        {"no endpoints: names as reported", {"Hall", "Window 3 Speaker"}, {}, {"Hall", "Window 3 Speaker"}},
        {"no devices: nothing", {}, {"Hall Speakers"}, {}},
        {"bytes above ASCII compare as they are", {"\xC3\x89"
                                                   "cran"},
         {"\xC3\xA9"
          "cran HDMI",
          "\xC3\x89"
          "cran HDMI"},
         {"\xC3\x89"
          "cran HDMI"}},
    };
    // EXPECT_EQ lets the loop go on after a failure, so one run reports each row that is wrong, by
    // its label.
    for (const auto& c : cases)
        EXPECT_EQ(WidenSoundCardNames(c.devices, c.endpoints), c.expected) << c.what;
}

// Which listed loudspeaker is the saved one: the window, the headless start, --check and
// --list-devices all ask FindSavedCard.
TEST(SoundCardNames, FindsTheSavedCardByNameLetterCaseAside)
{
    // The expected value is an index into `cards`, or -1 when none matches. Unlike the widening
    // above, the whole name must match: "Hall" does not find "Hall Speakers". The last row's
    // leading bytes are not valid UTF-8, yet they match themselves while "USB" and "usb" match by
    // ASCII case.
    const struct {
        const char* what;
        Names cards;
        std::string saved;
        int expected;
    } cases[] = {
        {"the same name", {"Hall", "Desk"}, "Desk", 1},
        {"letter case aside", {"Hall", "Desk", "Lobby"}, "dESK", 1},
        {"the first of two that match", {"Lobby", "lobby"}, "LOBBY", 0},
        {"the second of two that match, the first not", {"Lobby 2", "lobby"}, "LOBBY", 1},
        {"a name that only begins with the saved one", {"Hall Speakers"}, "Hall", -1},
        {"the saved name longer than the listed one", {"Hall"}, "Hall Speakers", -1},
        {"none saved matches nothing, not even an empty name", {"", "Hall"}, "", -1},
        {"not listed", {"Hall", "Desk"}, "Attic", -1},
        {"no cards", {}, "Hall", -1},
        {"bytes above ASCII compare as they are", {"\xC3\xA9" "cran"}, "\xC3\x89" "CRAN", -1},
        {"the same bytes above ASCII", {"\xD1\xEF\xC9\xF9 (USB)"}, "\xD1\xEF\xC9\xF9 (usb)", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FindSavedCard(c.cards, c.saved), c.expected) << c.what;
}

}  // namespace
