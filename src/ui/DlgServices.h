#pragma once
// What the main window asks of the rest of the program: the player's device list, device
// choice and listen test (and how it went), configuration pulls, the start of the workers and servers, the
// timetable tick and the pieces of its status line. AppDlgServices is the program's; tests
// put a recorder in its place.

#include <functional>
#include <string>
#include <vector>

#include "app/StatusReport.h"

class IFrontEnd;

class DlgServices {
public:
    virtual ~DlgServices() = default;
    // Friendly names of the output devices, in list order (system code page).
    virtual std::vector<std::string> EnumerateSoundCards() = 0;
    // Selects the device of that name in the player: a name as EnumerateSoundCards listed it.
    virtual void OpenSoundCard(const std::string& name) = 0;
    // The saved device that is not listed stays the player's choice (the default device
    // stands in until it is listed again).
    virtual void KeepSoundCard(const std::string& name) = 0;
    // How a play at once began: playing, a file not there, or a file that could not be
    // opened, decoded or played.
    enum class PlayStart { Playing, Missing, Failed };
    // The listen test: plays the clip at once, outside the queue, and the player keeps its
    // record; when it cannot be played, `error` says why in the player's words.
    virtual PlayStart ListenTest(const std::string& path, std::string& error) = 0;
    // Whether the player is playing now (a listen test or an announcement).
    virtual bool Playing() = 0;
    virtual void StopPlay() = 0;
    // Queues a configuration pull from the backend at `ip`.
    virtual void QueuePull(const std::string& ip) = 0;
    // The catalogue, the first pull, the message and player workers and both servers.
    virtual void StartServices() = 0;
    // `call` runs once (on any thread) when the first configuration comes into use (the stored
    // copy at the start, or else the first pull taken), at once when that happened before;
    // an empty function stops it before the window goes.
    virtual void OnFirstConfiguration(std::function<void()> call) = 0;
    // One timetable tick; names go to `frontEnd`.
    virtual void OnTick(IFrontEnd& frontEnd) = 0;
    // The latest pull, the loudspeaker in use and the latest announcement, as they are now
    // (the pull ends on the pull thread at any time).
    virtual StatusReport::Gist Status() = 0;
};
