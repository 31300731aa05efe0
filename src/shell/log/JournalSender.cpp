#include "shell/log/JournalSender.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

bool JournalRecord::ValidName(const std::string& name)
{
    if (name.empty() || name.size() > 64 || name[0] == '_' || (name[0] >= '0' && name[0] <= '9'))
        return false;
    for (const char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    return true;
}

bool JournalRecord::Add(const std::string& name, const std::string& value)
{
    if (!ValidName(name))
        return false;
    bytes_ += name;
    if (value.find('\n') == std::string::npos) {
        bytes_ += '=';
        bytes_ += value;
    } else {
        bytes_ += '\n';
        uint64_t n = value.size();
        for (int i = 0; i < 8; ++i, n >>= 8)
            bytes_.push_back(static_cast<char>(n & 0xFF));
        bytes_ += value;
    }
    bytes_ += '\n';
    return true;
}

JournalSender::JournalSender(std::string path) : path_(std::move(path)) {}

JournalSender::~JournalSender()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool JournalSender::Send(const JournalRecord& record)
{
    sockaddr_un addr{};
    if (record.Empty() || path_.size() >= sizeof(addr.sun_path))
        return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    // The lock keeps the records of different threads in the order they reach it, as the
    // datagrams are queued at the journal.
    std::lock_guard<std::mutex> lk(mutex_);
    if (fd_ < 0) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0)
            return false;
    }
    // Not connected: each datagram names the path, so a journal that restarted (a new socket
    // at the same path) takes the next record without a reopen.
    //
    // MSG_DONTWAIT rather than a send timeout: a journal that is behind (its queue full) must
    // not hold up the thread that logs, which may be the one that plays or answers a peer;
    // the record goes to standard error at once instead (EAGAIN), and the journal still gets
    // it through the stream. MSG_NOSIGNAL: never SIGPIPE.
    for (;;) {
        const ssize_t n = ::sendto(fd_, record.Bytes().data(), record.Bytes().size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                   reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
        if (n >= 0)
            return static_cast<size_t>(n) == record.Bytes().size();
        if (errno != EINTR)
            return false;
    }
}
