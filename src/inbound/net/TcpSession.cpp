/*
 * Runs one connection as a loop of handlers: a read completes, its bytes go through the framer to
 * the listener, the registry is brought up to date, and the next read is started. A timer runs
 * beside the loop while a value is incomplete and hands that value over when its time is up. Both
 * paths share the framer and the held byte count without a lock, relying on the handlers running
 * one at a time. Closing may be reached from a read error or from GiveWay, and closed_ turns later
 * handlers into no-ops.
 */
#include "inbound/net/TcpSession.h"

#include <algorithm>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "inbound/net/ITcpServerListener.h"

namespace asio = boost::asio;

TcpSession::TcpSession(ConnSocket&& socket, uint64_t id, const NetPeer& peer, ITcpServerListener& listener,
                       NetCore& core)
    : socket_(std::move(socket)), silenceTimer_(socket_.get_executor()), id_(id), peer_(peer), listener_(listener),
      core_(core)
{
}

TcpSession::~TcpSession()
{
    // Destroyed without a close: refused at the door, or at NetCore::Stop.
    if (!closed_) {
        // Closed gives back both the bytes and the registry entry itself, so this runs only when
        // it did not; otherwise the bytes would be released twice.
        core_.Registry().Release(held_);
        core_.Registry().Remove(id_);
    }
}

void TcpSession::Begin()
{
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->OnBegin(); });
}

void TcpSession::GiveWay()
{
    // Closed calls back into the registry; post, unlike dispatch, does not run it inside this
    // call, even on the connection's own thread.
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->Closed(); });
}

void TcpSession::OnBegin()
{
    if (closed_)
        return;
    listener_.OnAccept(id_, peer_);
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
    if (closed_)
        return;
    if (ec) {
        Closed();
        return;
    }
    lastArrival_ = Clock::now();
    Deliver(waitBuffer_.data(), n);
    // A full first buffer hints that more is waiting; a shorter read goes straight back to the
    // asynchronous wait. One wake-up takes at most 1024 + 4 * 16384 = 66560 bytes.
    if (n == waitBuffer_.size()) {
        // More may be waiting: take it now, without blocking.
        char buf[kChunk];
        for (int i = 0; i < kReadsPerWake; ++i) {
            boost::system::error_code rec;
            // Reading only when bytes are available keeps this from blocking. At the end of the
            // stream available gives 0 without an error, so the loop stops and the next
            // asynchronous read reports the end.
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

TcpSession::Clock::time_point TcpSession::Due() const
{
    return std::min(lastArrival_ + MessageFramer::kSilenceLimit, valueStart_ + core_.Limits().valueLimit);
}

void TcpSession::WatchSilence()
{
    if (timerArmed_ || framer_.Pending() == 0)
        return;
    ArmSilenceTimer(Due());
}

void TcpSession::ArmSilenceTimer(Clock::time_point due)
{
    timerArmed_ = true;
    silenceTimer_.expires_at(due);
    silenceTimer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        self->OnSilence(ec);
    });
}

void TcpSession::OnSilence(const boost::system::error_code& ec)
{
    // Cleared before the checks, so that a timer which lapses because its value was completed can
    // be armed again by WatchSilence for a later one.
    timerArmed_ = false;
    if (ec || closed_ || framer_.Pending() == 0)
        return;
    const auto due = Due();
    if (Clock::now() < due) {
        ArmSilenceTimer(due);
        return;
    }
    // The peer broke off, or drips the value out over its time: hand it over as it is and
    // frame afresh.
    const std::string rest = framer_.TakeRest();
    // The rest is already a local copy, so the held bytes are released and the session is marked
    // idle before the listener is called.
    Account();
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
        listener_.OnDropped(id_, dropped, ITcpServerListener::DropReason::TooLong);
    // clear keeps the vector's capacity; after a burst of more than 64 messages the swap frees it,
    // so a connection that then idles does not hold on to it.
    if (messages_.capacity() > 64)
        std::vector<std::string>().swap(messages_);
    else
        messages_.clear();
    Account();
}

void TcpSession::Account()
{
    ConnectionRegistry& registry = core_.Registry();
    size_t pending = framer_.Pending();
    // Only the difference is booked: with 1000 held and 1500 pending it asks for 500 more; with
    // 200 pending it gives 800 back. On refusal just the earlier held_ is released, which relies
    // on a refused Hold having added nothing.
    if (pending > held_ && !registry.Hold(pending - held_)) {
        // This arrival would take the port over its limit: the value goes, the connection
        // stays.
        const size_t lost = framer_.Discard();
        registry.Release(held_);
        held_ = 0;
        listener_.OnDropped(id_, lost, ITcpServerListener::DropReason::PortFull);
        pending = 0;
    } else if (pending < held_) {
        registry.Release(held_ - pending);
    }
    held_ = pending;
    // busy_ alone would miss an arrival that finishes one value and starts another, since the
    // session is busy before and after; the changed PendingFrom shows it.
    if (pending > 0 && (!busy_ || framer_.PendingFrom() != valueFrom_)) {
        // A new value began with this arrival: its time counts from now, however it drips.
        valueFrom_ = framer_.PendingFrom();
        valueStart_ = lastArrival_;
    }
    const bool busy = pending > 0;
    if (busy != busy_) {
        busy_ = busy;
        registry.SetIdle(*idle_, !busy);
    }
}

void TcpSession::Closed()
{
    if (closed_)
        return;
    // Set first, so that a second close and the read handler ended by the socket's close return
    // early. What is left in the framer is handed over before OnClose, which is the listener's
    // last call for this id.
    closed_ = true;
    silenceTimer_.cancel();
    core_.Registry().Release(held_);
    held_ = 0;
    core_.Registry().Remove(id_);
    const std::string rest = framer_.TakeRest();
    if (!rest.empty())
        listener_.OnReceive(id_, rest.data(), rest.size());
    boost::system::error_code ec;
    socket_.close(ec);
    listener_.OnClose(id_);
}
