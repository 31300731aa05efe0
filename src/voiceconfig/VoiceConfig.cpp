#include "voiceconfig/VoiceConfig.h"

#include <cerrno>

#include "shell/log/Log.h"
#include "voiceconfig/LocalNetInfo.h"

VoiceConfig::~VoiceConfig()
{
    StopMsgThread();
}

// --- configuration model -----------------------------------------------------------------

void VoiceConfig::SetGlobalSetting(std::shared_ptr<_tagGlobalSetting> setting)
{
    std::lock_guard<std::mutex> lk(configLock_);
    globalSetting_ = std::move(setting);
    cachedName_.clear();
}

void VoiceConfig::SetDailyTasks(std::shared_ptr<_tagInTurnedTasks> inTurned, std::shared_ptr<_tagTimedTasks> timed)
{
    std::lock_guard<std::mutex> lk(configLock_);
    timetable_.SetDailyTasks(std::move(inTurned), std::move(timed));
}

bool VoiceConfig::IsSeatOn()
{
    std::lock_guard<std::mutex> lk(configLock_);
    return globalSetting_ ? globalSetting_->seatOn : false;
}

int32_t VoiceConfig::GetCallTimes()
{
    std::lock_guard<std::mutex> lk(configLock_);
    return globalSetting_ ? globalSetting_->callTimes : 1;
}

std::string VoiceConfig::GetName()
{
    std::shared_ptr<_tagGlobalSetting> setting;
    LocalAddressSource source;
    {
        std::lock_guard<std::mutex> lk(configLock_);
        setting = globalSetting_;
        if (!setting || setting->ipNames.empty())
            return std::string();
        if (!cachedName_.empty())
            return cachedName_;
        source = localAddressSource_;
    }

    // The adapter query runs outside the lock.
    std::string ip;
    std::string mac;
    bool found = source ? source(ip) : GetLocalNetInfo(ip, mac);
    if (!found) {
        int err = errno;
        LOG_ERROR("VoiceConfig::GetName", "get host info err:{}", err);
    }

    std::lock_guard<std::mutex> lk(configLock_);
    if (found) {
        auto it = setting->ipNames.find(ip);
        // A setting stored meanwhile has cleared the cache; the old map must not refill it.
        if (it != setting->ipNames.end() && globalSetting_ == setting)
            cachedName_ = it->second;
    }
    return cachedName_;
}

std::shared_ptr<_tagGlobalSetting> VoiceConfig::GetGlobalSetting()
{
    std::lock_guard<std::mutex> lk(configLock_);
    return globalSetting_;
}

std::shared_ptr<_tagTimedTasks> VoiceConfig::GetTimedTasks()
{
    std::lock_guard<std::mutex> lk(configLock_);
    return timetable_.GetTimedTasks();
}

std::shared_ptr<_tagInTurnedTasks> VoiceConfig::GetInTurnedTasks()
{
    std::lock_guard<std::mutex> lk(configLock_);
    return timetable_.GetInTurnedTasks();
}

void VoiceConfig::SetLocalAddressSource(LocalAddressSource source)
{
    std::lock_guard<std::mutex> lk(configLock_);
    localAddressSource_ = std::move(source);
    cachedName_.clear();
}

// --- timetable ---------------------------------------------------------------------------

void VoiceConfig::Lock()
{
    scopedHolder_.lock();
}

void VoiceConfig::Unlock()
{
    scopedHolder_.unlock();
}

std::vector<TaskHit> VoiceConfig::GetTimedTasksForPlay(const std::string& now)
{
    return timetable_.GetTimedTasksForPlay(now);
}

void VoiceConfig::UpdateTimedTasks(const std::vector<TaskHit>& hits)
{
    timetable_.UpdateTimedTasks(hits);
}

std::vector<TaskHit> VoiceConfig::GetInTurnedTasksForPlay(time_t now)
{
    return timetable_.GetInTurnedTasksForPlay(now);
}

void VoiceConfig::UpdateInTurnedTasks(const std::vector<TaskHit>& hits, time_t now)
{
    timetable_.UpdateInTurnedTasks(hits, now);
}

std::vector<NextAnnouncement> VoiceConfig::NextTimes(time_t now, int tickPeriodS)
{
    std::lock_guard<std::mutex> lk(configLock_);
    return timetable_.NextTimes(now, tickPeriodS);
}

Timetable VoiceConfig::TimetableCopy()
{
    std::lock_guard<std::mutex> lk(configLock_);
    return timetable_.Copy();
}

// --- pull messages and their worker --------------------------------------------------------

void VoiceConfig::RequestPull(const std::string& ip, const std::vector<std::string>& keys)
{
    pullQueue_.RequestPull(ip, keys);
}

int32_t VoiceConfig::NextMsgId() { return pullQueue_.NextMsgId(); }

void VoiceConfig::PushMsg(const VoiceMsg& msg) { pullQueue_.PushMsg(msg); }

bool VoiceConfig::IsDropedMsg(const VoiceMsg& msg) { return pullQueue_.IsDropedMsg(msg); }

void VoiceConfig::StartMsgThread() { pullQueue_.Start(); }

void VoiceConfig::StopMsgThread() { pullQueue_.Stop(); }

void VoiceConfig::StopMsgThread(std::chrono::steady_clock::time_point pullDeadline) { pullQueue_.Stop(pullDeadline); }
