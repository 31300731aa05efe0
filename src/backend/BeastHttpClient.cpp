#include "backend/BeastHttpClient.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <new>
#include <optional>
#include <thread>
#include <unistd.h>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>

namespace ZaZaza {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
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

// Reads a status line ("HTTP/1.0 200 OK", also "HTTP/1.1", "HTTP/2", "HTTP/3", the
// protocol name in any letter case, the reason optional) into its status code; false when
// the line is not one.
bool ReadStatusLine(beast::string_view line, int& status)
{
    if (line.size() < 5 || !beast::iequals(line.substr(0, 5), "HTTP/"))
        return false;
    line.remove_prefix(5);
    if (line.size() >= 3 && (line.substr(0, 3) == "1.0" || line.substr(0, 3) == "1.1"))
        line.remove_prefix(3);
    else if (!line.empty() && (line[0] == '2' || line[0] == '3'))
        line.remove_prefix(1);
    else
        return false;
    if (line.size() < 4 || line[0] != ' ')
        return false;
    status = 0;
    for (size_t i = 1; i < 4; ++i) {
        if (line[i] < '0' || line[i] > '9')
            return false;
        status = status * 10 + (line[i] - '0');
    }
    if (line.size() > 4 && line[4] >= '0' && line[4] <= '9')
        return false;
    return status >= 100;
}

// Where the reply body of one attempt goes, piece by piece.
struct BodySink {
    std::string* response = nullptr;        // Get, Post
    const std::string* fileName = nullptr;  // PostToFile
    size_t limit = 0;
    size_t received = 0;
    int fd = -1;
    int64_t failure = 0;  // why a piece was refused
    std::string failureText;  // the system's words for a failed write

    BodySink() = default;
    BodySink(const BodySink&) = delete;
    BodySink& operator=(const BodySink&) = delete;
    ~BodySink()
    {
        if (fd >= 0)
            ::close(fd);
    }

    bool Take(beast::string_view data)
    {
        const size_t n = data.size();
        if (n == 0)
            return true;
        if (n > limit - received) {
            failure = HttpError::kBodyTooLarge;
            return false;
        }
        received += n;
        if (response) {
            response->append(data.data(), n);
            return true;
        }
        if (fd < 0) {
            fd = ::open(fileName->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0) {
                failure = HttpError::kWriteFailed;
                failureText = std::strerror(errno);
                return false;
            }
        }
        size_t done = 0;
        while (done < n) {
            const ssize_t w = ::write(fd, data.data() + done, n - done);
            if (w <= 0) {
                failure = HttpError::kWriteFailed;
                failureText = w < 0 ? std::strerror(errno) : "nothing written";
                return false;
            }
            done += static_cast<size_t>(w);
        }
        return true;
    }
};

// Beast's HTTP/1.1 reply parser, handing the body straight to the sink. A transfer coding
// other than chunked is refused: the body could not be read as sent.
class ReplyParser : public http::basic_parser<false> {
public:
    explicit ReplyParser(BodySink& sink) : sink_(sink)
    {
        header_limit(static_cast<std::uint32_t>(4 * BeastHttpClient::kMaxHeader));
        // The sink keeps the limit. (Boost 1.74 takes boost::none as a limit of zero for a
        // body with a Content-Length, so "no limit" is the largest value.)
        body_limit(std::numeric_limits<std::uint64_t>::max());
        eager(true);
    }
    bool BadCoding() const { return badCoding_; }

private:
    void on_request_impl(http::verb, beast::string_view, beast::string_view, int, error_code&) override {}
    void on_response_impl(int, beast::string_view, int, error_code&) override {}
    void on_field_impl(http::field name, beast::string_view, beast::string_view value, error_code& ec) override
    {
        if (name != http::field::transfer_encoding)
            return;
        for (const auto& coding : http::token_list{value}) {
            if (!beast::iequals(coding, "chunked") && !beast::iequals(coding, "identity")) {
                badCoding_ = true;
                ec = http::error::bad_transfer_encoding;
                return;
            }
        }
    }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override
    {
        // A body announced larger than the limit is refused before any of it is read.
        if (length && *length > sink_.limit) {
            sink_.failure = HttpError::kBodyTooLarge;
            ec = http::error::body_limit;
        }
    }
    size_t on_body_impl(beast::string_view body, error_code& ec) override { return Deliver(body, ec); }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
    size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override
    {
        return Deliver(body, ec);
    }
    void on_finish_impl(error_code&) override {}

