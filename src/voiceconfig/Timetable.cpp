#include "voiceconfig/Timetable.h"

#include <cstdio>

#include "shell/log/DebugTrace.h"
#include "shell/log/Log.h"
#include "voiceconfig/TimeText.h"

namespace {

// Every pull delivers the whole timetable again. The entries that did not change keep their
// place in the day: each held entry passes its working fields to the first new entry, in
// list order, that equals it and has not been given any yet, so tasks that share a code
// keep their own places.

// A timed task is unchanged when its code and times are.
void CarryTimedState(const _tagTimedTasks& held, _tagTimedTasks& fresh)
{
    std::vector<bool> given(held.tasks.size(), false);
    for (TimedTask& task : fresh.tasks) {
        for (size_t k = 0; k < held.tasks.size(); ++k) {
            const TimedTask& old = held.tasks[k];
            if (given[k] || old.voiceCode != task.voiceCode || old.times != task.times)
                continue;
            given[k] = true;
            task.index = old.index;
            break;
        }
    }
}

// A slot is unchanged when its task's code, its window and its interval are.
void CarryInTurnedState(const _tagInTurnedTasks& held, _tagInTurnedTasks& fresh)
{
    struct HeldSlot {
        const std::string* voiceCode;
        const InTurnedSlot* slot;
        bool given;
    };
    std::vector<HeldSlot> slots;
    for (const InTurnedTask& task : held.tasks)
        for (const InTurnedSlot& slot : task.slots)
            slots.push_back(HeldSlot{&task.voiceCode, &slot, false});
    for (InTurnedTask& task : fresh.tasks) {
        for (InTurnedSlot& slot : task.slots) {
            for (HeldSlot& old : slots) {
                if (old.given || *old.voiceCode != task.voiceCode || old.slot->beginTime != slot.beginTime ||
                    old.slot->endTime != slot.endTime || old.slot->interval != slot.interval)
                    continue;
                old.given = true;
                slot.nextTime = old.slot->nextTime;
                slot.spokenMinute = old.slot->spokenMinute;
                break;
            }
        }
    }
}

}  // namespace

void Timetable::SetDailyTasks(std::shared_ptr<_tagInTurnedTasks> inTurned, std::shared_ptr<_tagTimedTasks> timed)
{
    // The held records are read here only; their working fields are changed under the
    // configuration lock alone, which the caller holds, so they hold still while they are
    // copied.
    if (inTurned && inTurnedTasks_ && inTurned != inTurnedTasks_)
        CarryInTurnedState(*inTurnedTasks_, *inTurned);
    if (timed && timedTasks_ && timed != timedTasks_)
        CarryTimedState(*timedTasks_, *timed);
    inTurnedTasks_ = std::move(inTurned);
    timedTasks_ = std::move(timed);
}

std::vector<TaskHit> Timetable::GetTimedTasksForPlay(const std::string& now)
{
    std::vector<TaskHit> hits;
    if (!timedTasks_)
        return hits;
    std::vector<TimedTask>& tasks = timedTasks_->tasks;

    // Midnight passed, or the clock was set back: every list starts over.
    if (!prevTickMinute_.empty() && now < prevTickMinute_) {
        if (!quiet_) {
            DebugTrace("[gtt] reset:prev=%s now=%s", prevTickMinute_.c_str(), now.c_str());
            LOG_INFO("VoiceConfig::GetTimedTasksForPlay", "[gtt] reset:prev={} now={}", prevTickMinute_, now);
        }
        for (auto& task : tasks)
            task.index = -1;
    }
    prevTickMinute_ = now;

    for (size_t k = 0; k < tasks.size(); ++k) {
        TimedTask& task = tasks[k];
        const int64_t n = static_cast<int64_t>(task.times.size());
        if (task.index >= 0) {
            if (task.index >= n)
                continue;  // done for today
            const std::string& awaited = task.times[static_cast<size_t>(task.index)];
            if (!(awaited < now)) {
                if (awaited == now)
                    hits.push_back(TaskHit{task.voiceCode, task.index, k});
                continue;
            }
            // The awaited time has passed without a tick: locate again.
        }
        int64_t later = -1;
        for (int64_t i = 0; i < n; ++i) {
            const std::string& t = task.times[static_cast<size_t>(i)];
            if (t == now) {
                hits.push_back(TaskHit{task.voiceCode, i, k});
                break;
            }
            if (later < 0 && now < t)
                later = i;
        }
        // After a hit `later` is unset; the update then moves past the hit's time.
        task.index = static_cast<int32_t>(later >= 0 ? later : n);
    }
    return hits;
}

void Timetable::UpdateTimedTasks(const std::vector<TaskHit>& hits)
{
    if (!timedTasks_)
        return;
    std::vector<TimedTask>& tasks = timedTasks_->tasks;
    for (const auto& hit : hits) {
        // The hit names its own task: tasks that share a voice code stay apart.
        if (hit.task >= tasks.size() || tasks[hit.task].voiceCode != hit.voiceCode)
            continue;
        tasks[hit.task].index = static_cast<int32_t>(hit.index + 1);
    }
}

