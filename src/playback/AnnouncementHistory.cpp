/*
 * Keeps the label of the announcement under way and a bounded list of those that ended, and passes
 * each ending on to the journal, the tally and the day's entries. Begin sets the current label;
 * End records the outcome and may clear it. One mutex guards the current label, the recent list
 * and the set of clips already named as missing, and readers get copies. The tally and the day's
 * entries are called outside that mutex, so it does not protect them.
 */
#include "playback/AnnouncementHistory.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "shell/log/Log.h"
#include "shell/text/TextConv.h"

namespace {

// Local time as "YYYY-MM-DD HH:MM:SS.mmm".
std::string LocalTimeText(std::chrono::system_clock::time_point t)
{
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm lt{};
    if (localtime_r(&secs, &lt) == nullptr)
        return "";
    char date[32];
    if (std::strftime(date, sizeof(date), "%Y-%m-%d %H:%M:%S", &lt) == 0)
        return "";
    long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
    // The remainder is negative for a time before 1970; adding 1000 brings it back into 0 to 999,
    // so -250 becomes 750.
    if (ms < 0)
        ms += 1000;
    char text[48];
    std::snprintf(text, sizeof(text), "%s.%03lld", date, ms);
    return text;
}

}  // namespace

void AnnouncementHistory::Begin(const TaskLabel& label)
{
    std::lock_guard<std::mutex> lk(mutex_);
    // Replaces whatever label was there, even one whose End has not come yet.
    current_ = label;
}

std::optional<TaskLabel> AnnouncementHistory::Current() const
{
    std::lock_guard<std::mutex> lk(mutex_);
    return current_;
}

std::vector<AnnouncementRecord> AnnouncementHistory::Recent() const
{
    std::lock_guard<std::mutex> lk(mutex_);
    // The copy is made under the lock and runs from oldest to newest, as End appends at the back.
    return {recent_.begin(), recent_.end()};
}

// Logs and counts first and takes the mutex only for the last part, so readers do not wait for the
// journal. With current false the label set by Begin stays, for an ending that is not the one
// under way. The tally gets the larger of the two missing counts, not their sum: missing 2 with
// one missing file counts 2.
void AnnouncementHistory::End(const TaskLabel& label, std::chrono::system_clock::time_point start,
                              int64_t durationMs, const char* outcome, const std::string& detail, bool current)
{
    {
        // The journal (where standard error is the journal) has each announcement too, with
        // fields to filter on; a warning unless it was heard.
        const std::string codes = JoinText(label.codes, ",");
        // The outcome is matched as exact text; any string other than "played" is logged as a
        // warning.
        const bool played = std::strcmp(outcome, "played") == 0;
        const LogFields fields{{"VZ_EVENT", "announcement"}, {"VZ_ORIGIN_KIND", AnnouncementTally::KindName(AnnouncementTally::KindOf(label.origin))},
                               {"VZ_ORIGIN", label.origin},  {"VZ_CODES", codes},
                               {"VZ_OUTCOME", outcome},      {"VZ_DURATION_MS", std::to_string(durationMs)}};
        LOG_INFO_JOURNAL("VoicePlayer::RecordAnnouncement", played ? spdlog::level::info : spdlog::level::warn,
                         "[VoicePlayer] announcement origin={} codes={} start={} duration={}ms outcome={}{}",
                         label.origin, codes, LocalTimeText(start), durationMs, outcome,
                         detail.empty() ? std::string() : " (" + detail + ")");
    }
    // A code without a clip, or a clip that could not be read: each is named once.
    tally_.Count(label.origin, AnnouncementTally::OutcomeOf(outcome),
                 std::max(label.missing, label.missingFiles.size()));
    // Must come before the lock below: TellMissingFiles takes mutex_ itself, and a std::mutex
    // cannot be locked twice by one thread.
    if (!label.missingFiles.empty())
        TellMissingFiles(label.missingFiles);
    day_.Add(DayEntry{start, label.origin, label.codes, outcome, label.schedule});
    std::lock_guard<std::mutex> lk(mutex_);
    recent_.push_back(AnnouncementRecord{label.origin, label.codes, start, durationMs, outcome, detail});
    // The new record goes in first and the oldest leave from the front, so at most kRecent remain
    // once the lock is released.
    while (recent_.size() > kRecent)
        recent_.pop_front();
    if (current)
        current_.reset();
}

void AnnouncementHistory::TellMissingFiles(const std::vector<std::string>& files)
{
    // New names are gathered under the lock and reported after it is released, so slow output does
    // not hold up the other methods.
    std::vector<std::string> news;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        // The size is tested before the insert, so the set stops growing at kMaxToldMissing; from
        // then on a file not yet in it is not named here at all. A name repeated within the list
        // is reported once, because its second insert fails.
        for (const auto& f : files)
            if (toldMissing_.size() < kMaxToldMissing && toldMissing_.insert(f).second)
                news.push_back(f);
    }
    // The file log has each announcement's line; standard error names each file once.
    for (const auto& f : news)
        ReportToOperator(spdlog::level::warn, "[VoicePlayer] warning: clip missing: " + f, f,
                         "put the clip there, or correct its entry in sound_files.json (--check lists every clip "
                         "that is missing)");
}
