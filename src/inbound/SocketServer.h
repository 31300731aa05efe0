#pragma once
#include <cstdint>

class IFrontEnd;

class SocketServer {
public:
    SocketServer();
    ~SocketServer();
    SocketServer(const SocketServer&) = delete;
    SocketServer& operator=(const SocketServer&) = delete;

    // Where start failures are reported; set before Start.
    void SetOwner(IFrontEnd* owner) { owner_ = owner; }
    // Starts the server thread on the port.
    void Start(uint16_t port);
    // Stops and joins the server thread; no callback runs afterwards.
    void Stop();

private:
    IFrontEnd* owner_ = nullptr;
};