    size_t Deliver(beast::string_view body, error_code& ec)
    {
        if (!sink_.Take(body)) {
            ec = http::error::body_limit;
            return 0;
        }
        return body.size();
    }

    BodySink& sink_;
    bool badCoding_ = false;
};

// One attempt: look-up, connect, send, receive, with its timers, on a context of its own.
// Every handler runs on the thread that called Run; Finish ends the attempt once.
class Exchange {
public:
    Exchange(std::vector<tcp::endpoint> endpoints, std::string head, const std::string* body, BodySink& sink,
             int32_t* status, const HttpAbort* abort)
        : endpoints_(std::move(endpoints)), head_(std::move(head)), body_(body), sink_(sink), status_(status),
          abort_(abort)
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
    // "reading"), or kTooManyInterim.
    const std::string& Why() const { return why_; }

    static constexpr const char* kTooManyInterim = "interim";

private:
    enum class Phase { Connecting, Sending, Receiving };
    enum class Header { Pending, Taken, Failed };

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
        return phase_ == Phase::Sending ? "sending" : gotSome_ ? "reading" : "awaiting";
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
                gotSome_ = true;
                Progress();
                in_.append(piece_.data(), n);
                Take();
                if (done_)
                    return;
            }
            if (ec == asio::error::eof) {
                AtEnd();
                return;
            }
            if (ec) {
                Finish(HttpError::kReceiveFailed, ec.message());
                return;
            }
            Receive();
        });
    }

    // Takes what has arrived: the header once it is complete, then the body.
    void Take()
    {
        if (!parser_ && TakeHeader(false) != Header::Taken)
            return;
        error_code ec;
        while (!in_.empty() && !parser_->is_done()) {
            // The parser may take part of the input and still ask for more (a chunk header
            // cut off by the end of a read): what it took is gone either way.
            const size_t n = parser_->put(asio::buffer(in_), ec);
            in_.erase(0, n);
            if (ec == http::error::need_more)
                break;
            if (ec) {
                Finish(BodyError(ec), BodyWhy(ec));
                return;
            }
            if (n == 0)
                break;
        }
        if (parser_->is_done())
            Finish(0);
    }

    // The connection was closed by the server.
    void AtEnd()
    {
        if (!gotSome_) {
            Finish(HttpError::kNothingReceived);
            return;
        }
        if (!parser_) {
            // A header cut off by the close ends with its last complete line; without a
            // complete status line there was no reply.
            if (TakeHeader(true) != Header::Taken) {
                if (!done_)
                    Finish(HttpError::kNothingReceived);
                return;
            }
            Take();
            if (done_)
                return;
        }
        error_code ec;
        parser_->put_eof(ec);
        Finish(ec ? BodyError(ec) : 0, ec ? BodyWhy(ec) : std::string());
    }

    std::string BodyWhy(const error_code& ec) const
    {
        if (sink_.failure != 0)
            return sink_.failureText;
        if (ec == http::error::bad_chunk || ec == http::error::bad_chunk_extension)
            return "a broken chunk";
        return std::string();
    }

    int64_t BodyError(const error_code& ec) const
    {
        if (sink_.failure != 0)
            return sink_.failure;
        if (ec == http::error::partial_message)
            return HttpError::kPartialBody;
        if (ec == http::error::bad_chunk || ec == http::error::bad_chunk_extension)
            return HttpError::kReceiveFailed;
        return HttpError::kBadReply;
    }

    // Looks for a complete reply header at the start of in_ (lines may end with CRLF or LF
    // alone); interim 1xx replies are dropped on the way. The final one goes to a new parser
    // with its status line and line ends in the form Beast reads. A status code goes to the
    // status output once its line is read. At the close (`atEnd`), a header ends at its last
    // complete line.
    Header TakeHeader(bool atEnd)
    {
        for (;;) {
            // Not a reply at all: known from the first bytes.
            const size_t known = std::min<size_t>(in_.size(), 5);
            if (!beast::iequals(beast::string_view(in_.data(), known), beast::string_view("HTTP/", known))) {
                Finish(HttpError::kUnsupportedProtocol);
                return Header::Failed;
            }
            const size_t firstEnd = in_.find('\n');
            if (firstEnd == std::string::npos)
                return TooLarge(in_.size());
            beast::string_view first(in_.data(), firstEnd);
            if (!first.empty() && first.back() == '\r')
                first.remove_suffix(1);
            int status = 0;
            if (!ReadStatusLine(first, status)) {
                Finish(HttpError::kUnsupportedProtocol);
                return Header::Failed;
            }
            if (status_)
                *status_ = status;
            // A 101 reply's body is read as any other's, up to the close.
            std::string header = "HTTP/1.1 " + std::to_string(status == 101 ? 200 : status) + " \r\n";
            size_t pos = firstEnd + 1;
            size_t end = std::string::npos;
            bool cut = false;  // ended by the close: what follows the last complete line goes
            for (;;) {
                const size_t nl = in_.find('\n', pos);
                if (nl == std::string::npos) {
                    if (atEnd) {
                        end = pos;
                        cut = true;
                    }
                    break;
                }
                beast::string_view line(in_.data() + pos, nl - pos);
                if (!line.empty() && line.back() == '\r')
                    line.remove_suffix(1);
                pos = nl + 1;
                if (line.empty()) {
                    end = pos;
                    break;
                }
                header.append(line.data(), line.size());
                header += "\r\n";
            }
            if (end == std::string::npos)
                return TooLarge(in_.size());
            if (end > BeastHttpClient::kMaxHeader) {
                Finish(HttpError::kHeaderTooLarge);
                return Header::Failed;
            }
            header += "\r\n";
            in_.erase(0, cut ? in_.size() : end);
            if (status / 100 == 1 && status != 101) {
                // An interim reply; the final one follows, unless the server only stalls.
                if (++interim_ > BeastHttpClient::kMaxInterim) {
                    Finish(HttpError::kBadReply, kTooManyInterim);
                    return Header::Failed;
                }
                continue;
            }

            parser_.emplace(sink_);
            error_code ec;
            const size_t n = parser_->put(asio::buffer(header), ec);
            if (n == header.size() && ec == http::error::need_more)
                ec = {};  // the whole header taken; a body may follow
            else if (!ec && n != header.size())
                ec = http::error::need_more;
            if (ec) {
                Finish(parser_->BadCoding() ? HttpError::kBadEncoding : HttpError::kBadReply);
                return Header::Failed;
            }
            return Header::Taken;
        }
    }

    Header TooLarge(size_t size)
    {
        if (size <= BeastHttpClient::kMaxHeader)
            return Header::Pending;
        Finish(HttpError::kHeaderTooLarge);
        return Header::Failed;
    }

    asio::io_context io_{1};
    tcp::socket socket_{io_};
    asio::steady_timer limitTimer_{io_};  // the connect time-out, then the idle limits
    asio::steady_timer deadlineTimer_{io_};  // the attempt's whole time
    asio::steady_timer abortTimer_{io_};
    std::vector<tcp::endpoint> endpoints_;
    std::string head_;
    const std::string* body_;
    BodySink& sink_;
    int32_t* status_;
    const HttpAbort* abort_;

    Phase phase_ = Phase::Connecting;
    std::chrono::milliseconds sendIdle_{0};
    std::chrono::milliseconds receiveIdle_{0};
    std::chrono::milliseconds limitArmed_{0};
    Clock::time_point lastProgress_;
    size_t sent_ = 0;
    std::array<char, kReadPiece> piece_;
    std::string in_;  // received, not yet parsed
    bool gotSome_ = false;
    int interim_ = 0;  // interim replies skipped
    std::optional<ReplyParser> parser_;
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

