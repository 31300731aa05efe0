#pragma once
// The engine shared by the two network servers (NetServer): a small pool of threads, each
// running an io_context of its own, and the listening socket with its accept loop. Every
// connection is given to one of the contexts (in turn) and lives on its thread alone: its
// handlers never run concurrently, without a strand, and the threads share no scheduler
// lock. Included only by the network layer's own sources (it brings in Asio).
//
// It also keeps the port's connections to their limits (NetLimits): every accepted
// connection gets TCP keep-alive and is admitted or refused by the port's
// ConnectionRegistry (Admit, on the accepting thread), which the sessions keep informed of
// what they hold. What these rules close is logged at a bounded rate (one kind of line).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "inbound/net/ConnectionRegistry.h"
#include "inbound/net/NetCounters.h"
#include "inbound/net/NetLimits.h"
#include "inbound/net/NetPeer.h"

// A connection's socket, bound to the context (and so the thread) that serves it.
using ConnSocket = boost::asio::ip::tcp::socket;

class NetCore {
public:
    // Called on the accepting thread (not always the connection's) for every accepted
    // connection, with its far end; the callee asks Admit whether it may stay.
    using AcceptFn = std::function<void(ConnSocket&& socket, uint64_t connId, const NetPeer& peer)>;

    // `threads`: the size of the pool (at least 1).
    explicit NetCore(size_t threads);
    ~NetCore();
    NetCore(const NetCore&) = delete;
    NetCore& operator=(const NetCore&) = delete;

    // The limits; set before Start (the defaults are the program's).
    void SetLimits(const NetLimits& limits);
    const NetLimits& Limits() const { return limits_; }
    // Where the port's connections are counted (none: not counted); set before Start.
    void SetCounters(NetCounters* counters);
    ConnectionRegistry& Registry() { return registry_; }

    // Whether the accepted connection `connId` from `peer` may stay (ConnectionRegistry);
    // an idle connection that gives way to it is told so (IConnectionSlot::GiveWay). A
    // refused one is the caller's to close at once. Logs either. On the accepting thread.
    bool Admit(uint64_t connId, const NetPeer& peer, std::weak_ptr<IConnectionSlot> slot,
               std::shared_ptr<IdleMark> mark);
    // Logs, at the bounded rate of the limits' lines, that connection `connId` from
    // `address` was closed for `why` (a session's own limit).
    void ReportClosed(uint64_t connId, const std::string& address, const std::string& why) const;

    // Binds `address`:`port` (SO_REUSEADDR only), listens and starts the pool. False with
    // LastError()/LastErrorDesc() set (the errno of the failed step and its text).
    bool Start(const std::string& address, uint16_t port, AcceptFn onAccept);
    // Closes the listening socket and every connection and joins the pool. When it
    // returns, no handler runs any more and every connection is gone.
    void Stop();

    int LastError() const { return lastError_; }
    const std::string& LastErrorDesc() const { return lastErrorDesc_; }
    // The bound port (useful after binding port 0); 0 when not listening.
    uint16_t Port() const { return port_; }

    // The pool a port gets by default. Two threads, but one below four cores where each
    // request waits for its reply (`requestReply`: HTTP). One thread serves all of a port's
    // connections at once (every wait is asynchronous; no callback blocks). Where a peer waits
    // for each reply, a connection brings one request per wake-up, and on a small machine a
    // second thread costs more than it gives: on two cores, beside the peers' load, each of
    // two threads finds less to do at each wake-up, sleeps and wakes more and tries more reads
    // that find nothing (HTTP pushes: 0.38 instead of 0.13 epoll waits, 2.0 instead of 1.3
    // reads and 0.14 instead of 0.03 context switches a request; 19 instead of 12 µs of CPU
    // each). A stream of messages (TCP) keeps both threads busy: 1.3 times the messages a
    // second with two.
    static size_t PoolFor(bool requestReply);

    // The far end of a connection, as the sessions report it to their listener on accept.
    static NetPeer RemotePeer(const ConnSocket& socket);

private:
    void Fail(const boost::system::error_code& ec);
    void DoAccept();
    void OnAccepted(const boost::system::error_code& ec, ConnSocket socket);
    void SetKeepAlive(ConnSocket& socket) const;

    NetLimits limits_;
    NetCounters* counters_ = nullptr;
    // Declared before the contexts: it outlives every session (they go with the contexts).
    ConnectionRegistry registry_{limits_.perAddress, limits_.total, limits_.heldBytes};
    size_t threadCount_;
    // contexts_[0] also runs the accept loop; nextContext_ picks the next connection's.
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    size_t nextContext_ = 0;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
    std::unique_ptr<boost::asio::steady_timer> retryTimer_;
    std::vector<std::thread> pool_;
    AcceptFn onAccept_;
    std::atomic<uint64_t> nextConnId_{1};
    int lastError_ = 0;
    std::string lastErrorDesc_;
    uint16_t port_ = 0;
};
