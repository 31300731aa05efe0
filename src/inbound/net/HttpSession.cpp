#include "inbound/net/HttpSession.h"

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include "inbound/net/IHttpServerListener.h"
#include "shell/log/DebugTrace.h"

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
// What one read asks for: little while idle (a request is usually a few hundred bytes), more
// for the rest of a request.
constexpr size_t kIdleRead = 512;
constexpr size_t kRequestRead = 4096;

const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

std::string Seconds(std::chrono::milliseconds ms)
{
    return ms.count() % 1000 == 0 ? std::to_string(ms.count() / 1000) + " s" : std::to_string(ms.count()) + " ms";
}

}  // namespace

HttpSession::HttpSession(ConnSocket&& socket, uint64_t id, const NetPeer& peer, IHttpServerListener& listener,
                         NetCore& core)
    : socket_(std::move(socket)), id_(id), peer_(peer), listener_(listener), core_(core), buffer_(kReadBuffer),
      timer_(socket_.get_executor())
{
}

HttpSession::~HttpSession()
{
    // Destroyed without a close: refused at the door, or at NetCore::Stop.
    if (state_ != State::Closed) {
        core_.Registry().Release(held_);
        core_.Registry().Remove(id_);
    }
}

void HttpSession::Begin()
{
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->OnBegin(); });
}

void HttpSession::GiveWay()
{
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->Close(); });
}

void HttpSession::OnBegin()
{
    if (state_ == State::Closed)
        return;
    listener_.OnAccept(id_, peer_);
    // Replies are single small writes: send each at once.
    boost::system::error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    GoIdle();
}

void HttpSession::GoIdle()
{
    state_ = State::Idle;
    parser_.reset();
    headerDone_ = false;
    Account();
    // An idle keep-alive connection holds no buffer.
    buffer_.shrink_to_fit();
    core_.Registry().SetIdle(*idle_, true);
    SetDue(Clock::now() + core_.Limits().idleLimit);
    // The next request is read once the handlers already due on this thread have run. Asio
    // tries every read at once, and right after a reply the peer has rarely sent its next
    // request yet: that try would find nothing and cost a system call; later it often finds
    // the request.
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
        if (self->state_ == State::Idle)
            self->ReadSome();
    });
}

void HttpSession::ReadSome()
{
    const size_t room = buffer_.max_size() - buffer_.size();
    const size_t want = std::min(state_ == State::Idle ? kIdleRead : kRequestRead, room);
    if (want == 0) {
        // Cannot happen while the head's limit is below the buffer's; never spin on it.
        listener_.OnParseError(id_, static_cast<int>(http::error::buffer_overflow),
                               http::make_error_code(http::error::buffer_overflow).message());
        Abandon();
        return;
    }
    socket_.async_read_some(buffer_.prepare(want),
                            [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
                                self->OnArrival(ec, n);
                            });
}

void HttpSession::OnArrival(const boost::system::error_code& ec, size_t n)
{
    if (state_ != State::Idle && state_ != State::Request)
        return;  // abandoned or closed meanwhile
    if (ec) {
        if (ec == asio::error::operation_aborted)
            return;
        if (ec == asio::error::eof)
            OnEof();
        else
            Close();
        return;
    }
    buffer_.commit(n);
    if (state_ == State::Idle)
        BeginRequest();
    Parse();
}

void HttpSession::BeginRequest()
{
    state_ = State::Request;
    core_.Registry().SetIdle(*idle_, false);
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(kMaxHeader));
    parser_->body_limit(kMaxBody);
    headerDone_ = false;
    SetDue(Clock::now() + core_.Limits().requestLimit);
}

void HttpSession::Parse()
{
    while (!parser_->is_done() && buffer_.size() > 0) {
        boost::system::error_code ec;
        const size_t used = parser_->put(buffer_.data(), ec);
        buffer_.consume(used);
        if (ec == http::error::need_more)
            break;
        if (ec) {
            listener_.OnParseError(id_, ec.value(), ec.message());
            Abandon();
            return;
        }
        if (!headerDone_ && parser_->is_header_done()) {
            headerDone_ = true;
            // Usually the whole request came with its head: the body is parsed as it comes.
            parser_->eager(true);
            if (!parser_->is_done() && beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
                SendContinue();
                return;
            }
        }
        if (used == 0)
            break;
    }
    if (parser_->is_done()) {
        OnRequest();
        return;
    }
    if (Account())
        ReadSome();
}

void HttpSession::SendContinue()
{
    asio::async_write(socket_, asio::buffer(kContinue, sizeof(kContinue) - 1),
                      [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                          if (self->state_ != State::Request)
                              return;
                          if (ec)
                              self->Close();
                          else
                              self->Parse();
                      });
}

void HttpSession::OnEof()
{
    if (state_ == State::Idle) {
        // The peer closed between requests.
        Close();
        return;
    }
    // The peer stopped sending in the middle of a request.
    boost::system::error_code ec;
    parser_->put_eof(ec);
    if (!ec && parser_->is_done()) {
        OnRequest();
        return;
    }
    if (!ec)
        ec = http::error::partial_message;
    listener_.OnParseError(id_, ec.value(), ec.message());
    Abandon();
}

