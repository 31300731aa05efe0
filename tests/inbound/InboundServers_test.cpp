// The TCP message server and the HTTP push server on loopback, with real sockets.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "InboundHome.h"
#include "TestSupport.h"
#include "inbound/HttpServer.h"
#include "inbound/SocketServer.h"
#include "inbound/net/MessageFramer.h"
#include "shell/frontend/FrontEnd.h"
#include "shell/settings/ServerCfg.h"
#include "shell/text/TextConv.h"

using namespace inboundtest;
using namespace std::chrono_literals;

namespace {

class RecordingFrontEnd : public IFrontEnd {
public:
    void UpdateTrayTip(const std::string&) override {}
    void ShowName(const std::string&) override {}
    void ShowError(const std::string& text) override
    {
        std::lock_guard<std::mutex> lk(mutex_);
        errors_.push_back(text);
    }
    std::vector<std::string> Errors()
    {
        std::lock_guard<std::mutex> lk(mutex_);
        return errors_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> errors_;
};

// A plain socket listening on a free port (`port`), which a server then cannot bind; -1 when
// there is none.
int HoldAPort(uint16_t& port)
{
    const int fd = vztest::ListenOn(0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// Closes a descriptor when it goes.
struct Fd {
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    int fd;
};

class ServersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        tcp_.SetOwner(&frontEnd_);
        http_.SetOwner(&frontEnd_);
        tcp_.Start(0);
        http_.Start(0);
        ASSERT_TRUE(vztest::WaitFor([&] { return tcp_.ListeningPort() != 0 && http_.ListeningPort() != 0; }, 5s));
        before_ = parts_.QueuedNow();
    }
    void TearDown() override
    {
        http_.Stop();
        tcp_.Stop();
    }
    void Nomm(bool on) { parts_.Nomm(on); }
    // A plain 4003 request (socketnomm) whose log line is recognisable by `mark`.
    static std::string Marked(const std::string& mark)
    {
        std::string s = Inner(4003, {{"voice_code", "ding"}, {"mark", mark}});
        s.pop_back();  // the final line feed
        return s;
    }
    static std::string Post(const std::string& body, const std::string& method = "POST",
                            const std::string& extraHeaders = "", const std::string& version = "HTTP/1.1")
    {
        return method + " /push " + version + "\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n" + extraHeaders + "\r\n" + body;
    }
    size_t Handled() const { return tcp_.HandledCount() + http_.HandledCount(); }
    // The tasks queued since the test began, once there are `count` of them (the handler logs
    // a request before it queues its clips), or as they are after 5 s.
    std::vector<std::vector<std::string>> TasksOnceThereAre(size_t count)
    {
        vztest::WaitFor([&] { return parts_.TasksSince(before_).size() >= count; }, 5s);
        return parts_.TasksSince(before_);
    }

    Parts parts_;  // before the servers: it outlives them
    RecordingFrontEnd frontEnd_;
    SocketServer tcp_{parts_.deps};
    HttpServer http_{parts_.deps};
    size_t before_ = 0;
};

// --- TCP -----------------------------------------------------------------------------------

TEST_F(ServersTest, TcpSplitAndJoinedRequestsAreEachHandledOnce)
{
    Nomm(true);
    Fd c(Connect(tcp_.ListeningPort()));
    ASSERT_GE(c.fd, 0);
    const std::string m1 = Marked("split-a1"), m2 = Marked("joined-b2"), m3 = Marked("joined-c3");
    ASSERT_TRUE(SendAll(c.fd, m1.substr(0, 17)));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(SendAll(c.fd, m1.substr(17)));
    ASSERT_TRUE(SendAll(c.fd, m2 + "\r\n" + m3));
    ASSERT_TRUE(WaitLogCount("joined-c3", 1, 5s));
    for (const auto& m : {m1, m2, m3}) {
        const auto lines = LogLinesWith(m);
        ASSERT_EQ(lines.size(), 1u) << m;
        EXPECT_NE(lines[0].find("[SocketMsgHandler::Parse] receive info:" + m), std::string::npos);
    }
    EXPECT_EQ(TasksOnceThereAre(3), std::vector<std::vector<std::string>>(3, {"ding"}));
}

TEST_F(ServersTest, TcpEncipheredCallQueuesTheClipsInOrder)
{
    Fd c(Connect(tcp_.ListeningPort()));
    ASSERT_TRUE(SendAll(c.fd, Envelope(Inner(4002, {{"role", "1"}, {"seat", "1012"}}))));
    ASSERT_TRUE(vztest::WaitFor([&] { return tcp_.HandledCount() >= 1; }, 5s));
    EXPECT_EQ(parts_.TasksSince(before_),
              (std::vector<std::vector<std::string>>{{"pleaseto1", "0", "1", "2", "MachineNum"}}));
}

TEST_F(ServersTest, TcpGarbageAndOversizeLeaveTheConnectionUsable)
{
    Nomm(true);
    Fd c(Connect(tcp_.ListeningPort()));
    ASSERT_TRUE(SendAll(c.fd, "junk-5d0e !!"));
    ASSERT_TRUE(WaitLogCount("parse infojson fail:junk-5d0e !!", 1, 5s));

    // A value that never closes grows over the limit: logged and dropped.
    ASSERT_TRUE(SendAll(c.fd, "{\"s\":\"" + std::string(70 * 1024, 'x')));
    ASSERT_TRUE(WaitLogCount("message over 65536 bytes dropped", 1, 5s));
    std::this_thread::sleep_for(100ms);
    const std::string ok = Marked("after-oversize-9a");
    ASSERT_TRUE(SendAll(c.fd, ok));
    ASSERT_TRUE(WaitLogCount("after-oversize-9a", 1, 5s));
    EXPECT_EQ(TasksOnceThereAre(1), std::vector<std::vector<std::string>>(1, {"ding"}));
}

TEST_F(ServersTest, TcpRemainderAtCloseIsHandedOver)
{
    {
        Fd c(Connect(tcp_.ListeningPort()));
        ASSERT_TRUE(SendAll(c.fd, "{\"action\":4003,\"tail-77\""));
    }
    ASSERT_TRUE(WaitLogCount("[SocketMsgHandler::Parse] parse json fail:{\"action\":4003,\"tail-77\"", 1, 5s));
}

TEST_F(ServersTest, TcpCallsAfterATruncatedEnvelopeAreSpoken)
{
    // A peer broke off in the middle of an envelope and goes on calling on the same
    // connection: every call is spoken, and the broken one is reported while the
    // connection is still open.
    Fd c(Connect(tcp_.ListeningPort()));
    ASSERT_GE(c.fd, 0);
    ASSERT_TRUE(SendAll(c.fd, R"({"info":"trunc-4b7)"));
    const std::string call = Envelope(Inner(4002, {{"role", "1"}, {"seat", "1012"}}));
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(300ms);
        ASSERT_TRUE(SendAll(c.fd, call));
    }
    EXPECT_EQ(TasksOnceThereAre(5),
              (std::vector<std::vector<std::string>>(5, {"pleaseto1", "0", "1", "2", "MachineNum"})));
    EXPECT_TRUE(WaitLogCount("[SocketMsgHandler::Parse] parse json fail:{\"info\":\"trunc-4b7", 1, 5s));
}

TEST_F(ServersTest, TcpCallAfterABrokenOffOneInTheSameArrivalIsSpoken)
{
    // A peer's send buffer joins a broken-off message and the next, complete one: the good
    // call is spoken wherever the first was cut, whether both arrive in one write or the
    // second one's start comes apart from its rest; the broken part is reported as it stands.
    struct ModeCase {
        bool plain;
        std::string message;
        std::vector<std::string> clips;
    };
    const ModeCase modes[] = {
        {false, Envelope(Inner(4002, {{"role", "1"}, {"seat", "1012"}})), {"pleaseto1", "0", "1", "2", "MachineNum"}},
        {true, Marked("joined-c5"), {"ding"}},
    };
    for (const auto& mode : modes) {
        Nomm(mode.plain);
        const std::string& m = mode.message;
        const size_t key = m.find(':');
        // Just the brace, inside the key, before and after the colon, inside the value, and
        // before the value's closing quote.
        for (size_t cut : {size_t(1), size_t(4), key, key + 1, key + 3, m.size() / 2, m.size() - 2}) {
            // One write; two writes; and the second message's own start split in two.
            const std::string broken = m.substr(0, cut);
            const std::vector<std::vector<std::string>> writings = {
                {broken + m}, {broken, m}, {broken + m.substr(0, 4), m.substr(4)}};
            for (const auto& writes : writings) {
                const std::string where = (mode.plain ? "plain" : "enciphered") + std::string(", cut at ") +
                                          std::to_string(cut) + ", writes " + std::to_string(writes.size());
                const size_t before = parts_.QueuedNow();
                Fd c(Connect(tcp_.ListeningPort()));
                ASSERT_GE(c.fd, 0);
                for (const auto& w : writes) {
                    ASSERT_TRUE(SendAll(c.fd, w));
                    std::this_thread::sleep_for(20ms);
                }
                vztest::WaitFor([&] { return !parts_.TasksSince(before).empty(); }, 3s);
                EXPECT_EQ(parts_.TasksSince(before), std::vector<std::vector<std::string>>{mode.clips}) << where;
            }
        }
        // The broken part itself reached the handler, which could not read it.
        EXPECT_TRUE(WaitLogCount(mode.plain ? "parse infojson fail:" + m.substr(0, m.size() / 2)
                                            : "parse json fail:" + m.substr(0, m.size() / 2),
                                 1, 5s));
    }
}

TEST_F(ServersTest, TcpMessageWithAPauseInsideIsHandedOverWhole)
{
    // A sender that stalls 1.5 s in the middle of a message (a lost segment, a slow peer):
    // the message is still joined, enciphered or plain.
    struct PauseCase {
        bool plain;
        std::string message;
        std::vector<std::string> clips;
    };
    const PauseCase cases[] = {
        {false, Envelope(Inner(4002, {{"role", "1"}, {"seat", "1012"}})), {"pleaseto1", "0", "1", "2", "MachineNum"}},
        {true, Marked("paused-d4"), {"ding"}},
    };
    for (const auto& pc : cases) {
        Nomm(pc.plain);
        const size_t before = parts_.QueuedNow();
        Fd c(Connect(tcp_.ListeningPort()));
        ASSERT_GE(c.fd, 0);
        const size_t half = pc.message.size() / 2;
        ASSERT_TRUE(SendAll(c.fd, pc.message.substr(0, half)));
        std::this_thread::sleep_for(1500ms);
        ASSERT_TRUE(SendAll(c.fd, pc.message.substr(half)));
        vztest::WaitFor([&] { return !parts_.TasksSince(before).empty(); }, 5s);
        EXPECT_EQ(parts_.TasksSince(before), std::vector<std::vector<std::string>>{pc.clips}) << pc.message;
    }
}

TEST_F(ServersTest, TcpIncompletePlainMessageIsHandedOverAfterSilence)
{
    // Plain text has no envelope to recognise: an incomplete value that stays silent is
    // handed over after the limit, counted from its last piece, and framing starts afresh
    // on the open connection.
    Nomm(true);
    Fd c(Connect(tcp_.ListeningPort()));
    ASSERT_GE(c.fd, 0);
    ASSERT_TRUE(SendAll(c.fd, "{\"action\":4003,\"body\":{\"mark\":\"cut-6f1"));
    std::this_thread::sleep_for(MessageFramer::kSilenceLimit * 3 / 5);
    const auto last = std::chrono::steady_clock::now();
    ASSERT_TRUE(SendAll(c.fd, "-slow-6f3"));
    ASSERT_TRUE(WaitLogCount("parse infojson fail:{\"action\":4003,\"body\":{\"mark\":\"cut-6f1-slow-6f3", 1,
                             MessageFramer::kSilenceLimit + 15s));
    EXPECT_GE(std::chrono::steady_clock::now() - last, MessageFramer::kSilenceLimit);
    const std::string ok = Marked("after-silence-6f2");
    ASSERT_TRUE(SendAll(c.fd, ok));
    ASSERT_TRUE(WaitLogCount("after-silence-6f2", 1, 5s));
    EXPECT_EQ(TasksOnceThereAre(1), std::vector<std::vector<std::string>>(1, {"ding"}));
}

TEST_F(ServersTest, TcpTracesAcceptAndReceive)
{
    TraceCapture trace;
    Fd c(Connect(tcp_.ListeningPort()));
    ASSERT_TRUE(SendAll(c.fd, "{}"));
    ASSERT_TRUE(vztest::WaitFor([&] { return trace.Text().find("[CListenerImpl::OnReceive]connid=") != std::string::npos; }, 5s));
    const std::string t = trace.Text();
    EXPECT_NE(t.find("] [CListenerImpl::OnAccept] connid="), std::string::npos) << t;
    EXPECT_NE(t.find(" remoteip=127.0.0.1"), std::string::npos) << t;
}

// --- HTTP ----------------------------------------------------------------------------------

TEST_F(ServersTest, HttpPostIsAnsweredAndQueued)
{
    Fd c(Connect(http_.ListeningPort()));
    ASSERT_TRUE(SendAll(c.fd, Post(Envelope(Inner(4004, {{"role", "2"}, {"seat", "1012"}})))));
    const std::string head = ReadResponseHead(c.fd);
    EXPECT_EQ(head.rfind("HTTP/1.1 200 ZAZaza Server OK\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("Content-Length: 0\r\n"), std::string::npos) << head;
    EXPECT_EQ(parts_.TasksSince(before_),
              (std::vector<std::vector<std::string>>{{"attention2", "0", "1", "2", "xiaji"}}));
}

struct MethodCase {
    std::string request;
    std::string statusLine;  // empty: no reply, clean close
    bool handled;            // the body reached the handler
};

TEST_F(ServersTest, HttpMethodsAndBodies)
{
    const std::string good = Envelope(Inner(4999, {}));
    // A request answered 405 does nothing else: its body, a call to speak, reaches nobody.
    const std::string call = Envelope(Inner(4003, {{"voice_code", "ding"}}));
    auto chunked = [](const std::string& body) {
        char size[16];
        std::snprintf(size, sizeof(size), "%zx", body.size());
        return std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
    };
    const MethodCase cases[] = {
        {Post(good), "HTTP/1.1 200 ZAZaza Server OK", true},
        {Post(good, "post"), "HTTP/1.1 200 ZAZaza Server OK", true},
        {Post(good, "PoSt"), "HTTP/1.1 200 ZAZaza Server OK", true},
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405 Method not allowed", false},
        {"DELETE /x HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405 Method not allowed", false},
        {Post(call, "GET"), "HTTP/1.1 405 Method not allowed", false},
        {Post(call, "PUT"), "HTTP/1.1 405 Method not allowed", false},
        {Post(call, "DELETE"), "HTTP/1.1 405 Method not allowed", false},
        {Post(call, "PATCH"), "HTTP/1.1 405 Method not allowed", false},
        {Post(call, "OPTIONS"), "HTTP/1.1 405 Method not allowed", false},
        {Post(call, "BREW"), "HTTP/1.1 405 Method not allowed", false},
        {"PUT / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(call),
         "HTTP/1.1 405 Method not allowed", false},
        {Post("not-json", "GET"), "HTTP/1.1 405 Method not allowed", false},
        {Post("{\"info\":\"\"}"), "", true},                             // undecipherable
        {Post(Envelope(Inner(0, {}))), "", true},                        // no action
        {Post("{\"nothing\":1}"), "", true},                             // no info
        {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 200 ZAZaza Server OK", false},
        {"POST / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 ZAZaza Server OK", false},
        {"POST / HTTP/1.0\r\nContent-Length: 0\r\n\r\n", "HTTP/1.0 200 ZAZaza Server OK", false},
    };
    for (const auto& mc : cases) {
        const size_t handledBefore = http_.HandledCount();
        Fd c(Connect(http_.ListeningPort()));
        ASSERT_TRUE(SendAll(c.fd, mc.request));
        const std::string head = ReadResponseHead(c.fd);
        if (mc.statusLine.empty()) {
            EXPECT_EQ(head, "") << mc.request;
            bool clean = false;
            EXPECT_EQ(ReadUntilClose(c.fd, 3s, &clean), "");
            EXPECT_TRUE(clean) << "reset instead of a clean close: " << mc.request;
        } else {
            EXPECT_EQ(head.substr(0, head.find("\r\n")), mc.statusLine) << mc.request;
        }
        EXPECT_EQ(http_.HandledCount() - handledBefore, mc.handled ? 1u : 0u) << mc.request;
    }
    EXPECT_TRUE(parts_.TasksSince(before_).empty());
}

TEST_F(ServersTest, HttpKeepAliveAsTheRequestAsks)
{
    const std::string body = Envelope(Inner(4999, {}));
    {
        // HTTP/1.1: several requests on one connection, also two sent in one write.
        Fd c(Connect(http_.ListeningPort()));
        ASSERT_TRUE(SendAll(c.fd, Post(body)));
        EXPECT_EQ(ReadResponseHead(c.fd).rfind("HTTP/1.1 200", 0), 0u);
        ASSERT_TRUE(SendAll(c.fd, Post(body) + "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
        EXPECT_EQ(ReadResponseHead(c.fd).rfind("HTTP/1.1 200", 0), 0u);
        EXPECT_EQ(ReadResponseHead(c.fd).rfind("HTTP/1.1 405", 0), 0u);
        // A refused method's body is read past: the next request on the connection is whole.
        ASSERT_TRUE(SendAll(c.fd, Post(body, "PUT") + Post(body)));
        EXPECT_EQ(ReadResponseHead(c.fd).rfind("HTTP/1.1 405", 0), 0u);
        EXPECT_EQ(ReadResponseHead(c.fd).rfind("HTTP/1.1 200", 0), 0u);
        ASSERT_TRUE(SendAll(c.fd, Post(body, "POST", "Connection: close\r\n")));
        EXPECT_EQ(ReadResponseHead(c.fd).rfind("HTTP/1.1 200", 0), 0u);
        bool clean = false;
        EXPECT_EQ(ReadUntilClose(c.fd, 3s, &clean), "");
        EXPECT_TRUE(clean);
    }
    {
        // HTTP/1.0 without keep-alive: answered, then closed by the server.
        Fd c(Connect(http_.ListeningPort()));
        ASSERT_TRUE(SendAll(c.fd, Post(body, "POST", "", "HTTP/1.0")));
        EXPECT_EQ(ReadResponseHead(c.fd).rfind("HTTP/1.0 200 ZAZaza Server OK", 0), 0u);
        bool clean = false;
        ReadUntilClose(c.fd, 3s, &clean);
        EXPECT_TRUE(clean);
    }
    {
        // HTTP/1.0 asking for keep-alive stays open.
        Fd c(Connect(http_.ListeningPort()));
        ASSERT_TRUE(SendAll(c.fd, Post(body, "POST", "Connection: keep-alive\r\n", "HTTP/1.0")));
        EXPECT_EQ(ReadResponseHead(c.fd).rfind("HTTP/1.0 200", 0), 0u);
        ASSERT_TRUE(SendAll(c.fd, Post(body, "POST", "Connection: keep-alive\r\n", "HTTP/1.0")));
        EXPECT_EQ(ReadResponseHead(c.fd).rfind("HTTP/1.0 200", 0), 0u);
    }
}

TEST_F(ServersTest, HttpWholeBodyIsHandedOverOnce)
{
    Nomm(true);
    const std::string b1 = Marked("http-split-e1"), b2 = Marked("http-chunked-f2"), b3 = Marked("http-expect-g3");
    {
        // Body written in three pieces with pauses.
        Fd c(Connect(http_.ListeningPort()));
        const std::string req = Post(b1);
        const size_t headEnd = req.find("\r\n\r\n") + 4;
        ASSERT_TRUE(SendAll(c.fd, req.substr(0, headEnd + 5)));
        std::this_thread::sleep_for(30ms);
        ASSERT_TRUE(SendAll(c.fd, req.substr(headEnd + 5, 10)));
        std::this_thread::sleep_for(30ms);
        ASSERT_TRUE(SendAll(c.fd, req.substr(headEnd + 15)));
        EXPECT_EQ(ReadResponseHead(c.fd).rfind("HTTP/1.1 200", 0), 0u);
    }
    {
        // Chunked transfer coding.
        Fd c(Connect(http_.ListeningPort()));
        std::string req = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
        char size[16];
        std::snprintf(size, sizeof(size), "%zx\r\n", size_t{10});
        req += size + b2.substr(0, 10) + "\r\n";
        std::snprintf(size, sizeof(size), "%zx\r\n", b2.size() - 10);
        req += size + b2.substr(10) + "\r\n0\r\n\r\n";
        ASSERT_TRUE(SendAll(c.fd, req));
        EXPECT_EQ(ReadResponseHead(c.fd).rfind("HTTP/1.1 200", 0), 0u);
    }
    {
        // Expect: 100-continue gets the interim answer before the body is sent.
        Fd c(Connect(http_.ListeningPort()));
        const std::string req = Post(b3, "POST", "Expect: 100-continue\r\n");
        const size_t headEnd = req.find("\r\n\r\n") + 4;
        ASSERT_TRUE(SendAll(c.fd, req.substr(0, headEnd)));
        EXPECT_EQ(ReadResponseHead(c.fd), "HTTP/1.1 100 Continue\r\n\r\n");
        ASSERT_TRUE(SendAll(c.fd, req.substr(headEnd)));
        EXPECT_EQ(ReadResponseHead(c.fd).rfind("HTTP/1.1 200", 0), 0u);
    }
    for (const auto& b : {b1, b2, b3}) {
        const auto lines = LogLinesWith(b);
        ASSERT_EQ(lines.size(), 1u) << b;
        EXPECT_NE(lines[0].find("receive info:" + b), std::string::npos);
    }
    EXPECT_EQ(parts_.TasksSince(before_), std::vector<std::vector<std::string>>(3, {"ding"}));
}

TEST_F(ServersTest, HttpOverLimitAndMalformedAreClosedWithoutReply)
{
    TraceCapture trace;
    const size_t handledBefore = http_.HandledCount();
    {
        // Announced over the limit.
        Fd c(Connect(http_.ListeningPort()));
        ASSERT_TRUE(SendAll(c.fd, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" +
                                      std::string(100000, 'a')));
        bool clean = false;
        EXPECT_EQ(ReadUntilClose(c.fd, 5s, &clean), "");
        EXPECT_TRUE(clean);
    }
    {
        // Chunked, growing over the limit.
        Fd c(Connect(http_.ListeningPort()));
        std::string req = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
        for (int i = 0; i < 5; ++i)
            req += "4000\r\n" + std::string(0x4000, 'b') + "\r\n";
        ASSERT_TRUE(SendAll(c.fd, req));
        bool clean = false;
        EXPECT_EQ(ReadUntilClose(c.fd, 5s, &clean), "");
        EXPECT_TRUE(clean);
    }
    {
        Fd c(Connect(http_.ListeningPort()));
        ASSERT_TRUE(SendAll(c.fd, "THIS IS NOT HTTP\r\n\r\n"));
        bool clean = false;
        EXPECT_EQ(ReadUntilClose(c.fd, 5s, &clean), "");
        EXPECT_TRUE(clean);
    }
    {
        // A header section over its limit.
        Fd c(Connect(http_.ListeningPort()));
        ASSERT_TRUE(SendAll(c.fd, "POST / HTTP/1.1\r\nX-Big: " + std::string(20000, 'h') + "\r\n\r\n"));
        EXPECT_EQ(ReadUntilClose(c.fd, 5s), "");
    }
    EXPECT_EQ(http_.HandledCount(), handledBefore);
    EXPECT_NE(trace.Text().find("] [OnParseError] code:"), std::string::npos) << trace.Text();
}

TEST_F(ServersTest, HttpTraces)
{
    TraceCapture trace;
    {
        Fd c(Connect(http_.ListeningPort()));
        ASSERT_TRUE(SendAll(c.fd, Post("garbage")));
        ReadUntilClose(c.fd, 3s);
    }
    const std::string t = trace.Text();
    EXPECT_NE(t.find("] [OnAccept] connid:"), std::string::npos) << t;
    EXPECT_NE(t.find(" ip:127.0.0.1 port:"), std::string::npos) << t;
    EXPECT_NE(t.find("] [OnBody] len:7"), std::string::npos) << t;
    EXPECT_NE(t.find("] [OnBody] parse fail!"), std::string::npos) << t;
}

// --- both: load, stop, start failure -------------------------------------------------------

TEST_F(ServersTest, ManyIdleAndSlowPeersDoNotHurtOthers)
{
    std::vector<std::unique_ptr<Fd>> idle;
    for (int i = 0; i < 500; ++i) {
        idle.push_back(std::make_unique<Fd>(Connect(tcp_.ListeningPort())));
        idle.push_back(std::make_unique<Fd>(Connect(http_.ListeningPort())));
        ASSERT_GE(idle.back()->fd, 0);
    }
    // Slow senders: a request head and a TCP message each stopped half-way.
    ASSERT_TRUE(SendAll(idle[0]->fd, "{\"action\":"));
    ASSERT_TRUE(SendAll(idle[1]->fd, "POST / HTTP/1.1\r\nContent-Le"));

    const auto t0 = std::chrono::steady_clock::now();
    Fd h(Connect(http_.ListeningPort()));
    ASSERT_TRUE(SendAll(h.fd, Post(Envelope(Inner(4999, {})))));
    EXPECT_EQ(ReadResponseHead(h.fd).rfind("HTTP/1.1 200", 0), 0u);
    const size_t tcpBefore = tcp_.HandledCount();
    Fd t(Connect(tcp_.ListeningPort()));
    ASSERT_TRUE(SendAll(t.fd, Envelope(Inner(4999, {}))));
    ASSERT_TRUE(vztest::WaitFor([&] { return tcp_.HandledCount() > tcpBefore; }, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST_F(ServersTest, ManyConcurrentSendersEveryMessageHandled)
{
    // Writers on several connections, one message or request per write with short pauses:
    // every one must be handled (a read wake-up lost between two arrivals would strand
    // bytes in the socket and show here as a time-out).
    const std::string msg = Envelope(Inner(4999, {}));
    const std::string post = Post(msg);
    constexpr int kConns = 8, kEach = 60;
    const uint64_t tcpBefore = tcp_.HandledCount(), httpBefore = http_.HandledCount();
    std::atomic<int> httpOk{0};
    std::vector<std::thread> writers;
    for (int c = 0; c < kConns; ++c) {
        writers.emplace_back([&, c] {
            Fd t(Connect(tcp_.ListeningPort()));
            Fd h(Connect(http_.ListeningPort()));
            for (int i = 0; i < kEach; ++i) {
                if (!SendAll(t.fd, msg) || !SendAll(h.fd, post))
                    return;
                if (ReadResponseHead(h.fd).rfind("HTTP/1.1 200", 0) == 0)
                    ++httpOk;
                if ((i + c) % 7 == 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(200 * (c + 1)));
            }
        });
    }
    for (auto& w : writers)
        w.join();
    EXPECT_EQ(httpOk.load(), kConns * kEach);
    EXPECT_TRUE(vztest::WaitFor([&] { return tcp_.HandledCount() - tcpBefore == uint64_t{kConns * kEach}; }, 10s))
        << tcp_.HandledCount() - tcpBefore;
    EXPECT_EQ(http_.HandledCount() - httpBefore, uint64_t{kConns * kEach});
}

TEST_F(ServersTest, StopIsSynchronousAndClosesConnections)
{
    Fd t(Connect(tcp_.ListeningPort()));
    Fd h(Connect(http_.ListeningPort()));
    const uint16_t tcpPort = tcp_.ListeningPort();
    ASSERT_TRUE(SendAll(t.fd, "{\"pending\":"));
    http_.Stop();
    tcp_.Stop();
    EXPECT_EQ(tcp_.ListeningPort(), 0);
    // Both peers see the end of their connection and nothing more is accepted.
    EXPECT_EQ(ReadUntilClose(t.fd, 3s), "");
    EXPECT_EQ(ReadUntilClose(h.fd, 3s), "");
    EXPECT_LT(Connect(tcpPort), 0);
    // The program's log records the thread's start and end.
    EXPECT_FALSE(LogLinesWith("[SocketServer::_ServerThread] ed:").empty());
    EXPECT_FALSE(LogLinesWith("[HttpServer::_ServerThread] ed:").empty());
}

TEST_F(ServersTest, PortInUseIsReportedAndTheOtherServerServes)
{
    // The TCP server's port is taken by a running server: a second one must fail to bind
    // (address reuse does not extend to a port that is listened on).
    const uint16_t taken = tcp_.ListeningPort();
    RecordingFrontEnd fe;
    SocketServer second(parts_.deps);
    second.SetOwner(&fe);
    second.Start(taken);
    ASSERT_TRUE(vztest::WaitFor([&] { return !fe.Errors().empty(); }, 5s));
    second.Stop();
    const std::string expect = "服务启动失败(98):请检查端口(" + std::to_string(taken) + ")是否被占用!!";
    EXPECT_EQ(fe.Errors(), std::vector<std::string>{expect});
    EXPECT_TRUE(WaitLogCount("[SocketServer::_ServerThread] start fail:98 ", 1, 5s));

    // The HTTP server, on a port held by a plain socket, in a Chinese code page.
    SetSystemCharsetOverride("GBK");
    uint16_t held = 0;
    const int holder = HoldAPort(held);
    ASSERT_GE(holder, 0);
    RecordingFrontEnd fe2;
    HttpServer blocked(parts_.deps);
    blocked.SetOwner(&fe2);
    blocked.Start(held);
    ASSERT_TRUE(vztest::WaitFor([&] { return !fe2.Errors().empty(); }, 5s));
    blocked.Stop();
    ::close(holder);
    SetSystemCharsetOverride("");
    const std::string gbk = ConvertCharset(
        "服务启动失败(98):请检查端口(" + std::to_string(held) + ")是否被占用!!", "UTF-8", "GBK");
    EXPECT_EQ(fe2.Errors(), std::vector<std::string>{gbk});
    EXPECT_TRUE(WaitLogCount("[HttpServer::_ServerThread] start fail:98 ", 1, 5s));

    // The servers that did start go on serving.
    Fd h(Connect(http_.ListeningPort()));
    ASSERT_TRUE(SendAll(h.fd, Post(Envelope(Inner(4999, {})))));
    EXPECT_EQ(ReadResponseHead(h.fd).rfind("HTTP/1.1 200", 0), 0u);
}

// A port that is taken when the terminal starts (a stale process, another program) is said
// once, and tried again every rebind period until it is free: the server then listens and
// serves without a restart; a stop during the wait ends it at once.
TEST_F(ServersTest, TakenPortIsTriedAgainUntilItIsFree)
{
    uint16_t held = 0;
    const int holder = HoldAPort(held);
    ASSERT_GE(holder, 0);

    const size_t failsBefore = LogLinesWith("[SocketServer::_ServerThread] start fail:98 ").size();
    RecordingFrontEnd fe;
    SocketServer late(parts_.deps);
    late.SetOwner(&fe);
    late.SetRebindPeriod(100ms);
    late.Start(held);
    ASSERT_TRUE(vztest::WaitFor([&] { return !fe.Errors().empty(); }, 5s));
    std::this_thread::sleep_for(500ms);  // several attempts
    EXPECT_EQ(late.ListeningPort(), 0);
    EXPECT_EQ(fe.Errors().size(), 1u);
    EXPECT_EQ(LogLinesWith("[SocketServer::_ServerThread] start fail:98 ").size(), failsBefore + 1);

    ::close(holder);
    ASSERT_TRUE(vztest::WaitFor([&] { return late.ListeningPort() == held; }, 5s));
    EXPECT_TRUE(WaitLogCount("[SocketServer::_ServerThread] listening on port " + std::to_string(held) + " after ", 1, 5s));
    parts_.Nomm(true);
    Fd c(Connect(held));
    ASSERT_TRUE(SendAll(c.fd, "{\"action\":4999,\"body\":{}}"));
    EXPECT_TRUE(vztest::WaitFor([&] { return late.HandledCount() == 1; }, 5s));
    late.Stop();

    // Stopped while it waits to try again: no wait for the period.
    const int again = vztest::ListenOn(held);
    ASSERT_GE(again, 0);
    SocketServer waiting(parts_.deps);
    waiting.Start(held);  // the default period: 30 s
    ASSERT_TRUE(vztest::WaitFor([&] { return waiting.StartSettled(); }, 5s));
    const auto before = std::chrono::steady_clock::now();
    waiting.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    ::close(again);
}

TEST(ServerLifecycle, StartStopRepeatedlyAndStopWithoutStart)
{
    Parts parts;
    {
        SocketServer never(parts.deps);
        never.Stop();
    }
    HttpServer s(parts.deps);
    for (int i = 0; i < 3; ++i) {
        s.Start(0);
        ASSERT_TRUE(vztest::WaitFor([&] { return s.ListeningPort() != 0; }, 5s));
        Fd c(Connect(s.ListeningPort()));
        ASSERT_GE(c.fd, 0);
        s.Stop();
    }
}

}  // namespace
