/*
 * Holds the configuration in use: a pull or the stored copy fills it, the tick queries it, and a
 * pull that was taken is written back to disk. configLock_ guards the records, section texts and
 * origin; the adapter query and the file work run outside it, on copies taken under it. The
 * timetable queries and updates take no lock themselves, so they belong between Lock and Unlock. A
 * separate hookLock_ guards the hook that runs once, when the first configuration comes into use.
 */
#include "voiceconfig/VoiceConfig.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "shell/log/Log.h"
#include "shell/text/LocalTime.h"
#include "voiceconfig/LocalNetInfo.h"

VoiceConfig::~VoiceConfig()
{
    // The worker hands its results to this object, so it is stopped before any member is
    // destroyed.
    StopMsgThread();
}

// --- configuration model -----------------------------------------------------------------

void VoiceConfig::SetGlobalSetting(std::shared_ptr<_tagGlobalSetting> setting)
{
    std::lock_guard<std::mutex> lk(configLock_);
    globalSetting_ = std::move(setting);
    // The cached name came from the old setting's map; the next GetName looks it up again.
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
    // Without a setting the count is 1, not 0.
    return globalSetting_ ? globalSetting_->callTimes : 1;
}

// Looks the local address up in the setting's name map and caches a match. A miss is not cached,
// so each further call queries the adapter again until the address has a name.
std::string VoiceConfig::GetName()
{
    std::shared_ptr<_tagGlobalSetting> setting;
    LocalAddressSource source;
    {
        std::lock_guard<std::mutex> lk(configLock_);
        // Holding the pointer keeps the map alive after the lock is released. It also keeps the
        // address from being reused, so the identity check further down can trust it.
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
        // Saved first, because logging may change errno.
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
    // May be a name that another thread cached during the query; empty when there is none.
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
    // The new source may report another address, so the name found through the old one is dropped.
    cachedName_.clear();
}

// --- where the configuration comes from, and its stored copy ------------------------------

void VoiceConfig::SetSectionText(const std::string& key, const std::string& text)
{
    std::lock_guard<std::mutex> lk(configLock_);
    // A section that a later pull does not bring keeps its earlier text, so the stored copy holds
    // the latest text of each section taken so far.
    sectionTexts_[key] = text;
}

void VoiceConfig::PullTaken(const std::string& address, bool fromBackend)
{
    const auto now = std::chrono::system_clock::now();
    StoredConfig copy;
    std::string path;
    bool write = false;
    {
        std::lock_guard<std::mutex> lk(configLock_);
        // Starting from a default origin drops the storedAt and backend values that LoadStoredCopy
        // may have set.
        origin_ = ConfigOrigin();
        origin_.source = ConfigSource::Backend;
        origin_.since = now;
        // Never from the test switch's local file: the copy is what the backend sent.
        write = fromBackend && keep_ && !storePath_.empty();
        if (write) {
            copy.backend = address;
            copy.pulledAt = now;
            copy.sections = sectionTexts_;
            path = storePath_;
        }
    }
    if (write) {
        // A failed write is only logged; the pulled configuration stays in use.
        std::string error;
        if (!ConfigStore::Write(path, copy, error))
            LOG_ERROR_NOTE("VoiceConfig::PullTaken", path,
                           "let the terminal's user write the program folder, or set keep=0 in [config]",
                           "[VoiceConfig] the configuration's stored copy was not written: {}", error);
    }
    // Called after configLock_ is released, so the hook can use the getters that take it.
    FirstConfigurationInUse();
}

void VoiceConfig::SetKeeping(bool keep, const std::string& path)
{
    std::lock_guard<std::mutex> lk(configLock_);
    keep_ = keep;
    storePath_ = path;
}

bool VoiceConfig::LoadStoredCopy(const std::string& bgip)
{
    bool keep;
    std::string path;
    {
        std::lock_guard<std::mutex> lk(configLock_);
        keep = keep_;
        path = storePath_;
    }
    // Without a path there is nothing to read or delete, whatever keep says.
    if (path.empty())
        return false;
    if (!keep) {
        // Not kept: a copy left from before goes, so that no stale copy waits for keep=1.
        struct stat st {};
        // lstat examines a symbolic link itself, the same thing unlink would remove. A file that
        // is not there passes without a log line.
        if (::lstat(path.c_str(), &st) == 0) {
            if (::unlink(path.c_str()) == 0)
                LOG_NOTICE("VoiceConfig::LoadStoredCopy",
                           "[VoiceConfig] stored configuration {} deleted ([config] keep=0)", path);
            else
                LOG_ERROR_NOTE("VoiceConfig::LoadStoredCopy", path, "remove it, or set keep=1 in [config]",
                               "[VoiceConfig] stored configuration not deleted ([config] keep=0): {}",
                               std::strerror(errno));
        }
        return false;
    }
    StoredConfig copy;
    std::string reason;
    const ConfigStore::ReadResult read = ConfigStore::Read(path, bgip, copy, reason);
    if (read == ConfigStore::ReadResult::Missing)
        return false;
    // The records are collected aside first, so a copy that is refused or fails to parse leaves
    // the current configuration unchanged.
    StoredRecords collected;
    if (read == ConfigStore::ReadResult::Refused || !ConfigStore::Parse(copy, collected, reason)) {
        LOG_ERROR_NOTE("VoiceConfig::LoadStoredCopy", path,
                       "the next pull taken from the backend writes a new one; remove the file to silence this",
                       "[VoiceConfig] stored configuration not used: {}", reason);
        return false;
    }
    // Both setters take configLock_, which is not recursive, so they run before the block below
    // and not inside it.
    if (collected.hasGlobal)
        SetGlobalSetting(collected.global);
    if (collected.hasDaily)
        SetDailyTasks(collected.inTurned, collected.timed);
    {
        std::lock_guard<std::mutex> lk(configLock_);
        // Seeds the texts so that a later pull bringing only some sections still writes the others
        // to the new copy.
        sectionTexts_ = copy.sections;
        origin_.source = ConfigSource::Stored;
        origin_.since = std::chrono::system_clock::now();
        origin_.storedAt = copy.pulledAt;
        origin_.backend = copy.backend;
    }
    LOG_NOTICE("VoiceConfig::LoadStoredCopy",
               "[VoiceConfig] configuration from the stored copy {} (pulled from {} at {}) until the backend answers",
               path, copy.backend, LocalTimeText(copy.pulledAt, "%Y-%m-%d %H:%M:%S"));
    FirstConfigurationInUse();
    return true;
}

ConfigOrigin VoiceConfig::Origin()
{
    std::lock_guard<std::mutex> lk(configLock_);
    return origin_;
}

void VoiceConfig::SetFirstConfigurationHook(std::function<void()> hook)
{
    std::lock_guard<std::mutex> lk(hookLock_);
    firstConfigHook_ = std::move(hook);
    // A hook set after the first configuration arrived runs here at once. The run flag keeps a
    // replacement hook from running a second time.
    if (firstConfigInUse_ && !firstConfigHookRun_ && firstConfigHook_) {
        firstConfigHookRun_ = true;
        firstConfigHook_();
    }
}

void VoiceConfig::FirstConfigurationInUse()
{
    std::lock_guard<std::mutex> lk(hookLock_);
    if (firstConfigInUse_)
        return;
    // Set even when there is no hook yet, so that SetFirstConfigurationHook can catch up later.
    // The hook runs with hookLock_ held and must not call SetFirstConfigurationHook, which would
    // deadlock.
    firstConfigInUse_ = true;
    if (firstConfigHook_) {
        firstConfigHookRun_ = true;
        firstConfigHook_();
    }
}

// --- timetable ---------------------------------------------------------------------------

void VoiceConfig::Lock()
{
    // Held by the tick's thread across query, queueing and update. Until Unlock that thread must
    // not call the methods that lock configLock_ themselves, such as GetName or NextTimes.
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
    // Hits name tasks by position, so they are applied under the same Lock as their query; a
    // timetable stored in between could shift the positions.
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
    // Simulates up to two days of ticks with the lock held, about 5760 at a 30-second period,
    // unless each entry finds its next time sooner.
    return timetable_.NextTimes(now, tickPeriodS);
}

Timetable VoiceConfig::TimetableCopy()
{
    std::lock_guard<std::mutex> lk(configLock_);
    // The records are copied too, so the caller can use the result without the lock.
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

// Takes no configLock_, because the worker needs it to store a section it is handing over.
void VoiceConfig::StopMsgThread() { pullQueue_.Stop(); }

void VoiceConfig::StopMsgThread(std::chrono::steady_clock::time_point pullDeadline) { pullQueue_.Stop(pullDeadline); }
