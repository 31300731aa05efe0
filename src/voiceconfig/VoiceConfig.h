#pragma once
// The voice configuration: the records pulled from the backend (the global setting, the
// daily timetable), the front door to the timetable's queries for the tick, and to the
// pull-message queue with its worker.
//
// It also keeps the stored copy of what the backend sent (ConfigStore.h): written after every
// pull taken from the backend, put in use at the start before the first pull, and it knows
// where the configuration in use came from (ConfigOrigin).
//
// Threads and locks: `configLock_` guards the global setting, the name cache, the address
// source, the timetable (Timetable.h), the sections' texts, the origin and the keeping
// switches; `hookLock_` guards the first configuration's hook, called under it and under no
// other lock; the tick's thread holds it across a query and its
// update through Lock/Unlock. The pull queue (PullQueue.h) runs its own worker thread with
// its own locks; that worker stores the pulled records here, through PullTarget (the pull
// knows the configuration by that interface alone). Lifetime: the application
// object owns the program's one; the destructor stops the worker before the records go (the
// queue is the last member, destroyed first).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "voiceconfig/ConfigOrigin.h"
#include "voiceconfig/ConfigStore.h"
#include "voiceconfig/GlobalSetting.h"
#include "voiceconfig/PullPolicy.h"
#include "voiceconfig/PullQueue.h"
#include "voiceconfig/PullTarget.h"
#include "voiceconfig/Timetable.h"

class VoiceConfig : public PullTarget {
public:
    VoiceConfig() = default;
    ~VoiceConfig() override;
    VoiceConfig(const VoiceConfig&) = delete;
    VoiceConfig& operator=(const VoiceConfig&) = delete;

    // --- configuration model -------------------------------------------------------
    void SetGlobalSetting(std::shared_ptr<_tagGlobalSetting> setting) override;
    // Entries of the new timetable that are unchanged take over the working fields of the
    // held ones (a timed task's index; a slot's next time and the minute it last spoke);
    // changed and new entries keep theirs as given (a parsed timetable: not yet located).
    void SetDailyTasks(std::shared_ptr<_tagInTurnedTasks> inTurned, std::shared_ptr<_tagTimedTasks> timed) override;
    bool IsSeatOn();
    int32_t GetCallTimes();
    std::string GetName();
    // Copies of the shared records (for the tick and for tests).
    std::shared_ptr<_tagGlobalSetting> GetGlobalSetting();
    std::shared_ptr<_tagTimedTasks> GetTimedTasks();
    std::shared_ptr<_tagInTurnedTasks> GetInTurnedTasks();
    // Where GetName finds this machine's IPv4 address; empty = GetLocalNetInfo (tests give
    // an address of their own).
    using LocalAddressSource = std::function<bool(std::string& ip)>;
    void SetLocalAddressSource(LocalAddressSource source);

    // --- where the configuration comes from, and its stored copy -----------------------
    // PullTarget: the section texts that parsed, and a pull taken; after a pull taken from the
    // backend the copy is written (when kept; a write that fails is one operator line and
    // changes nothing else). Pull worker.
    void SetSectionText(const std::string& key, const std::string& text) override;
    void PullTaken(const std::string& address, bool fromBackend) override;
    // Whether the copy is kept ([config] keep) and its path; at the start and on a reload.
    void SetKeeping(bool keep, const std::string& path);
    // At the start, before the first pull (main thread): with keeping on, puts the copy at the
    // path in use when ConfigStore reads it as usable for `bgip` and every section in it parses
    // (none applied otherwise), and answers true; a copy that cannot be used is one operator
    // line naming the file and why. With keeping off, a copy left from before is deleted (one
    // line).
    bool LoadStoredCopy(const std::string& bgip);
    ConfigOrigin Origin();
    // Called once, when the first configuration comes into use (the stored copy at the start,
    // or else the first pull taken), on the thread that put it in use, or at once from
    // SetFirstConfigurationHook when that happened before. The tick's owner sets it to run one
    // extra tick on the tick's thread; it sets an empty one before that thread goes.
    void SetFirstConfigurationHook(std::function<void()> hook);

