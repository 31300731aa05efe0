#pragma once
// The engine shared by the two network servers: one io_context run by a small pool of
// threads and the listening socket with its accept loop. Included only by the servers'
// own sources (it brings in Asio).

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
#include <boost/asio/strand.hpp>

// A connection's socket: every operation on it runs through its own strand.
using StrandSocket =
    boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::strand<boost::asio::io_context::executor_type>>;

class NetCore {
public:
    // Called on a pool thread (not the connection's strand) for every accepted connection.
    using AcceptFn = std::function<void(StrandSocket&& socket, uint64_t connId)>;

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

private:
    void Fail(const boost::system::error_code& ec);
    void DoAccept();
    void OnAccepted(const boost::system::error_code& ec, StrandSocket socket);

    size_t threadCount_;
    std::unique_ptr<boost::asio::io_context> io_;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
    std::unique_ptr<boost::asio::steady_timer> retryTimer_;
    std::vector<std::thread> pool_;
    AcceptFn onAccept_;
    std::atomic<uint64_t> nextConnId_{1};
    int lastError_ = 0;
    std::string lastErrorDesc_;
    uint16_t port_ = 0;
};
