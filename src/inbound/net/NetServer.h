#pragma once
// A network server component: a NetCore (pool of threads, listening socket, accept loop)
// that turns every accepted connection into a SessionT serving the listener. The TCP
// message component and the HTTP component are the two instances (TcpNetServer,
// HttpNetServer below); what they do with a connection is their session's (TcpSession,
// HttpSession).
//
// Every connection is held to the limits of NetLimits (connections per address and per port,
// bytes held for unfinished messages, the time a message may take, TCP keep-alive): see
// NetCore, TcpSession and HttpSession.
//
// Threads: the listener's callbacks run on the pool's threads, those of one connection
// never at the same time (see NetCore). Start and Stop are called from one thread, the
// owner's. Lifetime: the listener outlives the server; the destructor stops it.
//
// Asio stays out of this header: the members are built in NetServer.cpp for the two
// instances only.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "inbound/net/NetLimits.h"

class NetCore;
struct NetCounters;

template <class ListenerT, class SessionT>
class NetServer {
public:
    // `threads`: size of the pool that runs the callbacks; 0: as the session's kind and the
    // machine suggest (NetCore::PoolFor).
    explicit NetServer(ListenerT& listener, size_t threads = 0);
    ~NetServer();
    NetServer(const NetServer&) = delete;
    NetServer& operator=(const NetServer&) = delete;

    // The limits the connections are held to; set before Start (the defaults are the
    // program's; tests set smaller ones).
    void SetLimits(const NetLimits& limits);
    // Where the connections are counted (NetCounters, owned by the caller and outliving the
    // server); set before Start.
    void SetCounters(NetCounters* counters);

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
    ListenerT& listener_;
    std::unique_ptr<NetCore> core_;
};

class ITcpServerListener;
class TcpSession;
class IHttpServerListener;
class HttpSession;

// Our TCP server component: cuts each connection's byte stream into messages and hands
// them to the listener; nothing is ever written back (TcpSession).
using TcpNetServer = NetServer<ITcpServerListener, TcpSession>;
// Our HTTP/1.x server component: hands each request's whole body to the listener and
// sends the status line it chooses (HttpSession).
using HttpNetServer = NetServer<IHttpServerListener, HttpSession>;

extern template class NetServer<ITcpServerListener, TcpSession>;
extern template class NetServer<IHttpServerListener, HttpSession>;
