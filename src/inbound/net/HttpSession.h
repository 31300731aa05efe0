#pragma once
// One connection of our HTTP/1.x server component (HttpNetServer, see NetServer; Boost.Beast
// parsing): collects each request's whole body (Content-Length or chunked, up to kMaxBody),
// hands it to the listener once, and sends the reply the listener chooses (a status line,
// for the push server with an empty body), keeping the connection open when the request asks for it. A request whose
// method the listener does not serve is answered 405 here, its body read and dropped. A
// request that cannot be parsed, whose body is over the limit or that the listener rejects
// gets no reply: the connection is closed after a bounded drain of its unread input, so the
// peer sees a clean close rather than a reset.
//
// Its limits (NetLimits): a request must be read whole and its reply sent within
// requestLimit from its first byte, however slowly it comes; the buffers of a request that is
// not complete count against the port's held bytes, and an arrival that would take the port
// over them closes the connection (both without a reply, as above). A connection waiting
// for a request with nothing buffered is idle for the port's ConnectionRegistry: it may
// give way to a new connection (GiveWay) and is closed after idleLimit; never right after a
// reply.
//
// Threads: every handler of a session runs on the thread of its context (NetCore), one at a
// time; GiveWay comes from the accepting thread and only posts. Lifetime: kept alive by the
// handlers that wait on it; it ends when the connection is closed or NetCore::Stop destroys
// the pending handlers. Included only by the network layer's own sources (it brings in Asio
// and Beast).

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "inbound/net/ConnectionRegistry.h"
#include "inbound/net/NetCore.h"

class IHttpServerListener;
struct HttpReply;

class HttpSession : public std::enable_shared_from_this<HttpSession>, public IConnectionSlot {
public:
    static constexpr size_t kMaxBody = 64 * 1024;
    static constexpr size_t kMaxHeader = 8 * 1024;
    // Each request waits for its reply (NetCore::PoolFor).
    static constexpr bool kRequestReply = true;

    HttpSession(ConnSocket&& socket, uint64_t id, const NetPeer& peer, IHttpServerListener& listener, NetCore& core);
    ~HttpSession();

    // Moves to the connection's thread, tells the listener of the accept and reads the
    // first request.
    void Begin();
    // Closes the connection on its own thread (it was idle when it was chosen).
    void GiveWay() override;
    // Where the session marks whether it is idle, for the port's ConnectionRegistry.
    const std::shared_ptr<IdleMark>& Idleness() const { return idle_; }

private:
    using Clock = std::chrono::steady_clock;
    enum class State {
        Idle,      // waiting for a request's first byte, nothing buffered
        Request,   // from a request's first byte until its reply is sent
        Draining,  // abandoned: reading and dropping what still comes, then closed
        Closed,
    };

    void OnBegin();
    void GoIdle();
    void ReadSome();
    void OnArrival(const boost::system::error_code& ec, size_t n);
    void BeginRequest();
    // Feeds what is buffered to the parser; then answers the request, or reads on.
    void Parse();
    void SendContinue();
    void OnEof();
    void OnRequest();
    // The status line in the request's version, the connection header where the version's
    // default does not match the keep-alive choice, the reply's headers and its body (its
    // length only, to a HEAD request).
    void FormatReply(unsigned version, const HttpReply& reply, bool head);
    void OnWritten(const boost::system::error_code& ec);
    // The bytes the request in hand holds against the port's limit; false when they would
    // take the port over it (the request is then abandoned).
    bool Account();
    // The time at which the state's limit falls; the timer is armed once and set again for
    // the rest when it finds the limit moved on, so a request costs no timer operation.
    void SetDue(Clock::time_point due);
    void ArmTimer(Clock::time_point at);
    void OnTimer(const boost::system::error_code& ec);
    // Ends the connection without (further) reply: stop sending, read and drop what the
    // peer still sends (bounded in bytes and time), then close.
    void Abandon();
    void DrainRead();
    void Close();

    ConnSocket socket_;
    const uint64_t id_;
    const std::shared_ptr<IdleMark> idle_ = std::make_shared<IdleMark>();
    const NetPeer peer_;
    IHttpServerListener& listener_;
    NetCore& core_;
    State state_ = State::Idle;
    boost::beast::flat_buffer buffer_;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
    bool headerDone_ = false;
    std::string reply_;
    bool keepAlive_ = false;
    size_t held_ = 0;  // bytes held against the port's limit
    boost::asio::steady_timer timer_;
    bool timerArmed_ = false;
    Clock::time_point timerAt_;
    Clock::time_point due_;
    std::unique_ptr<std::array<char, 4096>> drainBuf_;
    size_t drainLeft_ = 0;
};
