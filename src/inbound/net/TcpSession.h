#pragma once
// One connection of our TCP server component (TcpNetServer, see NetServer): cuts the
// connection's byte stream into messages (MessageFramer) and hands them to the listener.
// Nothing is ever written back. An incomplete message that stays silent for
// MessageFramer::kSilenceLimit is handed over as it is (a timer per session, on the
// connection's thread); the connection stays open.
//
// Threads: every handler of a session runs on the thread of its context (NetCore), one at a
// time. Lifetime: kept alive by the handlers that wait on it (the read, and the timer while
// it is armed); it ends when the peer goes or NetCore::Stop destroys the pending handlers.
// Included only by the network layer's own sources (it brings in Asio).

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "inbound/net/MessageFramer.h"
#include "inbound/net/NetCore.h"

class ITcpServerListener;

class TcpSession : public std::enable_shared_from_this<TcpSession> {
public:
    TcpSession(ConnSocket&& socket, uint64_t id, ITcpServerListener& listener);

    // Moves to the connection's thread, tells the listener of the accept and starts reading.
    void Begin();

private:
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
    // An incomplete value waits for its next piece at most MessageFramer::kSilenceLimit
    // after the last arrival. The timer is armed once and, when it finds that bytes came in
    // meanwhile, set again for the rest: a busy connection does not re-arm it per read.
    void WatchSilence();
    void ArmSilenceTimer(std::chrono::steady_clock::time_point due);
    void OnSilence(const boost::system::error_code& ec);
    void Deliver(const char* data, size_t n);
    void Closed();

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
