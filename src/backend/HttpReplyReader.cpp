#include "backend/HttpReplyReader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "backend/IHttpClient.h"

namespace ZaZaza {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;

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

}  // namespace

// Where the reply body goes, piece by piece.
class HttpReplyReader::Sink {
public:
    Sink(std::string* response, const std::string* fileName, size_t limit)
        : response_(response), fileName_(fileName), limit_(limit)
    {
    }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;
    ~Sink()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }

    size_t Limit() const { return limit_; }
    // Why a piece was refused (0: none was), and the system's words for a failed write.
    int64_t Failure() const { return failure_; }
    const std::string& FailureText() const { return failureText_; }
    void Refuse(int64_t failure) { failure_ = failure; }

    bool Take(beast::string_view data)
    {
        const size_t n = data.size();
        if (n == 0)
            return true;
        if (n > limit_ - received_) {
            failure_ = HttpError::kBodyTooLarge;
            return false;
        }
        received_ += n;
        if (response_) {
            response_->append(data.data(), n);
            return true;
        }
        if (fd_ < 0) {
            fd_ = ::open(fileName_->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd_ < 0) {
                failure_ = HttpError::kWriteFailed;
                failureText_ = std::strerror(errno);
                return false;
            }
        }
        size_t done = 0;
        while (done < n) {
            const ssize_t w = ::write(fd_, data.data() + done, n - done);
            if (w <= 0) {
                failure_ = HttpError::kWriteFailed;
                failureText_ = w < 0 ? std::strerror(errno) : "nothing written";
                return false;
            }
            done += static_cast<size_t>(w);
        }
        return true;
    }

private:
    std::string* response_;
    const std::string* fileName_;
    size_t limit_;
    size_t received_ = 0;
    int fd_ = -1;
    int64_t failure_ = 0;
    std::string failureText_;
};

// Beast's HTTP/1.1 reply parser, handing the body straight to the sink. A transfer coding
// other than chunked is refused: the body could not be read as sent.
class HttpReplyReader::Parser : public http::basic_parser<false> {
public:
    explicit Parser(Sink& sink) : sink_(sink)
    {
        header_limit(static_cast<std::uint32_t>(4 * kMaxHeader));
        // The sink keeps the limit. (Boost 1.74 takes boost::none as a limit of zero for a
        // body with a Content-Length, so "no limit" is the largest value.)
        body_limit(std::numeric_limits<std::uint64_t>::max());
        eager(true);
    }
    bool BadCoding() const { return badCoding_; }

    // What a failure of the body's parse means: the sink's refusal, or the framing's fault.
    int64_t BodyError(const error_code& ec) const
    {
        if (sink_.Failure() != 0)
            return sink_.Failure();
        if (ec == http::error::partial_message)
            return HttpError::kPartialBody;
        if (ec == http::error::bad_chunk || ec == http::error::bad_chunk_extension)
            return HttpError::kReceiveFailed;
        return HttpError::kBadReply;
    }
    std::string BodyWhy(const error_code& ec) const
    {
        if (sink_.Failure() != 0)
            return sink_.FailureText();
        if (ec == http::error::bad_chunk || ec == http::error::bad_chunk_extension)
            return "a broken chunk";
        return std::string();
    }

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
        if (length && *length > sink_.Limit()) {
            sink_.Refuse(HttpError::kBodyTooLarge);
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

    Sink& sink_;
    bool badCoding_ = false;
};

HttpReplyReader::HttpReplyReader(std::string* response, const std::string* fileName, size_t bodyLimit,
                                 int32_t* status)
    : sink_(std::make_unique<Sink>(response, fileName, bodyLimit)), status_(status)
{
}

HttpReplyReader::~HttpReplyReader() = default;

HttpReplyReader::State HttpReplyReader::Finish(int64_t code, std::string why)
{
    if (state_ != State::Reading)
        return state_;
    state_ = code == 0 ? State::Done : State::Failed;
    code_ = code;
    why_ = std::move(why);
    return state_;
}

HttpReplyReader::State HttpReplyReader::Take(const char* data, size_t size)
{
    if (state_ != State::Reading || size == 0)
        return state_;
    started_ = true;
    in_.append(data, size);
    return TakeBody();
}

// Takes what has arrived: the header once it is complete, then the body.
HttpReplyReader::State HttpReplyReader::TakeBody()
{
    if (!parser_ && TakeHeader(false) != Header::Taken)
        return state_;
    error_code ec;
    while (!in_.empty() && !parser_->is_done()) {
        // The parser may take part of the input and still ask for more (a chunk header
        // cut off by the end of a read): what it took is gone either way.
        const size_t n = parser_->put(asio::buffer(in_), ec);
        in_.erase(0, n);
        if (ec == http::error::need_more)
            break;
        if (ec)
            return Finish(parser_->BodyError(ec), parser_->BodyWhy(ec));
        if (n == 0)
            break;
    }
    if (parser_->is_done())
        return Finish(0);
    return state_;
}

HttpReplyReader::State HttpReplyReader::AtEnd()
{
    if (state_ != State::Reading)
        return state_;
    if (!started_)
        return Finish(HttpError::kNothingReceived);
    if (!parser_) {
        // A header cut off by the close ends with its last complete line; without a
        // complete status line there was no reply.
        if (TakeHeader(true) != Header::Taken)
            return Finish(HttpError::kNothingReceived);  // unless it failed already
        if (TakeBody() != State::Reading)
            return state_;
    }
    error_code ec;
    parser_->put_eof(ec);
    if (ec)
        return Finish(parser_->BodyError(ec), parser_->BodyWhy(ec));
    return Finish(0);
}

// Looks for a complete reply header at the start of in_ (lines may end with CRLF or LF
// alone); interim 1xx replies are dropped on the way. The final one goes to a new parser
// with its status line and line ends in the form Beast reads. A status code goes to the
// status output once its line is read. At the close (`atEnd`), a header ends at its last
// complete line.
HttpReplyReader::Header HttpReplyReader::TakeHeader(bool atEnd)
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
        if (end > kMaxHeader) {
            Finish(HttpError::kHeaderTooLarge);
            return Header::Failed;
        }
        header += "\r\n";
        in_.erase(0, cut ? in_.size() : end);
        if (status / 100 == 1 && status != 101) {
            // An interim reply; the final one follows, unless the server only stalls.
            if (++interim_ > kMaxInterim) {
                Finish(HttpError::kBadReply, kTooManyInterim);
                return Header::Failed;
            }
            continue;
        }

        parser_ = std::make_unique<Parser>(*sink_);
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

HttpReplyReader::Header HttpReplyReader::TooLarge(size_t size)
{
    if (size <= kMaxHeader)
        return Header::Pending;
    Finish(HttpError::kHeaderTooLarge);
    return Header::Failed;
}

}  // namespace ZaZaza
