/*
 * Runs the TCP server on its own worker thread, with the server object local to that thread. Start
 * and Stop talk to it through stop_, guarded by lock_, and the wake_ condition.
 */
#include "inbound/SocketServer.h"

#include "inbound/ServerStartError.h"
#include "inbound/TcpNetServer.h"
#include "shell/FuncTime.h"

SocketServer::SocketServer() = default;

SocketServer::~SocketServer()
{
    // Joins the worker before the members it uses are destroyed; destroying a joinable std::thread
    // would end the program.
    Stop();
    owner_ = nullptr;
}

void SocketServer::Start(uint16_t port)
{
    if (worker_.joinable())
        return;
    {
        std::lock_guard<std::mutex> lk(lock_);
        stop_ = false;
    }
    worker_ = std::thread(&SocketServer::_ServerThread, this, port);
}

void SocketServer::Stop()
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

void SocketServer::_ServerThread(uint16_t port)
{
    FuncTime ft("[SocketServer::_ServerThread]");
    TcpNetServer server(listener_);
    if (server.Start("0.0.0.0", port)) {
        listeningPort_.store(server.GetPort());
        {
            std::unique_lock<std::mutex> lk(lock_);
            // The predicate also catches a Stop that came before this wait began, whose
            // notification would otherwise be lost, and ignores spurious wakeups.
            wake_.wait(lk, [this] { return stop_; });
        }
        server.Stop();
        listeningPort_.store(0);
        return;
    }
    // No retry: the program runs on without TCP input until it is restarted.
    ReportServerStartError(owner_, "SocketServer::_ServerThread", server.GetLastError(), server.GetLastErrorDesc(),
                           port);
}
