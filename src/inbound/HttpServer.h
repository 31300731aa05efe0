#pragma once
// The HTTP push server (port 7707): built like the TCP message server; request bodies go
// to SocketMsgHandler through CHttpServerListenerImpl.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "inbound/CHttpServerListenerImpl.h"

class IFrontEnd;

class HttpServer {
public:
    HttpServer();
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Where start failures are reported; set before Start.
    void SetOwner(IFrontEnd* owner) { owner_ = owner; }
    // Starts the server thread on the port (0: any free port, see ListeningPort).
    void Start(uint16_t port);
    // Stops and joins the server thread; no callback runs afterwards.
    void Stop();

    // Observability for tests and benchmarks.
    uint16_t ListeningPort() const { return listeningPort_.load(); }
    uint64_t HandledCount() const { return listener_.Handled(); }

private:
    void _ServerThread(uint16_t port);

    bool stop_ = false;
    std::condition_variable wake_;
    std::mutex lock_;
    std::thread worker_;
    IFrontEnd* owner_ = nullptr;
    CHttpServerListenerImpl listener_;
    std::atomic<uint16_t> listeningPort_{0};
};
