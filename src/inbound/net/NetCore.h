#pragma once
// The engine shared by the two network servers (NetServer): a small pool of threads, each
// running an io_context of its own, and the listening socket with its accept loop. Every
// connection is given to one of the contexts (in turn) and lives on its thread alone: its
// handlers never run concurrently, without a strand, and the threads share no scheduler
// lock. Included only by the network layer's own sources (it brings in Asio).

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

#include "inbound/net/NetPeer.h"

// A connection's socket, bound to the context (and so the thread) that serves it.
using ConnSocket = boost::asio::ip::tcp::socket;

class NetCore {
public:
    // Called on the accepting thread (not always the connection's) for every accepted
    // connection.
    using AcceptFn = std::function<void(ConnSocket&& socket, uint64_t connId)>;

    explicit NetCore(size_t threads);
    ~NetCore();
    NetCore(const NetCore&) = delete;
    NetCore& operator=(const NetCore&) = delete;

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

    // The far end of a connection, as the sessions report it to their listener on accept.
    static NetPeer RemotePeer(const ConnSocket& socket);

private:
    void Fail(const boost::system::error_code& ec);
    void DoAccept();
    void OnAccepted(const boost::system::error_code& ec, ConnSocket socket);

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
