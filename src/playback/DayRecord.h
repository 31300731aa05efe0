#pragma once
// The record of the day's announcements: what was spoken or missed today, for the status
// page's picture of the day. Bounded (the oldest entry goes beyond kMaxEntries), begun afresh
// when the local date changes (checked when an entry is added and when the record is read)
// and empty after a restart: it lives in memory only.
//
// Lock: mutex_ guards everything; no other lock is taken under it. Any thread.

#include <chrono>
#include <cstddef>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The timetable entry an announcement of the tick belongs to: a timed task and the position
// of its time, or an in-turn task and its slot, and the local minute of the day (0..1439) in
// which the tick spoke it.
struct ScheduleRef {
    bool timed = true;
    size_t task = 0;
    size_t index = 0;  // timed: the time's position in the task's list; in-turn: the slot
    int minute = 0;
};

// One ended announcement of the day, as AnnouncementRecord with the timetable entry it
// belongs to (none for the peers' calls and the listen test).
struct DayEntry {
    std::chrono::system_clock::time_point start;
    std::string origin;
    std::vector<std::string> codes;
    std::string outcome;
    std::optional<ScheduleRef> schedule{};
};

class DayRecord {
public:
    static constexpr size_t kMaxEntries = 5000;

    explicit DayRecord(size_t maxEntries = kMaxEntries) : max_(maxEntries) {}

    // Keeps `entry` under the local date of its start: a later date than the record's begins
    // the record afresh; an entry of an earlier date (begun before midnight, ended after it,
    // once the record moved on) is not kept.
    void Add(DayEntry entry);
    // The entries of the local date of `now`, oldest first (none when the record holds
    // another date's: it begins afresh).
    std::vector<DayEntry> Entries(time_t now) const;

private:
    // The local date as yyyymmdd; 0 when it cannot be converted.
    static long DateOf(time_t t);

    const size_t max_;
    mutable std::mutex mutex_;
    mutable long day_ = 0;                   // the date the entries belong to (mutex_)
    mutable std::deque<DayEntry> entries_;  // oldest first (mutex_)
};
