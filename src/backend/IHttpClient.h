#pragma once
// The HTTP client seen by its callers: one request per call, synchronous, repeated as the
// retry policy says. Every call returns an ErrorCode: 0 when a response body was read
// completely (whatever its HTTP status), otherwise a non-zero error value.
//
// Threads: a client serves one call at a time on its caller's thread. An HttpAbort given
// to it is the one thing another thread touches: that thread asks the calls to stop while
// one runs. The abort belongs to the caller and outlives every call of the clients it is
// given to.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "shell/ErrorCode.h"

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

// How often a failed request is repeated: at most `retries` + 1 attempts, `delayMs` apart.
struct RetryPolicy {
    int32_t retries = 0;
    uint32_t delayMs = 0;
};

// Per-attempt time-outs in seconds: to connect, and the longest time without progress while
// sending and while receiving (zero or less means no limit of ours); and `total`, the most
// one whole attempt may take (connecting, sending, the whole reply), however the bytes
// trickle in (zero or less means kDefaultTotal: an attempt always ends).
struct HttpTimeouts {
    // Well above a slow but working backend (a configuration reply of a few kB), and above
    // the receive limit, so that a silent backend still reads as "no reply".
    static constexpr int32_t kDefaultTotal = 60;

    int32_t connect = 30;
    int32_t send = 30;
    int32_t receive = 30;
    int32_t total = kDefaultTotal;
};

namespace ZaZaza {

// A request, from another thread, to give up the calls of the clients it is set on (the
// program's stop). Once requested, a call makes no more pauses between its attempts (the
// pause under way ends at once; the attempts left follow without one), starts no attempt
// after the deadline, and abandons the attempt that is still under way at the deadline;
// such a call returns kAbandoned. A request stays until Reset. All operations are
// thread-safe.
class HttpAbort {
public:
    using Clock = std::chrono::steady_clock;
    // The code of a call that was abandoned; no client or system error value is negative.
    static constexpr int64_t kAbandoned = -1;

    // Asks the calls to stop; an attempt under way may go on until `deadline`. A second
    // request keeps the earlier of the two deadlines.
    void Request(Clock::time_point deadline);
    // Back to "not requested".
    void Reset();
    // Requested, and the deadline has passed: nothing may go on.
    bool Expired() const;
    // When requested: true, with the deadline in `deadline`; otherwise false.
    bool Deadline(Clock::time_point& deadline) const;
    // Waits for `pause`, or less when a request comes (or was there already); true when
    // the whole pause passed.
    bool Pause(std::chrono::milliseconds pause) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool requested_ = false;
    Clock::time_point deadline_;
};

class IHttpClient {
public:
    IHttpClient() = default;
    IHttpClient(const std::string& host, uint16_t port, bool secure) : host_(host), port_(port), secure_(secure) {}
    // "host:port"; see SetAddress.
    IHttpClient(const std::string& address, bool secure) { SetAddress(address, secure); }
    virtual ~IHttpClient() = default;

    void SetServer(const std::string& host, uint16_t port, bool secure)
    {
        host_ = host;
        port_ = port;
        secure_ = secure;
    }
    // Reads the address text as scanf's "%[^:]%*[:]%hu" reads it: the host is the text
    // before the first colon (at most 38 bytes), the run of colons is skipped, the port is
    // an unsigned 16-bit decimal number; without a port part the port is 0.
    void SetAddress(const std::string& address, bool secure);

    const std::string& Host() const { return host_; }
    uint16_t Port() const { return port_; }
    bool Secure() const { return secure_; }

    // The request to stop that the calls heed (none by default); see HttpAbort.
    void SetAbort(HttpAbort* abort) { abort_ = abort; }

    // The response body goes to `response` (cleared first); `status`, when given, receives
    // the HTTP status code (0 until one was read).
    virtual ErrorCode Get(std::string& response, const std::string& path, int32_t* status,
                          const RetryPolicy& retry, const HttpTimeouts& timeouts) = 0;
    // POST with the body unchanged and the headers "Content-Length: <n>" and
    // "Content-Type: application/x-www-form-urlencoded".
    virtual ErrorCode Post(const std::string& body, std::string& response, const std::string& path, int32_t* status,
                           const RetryPolicy& retry, const HttpTimeouts& timeouts) = 0;
    // As Post; the body goes to `fileName`, created anew when the first data arrives (an
    // empty body creates no file).
    virtual ErrorCode PostToFile(const std::string& body, const std::string& fileName, const std::string& path,
                                 int32_t* status, const RetryPolicy& retry, const HttpTimeouts& timeouts) = 0;

protected:
    // Runs a call's attempts as `retry` says: until one succeeds or is abandoned, or none is
    // left, `retry.delayMs` apart (a pause ends at once on a request to stop). No attempt
    // starts past the abort's deadline: the call's result is `abandoned()` then.
    ErrorCode Repeat(const RetryPolicy& retry, const std::function<ErrorCode()>& attempt,
                     const std::function<ErrorCode()>& abandoned) const;

    std::string host_;
    uint16_t port_ = 0;
    bool secure_ = false;
    HttpAbort* abort_ = nullptr;
};

}  // namespace ZaZaza