namespace {

// The local minute of `now` with its date, as a slot remembers the minute it spoke in.
std::string SpokenMinuteOf(time_t now)
{
    return FormatDateTime(now).substr(0, 16);  // "%Y-%m-%d %H:%M"
}

}  // namespace

std::vector<TaskHit> Timetable::GetInTurnedTasksForPlay(time_t now)
{
    std::vector<TaskHit> hits;
    lastTickAt_ = now;
    if (!inTurnedTasks_)
        return hits;
    std::vector<InTurnedTask>& tasks = inTurnedTasks_->tasks;

    // The clock was set back: every slot looks for its window again.
    if (prevInTurnedTime_ != 0 && now < prevInTurnedTime_) {
        if (!quiet_) {
            std::string prev = FormatDateTime(prevInTurnedTime_);
            std::string cur = FormatDateTime(now);
            DebugTrace("[gitt] reset:prev=%s now=%s", prev.c_str(), cur.c_str());
            LOG_INFO("VoiceConfig::GetInTurnedTasksForPlay", "[gitt] reset:prev={} now={}", prev, cur);
        }
        for (auto& task : tasks)
            for (auto& slot : task.slots)
                slot.nextTime.clear();
    }
    prevInTurnedTime_ = now;
    const std::string t = FormatTime(now, true);
    const std::string minute = SpokenMinuteOf(now);

    for (size_t k = 0; k < tasks.size(); ++k) {
        const InTurnedTask& task = tasks[k];
        for (size_t p = 0; p < task.slots.size(); ++p) {
            const InTurnedSlot& slot = task.slots[p];
            // A slot that spoke in this minute is not due again in it, although its next
            // time may be this very minute (an interval longer than the window, a window of
            // one minute, an interval of 0 or less).
            if (slot.spokenMinute == minute)
                continue;
            bool due = slot.nextTime.empty() ? IsInTimeRange(t, slot.beginTime, slot.endTime) : slot.nextTime == t;
            if (due) {
                hits.push_back(TaskHit{task.voiceCode, static_cast<int64_t>(p), k});
                break;
            }
        }
    }
    return hits;
}

namespace {

// The base time of a slot's next announcement: today's date at the slot's `nextTime`
// ("%d:%d" or "%d:%d:%d", unread fields from the current local time), else `now`.
time_t SlotBaseTime(const std::string& nextTime, time_t now)
{
    size_t colons = 0;
    for (char c : nextTime)
        if (c == ':')
            ++colons;
    if (colons != 1 && colons != 2)
        return now;
    struct tm lt {};
    if (localtime_r(&now, &lt) == nullptr)
        return now;
    if (colons == 1)
        std::sscanf(nextTime.c_str(), "%d:%d", &lt.tm_hour, &lt.tm_min);
    else
        std::sscanf(nextTime.c_str(), "%d:%d:%d", &lt.tm_hour, &lt.tm_min, &lt.tm_sec);
    time_t base = mktime(&lt);
    if (base == -1 || base == 0)
        return now;
    return base;
}

}  // namespace

void Timetable::UpdateInTurnedTasks(const std::vector<TaskHit>& hits, time_t now)
{
    if (!inTurnedTasks_)
        return;
    std::vector<InTurnedTask>& tasks = inTurnedTasks_->tasks;
    for (const auto& hit : hits) {
        // The hit names its own task: tasks that share a voice code stay apart.
        if (hit.task >= tasks.size() || tasks[hit.task].voiceCode != hit.voiceCode)
            continue;
        InTurnedTask& task = tasks[hit.task];
        if (hit.index < 0 || hit.index >= static_cast<int64_t>(task.slots.size()))
            continue;
        InTurnedSlot& slot = task.slots[static_cast<size_t>(hit.index)];

        time_t base = SlotBaseTime(slot.nextTime, now);
        if (!quiet_)
            DebugTrace("itt hittime:%s", FormatTime(base, false).c_str());
        std::string candidate = FormatTime(base + static_cast<time_t>(slot.interval) * 60, true);
        slot.nextTime = IsInTimeRange(candidate, slot.beginTime, slot.endTime) ? candidate : slot.beginTime;
        slot.spokenMinute = SpokenMinuteOf(now);
        if (!quiet_)
            DebugTrace("name:%s tm:%s--%s nexttm:%s", task.voiceCode.c_str(), slot.beginTime.c_str(),
                       slot.endTime.c_str(), slot.nextTime.c_str());
    }
}

namespace {

// The start of the local minute of `t`.
time_t MinuteStart(time_t t)
{
    struct tm lt {};
    if (localtime_r(&t, &lt) == nullptr)
        return t;
    return t - lt.tm_sec;
}

}  // namespace