    // --- timetable (the caller holds Lock) ------------------------------------------
    // Lock/Unlock hold the configuration lock across a query, the queueing of its hits and
    // the update; the tick's thread only.
    void Lock();
    void Unlock();
    // The timed announcements due at the clock minute `now` ("%H:%M").
    std::vector<TaskHit> GetTimedTasksForPlay(const std::string& now);
    // After the hits were queued: each hit's task waits for its next time.
    void UpdateTimedTasks(const std::vector<TaskHit>& hits);
    // The in-turn announcements due at `now` (at most one slot per task; a slot that spoke
    // in now's minute is not due again in it).
    std::vector<TaskHit> GetInTurnedTasksForPlay(time_t now);
    // After the hits were queued: each hit's slot gets its next time, `interval` minutes
    // after `now`'s minute, or the window's begin once the window is over, and remembers
    // `now`'s minute as the one it spoke in.
    void UpdateInTurnedTasks(const std::vector<TaskHit>& hits, time_t now);
    // When the tick, run every `tickPeriodS` seconds, speaks each timed task and each
    // in-turn slot next, asked at `now`: the ticks to come after the latest one, never a
    // time before `now` (Timetable::NextTimes). Takes the configuration lock itself: any
    // thread but one that holds Lock.
    std::vector<NextAnnouncement> NextTimes(time_t now, int tickPeriodS);
    // A copy of the timetable with its working fields and remembered values, its records
    // not shared (Timetable::Copy), to plan with outside the lock. Takes the configuration
    // lock itself, as NextTimes.
    Timetable TimetableCopy();

    // --- pull messages and their worker ----------------------------------------------
    // Asks for a configuration pull: queues a pull message with the next id (any thread;
    // nobody waits for the pull). `ip` is the backend address; empty = the address of the
    // last pull that named one. A pull that names an address supersedes every message built
    // before it. `keys` are the sections the asker names; only their number is used (in
    // traces), the pull always asks for all three. PullPolicy.h tells how a failing pull is
    // repeated.
    void RequestPull(const std::string& ip, const std::vector<std::string>& keys = VoiceConfigKeys);
    int32_t NextMsgId();
    void PushMsg(const VoiceMsg& msg);
    bool IsDropedMsg(const VoiceMsg& msg);
    void StartMsgThread();
    // Stops the worker: a pull under way may go on until `pullDeadline` and is abandoned
    // then (no further attempt starts after it; the pauses between attempts end at once).
    // Without a deadline, the pull gets kStopGrace from now: the program's stop has 10 s in
    // all, and the pull's client notices its deadline within about a second.
    static constexpr std::chrono::milliseconds kStopGrace = PullPolicy::kStopGrace;
    void StopMsgThread();
    void StopMsgThread(std::chrono::steady_clock::time_point pullDeadline);
    // Port of the backend's configuration service (6005; tests may change it).
    void SetBackendPort(uint16_t port) { pullQueue_.SetBackendPort(port); }
    uint16_t GetBackendPort() const { return pullQueue_.GetBackendPort(); }
    // The envelope's switches, folder and key for the pulls (PullQueue::SetEnvelopeOptions).
    void SetEnvelopeOptions(EnvelopeOptions opts) { pullQueue_.SetEnvelopeOptions(std::move(opts)); }
    // The record of the latest pull (any thread).
    PullStatus LastPull() const { return pullQueue_.LastPull(); }

private:
    // Configuration records.
    std::shared_ptr<_tagGlobalSetting> globalSetting_;
    std::mutex configLock_;
    std::unique_lock<std::mutex> scopedHolder_{configLock_, std::defer_lock};
    std::string cachedName_;
    LocalAddressSource localAddressSource_;  // guarded by the configuration lock
    Timetable timetable_;                    // guarded by the configuration lock
    // The stored copy and the origin; guarded by the configuration lock.
    std::map<std::string, std::string> sectionTexts_;
    ConfigOrigin origin_;
    bool keep_ = true;
    std::string storePath_;

    // The first configuration's hook.
    void FirstConfigurationInUse();
    std::mutex hookLock_;
    std::function<void()> firstConfigHook_;  // guarded by hookLock_
    bool firstConfigInUse_ = false;          // guarded by hookLock_
    bool firstConfigHookRun_ = false;        // guarded by hookLock_

    // Pull queue and worker; last, so that the worker has ended before the records go.
    PullQueue pullQueue_{*this};
};
