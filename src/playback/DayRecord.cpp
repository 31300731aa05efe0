/*
 * Holds one local day's entries: adding and reading both compare dates under the lock, and
 * whichever first meets a new day empties the deque.
 */
#include "playback/DayRecord.h"

long DayRecord::DateOf(time_t t)
{
    struct tm lt {};
    if (localtime_r(&t, &lt) == nullptr)
        return 0;
    // 5 March 2031 gives 20310305, so comparing the numbers compares the dates.
    return (lt.tm_year + 1900L) * 10000L + (lt.tm_mon + 1L) * 100L + lt.tm_mday;
}

void DayRecord::Add(DayEntry entry)
{
    const long date = DateOf(std::chrono::system_clock::to_time_t(entry.start));
    std::lock_guard<std::mutex> lk(mutex_);
    if (date < day_)
        return;
    if (date > day_) {
        entries_.clear();
        day_ = date;
    }
    entries_.push_back(std::move(entry));
    while (entries_.size() > max_)
        entries_.pop_front();
}

std::vector<DayEntry> DayRecord::Entries(time_t now) const
{
    const long date = DateOf(now);
    std::lock_guard<std::mutex> lk(mutex_);
    // An earlier date clears the record too, as after the clock is set back.
    if (date != day_) {
        entries_.clear();
        day_ = date;
    }
    return {entries_.begin(), entries_.end()};
}
