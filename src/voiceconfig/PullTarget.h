#pragma once
// Where a configuration pull stores what it took: the section parsers hand it the records
// they built, each replacing what was there. The pull (PullConfig, the pull queue's worker)
// knows nothing else of the configuration; VoiceConfig is the program's target.
//
// Threads: called on the thread that runs the pull (the queue's worker, or the caller of
// PullConfig); an implementation guards its records itself.

#include <memory>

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
};
