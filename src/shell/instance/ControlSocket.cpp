#include "shell/instance/ControlSocket.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "shell/instance/PeerTrust.h"
#include "shell/log/Log.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kAcceptsPerRound = 64;  // then the connections get their turn again
constexpr auto kRefusedLogInterval = std::chrono::seconds(10);

bool FillAddress(const std::string& path, sockaddr_un& addr)
{
    if (path.empty() || path.size() >= sizeof(addr.sun_path))
        return false;
    addr = sockaddr_un{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Milliseconds until `deadline`, rounded up (a poll that ends early would only spin).
int MillisLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>((left + 999) / 1000) : 0;
}

std::string FolderOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// One accepted peer of the running copy's own user (or root), from its request line to the
// close.
struct ControlSocket::Connection {
    enum class Phase {
        Reading,   // the request line
        Writing,   // the reply line
        Draining,  // after the reply: what the peer still sends, until it closes
    };
    int fd = -1;
    Clock::time_point deadline;
    Phase phase = Phase::Reading;
    std::string in;
    std::string out;
    size_t sent = 0;
};

std::string ControlSocket::PathFor(const std::string& lockDir, const std::string& id)
{
    std::string dir = lockDir;
    if (!dir.empty() && dir.back() != '/')
        dir.push_back('/');
    return dir + id + ".sock";
}

ControlSocket::~ControlSocket() { Stop(); }

void ControlSocket::Handle(const std::string& name, Handler handler)
{
    std::lock_guard<std::mutex> lock(handlersMutex_);
    if (handler)
        handlers_[name] = std::move(handler);
    else
        handlers_.erase(name);
}

bool ControlSocket::Start(const std::string& path, std::string& error)
{
    sockaddr_un addr{};
    if (!FillAddress(path, addr)) {
        error = "control socket path too long: " + path;
        return false;
    }
    // A socket left by a copy that ended without removing it; the lock says none runs now.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error = "cannot open the control socket " + path + ": not a socket";
            return false;
        }
        ::unlink(path.c_str());
    }
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (listenFd_ < 0 || wakeFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listenFd_, 64) != 0) {
        error = "cannot open the control socket " + path + ": " + std::strerror(errno);
        if (listenFd_ >= 0)
            ::close(listenFd_);
        if (wakeFd_ >= 0)
            ::close(wakeFd_);
        listenFd_ = wakeFd_ = -1;
        return false;
    }
    // Everyone may connect; the peer's user is checked on each connection. Not through a
    // symbolic link that another user might have put in the socket's place meanwhile.
    ::fchmodat(AT_FDCWD, path.c_str(), 0666, AT_SYMLINK_NOFOLLOW);
    path_ = path;
    thread_ = std::thread(&ControlSocket::Run, this);
    return true;
}

void ControlSocket::Stop()
{
    if (thread_.joinable()) {
        const uint64_t one = 1;
        (void)!::write(wakeFd_, &one, sizeof(one));
        thread_.join();
    }
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        ::unlink(path_.c_str());
        listenFd_ = -1;
    }
    if (wakeFd_ >= 0) {
        ::close(wakeFd_);
        wakeFd_ = -1;
    }
}

void ControlSocket::Run()
{
    std::vector<Connection> connections;
    std::vector<pollfd> fds;
    for (;;) {
        fds.clear();
        fds.push_back({listenFd_, POLLIN, 0});
        fds.push_back({wakeFd_, POLLIN, 0});
        Clock::time_point next = Clock::time_point::max();
        for (const Connection& c : connections) {
            fds.push_back({c.fd, static_cast<short>(c.phase == Connection::Phase::Writing ? POLLOUT : POLLIN), 0});
            next = std::min(next, c.deadline);
        }
        const int rc = ::poll(fds.data(), fds.size(), connections.empty() ? -1 : MillisLeft(next));
        if (rc < 0 && errno != EINTR)
            break;
        if (rc > 0 && (fds[1].revents & POLLIN))
            break;
        // Each connection as far as its socket allows; one whose time ran out is closed
        // (silent, too slow: no reply).
        const auto now = Clock::now();
        std::vector<Connection> kept;
        kept.reserve(connections.size());
        for (size_t i = 0; i < connections.size(); ++i) {
            Connection& c = connections[i];
            bool keep = true;
            if (rc > 0 && fds[i + 2].revents != 0)
                keep = Serve(c);
            if (keep && now >= c.deadline)
                keep = false;
            if (keep)
                kept.push_back(std::move(c));
            else
                ::close(c.fd);
        }
        connections.swap(kept);
        if (rc > 0 && (fds[0].revents & POLLIN))
            Accept(connections);
    }
    for (const Connection& c : connections)
        ::close(c.fd);
}

void ControlSocket::Accept(std::vector<Connection>& connections)
{
    for (int n = 0; n < kAcceptsPerRound; ++n) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EMFILE || errno == ENFILE)  // no descriptor for now: not a busy loop
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return;  // none left
        }
        ucred peer{};
        socklen_t len = sizeof(peer);
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 ||
            (peer.uid != ::geteuid() && peer.uid != 0)) {
            // One short line that fits the socket's buffer, and the connection is gone: a
            // refused peer holds nothing here.
            RefusedLine(peer.uid, peer.pid);
            const std::string line = std::string(kDeniedReply) + "\n";
            (void)!::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            ::close(fd);
            continue;
        }
        if (connections.size() >= kMaxConnections) {
            // Room for the newest: the oldest has had the most time.
            ::close(connections.front().fd);
            connections.erase(connections.begin());
        }
        Connection c;
        c.fd = fd;
        c.deadline = Clock::now() + std::chrono::milliseconds(kIoTimeoutMs);
        if (Serve(c))
            connections.push_back(std::move(c));
        else
            ::close(fd);
    }
}

