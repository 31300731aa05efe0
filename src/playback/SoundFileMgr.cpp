#include "playback/SoundFileMgr.h"

// Placeholder until the catalogue lands: every code falls back to voice/<code>.wav.
SoundFileMgr::SoundFileMgr(std::string programFolder) : folder_(std::move(programFolder)) {}
bool SoundFileMgr::InitSoundFiles() { return true; }
std::string SoundFileMgr::GetSoundFile(const std::string& code) const { return folder_ + "voice/" + code + ".wav"; }
std::vector<std::string> SoundFileMgr::GetSoundFiles(const std::vector<std::string>&) const { return {}; }
