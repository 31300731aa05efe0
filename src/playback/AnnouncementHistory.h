#pragma once
// What the voice player keeps of its announcements: the one playing now, the last ended
// ones (each also one line of the file log), the day's record of them (DayRecord.h) and the
// missing files the operator was told of.
//
// Lock: mutex_ guards the playing one, the last ones and the files told alone (the day's
// record has its own lock, never taken with it): no other lock is taken under it, it is
// never held while logging, and every thread may read.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "playback/DayRecord.h"
#include "playback/AnnouncementTally.h"

// What an announcement is, as whoever queues it tells: `origin` a short text of where it
// came from ("tcp 127.0.0.1:40312 action 4002", "timetable timed 08:30", "listen test"),
// `codes` the sound codes asked for, `missing` how many of them have no clip and
// `missingFiles` which (the files looked for, or for a code that names no file in the voice
// folder the code itself).
struct TaskLabel {
    std::string origin;
    std::vector<std::string> codes;
    size_t missing = 0;
    std::vector<std::string> missingFiles{};
    // The peer's address whose share of the queue the task takes; empty for the terminal's
    // own tasks (the timetable, the listen test), which are never refused.
    std::string source{};
    // When the message that asked for it arrived, or the tick that queued it ran
    // (MonotonicNs); 0: unknown (the delay to its first sample is not measured).
    int64_t receivedNs = 0;
    // The timetable entry of an announcement of the tick; none for the others.
    std::optional<ScheduleRef> schedule{};
};

// An ended announcement. `outcome` is "played", "clip missing" (a code without a clip, or a
// file that could not be opened or decoded), "no loudspeaker" (no output device could be
// opened: nothing was heard) or "stopped" (StopPlay or the shutdown cut it). `detail` says
// more where there is more: the files missing, or the device's error.
struct AnnouncementRecord {
    std::string origin;
    std::vector<std::string> codes;
    std::chrono::system_clock::time_point start;
    int64_t durationMs = 0;
    std::string outcome;
    std::string detail{};
};

class AnnouncementHistory {
public:
    // How many ended announcements Recent keeps.
    static constexpr size_t kRecent = 20;
    // How many missing files the operator is told of by name (a peer that asks for any name
    // must not grow the list without end).
    static constexpr size_t kMaxToldMissing = 1000;

    // The task the worker plays from now.
    void Begin(const TaskLabel& label);
    // Writes the log line of an ended announcement, keeps its record and, with `current`,
    // clears the task playing now. A missing file is also told the operator, once per file
    // while the terminal runs.
    void End(const TaskLabel& label, std::chrono::system_clock::time_point start, int64_t durationMs,
             const char* outcome, const std::string& detail, bool current);

    // A task the queue refused: counted (its log line is the player's).
    void Refused(const TaskLabel& label) { tally_.Count(label.origin, AnnouncementTally::kRefused, 0); }
    // The tallies for the metrics. Any thread.
    AnnouncementTally& Tally() { return tally_; }
    const AnnouncementTally& Tally() const { return tally_; }

    // The task playing now; none between tasks. Any thread.
    std::optional<TaskLabel> Current() const;
    // The last kRecent ended announcements, oldest first. Any thread.
    std::vector<AnnouncementRecord> Recent() const;
    // The ended announcements of the local date of `now` (DayRecord). Any thread.
    std::vector<DayEntry> Today(time_t now) const { return day_.Entries(now); }

private:
    void TellMissingFiles(const std::vector<std::string>& files);

    mutable std::mutex mutex_;
    std::optional<TaskLabel> current_;        // mutex_
    std::deque<AnnouncementRecord> recent_;   // oldest first (mutex_)
    std::set<std::string> toldMissing_;       // files the operator was told of (mutex_)
    DayRecord day_;                           // its own lock
    AnnouncementTally tally_;                 // atomics of its own
};
