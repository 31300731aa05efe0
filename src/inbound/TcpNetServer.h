#pragma once
// Our TCP server component: accepts connections on an IPv4 address and port, cuts each
// connection's byte stream into messages (MessageFramer) and hands them to the listener.
// Nothing is ever written back. An incomplete message that stays silent for
// MessageFramer::kSilenceLimit is handed over as it is (a timer per connection, on the
// connection's thread); the connection stays open.

#include <cstdint>
#include <memory>
#include <string>

class ITcpServerListener;

class TcpNetServer {
public:
    // `threads`: size of the pool that runs the callbacks (at least 2).
    explicit TcpNetServer(ITcpServerListener& listener, size_t threads = 2);
    ~TcpNetServer();
    TcpNetServer(const TcpNetServer&) = delete;
    TcpNetServer& operator=(const TcpNetServer&) = delete;

    // False when the address cannot be bound or listened on; see GetLastError.
    bool Start(const std::string& address, uint16_t port);
    // Synchronous: every connection is closed and no callback runs once it returns.
    void Stop();

    // errno of the failed start (98 = address in use) and its text.
    int GetLastError() const;
    std::string GetLastErrorDesc() const;
    // The port listened on (the chosen one when started with port 0); 0 when stopped.
    uint16_t GetPort() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
