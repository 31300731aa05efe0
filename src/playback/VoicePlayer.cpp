#include "playback/VoicePlayer.h"

// Placeholder until the audio engine lands: accepts everything and plays nothing.
VoicePlayer::VoicePlayer() = default;
VoicePlayer::~VoicePlayer() = default;
void VoicePlayer::StartTaskThread() {}
void VoicePlayer::AddTask(const std::vector<std::string>&) {}
void VoicePlayer::AddTask(const std::string&) {}
bool VoicePlayer::Plays(const std::vector<std::string>&, bool) { return false; }
bool VoicePlayer::SetVolume(int) { return true; }
int VoicePlayer::GetVolume() { return 100; }
bool VoicePlayer::Open(unsigned) { return false; }
bool VoicePlayer::StopPlay() { return false; }
std::vector<std::string> VoicePlayer::EnumerateSoundCards() { return {}; }
void VoicePlayer::Shutdown() {}
uint64_t VoicePlayer::QueuedTaskCount() const { return 0; }
std::vector<std::vector<std::string>> VoicePlayer::PendingTasks() { return {}; }
