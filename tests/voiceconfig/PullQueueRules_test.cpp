// The pull queue's rules, step by step: the queue pulls through an HTTP client of the test's
// own (it answers from a script, records every request and holds one until the test lets it
// go) into a target of the test's own, and its clock is a fake one whose pauses take no
// time. So each rule is seen at the moment it applies: what supersedes what, how the peers'
// pulls collapse and how far apart they start, the pause after a failed pull, and a stop
// that abandons the pull under way. PullQueue_test.cpp runs the same queue against a real
// backend on loopback.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BackendTestSupport.h"
#include "TestSupport.h"
#include "backend/EnvelopeOptions.h"
#include "backend/IHttpClient.h"
#include "shell/text/TextConv.h"
#include "voiceconfig/GlobalSetting.h"
#include "voiceconfig/PullPolicy.h"
#include "voiceconfig/PullQueue.h"
#include "voiceconfig/PullTarget.h"

using bktest::Encipher;
using bktest::LogCapture;
using bktest::NistKey;
using vztest::WaitFor;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// One request as the scripted backend saw it.
struct SeenPull {
    std::string host;
    uint16_t port = 0;
    std::string path;
    RetryPolicy retry;
    HttpTimeouts timeouts;
    bool abortSet = false;
};

// The scripted backend's answer to one request.
struct Reply {
    int64_t code = 0;     // the client's result; 0: the configuration below was read
    std::string message;  // the client's reason for a failure
    int callTimes = 4;    // "callTimes" of the configuration answered
    bool hold = false;    // held until Release, or abandoned at the stop's deadline
};

Reply Held() { return Reply{0, "", 4, true}; }
Reply Failed(int64_t code, std::string message) { return Reply{code, std::move(message), 4, false}; }

// What the scripted clients reach: each request gets the next reply of the script (a good
// one once the script is used up). A held request waits for a Release (one each), and
// watches its client's abort as the real client does: once the stop's deadline has passed
// it is abandoned.
class ScriptedBackend {
public:
    void Script(std::vector<Reply> replies)
    {
        std::lock_guard<std::mutex> lk(m_);
        script_.assign(replies.begin(), replies.end());
    }
    std::vector<SeenPull> Requests() const
    {
        std::lock_guard<std::mutex> lk(m_);
        return seen_;
    }
    std::vector<std::string> Hosts() const
    {
        std::vector<std::string> hosts;
        for (const SeenPull& s : Requests())
            hosts.push_back(s.host);
        return hosts;
    }
    bool WaitRequests(size_t n) const
    {
        return WaitFor([&] { return Requests().size() >= n; }, seconds(10));
    }
    void Release()
    {
        std::lock_guard<std::mutex> lk(m_);
        ++releases_;
        cv_.notify_all();
    }
    // A stop has asked the held request to end.
    bool WaitAbortRequested() const
    {
        return WaitFor(
            [&] {
                std::lock_guard<std::mutex> lk(m_);
                return abortSeen_;
            },
            seconds(10));
    }

    ErrorCode Serve(const SeenPull& seen, ZaZaza::HttpAbort* abort, std::string& response)
    {
        std::unique_lock<std::mutex> lk(m_);
        seen_.push_back(seen);
        Reply reply;
        if (!script_.empty()) {
            reply = script_.front();
            script_.pop_front();
        }
        if (reply.hold) {
            const auto giveUp = Clock::now() + seconds(30);  // a test that forgot to release
            for (;;) {
                if (releases_ > 0) {
                    --releases_;
                    break;
                }
                Clock::time_point deadline;
                if (abort != nullptr && abort->Deadline(deadline))
                    abortSeen_ = true;
                if (abort != nullptr && abort->Expired())
                    return ErrorCode(ZaZaza::HttpAbort::kAbandoned, "abandoned");
                if (Clock::now() > giveUp)
                    return ErrorCode(HttpError::kTimedOut, "never released");
                cv_.wait_for(lk, milliseconds(10));
            }
        }
        if (reply.code != 0)
            return ErrorCode(reply.code, reply.message);
        const std::string payload = R"({"voice_global":"{\"callTimes\":)" + std::to_string(reply.callTimes) + R"(}"})";
        response = "{\"code\":0,\"info\":\"" + Encipher(NistKey(), payload) + "\"}";
        return ErrorCode();
    }

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<Reply> script_;
    std::vector<SeenPull> seen_;
    int releases_ = 0;
    bool abortSeen_ = false;
};

