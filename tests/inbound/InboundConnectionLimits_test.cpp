// The limits the two servers hold their connections to: how many per source address and per
// port (and who gives way to a new one), the bytes held for unfinished messages, the time a
// message may take, TCP keep-alive. The registry's choices as a table; the rest with the real
// servers on loopback (127.0.0.2 and others are other peers), their limits made small.

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "InboundHome.h"
#include "TestSupport.h"
#include "inbound/HttpServer.h"
#include "inbound/SocketServer.h"
#include "inbound/net/ConnectionRegistry.h"
#include "inbound/net/MessageFramer.h"
#include "inbound/net/NetLimits.h"

using namespace inboundtest;
using namespace std::chrono_literals;

using vztest::ConnectFrom;

namespace {

// --- the registry's choice ---------------------------------------------------------------

using Rule = ConnectionRegistry::Rule;

// A connection admitted before the new one (in this order), then made busy (it has something
// unfinished) or not.
struct Before {
    uint64_t id;
    const char* address;
    bool busy;
};

struct RegistryCase {
    const char* name;
    size_t perAddress;
    size_t total;
    std::vector<Before> before;
    // Connections made busy and then idle again, in this order, after `before`: they were
    // used last.
    std::vector<uint64_t> usedAgain;
    const char* newAddress;
    bool admitted;
    uint64_t gaveWay;  // 0: nobody
    Rule rule;
};

TEST(ConnectionRegistry, WhoGivesWayToANewConnection)
{
    const RegistryCase cases[] = {
        {"below both limits", 3, 10, {{1, "a", false}, {2, "b", false}}, {}, "a", true, 0, Rule::None},
        {"address limit: its first idle one", 3, 10, {{1, "a", false}, {2, "a", false}, {3, "a", false}}, {}, "a",
         true, 1, Rule::Address},
        {"address limit: a busy one stays", 3, 10, {{1, "a", true}, {2, "a", false}, {3, "a", false}}, {}, "a", true,
         2, Rule::Address},
        {"address limit: the one used last stays", 3, 10, {{1, "a", false}, {2, "a", false}, {3, "a", false}}, {1},
         "a", true, 2, Rule::Address},
        {"address limit: none idle, refused", 2, 10, {{1, "a", true}, {2, "a", true}, {3, "b", false}}, {}, "a", false,
         0, Rule::Address},
        {"another address beside a full one", 2, 10, {{1, "a", true}, {2, "a", true}}, {}, "b", true, 0, Rule::None},
        {"total: the address that holds the most", 10, 4,
         {{1, "b", false}, {2, "a", false}, {3, "a", false}, {4, "c", false}}, {}, "d", true, 2, Rule::Total},
        {"total: the new one's own address holds the most", 10, 3, {{1, "b", false}, {2, "a", true}, {3, "a", false}},
         {}, "a", true, 3, Rule::Total},
        {"total: of those that hold equally many, the longest idle", 10, 4,
         {{1, "a", true}, {2, "b", false}, {3, "a", false}, {4, "b", false}}, {2}, "c", true, 3, Rule::Total},
        {"total: the address that holds the most has none idle, refused", 10, 3,
         {{1, "b", false}, {2, "a", true}, {3, "a", true}}, {}, "c", false, 0, Rule::Total},
        {"total: a well-behaved peer's idle connection is not taken", 10, 4,
         {{1, "peer", false}, {2, "flood", true}, {3, "flood", true}, {4, "flood", true}}, {}, "flood", false, 0,
         Rule::Total},
    };
    for (const auto& c : cases) {
        ConnectionRegistry r(c.perAddress, c.total, 1024);
        std::map<uint64_t, std::shared_ptr<IdleMark>> marks;
        for (const auto& b : c.before) {
            marks[b.id] = std::make_shared<IdleMark>();
            ASSERT_TRUE(r.Admit(b.id, b.address, {}, marks[b.id]).admitted) << c.name;
            if (b.busy)
                r.SetIdle(*marks[b.id], false);
        }
        for (uint64_t id : c.usedAgain) {
            r.SetIdle(*marks[id], false);
            r.SetIdle(*marks[id], true);
        }
        const size_t totalBefore = r.Total();
        const auto a = r.Admit(99, c.newAddress, {}, std::make_shared<IdleMark>());
        EXPECT_EQ(a.admitted, c.admitted) << c.name;
        EXPECT_EQ(a.gaveWay, c.gaveWay) << c.name;
        EXPECT_EQ(a.rule, c.rule) << c.name;
        // A refusal changes nothing; a connection that gives way is forgotten at once.
        EXPECT_EQ(r.Total(), totalBefore + (c.admitted ? 1 : 0) - (c.gaveWay ? 1 : 0)) << c.name;
        // What the connection that gave way still says is ignored.
        if (c.gaveWay) {
            r.SetIdle(*marks[c.gaveWay], false);
            r.SetIdle(*marks[c.gaveWay], true);
            r.Remove(c.gaveWay);
            EXPECT_EQ(r.Total(), totalBefore) << c.name;
        }
    }
}

TEST(ConnectionRegistry, HeldBytesStopAtTheLimit)
{
    ConnectionRegistry r(4, 8, 100);
    EXPECT_TRUE(r.Hold(60));
    EXPECT_FALSE(r.Hold(41));  // would be 101
    EXPECT_EQ(r.Held(), 60u);
    EXPECT_TRUE(r.Hold(40));   // exactly the limit
    EXPECT_FALSE(r.Hold(1));
    r.Release(50);
    EXPECT_TRUE(r.Hold(50));
    EXPECT_FALSE(r.Hold(SIZE_MAX));
}

// --- the servers ---------------------------------------------------------------------------

// Closes a descriptor when it goes.
struct Fd {
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int fd;
};
using Fds = std::vector<std::unique_ptr<Fd>>;


// Whether the server closed (or reset) the connection within `within`; what it sent before
// is skipped.
bool ClosedByServer(int fd, std::chrono::milliseconds within)
{
    const auto deadline = std::chrono::steady_clock::now() + within;
    char buf[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        if (left.count() < 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
            return true;
    }
}

// Nothing (no byte, no end) waits on the connection now.
bool QuietNow(int fd)
{
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 0;
}

sockaddr_in LocalOf(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return a;
}

// The server's socket (in this process) on `serverPort` whose peer is `client` (a client
// socket's own address); -1 when the server holds none.
int ServerSideOf(const sockaddr_in& client, uint16_t serverPort)
{
    DIR* d = ::opendir("/proc/self/fd");
    int found = -1;
    while (d && found < 0) {
        const dirent* e = ::readdir(d);
        if (!e)
            break;
        const int fd = std::atoi(e->d_name);
        if (fd <= 2)
            continue;
        sockaddr_in local{}, peer{};
        socklen_t l1 = sizeof(local), l2 = sizeof(peer);
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &l1) != 0 || local.sin_family != AF_INET ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &l2) != 0)
            continue;
        if (ntohs(local.sin_port) == serverPort && peer.sin_port == client.sin_port &&
            peer.sin_addr.s_addr == client.sin_addr.s_addr)
            found = fd;
    }
    if (d)
        ::closedir(d);
    return found;
}

