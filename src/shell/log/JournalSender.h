#pragma once
// The journal's native protocol, without libsystemd: one datagram per record on the journal's
// AF_UNIX socket, each field "NAME=value\n", or, for a value with a line end in it, the name,
// "\n", the value's length as 64-bit little-endian, the value and "\n".
//
// A field's name is upper-case letters, digits and '_', at most 64 characters, and starts
// with neither a digit nor '_' (the journal keeps names with '_' for the fields it sets).

#include <mutex>
#include <string>

// The journal's socket (systemd-journald).
constexpr const char kJournalSocket[] = "/run/systemd/journal/socket";

// One record's datagram, built field by field.
class JournalRecord {
public:
    // Whether the journal takes `name` as a field's name.
    static bool ValidName(const std::string& name);

    // Appends the field; false (and nothing appended) when the name is not valid.
    bool Add(const std::string& name, const std::string& value);

    const std::string& Bytes() const { return bytes_; }
    bool Empty() const { return bytes_.empty(); }

private:
    std::string bytes_;
};

// Sends records to the journal's socket at `path`. The socket is opened at the first Send,
// close-on-exec, and kept; any thread may send, each record one datagram.
class JournalSender {
public:
    explicit JournalSender(std::string path = kJournalSocket);
    ~JournalSender();
    JournalSender(const JournalSender&) = delete;
    JournalSender& operator=(const JournalSender&) = delete;

    // Whether the journal took the record whole; false, at once, when nothing listens at the
    // path, the record is too long for a datagram or the journal's queue is full (the caller
    // then writes the record elsewhere). Never blocks, never raises SIGPIPE.
    bool Send(const JournalRecord& record);

    const std::string& Path() const { return path_; }

private:
    const std::string path_;
    std::mutex mutex_;
    int fd_ = -1;
};
