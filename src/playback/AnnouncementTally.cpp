/*
 * Turns an announcement's origin and outcome into the two indexes of a table of atomic counters,
 * and sorts delays into histogram buckets. Count and ObserveDelay only add, without a lock;
 * DelayBuckets sums the separate buckets when read.
 */
#include "playback/AnnouncementTally.h"

#include <cstring>

namespace {

bool StartsWithWord(const std::string& text, const char* word)
{
    const size_t n = std::strlen(word);
    return text.compare(0, n, word) == 0 && (text.size() == n || text[n] == ' ');
}

}  // namespace

AnnouncementTally::Kind AnnouncementTally::KindOf(const std::string& origin)
{
    if (StartsWithWord(origin, "tcp"))
        return kTcp;
    if (StartsWithWord(origin, "http"))
        return kHttp;
    if (StartsWithWord(origin, "timetable"))
        return kTimetable;
    return kOther;
}

const char* AnnouncementTally::KindName(Kind kind)
{
    static const char* const names[kKinds] = {"tcp", "http", "timetable", "other"};
    return kind < kKinds ? names[kind] : "other";
}

AnnouncementTally::Outcome AnnouncementTally::OutcomeOf(const char* outcome)
{
    // Same order as the Outcome enum, since the index found is cast to it; a new outcome needs its
    // text at the matching place.
    static const char* const texts[] = {"played", "clip missing", "no loudspeaker", "stopped", "refused"};
    for (size_t i = 0; i < kOutcomes; ++i)
        if (std::strcmp(outcome, texts[i]) == 0)
            return static_cast<Outcome>(i);
    return kPlayed;
}

const char* AnnouncementTally::OutcomeName(Outcome outcome)
{
    static const char* const names[kOutcomes] = {"played", "clip_missing", "no_loudspeaker", "stopped", "refused"};
    return outcome < kOutcomes ? names[outcome] : "played";
}

void AnnouncementTally::Count(const std::string& origin, Outcome outcome, size_t missingCodes)
{
    counts_[KindOf(origin)][outcome].fetch_add(1, std::memory_order_relaxed);
    if (missingCodes > 0)
        missing_.fetch_add(missingCodes, std::memory_order_relaxed);
}

void AnnouncementTally::ObserveDelay(int64_t ns)
{
    // A negative delay counts as zero, so the sum never falls.
    if (ns < 0)
        ns = 0;
    const double seconds = static_cast<double>(ns) / 1e9;
    for (size_t i = 0; i < kDelayBounds.size(); ++i) {
        // Bounds are inclusive: 0.25 s lands in the third bucket. A delay above 300 s enters no
        // bucket and shows only in the sum and the count.
        if (seconds <= kDelayBounds[i]) {
            delayBuckets_[i].fetch_add(1, std::memory_order_relaxed);
            break;
        }
    }
    delaySumNs_.fetch_add(ns, std::memory_order_relaxed);
    delayCount_.fetch_add(1, std::memory_order_relaxed);
}

std::array<uint64_t, AnnouncementTally::kDelayBounds.size()> AnnouncementTally::DelayBuckets() const
{
    std::array<uint64_t, kDelayBounds.size()> out{};
    uint64_t running = 0;
    for (size_t i = 0; i < kDelayBounds.size(); ++i) {
        // Buckets holding 2, 0, 3 are returned as 2, 2, 5.
        running += delayBuckets_[i].load(std::memory_order_relaxed);
        out[i] = running;
    }
    return out;
}
