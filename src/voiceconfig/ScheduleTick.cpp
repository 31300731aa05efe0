/*
 * Binds the tick to its player, catalogue and front end by reference, so all three must outlive
 * it.
 */
#include "voiceconfig/ScheduleTick.h"

// Placeholder until the timetable lands.
ScheduleTick::ScheduleTick(VoicePlayer& player, SoundFileMgr& catalogue, IFrontEnd& frontEnd, Clock clock)
    : player_(player), catalogue_(catalogue), frontEnd_(frontEnd), clock_(std::move(clock))
{
}
void ScheduleTick::OnTick() {}