// The client that the queue's factory makes: every POST goes to the scripted backend.
class ScriptedClient : public ZaZaza::IHttpClient {
public:
    explicit ScriptedClient(ScriptedBackend& backend) : backend_(backend) {}

    ErrorCode Post(const std::string&, std::string& response, const std::string& path, int32_t*,
                   const RetryPolicy& retry, const HttpTimeouts& timeouts) override
    {
        response.clear();
        SeenPull seen;
        seen.host = host_;
        seen.port = port_;
        seen.path = path;
        seen.retry = retry;
        seen.timeouts = timeouts;
        seen.abortSet = abort_ != nullptr;
        return backend_.Serve(seen, abort_, response);
    }
    ErrorCode Get(std::string&, const std::string&, int32_t*, const RetryPolicy&, const HttpTimeouts&) override
    {
        ADD_FAILURE() << "the pull only posts";
        return ErrorCode(HttpError::kUnsupportedProtocol, "not used");
    }
    ErrorCode PostToFile(const std::string&, const std::string&, const std::string&, int32_t*, const RetryPolicy&,
                         const HttpTimeouts&) override
    {
        ADD_FAILURE() << "the pull only posts";
        return ErrorCode(HttpError::kUnsupportedProtocol, "not used");
    }

private:
    ScriptedBackend& backend_;
};

// The target: the "callTimes" of every global setting stored, in order.
class RecordingTarget : public PullTarget {
public:
    void SetGlobalSetting(std::shared_ptr<_tagGlobalSetting> setting) override
    {
        std::lock_guard<std::mutex> lk(m_);
        stored_.push_back(setting ? setting->callTimes : -1);
    }
    void SetDailyTasks(std::shared_ptr<_tagInTurnedTasks>, std::shared_ptr<_tagTimedTasks>) override
    {
        ADD_FAILURE() << "the scripted configuration has no timetable";
    }
    std::vector<int> Stored() const
    {
        std::lock_guard<std::mutex> lk(m_);
        return stored_;
    }
    bool WaitStored(size_t n) const
    {
        return WaitFor([&] { return Stored().size() >= n; }, seconds(10));
    }

private:
    mutable std::mutex m_;
    std::vector<int> stored_;
};

// The worker's clock: it moves only when the test advances it or a pause passes, and a
// pause returns at once. `during`, when set before the start, runs on the worker in each
// pause.
class FakeClock {
public:
    PullQueue::Timing Timing()
    {
        PullQueue::Timing t;
        t.now = [this] {
            std::lock_guard<std::mutex> lk(m_);
            return now_;
        };
        t.pause = [this](milliseconds ms) {
            {
                std::lock_guard<std::mutex> lk(m_);
                pauses_.push_back(ms.count());
                now_ += ms;
            }
            if (during)
                during();
        };
        return t;
    }
    void Advance(milliseconds ms)
    {
        std::lock_guard<std::mutex> lk(m_);
        now_ += ms;
    }
    std::vector<long long> Pauses() const
    {
        std::lock_guard<std::mutex> lk(m_);
        return pauses_;
    }
    std::function<void()> during;

private:
    mutable std::mutex m_;
    Clock::time_point now_{std::chrono::hours(100)};
    std::vector<long long> pauses_;
};

constexpr uint16_t kBackendPort = 6123;

// A queue with its scripted backend, target and clock; destroyed (stopped) first.
struct Rig {
    Rig()
    {
        EnvelopeOptions o;
        o.key = NistKey();
        o.folder = dir.path();
        queue.SetEnvelopeOptions(o);
        queue.SetBackendPort(kBackendPort);
    }
    // A pull message that names no address and is no peers' pull (as the program's start
    // queues them); it supersedes nothing.
    VoiceMsg Plain()
    {
        VoiceMsg m;
        m.id = queue.NextMsgId();
        m.keys = VoiceConfigKeys;
        return m;
    }

    vztest::TempDir dir;
    ScriptedBackend backend;
    RecordingTarget target;
    FakeClock clock;
    PullQueue queue{target, [this] { return std::make_unique<ScriptedClient>(backend); }, clock.Timing()};
};

class PullQueueRulesTest : public ::testing::Test {
protected:
    void SetUp() override { SetSystemCharsetOverride("UTF-8"); }
    void TearDown() override { SetSystemCharsetOverride(""); }

