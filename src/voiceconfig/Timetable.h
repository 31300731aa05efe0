#pragma once
// The daily timetable: the timed and in-turn records, the carry-over of their working fields
// to a newly pulled timetable, the once-a-minute memory of each slot, and the tick's queries
// and updates.
//
// Threads and locks: none of its own. Every call runs under VoiceConfig's configuration lock
// (the setters and getters take it inside VoiceConfig; the queries and updates run while the
// tick's thread holds it through VoiceConfig::Lock). Lifetime: a member of VoiceConfig; the
// records are shared with whoever copied their pointers.

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

struct TimedTask {
    std::string voiceCode;
    std::vector<std::string> times;  // sorted, duplicates kept
    int32_t index = -1;              // next time to wait for; -1 = not located today
};

struct _tagTimedTasks {
    std::vector<TimedTask> tasks;
};

struct InTurnedSlot {
    std::string beginTime;
    std::string endTime;
    int32_t interval = 0;
    std::string nextTime;
    // The local minute ("%Y-%m-%d %H:%M") in which the slot last spoke; empty = not yet.
    // A slot speaks at most once in a minute.
    std::string spokenMinute;
};

struct InTurnedTask {
    std::string voiceCode;
    std::vector<InTurnedSlot> slots;
};

struct _tagInTurnedTasks {
    std::vector<InTurnedTask> tasks;
};

// One due announcement. `task` is the position of the task that produced it, so that
// the update changes that task even when several tasks share a voice code.
struct TaskHit {
    std::string voiceCode;
    int64_t index = 0;
    size_t task = 0;
};

// When the tick speaks a timetable entry next: a timed task, or one slot of an in-turn task.
struct NextAnnouncement {
    bool timed = true;  // a timed task; otherwise an in-turn slot
    size_t task = 0;    // the task's position in its list
    size_t slot = 0;    // in-turn: the slot's position in its task
    std::string voiceCode;
    std::vector<std::string> times;  // timed: its clock times
    std::string beginTime;           // in-turn: the slot's window and interval
    std::string endTime;
    int32_t interval = 0;
    // The start of the local minute in which a tick speaks it next, and the time of that
    // tick, never before the time asked about (the minute may have begun before it); both
    // 0 when no tick does within Timetable::kNextTimesHorizonS.
    time_t next = 0;
    time_t tick = 0;
};

// One announcement a tick would speak: the entry (a timed task and the position of the time
// in its list, or an in-turn task and its slot), the tick's time and the start of its local
// minute.
struct PlannedHit {
    bool timed = true;
    size_t task = 0;
    size_t index = 0;  // timed: the time's position in `times`; in-turn: the slot
    std::string voiceCode;
    time_t tick = 0;
    time_t minute = 0;
};

class Timetable {
public:
    // How far ahead NextTimes looks.
    static constexpr time_t kNextTimesHorizonS = 2 * 24 * 60 * 60;

    // Entries of the new timetable that are unchanged take over the working fields of the
    // held ones (a timed task's index; a slot's next time and the minute it last spoke);
    // changed and new entries keep theirs as given (a parsed timetable: not yet located).
    void SetDailyTasks(std::shared_ptr<_tagInTurnedTasks> inTurned, std::shared_ptr<_tagTimedTasks> timed);
    std::shared_ptr<_tagTimedTasks> GetTimedTasks() const { return timedTasks_; }
    std::shared_ptr<_tagInTurnedTasks> GetInTurnedTasks() const { return inTurnedTasks_; }

    // The timed announcements due at the clock minute `now` ("%H:%M").
    std::vector<TaskHit> GetTimedTasksForPlay(const std::string& now);
    // After the hits were queued: each hit's task waits for its next time.
    void UpdateTimedTasks(const std::vector<TaskHit>& hits);
    // The in-turn announcements due at `now` (at most one slot per task; a slot that spoke
    // in now's minute is not due again in it). The tick asks it every time, with or without
    // a timetable: `now` is kept as the time of the latest tick.
    std::vector<TaskHit> GetInTurnedTasksForPlay(time_t now);
    // After the hits were queued: each hit's slot gets its next time, `interval` minutes
    // after `now`'s minute, or the window's begin once the window is over, and remembers
    // `now`'s minute as the one it spoke in.
    void UpdateInTurnedTasks(const std::vector<TaskHit>& hits, time_t now);

    // Every timed task and every in-turn slot, in list order, with the tick that speaks it
    // next, asked at `now`, while the tick runs every `tickPeriodS`: the next tick comes one
    // period after the latest (at `now` when that is due already, when no tick ran yet or
    // when the clock was set back since), then one every period. A tick late by the timer's
    // slack may fall into the next minute; otherwise the list follows the tick exactly: it
    // runs the queries and updates above on a copy of the timetable and of the values kept
    // from tick to tick (without their traces and log lines); the held records do not
    // change. The ticks still to come in now's minute count, the ones that ran in it are
    // over.
    std::vector<NextAnnouncement> NextTimes(time_t now, int tickPeriodS) const;
    // Every announcement the tick would speak from `from` (the first tick as NextTimes takes
    // it) up to before `until`, in the order the tick would queue them, from the current
    // working fields and remembered values, on a copy as NextTimes runs it.
    std::vector<PlannedHit> Plan(time_t from, time_t until, int tickPeriodS) const;

    // A copy of its own (the records copied, not shared) that writes no traces or log lines,
    // with the working fields and remembered values (Copy) or without them (Fresh: the
    // timetable as a terminal that starts now holds it, nothing located yet).
    Timetable Copy() const;
    Timetable Fresh() const;

    // Records dropped, the tick's remembered values cleared.
    void Clear();

private:
    // Runs the tick ahead as NextTimes describes, on a copy, from `now` up to before
    // `until`; `onHit` is told each hit and returns false to stop.
    template <class OnHit>
    void RunAhead(time_t now, time_t until, int tickPeriodS, OnHit onHit) const;

    std::shared_ptr<_tagInTurnedTasks> inTurnedTasks_;
    std::shared_ptr<_tagTimedTasks> timedTasks_;

    // Values the timetable keeps from tick to tick.
    std::string prevTickMinute_;
    time_t prevInTurnedTime_ = 0;
    time_t lastTickAt_ = 0;  // the latest tick's clock reading; 0 = none yet

    // A copy that NextTimes runs ahead writes no traces or log lines.
    bool quiet_ = false;
};
