#include "inbound/TcpNetServer.h"

#include <array>
#include <chrono>
#include <vector>

#include <boost/asio/dispatch.hpp>

#include "inbound/ITcpServerListener.h"
#include "inbound/MessageFramer.h"
#include "inbound/NetCore.h"

namespace asio = boost::asio;

namespace {

// One connection: its socket, its framer and its silence timer. Kept alive by the handlers
// that wait on it (the read, and the timer while it is armed). Its handlers all run on the
// thread of its context (NetCore), one at a time.
class TcpSession : public std::enable_shared_from_this<TcpSession> {
public:
    TcpSession(ConnSocket&& socket, uint64_t id, ITcpServerListener& listener)
        : socket_(std::move(socket)), silenceTimer_(socket_.get_executor()), id_(id), listener_(listener)
    {
    }

    void Begin()
    {
        asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->OnBegin(); });
    }

private:
    // The asynchronous read goes into a small buffer of the session's own (an idle peer
    // costs little); what else is waiting is then read at once into a larger buffer on the
    // stack, at most kReadsPerWake times kChunk bytes per wake-up so that a fast sender
    // cannot hold a pool thread for long.
    static constexpr size_t kWaitBuffer = 1024;
    static constexpr size_t kChunk = 16 * 1024;
    static constexpr int kReadsPerWake = 4;

    void OnBegin()
    {
        NetPeer peer;
        boost::system::error_code ec;
        const auto ep = socket_.remote_endpoint(ec);
        if (ec) {
            peer.error = ec.message();
        } else {
            peer.ok = true;
            peer.ip = ep.address().to_string(ec);
            peer.port = ep.port();
        }
        listener_.OnAccept(id_, peer);
        Read();
    }

    void Read()
    {
        socket_.async_read_some(asio::buffer(waitBuffer_),
                                [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
                                    self->OnRead(ec, n);
                                });
    }

    void OnRead(const boost::system::error_code& ec, size_t n)
    {
        if (ec) {
            Closed();
            return;
        }
        lastArrival_ = std::chrono::steady_clock::now();
        Deliver(waitBuffer_.data(), n);
        if (n == waitBuffer_.size()) {
            // More may be waiting: take it now, without blocking.
            char buf[kChunk];
            for (int i = 0; i < kReadsPerWake; ++i) {
                boost::system::error_code rec;
                const size_t got = socket_.available(rec) > 0 ? socket_.read_some(asio::buffer(buf), rec) : 0;
                if (rec && rec != asio::error::would_block && rec != asio::error::try_again) {
                    Closed();
                    return;
                }
                if (got == 0)
                    break;
                Deliver(buf, got);
                if (got < sizeof(buf))
                    break;
            }
        }
        WatchSilence();
        Read();
    }

    // An incomplete value waits for its next piece at most MessageFramer::kSilenceLimit
    // after the last arrival. The timer is armed once and, when it finds that bytes came in
    // meanwhile, set again for the rest: a busy connection does not re-arm it per read.
    void WatchSilence()
    {
        if (timerArmed_ || framer_.Pending() == 0)
            return;
        ArmSilenceTimer(lastArrival_ + MessageFramer::kSilenceLimit);
    }

    void ArmSilenceTimer(std::chrono::steady_clock::time_point due)
    {
        timerArmed_ = true;
        silenceTimer_.expires_at(due);
        silenceTimer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            self->OnSilence(ec);
        });
    }

    void OnSilence(const boost::system::error_code& ec)
    {
        timerArmed_ = false;
        if (ec || !socket_.is_open() || framer_.Pending() == 0)
            return;
        const auto due = lastArrival_ + MessageFramer::kSilenceLimit;
        if (std::chrono::steady_clock::now() < due) {
            ArmSilenceTimer(due);
            return;
        }
        // The peer broke off: hand the value over as it is and frame afresh.
        const std::string rest = framer_.TakeRest();
        if (!rest.empty())
            listener_.OnReceive(id_, rest.data(), rest.size());
    }

    void Deliver(const char* data, size_t n)
    {
        messages_.clear();
        const size_t dropped = framer_.Feed(data, n, messages_);
        for (const auto& m : messages_)
            listener_.OnReceive(id_, m.data(), m.size());
        if (dropped > 0)
            listener_.OnDropped(id_, dropped);
        if (messages_.capacity() > 64)
            std::vector<std::string>().swap(messages_);
        else
            messages_.clear();
    }

    void Closed()
    {
        silenceTimer_.cancel();
        const std::string rest = framer_.TakeRest();
        if (!rest.empty())
            listener_.OnReceive(id_, rest.data(), rest.size());
        boost::system::error_code ec;
        socket_.close(ec);
        listener_.OnClose(id_);
    }

    ConnSocket socket_;
    boost::asio::steady_timer silenceTimer_;
    bool timerArmed_ = false;
    std::chrono::steady_clock::time_point lastArrival_;
    const uint64_t id_;
    ITcpServerListener& listener_;
    MessageFramer framer_;
    std::vector<std::string> messages_;
    std::array<char, kWaitBuffer> waitBuffer_;
};

}  // namespace

struct TcpNetServer::Impl {
    Impl(ITcpServerListener& l, size_t threads) : listener(l), core(threads) {}
    ITcpServerListener& listener;
    NetCore core;
};

TcpNetServer::TcpNetServer(ITcpServerListener& listener, size_t threads)
    : impl_(std::make_unique<Impl>(listener, threads))
{
}

TcpNetServer::~TcpNetServer() { Stop(); }

bool TcpNetServer::Start(const std::string& address, uint16_t port)
{
    ITcpServerListener& listener = impl_->listener;
    return impl_->core.Start(address, port, [&listener](ConnSocket&& socket, uint64_t id) {
        std::make_shared<TcpSession>(std::move(socket), id, listener)->Begin();
    });
}

void TcpNetServer::Stop() { impl_->core.Stop(); }
int TcpNetServer::GetLastError() const { return impl_->core.LastError(); }
std::string TcpNetServer::GetLastErrorDesc() const { return impl_->core.LastErrorDesc(); }
uint16_t TcpNetServer::GetPort() const { return impl_->core.Port(); }