// The server's socket across from the client socket `client`; -1 when it holds none.
int ServerSideOf(int client)
{
    sockaddr_in server{};
    socklen_t len = sizeof(server);
    ::getpeername(client, reinterpret_cast<sockaddr*>(&server), &len);
    return ServerSideOf(LocalOf(client), ntohs(server.sin_port));
}

// Waits until the server has taken the connection in and read everything that was sent on
// it, or has answered or closed it (then a moment for its handler to finish with it).
bool ServerTookItAll(int client)
{
    const bool ok = vztest::WaitFor([&] {
        const int s = ServerSideOf(client);
        int queued = -1;
        return (s >= 0 && ::ioctl(s, FIONREAD, &queued) == 0 && queued == 0) || !QuietNow(client);
    }, 5s);
    std::this_thread::sleep_for(50ms);
    return ok;
}

std::string Post(const std::string& body, const std::string& extraHeaders = "")
{
    return "POST /push HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           extraHeaders + "\r\n" + body;
}

class LimitsTest : public ::testing::Test {
protected:
    void StartWith(const NetLimits& limits)
    {
        tcp_.SetLimits(limits);
        http_.SetLimits(limits);
        tcp_.Start(0);
        http_.Start(0);
        ASSERT_TRUE(vztest::WaitFor([&] { return tcp_.ListeningPort() != 0 && http_.ListeningPort() != 0; }, 5s));
    }
    void TearDown() override
    {
        http_.Stop();
        tcp_.Stop();
    }
    uint16_t Port(bool http) const { return http ? http_.ListeningPort() : tcp_.ListeningPort(); }
    // A call from `fd` is handled: over HTTP answered 200 (the connection kept), over TCP
    // handed to the handler.
    void ExpectServed(bool http, int fd, const std::string& where)
    {
        const std::string call = Envelope(Inner(4999, {}));
        if (http) {
            ASSERT_TRUE(SendAll(fd, Post(call))) << where;
            EXPECT_EQ(ReadResponseHead(fd).rfind("HTTP/1.1 200", 0), 0u) << where;
            return;
        }
        const uint64_t before = tcp_.HandledCount();
        ASSERT_TRUE(SendAll(fd, call)) << where;
        EXPECT_TRUE(vztest::WaitFor([&] { return tcp_.HandledCount() > before; }, 5s)) << where;
    }

