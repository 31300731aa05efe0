#pragma once
// A recorder in place of the program's services: the device list, the status and the
// listen test's outcome it is given, and every call the window makes, in order (the status
// and player reads only counted or answered).

#include <functional>
#include <string>
#include <vector>

#include "shell/frontend/FrontEnd.h"
#include "ui/DlgServices.h"

class UiFakeServices : public DlgServices {
public:
    std::vector<std::string> cards;
    // "open:1" (the position in `cards` of the name handed over, or "open:?<name>" for a name
    // not listed), "keep:<name>", "listen:<path>", "stop", "pull:<ip>", "start", "tick"
    std::vector<std::string> calls;
    std::function<void()> onStart;   // runs inside StartServices
    std::function<void()> firstConfiguration;  // what the window hands OnFirstConfiguration
    StatusReport::Gist status;       // what Status answers
    int statusReads = 0;
    PlayStart playStart = PlayStart::Playing;  // what ListenTest answers, with playError
    std::string playError;
    bool playing = false;  // what Playing answers

    std::vector<std::string> EnumerateSoundCards() override { return cards; }
    void OpenSoundCard(const std::string& name) override
    {
        for (size_t i = 0; i < cards.size(); ++i)
            if (cards[i] == name) {
                calls.push_back("open:" + std::to_string(i));
                return;
            }
        calls.push_back("open:?" + name);
    }
    void KeepSoundCard(const std::string& name) override { calls.push_back("keep:" + name); }
    PlayStart ListenTest(const std::string& path, std::string& error) override
    {
        calls.push_back("listen:" + path);
        if (playStart != PlayStart::Playing)
            error = playError;
        return playStart;
    }
    bool Playing() override { return playing; }
    void StopPlay() override { calls.push_back("stop"); }
    void QueuePull(const std::string& ip) override { calls.push_back("pull:" + ip); }
    void StartServices() override
    {
        calls.push_back("start");
        if (onStart)
            onStart();
    }
    void OnFirstConfiguration(std::function<void()> call) override { firstConfiguration = std::move(call); }
    void OnTick(IFrontEnd&) override { calls.push_back("tick"); }
    StatusReport::Gist Status() override
    {
        ++statusReads;
        return status;
    }

    std::vector<std::string> CallsStartingWith(const std::string& prefix) const
    {
        std::vector<std::string> out;
        for (const auto& c : calls)
            if (c.compare(0, prefix.size(), prefix) == 0)
                out.push_back(c);
        return out;
    }
};
