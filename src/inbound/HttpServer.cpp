/*
 * Runs the HTTP server on a worker thread that owns the HttpNetServer for its whole life. Start
 * launches the thread, which listens, publishes the bound port and sleeps until Stop sets stop_,
 * wakes it and joins it.
 */
#include "inbound/HttpServer.h"

#include "inbound/ServerStartError.h"
#include "inbound/HttpNetServer.h"
#include "shell/FuncTime.h"

HttpServer::HttpServer() = default;

HttpServer::~HttpServer()
{
    Stop();
    owner_ = nullptr;
}

void HttpServer::Start(uint16_t port)
{
    if (worker_.joinable())
        return;
    {
        std::lock_guard<std::mutex> lk(lock_);
        stop_ = false;
    }
    worker_ = std::thread(&HttpServer::_ServerThread, this, port);
}

void HttpServer::Stop()
{
    // A worker whose listen failed has ended but is still joinable, so Start does nothing until
    // Stop has joined it.
    if (!worker_.joinable())
        return;
    {
        std::lock_guard<std::mutex> lk(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    worker_.join();
}

void HttpServer::_ServerThread(uint16_t port)
{
    FuncTime ft("[HttpServer::_ServerThread]");
    HttpNetServer server(listener_);
    if (server.Start("0.0.0.0", port)) {
        listeningPort_.store(server.GetPort());
        {
            std::unique_lock<std::mutex> lk(lock_);
            wake_.wait(lk, [this] { return stop_; });
        }
        // No callback runs once this returns, so the listener is idle before the port reads 0.
        server.Stop();
        listeningPort_.store(0);
        return;
    }
    // No retry: the program runs on without the HTTP interface until it is restarted.
    ReportServerStartError(owner_, "HttpServer::_ServerThread", server.GetLastError(), server.GetLastErrorDesc(),
                           port);
}
