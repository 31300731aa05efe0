// A failed call's message: what happened, with whom, in the system's words where it gave
// some. The configuration pull logs it ("pullconfig fail:... err=code:N err:<message>"); a
// call that succeeds keeps it empty.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "BackendTestSupport.h"
#include "TestSupport.h"
#include "backend/BeastHttpClient.h"

using bktest::Answer;
using bktest::HttpReply;
using bktest::SeenRequest;
using bktest::TestHttpServer;
using ZaZaza::BeastHttpClient;

namespace {

// The answer is captured by value, so the handler stays valid after the caller's Answer is gone,
// and each connection gets the same behaviour.
TestHttpServer::Handler Answering(Answer a)
{
    return [a](const SeenRequest&, int) { return a; };
}

Answer Raw(const std::string& raw, bool stall = false, bool reset = false)
{
    Answer a;
    a.raw = raw;
    a.stall = stall;
    a.reset = reset;
    return a;
}

}  // namespace

TEST(HttpClientMessages, EachFailureSaysWhatHappened)
{
    vztest::TempDir dir;
    Answer closing;
    closing.closeAtOnce = true;
    struct Case {
        const char* name;
        // The server's behaviour; none: nothing listens on the port.
        std::function<std::unique_ptr<TestHttpServer>()> server;
        std::function<ErrorCode(BeastHttpClient&)> call;
        int64_t code;
        std::string message;  // "P" stands for the server's port
    };
    // Builds a call with the given limits and no retries, so the code and message come from a
    // single attempt. The reply text is dropped, as this table checks only the error.
    const auto post = [](const HttpTimeouts& t) {
        return [t](BeastHttpClient& c) {
            std::string response;
            return c.Post("x", response, "/", nullptr, RetryPolicy{0, 0}, t);
        };
    };
    // Returns a factory, not a server: each server is started in the loop below for its own case
    // and is gone before the next one.
    const auto serving = [](Answer a) {
        return [a] { return std::make_unique<TestHttpServer>(Answering(a)); };
    };
    const HttpTimeouts quick{5, 5, 5};
    // Similar failures are told apart. A stall before the first byte and one after 4 of 100 bytes
    // share kIdleLimit but differ in wording, and an orderly close without a reply has another
    // code than a reset. In the two stall cases only the receive limit of 1 s is short, so the
    // message must name 1 s.
    const std::vector<Case> cases = {
        {"success", serving(Raw(HttpReply(200, "OK", "ok"))), post(quick), 0, ""},
        {"refused", nullptr, post(quick), HttpError::kCannotConnect, "cannot connect to 127.0.0.1:P: Connection refused"},
        {"closed without a reply", serving(closing), post(quick), HttpError::kNothingReceived,
         "127.0.0.1:P closed the connection without a reply"},
        {"not HTTP", serving(Raw("garbage\r\n\r\n")), post(quick), HttpError::kUnsupportedProtocol,
         "the reply from 127.0.0.1:P is not HTTP"},
        {"no reply", serving(Raw("", true)), post(HttpTimeouts{5, 30, 1}), HttpError::kIdleLimit,
         "no reply from 127.0.0.1:P within 1 s"},
        {"reply stalls", serving(Raw("HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\npart", true)),
         post(HttpTimeouts{5, 30, 1}), HttpError::kIdleLimit, "the reply from 127.0.0.1:P stalled for 1 s"},
        {"body cut short", serving(Raw("HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc")), post(quick),
         HttpError::kPartialBody, "the connection to 127.0.0.1:P ended before the whole reply body came"},
        {"reset before a reply", serving(Raw("", false, true)), post(quick), HttpError::kReceiveFailed,
         "receiving the reply from 127.0.0.1:P failed: Connection reset by peer"},
        {"body over the limit", serving(Raw(HttpReply(200, "OK", std::string(2000, 'b')))),
         [](BeastHttpClient& c) {
             // The limit is lowered below the 2000-byte reply, and the message quotes the limit in
             // force.
             c.SetBodyLimit(1024);
             std::string response;
             return c.Post("x", response, "/", nullptr, RetryPolicy{0, 0}, HttpTimeouts{5, 5, 5});
         },
         HttpError::kBodyTooLarge, "the reply body from 127.0.0.1:P is larger than 1024 bytes"},
        {"reply file not writable", serving(Raw(HttpReply(200, "OK", "data"))),
         [&dir](BeastHttpClient& c) {
             // The exchange itself succeeds here. The failure comes from opening the file, so the
             // message names the path and the system's reason, not the server.
             return c.PostToFile("x", dir / "no/such/f.bin", "/", nullptr, RetryPolicy{0, 0}, HttpTimeouts{5, 5, 5});
         },
         HttpError::kWriteFailed, "cannot write " + (dir / "no/such/f.bin") + ": No such file or directory"},
    };
    for (const Case& c : cases) {
        std::unique_ptr<TestHttpServer> server = c.server ? c.server() : nullptr;
        const uint16_t port = server ? server->port() : vztest::FreePort();
        BeastHttpClient client("127.0.0.1", port, false);
        const ErrorCode rc = c.call(client);
        std::string expected = c.message;
        const size_t p = expected.find(":P");
        if (p != std::string::npos)
            expected.replace(p, 2, ":" + std::to_string(port));
        EXPECT_EQ(rc.code, c.code) << c.name;
        EXPECT_EQ(rc.message, expected) << c.name;
    }
}

// Calls that fail before any connection say so too.
TEST(HttpClientMessages, RefusedBeforeConnecting)
{
    std::string response;
    // Nothing needs to listen on this port: the secure flag alone makes the call fail, before any
    // connection. The message still gives the address, so a log line shows which setting is meant.
    BeastHttpClient secure("127.0.0.1", 6005, true);
    ErrorCode rc = secure.Post("x", response, "/", nullptr, RetryPolicy{0, 0}, HttpTimeouts{1, 1, 1});
    EXPECT_EQ(rc.code, HttpError::kUnsupportedProtocol);
    EXPECT_EQ(rc.message, "https is not supported (no TLS) (127.0.0.1:6005)");

    BeastHttpClient badHost("bad host", 6005, false);
    rc = badHost.Post("x", response, "/", nullptr, RetryPolicy{0, 0}, HttpTimeouts{1, 1, 1});
    EXPECT_EQ(rc.code, HttpError::kBadAddress);
    EXPECT_EQ(rc.message, "\"bad host\" is not a host name or address");

    // Told to stop before the call: nothing is sent.
    ZaZaza::HttpAbort abort;
    // The deadline is the present moment, so it has passed when Post looks at it. The client keeps
    // only a pointer, which is why the abort object is declared first and outlives it.
    abort.Request(std::chrono::steady_clock::now());
    BeastHttpClient stopped("127.0.0.1", 6005, false);
    stopped.SetAbort(&abort);
    rc = stopped.Post("x", response, "/", nullptr, RetryPolicy{0, 0}, HttpTimeouts{1, 1, 1});
    EXPECT_EQ(rc.code, ZaZaza::HttpAbort::kAbandoned);
    EXPECT_EQ(rc.message, "abandoned: the program is stopping");
}