void HttpSession::OnRequest()
{
    auto& req = parser_->get();
    const std::string method(req.method_string());
    HttpReply reply;
    // A method the listener does not serve is answered here: its body reaches nobody.
    if (listener_.AllowsMethod(method)) {
        if (!req.body().empty() && !listener_.OnBody(id_, req.body())) {
            Abandon();
            return;
        }
        const auto target = req.target();
        reply = listener_.OnMessageComplete(id_, method, std::string_view(target.data(), target.size()));
    } else {
        reply = listener_.MethodNotAllowed();
    }
    keepAlive_ = req.keep_alive();
    FormatReply(req.version(), reply, req.method() == http::verb::head);
    parser_.reset();
    Account();
    // A reply is a few dozen bytes: it nearly always leaves in one non-blocking send,
    // which spares a round through the scheduler. What does not fit goes out
    // asynchronously, within the request's time.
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

void HttpSession::FormatReply(unsigned version, const HttpReply& reply, bool head)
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
    reply_ += reply.headers;
    if (reply.contentType.empty() && reply.body.empty()) {
        reply_ += "Content-Length: 0\r\n\r\n";
        return;
    }
    if (!reply.contentType.empty())
        reply_.append("Content-Type: ").append(reply.contentType).append("\r\n");
    reply_.append("Content-Length: ").append(std::to_string(reply.body.size())).append("\r\n\r\n");
    if (!head)
        reply_ += reply.body;
}

void HttpSession::OnWritten(const boost::system::error_code& ec)
{
    if (state_ != State::Request)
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
    if (buffer_.size() > 0) {
        // The next request came with this one: its time counts from now. Parsed from the
        // scheduler, so that a pile of pipelined requests does not nest.
        BeginRequest();
        asio::post(socket_.get_executor(), [self = shared_from_this()] {
            if (self->state_ == State::Request)
                self->Parse();
        });
        return;
    }
    GoIdle();
}

bool HttpSession::Account()
{
    ConnectionRegistry& registry = core_.Registry();
    size_t now = 0;
    if (state_ == State::Request)
        now = buffer_.capacity() + (parser_ ? parser_->get().body().capacity() : 0);
    if (now > held_ && !registry.Hold(now - held_)) {
        const std::string why = "its request would take the port's unfinished requests over " +
                                std::to_string(registry.HeldLimit()) + " bytes";
        core_.ReportClosed(id_, peer_.ip, why);
        listener_.OnParseError(id_, ENOBUFS, why);
        Abandon();
        return false;
    }
    if (now < held_)
        registry.Release(held_ - now);
    held_ = now;
    return true;
}

void HttpSession::SetDue(Clock::time_point due)
{
    due_ = due;
    if (!timerArmed_ || due < timerAt_)
        ArmTimer(due);
}

void HttpSession::ArmTimer(Clock::time_point at)
{
    timerArmed_ = true;
    timerAt_ = at;
    // Setting the time cancels a wait under way: its handler sees operation_aborted.
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) { self->OnTimer(ec); });
}

void HttpSession::OnTimer(const boost::system::error_code& ec)
{
    if (ec == asio::error::operation_aborted || state_ == State::Closed)
        return;
    timerArmed_ = false;
    if (Clock::now() < due_) {
        ArmTimer(due_);
        return;
    }
    switch (state_) {
    case State::Idle:
        if (IsTraceEnabled())
            DebugTrace("[tid=%lu] [HttpSession] connid:%lu idle for %s: closed", CurrentThreadId(),
                       static_cast<unsigned long>(id_), Seconds(core_.Limits().idleLimit).c_str());
        Close();
        return;
    case State::Request: {
        const std::string why = "its request was not complete within " + Seconds(core_.Limits().requestLimit);
        core_.ReportClosed(id_, peer_.ip, why);
        listener_.OnParseError(id_, ETIMEDOUT, why);
        Abandon();
        return;
    }
    case State::Draining:
    case State::Closed:
        Close();
        return;
    }
}

void HttpSession::Abandon()
{
    if (state_ == State::Draining || state_ == State::Closed)
        return;
    state_ = State::Draining;
    parser_.reset();
    buffer_.consume(buffer_.size());
    core_.Registry().Release(held_);
    held_ = 0;
    core_.Registry().SetIdle(*idle_, false);
    boost::system::error_code ec;
    // A read or a write may be under way (the request's time ran out): its handler sees
    // operation_aborted and leaves the connection to the drain.
    socket_.cancel(ec);
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    drainLeft_ = kDrainLimit;
    SetDue(Clock::now() + kDrainTime);
    drainBuf_ = std::make_unique<std::array<char, 4096>>();
    DrainRead();
}

void HttpSession::DrainRead()
{
    socket_.async_read_some(asio::buffer(*drainBuf_),
                            [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
                                if (self->state_ != State::Draining)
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
    if (state_ == State::Closed)
        return;
    state_ = State::Closed;
    timer_.cancel();
    core_.Registry().Release(held_);
    held_ = 0;
    core_.Registry().Remove(id_);
    boost::system::error_code ec;
    socket_.close(ec);
    listener_.OnClose(id_);
}
