#pragma once
#include <cstdint>
#include <string>

// Result of every HTTP client call (and, as ECodeEx, of a configuration pull): 0 = success,
// otherwise the error value of the failed step (one of HttpError below for the client); the
// message says what failed in words (the address, the system's reason), empty on success.
class ErrorCode {
public:
    ErrorCode() = default;
    ErrorCode(int64_t c, std::string m) : code(c), message(std::move(m)) {}
    virtual ~ErrorCode() = default;
    ErrorCode(const ErrorCode&) = default;
    ErrorCode& operator=(const ErrorCode&) = default;

    int64_t code = 0;
    std::string message;
};

// The HTTP client's error values. They are the numbers the terminal has always logged for
// these failures ("pullconfig fail:... err=code:N"; they were libcurl's codes), so that a
// site's logs and log checks read as before. All are positive; HttpAbort::kAbandoned (-1)
// is the one negative code.
namespace HttpError {
constexpr int64_t kUnsupportedProtocol = 1;  // not an HTTP reply (no "HTTP/x" status line), or https asked for
constexpr int64_t kBadAddress = 3;           // the host text cannot be a host name or address
constexpr int64_t kCannotResolve = 6;        // the host name has no address
constexpr int64_t kCannotConnect = 7;        // refused or unreachable
constexpr int64_t kBadReply = 8;             // a reply header that cannot be read (e.g. its Content-Length),
                                             // or more interim (1xx) replies than the client takes
constexpr int64_t kPartialBody = 18;         // the connection ended before the announced body did
constexpr int64_t kWriteFailed = 23;         // PostToFile: the file could not be created or written
constexpr int64_t kHeaderTooLarge = 27;      // a reply header over 100 kB, or out of memory
constexpr int64_t kTimedOut = 28;            // the connect time-out or the attempt's whole time passed
constexpr int64_t kIdleLimit = 42;           // the send or receive idle limit passed
constexpr int64_t kNothingReceived = 52;     // the connection ended before a complete status line
constexpr int64_t kSendFailed = 55;          // the connection failed while the request went out
constexpr int64_t kReceiveFailed = 56;       // the connection failed during the reply, or a broken chunk
constexpr int64_t kBadEncoding = 61;         // a transfer coding other than chunked
constexpr int64_t kBodyTooLarge = 63;        // the reply body is (or is announced as) over the body limit
}  // namespace HttpError
