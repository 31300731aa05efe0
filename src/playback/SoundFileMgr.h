#pragma once
// The sound file catalogue: sound codes to full paths under <program folder>voice/.
// Loaded once from "sound_files.json" (InitSoundFiles), then only read, from any thread.

#include <map>
#include <string>
#include <vector>

class SoundFileMgr {
public:
    explicit SoundFileMgr(std::string programFolder);
    // True when loaded, also when the catalogue file is absent; false when it cannot be read,
    // does not parse, or its "sound_files" member is not an array.
    bool InitSoundFiles();
    // The catalogue's path for the code (case-insensitive), else voice/<code>.wav, where a
    // '\' in the code separates subfolders as '/' does. The path is looked up without
    // regard to letter case where it does not exist as written. A code outside the catalogue
    // that would leave voice/ (an absolute path, a ".." folder) or cannot be a name (an
    // empty component, a NUL byte) gets an empty path (logged).
    std::string GetSoundFile(const std::string& code) const;
    // The paths of the codes whose files can be opened for reading, in the codes' order.
    std::vector<std::string> GetSoundFiles(const std::vector<std::string>& codes) const;

private:
    // Orders codes with ASCII case folding: codes that differ only in case are one entry.
    struct CodeLess {
        bool operator()(const std::string& a, const std::string& b) const;
    };

    std::string folder_;
    std::map<std::string, std::string, CodeLess> files_;
};