    LogCapture log_;
};

// The ids of the pulls started, in order, from the worker's "pullconfig:id=N size=K" traces.
std::vector<std::string> PullTraces(const vztest::TraceCapture& trace)
{
    std::vector<std::string> out;
    for (const std::string& line : trace.Lines()) {
        const size_t at = line.find("pullconfig:id=");
        if (at != std::string::npos)
            out.push_back(line.substr(at + 11));
    }
    return out;
}

}  // namespace

// Each pull makes a client of its own, sends it to the message's address (or the last one
// named) at the backend's port, with the attempts, time-outs and stop that PullPolicy.h and
// the queue give it; what it takes goes to the target and into the record of the last pull.
TEST_F(PullQueueRulesTest, EachPullAsksTheAddressWithThePolicyAndStoresIntoTheTarget)
{
    Rig rig;
    rig.backend.Script({Reply{0, "", 6, false}, Reply{0, "", 7, false}});
    rig.queue.RequestPull("127.0.0.7", {"voice_global"});
    rig.queue.Start();
    ASSERT_TRUE(rig.target.WaitStored(1));
    rig.queue.RequestPull("", {"voice_daily"});  // the peers': the last address named
    ASSERT_TRUE(rig.target.WaitStored(2));

    EXPECT_EQ(rig.target.Stored(), (std::vector<int>{6, 7}));
    const auto seen = rig.backend.Requests();
    ASSERT_EQ(seen.size(), 2u);
    for (const SeenPull& s : seen) {
        EXPECT_EQ(s.host, "127.0.0.7");
        EXPECT_EQ(s.port, kBackendPort);
        EXPECT_EQ(s.path, "/");
        EXPECT_EQ(s.retry.retries, PullPolicy::kRetries);
        EXPECT_EQ(s.retry.delayMs, PullPolicy::kRetryDelayMs);
        EXPECT_EQ(s.timeouts.connect, PullPolicy::kConnectTimeoutS);
        EXPECT_EQ(s.timeouts.send, PullPolicy::kSendTimeoutS);
        EXPECT_EQ(s.timeouts.receive, PullPolicy::kReceiveTimeoutS);
        EXPECT_EQ(s.timeouts.total, PullPolicy::kTotalTimeoutS);
        EXPECT_TRUE(s.abortSet) << "a stop could not reach the pull";
    }
    const PullStatus last = rig.queue.LastPull();
    EXPECT_TRUE(last.done);
    EXPECT_TRUE(last.ok);
    EXPECT_EQ(last.address, "127.0.0.7");
    EXPECT_EQ(last.error, "ok");
    EXPECT_TRUE(rig.clock.Pauses().empty());
}

// A failed pull: recorded with the client's code and reason, one error line for the first
// failure, the worker's pause of PullPolicy::kRetryPauseMs, then the same message again until
// it succeeds, and the notice that the backend is back.
TEST_F(PullQueueRulesTest, FailedPullIsPulledAgainAfterThePauseUntilItSucceeds)
{
    Rig rig;
    rig.backend.Script({Failed(7, "cannot connect"), Failed(28, ""), Reply{}});
    std::vector<PullStatus> inPause;
    rig.clock.during = [&] { inPause.push_back(rig.queue.LastPull()); };
    rig.queue.RequestPull("127.0.0.1", VoiceConfigKeys);
    rig.queue.Start();
    ASSERT_TRUE(rig.target.WaitStored(1));
    rig.queue.Stop();

    EXPECT_EQ(rig.backend.Hosts(), (std::vector<std::string>{"127.0.0.1", "127.0.0.1", "127.0.0.1"}));
    EXPECT_EQ(rig.clock.Pauses(), (std::vector<long long>{PullPolicy::kRetryPauseMs, PullPolicy::kRetryPauseMs}));
    ASSERT_EQ(inPause.size(), 2u);
    EXPECT_EQ(inPause[0].code, 7);
    EXPECT_FALSE(inPause[0].ok);
    EXPECT_EQ(inPause[0].error, "cannot connect");
    EXPECT_EQ(inPause[1].code, 28);
    EXPECT_EQ(inPause[1].error, "error 28");  // no reason given: the code
    EXPECT_EQ(inPause[1].lastSuccess, std::chrono::system_clock::time_point());
    EXPECT_TRUE(rig.queue.LastPull().ok);

    EXPECT_EQ(log_.Matching("pullconfig fail"),
              (std::vector<std::string>{
                  "VoiceConfig::_StartMsgThread|error|[VoiceConfig::_StartMsgThread] pullconfig fail:id=1 "
                  "ip=127.0.0.1 err=code:7 err:cannot connect",
                  "VoiceConfig::_StartMsgThread|error|[VoiceConfig::_StartMsgThread] pullconfig fail:id=1 "
                  "ip=127.0.0.1 err=code:28 err:",
              }));
    const auto back = log_.Matching("reachable again");
    ASSERT_EQ(back.size(), 1u) << log_.All();
    EXPECT_NE(back[0].find("backend 127.0.0.1:6123 reachable again"), std::string::npos) << back[0];
}

