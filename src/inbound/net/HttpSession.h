#pragma once
// One connection of our HTTP/1.x server component (HttpNetServer, see NetServer; Boost.Beast
// parsing): collects each request's whole body (Content-Length or chunked, up to kMaxBody),
// hands it to the listener once, and sends the status line the listener chooses with an
// empty body, keeping the connection open when the request asks for it. A request whose
// method the listener does not serve is answered 405 here, its body read and dropped. A
// request that cannot be parsed, whose body is over the limit or that the listener rejects
// gets no reply: the connection is closed after a bounded drain of its unread input, so the
// peer sees a clean close rather than a reset.
//
// Threads: every handler of a session runs on the thread of its context (NetCore), one at a
// time. Lifetime: kept alive by the handler that waits on it; it ends when the connection
// is closed or NetCore::Stop destroys the pending handlers. Included only by the network
// layer's own sources (it brings in Asio and Beast).

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "inbound/net/NetCore.h"

class IHttpServerListener;
struct HttpReply;

class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    static constexpr size_t kMaxBody = 64 * 1024;
    static constexpr size_t kMaxHeader = 8 * 1024;

    HttpSession(ConnSocket&& socket, uint64_t id, IHttpServerListener& listener);

    // Moves to the connection's thread, tells the listener of the accept and reads the
    // first request.
    void Begin();

private:
    void OnBegin();
    void ReadHeader();
    void OnHeader(const boost::system::error_code& ec);
    void ReadBody();
    void OnReadError(const boost::system::error_code& ec);
    void OnRequest();
    // The status line in the request's version, the connection header where the version's
    // default does not match the keep-alive choice, and an empty body.
    void FormatReply(unsigned version, const HttpReply& reply);
    void OnWritten(const boost::system::error_code& ec);
    // Ends the connection without (further) reply: stop sending, read and drop what the
    // peer still sends (bounded in bytes and time), then close.
    void Abandon();
    void DrainRead();
    void Close();

    ConnSocket socket_;
    const uint64_t id_;
    IHttpServerListener& listener_;
    boost::beast::flat_buffer buffer_;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
    std::string reply_;
    bool keepAlive_ = false;
    bool closed_ = false;
    boost::asio::steady_timer drainTimer_;
    std::unique_ptr<std::array<char, 4096>> drainBuf_;
    size_t drainLeft_ = 0;
};
