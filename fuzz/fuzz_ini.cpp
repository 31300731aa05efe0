// The INI reader: the input is the settings file. It is written once per input to a file
// in the private folder and read as the program reads "Vudazuruzorav.ini"; a write of one
// key must keep reading back as written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzHome.h"
#include "shell/settings/IniFile.h"
#include "shell/settings/ServerCfg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string path = vzfuzz::Home() + "fuzz.ini";
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (!vzfuzz::PutFile(path, text))
        return 0;
    IniParseInt(text);
    ServerCfg cfg;
    cfg.ParseCfg(path);
    IniGetString(path, "param", "bgip", "");
    IniGetInt(path, "DBG", "socketnomm", 7);
    if (IniWriteString(path, "param", "scname", "Speaker 2")) {
        if (IniGetString(path, "param", "scname", "") != "Speaker 2")
            std::abort();
    }
    return 0;
}
