#pragma once
// Our HTTP/1.x server component (Boost.Beast parsing): accepts connections on an IPv4
// address and port, collects each request's whole body (Content-Length or chunked, up to
// kMaxBody), hands it to the listener once, and sends the status line the listener
// chooses with an empty body, keeping the connection open when the request asks for it.
// A request that cannot be parsed, whose body is over the limit or that the listener
// rejects gets no reply: the connection is closed after a bounded drain of its unread
// input, so the peer sees a clean close rather than a reset.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class IHttpServerListener;

class HttpNetServer {
public:
    static constexpr size_t kMaxBody = 64 * 1024;
    static constexpr size_t kMaxHeader = 8 * 1024;

    explicit HttpNetServer(IHttpServerListener& listener, size_t threads = 2);
    ~HttpNetServer();
    HttpNetServer(const HttpNetServer&) = delete;
    HttpNetServer& operator=(const HttpNetServer&) = delete;

    bool Start(const std::string& address, uint16_t port);
    // Synchronous: every connection is closed and no callback runs once it returns.
    void Stop();

    int GetLastError() const;
    std::string GetLastErrorDesc() const;
    uint16_t GetPort() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
