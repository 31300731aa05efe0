#pragma once
// The HTTP client over libcurl. Each attempt uses a fresh handle: HTTP/1.0 straight to the
// server (proxy variables are ignored), no redirects followed, no cookies, no cache, no
// connection kept. The connect time-out is curl's; the send and receive time-outs are idle
// limits (the longest time without progress while the request goes out and while the
// reply comes in), checked from curl's progress callback: an attempt stopped by one ends
// with curl's code 42 (aborted by callback). A connect time-out is code 28, a refused
// connection code 7. Failed attempts are repeated as the retry policy says.
// An HttpAbort set on the client is checked between attempts and, during one, from the
// same progress callback (curl calls it at least about once a second, also while it
// connects): an attempt abandoned at the abort's deadline ends the call with
// HttpAbort::kAbandoned, and the pause between attempts waits on the abort.

#include <cstddef>

#include "backend/IHttpClient.h"

namespace ZaZaza {

class CurlHttpClient : public IHttpClient {
public:
    // A reply body larger than this ends the attempt with code 63 (CURLE_FILESIZE_EXCEEDED).
    static constexpr size_t kDefaultBodyLimit = size_t(64) << 20;

    using IHttpClient::IHttpClient;

    ErrorCode Get(std::string& response, const std::string& path, int32_t* status, const RetryPolicy& retry,
                  const HttpTimeouts& timeouts) override;
    ErrorCode Post(const std::string& body, std::string& response, const std::string& path, int32_t* status,
                   const RetryPolicy& retry, const HttpTimeouts& timeouts) override;
    ErrorCode PostToFile(const std::string& body, const std::string& fileName, const std::string& path,
                         int32_t* status, const RetryPolicy& retry, const HttpTimeouts& timeouts) override;

    void SetBodyLimit(size_t bytes) { bodyLimit_ = bytes; }

private:
    struct Request;
    int64_t Attempt(const Request& req);
    ErrorCode Run(const Request& req, const RetryPolicy& retry);

    size_t bodyLimit_ = kDefaultBodyLimit;
};

}  // namespace ZaZaza
