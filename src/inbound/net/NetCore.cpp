#include "inbound/net/NetCore.h"

#include <cerrno>
#include <exception>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "shell/log/DebugTrace.h"
#include "shell/log/Log.h"

namespace asio = boost::asio;
using boost::asio::ip::tcp;

namespace {

// Many idle peers are normal for a terminal that accepts everyone: let the process use
// every descriptor it may, once.
void RaiseDescriptorLimit()
{
    static const bool done = [] {
        struct rlimit rl {};
        if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
            rl.rlim_cur = rl.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &rl);
        }
        return true;
    }();
    (void)done;
}

// One kind of line for every connection the limits close: a flood repeats it.
RateGate& LimitLineGate()
{
    static RateGate gate;
    return gate;
}

const char* const kLimitFunc = "NetCore";

}  // namespace

size_t NetCore::PoolFor(bool requestReply)
{
    return requestReply && std::thread::hardware_concurrency() < 4 ? 1 : 2;
}

NetCore::NetCore(size_t threads) : threadCount_(threads == 0 ? 1 : threads) {}

NetCore::~NetCore() { Stop(); }

NetPeer NetCore::RemotePeer(const ConnSocket& socket)
{
    NetPeer peer;
    boost::system::error_code ec;
    const auto ep = socket.remote_endpoint(ec);
    if (ec) {
        peer.error = ec.message();
    } else {
        peer.ok = true;
        peer.ip = ep.address().to_string(ec);
        peer.port = ep.port();
    }
    return peer;
}

void NetCore::SetCounters(NetCounters* counters)
{
    counters_ = counters;
    registry_.SetCounters(counters);
}

void NetCore::SetLimits(const NetLimits& limits)
{
    limits_ = limits;
    registry_.SetLimits(limits.perAddress, limits.total, limits.heldBytes);
}

bool NetCore::Admit(uint64_t connId, const NetPeer& peer, std::weak_ptr<IConnectionSlot> slot,
                    std::shared_ptr<IdleMark> mark)
{
    const std::string address = peer.ok ? peer.ip : std::string();
    ConnectionRegistry::Admission a = registry_.Admit(connId, address, std::move(slot), std::move(mark));
    if (a.slot)
        a.slot->GiveWay();
    if (a.rule == ConnectionRegistry::Rule::None || !LogFloodedKindNow(LimitLineGate(), kLimitFunc, "connection limit"))
        return a.admitted;
    const std::string limit =
        a.rule == ConnectionRegistry::Rule::Address
            ? std::to_string(a.addressCount) + " connections from that address (limit " +
                  std::to_string(registry_.PerAddressLimit()) + ")"
            : std::to_string(a.total) + " connections on the port (limit " + std::to_string(registry_.TotalLimit()) +
                  ")";
    if (a.admitted)
        LOG_ERROR(kLimitFunc,
                  "[NetCore] warning: port {}: an idle connection from {} closed to make room for connid={} "
                  "from {}: {}",
                  port_, a.gaveWayAddress, connId, address, limit);
    else
        LOG_ERROR(kLimitFunc,
                  "[NetCore] warning: port {}: connection from {} refused: {}, none of them idle{}", port_,
                  address, limit, a.rule == ConnectionRegistry::Rule::Total ? " at the address that holds the most" : "");
    return a.admitted;
}

void NetCore::ReportClosed(uint64_t connId, const std::string& address, const std::string& why) const
{
    if (counters_)
        counters_->closedByLimits.fetch_add(1, std::memory_order_relaxed);
    if (LogFloodedKindNow(LimitLineGate(), kLimitFunc, "connection limit"))
        LOG_ERROR(kLimitFunc, "[NetCore] warning: port {}: connid={} from {} closed: {}", port_, connId, address,
                  why);
}

void NetCore::SetKeepAlive(ConnSocket& socket) const
{
    // A peer that rebooted or vanished without a word would otherwise keep its connection,
    // and its place in its address's share, for good.
    const int fd = socket.native_handle();
    const int on = 1;
    const int idle = static_cast<int>(limits_.keepAliveIdle.count());
    const int interval = static_cast<int>(limits_.keepAliveInterval.count());
    const int probes = limits_.keepAliveProbes;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof(probes));
}

