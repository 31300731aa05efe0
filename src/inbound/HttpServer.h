#pragma once
#include <cstdint>

class IFrontEnd;

class HttpServer {
public:
    HttpServer();
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Where start failures are reported; set before Start.
    void SetOwner(IFrontEnd* owner) { owner_ = owner; }
    // Starts the server thread on the port.
    void Start(uint16_t port);
    // Stops and joins the server thread; no callback runs afterwards.
    void Stop();

private:
    IFrontEnd* owner_ = nullptr;
};