    Parts parts_;  // before the servers: it outlives them
    SocketServer tcp_{parts_.deps};
    HttpServer http_{parts_.deps};
};

// What makes a connection of each port busy: half a message.
struct PortCase {
    const char* name;
    bool http;
    std::string unfinished;
};
const PortCase kPorts[] = {
    {"tcp", false, "{\"action\":"},
    {"http", true, "POST / HTTP/1.1\r\nContent-Le"},
};

TEST_F(LimitsTest, AtAnAddressLimitItsLongestIdleConnectionGivesWayOrTheNewOneIsRefused)
{
    NetLimits limits;
    limits.perAddress = 3;
    StartWith(limits);
    for (const auto& pc : kPorts) {
        const uint16_t port = Port(pc.http);
        Fds flood;
        for (int i = 0; i < 3; ++i) {
            flood.push_back(std::make_unique<Fd>(ConnectFrom("127.0.0.1", port)));
            ASSERT_TRUE(ServerTookItAll(flood.back()->fd)) << pc.name;
        }
        // A fourth: the first, idle longest, gives way.
        flood.push_back(std::make_unique<Fd>(ConnectFrom("127.0.0.1", port)));
        ASSERT_TRUE(ServerTookItAll(flood.back()->fd)) << pc.name;
        EXPECT_TRUE(ClosedByServer(flood[0]->fd, 3s)) << pc.name;
        for (size_t i = 1; i < flood.size(); ++i)
            EXPECT_TRUE(QuietNow(flood[i]->fd)) << pc.name << " " << i;

        // All three busy: a new one from the address is closed at once, the busy ones stay.
        for (size_t i = 1; i < flood.size(); ++i) {
            ASSERT_TRUE(SendAll(flood[i]->fd, pc.unfinished)) << pc.name;
            ASSERT_TRUE(ServerTookItAll(flood[i]->fd)) << pc.name;
        }
        Fd refused(ConnectFrom("127.0.0.1", port));
        EXPECT_TRUE(ClosedByServer(refused.fd, 3s)) << pc.name;
        for (size_t i = 1; i < flood.size(); ++i)
            EXPECT_TRUE(QuietNow(flood[i]->fd)) << pc.name << " " << i;

        // Another address is served meanwhile.
        Fd other(ConnectFrom("127.0.0.2", port));
        ExpectServed(pc.http, other.fd, pc.name);
        EXPECT_TRUE(QuietNow(other.fd)) << pc.name;
    }
    const std::string ports[] = {std::to_string(tcp_.ListeningPort()), std::to_string(http_.ListeningPort())};
    for (const auto& p : ports) {
        EXPECT_EQ(LogLinesWith("[NetCore] warning: port " + p + ": an idle connection from 127.0.0.1 closed to make "
                               "room for connid=").size(), 1u) << p;
        EXPECT_EQ(LogLinesWith("[NetCore] warning: port " + p + ": connection from 127.0.0.1 refused: 3 connections "
                               "from that address (limit 3), none of them idle").size(), 1u) << p;
    }
}

