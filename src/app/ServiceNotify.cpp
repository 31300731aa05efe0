/*
 * Tells the service manager about state changes, as newline-separated fields in one datagram per
 * call. The constructor reads the environment once; afterwards the named calls build their text
 * and pass it to Send, which gives up at once when no usable address was kept. They ignore its
 * result, so a failed notification does not disturb the terminal.
 */
#include "app/ServiceNotify.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

ServiceNotify::ServiceNotify()
{
    const char* socket = std::getenv("NOTIFY_SOCKET");
    // The strict comparison leaves room for a terminating zero in sun_path; a longer or relative
    // name leaves address_ empty, which turns notification off.
    if (socket && (socket[0] == '/' || socket[0] == '@') && std::strlen(socket) < sizeof(sockaddr_un::sun_path))
        address_ = socket;
    const char* usec = std::getenv("WATCHDOG_USEC");
    const char* pid = std::getenv("WATCHDOG_PID");
    // WATCHDOG_PID, when set, names the process the watchdog is meant for.
    watchdog_ = usec && std::strtoull(usec, nullptr, 10) > 0 &&
                (!pid || std::strtol(pid, nullptr, 10) == static_cast<long>(::getpid()));
}

bool ServiceNotify::Send(const std::string& text) const
{
    if (address_.empty())
        return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, address_.data(), address_.size());
    // An abstract name is marked by a leading zero byte, so the '@' is replaced in this copy
    // alone.
    if (addr.sun_path[0] == '@')
        addr.sun_path[0] = '\0';
    // Counts just the name's bytes: in an abstract name trailing zero bytes would be significant
    // and make it a different address.
    const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const ssize_t sent =
        ::sendto(fd, text.data(), text.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), len);
    ::close(fd);
    return sent == static_cast<ssize_t>(text.size());
}

namespace {
// A status text is one line: the protocol separates its fields by newlines.
std::string OneLine(std::string text)
{
    for (char& c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    return text;
}
}  // namespace

void ServiceNotify::Ready(const std::string& status) const { Send("READY=1\nSTATUS=" + OneLine(status)); }

void ServiceNotify::Status(const std::string& status) const { Send("STATUS=" + OneLine(status)); }

void ServiceNotify::Watchdog() const
{
    if (watchdog_)
        Send("WATCHDOG=1");
}

void ServiceNotify::Reloading() const
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // 12 s and 345678900 ns give 12000000 + 345678 = 12345678.
    const unsigned long long usec =
        static_cast<unsigned long long>(now.tv_sec) * 1000000ULL + static_cast<unsigned long long>(now.tv_nsec) / 1000ULL;
    Send("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec));
}

void ServiceNotify::Stopping() const { Send("STOPPING=1\nSTATUS=stopping"); }
