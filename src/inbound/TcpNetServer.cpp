#include "inbound/TcpNetServer.h"

#include <array>
#include <vector>

#include <boost/asio/dispatch.hpp>

#include "inbound/ITcpServerListener.h"
#include "inbound/MessageFramer.h"
#include "inbound/NetCore.h"

namespace asio = boost::asio;

namespace {

// One connection: its socket, its framer. Kept alive by the handler that waits on it.
class TcpSession : public std::enable_shared_from_this<TcpSession> {
public:
    TcpSession(ConnSocket&& socket, uint64_t id, ITcpServerListener& listener)
        : socket_(std::move(socket)), id_(id), listener_(listener)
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
        Read();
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
        const std::string rest = framer_.TakeRest();
        if (!rest.empty())
            listener_.OnReceive(id_, rest.data(), rest.size());
        boost::system::error_code ec;
        socket_.close(ec);
        listener_.OnClose(id_);
    }

    ConnSocket socket_;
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
