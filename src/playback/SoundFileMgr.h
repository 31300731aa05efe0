#pragma once
// The sound file catalogue: sound codes to full paths under <program folder>voice/.

#include <string>
#include <vector>

class SoundFileMgr {
public:
    explicit SoundFileMgr(std::string programFolder);
    bool InitSoundFiles();
    std::string GetSoundFile(const std::string& code) const;
    std::vector<std::string> GetSoundFiles(const std::vector<std::string>& codes) const;

private:
    std::string folder_;
};