TEST_F(LimitsTest, AtThePortTotalTheAddressThatHoldsTheMostGivesWay)
{
    NetLimits limits;
    limits.perAddress = 10;
    limits.total = 4;
    StartWith(limits);
    for (const auto& pc : kPorts) {
        const uint16_t port = Port(pc.http);
        // The peer at .2 came first: its connection has idled longest of all.
        Fd peer(ConnectFrom("127.0.0.2", port));
        ASSERT_TRUE(ServerTookItAll(peer.fd));
        Fds many;
        for (int i = 0; i < 3; ++i) {
            many.push_back(std::make_unique<Fd>(ConnectFrom("127.0.0.1", port)));
            ASSERT_TRUE(ServerTookItAll(many.back()->fd)) << pc.name;
        }
        Fd third(ConnectFrom("127.0.0.3", port));
        ASSERT_TRUE(ServerTookItAll(third.fd)) << pc.name;
        EXPECT_TRUE(ClosedByServer(many[0]->fd, 3s)) << pc.name;
        EXPECT_TRUE(QuietNow(peer.fd)) << pc.name;
        ExpectServed(pc.http, peer.fd, pc.name);
        ExpectServed(pc.http, third.fd, pc.name);
    }
}

// A peer with a few persistent connections, idle between its calls, keeps them through a
// flood of connections from other addresses that fills both ports, and its next calls on
// them are handled; the flood gets what is left of each port.
TEST_F(LimitsTest, APersistentPeerKeepsItsConnectionsThroughAFlood)
{
    NetLimits limits;
    limits.perAddress = 4;
    limits.total = 8;
    StartWith(limits);
    Fd peerTcp(ConnectFrom("127.0.0.2", Port(false)));
    Fd peerHttp(ConnectFrom("127.0.0.2", Port(true)));
    ExpectServed(false, peerTcp.fd, "first tcp call");
    ExpectServed(true, peerHttp.fd, "first http call");
    for (const auto& pc : kPorts) {
        Fds flood;
        for (const char* from : {"127.0.0.1", "127.0.0.3", "127.0.0.4"}) {
            for (int i = 0; i < 12; ++i) {
                flood.push_back(std::make_unique<Fd>(ConnectFrom(from, Port(pc.http))));
                if (i % 2)
                    SendAll(flood.back()->fd, pc.unfinished);
            }
        }
        // Once the refused and the replaced ones are gone: the port's total, the peer's
        // connection among them.
        EXPECT_TRUE(vztest::WaitFor([&] {
            return std::count_if(flood.begin(), flood.end(), [](const auto& f) { return QuietNow(f->fd); }) ==
                   static_cast<long>(limits.total - 1);
        }, 5s)) << pc.name;
    }
    EXPECT_TRUE(QuietNow(peerTcp.fd));
    EXPECT_TRUE(QuietNow(peerHttp.fd));
    ExpectServed(false, peerTcp.fd, "tcp call after the flood");
    ExpectServed(true, peerHttp.fd, "http call after the flood");
}

TEST_F(LimitsTest, TcpValueIsHandedOverAtItsTimeLimitHoweverItDrips)
{
    NetLimits limits;
    limits.valueLimit = 1500ms;
    StartWith(limits);
    parts_.Nomm(true);
    Fd c(ConnectFrom("127.0.0.2", Port(false)));
    ASSERT_GE(c.fd, 0);
    const std::string start = "{\"action\":4003,\"body\":{\"mark\":\"drip-7c1";
    const auto first = std::chrono::steady_clock::now();
    ASSERT_TRUE(SendAll(c.fd, start));
    // A byte every 400 ms: the silence limit never passes.
    std::string sent = start;
    while (LogLinesWith("parse infojson fail:" + start).empty() &&
           std::chrono::steady_clock::now() - first < MessageFramer::kSilenceLimit * 2) {
        std::this_thread::sleep_for(400ms);
        ASSERT_TRUE(SendAll(c.fd, "x"));
        sent += 'x';
    }
    const auto took = std::chrono::steady_clock::now() - first;
    EXPECT_GE(took, limits.valueLimit);
    EXPECT_LT(took, MessageFramer::kSilenceLimit) << "not cut at its time limit";
    // Framing starts afresh on the open connection.
    ASSERT_TRUE(SendAll(c.fd, "\n" + Inner(4003, {{"voice_code", "ding"}, {"mark", "after-drip-7c2"}})));
    EXPECT_TRUE(WaitLogCount("after-drip-7c2", 1, 5s));
}

