#pragma once
// The TCP message server (port 7706): a thread of its own starts the network component
// and waits until the program ends; the component's threads hand every message to
// SocketMsgHandler through CListenerImpl.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "inbound/CListenerImpl.h"

class IFrontEnd;

class SocketServer {
public:
    SocketServer();
    ~SocketServer();
    SocketServer(const SocketServer&) = delete;
    SocketServer& operator=(const SocketServer&) = delete;

    // Where start failures are reported; set before Start.
    void SetOwner(IFrontEnd* owner) { owner_ = owner; }
    // Starts the server thread on the port (0: any free port, see ListeningPort).
    void Start(uint16_t port);
    // Stops and joins the server thread; no callback runs afterwards.
    void Stop();

    // Observability for tests and benchmarks.
    // The port listened on; 0 while not (yet) listening or after a failed start.
    uint16_t ListeningPort() const { return listeningPort_.load(); }
    // Messages handed to the handler since construction.
    uint64_t HandledCount() const { return listener_.Handled(); }

private:
    void _ServerThread(uint16_t port);

    bool stop_ = false;
    std::condition_variable wake_;
    std::mutex lock_;
    std::thread worker_;
    IFrontEnd* owner_ = nullptr;
    CListenerImpl listener_;
    std::atomic<uint16_t> listeningPort_{0};
};
