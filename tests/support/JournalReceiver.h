#pragma once
// The journal's side of its native protocol, for tests: a datagram socket bound at a path
// that takes every record sent to it (on a thread of its own, so that the sender's queue
// never fills), and the parser of a record's fields.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vztest {

constexpr char kMalformed[] = "(malformed)";

// One record: its fields in the order they came.
struct JournalEntry {
    std::vector<std::pair<std::string, std::string>> fields;
    // The first value of `name`; "" when the record has none.
    std::string Get(const std::string& name) const;
    // How many times the record has `name`.
    size_t Count(const std::string& name) const;
};

// Parses a datagram ("NAME=value\n" fields, or NAME "\n" length(64-bit LE) value "\n");
// false when it is not well formed.
bool ParseJournalDatagram(const std::string& bytes, JournalEntry& entry);

class JournalReceiver {
public:
    // Binds a datagram socket at `path` and starts reading; `Bound()` says whether it could.
    // With `reading` false nothing is read: the datagrams stay queued at the socket (Take
    // reads them then).
    explicit JournalReceiver(std::string path, bool reading = true);
    ~JournalReceiver();
    JournalReceiver(const JournalReceiver&) = delete;
    JournalReceiver& operator=(const JournalReceiver&) = delete;

    bool Bound() const { return fd_ >= 0; }
    const std::string& Path() const { return path_; }
    // Every datagram received so far, as they came.
    std::vector<std::string> Datagrams() const;
    // The records received so far; a datagram that does not parse is a record with the one
    // field kMalformed, the datagram.
    std::vector<JournalEntry> Entries() const;
    // The records satisfying `match`, once there are at least `count` within `timeout`.
    std::vector<JournalEntry> WaitFor(const std::function<bool(const JournalEntry&)>& match, size_t count,
                                      std::chrono::milliseconds timeout) const;
    // Without the reading thread: the datagrams queued at the socket now.
    std::vector<std::string> Take();
    // Unbinds the socket: nothing listens at the path any more.
    void Close();

private:
    void Read();

    std::string path_;
    int fd_ = -1;
    int stopPipe_[2] = {-1, -1};
    mutable std::mutex mutex_;
    std::vector<std::string> datagrams_;
    std::thread reader_;
};

// The command that runs a program (its argv appended) as systemd would under the journal:
// standard error is the journal's stream (JOURNAL_STREAM names the file it is), in a mount
// namespace of its own where a tmpfs covers /run/systemd (or /run, where there is no
// /run/systemd), so that /run/systemd/journal is `journalDir` (mounted there) or, when that is
// empty, missing: the host's journal never gets the program's records. Empty when this
// machine cannot make such a namespace (not root, no unshare).
std::vector<std::string> UnderJournal(const std::string& journalDir);

// Whether the record's field `name` is `value`.
inline std::function<bool(const JournalEntry&)> FieldIs(const std::string& name, const std::string& value)
{
    return [name, value](const JournalEntry& e) { return e.Count(name) > 0 && e.Get(name) == value; };
}

}  // namespace vztest
