// The HTTP client against real servers on 127.0.0.1: the bytes on the wire, the retry
// loop, the time-outs, status codes, redirects, proxies and PostToFile.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <thread>


#include "BackendTestSupport.h"
#include "TestSupport.h"
#include "backend/BeastHttpClient.h"

using bktest::Answer;
using bktest::HttpReply;
using bktest::SeenRequest;
using bktest::TestHttpServer;
using Clock = std::chrono::steady_clock;
using ZaZaza::BeastHttpClient;

// The error values are the numbers the terminal's logs have always shown for these failures.
static_assert(HttpError::kCannotConnect == 7 && HttpError::kTimedOut == 28 && HttpError::kIdleLimit == 42 &&
                  HttpError::kNothingReceived == 52 && HttpError::kBodyTooLarge == 63 && HttpError::kWriteFailed == 23,
              "the client's error values are part of its log lines");

namespace {

// The text is captured by value because callers pass temporaries, while the handler is used for as
// long as the server runs. Each connection gets the same bytes.
TestHttpServer::Handler Fixed(const std::string& raw)
{
    return [raw](const SeenRequest&, int) {
        Answer a;
        a.raw = raw;
        return a;
    };
}

// Zero retries still means one attempt; the second number is the pause in milliseconds between
// attempts.
RetryPolicy NoRetry() { return RetryPolicy{0, 0}; }
// The three numbers are the connect, send and receive limits in seconds. The fourth limit, for the
// attempt as a whole, is left at its default.
HttpTimeouts Quick() { return HttpTimeouts{2, 2, 2}; }

long long MsSince(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Sets an environment variable for the test's lifetime.
class EnvVar {
public:
    // Only the pointer to the name is kept, so the name must outlive the object; the callers pass
    // string literals. The old value is copied, because setenv may invalidate what getenv
    // returned.
    EnvVar(const char* name, const std::string& value) : name_(name)
    {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    // A variable that was unset before is removed again, not left as an empty one; had_ keeps the
    // two cases apart.
    ~EnvVar()
    {
        if (had_)
            ::setenv(name_, old_.c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    bool had_ = false;
    std::string old_;
};

// A listener on 127.0.0.1 whose accept queue is full: new connection requests are dropped,
// so a connect hangs until its time-out.
class FullListener {
public:
    FullListener()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The address was zeroed, so its port is 0 and the kernel picks a free one. The backlog of
        // 0 keeps the accept queue as short as the system allows.
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && ::listen(fd_, 0) == 0;
        // After bind the real port has to be read back from the socket, and the filler connections
        // below need it in addr.
        socklen_t len = sizeof(addr);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Linux still queues a connection or so with a backlog of 0, so several are started to use
        // up the room. Nobody calls accept, so the queue never drains.
        for (int i = 0; i < 3; ++i) {
            // Non-blocking, because a connect to a full queue would otherwise hang the constructor
            // itself.
            const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
            // The descriptors stay open for the object's lifetime; closing them here would abandon
            // the attempts that keep the queue full.
            fillers_.push_back(c);
        }
        // The connects return before their handshakes are done. The wait lets the queue fill
        // before a test connects.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ~FullListener()
    {
        for (int c : fillers_)
            ::close(c);
        ::close(fd_);
    }
    // A copy would close the same descriptors a second time in its destructor.
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;
    // False when bind or listen failed. Tests assert it first, since a connection to such a port
    // would be refused instead of hanging.
    bool ok() const { return ok_; }
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    bool ok_ = false;
    uint16_t port_ = 0;
    std::vector<int> fillers_;
};

}  // namespace

TEST(HttpClientAddress, ParsedAsHostColonPort)
{
    struct Case {
        std::string text;
        std::string host;
        uint16_t port;
    };
    const std::string longHost(50, 'h');
    // The port is read up to the first byte that is not a digit, so "6005/x" gives 6005 and "x"
    // gives 0; 0 also stands for a missing port. The host is cut after 38 bytes. With 50 bytes the
    // text after the cut goes on with 'h', not a colon, so the port is lost as well, while a host
    // of exactly 38 bytes keeps its port.
    const Case cases[] = {
        {"192.168.1.10:6005", "192.168.1.10", 6005},
        {"192.168.1.10", "192.168.1.10", 0},
        {"10.0.0.1::80", "10.0.0.1", 80},   // a run of colons counts as one
        {"backend:6005/x", "backend", 6005},
        {"backend:x", "backend", 0},
        {":6005", "", 0},
        {"", "", 0},
        {longHost + ":80", longHost.substr(0, 38), 0},  // the host keeps its first 38 bytes
        {std::string(38, 'a') + ":81", std::string(38, 'a'), 81},
    };
    for (const auto& c : cases) {
        BeastHttpClient client(c.text, true);
        EXPECT_EQ(client.Host(), c.host) << c.text;
        EXPECT_EQ(client.Port(), c.port) << c.text;
        EXPECT_TRUE(client.Secure());
        BeastHttpClient other("old", 1, true);
        // SetAddress must parse as the constructor does and must replace all of the earlier state,
        // including the secure flag, which goes from true to false here.
        other.SetAddress(c.text, false);
        EXPECT_EQ(other.Host(), c.host) << c.text;
        EXPECT_EQ(other.Port(), c.port) << c.text;
        EXPECT_FALSE(other.Secure());
    }
    BeastHttpClient byParts("127.0.0.1", 6005, false);
    EXPECT_EQ(byParts.Host(), "127.0.0.1");
    EXPECT_EQ(byParts.Port(), 6005);
    BeastHttpClient none;
    EXPECT_EQ(none.Host(), "");
    EXPECT_EQ(none.Port(), 0);
    EXPECT_FALSE(none.Secure());
}

TEST(HttpClientWire, PostIsHttp10WithTheTwoHeadersAndTheBodyUnchanged)
{
    TestHttpServer server(Fixed(HttpReply(200, "OK", "reply body")));
    BeastHttpClient client("127.0.0.1", server.port(), false);
    // The lengths are given explicitly because the second part starts with a NUL, which would
    // otherwise end the literal. 19 + 6 bytes make the Content-Length of 25 checked below.
    const std::string body = std::string("{\"info\":\"a+b/c==\"}\n", 19) + std::string("\0\x01\xff\xe4\xb8\xad", 6);
    // Old content and a status of -1 go in, so the checks show that the call replaces both outputs
    // instead of adding to them or leaving them.
    std::string response = "stale";
    int32_t status = -1;
    const ErrorCode rc = client.Post(body, response, "/", &status, NoRetry(), Quick());
    EXPECT_EQ(rc.code, 0);
    EXPECT_EQ(rc.message, "");
    EXPECT_EQ(response, "reply body");
    EXPECT_EQ(status, 200);

    const auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    const std::string& head = reqs[0].head;
    EXPECT_EQ(head.rfind("POST / HTTP/1.0\r\n", 0), 0u) << head;
    // The leading line break ties the match to the start of a header line, so the name cannot be
    // found inside another header.
    EXPECT_NE(head.find("\r\nContent-Length: 25\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nContent-Type: application/x-www-form-urlencoded"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nHost: 127.0.0.1:" + std::to_string(server.port())), std::string::npos) << head;
    // Headers that an HTTP library might add on its own. The zero length is in the list because
    // the body has 25 bytes, so finding it would mean a second, contradicting header.
    for (const char* absent : {"Expect:", "Cookie:", "Transfer-Encoding:", "Content-Length: 0", "Connection: Keep"})
        EXPECT_EQ(head.find(absent), std::string::npos) << absent << "\n" << head;
    EXPECT_EQ(reqs[0].body, body);
}

TEST(HttpClientWire, EmptyBodyGetAndPath)
{
    TestHttpServer server(Fixed(HttpReply(200, "OK", "")));
    BeastHttpClient client("127.0.0.1", server.port(), false);
    std::string response = "stale";
    EXPECT_EQ(client.Post("", response, "/cfg/pull", nullptr, NoRetry(), Quick()).code, 0);
    EXPECT_EQ(response, "");
    EXPECT_EQ(client.Get(response, "/x", nullptr, NoRetry(), Quick()).code, 0);

    const auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].head.rfind("POST /cfg/pull HTTP/1.0\r\n", 0), 0u) << reqs[0].head;
    // A POST announces its length even when the body is empty, while the GET below carries no
    // Content- header at all.
    EXPECT_NE(reqs[0].head.find("\r\nContent-Length: 0\r\n"), std::string::npos) << reqs[0].head;
    EXPECT_EQ(reqs[0].body, "");
    EXPECT_EQ(reqs[1].head.rfind("GET /x HTTP/1.0\r\n", 0), 0u) << reqs[1].head;
    EXPECT_EQ(reqs[1].head.find("Content-"), std::string::npos) << reqs[1].head;
}

// The request as the backend receives it, byte for byte: the request line, the Host header
// with the port, the two headers of a POST, nothing else; a path is sent with its spaces and
// non-ASCII bytes escaped (spaces in the query as '+'), and "/" put in front when missing.
TEST(HttpClientWire, RequestBytesExactly)
{
    TestHttpServer server(Fixed(HttpReply(200, "OK", "r")));
    BeastHttpClient client("127.0.0.1", server.port(), false);
    const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
    std::string response;
    ASSERT_EQ(client.Post("a=b&c", response, "/", nullptr, NoRetry(), Quick()).code, 0);
    ASSERT_EQ(client.Get(response, "cfg", nullptr, NoRetry(), Quick()).code, 0);
    ASSERT_EQ(client.Get(response, "", nullptr, NoRetry(), Quick()).code, 0);
    // One path covers several rules: the space becomes %20 before the '?' and '+' after it, the
    // non-ASCII bytes get lower-case hex, the %20 already there is not escaped again, and "#f" is
    // sent as part of the target. The reply body goes to /dev/null, since only the request
    // matters.
    ASSERT_EQ(client.PostToFile("", "/dev/null", "/a b/\xe4\xb8\xad?q=x y&z=%20#f", nullptr, NoRetry(), Quick()).code, 0);
    BeastHttpClient byName("localhost", server.port(), false);
    ASSERT_EQ(byName.Get(response, "/", nullptr, NoRetry(), Quick()).code, 0);

    const auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 5u);
    EXPECT_EQ(reqs[0].raw, "POST / HTTP/1.0\r\n" + host +
                               "Content-Length: 5\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\na=b&c");
    EXPECT_EQ(reqs[1].raw, "GET /cfg HTTP/1.0\r\n" + host + "\r\n");
    EXPECT_EQ(reqs[2].raw, "GET / HTTP/1.0\r\n" + host + "\r\n");
    EXPECT_EQ(reqs[3].raw, "POST /a%20b/%e4%b8%ad?q=x+y&z=%20#f HTTP/1.0\r\n" + host +
                               "Content-Length: 0\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n");
    // The Host header repeats the name the client was given, not the address it resolved to.
    EXPECT_EQ(reqs[4].raw, "GET / HTTP/1.0\r\nHost: localhost:" + std::to_string(server.port()) + "\r\n\r\n");
}

// How replies are read: the framings a server may use, and the error value of each kind of
// broken reply (the numbers the terminal has always logged for them).
TEST(HttpClientReply, FramingsAndBrokenReplies)
{
    struct Case {
        const char* name;
        std::string raw;
        bool reset;
        int64_t code;
        int32_t status;
        std::string body;
    };
    // 120 KiB is refused and the 20 KiB header below is accepted, so the client's header limit
    // must stay between the two for both cases to hold.
    const std::string hugeHeader = "X-Big: " + std::string(120 * 1024, 'a') + "\r\n";
    const std::string bigHeader = "X-Big: " + std::string(20 * 1024, 'a') + "\r\n";
    // The status and body columns hold for failures too. Once the status line has been read, the
    // status stays 200 even if a later header is bad; before that it is 0. Body bytes that arrived
    // before the break are kept: a chunk announced as 3 bytes that ends after "ab" gives "ab" with
    // kPartialBody. Lenient cases such as bare LF line ends or a missing reason count as success,
    // while a two-digit status makes the reply not HTTP.
    const Case cases[] = {
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", false, 0,
         200, "abcde"},
        {"chunked in 1.0", "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", false, 0, 200,
         "ok"},
        {"interim replies skipped",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early\r\nLink: x\r\n\r\nHTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok",
         false, 0, 200, "ok"},
        {"bytes past the length", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA", false, 0, 200, "ok"},
        {"no body for 204", "HTTP/1.0 204 No Content\r\nContent-Length: 5\r\n\r\nhello", false, 0, 204, ""},
        {"odd status", "HTTP/1.0 999 Odd\r\nContent-Length: 2\r\n\r\nok", false, 0, 999, "ok"},
        {"no reason", "HTTP/1.0 200\r\nContent-Length: 2\r\n\r\nok", false, 0, 200, "ok"},
        {"LF line ends", "HTTP/1.0 200 OK\nContent-Length: 2\n\nok", false, 0, 200, "ok"},
        {"version 2 line", "HTTP/2 200\r\nContent-Length: 2\r\n\r\nok", false, 0, 200, "ok"},
        {"folded header", "HTTP/1.0 200 OK\r\nX-A: a\r\n b\r\nContent-Length: 2\r\n\r\nok", false, 0, 200, "ok"},
        {"large header", "HTTP/1.0 200 OK\r\n" + bigHeader + "Content-Length: 2\r\n\r\nok", false, 0, 200, "ok"},
        {"content coding passed on", "HTTP/1.0 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 2\r\n\r\nok", false,
         0, 200, "ok"},
        {"not HTTP", "garbage\r\n\r\n", false, HttpError::kUnsupportedProtocol, 0, ""},
        {"two-digit status", "HTTP/1.0 42 Odd\r\nContent-Length: 2\r\n\r\nok", false, HttpError::kUnsupportedProtocol,
         0, ""},
        {"bad length", "HTTP/1.0 200 OK\r\nContent-Length: x\r\n\r\nabc", false, HttpError::kBadReply, 200, ""},
        {"negative length", "HTTP/1.0 200 OK\r\nContent-Length: -1\r\n\r\nok", false, HttpError::kBadReply, 200, ""},
        {"NUL in a header", std::string("HTTP/1.0 200 OK\r\nX-A: a\0b\r\nContent-Length: 2\r\n\r\nok", 46), false,
         HttpError::kBadReply, 200, ""},
        {"header too large", "HTTP/1.0 200 OK\r\n" + hugeHeader + "Content-Length: 2\r\n\r\nok", false,
         HttpError::kHeaderTooLarge, 200, ""},
        {"cut short", "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc", false, HttpError::kPartialBody, 200, "abc"},
        {"chunk cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab", false,
         HttpError::kPartialBody, 200, "ab"},
        {"broken chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", false,
         HttpError::kReceiveFailed, 200, ""},
        {"unknown transfer coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nokok", false,
         HttpError::kBadEncoding, 200, ""},
        {"reset in the body", "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc", true, HttpError::kReceiveFailed, 200,
         "abc"},
        {"reset before a reply", "", true, HttpError::kReceiveFailed, 0, ""},
    };
    for (const Case& c : cases) {
        // Capturing the case by reference is fine here, since the server is destroyed at the end
        // of the same loop pass.
        TestHttpServer server([&c](const SeenRequest&, int) {
            Answer a;
            a.raw = c.raw;
            a.reset = c.reset;
            return a;
        });
        BeastHttpClient client("127.0.0.1", server.port(), false);
        std::string response = "stale";
        int32_t status = -1;
        // One retry with a short pause is allowed, so the connection count at the end shows which
        // results are retried.
        const ErrorCode rc = client.Post("x", response, "/", &status, RetryPolicy{1, 10}, Quick());
        EXPECT_EQ(rc.code, c.code) << c.name;
        // A failure says what happened (HttpClientMessages_test); a success has no message.
        EXPECT_EQ(rc.message.empty(), c.code == 0) << c.name << ": " << rc.message;
        EXPECT_EQ(status, c.status) << c.name;
        // A broken reply is received twice, once for each attempt, yet the expected body holds it
        // once: "abc", not "abcabc". Each attempt starts with an empty response.
        EXPECT_EQ(response, c.body) << c.name;
        // A success stops after one connection. Each kind of failure in the table, even a
        // malformed reply, is tried again, which makes two.
        EXPECT_EQ(server.Connections(), c.code == 0 ? 1 : 2) << c.name;
    }
}

// A chunked reply larger than one read: chunk headers and the CRLF after a chunk's data may
// arrive split across reads, and the body comes out whole.
TEST(HttpClientReply, ChunkedReplyAcrossManyReads)
{
    std::string body(1 << 20, '\0');
    // The repeating alphabet makes lost or misplaced data visible. None of the chunk sizes is a
    // multiple of 26, so dropping one full chunk would also shift the letters after it.
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>('a' + i % 26);
    // From few large chunks to very many small ones. At 65536 the body takes 16 chunks; at 7 it
    // takes 149797, the last with only 4 bytes, so chunk headers fall at many different offsets
    // within the reads.
    for (const size_t chunkSize : {size_t(65536), size_t(1000), size_t(7)}) {
        std::string raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        for (size_t at = 0; at < body.size(); at += chunkSize) {
            const std::string data = body.substr(at, chunkSize);
            char size[32];
            // Chunk sizes are written in hexadecimal, as HTTP requires: 65536 goes out as "10000"
            // and 1000 as "3e8".
            std::snprintf(size, sizeof(size), "%zx\r\n", data.size());
            raw += size + data + "\r\n";
        }
        raw += "0\r\n\r\n";
        TestHttpServer server(Fixed(raw));
        BeastHttpClient client("127.0.0.1", server.port(), false);
        std::string response;
        const ErrorCode rc = client.Post("x", response, "/", nullptr, NoRetry(), Quick());
        EXPECT_EQ(rc.code, 0) << chunkSize << ": " << rc.message;
        // A plain truth check, because EXPECT_EQ would print both megabyte strings on a mismatch.
        EXPECT_TRUE(response == body) << chunkSize << ": " << response.size() << " bytes";
    }
}

TEST(HttpClientStatus, AnyStatusWithACompleteBodyIsSuccess)
{
    struct Case {
        std::string raw;
        int32_t status;
        std::string body;
    };
    const Case cases[] = {
        {HttpReply(500, "Internal Server Error", "{\"code\":1}"), 500, "{\"code\":1}"},
        {HttpReply(404, "Not Found", "nothing here"), 404, "nothing here"},
        // No Content-Length: HTTP/1.0 reads to the close.
        {"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the close", 200, "until the close"},
    };
    for (const auto& c : cases) {
        TestHttpServer server(Fixed(c.raw));
        BeastHttpClient client("127.0.0.1", server.port(), false);
        std::string response;
        int32_t status = 0;
        // Three retries are allowed, so a client that took status 500 or 404 for a failure would
        // show up as extra connections.
        EXPECT_EQ(client.Post("x", response, "/", &status, RetryPolicy{3, 100}, Quick()).code, 0);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(response, c.body);
        EXPECT_EQ(server.Connections(), 1);  // no retry after a success
    }
}

TEST(HttpClientStatus, RedirectIsNotFollowedAndCookiesAreNotKept)
{
    TestHttpServer server([](const SeenRequest& req, int) {
        Answer a;
        // Only "/" redirects; other paths give a different body. A client that followed the
        // Location would therefore return "elsewhere" with 200 instead of "moved" with 302.
        if (req.head.rfind("POST / ", 0) == 0)
            a.raw = HttpReply(302, "Found", "moved", "Location: /elsewhere\r\nSet-Cookie: sid=42; Path=/\r\n");
        else
            a.raw = HttpReply(200, "OK", "elsewhere");
        return a;
    });
    BeastHttpClient client("127.0.0.1", server.port(), false);
    std::string response;
    int32_t status = 0;
    EXPECT_EQ(client.Post("x", response, "/", &status, NoRetry(), Quick()).code, 0);
    EXPECT_EQ(status, 302);
    EXPECT_EQ(response, "moved");
    EXPECT_EQ(client.Post("y", response, "/", &status, NoRetry(), Quick()).code, 0);
    const auto reqs = server.Requests();
    // Two calls, two requests: no extra one for the redirect. The cookie was set for the path "/",
    // which the second call uses again, so a client that kept cookies would have sent it.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].head.find("Cookie"), std::string::npos) << reqs[1].head;
    EXPECT_EQ(reqs[1].head.find("elsewhere"), std::string::npos) << reqs[1].head;
}

TEST(HttpClientProxy, ProxyVariablesAreIgnored)
{
    // This server plays the proxy and would answer any request with its own text, so both the
    // reply body and its connection count reveal a client that goes through it.
    TestHttpServer proxy(Fixed(HttpReply(200, "OK", "from the proxy")));
    TestHttpServer server(Fixed(HttpReply(200, "OK", "from the server")));
    const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
    // The variables are set before the client is built, so reading them in the constructor or
    // during a call would both be noticed. The two exemption variables are overridden as well,
    // since an exemption for local addresses in the caller's environment could hide the use of a
    // proxy.
    EnvVar a("http_proxy", proxyUrl), b("HTTP_PROXY", proxyUrl), c("https_proxy", proxyUrl),
        d("ALL_PROXY", proxyUrl), e("all_proxy", proxyUrl), f("no_proxy", ""), g("NO_PROXY", "");
    BeastHttpClient client("127.0.0.1", server.port(), false);
    std::string response;
    EXPECT_EQ(client.Post("x", response, "/", nullptr, NoRetry(), Quick()).code, 0);
    EXPECT_EQ(response, "from the server");
    EXPECT_EQ(proxy.Connections(), 0);
    // A host name goes straight to the server too.
    BeastHttpClient byName("localhost", server.port(), false);
    EXPECT_EQ(byName.Get(response, "/", nullptr, NoRetry(), Quick()).code, 0);
    EXPECT_EQ(response, "from the server");
    EXPECT_EQ(proxy.Connections(), 0);
}

TEST(HttpClientRetry, DownBackendMakesRetryCountPlusOneAttemptsWithPauses)
{
    const uint16_t port = vztest::FreePort();  // nothing listens there
    BeastHttpClient client("127.0.0.1", port, false);
    struct Case {
        RetryPolicy retry;
        long long minMs;
    };
    // The minimum is the number of retries times the pause: {3, 200} makes four attempts with
    // three pauses, 600 ms. A negative count acts like 0, so {-2, 400} makes one attempt and has
    // no pause.
    for (const Case& c : {Case{{0, 400}, 0}, Case{{3, 200}, 600}, Case{{-2, 400}, 0}}) {
        std::string response = "stale";
        int32_t status = -1;
        const auto t0 = Clock::now();
        const ErrorCode rc = client.Post("x", response, "/", &status, c.retry, Quick());
        const long long ms = MsSince(t0);
        EXPECT_EQ(rc.code, HttpError::kCannotConnect);
        EXPECT_EQ(rc.message, "cannot connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused");
        EXPECT_EQ(response, "");
        EXPECT_EQ(status, 0);
        EXPECT_GE(ms, c.minMs) << c.retry.retries;
        // The extra 1500 ms is slack for a busy machine; a refused connection itself fails almost
        // at once.
        EXPECT_LT(ms, c.minMs + 1500) << c.retry.retries;
    }
}

TEST(HttpClientRetry, FailedAttemptsAreCountedAndSpaced)
{
    // The first two connections are closed without an answer; the third is answered.
    TestHttpServer server([](const SeenRequest&, int index) {
        Answer a;
        // The index counts the server's connections from 0, so attempts 0 and 1 fail and attempt 2
        // gets the reply.
        if (index < 2)
            a.closeAtOnce = true;
        else
            a.raw = HttpReply(200, "OK", "third time");
        return a;
    });
    BeastHttpClient client("127.0.0.1", server.port(), false);
    std::string response;
    const ErrorCode rc = client.Post("x", response, "/", nullptr, RetryPolicy{5, 300}, Quick());
    EXPECT_EQ(rc.code, 0);
    EXPECT_EQ(response, "third time");
    const auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 3u);
    for (size_t i = 1; i < reqs.size(); ++i) {
        // The gaps are taken from the times the server noted for the requests. The lower bound is
        // 10 ms under the 300 ms pause, because those times do not mark exactly when the client's
        // pause began and ended.
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(reqs[i].at - reqs[i - 1].at).count();
        EXPECT_GE(gap, 290) << i;
        EXPECT_LT(gap, 1500) << i;
    }

    // Every attempt failing: retries + 1 attempts, the last one's code.
    TestHttpServer closing([](const SeenRequest&, int) {
        Answer a;
        a.closeAtOnce = true;
        return a;
    });
    BeastHttpClient other("127.0.0.1", closing.port(), false);
    const ErrorCode last = other.Post("x", response, "/", nullptr, RetryPolicy{2, 50}, Quick());
    EXPECT_EQ(last.code, HttpError::kNothingReceived);
    // Two retries make three attempts, and with all of them failing the call reports the error of
    // the last one.
    EXPECT_EQ(closing.Requests().size(), 3u);
}

TEST(HttpClientTimeouts, StalledBackendCostsTheIdleLimit)
{
    // Answers nothing after reading the request: the receive limit.
    {
        TestHttpServer server([](const SeenRequest&, int) {
            Answer a;
            a.stall = true;
            return a;
        });
        BeastHttpClient client("127.0.0.1", server.port(), false);
        std::string response;
        const auto t0 = Clock::now();
        // Only the receive limit is short (1 s). An end before 5 s can therefore not come from the
        // send limit of 30 s.
        const ErrorCode rc = client.Post("x", response, "/", nullptr, NoRetry(), HttpTimeouts{5, 30, 1});
        const long long ms = MsSince(t0);
        EXPECT_EQ(rc.code, HttpError::kIdleLimit);
        EXPECT_GE(ms, 1000);
        EXPECT_LT(ms, 5000);
    }
    // Sends the head and part of the body, then stalls: the part read so far stays.
    {
        TestHttpServer server([](const SeenRequest&, int) {
            Answer a;
            a.raw = "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\npart";
            a.stall = true;
            return a;
        });
        BeastHttpClient client("127.0.0.1", server.port(), false);
        std::string response;
        int32_t status = 0;
        const auto t0 = Clock::now();
        const ErrorCode rc = client.Post("x", response, "/", &status, NoRetry(), HttpTimeouts{5, 30, 1});
        EXPECT_EQ(rc.code, HttpError::kIdleLimit);
        EXPECT_LT(MsSince(t0), 5000);
        // 4 of the 100 announced bytes arrived. They stay in the response although the call
        // failed, so a caller has to check the code before using the body.
        EXPECT_EQ(response, "part");
        EXPECT_EQ(status, 200);
    }
    // Never reads the request: a body larger than the socket buffers meets the send limit.
    {
        // The second argument keeps the server from reading the request. Its reply text plays no
        // part, as the call fails while still sending.
        TestHttpServer server(Fixed(""), false);
        BeastHttpClient client("127.0.0.1", server.port(), false);
        std::string response;
        // 32 MiB is meant to exceed what the socket buffers on both sides take in. A smaller body
        // might fit, and the call would then wait for the reply instead of meeting the send limit.
        const std::string body(32 << 20, 'b');
        const auto t0 = Clock::now();
        const ErrorCode rc = client.Post(body, response, "/", nullptr, NoRetry(), HttpTimeouts{5, 1, 30});
        const long long ms = MsSince(t0);
        EXPECT_EQ(rc.code, HttpError::kIdleLimit);
        EXPECT_GE(ms, 1000);
        EXPECT_LT(ms, 5000);
    }
}

TEST(HttpClientTimeouts, ConnectTimeOut)
{
    FullListener full;
    ASSERT_TRUE(full.ok());
    BeastHttpClient client("127.0.0.1", full.port(), false);
    std::string response;
    const auto t0 = Clock::now();
    // The other limits are 30 s, so only the connect limit of 1 s can end the call in time. The
    // code is kTimedOut, unlike the kCannotConnect of a refused connection.
    const ErrorCode rc = client.Post("x", response, "/", nullptr, NoRetry(), HttpTimeouts{1, 30, 30});
    const long long ms = MsSince(t0);
    EXPECT_EQ(rc.code, HttpError::kTimedOut);
    EXPECT_EQ(rc.message, "cannot connect to 127.0.0.1:" + std::to_string(full.port()) + ": no answer within 1 s");
    EXPECT_GE(ms, 900);
    EXPECT_LT(ms, 4000);
}

// Without a connect time-out of its own, a connection is still given up within the
// attempt's whole time.
TEST(HttpClientTimeouts, TheWholeTimeBoundsTheConnection)
{
    FullListener full;
    ASSERT_TRUE(full.ok());
    BeastHttpClient client("127.0.0.1", full.port(), false);
    std::string response;
    const auto t0 = Clock::now();
    // The connect limit is 0, meaning none, and the fourth number gives the attempt 1 s in all.
    // The message must then name that 1 s as the time waited.
    const ErrorCode rc = client.Post("x", response, "/", nullptr, NoRetry(), HttpTimeouts{0, 30, 30, 1});
    const long long ms = MsSince(t0);
    EXPECT_EQ(rc.code, HttpError::kTimedOut);
    EXPECT_EQ(rc.message, "cannot connect to 127.0.0.1:" + std::to_string(full.port()) + ": no answer within 1 s");
    EXPECT_GE(ms, 900);
    EXPECT_LT(ms, 4000);
}

namespace {

// Scripts of hostile backends. Each gives up after kScriptMs, so that a client without the
// limits under test ends its call too (and the test fails on what it got, not by hanging).
constexpr long long kScriptMs = 8000;

// Sends `text` a byte at a time, `everyMs` apart: never idle long enough for an idle limit.
std::function<void(bktest::Peer&)> Drip(const std::string& text, int everyMs)
{
    // The script ends when the time is up, when a send fails or when the wait reports false, so it
    // does not go on once the client has left. 40 bytes at 250 ms would take 10 s, well past the
    // client's 2 s.
    return [text, everyMs](bktest::Peer& peer) {
        const auto t0 = Clock::now();
        for (const char c : text) {
            if (MsSince(t0) > kScriptMs || !peer.Send(std::string(1, c)) || !peer.Wait(everyMs))
                return;
        }
    };
}

// Sends `piece` again and again, `everyMs` apart (0: as fast as the client reads), up to
// `total` bytes.
std::function<void(bktest::Peer&)> Repeat(const std::string& piece, int everyMs, size_t total = size_t(1) << 30)
{
    // The amount sent so far is read from the peer, so it also counts what went out before the
    // script. With a pause of 0 there is no wait, and the loop runs as fast as sending allows.
    return [piece, everyMs, total](bktest::Peer& peer) {
        const auto t0 = Clock::now();
        while (peer.Sent() < total && MsSince(t0) <= kScriptMs) {
            if (!peer.Send(piece) || (everyMs > 0 && !peer.Wait(everyMs)))
                return;
        }
    };
}

// Says nothing (and closes after kScriptMs).
std::function<void(bktest::Peer&)> Silent()
{
    return [](bktest::Peer& peer) { peer.Wait(static_cast<int>(kScriptMs)); };
}

}  // namespace

// A backend that keeps an attempt open for good with bytes that never make a reply, or that
// sends far more than any configuration: the attempt ends within its whole time or at the
// limit, with its code and what happened in words, and the next call to a well-behaved
// backend succeeds.
TEST(HttpClientHostileBackend, EachAttemptEndsAndTheNextCallSucceeds)
{
    const std::string piece(64 * 1024, 'g');
    // The chunk header is hexadecimal: 0x10000 is 65536, the 64 KiB of the piece. The two must be
    // changed together, or the reply becomes malformed and fails for another reason.
    const std::string chunk = "10000\r\n" + piece + "\r\n";  // 0x10000 bytes
    const std::string gib = std::to_string(size_t(1) << 30);
    // The receive limit is 1 s and the whole attempt gets 2 s. Bytes arriving every 250 or 700 ms
    // keep the first from expiring, so only the second can end the call.
    const HttpTimeouts twoSeconds{2, 2, 1, 2};
    // The whole time of 30 s is longer than a script runs, so the cases using it must end at a
    // count or size limit and not by the clock.
    const HttpTimeouts ample{2, 2, 2, 30};
    struct Case {
        const char* name;
        std::string raw;  // sent at once, before the script
        std::function<void(bktest::Peer&)> script;
        HttpTimeouts timeouts;
        int64_t code;
        std::string message;  // "P" stands for the server's port
        int32_t status;
        long long minMs;
        long long maxMs;
    };
    const std::string late = "the reply from 127.0.0.1:P did not end within 2 s";
    const std::string over = "the reply body from 127.0.0.1:P is larger than 4 MiB";
    // The status column tells how far the reply got. Dripped at 250 ms a byte, only about the
    // first eight characters of the status line arrive in 2 s, so the status is still 0. Behind
    // interim replies it is 100, the last one seen. The three 1 GiB cases reach the body limit by
    // each way of framing a body: announced length, chunks, and reading up to the close.
    const Case cases[] = {
        {"body dripped", "HTTP/1.0 200 OK\r\nContent-Length: 40\r\n\r\n", Drip(std::string(40, 'd'), 250),
         twoSeconds, HttpError::kTimedOut, late, 200, 2000, 3500},
        {"header dripped", "", Drip("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", 250), twoSeconds,
         HttpError::kTimedOut, late, 0, 2000, 3500},
        {"interim replies, slowly", "", Repeat("HTTP/1.1 100 Continue\r\n\r\n", 700), twoSeconds,
         HttpError::kTimedOut, late, 100, 2000, 3500},
        {"silent, no idle limit", "", Silent(), HttpTimeouts{2, 0, 0, 2}, HttpError::kTimedOut,
         "no reply from 127.0.0.1:P within 2 s", 0, 2000, 3500},
        {"interim replies for ever", "", Repeat("HTTP/1.1 100 Continue\r\n\r\n", 0), ample,
         HttpError::kBadReply, "the reply from 127.0.0.1:P came with more than 5 interim replies", 100, 0, 5000},
        {"1 GiB announced", "HTTP/1.0 200 OK\r\nContent-Length: " + gib + "\r\n\r\n", Repeat(piece, 0), ample,
         HttpError::kBodyTooLarge, over, 200, 0, 5000},
        {"1 GiB chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", Repeat(chunk, 0), ample,
         HttpError::kBodyTooLarge, over, 200, 0, 5000},
        {"1 GiB up to the close", "HTTP/1.0 200 OK\r\n\r\n", Repeat(piece, 0), ample,
         HttpError::kBodyTooLarge, over, 200, 0, 5000},
    };
    for (const Case& c : cases) {
        // The first connection meets the hostile backend, the next one a well-behaved one.
        TestHttpServer server([&c](const SeenRequest&, int index) {
            Answer a;
            if (index == 0) {
                a.raw = c.raw;
                a.script = c.script;
            } else {
                a.raw = HttpReply(200, "OK", "configuration");
            }
            return a;
        });
        BeastHttpClient client("127.0.0.1", server.port(), false);
        std::string response = "stale";
        int32_t status = -1;
        const auto t0 = Clock::now();
        const ErrorCode rc = client.Post("x", response, "/", &status, NoRetry(), c.timeouts);
        const long long ms = MsSince(t0);
        std::string expected = c.message;
        // Each message in this table contains the placeholder, so the result of find is not
        // checked. A message without it would make replace throw std::out_of_range.
        expected.replace(expected.find(":P"), 2, ":" + std::to_string(server.port()));
        EXPECT_EQ(rc.code, c.code) << c.name;
        EXPECT_EQ(rc.message, expected) << c.name;
        EXPECT_EQ(status, c.status) << c.name;
        // Even when the backend sends more than the limit, what is kept for the caller stays
        // within it.
        EXPECT_LE(response.size(), BeastHttpClient::kDefaultBodyLimit) << c.name;
        EXPECT_GE(ms, c.minMs) << c.name;
        EXPECT_LT(ms, c.maxMs) << c.name;

        // The same client object is used again with the same limits, so anything left over from
        // the failed attempt would show here.
        EXPECT_EQ(client.Post("x", response, "/", &status, NoRetry(), c.timeouts).code, 0) << c.name;
        EXPECT_EQ(response, "configuration") << c.name;
        EXPECT_EQ(server.Connections(), 2) << c.name;
    }
}

// A body of exactly the default limit is taken whole, announced or read up to the close.
TEST(HttpClientHostileBackend, BodyOfExactlyTheLimitIsTaken)
{
    // The boundary belongs to the accepted side: a body of exactly kDefaultBodyLimit bytes passes.
    // The second form announces no length, so there the limit can only be applied to the bytes as
    // they arrive.
    const std::string body(BeastHttpClient::kDefaultBodyLimit, 'b');
    for (const std::string& raw : {HttpReply(200, "OK", body), "HTTP/1.0 200 OK\r\n\r\n" + body}) {
        TestHttpServer server(Fixed(raw));
        BeastHttpClient client("127.0.0.1", server.port(), false);
        std::string response;
        EXPECT_EQ(client.Post("x", response, "/", nullptr, NoRetry(), Quick()).code, 0);
        EXPECT_EQ(response.size(), body.size());
    }
}

// Told to stop (the program's stop), a call makes no more pauses, starts no attempt past the
// deadline, and abandons the attempt that is still under way at the deadline.
TEST(HttpClientAbort, CallsAreAbandonedWhenTold)
{
    enum class Peer { Silent, Closing, Unreachable };
    struct Case {
        const char* name;
        Peer peer;
        int tellAtMs;   // when the stop is requested, from the call's start; -1 = before the call
        int graceMs;    // the deadline, from the request
        int64_t code;
        int attempts;   // -1 = not countable
        long long minMs;
        long long maxMs;
    };
    // The time windows follow from the request time plus the grace: 200 + 700 gives 900 ms,
    // checked as at least 850. In the pause cases the first attempt fails at once and the stop
    // comes at 300 ms, inside the 2000 ms pause; ending before 1500 ms proves that the pause was
    // cut. With 10 s of grace the three retries still run, making four attempts.
    const Case cases[] = {
        // Waiting for a reply (30 s receive limit): abandoned at the deadline.
        {"reply awaited", Peer::Silent, 200, 700, ZaZaza::HttpAbort::kAbandoned, 1, 850, 2700},
        // Connecting (5 s connect limit): abandoned at the deadline.
        {"connecting", Peer::Unreachable, 200, 700, ZaZaza::HttpAbort::kAbandoned, -1, 850, 2700},
        // In the 2 s pause after a failed attempt, with time left: the remaining attempts run
        // at once and the call ends with the last one's code.
        {"pause, time left", Peer::Closing, 300, 10000, HttpError::kNothingReceived, 4, 250, 1500},
        // In the pause, past the deadline: no further attempt.
        {"pause, no time left", Peer::Closing, 300, 0, ZaZaza::HttpAbort::kAbandoned, 1, 250, 1500},
        // Told before the call, the deadline passed: nothing is sent.
        {"before the call", Peer::Closing, -1, 0, ZaZaza::HttpAbort::kAbandoned, 0, 0, 500},
    };
    for (const Case& c : cases) {
        TestHttpServer server([&c](const SeenRequest&, int) {
            Answer a;
            a.closeAtOnce = c.peer == Peer::Closing;
            a.stall = c.peer == Peer::Silent;
            return a;
        });
        FullListener full;
        ASSERT_TRUE(full.ok());
        // Both the server and the full listener exist in each case, and the case only chooses
        // which port the client gets. For the unreachable peer the attempts cannot be counted,
        // since they never reach the server.
        BeastHttpClient client("127.0.0.1", c.peer == Peer::Unreachable ? full.port() : server.port(), false);
        ZaZaza::HttpAbort abort;
        client.SetAbort(&abort);
        // Requested on this thread before the call starts, so the order is certain; the second
        // thread then has nothing to do.
        if (c.tellAtMs < 0)
            abort.Request(Clock::now() + std::chrono::milliseconds(c.graceMs));
        const auto t0 = Clock::now();
        // Post blocks this thread, so the stop has to come from another one. Its sleep is measured
        // from t0, which keeps thread start-up time from adding to the delay.
        std::thread teller([&] {
            if (c.tellAtMs < 0)
                return;
            std::this_thread::sleep_until(t0 + std::chrono::milliseconds(c.tellAtMs));
            abort.Request(Clock::now() + std::chrono::milliseconds(c.graceMs));
        });
        std::string response = "stale";
        const ErrorCode rc = client.Post("x", response, "/", nullptr, RetryPolicy{3, 2000}, HttpTimeouts{5, 30, 30});
        const long long ms = MsSince(t0);
        // The thread uses abort and the case by reference, so it must be joined before they go out
        // of scope.
        teller.join();
        EXPECT_EQ(rc.code, c.code) << c.name;
        EXPECT_EQ(rc.message, c.code == ZaZaza::HttpAbort::kAbandoned
                                  ? "abandoned: the program is stopping"
                                  : "127.0.0.1:" + std::to_string(server.port()) +
                                        " closed the connection without a reply")
            << c.name;
        EXPECT_EQ(response, "") << c.name;
        if (c.attempts >= 0) {
            EXPECT_EQ(server.Connections(), c.attempts) << c.name;
        }
        EXPECT_GE(ms, c.minMs) << c.name;
        EXPECT_LT(ms, c.maxMs) << c.name;

        // Reset, the client works as before.
        abort.Reset();
        // The client still has the abort object attached. After the reset it must neither cut the
        // pauses nor refuse to start, which the success against the new server shows.
        TestHttpServer good(Fixed(HttpReply(200, "OK", "answered")));
        client.SetServer("127.0.0.1", good.port(), false);
        EXPECT_EQ(client.Post("x", response, "/", nullptr, RetryPolicy{3, 2000}, Quick()).code, 0) << c.name;
        EXPECT_EQ(response, "answered") << c.name;
    }
}

// An attempt under way ends at the abort's deadline itself, not some time after it, while it
// connects, while the request goes out and while the reply is awaited.
TEST(HttpClientAbort, TheAttemptEndsAtTheDeadline)
{
    enum class Peer { Silent, NotReading, Unreachable };
    const struct {
        const char* name;
        Peer peer;
    } cases[] = {{"reply awaited", Peer::Silent}, {"sending", Peer::NotReading}, {"connecting", Peer::Unreachable}};
    const auto tellAt = std::chrono::milliseconds(300);
    // Counted from the start of the call, not from the request: the stop is requested at 300 ms
    // and leaves the attempt 750 ms more.
    const auto deadlineAt = std::chrono::milliseconds(1050);
    for (const auto& c : cases) {
        TestHttpServer server(
            [](const SeenRequest&, int) {
                Answer a;
                a.stall = true;
                return a;
            },
            c.peer != Peer::NotReading);
        FullListener full;
        ASSERT_TRUE(full.ok());
        BeastHttpClient client("127.0.0.1", c.peer == Peer::Unreachable ? full.port() : server.port(), false);
        ZaZaza::HttpAbort abort;
        client.SetAbort(&abort);
        // For the peer that does not read, 32 MiB keeps the client busy sending. For the others a
        // single byte is enough, and the attempt reaches the stage its name tells.
        const std::string body(c.peer == Peer::NotReading ? (32 << 20) : 1, 'b');
        const auto t0 = Clock::now();
        std::thread teller([&] {
            std::this_thread::sleep_until(t0 + tellAt);
            abort.Request(t0 + deadlineAt);
        });
        std::string response;
        const ErrorCode rc = client.Post(body, response, "/", nullptr, RetryPolicy{3, 2000}, HttpTimeouts{5, 30, 30});
        const long long ms = MsSince(t0);
        teller.join();
        EXPECT_EQ(rc.code, ZaZaza::HttpAbort::kAbandoned) << c.name;
        // No slack below: ending earlier would take away time that the attempt was still granted.
        // The 600 ms above allows for scheduling but not for a client that notices the deadline
        // only much later.
        EXPECT_GE(ms, deadlineAt.count()) << c.name;
        EXPECT_LT(ms, deadlineAt.count() + 600) << c.name;
    }
}

TEST(HttpClientBody, WholeBodyReadAndBounded)
{
    // 3 MiB is below the default limit of 4 MiB. Multiplying by 7, which is odd, runs through all
    // 256 byte values, NUL included, so a reply handled as text would be damaged.
    std::string big(3 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7);
    TestHttpServer server(Fixed(HttpReply(200, "OK", big)));
    BeastHttpClient client("127.0.0.1", server.port(), false);
    std::string response;
    EXPECT_EQ(client.Post("x", response, "/", nullptr, NoRetry(), Quick()).code, 0);
    EXPECT_EQ(response, big);

    // The limit applies to the calls that follow it, so the same client now refuses the reply it
    // has just accepted.
    client.SetBodyLimit(1 << 20);
    EXPECT_EQ(client.Post("x", response, "/", nullptr, NoRetry(), Quick()).code, HttpError::kBodyTooLarge);
    EXPECT_LE(response.size(), size_t(1) << 20);
}

TEST(HttpClientBody, UnusableAddresses)
{
    std::string response;
    for (const char* host : {"", "bad host", "a/b", "127.0.0.1/x?"}) {
        BeastHttpClient client(host, 6005, false);
        const ErrorCode rc = client.Post("x", response, "/", nullptr, NoRetry(), Quick());
        EXPECT_NE(rc.code, 0) << host;
    }
    // Refused before any lookup or connection: no text a host name cannot hold.
    for (const char* host : {"", "bad host", "a/b", "127.0.0.1/x?", "::1", "[::1", "ex@mple", "127.0.0.1#", "a\\b",
                             " 127.0.0.1", "stra\xc3\x9f" "e", "[nonsense]"}) {
        BeastHttpClient client(host, 6005, false);
        EXPECT_EQ(client.Post("x", response, "/", nullptr, NoRetry(), Quick()).code, HttpError::kBadAddress) << host;
    }
    // Numeric forms the system's resolver reads are taken as they are.
    TestHttpServer server(Fixed(HttpReply(200, "OK", "numeric")));
    for (const char* host : {"127.1", "2130706433", "0x7f.0.0.1"}) {
        BeastHttpClient client(host, server.port(), false);
        EXPECT_EQ(client.Post("x", response, "/", nullptr, NoRetry(), Quick()).code, 0) << host;
        EXPECT_EQ(response, "numeric") << host;
    }
    const auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_NE(reqs[0].head.find("\r\nHost: 127.1:"), std::string::npos) << reqs[0].head;
}

TEST(HttpClientFile, PostToFile)
{
    vztest::TempDir dir;
    const std::string file = dir / "reply.bin";
    {
        TestHttpServer server(Fixed(HttpReply(200, "OK", "file body")));
        BeastHttpClient client("127.0.0.1", server.port(), false);
        // The old content is longer than the reply, so a file that was overwritten but not cut to
        // length would still end in old text.
        vztest::WriteFile(file, "an older and longer content");
        int32_t status = 0;
        EXPECT_EQ(client.PostToFile("x", file, "/", &status, NoRetry(), Quick()).code, 0);
        EXPECT_EQ(status, 200);
        EXPECT_EQ(vztest::ReadFile(file), "file body");
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        // The file must be readable by other users, not just by the account that wrote it.
        EXPECT_NE(st.st_mode & S_IROTH, 0u);
        const auto reqs = server.Requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_NE(reqs[0].head.find("Content-Type: application/x-www-form-urlencoded"), std::string::npos);
    }
    {
        TestHttpServer server(Fixed(HttpReply(200, "OK", "")));
        BeastHttpClient client("127.0.0.1", server.port(), false);
        // An empty reply creates no file and still counts as success, even for a path in a missing
        // folder. A caller cannot take code 0 as proof that the file exists.
        EXPECT_EQ(client.PostToFile("x", dir / "empty.bin", "/", nullptr, NoRetry(), Quick()).code, 0);
        EXPECT_FALSE(vztest::FileExists(dir / "empty.bin"));
        const ErrorCode rc =
            client.PostToFile("x", dir / "no/such/folder/f.bin", "/", nullptr, NoRetry(), Quick());
        EXPECT_EQ(rc.code, 0);  // nothing to write, nothing created
    }
    {
        TestHttpServer server(Fixed(HttpReply(200, "OK", "data")));
        BeastHttpClient client("127.0.0.1", server.port(), false);
        const ErrorCode rc =
            client.PostToFile("x", dir / "no/such/folder/f.bin", "/", nullptr, RetryPolicy{1, 10}, Quick());
        EXPECT_EQ(rc.code, HttpError::kWriteFailed);
        // A failed write counts as a failed attempt: one retry is allowed, so the request is sent
        // to the server a second time.
        EXPECT_EQ(server.Requests().size(), 2u);
    }
}