// What is asked for while a failed pull pauses: an address supersedes the failing message,
// which is dropped when the pause is over without another attempt; a pull that names none
// waits until the failing one has succeeded.
TEST_F(PullQueueRulesTest, WhatIsAskedDuringThePauseAfterAFailure)
{
    struct Case {
        const char* name;
        std::string ask;  // the address asked for during the pause
        std::vector<std::string> hosts;
        size_t drops;
    };
    const Case cases[] = {
        {"an address supersedes the failing pull", "127.0.0.2", {"127.0.0.1", "127.0.0.2"}, 1},
        {"the peers' pull waits its turn", "", {"127.0.0.1", "127.0.0.1", "127.0.0.1"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Rig rig;
        rig.backend.Script({Failed(7, "cannot connect")});
        bool asked = false;
        rig.clock.during = [&] {
            if (!asked)
                rig.queue.RequestPull(c.ask, {"voice_global"});
            asked = true;
        };
        rig.queue.RequestPull("127.0.0.1", VoiceConfigKeys);
        rig.queue.Start();
        ASSERT_TRUE(rig.target.WaitStored(c.hosts.size() - 1));
        // Nothing else is pulled: a last message goes to the last address named.
        rig.queue.PushMsg(rig.Plain());
        ASSERT_TRUE(rig.target.WaitStored(c.hosts.size()));
        rig.queue.Stop();

        std::vector<std::string> hosts = c.hosts;
        hosts.push_back(c.hosts.back());
        EXPECT_EQ(rig.backend.Hosts(), hosts);
        EXPECT_EQ(log.Matching("drop:").size(), c.drops) << log.All();
        if (c.drops == 1) {
            EXPECT_EQ(log.Matching("drop:")[0],
                      "VoiceConfig::IsDropedMsg|info|[VoiceConfig::IsDropedMsg] drop:id=1 size=3");
        }
        EXPECT_EQ(rig.clock.Pauses(), std::vector<long long>{PullPolicy::kRetryPauseMs});
    }
}

// An address named while a pull runs supersedes every message built before it, the peers'
// pull that waits included; a peer who asks after that starts a new peers' pull.
TEST_F(PullQueueRulesTest, AnAddressSupersedesTheWaitingPullsAndPeersStartAfresh)
{
    Rig rig;
    vztest::TraceCapture trace;
    rig.backend.Script({Held()});
    rig.queue.RequestPull("127.0.0.1", VoiceConfigKeys);  // id 1, held
    rig.queue.Start();
    ASSERT_TRUE(rig.backend.WaitRequests(1));
    rig.queue.RequestPull("", {"voice_daily"});  // id 2: the peers', waits
    rig.queue.PushMsg(rig.Plain());              // id 3
    rig.queue.RequestPull("127.0.0.3", VoiceConfigKeys);          // id 4: supersedes 2 and 3
    rig.queue.RequestPull("", {"voice_call"});   // id 5: a new peers' pull
    rig.backend.Release();
    ASSERT_TRUE(rig.target.WaitStored(3));
    rig.queue.Stop();

    EXPECT_EQ(rig.backend.Hosts(), (std::vector<std::string>{"127.0.0.1", "127.0.0.3", "127.0.0.3"}));
    EXPECT_EQ(PullTraces(trace), (std::vector<std::string>{"id=1 size=3", "id=4 size=3", "id=5 size=1"}));
    EXPECT_EQ(log_.Matching("drop:"),
              (std::vector<std::string>{
                  "VoiceConfig::IsDropedMsg|info|[VoiceConfig::IsDropedMsg] drop:id=2 size=1",
                  "VoiceConfig::IsDropedMsg|info|[VoiceConfig::IsDropedMsg] drop:id=3 size=3",
              }));
}

// Peers that ask again and again while a pull runs make one peers' pull: the keys they name
// are merged, and more than kMaxPeerKeys distinct ones pull all three sections.
TEST_F(PullQueueRulesTest, PeersPullsCollapseIntoOneWithTheirKeysMerged)
{
    struct Case {
        const char* name;
        std::vector<std::string> keys;  // asked in turn by each peer
        int peers;
        int asks;            // by each peer
        std::string pulled;  // the trace of the one peers' pull
    };
    std::vector<std::string> eight, nine;
    for (int i = 1; i <= 9; ++i) {
        nine.push_back("key" + std::to_string(i));
        if (i <= 8)
            eight.push_back("key" + std::to_string(i));
    }
    ASSERT_EQ(PullQueue::kMaxPeerKeys, 8u);
    const Case cases[] = {
        {"one key", {"voice_daily"}, 4, 500, "id=2 size=1"},
        {"two keys", {"voice_global", "voice_daily"}, 4, 500, "id=2 size=2"},
        {"as many keys as kept", eight, 4, 500, "id=2 size=8"},
        // The ninth distinct key turns the merged keys into all three sections.
        {"more keys than kept: all sections", nine, 1, 9, "id=2 size=3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        vztest::TraceCapture trace;
        LogCapture log;
        rig.backend.Script({Held()});
        rig.queue.RequestPull("127.0.0.1", VoiceConfigKeys);
        rig.queue.Start();
        ASSERT_TRUE(rig.backend.WaitRequests(1));
        std::vector<std::thread> peers;
        for (int t = 0; t < c.peers; ++t)
            peers.emplace_back([&] {
                for (int i = 0; i < c.asks; ++i)
                    rig.queue.RequestPull("", {c.keys[i % c.keys.size()]});
            });
        for (auto& p : peers)
            p.join();
        rig.backend.Release();
        ASSERT_TRUE(rig.target.WaitStored(2));
        // Whatever still waited would be pulled (or dropped) before this one.
        rig.queue.RequestPull("127.0.0.9", VoiceConfigKeys);
        ASSERT_TRUE(rig.target.WaitStored(3));
        rig.queue.Stop();

        EXPECT_EQ(rig.backend.Hosts(), (std::vector<std::string>{"127.0.0.1", "127.0.0.1", "127.0.0.9"}));
        EXPECT_EQ(PullTraces(trace), (std::vector<std::string>{"id=1 size=3", c.pulled, "id=3 size=3"}));
        EXPECT_TRUE(log.Matching("drop:").empty()) << log.All();
    }
}

// A peer that asks while a peers' pull runs makes exactly one more (the change it announces
// may have come too late for the one under way), however often it asks; each starts
// kPeerPullInterval after the one before.
TEST_F(PullQueueRulesTest, AskingDuringAPeersPullMakesExactlyOneMore)
{
    Rig rig;
    rig.backend.Script({Reply{0, "", 1, false}, Reply{0, "", 2, true}, Reply{0, "", 3, true}, Reply{0, "", 4, false}});
    rig.queue.RequestPull("127.0.0.1", VoiceConfigKeys);
    rig.queue.Start();
    ASSERT_TRUE(rig.target.WaitStored(1));
    rig.queue.RequestPull("", VoiceConfigKeys);  // the peers' pull, held
    ASSERT_TRUE(rig.backend.WaitRequests(2));
    for (int i = 0; i < 3; ++i)
        rig.queue.RequestPull("", VoiceConfigKeys);
    rig.backend.Release();
    ASSERT_TRUE(rig.backend.WaitRequests(3));  // one more, held too
    for (int i = 0; i < 2; ++i)
        rig.queue.RequestPull("", VoiceConfigKeys);
    rig.backend.Release();
    ASSERT_TRUE(rig.target.WaitStored(4));
    rig.queue.RequestPull("127.0.0.9", VoiceConfigKeys);
    ASSERT_TRUE(rig.target.WaitStored(5));
    rig.queue.Stop();

    EXPECT_EQ(rig.target.Stored(), (std::vector<int>{1, 2, 3, 4, 4}));
    EXPECT_EQ(rig.backend.Requests().size(), 5u);
    EXPECT_TRUE(log_.Matching("drop:").empty()) << log_.All();
    const long long interval = PullQueue::kPeerPullInterval.count();
    EXPECT_EQ(rig.clock.Pauses(), (std::vector<long long>{interval, interval}));
}

// The peers' pulls start at most once every kPeerPullInterval: the next waits for what is
// left of the interval since the last one started; a pull that names an address never waits.
TEST_F(PullQueueRulesTest, PeersPullsAreSpacedByTheInterval)
{
    const long long interval = PullQueue::kPeerPullInterval.count();
    struct Case {
        long long elapsedMs;  // since the last peers' pull started
        std::vector<long long> pauses;
    };
    const Case cases[] = {
        {0, {interval}},
        {2000, {interval - 2000}},
        {interval - 1, {1}},
        {interval, {}},
        {60000, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.elapsedMs);
        Rig rig;
        rig.queue.RequestPull("127.0.0.1", VoiceConfigKeys);
        rig.queue.Start();
        ASSERT_TRUE(rig.target.WaitStored(1));
        rig.queue.RequestPull("", VoiceConfigKeys);  // the first peers' pull: nothing to wait for
        ASSERT_TRUE(rig.target.WaitStored(2));
        EXPECT_TRUE(rig.clock.Pauses().empty());
        rig.clock.Advance(milliseconds(c.elapsedMs));
        rig.queue.RequestPull("", VoiceConfigKeys);
        ASSERT_TRUE(rig.target.WaitStored(3));
        rig.queue.RequestPull("127.0.0.1", VoiceConfigKeys);  // right after it: not spaced
        ASSERT_TRUE(rig.target.WaitStored(4));
        rig.queue.Stop();
        EXPECT_EQ(rig.clock.Pauses(), c.pauses);
    }
}

// A stop lets the pull under way go on until the stop's deadline: one that ends in time is
// kept, one that does not is abandoned then. Either way the messages still queued go with
// the worker.
TEST_F(PullQueueRulesTest, StopAbandonsThePullUnderWayAtItsDeadline)
{
    struct Case {
        const char* name;
        milliseconds grace;
        bool releaseInTime;
    };
    const Case cases[] = {
        {"the pull ends before the deadline", milliseconds(10000), true},
        {"the deadline comes first", milliseconds(300), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Rig rig;
        rig.backend.Script({Held()});
        rig.queue.RequestPull("127.0.0.1", VoiceConfigKeys);
        rig.queue.Start();
        ASSERT_TRUE(rig.backend.WaitRequests(1));
        rig.queue.RequestPull("", {"voice_daily"});  // waits behind the held pull

        const auto t0 = Clock::now();
        std::thread releaser;
        if (c.releaseInTime)
            releaser = std::thread([&] {
                EXPECT_TRUE(rig.backend.WaitAbortRequested());
                rig.backend.Release();
            });
        rig.queue.Stop(t0 + c.grace);
        const auto took = Clock::now() - t0;
        if (releaser.joinable())
            releaser.join();

        EXPECT_LT(took, c.grace + seconds(2));
        EXPECT_EQ(rig.backend.Requests().size(), 1u);
        if (c.releaseInTime) {
            EXPECT_EQ(rig.target.Stored(), std::vector<int>{4});
            EXPECT_TRUE(rig.queue.LastPull().ok);
            EXPECT_TRUE(log.Matching("abandoned").empty()) << log.All();
        } else {
            EXPECT_GE(took, c.grace - milliseconds(20));
            EXPECT_TRUE(rig.target.Stored().empty());
            EXPECT_EQ(rig.queue.LastPull().code, ZaZaza::HttpAbort::kAbandoned);
            EXPECT_EQ(log.Matching("pullconfig abandoned"),
                      (std::vector<std::string>{"VoiceConfig::_StartMsgThread|error|[VoiceConfig::_StartMsgThread] "
                                                "pullconfig abandoned:id=1 ip=127.0.0.1"}));
        }
        EXPECT_TRUE(log.Matching("pullconfig fail").empty()) << log.All();

        // The waiting peers' pull went with the worker: after a new start the next pull
        // asked for is the first one made, and nothing was dropped.
        rig.queue.Start();
        rig.queue.RequestPull("127.0.0.9", VoiceConfigKeys);
        ASSERT_TRUE(rig.backend.WaitRequests(2));
        rig.queue.Stop();
        EXPECT_EQ(rig.backend.Hosts(), (std::vector<std::string>{"127.0.0.1", "127.0.0.9"}));
        EXPECT_TRUE(log.Matching("drop:").empty()) << log.All();
    }
}