void NetCore::Fail(const boost::system::error_code& ec)
{
    lastError_ = ec.value();
    lastErrorDesc_ = ec.message();
    acceptor_.reset();
    contexts_.clear();
}

bool NetCore::Start(const std::string& address, uint16_t port, AcceptFn onAccept)
{
    if (!contexts_.empty())
        return true;
    RaiseDescriptorLimit();
    lastError_ = 0;
    lastErrorDesc_.clear();
    onAccept_ = std::move(onAccept);

    boost::system::error_code ec;
    const auto addr = asio::ip::make_address_v4(address, ec);
    if (ec) {
        Fail(ec);
        return false;
    }
    for (size_t i = 0; i < threadCount_; ++i)
        contexts_.push_back(std::make_unique<asio::io_context>(1));
    acceptor_ = std::make_unique<tcp::acceptor>(*contexts_[0]);
    const tcp::endpoint ep(addr, port);
    // Address reuse only: a restarted terminal binds over connections in TIME_WAIT, while
    // a second process on the same port still fails (SO_REUSEPORT would let it in).
    if (acceptor_->open(ep.protocol(), ec) || acceptor_->set_option(tcp::acceptor::reuse_address(true), ec) ||
        acceptor_->bind(ep, ec) || acceptor_->listen(asio::socket_base::max_listen_connections, ec)) {
        Fail(ec);
        return false;
    }
    port_ = acceptor_->local_endpoint(ec).port();
    retryTimer_ = std::make_unique<asio::steady_timer>(*contexts_[0]);
    DoAccept();

    for (size_t i = 0; i < threadCount_; ++i) {
        // A context with no connection yet must keep its thread waiting.
        pool_.emplace_back([this, io = contexts_[i].get()] {
            auto keep = asio::make_work_guard(*io);
            for (;;) {
                try {
                    io->run();
                    return;
                } catch (const std::exception& e) {
                    // A handler must not throw; if one does, keep the pool alive.
                    DebugTrace("[tid=%lu] [NetCore] handler threw: %s", CurrentThreadId(), e.what());
                }
            }
        });
    }
    return true;
}

void NetCore::DoAccept()
{
    asio::io_context& target = *contexts_[nextContext_];
    nextContext_ = (nextContext_ + 1) % contexts_.size();
    acceptor_->async_accept(target, [this](const boost::system::error_code& ec, ConnSocket socket) {
        OnAccepted(ec, std::move(socket));
    });
}

void NetCore::OnAccepted(const boost::system::error_code& ec, ConnSocket socket)
{
    if (ec == asio::error::operation_aborted || !acceptor_->is_open())
        return;
    if (ec) {
        DebugTrace("[tid=%lu] [NetCore] accept fail:%d %s", CurrentThreadId(), ec.value(), ec.message().c_str());
        const int e = ec.value();
        if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
            // Out of descriptors or memory: give the peers that are served time to leave
            // instead of spinning on the pending connection.
            retryTimer_->expires_after(std::chrono::milliseconds(100));
            retryTimer_->async_wait([this](const boost::system::error_code& tec) {
                if (!tec)
                    DoAccept();
            });
            return;
        }
        DoAccept();
        return;
    }
    const uint64_t id = nextConnId_.fetch_add(1, std::memory_order_relaxed);
    SetKeepAlive(socket);
    const NetPeer peer = RemotePeer(socket);
    onAccept_(std::move(socket), id, peer);
    DoAccept();
}

void NetCore::Stop()
{
    if (contexts_.empty())
        return;
    // No new handler starts after stop(); a handler that is running (a message being
    // handled) finishes before its thread is joined.
    for (auto& io : contexts_)
        io->stop();
    for (auto& t : pool_)
        if (t.joinable())
            t.join();
    pool_.clear();
    retryTimer_.reset();
    boost::system::error_code ec;
    if (acceptor_)
        acceptor_->close(ec);
    acceptor_.reset();
    // Destroying the contexts destroys the pending handlers, and with them the sessions
    // they keep alive: every connection is closed here, without any callback. The accept
    // loop's context goes first: its cancelled accept may hold a socket of another one.
    contexts_.front().reset();
    contexts_.clear();
    port_ = 0;
}
