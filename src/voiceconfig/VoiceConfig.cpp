#include "voiceconfig/VoiceConfig.h"

// Placeholder until the configuration model lands.
const std::vector<std::string> VoiceConfigKeys = {"voice_call", "voice_global", "voice_daily"};

VoiceConfig& VoiceConfig::GetInstance()
{
    static VoiceConfig instance;
    return instance;
}
VoiceConfig::~VoiceConfig() { StopMsgThread(); }
void VoiceConfig::SetGlobalSetting(std::shared_ptr<_tagGlobalSetting>) {}
void VoiceConfig::SetDailyTasks(std::shared_ptr<_tagInTurnedTasks>, std::shared_ptr<_tagTimedTasks>) {}
bool VoiceConfig::IsSeatOn() { return false; }
int32_t VoiceConfig::GetCallTimes() { return 1; }
std::string VoiceConfig::GetName() { return {}; }
std::shared_ptr<_tagGlobalSetting> VoiceConfig::GetGlobalSetting() { return {}; }
std::shared_ptr<_tagTimedTasks> VoiceConfig::GetTimedTasks() { return {}; }
std::shared_ptr<_tagInTurnedTasks> VoiceConfig::GetInTurnedTasks() { return {}; }
void VoiceConfig::Lock() {}
void VoiceConfig::Unlock() {}
std::vector<TaskHit> VoiceConfig::GetTimedTasksForPlay(const std::string&) { return {}; }
void VoiceConfig::UpdateTimedTasks(const std::vector<TaskHit>&) {}
std::vector<TaskHit> VoiceConfig::GetInTurnedTasksForPlay(time_t) { return {}; }
void VoiceConfig::UpdateInTurnedTasks(const std::vector<TaskHit>&, time_t) {}
void VoiceConfig::ResetForTest() {}