// A size in whole MiB when it is one, otherwise in bytes.
std::string SizeText(size_t bytes)
{
    constexpr size_t kMiB = size_t(1) << 20;
    if (bytes >= kMiB && bytes % kMiB == 0)
        return std::to_string(bytes / kMiB) + " MiB";
    return std::to_string(bytes) + " bytes";
}

// What a failed call's code means, for the caller's logs ("pullconfig fail: ... err:<text>"):
// what happened, with whom, and the system's words where there are some.
std::string Describe(int64_t code, const std::string& why, const std::string& host, uint16_t port,
                     const HttpTimeouts& timeouts, const std::string* fileName, size_t bodyLimit)
{
    const std::string server = host + ":" + std::to_string(port);
    const auto with = [&why](std::string text) { return why.empty() ? text : text + ": " + why; };
    const auto seconds = [](int32_t s, int64_t otherwise) { return std::to_string(s > 0 ? s : otherwise) + " s"; };
    switch (code) {
    case HttpAbort::kAbandoned:
        return "abandoned: the program is stopping";
    case HttpError::kUnsupportedProtocol:
        return why.empty() ? "the reply from " + server + " is not HTTP" : why + " (" + server + ")";
    case HttpError::kBadAddress:
        return "\"" + host + "\" is not a host name or address";
    case HttpError::kCannotResolve:
        return with("cannot resolve " + host);
    case HttpError::kCannotConnect:
        return with("cannot connect to " + server);
    case HttpError::kBadReply:
        if (why == Exchange::kTooManyInterim)
            return "the reply from " + server + " came with more than " +
                   std::to_string(BeastHttpClient::kMaxInterim) + " interim replies";
        return "the reply header from " + server + " cannot be read";
    case HttpError::kPartialBody:
        return "the connection to " + server + " ended before the whole reply body came";
    case HttpError::kWriteFailed:
        return with("cannot write " + (fileName ? *fileName : std::string("the reply file")));
    case HttpError::kHeaderTooLarge:
        return "the reply header from " + server + " is larger than " +
               std::to_string(BeastHttpClient::kMaxHeader / 1024) + " kB (or memory ran out)";
    case HttpError::kTimedOut: {
        const std::string whole = seconds(timeouts.total, HttpTimeouts::kDefaultTotal);
        if (why == "sending")
            return "sending the request to " + server + " did not end within " + whole;
        if (why == "awaiting")
            return "no reply from " + server + " within " + whole;
        if (why == "reading")
            return "the reply from " + server + " did not end within " + whole;
        return "cannot connect to " + server + ": no answer within " +
               std::to_string(ConnectLimit(timeouts).count() / 1000) + " s";
    }
    case HttpError::kIdleLimit:
        if (why == "sending")
            return "sending the request to " + server + " stalled for " + seconds(timeouts.send, 0);
        if (why == "reading")
            return "the reply from " + server + " stalled for " + seconds(timeouts.receive, 0);
        return "no reply from " + server + " within " + seconds(timeouts.receive, 0);
    case HttpError::kNothingReceived:
        return server + " closed the connection without a reply";
    case HttpError::kSendFailed:
        return with("sending the request to " + server + " failed");
    case HttpError::kReceiveFailed:
        return with("receiving the reply from " + server + " failed");
    case HttpError::kBadEncoding:
        return "the reply from " + server + " uses a transfer coding other than chunked";
    case HttpError::kBodyTooLarge:
        return "the reply body from " + server + " is larger than " + SizeText(bodyLimit);
    default:
        return with("error " + std::to_string(code) + " with " + server);
    }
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
        BodySink sink;
        sink.response = req.response;
        sink.fileName = req.fileName;
        sink.limit = bodyLimit_;
        Exchange exchange(std::move(endpoints), std::move(head), req.post ? req.body : &kNoBody, sink, req.status,
                          abort_);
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
    int32_t n = retry.retries;
    for (;;) {
        if (abort_ && abort_->Expired()) {
            // No attempt past the deadline; the outputs read as after a failed attempt.
            if (req.response)
                req.response->clear();
            if (req.status)
                *req.status = 0;
            return ErrorCode(HttpAbort::kAbandoned, Describe(HttpAbort::kAbandoned, std::string(), host_, port_,
                                                             req.timeouts, req.fileName, bodyLimit_));
        }
        ErrorCode result(Attempt(req), std::string());
        // A failure says what happened; success keeps the message empty.
        if (result.code != 0)
            result.message = Describe(result.code, req.why, host_, port_ != 0 ? port_ : kHttpPort, req.timeouts,
                                      req.fileName, bodyLimit_);
        if (result.code == 0 || result.code == HttpAbort::kAbandoned || n <= 0)
            return result;
        const std::chrono::milliseconds pause(retry.delayMs);
        if (abort_)
            abort_->Pause(pause);  // ends at once on a request to stop
        else
            std::this_thread::sleep_for(pause);
        --n;
    }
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
