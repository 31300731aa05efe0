#include "app/ListDevices.h"

#include <cstdio>
#include <string>
#include <vector>

#include "app/Options.h"
#include "playback/SoundCardNames.h"
#include "playback/VoicePlayer.h"
#include "shell/files/Paths.h"
#include "shell/settings/IniFile.h"
#include "shell/settings/ServerCfg.h"

int RunListDevices(const Options&, const char* program)
{
    // The settings as the terminal reads them at start-up: without a backend address the
    // saved loudspeaker is not read either. No logger exists here, so nothing is logged.
    const std::string folder = GetModuleFolder();
    if (folder.empty()) {
        std::fprintf(stderr, "%s: the program folder is not known\n", program);
        return 1;
    }
    ServerCfg settings;
    settings.ParseCfg(folder + "Vudazuruzorav.ini");
    const std::string& saved = settings.scname();

    // The list the window offers, from the player's own enumeration.
    std::vector<std::string> cards;
    {
        VoicePlayer player(folder);
        cards = player.EnumerateSoundCards();
        player.Shutdown();
    }
    // Matched as the start-up matches it: letter case aside.
    const int savedAt = FindSavedCard(cards, saved);
    const bool found = savedAt >= 0;
    for (size_t i = 0; i < cards.size(); ++i)
        std::printf("%s%s\n", static_cast<int>(i) == savedAt ? "* " : "  ", cards[i].c_str());
    if (cards.empty())
        std::printf("no loudspeaker found\n");
    if (saved.empty()) {
        const std::string unread = IniGetString(settings.path(), "param", "scname", "");
        if (settings.bgip().empty() && !unread.empty())
            std::printf("no loudspeaker saved in %s: its scname \"%s\" is read only with a backend address "
                        "([param] bgip)\n",
                        settings.path().c_str(), unread.c_str());
        else
            std::printf("no loudspeaker saved in %s ([param] scname)\n", settings.path().c_str());
        return 0;
    }
    if (!found) {
        std::printf("the saved loudspeaker \"%s\" is not present\n", saved.c_str());
        return 1;
    }
    return 0;
}
