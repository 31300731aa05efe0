#include "inbound/net/TcpSession.h"

#include <utility>

#include <boost/asio/dispatch.hpp>

#include "inbound/net/ITcpServerListener.h"

namespace asio = boost::asio;

TcpSession::TcpSession(ConnSocket&& socket, uint64_t id, ITcpServerListener& listener)
    : socket_(std::move(socket)), silenceTimer_(socket_.get_executor()), id_(id), listener_(listener)
{
}

void TcpSession::Begin()
{
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->OnBegin(); });
}

void TcpSession::OnBegin()
{
    listener_.OnAccept(id_, NetCore::RemotePeer(socket_));
    Read();
}

void TcpSession::Read()
{
    socket_.async_read_some(asio::buffer(waitBuffer_),
                            [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
                                self->OnRead(ec, n);
                            });
}

void TcpSession::OnRead(const boost::system::error_code& ec, size_t n)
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

void TcpSession::WatchSilence()
{
    if (timerArmed_ || framer_.Pending() == 0)
        return;
    ArmSilenceTimer(lastArrival_ + MessageFramer::kSilenceLimit);
}

void TcpSession::ArmSilenceTimer(std::chrono::steady_clock::time_point due)
{
    timerArmed_ = true;
    silenceTimer_.expires_at(due);
    silenceTimer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        self->OnSilence(ec);
    });
}

void TcpSession::OnSilence(const boost::system::error_code& ec)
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

void TcpSession::Deliver(const char* data, size_t n)
{
    messages_.clear();
    framer_.SetStartKey(listener_.MessageStartKey());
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

void TcpSession::Closed()
{
    silenceTimer_.cancel();
    const std::string rest = framer_.TakeRest();
    if (!rest.empty())
        listener_.OnReceive(id_, rest.data(), rest.size());
    boost::system::error_code ec;
    socket_.close(ec);
    listener_.OnClose(id_);
}
