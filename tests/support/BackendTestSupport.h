#pragma once
// Shared by the backend and configuration-pull tests: a small threaded HTTP server on
// 127.0.0.1 whose answers a test scripts per request, a capture of the main log, and the
// NIST SP 800-38A key pair used as the installation key.

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "backend/AesCipher.h"
#include "backend/MessageKey.h"
#include "shell/text/JsonUtil.h"
#include "shell/log/Log.h"
#include "LogCapture.h"

namespace bktest {

inline std::string Unhex(const std::string& hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Key 2b7e1516 28aed2a6 abf71588 09cf4f3c, IV 00010203 ... 0e0f.
inline MessageKey NistKey()
{
    MessageKey k;
    k.key = Unhex("2b7e151628aed2a6abf7158809cf4f3c");
    k.iv = Unhex("000102030405060708090a0b0c0d0e0f");
    k.valid = true;
    return k;
}

inline std::string Encipher(const MessageKey& k, const std::string& plain)
{
    return AesEncrypt(16, k.key, k.iv, plain, kAesModeCfb, false);
}
inline std::string Decipher(const MessageKey& k, const std::string& b64)
{
    return AesDecrypt(16, k.key, k.iv, b64, kAesModeCfb, false);
}

using LogCapture = vztest::LogCapture;

// One request as the server read it.
struct SeenRequest {
    std::string raw;   // head and body, as received
    std::string head;  // up to the blank line
    std::string body;
    std::chrono::steady_clock::time_point at;
};

class Peer;

// What to do with one request (or connection).
struct Answer {
    std::string raw;             // bytes to send (status line, headers, body)
    int delayMs = 0;             // wait before sending
    bool stall = false;          // after sending `raw`, keep the connection open and silent
    bool closeAtOnce = false;    // close without an answer
    bool reset = false;          // after sending `raw`, reset the connection (RST, no clean close)
    // After `raw`, runs on the connection's thread and writes what it likes, when it likes (a
    // reply dripped a byte at a time, an endless stream); the connection closes when it
    // returns. It must return once Peer::Send or Peer::Wait says false.
    std::function<void(Peer&)> script;
};

// The connection as a scripted answer sees it.
class Peer {
public:
    Peer(int fd, std::function<bool(int ms)> wait) : fd_(fd), wait_(std::move(wait)) {}

    // Sends all of `data`; false once the client has gone or the server stops.
    bool Send(const std::string& data)
    {
        size_t done = 0;
        while (done < data.size()) {
            if (!wait_(0))
                return false;
            pollfd p {fd_, POLLOUT, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            if ((p.revents & (POLLERR | POLLHUP)) != 0)
                return false;
            const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
            sent_ += static_cast<size_t>(n);
        }
        return true;
    }
    // Waits `ms`; false when the server stops.
    bool Wait(int ms) { return wait_(ms); }
    // Bytes sent by Send so far.
    size_t Sent() const { return sent_; }

private:
    int fd_;
    std::function<bool(int ms)> wait_;
    size_t sent_ = 0;
};

inline std::string HttpReply(int status, const std::string& reason, const std::string& body,
                             const std::string& extraHeaders = "")
{
    return "HTTP/1.0 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + extraHeaders + "\r\n" + body;
}

// A threaded HTTP/1.x server on 127.0.0.1 with an ephemeral port. Every connection gets its
// own thread; all are joined by the destructor (stalled and scripted ones are released
// first). With
// `readRequests` false it reads nothing and never answers (the sender's buffers fill up).
class TestHttpServer {
public:
    using Handler = std::function<Answer(const SeenRequest&, int index)>;

    explicit TestHttpServer(Handler handler, bool readRequests = true)
        : handler_(std::move(handler)), readRequests_(readRequests)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        ::listen(fd_, 16);
        socklen_t len = sizeof(addr);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { AcceptLoop(); });
    }

    ~TestHttpServer()
    {
        {
            std::lock_guard<std::mutex> lk(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        acceptor_.join();
        for (auto& t : sessions_)
            t.join();
        ::close(fd_);
    }
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    uint16_t port() const { return port_; }
    int Connections() const { return connections_.load(); }
    std::vector<SeenRequest> Requests() const
    {
        std::lock_guard<std::mutex> lk(mutex_);
        return requests_;
    }

private:
    void AcceptLoop()
    {
        int index = 0;
        for (;;) {
            {
                std::lock_guard<std::mutex> lk(mutex_);
                if (stop_)
                    return;
            }
            pollfd p {fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            ++connections_;
            const int i = index++;
            sessions_.emplace_back([this, c, i] { Session(c, i); });
        }
    }

    bool Stopped()
    {
        std::lock_guard<std::mutex> lk(mutex_);
        return stop_;
    }

    // Reads with a short poll so that a stop is noticed.
    bool ReadSome(int c, std::string& data)
    {
        for (;;) {
            if (Stopped())
                return false;
            pollfd p {c, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            char buf[8192];
            const ssize_t n = ::recv(c, buf, sizeof(buf), 0);
            if (n <= 0)
                return false;
            data.append(buf, static_cast<size_t>(n));
            return true;
        }
    }

    void Session(int c, int index)
    {
        SeenRequest req;
        Answer ans;
        if (!readRequests_) {
            ans.stall = true;
        } else {
            std::string data;
            size_t headEnd = std::string::npos;
            while (headEnd == std::string::npos && ReadSome(c, data))
                headEnd = data.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                req.head = data.substr(0, headEnd);
                size_t length = 0;
                const size_t cl = req.head.find("Content-Length: ");
                if (cl != std::string::npos)
                    length = std::stoul(req.head.substr(cl + 16));
                while (data.size() < headEnd + 4 + length && ReadSome(c, data)) {
                }
                req.body = data.substr(headEnd + 4);
                req.raw = data;
                req.at = std::chrono::steady_clock::now();
                {
                    std::lock_guard<std::mutex> lk(mutex_);
                    requests_.push_back(req);
                }
            }
            ans = handler_(req, index);
        }
        if (ans.delayMs > 0) {
            std::unique_lock<std::mutex> lk(mutex_);
            cv_.wait_for(lk, std::chrono::milliseconds(ans.delayMs), [this] { return stop_; });
        }
        if (!ans.closeAtOnce && !ans.raw.empty())
            ::send(c, ans.raw.data(), ans.raw.size(), MSG_NOSIGNAL);
        if (!ans.closeAtOnce && ans.script) {
            Peer peer(c, [this](int ms) {
                std::unique_lock<std::mutex> lk(mutex_);
                return !cv_.wait_for(lk, std::chrono::milliseconds(ms), [this] { return stop_; });
            });
            ans.script(peer);
        }
        if (ans.stall) {
            std::unique_lock<std::mutex> lk(mutex_);
            cv_.wait(lk, [this] { return stop_; });
        }
        if (ans.reset) {
            // A moment for what was sent to arrive before the reset.
            std::unique_lock<std::mutex> lk(mutex_);
            cv_.wait_for(lk, std::chrono::milliseconds(100), [this] { return stop_; });
            lk.unlock();
            const linger abortive {1, 0};
            ::setsockopt(c, SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive));
            ::close(c);
            return;
        }
        ::shutdown(c, SHUT_WR);
        // Drain (bounded, briefly) so that the close does not reset the connection.
        std::string rest;
        for (int i = 0; i < 5; ++i) {
            pollfd p {c, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0)
                break;
            char buf[8192];
            if (::recv(c, buf, sizeof(buf), 0) <= 0)
                break;
        }
        ::close(c);
    }

    Handler handler_;
    bool readRequests_ = true;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread acceptor_;
    std::vector<std::thread> sessions_;  // touched by the acceptor thread and the destructor
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::vector<SeenRequest> requests_;
    std::atomic<int> connections_{0};
};

}  // namespace bktest