bool ControlSocket::Serve(Connection& c)
{
    char buf[512];
    if (c.phase == Connection::Phase::Reading) {
        bool complete = false;
        while (!complete && c.in.size() <= kMaxLine) {
            const ssize_t n = ::recv(c.fd, buf, sizeof(buf), 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return true;  // more to come
            if (n <= 0) {
                if (c.in.empty())
                    return false;
                complete = true;  // a last line without its newline
                break;
            }
            c.in.append(buf, static_cast<size_t>(n));
            const auto end = c.in.find('\n');
            if (end != std::string::npos) {
                c.in.resize(end);
                complete = true;
            }
        }
        // A line longer than any request is answered without being read to its end.
        c.out = (c.in.size() > kMaxLine ? std::string(kUnknownReply) : Dispatch(c.in)) + "\n";
        c.phase = Connection::Phase::Writing;
    }
    if (c.phase == Connection::Phase::Writing) {
        while (c.sent < c.out.size()) {
            const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return true;
            if (n <= 0)
                return false;
            c.sent += static_cast<size_t>(n);
        }
        // Closing with unread input (a second line) would reset the connection and could
        // discard the reply before the peer reads it: let the peer close first, reading and
        // dropping what it still sends, within the time limit.
        ::shutdown(c.fd, SHUT_WR);
        c.phase = Connection::Phase::Draining;
    }
    for (;;) {
        const ssize_t n = ::recv(c.fd, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        if (n <= 0)
            return false;
    }
}

void ControlSocket::RefusedLine(uid_t uid, pid_t pid)
{
    // A peer that connects again and again fills no log.
    const auto now = Clock::now();
    if (refusedLogged_ != Clock::time_point{} && now - refusedLogged_ < kRefusedLogInterval) {
        ++refusedUnlogged_;
        return;
    }
    if (refusedUnlogged_ > 0)
        LOG_INFO("ControlSocket::Serve", "control request refused: uid {} pid {} ({} more refused since the last line)",
                 static_cast<long>(uid), static_cast<long>(pid), refusedUnlogged_);
    else
        LOG_INFO("ControlSocket::Serve", "control request refused: uid {} pid {}", static_cast<long>(uid),
                 static_cast<long>(pid));
    refusedLogged_ = now;
    refusedUnlogged_ = 0;
}

std::string ControlSocket::Dispatch(const std::string& line)
{
    std::string text = line;
    if (!text.empty() && text.back() == '\r')
        text.pop_back();
    const auto space = text.find(' ');
    const std::string name = text.substr(0, space);
    const std::string args = space == std::string::npos ? std::string() : text.substr(space + 1);
    std::string reply;
    {
        std::lock_guard<std::mutex> lock(handlersMutex_);
        const auto it = handlers_.find(name);
        if (it == handlers_.end())
            return kUnknownReply;
        reply = it->second(args);
    }
    // One reply line.
    for (char& c : reply)
        if (c == '\n' || c == '\r')
            c = ' ';
    return reply;
}

ControlSocket::Outcome ControlSocket::Ask(const std::string& path, const std::string& request, std::string& reply,
                                          std::string& error)
{
    reply.clear();
    sockaddr_un addr{};
    if (!FillAddress(path, addr)) {
        error = "control socket path too long: " + path;
        return Outcome::NoAnswer;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::strerror(errno);
        return Outcome::NoAnswer;
    }
    timeval tv{0, 0};
    tv.tv_sec = kIoTimeoutMs / 1000 + 3;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        const int err = errno;
        error = std::strerror(err);
        ::close(fd);
        return err == EACCES ? Outcome::NoAccess : Outcome::NoAnswer;
    }
    // Who listens there: a socket that another user put in the terminal's place is not asked.
    ProcessIdentity server;
    const PeerTrust trust = PeerTrust::ForFolder(FolderOf(path));
    if (!PeerTrust::FromSocket(fd, server) || !trust.Trusts(server)) {
        error = "the control socket " + path + " is served by " + server.Describe() +
                ", not by a terminal of this machine (those run as " + trust.Whom() + ")";
        ::close(fd);
        return Outcome::Untrusted;
    }
    const std::string line = request + "\n";
    size_t sent = 0;
    int sendErr = 0;
    while (sent < line.size()) {
        const ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            sendErr = n < 0 ? errno : EPIPE;
            break;
        }
        sent += static_cast<size_t>(n);
    }
    // One reply line; the socket closes after it, so reading in blocks takes nothing more.
    // Read also when the send failed: a refused request's "denied" may be waiting.
    bool complete = false;
    int readErr = 0;
    char buf[4096];
    while (!complete && reply.size() <= kMaxReply) {
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            readErr = n < 0 ? errno : 0;
            break;
        }
        const char* end = static_cast<const char*>(std::memchr(buf, '\n', static_cast<size_t>(n)));
        reply.append(buf, end != nullptr ? static_cast<size_t>(end - buf) : static_cast<size_t>(n));
        complete = end != nullptr;
    }
    ::close(fd);
    if (reply.size() > kMaxReply) {
        error = "reply too long";
        reply.clear();
        return Outcome::NoAnswer;
    }
    if (!complete) {
        error = sendErr != 0 ? std::strerror(sendErr) : readErr != 0 && readErr != EAGAIN ? std::strerror(readErr)
                                                                                          : "no reply";
        reply.clear();
        return Outcome::NoAnswer;
    }
    return Outcome::Answered;
}

bool ControlSocket::Request(const std::string& path, const std::string& request, std::string& reply,
                            std::string& error)
{
    return Ask(path, request, reply, error) == Outcome::Answered;
}
