/*
 * Gives the message queue methods of VoiceConfig bodies that do nothing, apart from a counter that
 * numbers the messages.
 */
#include "voiceconfig/VoiceConfig.h"

// Placeholder until the pull queue lands.
int32_t VoiceConfig::NextMsgId() { return ++msgCounter_; }
void VoiceConfig::PushMsg(const VoiceMsg&) {}
bool VoiceConfig::IsDropedMsg(const VoiceMsg&) { return false; }
void VoiceConfig::StartMsgThread() {}
void VoiceConfig::StopMsgThread() {}
void VoiceConfig::_StartMsgThread() {}
void VoiceConfig::WaitWakeEvent(int) {}
