#pragma once
// What a failed HTTP client call's code means, in words for the caller's logs ("pullconfig
// fail: ... err:<text>"): what happened, with whom, and the system's words where there are
// some. A call that succeeds has no message.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "backend/IHttpClient.h"

namespace ZaZaza {

// The steps an attempt names in its "why" when an idle limit or the whole time ends it.
namespace HttpStep {
constexpr const char* kSending = "sending";    // the request going out
constexpr const char* kAwaiting = "awaiting";  // no byte of the reply yet
constexpr const char* kReading = "reading";    // the reply under way
}  // namespace HttpStep

// The call a message is about: its server (the port in use), its limits and its reply file.
struct HttpCallContext {
    std::string host;
    uint16_t port = 0;
    HttpTimeouts timeouts;
    // The connect time-out the attempt kept (never past the whole time).
    std::chrono::milliseconds connectLimit{0};
    const std::string* fileName = nullptr;  // PostToFile
    size_t bodyLimit = 0;
};

// The message of a failed call with `code` (an HttpError value or HttpAbort::kAbandoned);
// `why` is what the attempt said of it: the system's words (a refused connection, a reset,
// a failed write), a step of HttpStep, HttpReplyReader::kTooManyInterim, or nothing.
std::string DescribeHttpFailure(int64_t code, const std::string& why, const HttpCallContext& call);

}  // namespace ZaZaza