Timetable Timetable::Copy() const
{
    Timetable copy;
    copy.quiet_ = true;
    if (timedTasks_)
        copy.timedTasks_ = std::make_shared<_tagTimedTasks>(*timedTasks_);
    if (inTurnedTasks_)
        copy.inTurnedTasks_ = std::make_shared<_tagInTurnedTasks>(*inTurnedTasks_);
    copy.prevTickMinute_ = prevTickMinute_;
    copy.prevInTurnedTime_ = prevInTurnedTime_;
    copy.lastTickAt_ = lastTickAt_;
    return copy;
}

Timetable Timetable::Fresh() const
{
    Timetable copy = Copy();
    copy.prevTickMinute_.clear();
    copy.prevInTurnedTime_ = 0;
    copy.lastTickAt_ = 0;
    if (copy.timedTasks_)
        for (TimedTask& task : copy.timedTasks_->tasks)
            task.index = -1;
    if (copy.inTurnedTasks_)
        for (InTurnedTask& task : copy.inTurnedTasks_->tasks)
            for (InTurnedSlot& slot : task.slots) {
                slot.nextTime.clear();
                slot.spokenMinute.clear();
            }
    return copy;
}

template <class OnHit>
void Timetable::RunAhead(time_t now, time_t until, int tickPeriodS, OnHit onHit) const
{
    // The copy runs ahead; the held records and the remembered values stay as they are.
    Timetable ahead = Copy();
    // The ticks to come, as ScheduleTick runs them: one clock reading for both kinds, the
    // update only after hits. They go on from the latest tick; a tick at `now` instead
    // would be one the tick does not run, in a minute whose ticks ran already.
    const time_t period = tickPeriodS > 0 ? tickPeriodS : 1;
    time_t first = now;
    if (lastTickAt_ != 0 && lastTickAt_ <= now && now < lastTickAt_ + period)
        first = lastTickAt_ + period;
    for (time_t t = first; t < until; t += period) {
        const std::string minute = FormatTime(t, true);
        std::vector<TaskHit> hits = ahead.GetTimedTasksForPlay(minute);
        for (const TaskHit& hit : hits)
            if (!onHit(true, hit, t))
                return;
        if (!hits.empty())
            ahead.UpdateTimedTasks(hits);
        hits = ahead.GetInTurnedTasksForPlay(t);
        for (const TaskHit& hit : hits)
            if (!onHit(false, hit, t))
                return;
        if (!hits.empty())
            ahead.UpdateInTurnedTasks(hits, t);
    }
}

std::vector<PlannedHit> Timetable::Plan(time_t from, time_t until, int tickPeriodS) const
{
    std::vector<PlannedHit> out;
    RunAhead(from, until, tickPeriodS, [&](bool timed, const TaskHit& hit, time_t t) {
        out.push_back(PlannedHit{timed, hit.task, static_cast<size_t>(hit.index), hit.voiceCode, t, MinuteStart(t)});
        return true;
    });
    return out;
}

std::vector<NextAnnouncement> Timetable::NextTimes(time_t now, int tickPeriodS) const
{
    std::vector<NextAnnouncement> out;
    std::vector<size_t> timedAt;     // a timed task's entry in `out`
    std::vector<size_t> inTurnedAt;  // the entry of a task's first slot
    if (timedTasks_) {
        for (size_t k = 0; k < timedTasks_->tasks.size(); ++k) {
            const TimedTask& task = timedTasks_->tasks[k];
            NextAnnouncement e;
            e.timed = true;
            e.task = k;
            e.voiceCode = task.voiceCode;
            e.times = task.times;
            timedAt.push_back(out.size());
            out.push_back(std::move(e));
        }
    }
    if (inTurnedTasks_) {
        for (size_t k = 0; k < inTurnedTasks_->tasks.size(); ++k) {
            const InTurnedTask& task = inTurnedTasks_->tasks[k];
            inTurnedAt.push_back(out.size());
            for (size_t p = 0; p < task.slots.size(); ++p) {
                NextAnnouncement e;
                e.timed = false;
                e.task = k;
                e.slot = p;
                e.voiceCode = task.voiceCode;
                e.beginTime = task.slots[p].beginTime;
                e.endTime = task.slots[p].endTime;
                e.interval = task.slots[p].interval;
                out.push_back(std::move(e));
            }
        }
    }

    // The first hit of each entry, until every entry has one or the horizon is reached.
    size_t open = out.size();
    if (open == 0)
        return out;
    RunAhead(now, now + kNextTimesHorizonS + 1, tickPeriodS, [&](bool timed, const TaskHit& hit, time_t t) {
        NextAnnouncement& e =
            timed ? out[timedAt[hit.task]] : out[inTurnedAt[hit.task] + static_cast<size_t>(hit.index)];
        if (e.next == 0) {
            e.next = MinuteStart(t);
            e.tick = t;
            --open;
        }
        return open > 0;
    });
    return out;
}

void Timetable::Clear()
{
    inTurnedTasks_.reset();
    timedTasks_.reset();
    prevTickMinute_.clear();
    prevInTurnedTime_ = 0;
    lastTickAt_ = 0;
}
