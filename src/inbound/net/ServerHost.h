#pragma once
// What the TCP message server and the HTTP push server share: a thread of their own that
// starts the network component (a NetServer), waits until the program ends and stops it. A
// start failure goes to the owner (the front end) and the log once; the program runs on
// without this server meanwhile, and the thread tries the port again every kRebindPeriod
// until it listens (a line in the log then) or the program ends.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "inbound/net/NetCounters.h"
#include "inbound/net/NetLimits.h"
#include "inbound/net/ServerStartError.h"
#include "shell/log/FuncTime.h"
#include "shell/log/Log.h"

class IFrontEnd;

template <class NetServerT, class ListenerT>
class ServerHost {
public:
    static constexpr std::chrono::milliseconds kRebindPeriod{30000};

    ServerHost(const ServerHost&) = delete;
    ServerHost& operator=(const ServerHost&) = delete;

    // Where start failures are reported; set before Start.
    void SetOwner(IFrontEnd* owner) { owner_ = owner; }
    // How long a failed start waits before it tries the port again (tests shorten it); set
    // before Start.
    void SetRebindPeriod(std::chrono::milliseconds period) { rebindPeriod_ = period; }
    // The limits the server holds its connections to (NetLimits; tests make them smaller);
    // set before Start.
    void SetLimits(const NetLimits& limits) { limits_ = limits; }

    // Starts the server thread on the port of every address (0: any free port, see
    // ListeningPort).
    void Start(uint16_t port) { Start("0.0.0.0", port); }
    // The same on one IPv4 address.
    void Start(const std::string& address, uint16_t port)
    {
        if (worker_.joinable())
            return;
        {
            std::lock_guard<std::mutex> lk(lock_);
            stop_ = false;
        }
        settled_.store(false);
        worker_ = std::thread(&ServerHost::_ServerThread, this, address, port);
    }

    // Stops and joins the server thread; no callback runs afterwards.
    void Stop()
    {
        if (!worker_.joinable())
            return;
        {
            std::lock_guard<std::mutex> lk(lock_);
            stop_ = true;
        }
        wake_.notify_all();
        worker_.join();
    }

    // Observability for tests and benchmarks.
    // The port listened on; 0 while not (yet) listening or after a failed start.
    uint16_t ListeningPort() const { return listeningPort_.load(); }
    // Whether the last Start has got as far as listening or failing.
    bool StartSettled() const { return settled_.load(); }
    // Messages handed to the handler since construction.
    uint64_t HandledCount() const { return listener_.Handled(); }
    // The server's connections, counted since construction (across restarts).
    const NetCounters& Counters() const { return counters_; }

protected:
    // `className` names the server in its log lines ("SocketServer", "HttpServer"); the
    // listener is built from `listenerArgs`.
    template <class... Args>
    explicit ServerHost(const char* className, Args&&... listenerArgs)
        : threadName_(std::string(className) + "::_ServerThread"), listener_(std::forward<Args>(listenerArgs)...)
    {
    }
    ~ServerHost()
    {
        Stop();
        owner_ = nullptr;
    }

private:
    void _ServerThread(const std::string& address, uint16_t port)
    {
        FuncTime ft("[" + threadName_ + "]");
        NetServerT server(listener_);
        server.SetLimits(limits_);
        server.SetCounters(&counters_);
        for (unsigned attempt = 1;; ++attempt) {
            if (server.Start(address, port)) {
                listeningPort_.store(server.GetPort());
                settled_.store(true);
                if (attempt > 1)
                    LOG_NOTICE(threadName_.c_str(), "[{}] listening on port {} after {} attempts", threadName_,
                               server.GetPort(), attempt);
                {
                    std::unique_lock<std::mutex> lk(lock_);
                    wake_.wait(lk, [this] { return stop_; });
                }
                server.Stop();
                listeningPort_.store(0);
                return;
            }
            // Said once; the program runs on without this server and tries the port again.
            if (attempt == 1)
                ReportServerStartError(owner_, threadName_.c_str(), server.GetLastError(), server.GetLastErrorDesc(),
                                       port);
            settled_.store(true);
            std::unique_lock<std::mutex> lk(lock_);
            if (wake_.wait_for(lk, rebindPeriod_, [this] { return stop_; }))
                return;
        }
    }

    const std::string threadName_;
    bool stop_ = false;
    std::condition_variable wake_;
    std::mutex lock_;
    std::thread worker_;
    IFrontEnd* owner_ = nullptr;
    ListenerT listener_;
    std::atomic<uint16_t> listeningPort_{0};
    std::atomic<bool> settled_{false};
    std::chrono::milliseconds rebindPeriod_ = kRebindPeriod;
    NetLimits limits_;
    NetCounters counters_;
};
