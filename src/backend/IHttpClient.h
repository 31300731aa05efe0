#pragma once
// The HTTP client seen by its callers: one request per call, synchronous, repeated as the
// retry policy says. Every call returns an ErrorCode: 0 when a response body was read
// completely (whatever its HTTP status), otherwise a non-zero error value.

#include <cstdint>
#include <string>

#include "backend/ErrorCode.h"

// How often a failed request is repeated: at most `retries` + 1 attempts, `delayMs` apart.
struct RetryPolicy {
    int32_t retries = 0;
    uint32_t delayMs = 0;
};

// Per-attempt time-outs in seconds: to connect, and the longest time without progress while
// sending and while receiving. Zero or less means no limit of ours.
struct HttpTimeouts {
    int32_t connect = 30;
    int32_t send = 30;
    int32_t receive = 30;
};

namespace ZaZaza {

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
    std::string host_;
    uint16_t port_ = 0;
    bool secure_ = false;
};

}  // namespace ZaZaza
