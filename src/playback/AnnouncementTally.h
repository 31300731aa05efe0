#pragma once
// The tallies of announcements for the terminal's metrics: how many ended, by the kind of
// their origin and their outcome (or were refused by the queue), how many codes had no clip,
// and the delay from a message's receipt to the first sample of its announcement on the
// loudspeaker, as a histogram. Relaxed atomics: added to by the player's threads and the
// servers' threads, read from any thread; each figure on its own (a reader may see a count
// and a sum of slightly different moments, as any scrape may).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

class AnnouncementTally {
public:
    // Where an announcement came from: its origin text's first word ("tcp", "http",
    // "timetable"); everything else (the listen test) is "other".
    enum Kind : size_t { kTcp, kHttp, kTimetable, kOther, kKinds };
    // What became of it: the record's outcomes, and refused by the queue.
    enum Outcome : size_t { kPlayed, kClipMissing, kNoLoudspeaker, kStopped, kRefused, kOutcomes };
    // The histogram's upper bounds, in seconds.
    static constexpr std::array<double, 12> kDelayBounds{0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300};

    static Kind KindOf(const std::string& origin);
    static const char* KindName(Kind kind);
    // The outcome of an ended announcement's text ("played", "clip missing", ...); an
    // unknown text counts as played.
    static Outcome OutcomeOf(const char* outcome);
    static const char* OutcomeName(Outcome outcome);

    void Count(const std::string& origin, Outcome outcome, size_t missingCodes);
    void ObserveDelay(int64_t ns);

    uint64_t Announcements(Kind kind, Outcome outcome) const
    {
        return counts_[kind][outcome].load(std::memory_order_relaxed);
    }
    uint64_t MissingCodes() const { return missing_.load(std::memory_order_relaxed); }
    // Observations at or below each bound (cumulative, as the text format wants), all of
    // them, and their sum in seconds.
    std::array<uint64_t, kDelayBounds.size()> DelayBuckets() const;
    uint64_t DelayCount() const { return delayCount_.load(std::memory_order_relaxed); }
    double DelaySumSeconds() const { return static_cast<double>(delaySumNs_.load(std::memory_order_relaxed)) / 1e9; }

private:
    std::array<std::array<std::atomic<uint64_t>, kOutcomes>, kKinds> counts_{};
    std::atomic<uint64_t> missing_{0};
    std::array<std::atomic<uint64_t>, kDelayBounds.size()> delayBuckets_{};  // not cumulative
    std::atomic<uint64_t> delayCount_{0};
    std::atomic<int64_t> delaySumNs_{0};
};