// A request dripped or stalled is given its time from its first byte, then closed without
// a reply; a keep-alive connection that idles after its reply is not closed then, only
// after the idle limit.
TEST_F(LimitsTest, HttpRequestTimeAndIdleTime)
{
    NetLimits limits;
    limits.requestLimit = 1s;
    limits.idleLimit = 2500ms;
    StartWith(limits);
    const std::string call = Envelope(Inner(4999, {}));
    const std::string post = Post(call);
    const std::string expecting = Post(call, "Expect: 100-continue\r\n");
    struct SlowCase {
        const char* name;
        std::string first;  // sent at once
        std::string drip;   // then a byte of it every 300 ms
    };
    const SlowCase slow[] = {
        {"head dripped", "P", post.substr(1)},
        {"body stalled", post.substr(0, post.size() - 5), ""},
        {"nothing after 100-continue", expecting.substr(0, expecting.find("\r\n\r\n") + 4), ""},
    };
    for (const auto& sc : slow) {
        const uint64_t handledBefore = http_.HandledCount();
        Fd c(ConnectFrom("127.0.0.2", Port(true)));
        const auto first = std::chrono::steady_clock::now();
        ASSERT_TRUE(SendAll(c.fd, sc.first)) << sc.name;
        std::atomic<bool> stop{false};
        std::thread dripper([&] {
            for (size_t i = 0; i < sc.drip.size() && !stop; ++i) {
                std::this_thread::sleep_for(300ms);
                ::send(c.fd, &sc.drip[i], 1, MSG_NOSIGNAL);
            }
        });
        bool clean = false;
        const std::string rest = ReadUntilClose(c.fd, 6s, &clean);
        const auto took = std::chrono::steady_clock::now() - first;
        stop = true;
        dripper.join();
        EXPECT_TRUE(clean) << sc.name;
        EXPECT_EQ(rest.find("HTTP/1.1 2"), std::string::npos) << sc.name << ": " << rest;
        EXPECT_GE(took, limits.requestLimit) << sc.name;
        EXPECT_LT(took, limits.requestLimit + 3s) << sc.name;
        EXPECT_EQ(http_.HandledCount(), handledBefore) << sc.name;
    }
    EXPECT_GE(LogLinesWith("closed: its request was not complete within 1 s").size(), 1u);

    // Answered, then idle longer than a request may take: still open, and serves again.
    Fd keep(ConnectFrom("127.0.0.2", Port(true)));
    ASSERT_TRUE(SendAll(keep.fd, post));
    EXPECT_EQ(ReadResponseHead(keep.fd).rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_FALSE(ClosedByServer(keep.fd, 1500ms));
    ASSERT_TRUE(SendAll(keep.fd, post));
    EXPECT_EQ(ReadResponseHead(keep.fd).rfind("HTTP/1.1 200", 0), 0u);
    const auto replied = std::chrono::steady_clock::now();
    // Closed once it has idled the idle limit since that reply; so is one that never sent.
    Fd silent(ConnectFrom("127.0.0.2", Port(true)));
    EXPECT_TRUE(ClosedByServer(keep.fd, limits.idleLimit + 3s));
    EXPECT_GE(std::chrono::steady_clock::now() - replied, limits.idleLimit);
    EXPECT_TRUE(ClosedByServer(silent.fd, 3s));
}

// The bytes the connections of a port hold for unfinished messages are bounded: the arrival
// that would go over costs its own connection its value (TCP) or the connection (HTTP); the
// others keep theirs, and the TCP connection stays usable.
TEST_F(LimitsTest, BytesHeldForUnfinishedMessagesAreBoundedPerPort)
{
    NetLimits limits;
    limits.heldBytes = 150 * 1024;
    StartWith(limits);
    parts_.Nomm(true);
    {
        // TCP: two values of 60 KiB fit, the third does not.
        Fds conns;
        for (int i = 0; i < 3; ++i) {
            conns.push_back(std::make_unique<Fd>(ConnectFrom("127.0.0.2", Port(false))));
            ASSERT_TRUE(SendAll(conns.back()->fd, "{\"action\":4003,\"body\":{\"held-" + std::to_string(i) + "\":\"" +
                                                      std::string(60 * 1024, 'x')));
            ASSERT_TRUE(ServerTookItAll(conns.back()->fd));
        }
        EXPECT_TRUE(WaitLogCount("unfinished message dropped:", 1, 5s));
        // The first two are whole when their rest comes; the third's rest is what it is.
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(SendAll(conns[i]->fd, "\"}}"));
        EXPECT_TRUE(WaitLogCount("{\"action\":4003,\"body\":{\"held-0\":\"xxx", 1, 5s));
        EXPECT_TRUE(WaitLogCount("{\"action\":4003,\"body\":{\"held-1\":\"xxx", 1, 5s));
        EXPECT_TRUE(LogLinesWith("{\"action\":4003,\"body\":{\"held-2\":\"xxx").empty());
        ASSERT_TRUE(SendAll(conns[2]->fd, Inner(4003, {{"voice_code", "ding"}, {"mark", "after-held-3f1"}})));
        EXPECT_TRUE(WaitLogCount("after-held-3f1", 1, 5s));
    }
    {
        // HTTP: two requests announcing some 55 KiB fit, the third is closed without a reply.
        parts_.Nomm(false);
        const std::string body = Envelope(Inner(4999, {{"pad", std::string(40 * 1024, 'p')}}));
        const std::string req = Post(body);
        const size_t part = req.size() - 100;
        Fds conns;
        for (int i = 0; i < 3; ++i) {
            conns.push_back(std::make_unique<Fd>(ConnectFrom("127.0.0.2", Port(true))));
            ASSERT_TRUE(SendAll(conns.back()->fd, req.substr(0, part)));
            ServerTookItAll(conns.back()->fd);
        }
        bool clean = false;
        EXPECT_EQ(ReadUntilClose(conns[2]->fd, 3s, &clean), "");
        EXPECT_TRUE(clean);
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(SendAll(conns[i]->fd, req.substr(part)));
            EXPECT_EQ(ReadResponseHead(conns[i]->fd).rfind("HTTP/1.1 200", 0), 0u) << i;
        }
        EXPECT_GE(LogLinesWith("closed: its request would take the port's unfinished requests over 153600 bytes")
                      .size(),
                  1u);
    }
}

