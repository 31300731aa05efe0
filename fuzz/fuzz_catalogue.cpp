// The catalogue loader (SoundFileMgr::InitSoundFiles): the input is "sound_files.json" in a
// private program folder; the loaded catalogue is then looked up as the handler does.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzHome.h"
#include "playback/SoundFileMgr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string home = vzfuzz::Home();
    if (!vzfuzz::PutFile(home + "sound_files.json", std::string(reinterpret_cast<const char*>(data), size)))
        return 0;
    SoundFileMgr mgr(home);
    if (mgr.InitSoundFiles()) {
        mgr.GetSoundFile("ding");
        mgr.GetSoundFile("SEAT");
        mgr.GetSoundFiles({"pleaseto1", "A", "x", "MachineNum"});
    }
    return 0;
}
