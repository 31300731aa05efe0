#pragma once
// One connection of our TCP server component (TcpNetServer, see NetServer): cuts the
// connection's byte stream into messages (MessageFramer) and hands them to the listener.
// Nothing is ever written back. An incomplete message is handed over as it stands once it has
// stayed silent for MessageFramer::kSilenceLimit, or at the latest NetLimits::valueLimit after
// its first byte however it drips in (a timer per session, on the connection's thread);
// framing then starts afresh and the connection stays open.
//
// It keeps the port's ConnectionRegistry informed: idle while nothing is unfinished, busy
// otherwise, and the bytes of its unfinished value held against the port's limit (an
// arrival that would take the port over it costs this connection its value: dropped as an
// oversize one is, OnDropped). An idle connection chosen to give way to a new one is closed
// (GiveWay); the peer's connection stays otherwise, however long it idles.
//
// Threads: every handler of a session runs on the thread of its context (NetCore), one at a
// time; GiveWay comes from the accepting thread and only posts. Lifetime: kept alive by the
// handlers that wait on it (the read, and the timer while it is armed); it ends when the
// peer goes, when it gives way, or when NetCore::Stop destroys the pending handlers.
// Included only by the network layer's own sources (it brings in Asio).

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "inbound/net/ConnectionRegistry.h"
#include "inbound/net/MessageFramer.h"
#include "inbound/net/NetCore.h"

class ITcpServerListener;

class TcpSession : public std::enable_shared_from_this<TcpSession>, public IConnectionSlot {
public:
    // Peers send their messages one after another without a reply (NetCore::PoolFor).
    static constexpr bool kRequestReply = false;

    TcpSession(ConnSocket&& socket, uint64_t id, const NetPeer& peer, ITcpServerListener& listener, NetCore& core);
    ~TcpSession();

    // Moves to the connection's thread, tells the listener of the accept and starts reading.
    void Begin();
    // Closes the connection on its own thread (it was idle when it was chosen; anything
    // unfinished that came meanwhile is handed over as at any close).
    void GiveWay() override;
    // Where the session marks whether it is idle, for the port's ConnectionRegistry.
    const std::shared_ptr<IdleMark>& Idleness() const { return idle_; }

private:
    using Clock = std::chrono::steady_clock;

    // The asynchronous read goes into a small buffer of the session's own (an idle peer
    // costs little); what else is waiting is then read at once into a larger buffer on the
    // stack, at most kReadsPerWake times kChunk bytes per wake-up so that a fast sender
    // cannot hold a pool thread for long.
    static constexpr size_t kWaitBuffer = 1024;
    static constexpr size_t kChunk = 16 * 1024;
    static constexpr int kReadsPerWake = 4;

    void OnBegin();
    void Read();
    void OnRead(const boost::system::error_code& ec, size_t n);
    // An incomplete value waits for its next piece until Due(). The timer is armed once and,
    // when it finds that bytes came in meanwhile, set again for the rest: a busy connection
    // does not re-arm it per read.
    void WatchSilence();
    // The earlier of kSilenceLimit after the last arrival and valueLimit after the value's
    // first byte; it never moves earlier while a value waits.
    Clock::time_point Due() const;
    void ArmSilenceTimer(Clock::time_point due);
    void OnSilence(const boost::system::error_code& ec);
    void Deliver(const char* data, size_t n);
    // After the framer changed: the bytes held against the port, idle or busy, and when the
    // unfinished value began.
    void Account();
    void Closed();

    ConnSocket socket_;
    boost::asio::steady_timer silenceTimer_;
    bool timerArmed_ = false;
    bool closed_ = false;
    Clock::time_point lastArrival_;
    Clock::time_point valueStart_;
    uint64_t valueFrom_ = 0;  // MessageFramer::PendingFrom of the value that valueStart_ dates
    size_t held_ = 0;         // bytes held against the port's limit
    bool busy_ = false;       // as the registry knows it
    const uint64_t id_;
    const std::shared_ptr<IdleMark> idle_ = std::make_shared<IdleMark>();
    const NetPeer peer_;
    ITcpServerListener& listener_;
    NetCore& core_;
    MessageFramer framer_;
    std::vector<std::string> messages_;
    std::array<char, kWaitBuffer> waitBuffer_;
};
