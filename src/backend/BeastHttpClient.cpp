#include "backend/BeastHttpClient.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "backend/HttpClientMessages.h"
#include "backend/HttpReplyReader.h"

namespace ZaZaza {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// How often an attempt looks at its abort; a known deadline is waited for exactly.
constexpr std::chrono::milliseconds kAbortPoll(100);
// The connect time-out when the caller gives none.
constexpr std::chrono::seconds kDefaultConnectTimeout(300);
constexpr size_t kReadPiece = 16 * 1024;
constexpr uint16_t kHttpPort = 80;

std::chrono::milliseconds Seconds(int32_t s)
{
    return std::chrono::milliseconds(s > 0 ? static_cast<int64_t>(s) * 1000 : 0);
}

// The text to look up for `host`, or nothing when the text cannot be a host: empty, with a
// control, space, non-ASCII or URL delimiter byte, or brackets around something that is not
// an IPv6 address.
std::optional<std::string> LookupName(const std::string& host)
{
    if (host.empty())
        return std::nullopt;
    if (host[0] == '[') {
        if (host.size() < 3 || host.back() != ']')
            return std::nullopt;
        const std::string inner = host.substr(1, host.size() - 2);
        error_code ec;
        asio::ip::make_address_v6(inner, ec);
        if (ec)
            return std::nullopt;
        return inner;
    }
    static const char kDelimiters[] = "/:#?!@{}[]\\$'\"^`*<>=;,+&()";
    for (const unsigned char c : host) {
        if (c <= 0x20 || c >= 0x7f || std::strchr(kDelimiters, c) != nullptr)
            return std::nullopt;
    }
    return host;
}

// The request target: "/" in front when missing; in the path, spaces as "%20"; in the query
// (from the first '?'), spaces as '+'; bytes from 0x80 as "%xx". Everything else as given.
std::string Target(const std::string& path)
{
    const std::string text(path.c_str());  // a path ends at its first zero byte
    std::string out;
    if (text.empty() || text[0] != '/')
        out.push_back('/');
    bool query = false;
    static const char kHex[] = "0123456789abcdef";
    for (const unsigned char c : text) {
        if (c == '?')
            query = true;
        if (c == ' ') {
            out += query ? "+" : "%20";
        } else if (c >= 0x80) {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// One attempt's exchange: connect, send, and receive into the reply reader, with its timers,
// on a context of its own. Every handler runs on the thread that called Run; Finish ends the
// attempt once.
class Exchange {
public:
    Exchange(std::vector<tcp::endpoint> endpoints, std::string head, const std::string* body,
             HttpReplyReader& reply, const HttpAbort* abort)
        : endpoints_(std::move(endpoints)), head_(std::move(head)), body_(body), reply_(reply), abort_(abort)
    {
    }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // `connectBy` is no later than `endBy`, the end of the attempt's whole time.
    int64_t Run(Clock::time_point connectBy, Clock::time_point endBy, std::chrono::milliseconds sendIdle,
                std::chrono::milliseconds receiveIdle)
    {
        sendIdle_ = sendIdle;
        receiveIdle_ = receiveIdle;
        WatchAbort();
        if (!done_) {
            if (Clock::now() >= connectBy) {
                Finish(HttpError::kTimedOut);
            } else {
                deadlineTimer_.expires_at(endBy);
                deadlineTimer_.async_wait([this](const error_code& ec) {
                    // While connecting, the connect limit (never later) speaks for it.
                    if (!ec && !done_ && phase_ != Phase::Connecting)
                        Finish(HttpError::kTimedOut, StepName());
                });
                limitTimer_.expires_at(connectBy);
                limitTimer_.async_wait([this](const error_code& ec) {
                    if (!ec && !done_ && phase_ == Phase::Connecting)
                        Finish(HttpError::kTimedOut);
                });
                Connect(0);
            }
        }
        io_.run();
        return result_;
    }

    // Why the attempt failed, in the system's words where it gave some (a refused connection,
    // a reset), which step an idle limit or the whole time ended ("sending", "awaiting",
    // "reading": HttpStep), or what the reply reader said of the reply.
    const std::string& Why() const { return why_; }

private:
    enum class Phase { Connecting, Sending, Receiving };

    void Finish(int64_t code, std::string why = std::string())
    {
        if (done_)
            return;
        done_ = true;
        result_ = code;
        why_ = std::move(why);
        error_code ignored;
        socket_.close(ignored);
        limitTimer_.cancel();
        deadlineTimer_.cancel();
        abortTimer_.cancel();
    }

    // The step under way, as Why names it.
    const char* StepName() const
    {
        return phase_ == Phase::Sending ? HttpStep::kSending
               : reply_.Started()       ? HttpStep::kReading
                                        : HttpStep::kAwaiting;
    }

    // Looks at the abort every kAbortPoll and, once a stop is requested, at its deadline too
    // (a later request may still bring the deadline forward).
    void WatchAbort()
    {
        if (abort_ == nullptr || done_)
            return;
        const auto now = Clock::now();
        Clock::time_point deadline;
        if (abort_->Deadline(deadline)) {
            if (now >= deadline) {
                Finish(HttpAbort::kAbandoned);
                return;
            }
            abortTimer_.expires_at(std::min(deadline, now + kAbortPoll));
        } else {
            abortTimer_.expires_at(now + kAbortPoll);
        }
        abortTimer_.async_wait([this](const error_code& ec) {
            if (!ec)
                WatchAbort();
        });
    }

    void Connect(size_t index)
    {
        if (done_)
            return;
        if (index >= endpoints_.size()) {
            Finish(HttpError::kCannotConnect, connectError_.message());
            return;
        }
        error_code ec;
        socket_.close(ec);
        socket_.open(endpoints_[index].protocol(), ec);
        if (ec) {
            connectError_ = ec;
            Connect(index + 1);
            return;
        }
        socket_.async_connect(endpoints_[index], [this, index](const error_code& ec) {
            if (done_)
                return;
            if (ec) {
                connectError_ = ec;
                Connect(index + 1);
                return;
            }
            error_code ignored;
            socket_.set_option(tcp::no_delay(true), ignored);
            phase_ = Phase::Sending;
            Progress();
            Send();
        });
    }

    // The idle limit of the current phase, measured from the last byte that moved.
    void Progress()
    {
        lastProgress_ = Clock::now();
        const auto limit = phase_ == Phase::Sending ? sendIdle_ : receiveIdle_;
        if (limit.count() <= 0) {
            limitTimer_.cancel();
            return;
        }
        if (limitArmed_ == limit && limitTimer_.expiry() > Clock::now())
            return;  // the waiting timer checks again from lastProgress_ when it fires
        limitArmed_ = limit;
        limitTimer_.expires_at(lastProgress_ + limit);
        limitTimer_.async_wait([this](const error_code& ec) { OnLimit(ec); });
    }

    void OnLimit(const error_code& ec)
    {
        if (ec || done_)
            return;
        const auto limit = phase_ == Phase::Sending ? sendIdle_ : receiveIdle_;
        if (Clock::now() - lastProgress_ >= limit) {
            Finish(HttpError::kIdleLimit, StepName());
            return;
        }
        limitTimer_.expires_at(lastProgress_ + limit);
        limitTimer_.async_wait([this](const error_code& ec) { OnLimit(ec); });
    }

    void Send()
    {
        std::array<asio::const_buffer, 2> pieces;
        if (sent_ < head_.size()) {
            pieces[0] = asio::buffer(head_) + sent_;
            pieces[1] = asio::buffer(*body_);
        } else {
            pieces[1] = asio::buffer(*body_) + (sent_ - head_.size());
        }
        socket_.async_write_some(pieces, [this](const error_code& ec, size_t n) {
            if (done_)
                return;
            if (ec) {
                Finish(HttpError::kSendFailed, ec.message());
                return;
            }
            sent_ += n;
            if (sent_ < head_.size() + body_->size()) {
                Progress();
                Send();
                return;
            }
            phase_ = Phase::Receiving;
            limitArmed_ = {};
            Progress();
            Receive();
        });
    }

    void Receive()
    {
        socket_.async_read_some(asio::buffer(piece_), [this](const error_code& ec, size_t n) {
            if (done_)
                return;
            if (n > 0) {
                Progress();
                if (reply_.Take(piece_.data(), n) != HttpReplyReader::State::Reading) {
                    Finish(reply_.Code(), reply_.Why());
                    return;
                }
            }
            if (ec == asio::error::eof) {
                // The connection was closed by the server.
                reply_.AtEnd();
                Finish(reply_.Code(), reply_.Why());
                return;
            }
            if (ec) {
                Finish(HttpError::kReceiveFailed, ec.message());
                return;
            }
            Receive();
        });
    }

    asio::io_context io_{1};
    tcp::socket socket_{io_};
    asio::steady_timer limitTimer_{io_};  // the connect time-out, then the idle limits
    asio::steady_timer deadlineTimer_{io_};  // the attempt's whole time
    asio::steady_timer abortTimer_{io_};
    std::vector<tcp::endpoint> endpoints_;
    std::string head_;
    const std::string* body_;
    HttpReplyReader& reply_;
    const HttpAbort* abort_;

    Phase phase_ = Phase::Connecting;
    std::chrono::milliseconds sendIdle_{0};
    std::chrono::milliseconds receiveIdle_{0};
    std::chrono::milliseconds limitArmed_{0};
    Clock::time_point lastProgress_;
    size_t sent_ = 0;
    std::array<char, kReadPiece> piece_;
    bool done_ = false;
    int64_t result_ = 0;
    error_code connectError_;  // of the last endpoint tried
    std::string why_;
};

// The attempt's whole time, and its connect limit (never past the whole time).
std::chrono::milliseconds TotalLimit(const HttpTimeouts& timeouts)
{
    return Seconds(timeouts.total > 0 ? timeouts.total : HttpTimeouts::kDefaultTotal);
}
std::chrono::milliseconds ConnectLimit(const HttpTimeouts& timeouts)
{
    const std::chrono::milliseconds connect =
        timeouts.connect > 0 ? Seconds(timeouts.connect) : std::chrono::milliseconds(kDefaultConnectTimeout);
    return std::min(connect, TotalLimit(timeouts));
}

}  // namespace

struct BeastHttpClient::Request {
    bool post = false;
    const std::string* body = nullptr;
    std::string* response = nullptr;
    const std::string* fileName = nullptr;
    std::string path;
    int32_t* status = nullptr;
    HttpTimeouts timeouts;
    // Why the last attempt failed (Exchange::Why, or the step before it), for the message.
    mutable std::string why;
};

int64_t BeastHttpClient::Attempt(const Request& req)
{
    if (req.response)
        req.response->clear();
    if (req.status)
        *req.status = 0;
    req.why.clear();
    if (secure_) {
        req.why = "https is not supported (no TLS)";
        return HttpError::kUnsupportedProtocol;
    }
    const std::optional<std::string> name = LookupName(host_);
    if (!name)
        return HttpError::kBadAddress;
    const uint16_t port = port_ != 0 ? port_ : kHttpPort;

    const auto start = Clock::now();
    const auto connectBy = start + ConnectLimit(req.timeouts);
    const auto endBy = start + TotalLimit(req.timeouts);
    std::string head = (req.post ? "POST " : "GET ") + Target(req.path) + " HTTP/1.0\r\nHost: " + host_;
    if (port != kHttpPort)
        head += ":" + std::to_string(port);
    head += "\r\n";
    static const std::string kNoBody;
    if (req.post) {
        head += "Content-Length: " + std::to_string(req.body->size()) +
                "\r\nContent-Type: application/x-www-form-urlencoded\r\n";
    }
    head += "\r\n";

    try {
        std::vector<tcp::endpoint> endpoints;
        {
            asio::io_context lookupContext(1);
            tcp::resolver resolver(lookupContext);
            error_code ec;
            const auto results = resolver.resolve(*name, std::to_string(port), tcp::resolver::numeric_service, ec);
            if (ec || results.empty()) {
                req.why = ec ? ec.message() : "no address";
                return HttpError::kCannotResolve;
            }
            for (const auto& entry : results)
                endpoints.push_back(entry.endpoint());
        }
        HttpReplyReader reply(req.response, req.fileName, bodyLimit_, req.status);
        Exchange exchange(std::move(endpoints), std::move(head), req.post ? req.body : &kNoBody, reply, abort_);
        const int64_t code =
            exchange.Run(connectBy, endBy, Seconds(req.timeouts.send), Seconds(req.timeouts.receive));
        req.why = exchange.Why();
        return code;
    } catch (const std::bad_alloc&) {
        return HttpError::kHeaderTooLarge;  // out of memory: the value libcurl gave it
    } catch (const std::exception& e) {
        req.why = e.what();
        return HttpError::kReceiveFailed;
    }
}

ErrorCode BeastHttpClient::Run(const Request& req, const RetryPolicy& retry)
{
    HttpCallContext call;
    call.host = host_;
    call.port = port_ != 0 ? port_ : kHttpPort;
    call.timeouts = req.timeouts;
    call.connectLimit = ConnectLimit(req.timeouts);
    call.fileName = req.fileName;
    call.bodyLimit = bodyLimit_;
    const auto attempt = [&]() {
        ErrorCode result(Attempt(req), std::string());
        // A failure says what happened; success keeps the message empty.
        if (result.code != 0)
            result.message = DescribeHttpFailure(result.code, req.why, call);
        return result;
    };
    const auto abandoned = [&]() {
        // No attempt past the deadline; the outputs read as after a failed attempt.
        if (req.response)
            req.response->clear();
        if (req.status)
            *req.status = 0;
        return ErrorCode(HttpAbort::kAbandoned, DescribeHttpFailure(HttpAbort::kAbandoned, std::string(), call));
    };
    return Repeat(retry, attempt, abandoned);
}

ErrorCode BeastHttpClient::Get(std::string& response, const std::string& path, int32_t* status,
                               const RetryPolicy& retry, const HttpTimeouts& timeouts)
{
    Request req;
    req.response = &response;
    req.path = path;
    req.status = status;
    req.timeouts = timeouts;
    return Run(req, retry);
}

ErrorCode BeastHttpClient::Post(const std::string& body, std::string& response, const std::string& path,
                                int32_t* status, const RetryPolicy& retry, const HttpTimeouts& timeouts)
{
    Request req;
    req.post = true;
    req.body = &body;
    req.response = &response;
    req.path = path;
    req.status = status;
    req.timeouts = timeouts;
    return Run(req, retry);
}

ErrorCode BeastHttpClient::PostToFile(const std::string& body, const std::string& fileName, const std::string& path,
                                      int32_t* status, const RetryPolicy& retry, const HttpTimeouts& timeouts)
{
    Request req;
    req.post = true;
    req.body = &body;
    req.fileName = &fileName;
    req.path = path;
    req.status = status;
    req.timeouts = timeouts;
    return Run(req, retry);
}

}  // namespace ZaZaza
