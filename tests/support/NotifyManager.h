#pragma once
// The service manager's end of NOTIFY_SOCKET for tests: a bound datagram socket that keeps
// every message the program sent, in order. One test thread uses it.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "TestSupport.h"

namespace vztest {

class NotifyManager {
public:
    explicit NotifyManager(const std::string& path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    }
    ~NotifyManager() { ::close(fd_); }
    NotifyManager(const NotifyManager&) = delete;
    NotifyManager& operator=(const NotifyManager&) = delete;

    // The number of messages so far that hold `field`.
    size_t Count(const std::string& field)
    {
        Drain();
        size_t n = 0;
        for (const auto& m : messages)
            n += m.find(field) != std::string::npos ? 1 : 0;
        return n;
    }
    // Waits up to `timeout` until `count` messages hold `field`.
    bool WaitCount(const std::string& field, size_t count, std::chrono::milliseconds timeout)
    {
        return vztest::WaitFor([&] { return Count(field) >= count; }, timeout);
    }
    bool WaitFor(const std::string& field, std::chrono::milliseconds timeout) { return WaitCount(field, 1, timeout); }
    // Every message so far, separated by '|', for a failure's text.
    std::string All() const
    {
        std::string all;
        for (const auto& m : messages)
            all += m + "|";
        return all;
    }

    std::vector<std::string> messages;

private:
    void Drain()
    {
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(fd_, buf, sizeof(buf), MSG_DONTWAIT)) > 0)
            messages.emplace_back(buf, static_cast<size_t>(n));
    }
    int fd_ = -1;
};

}  // namespace vztest
