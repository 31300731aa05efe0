#include "shell/instance/ControlSocket.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "shell/log/Log.h"

namespace {

using Clock = std::chrono::steady_clock;

bool FillAddress(const std::string& path, sockaddr_un& addr)
{
    if (path.empty() || path.size() >= sizeof(addr.sun_path))
        return false;
    addr = sockaddr_un{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

int MillisLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until `fd` is ready for `events`, the deadline passes or `wakeFd` (when not -1)
// becomes readable. True when `fd` is ready.
bool WaitReady(int fd, short events, Clock::time_point deadline, int wakeFd)
{
    for (;;) {
        pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
        const int rc = ::poll(fds, wakeFd >= 0 ? 2 : 1, MillisLeft(deadline));
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0 || (wakeFd >= 0 && (fds[1].revents & POLLIN)))
            return false;
        return (fds[0].revents & (events | POLLHUP | POLLERR)) != 0;
    }
}

}  // namespace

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
        ::listen(listenFd_, 8) != 0) {
        error = "cannot open the control socket " + path + ": " + std::strerror(errno);
        if (listenFd_ >= 0)
            ::close(listenFd_);
        if (wakeFd_ >= 0)
            ::close(wakeFd_);
        listenFd_ = wakeFd_ = -1;
        return false;
    }
    // Everyone may connect; the peer's user is checked on each connection.
    ::chmod(path.c_str(), 0666);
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
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        const int rc = ::poll(fds, 2, -1);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0 || (fds[1].revents & POLLIN))
            return;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            continue;  // the peer went away, or no more descriptors for now
        Serve(fd);
        ::close(fd);
    }
}

void ControlSocket::Serve(int fd)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(kIoTimeoutMs);
    std::string reply;
    ucred peer{};
    socklen_t len = sizeof(peer);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 ||
        (peer.uid != ::geteuid() && peer.uid != 0)) {
        LOG_INFO("ControlSocket::Serve", "control request refused: uid {} pid {}", static_cast<long>(peer.uid),
                 static_cast<long>(peer.pid));
        reply = kDeniedReply;
    } else {
        std::string line;
        bool complete = false;
        char buf[128];
        while (!complete && line.size() <= kMaxLine && WaitReady(fd, POLLIN, deadline, wakeFd_)) {
            const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0) {
                complete = !line.empty();  // a last line without its newline
                break;
            }
            line.append(buf, static_cast<size_t>(n));
            const auto end = line.find('\n');
            if (end != std::string::npos) {
                line.resize(end);
                complete = true;
            }
        }
        if (line.size() > kMaxLine)
            reply = kUnknownReply;  // longer than any request
        else if (complete)
            reply = Dispatch(line);
        else
            return;  // silent, too slow, or the socket is stopping: no reply
    }
    reply.push_back('\n');
    size_t sent = 0;
    while (sent < reply.size() && WaitReady(fd, POLLOUT, deadline, wakeFd_)) {
        const ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return;
        sent += static_cast<size_t>(n);
    }
    // Closing with unread input (a refused peer's request, a second line) would reset the
    // connection and could discard the reply before the peer reads it: let the peer close
    // first, reading and dropping what it still sends, within the time limit.
    ::shutdown(fd, SHUT_WR);
    char scrap[256];
    while (WaitReady(fd, POLLIN, deadline, wakeFd_)) {
        const ssize_t n = ::recv(fd, scrap, sizeof(scrap), 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            break;
    }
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

bool ControlSocket::Request(const std::string& path, const std::string& request, std::string& reply,
                            std::string& error)
{
    reply.clear();
    sockaddr_un addr{};
    if (!FillAddress(path, addr)) {
        error = "control socket path too long: " + path;
        return false;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    timeval tv{0, 0};
    tv.tv_sec = kIoTimeoutMs / 1000 + 3;  // the running copy may be serving a slow peer first
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    const std::string line = request + "\n";
    size_t sent = 0;
    while (ok && sent < line.size()) {
        const ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            sent += static_cast<size_t>(n);
    }
    // One reply line; the socket closes after it, so reading in blocks takes nothing more.
    bool complete = false;
    char buf[4096];
    while (ok && !complete && reply.size() <= kMaxReply) {
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        const char* end = static_cast<const char*>(std::memchr(buf, '\n', static_cast<size_t>(n)));
        reply.append(buf, end != nullptr ? static_cast<size_t>(end - buf) : static_cast<size_t>(n));
        complete = end != nullptr;
    }
    if (!ok) {
        error = std::strerror(errno);
    } else if (reply.size() > kMaxReply) {
        error = "reply too long";
        complete = false;
        reply.clear();
    } else if (!complete) {
        error = "no reply";
    }
    ::close(fd);
    return ok && complete;
}
