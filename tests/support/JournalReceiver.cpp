/*
 * Plays the receiving end of the system journal for tests. JournalReceiver binds a Unix datagram
 * socket and gathers records, either on a background thread that fills a mutex-guarded list or on
 * demand through Take. Entries and WaitFor work on copies of that list and split each record with
 * ParseJournalDatagram. UnderJournal gives the command prefix that runs a program with a chosen
 * folder mounted as its journal folder, so that a receiver bound there gets its records.
 */
#include "JournalReceiver.h"

#include "TestSupport.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vztest {

namespace {

std::vector<std::string> UnderJournalCommand(const std::string& journalDir)
{
    // The shell takes journalDir as $0 and the arguments appended by the caller as "$@". The
    // mounts live in a private namespace and hide the real journal; an empty journalDir skips the
    // bind, leaving no journal at all. JOURNAL_STREAM becomes the device and inode of stderr, and
    // exec lets the program replace the shell, so its exit status is what the caller sees.
    return {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
            "if [ -d /run/systemd ]; then mount -t tmpfs vzjournal /run/systemd; else mount -t tmpfs vzjournal /run; "
            "fi && if [ -n \"$0\" ]; then mkdir -p /run/systemd/journal && mount --bind \"$0\" /run/systemd/journal; "
            "fi && JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) && export JOURNAL_STREAM && exec \"$@\"",
            journalDir};
}

}  // namespace

std::vector<std::string> UnderJournal(const std::string& journalDir)
{
    // Probed once and remembered. Being root is not enough, as a container may still refuse the
    // mounts, so the full command is tried with /bin/true.
    static const bool possible = [] {
        if (::geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0)
            return false;
        TempDir probeDir;
        std::vector<std::string> argv = UnderJournalCommand(probeDir.path());
        argv.push_back("/bin/true");
        Child probe(argv);
        return probe.Wait(std::chrono::seconds(10)) == 0;
    }();
    // An empty vector tells the caller that this machine cannot do it.
    if (!possible)
        return {};
    return UnderJournalCommand(journalDir);
}

// Returns the first field of that name. A missing field and an empty value both give "", which
// Count tells apart.
std::string JournalEntry::Get(const std::string& name) const
{
    for (const auto& f : fields)
        if (f.first == name)
            return f.second;
    return "";
}

size_t JournalEntry::Count(const std::string& name) const
{
    size_t n = 0;
    for (const auto& f : fields)
        n += f.first == name;
    return n;
}

bool ParseJournalDatagram(const std::string& bytes, JournalEntry& entry)
{
    entry.fields.clear();
    size_t pos = 0;
    while (pos < bytes.size()) {
        // Whichever comes first decides the form: '=' starts a value that runs to the end of the
        // line, a newline announces a length-prefixed value that may itself contain newlines. An
        // empty name is refused.
        const size_t end = bytes.find_first_of("=\n", pos);
        if (end == std::string::npos || end == pos)
            return false;
        const std::string name = bytes.substr(pos, end - pos);
        if (bytes[end] == '=') {
            const size_t nl = bytes.find('\n', end + 1);
            if (nl == std::string::npos)
                return false;
            entry.fields.emplace_back(name, bytes.substr(end + 1, nl - end - 1));
            pos = nl + 1;
            continue;
        }
        if (bytes.size() - (end + 1) < 8)
            return false;
        // The length is little-endian, so the loop starts at the highest byte: 2 followed by seven
        // zero bytes gives 2.
        uint64_t n = 0;
        for (int i = 7; i >= 0; --i)
            n = (n << 8) | static_cast<unsigned char>(bytes[end + 1 + static_cast<size_t>(i)]);
        const size_t value = end + 9;
        // Subtracting instead of adding keeps a huge length from overflowing. For a one-letter
        // name and the value "hi", end is 1, value is 10, the closing newline must be at 12 and
        // the next field starts at 13.
        if (n > bytes.size() - value || bytes.size() - value - n < 1 || bytes[value + n] != '\n')
            return false;
        entry.fields.emplace_back(name, bytes.substr(value, n));
        pos = value + n + 1;
    }
    return true;
}

JournalReceiver::JournalReceiver(std::string path, bool reading) : path_(std::move(path))
{
    sockaddr_un addr{};
    // The path must fit together with its terminating zero, hence >= rather than >.
    if (path_.size() >= sizeof(addr.sun_path))
        return;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return;
    ::unlink(path_.c_str());
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 || ::pipe2(stopPipe_, O_CLOEXEC) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    // A record of the journal may be large; the socket takes what the sender may send.
    const int size = 1 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    // Started last, because the thread uses both the socket and the stop pipe. Without it,
    // datagrams wait in the socket until Take.
    if (reading)
        reader_ = std::thread([this] { Read(); });
}

JournalReceiver::~JournalReceiver() { Close(); }

// Wakes and joins the reader before closing the descriptors it polls. Each one is then set to -1,
// so a second call, such as the destructor's after an explicit Close, does nothing.
void JournalReceiver::Close()
{
    if (reader_.joinable()) {
        const char c = 0;
        (void)!::write(stopPipe_[1], &c, 1);
        reader_.join();
    }
    for (int& fd : stopPipe_)
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
        ::unlink(path_.c_str());
    }
}

void JournalReceiver::Read()
{
    std::string buffer(1 << 20, '\0');
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Checked before the socket, so a stop wins over datagrams still waiting, and those are
        // not recorded.
        if (fds[1].revents != 0)
            return;
        const ssize_t n = ::recv(fd_, &buffer[0], buffer.size(), MSG_DONTWAIT);
        if (n < 0)
            continue;
        std::lock_guard<std::mutex> lk(mutex_);
        datagrams_.emplace_back(buffer.data(), static_cast<size_t>(n));
    }
}

// Empties the socket without blocking and leaves the reader's list alone. It suits a receiver made
// with `reading` false; otherwise it would compete with the thread for each datagram.
std::vector<std::string> JournalReceiver::Take()
{
    std::vector<std::string> out;
    std::string buffer(1 << 20, '\0');
    for (;;) {
        const ssize_t n = ::recv(fd_, &buffer[0], buffer.size(), MSG_DONTWAIT);
        if (n < 0)
            return out;
        out.emplace_back(buffer.data(), static_cast<size_t>(n));
    }
}

std::vector<std::string> JournalReceiver::Datagrams() const
{
    std::lock_guard<std::mutex> lk(mutex_);
    return datagrams_;
}

std::vector<JournalEntry> JournalReceiver::Entries() const
{
    std::vector<JournalEntry> out;
    for (const auto& d : Datagrams()) {
        JournalEntry e;
        // A record that fails to parse is kept whole under kMalformed, replacing any fields read
        // before the failure, so a test can notice it.
        if (!ParseJournalDatagram(d, e))
            e.fields = {{kMalformed, d}};
        out.push_back(std::move(e));
    }
    return out;
}

// Searches everything recorded so far on each round, so earlier matches count too. The deadline is
// tested after the search: even a zero timeout looks once, and on expiry the caller gets fewer
// than `count` entries.
std::vector<JournalEntry> JournalReceiver::WaitFor(const std::function<bool(const JournalEntry&)>& match,
                                                   size_t count, std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::vector<JournalEntry> found;
        for (auto& e : Entries())
            if (match(e))
                found.push_back(std::move(e));
        if (found.size() >= count || std::chrono::steady_clock::now() >= deadline)
            return found;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace vztest
