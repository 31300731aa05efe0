#pragma once
// The reader of one HTTP reply, fed the bytes as they come off the connection: the status
// line and header (lines ending in CRLF or LF alone; "HTTP/1.0", "HTTP/1.1", "HTTP/2",
// "HTTP/3"), up to kMaxInterim interim 1xx replies skipped, then the body whatever its
// framing (Content-Length, chunked, or up to the close) through Beast's reply parser into
// the destination: a string, or a file created when the first body byte arrives. The limits
// are its own: a header over kMaxHeader, a body over the body limit (refused as soon as it
// is announced or has come that far; nothing beyond the limit is kept), one interim reply
// too many. The status code goes to the status output once its line is read.
//
// The result is an HttpError value (ErrorCode.h), 0 for a whole reply, with Why() for the
// message: the system's words for a failed write, "a broken chunk", or kTooManyInterim.
//
// Threads: none of its own; one caller at a time. Lifetime: the destinations outlive it;
// the reply file it opened is closed when it goes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace ZaZaza {

class HttpReplyReader {
public:
    // Interim (1xx) replies skipped before the final one; one more ends the reply with
    // HttpError::kBadReply. A server sends one or two at most.
    static constexpr int kMaxInterim = 5;
    // A reply header (status line and fields) larger than this ends the reply with
    // HttpError::kHeaderTooLarge.
    static constexpr size_t kMaxHeader = size_t(100) << 10;
    // Why() after more interim replies than kMaxInterim.
    static constexpr const char* kTooManyInterim = "interim";

    enum class State { Reading, Done, Failed };

    // The body goes to `response` (appended) when it is given, otherwise to the file
    // `fileName`; at most `bodyLimit` bytes of it. `status` (optional) receives the status
    // code.
    HttpReplyReader(std::string* response, const std::string* fileName, size_t bodyLimit, int32_t* status);
    ~HttpReplyReader();
    HttpReplyReader(const HttpReplyReader&) = delete;
    HttpReplyReader& operator=(const HttpReplyReader&) = delete;

    // Takes the next `size` bytes received. Once the state is no longer Reading, further
    // bytes are ignored.
    State Take(const char* data, size_t size);
    // The server closed the connection: a reply read up to the close ends here (a header
    // cut off by the close ends with its last complete line); anything else is cut short.
    State AtEnd();

    State Now() const { return state_; }
    // Whether any byte of the reply came.
    bool Started() const { return started_; }
    // Once Done or Failed: 0, or the HttpError value.
    int64_t Code() const { return code_; }
    const std::string& Why() const { return why_; }

private:
    class Sink;
    class Parser;
    enum class Header { Pending, Taken, Failed };

    State Finish(int64_t code, std::string why = std::string());
    State TakeBody();
    Header TakeHeader(bool atEnd);
    Header TooLarge(size_t size);

    std::unique_ptr<Sink> sink_;
    std::unique_ptr<Parser> parser_;  // once the final reply's header is read
    int32_t* status_;
    std::string in_;  // received, not yet parsed
    bool started_ = false;
    int interim_ = 0;  // interim replies skipped
    State state_ = State::Reading;
    int64_t code_ = 0;
    std::string why_;
};

}  // namespace ZaZaza
