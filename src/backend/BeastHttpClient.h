#pragma once
// The HTTP client over Boost.Asio and Boost.Beast's reply parser. Each attempt opens a fresh
// connection: HTTP/1.0 straight to the server (proxy variables are not read), no redirects
// followed, no cookies, no cache, no connection kept. The request carries the Host header
// and, for a POST, the two headers of IHttpClient and the body unchanged; nothing else. The
// reply is read whatever its framing (Content-Length, chunked, or up to the close); up to
// HttpReplyReader::kMaxInterim interim 1xx replies are skipped, one more ends the attempt (code 8). A reply
// body over the body limit (4 MiB unless set) ends the attempt as soon as it is announced
// (Content-Length) or has come that far (code 63); nothing beyond the limit is kept.
//
// Time-outs per attempt: the connect time-out covers the name lookup and the connection
// (code 28 when it passes; 300 s when none is given); the send and receive time-outs
// are idle limits, the longest time without a byte going out while the request is sent and
// without a byte coming in while the reply is awaited and read (code 42). Above them, the
// attempt's whole time (HttpTimeouts::total, 60 s unless given) bounds the connection, the
// request and the whole reply together, counted from the start of the attempt, so that a
// server that keeps the idle limits at bay (a byte every few seconds, endless interim
// replies sent slowly) still ends the attempt (code 28); the connect time-out never reaches
// past it. A refused or unreachable server is code 7; the other values are in HttpError
// (IHttpClient.h). Failed attempts are repeated as the retry policy says; each has the whole
// time again.
//
// The host is a name or an address in the forms the system resolver reads (an IPv6 address
// in brackets); text that cannot be a host is refused at once with code 3, before any
// lookup. Names are looked up with the system resolver before the connection; that lookup
// is not cut short by the time-outs or the abort (the backend is configured by address).
// There is no TLS: a secure client's calls end with code 1 without connecting.
//
// An HttpAbort set on the client is checked before every attempt and watched during one:
// the attempt under way is abandoned at the abort's deadline (a request is noticed within
// 0.1 s), the call then returns HttpAbort::kAbandoned; the pause between attempts waits on
// the abort.
//
// The parts: the reply is read by HttpReplyReader, a failure's message is worded by
// HttpClientMessages, the attempts are repeated by IHttpClient::Repeat; this class makes the
// connection, sends the request and keeps the time-outs and the abort.
//
// Threads: each call runs on its caller's thread, one call at a time per client; an attempt
// runs its asynchronous connect, send, receive and timers on an io_context of its own,
// driven by the calling thread until the attempt ends. Nothing outlives an attempt: the
// connection, the context and the reply file are closed before the call goes on.

#include <cstddef>

#include "backend/HttpReplyReader.h"
#include "backend/IHttpClient.h"

namespace ZaZaza {

class BeastHttpClient : public IHttpClient {
public:
    // A reply body larger than this ends the attempt with HttpError::kBodyTooLarge: far above
    // the largest configuration reply (tens of kB), far below what would strain the machine.
    static constexpr size_t kDefaultBodyLimit = size_t(4) << 20;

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
