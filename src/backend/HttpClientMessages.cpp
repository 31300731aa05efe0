/*
 * Turns a failure code and the attempt's own words into one line for the log. The code picks the
 * sentence, and the call context fills in server, limits and file name. "why" plays two parts: for
 * some codes it is text to append, for others a marker, compared by content, that selects between
 * sentences.
 */
#include "backend/HttpClientMessages.h"

#include "backend/HttpReplyReader.h"

namespace ZaZaza {

namespace {

// A size in whole MiB when it is one, otherwise in bytes.
std::string SizeText(size_t bytes)
{
    // 67108864 bytes reads "64 MiB", while 1500000 stays "1500000 bytes". The >= test keeps 0,
    // which also divides evenly, as "0 bytes".
    constexpr size_t kMiB = size_t(1) << 20;
    if (bytes >= kMiB && bytes % kMiB == 0)
        return std::to_string(bytes / kMiB) + " MiB";
    return std::to_string(bytes) + " bytes";
}

}  // namespace

std::string DescribeHttpFailure(int64_t code, const std::string& why, const HttpCallContext& call)
{
    const std::string& host = call.host;
    const HttpTimeouts& timeouts = call.timeouts;
    const std::string server = host + ":" + std::to_string(call.port);
    // Adds the reason only when there is one, so that no message ends in a bare colon.
    const auto with = [&why](std::string text) { return why.empty() ? text : text + ": " + why; };
    const auto seconds = [](int32_t s, int64_t otherwise) { return std::to_string(s > 0 ? s : otherwise) + " s"; };
    switch (code) {
    case HttpAbort::kAbandoned:
        return "abandoned: the program is stopping";
    case HttpError::kUnsupportedProtocol:
        // A given reason replaces the standard sentence here, with the server in brackets.
        return why.empty() ? "the reply from " + server + " is not HTTP" : why + " (" + server + ")";
    case HttpError::kBadAddress:
        return "\"" + host + "\" is not a host name or address";
    case HttpError::kCannotResolve:
        return with("cannot resolve " + host);
    case HttpError::kCannotConnect:
        return with("cannot connect to " + server);
    case HttpError::kBadReply:
        if (why == HttpReplyReader::kTooManyInterim)
            return "the reply from " + server + " came with more than " +
                   std::to_string(HttpReplyReader::kMaxInterim) + " interim replies";
        return "the reply header from " + server + " cannot be read";
    case HttpError::kPartialBody:
        return "the connection to " + server + " ended before the whole reply body came";
    case HttpError::kWriteFailed:
        return with("cannot write " + (call.fileName ? *call.fileName : std::string("the reply file")));
    case HttpError::kHeaderTooLarge:
        return "the reply header from " + server + " is larger than " +
               std::to_string(HttpReplyReader::kMaxHeader / 1024) + " kB (or memory ran out)";
    // The braces confine "whole": without them the later case labels would jump past its
    // initialisation, which does not compile.
    case HttpError::kTimedOut: {
        const std::string whole = seconds(timeouts.total, HttpTimeouts::kDefaultTotal);
        if (why == HttpStep::kSending)
            return "sending the request to " + server + " did not end within " + whole;
        if (why == HttpStep::kAwaiting)
            return "no reply from " + server + " within " + whole;
        if (why == HttpStep::kReading)
            return "the reply from " + server + " did not end within " + whole;
        // Without a step name the time ran out while connecting, so the connect limit is quoted.
        // The division drops fractions: 1500 ms reads "1 s".
        return "cannot connect to " + server + ": no answer within " +
               std::to_string(call.connectLimit.count() / 1000) + " s";
    }
    case HttpError::kIdleLimit:
        if (why == HttpStep::kSending)
            return "sending the request to " + server + " stalled for " + seconds(timeouts.send, 0);
        if (why == HttpStep::kReading)
            return "the reply from " + server + " stalled for " + seconds(timeouts.receive, 0);
        // Waiting for the first byte is measured against the receive limit, as reading is.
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
        return "the reply body from " + server + " is larger than " + SizeText(call.bodyLimit);
    // Keeps a code without its own sentence readable: 99 gives "error 99 with" and the server,
    // plus the reason if any.
    default:
        return with("error " + std::to_string(code) + " with " + server);
    }
}

}  // namespace ZaZaza
