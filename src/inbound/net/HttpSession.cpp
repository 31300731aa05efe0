#include "inbound/net/HttpSession.h"

#include <cerrno>
#include <chrono>
#include <sys/socket.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "inbound/net/IHttpServerListener.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::asio::ip::tcp;

namespace {

// Input read and thrown away before closing a connection without a reply, and for how long.
constexpr size_t kDrainLimit = 256 * 1024;
constexpr std::chrono::seconds kDrainTime{2};
// Room for a request head (its limit is kMaxHeader) plus a piece of body.
constexpr size_t kReadBuffer = 16 * 1024;

const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

bool IsHttpError(const boost::system::error_code& ec)
{
    return ec.category() == http::make_error_code(http::error::need_more).category();
}

}  // namespace

HttpSession::HttpSession(ConnSocket&& socket, uint64_t id, IHttpServerListener& listener)
    : socket_(std::move(socket)), id_(id), listener_(listener), buffer_(kReadBuffer),
      drainTimer_(socket_.get_executor())
{
}

void HttpSession::Begin()
{
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->OnBegin(); });
}

void HttpSession::OnBegin()
{
    listener_.OnAccept(id_, NetCore::RemotePeer(socket_));
    // Replies are single small writes: send each at once.
    boost::system::error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    ReadHeader();
}

void HttpSession::ReadHeader()
{
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(kMaxHeader));
    parser_->body_limit(kMaxBody);
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                                self->OnHeader(ec);
                            });
}

void HttpSession::OnHeader(const boost::system::error_code& ec)
{
    if (ec) {
        OnReadError(ec);
        return;
    }
    const auto expect = parser_->get()[http::field::expect];
    if (!parser_->is_done() && beast::iequals(expect, "100-continue")) {
        asio::async_write(socket_, asio::buffer(kContinue, sizeof(kContinue) - 1),
                          [self = shared_from_this()](const boost::system::error_code& wec, size_t) {
                              if (wec)
                                  self->Close();
                              else
                                  self->ReadBody();
                          });
        return;
    }
    ReadBody();
}

void HttpSession::ReadBody()
{
    // Usually the whole request came with its head: parse what is buffered at once
    // instead of going through another asynchronous read.
    parser_->eager(true);
    while (!parser_->is_done() && buffer_.size() > 0) {
        boost::system::error_code ec;
        const size_t used = parser_->put(buffer_.data(), ec);
        buffer_.consume(used);
        if (ec == http::error::need_more)
            break;
        if (ec) {
            OnReadError(ec);
            return;
        }
        if (used == 0)
            break;
    }
    if (parser_->is_done()) {
        OnRequest();
        return;
    }
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                         if (ec)
                             self->OnReadError(ec);
                         else
                             self->OnRequest();
                     });
}

void HttpSession::OnReadError(const boost::system::error_code& ec)
{
    if (closed_ || ec == asio::error::operation_aborted)
        return;
    if (ec == http::error::end_of_stream) {
        // The peer closed between requests.
        Close();
        return;
    }
    if (IsHttpError(ec)) {
        listener_.OnParseError(id_, ec.value(), ec.message());
        Abandon();
        return;
    }
    Close();
}

void HttpSession::OnRequest()
{
    auto& req = parser_->get();
    const std::string method(req.method_string());
    HttpReply reply = kMethodNotAllowed;
    // A method the listener does not serve is answered here: its body reaches nobody.
    if (listener_.AllowsMethod(method)) {
        if (!req.body().empty() && !listener_.OnBody(id_, req.body())) {
            Abandon();
            return;
        }
        reply = listener_.OnMessageComplete(id_, method);
    }
    keepAlive_ = req.keep_alive();
    FormatReply(req.version(), reply);
    parser_.reset();
    // A reply is a few dozen bytes: it nearly always leaves in one non-blocking send,
    // which spares a round through the scheduler. What does not fit goes out
    // asynchronously.
    const ssize_t n = ::send(socket_.native_handle(), reply_.data(), reply_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(reply_.size())) {
        OnWritten(boost::system::error_code());
        return;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        OnWritten(boost::system::error_code(errno, boost::system::system_category()));
        return;
    }
    const size_t sent = n > 0 ? static_cast<size_t>(n) : 0;
    asio::async_write(socket_, asio::buffer(reply_.data() + sent, reply_.size() - sent),
                      [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                          self->OnWritten(ec);
                      });
}

void HttpSession::FormatReply(unsigned version, const HttpReply& reply)
{
    reply_.clear();
    reply_ += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    reply_ += std::to_string(reply.status);
    reply_ += ' ';
    reply_ += reply.reason;
    reply_ += "\r\n";
    if (version == 10 && keepAlive_)
        reply_ += "Connection: keep-alive\r\n";
    else if (version != 10 && !keepAlive_)
        reply_ += "Connection: close\r\n";
    reply_ += "Content-Length: 0\r\n\r\n";
}

void HttpSession::OnWritten(const boost::system::error_code& ec)
{
    if (closed_)
        return;
    if (ec) {
        listener_.OnSendFailed(id_, ec.message());
        Close();
        return;
    }
    if (!keepAlive_) {
        Abandon();
        return;
    }
    // An idle keep-alive connection holds no buffer.
    if (buffer_.size() == 0)
        buffer_.shrink_to_fit();
    ReadHeader();
}

void HttpSession::Abandon()
{
    parser_.reset();
    buffer_.consume(buffer_.size());
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    drainLeft_ = kDrainLimit;
    drainTimer_.expires_after(kDrainTime);
    drainTimer_.async_wait([self = shared_from_this()](const boost::system::error_code& tec) {
        if (!tec)
            self->Close();
    });
    drainBuf_ = std::make_unique<std::array<char, 4096>>();
    DrainRead();
}

void HttpSession::DrainRead()
{
    socket_.async_read_some(asio::buffer(*drainBuf_),
                            [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
                                if (self->closed_)
                                    return;
                                if (ec || n >= self->drainLeft_) {
                                    self->Close();
                                    return;
                                }
                                self->drainLeft_ -= n;
                                self->DrainRead();
                            });
}

void HttpSession::Close()
{
    if (closed_)
        return;
    closed_ = true;
    drainTimer_.cancel();
    boost::system::error_code ec;
    socket_.close(ec);
    listener_.OnClose(id_);
}
