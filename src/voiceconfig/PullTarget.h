#pragma once
// Where a configuration pull stores what it took: the section parsers hand it the records
// they built, each replacing what was there. The pull (PullConfig, the pull queue's worker)
// knows nothing else of the configuration; VoiceConfig is the program's target.
//
// Threads: called on the thread that runs the pull (the queue's worker, or the caller of
// PullConfig); an implementation guards its records itself.

#include <memory>
#include <string>

struct _tagGlobalSetting;
struct _tagInTurnedTasks;
struct _tagTimedTasks;

class PullTarget {
public:
    virtual ~PullTarget();
    // "voice_global": the new setting.
    virtual void SetGlobalSetting(std::shared_ptr<_tagGlobalSetting> setting) = 0;
    // "voice_daily": both timetables together.
    virtual void SetDailyTasks(std::shared_ptr<_tagInTurnedTasks> inTurned, std::shared_ptr<_tagTimedTasks> timed) = 0;
    // The text of section `key` was parsed and taken (after its setter ran). Kept by a target
    // that stores the configuration; nothing by default.
    virtual void SetSectionText(const std::string& key, const std::string& text);
    // A pull was taken (the reply read, its sections handed over): from the backend at
    // `address`, or from the local file of the test switch (`fromBackend` false). Nothing by
    // default.
    virtual void PullTaken(const std::string& address, bool fromBackend);
};