TEST_F(LimitsTest, AcceptedConnectionsProbeTheirPeerWithKeepAlive)
{
    const NetLimits defaults;
    StartWith(defaults);
    for (const auto& pc : kPorts) {
        Fd c(ConnectFrom("127.0.0.2", Port(pc.http)));
        ASSERT_TRUE(ServerTookItAll(c.fd));
        const int s = ServerSideOf(c.fd);
        ASSERT_GE(s, 0) << pc.name;
        int on = 0, idle = 0, interval = 0, probes = 0;
        socklen_t len = sizeof(int);
        ::getsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, &len);
        ::getsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
        ::getsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &len);
        ::getsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, &probes, &len);
        EXPECT_EQ(on, 1) << pc.name;
        EXPECT_EQ(idle, 60) << pc.name;
        EXPECT_EQ(interval, 10) << pc.name;
        EXPECT_EQ(probes, 6) << pc.name;
    }
}

// A peer that rebooted answers the probes of its old connections with a reset: the server's
// side goes then, and does not hold the peer's place.
TEST_F(LimitsTest, AVanishedPeerLeavesNoHalfOpenConnection)
{
    NetLimits limits;
    limits.keepAliveIdle = 1s;
    limits.keepAliveInterval = 1s;
    limits.keepAliveProbes = 2;
    StartWith(limits);
    for (const auto& pc : kPorts) {
        const int c = ConnectFrom("127.0.0.2", Port(pc.http));
        ASSERT_TRUE(ServerTookItAll(c));
        const sockaddr_in me = LocalOf(c);
        ASSERT_GE(ServerSideOf(me, Port(pc.http)), 0) << pc.name;
        // Repair mode closes the socket without a word to the other side, as a machine that
        // lost its power would.
        int on = 1;
        if (::setsockopt(c, IPPROTO_TCP, TCP_REPAIR, &on, sizeof(on)) != 0) {
            ::close(c);
            GTEST_SKIP() << "TCP_REPAIR needs CAP_NET_ADMIN: " << std::strerror(errno);
        }
        ::close(c);
        EXPECT_TRUE(vztest::WaitFor([&] { return ServerSideOf(me, Port(pc.http)) < 0; }, 8s))
            << pc.name << ": the server still holds the connection";
    }
}

}  // namespace
