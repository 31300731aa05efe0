// The pull queue and its worker: ids, the supersede and drop rules, retries of a down
// backend, and stops (also in the middle of a retry pause).

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "BackendTestSupport.h"
#include "TestSupport.h"
#include "backend/EnvelopeOptions.h"
#include "shell/log/DebugTrace.h"
#include "shell/text/TextConv.h"
#include "voiceconfig/VoiceConfig.h"

using bktest::Answer;
using bktest::Encipher;
using bktest::HttpReply;
using bktest::LogCapture;
using bktest::NistKey;
using bktest::SeenRequest;
using bktest::TestHttpServer;
using vztest::WaitFor;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

const char kPayload[] = R"({"voice_global":"{\"callTimes\":4}","voice_call":"{}"})";

class PullQueueTest : public ::testing::Test {
protected:
    PullQueueTest()
        : server_([this](const SeenRequest&, int) {
              Answer a;
              {
                  std::lock_guard<std::mutex> lk(hostileMutex_);
                  if (hostileLeft_ > 0) {
                      --hostileLeft_;
                      a.script = hostile_;
                      return a;
                  }
              }
              const std::string payload = callTimes_ == 4 ? std::string(kPayload)
                                                          : R"({"voice_global":"{\"callTimes\":)" +
                                                                std::to_string(callTimes_.load()) + R"(}"})";
              a.raw = HttpReply(200, "OK", "{\"code\":0,\"info\":\"" + Encipher(NistKey(), payload) + "\"}");
              a.delayMs = delayMs_;
              return a;
          })
    {
    }

    void SetUp() override
    {
        SetSystemCharsetOverride("UTF-8");
        EnvelopeOptions o;
        o.key = NistKey();
        o.folder = dir_.path();
        config.SetEnvelopeOptions(o);
        config.SetBackendPort(server_.port());
    }
    void TearDown() override
    {
        config.StopMsgThread();  // no pull runs once the charset goes back
        SetSystemCharsetOverride("");
    }

    VoiceMsg Msg(const std::string& ip, std::vector<std::string> keys = VoiceConfigKeys, int32_t type = 0)
    {
        VoiceMsg m;
        m.type = type;
        m.id = config.NextMsgId();
        m.ip = ip;
        m.keys = std::move(keys);
        return m;
    }

    bool Stored() { return config.GetGlobalSetting() != nullptr; }

    // The next `connections` requests meet `script` instead of the answer.
    void Hostile(int connections, std::function<void(bktest::Peer&)> script)
    {
        std::lock_guard<std::mutex> lk(hostileMutex_);
        hostileLeft_ = connections;
        hostile_ = std::move(script);
    }

    vztest::TempDir dir_;
    std::atomic<int> delayMs_{0};
    std::atomic<int> callTimes_{4};  // what the backend's configuration says
    std::mutex hostileMutex_;
    int hostileLeft_ = 0;
    std::function<void(bktest::Peer&)> hostile_;
    LogCapture log_;
    TestHttpServer server_;
    // Last: destroyed first, so that its worker has stopped before the server and the log go.
    VoiceConfig config;
};

long long Ms(Clock::duration d) { return std::chrono::duration_cast<milliseconds>(d).count(); }

}  // namespace

TEST_F(PullQueueTest, IdsAndTheDropRule)
{
    const VoiceMsg a = Msg("");
    const VoiceMsg b = Msg("", {"voice_call"});
    EXPECT_EQ(a.id, 1);
    EXPECT_EQ(b.id, 2);
    config.PushMsg(a);
    config.PushMsg(b);
    // Messages without an address supersede nothing.
    EXPECT_FALSE(config.IsDropedMsg(a));
    EXPECT_FALSE(config.IsDropedMsg(b));
    EXPECT_TRUE(log_.Lines().empty()) << log_.All();

    const VoiceMsg built = Msg("");            // built before the next one, pushed after it
    const VoiceMsg c = Msg("10.0.0.9");
    config.PushMsg(c);
    config.PushMsg(built);
    const VoiceMsg d = Msg("");
    config.PushMsg(d);
    struct Case {
        VoiceMsg m;
        bool dropped;
    };
    for (const Case& k : {Case{a, true}, Case{b, true}, Case{built, true}, Case{c, false}, Case{d, false}})
        EXPECT_EQ(config.IsDropedMsg(k.m), k.dropped) << k.m.id;
    EXPECT_EQ(log_.Lines(), (std::vector<std::string>{
                                "VoiceConfig::PushMsg|info|[VoiceConfig::PushMsg] 4 10.0.0.9",
                                "VoiceConfig::IsDropedMsg|info|[VoiceConfig::IsDropedMsg] drop:id=1 size=3",
                                "VoiceConfig::IsDropedMsg|info|[VoiceConfig::IsDropedMsg] drop:id=2 size=1",
                                "VoiceConfig::IsDropedMsg|info|[VoiceConfig::IsDropedMsg] drop:id=3 size=3",
                            }));
}

TEST_F(PullQueueTest, StartUpPullsOnceFromTheAddress)
{
    SetTraceEnabled(true);
    testing::internal::CaptureStderr();
    config.PushMsg(Msg("127.0.0.1"));
    config.StartMsgThread();
    const bool stored = WaitFor([&] { return Stored(); }, seconds(10));
    std::this_thread::sleep_for(milliseconds(300));
    config.StopMsgThread();
    SetTraceEnabled(false);
    const std::string trace = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(stored);
    EXPECT_EQ(config.GetCallTimes(), 4);
    EXPECT_EQ(server_.Requests().size(), 1u);
    EXPECT_NE(trace.find("] [VoiceConfig::_StartMsgThread] pullconfig:id=1 size=3"), std::string::npos) << trace;
    EXPECT_NE(trace.find("[tid="), std::string::npos) << trace;

    const auto lines = log_.Lines();
    ASSERT_GE(lines.size(), 3u) << log_.All();
    EXPECT_EQ(lines[0], "VoiceConfig::PushMsg|info|[VoiceConfig::PushMsg] 1 127.0.0.1");
    EXPECT_EQ(lines[1], "FuncTime::FuncTime|info|[VoiceConfig::_StartMsgThread] st!");
    EXPECT_EQ(lines.back().rfind("FuncTime::~FuncTime|info|[VoiceConfig::_StartMsgThread] ed:", 0), 0u)
        << lines.back();
    EXPECT_TRUE(log_.Matching("pullconfig fail").empty());
}

// RequestPull, the one way the program asks for a pull: ids in the order asked, the three
// keys unless the asker names its own, an address that supersedes, and an empty one that
// takes the last address.
TEST_F(PullQueueTest, RequestPullQueuesAPullMessage)
{
    vztest::TraceCapture trace;
    config.RequestPull("", {"voice_daily"});  // id 1: superseded by the next one
    config.RequestPull("127.0.0.1");          // id 2
    config.RequestPull("", {"voice_global"}); // id 3: from 127.0.0.1
    config.StartMsgThread();
    ASSERT_TRUE(WaitFor([&] { return server_.Requests().size() == 2; }, seconds(10)));
    std::this_thread::sleep_for(milliseconds(300));
    config.StopMsgThread();
    EXPECT_EQ(server_.Requests().size(), 2u);
    EXPECT_EQ(config.NextMsgId(), 4);

    EXPECT_EQ(log_.Matching("PushMsg"),
              (std::vector<std::string>{"VoiceConfig::PushMsg|info|[VoiceConfig::PushMsg] 2 127.0.0.1"}));
    EXPECT_EQ(log_.Matching("drop:"),
              (std::vector<std::string>{"VoiceConfig::IsDropedMsg|info|[VoiceConfig::IsDropedMsg] drop:id=1 size=1"}));
    const std::string text = trace.Text();
    const size_t second = text.find("] [VoiceConfig::_StartMsgThread] pullconfig:id=2 size=3");
    const size_t third = text.find("] [VoiceConfig::_StartMsgThread] pullconfig:id=3 size=1");
    EXPECT_NE(second, std::string::npos) << text;
    EXPECT_NE(third, std::string::npos) << text;
    EXPECT_LT(second, third) << text;
    EXPECT_EQ(text.find("pullconfig:id=1"), std::string::npos) << text;
    EXPECT_TRUE(log_.Matching("pullconfig fail").empty()) << log_.All();
}

TEST_F(PullQueueTest, MessagesWithoutAddressUseTheLastOneAndOtherTypesAreDiscarded)
{
    config.StartMsgThread();
    config.PushMsg(Msg("127.0.0.1"));
    ASSERT_TRUE(WaitFor([&] { return server_.Requests().size() == 1; }, seconds(10)));
    config.PushMsg(Msg("", {"voice_daily"}, 7));  // not a pull: discarded
    config.PushMsg(Msg("", {"voice_daily"}));
    config.PushMsg(Msg("", {"voice_global"}));
    ASSERT_TRUE(WaitFor([&] { return server_.Requests().size() == 3; }, seconds(10)));
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(server_.Requests().size(), 3u);
    EXPECT_TRUE(log_.Matching("drop:").empty()) << log_.All();
}

TEST_F(PullQueueTest, SupersededMessageIsDroppedWithoutAnExchange)
{
    config.PushMsg(Msg("127.0.0.1"));
    config.PushMsg(Msg("127.0.0.1"));
    config.StartMsgThread();
    ASSERT_TRUE(WaitFor([&] { return Stored(); }, seconds(10)));
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(server_.Requests().size(), 1u);
    EXPECT_EQ(log_.Matching("drop:").size(), 1u);
    EXPECT_EQ(log_.Matching("drop:")[0], "VoiceConfig::IsDropedMsg|info|[VoiceConfig::IsDropedMsg] drop:id=1 size=3");
}

TEST_F(PullQueueTest, DownBackendIsRetriedUntilANewAddressSupersedesIt)
{
    // Nothing listens on 127.0.0.2 at the backend port: refused, four attempts 2 s apart.
    const auto t0 = Clock::now();
    config.PushMsg(Msg("127.0.0.2"));
    config.StartMsgThread();
    ASSERT_TRUE(WaitFor([&] { return !log_.Matching("pullconfig fail").empty(); }, seconds(15)));
    const auto failedAt = Clock::now();
    EXPECT_GE(Ms(failedAt - t0), 5900);
    EXPECT_EQ(log_.Matching("pullconfig fail")[0],
              "VoiceConfig::_StartMsgThread|error|[VoiceConfig::_StartMsgThread] pullconfig fail:id=1 ip=127.0.0.2 "
              "err=code:7 err:cannot connect to 127.0.0.2:" +
                  std::to_string(server_.port()) + ": Connection refused");

    // A new address: the old message goes when its pause is over, the new one is pulled.
    config.PushMsg(Msg("127.0.0.1"));
    ASSERT_TRUE(WaitFor([&] { return Stored(); }, seconds(10)));
    const auto pulledAt = Clock::now();
    EXPECT_GE(Ms(pulledAt - failedAt), 4500);  // the pause is not cut short by a push
    EXPECT_LE(Ms(pulledAt - failedAt), 8000);
    EXPECT_EQ(log_.Matching("drop:id=1 size=3").size(), 1u) << log_.All();
    EXPECT_EQ(log_.Matching("pullconfig fail").size(), 1u);
    EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_F(PullQueueTest, StopEndsARetryPauseAtOnceAndDiscardsTheQueue)
{
    config.PushMsg(Msg("127.0.0.2"));
    config.PushMsg(Msg("", {"voice_call"}));  // waits behind the failing one
    config.StartMsgThread();
    ASSERT_TRUE(WaitFor([&] { return !log_.Matching("pullconfig fail").empty(); }, seconds(15)));
    std::this_thread::sleep_for(milliseconds(200));  // inside the 5 s pause
    const auto t0 = Clock::now();
    config.StopMsgThread();
    EXPECT_LT(Ms(Clock::now() - t0), 1000);  // not the rest of the 5 s pause
    EXPECT_EQ(log_.Lines().back().rfind("FuncTime::~FuncTime|info|[VoiceConfig::_StartMsgThread] ed:", 0), 0u);

    // The queued message went with the worker: a new start finds nothing to do.
    config.StartMsgThread();
    std::this_thread::sleep_for(milliseconds(300));
    config.StopMsgThread();
    EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(PullQueueTest, StopWaitsForAPullUnderWayAndIsQuickWhenIdle)
{
    config.StartMsgThread();
    auto t0 = Clock::now();
    config.StopMsgThread();
    EXPECT_LT(Ms(Clock::now() - t0), 1000);

    delayMs_ = 1000;
    config.StartMsgThread();
    config.PushMsg(Msg("127.0.0.1"));
    ASSERT_TRUE(WaitFor([&] { return server_.Requests().size() == 1; }, seconds(10)));
    t0 = Clock::now();
    config.StopMsgThread();
    EXPECT_GE(Ms(Clock::now() - t0), 700);
    EXPECT_TRUE(Stored());  // the pull under way was finished
}

TEST_F(PullQueueTest, StopCutsThePauseBetweenAttemptsAndTheRestOfThePullRunsAtOnce)
{
    // Refused at 127.0.0.2: the pull's client pauses 2 s after each of its four attempts.
    config.PushMsg(Msg("127.0.0.2"));
    config.StartMsgThread();
    std::this_thread::sleep_for(milliseconds(500));  // inside the pause after the first attempt
    const auto t0 = Clock::now();
    config.StopMsgThread();
    EXPECT_LT(Ms(Clock::now() - t0), 1500);  // not the 5.5 s the pauses still had
    // The pull was not cut: its remaining attempts ran, and it failed as before.
    EXPECT_EQ(log_.Matching("pullconfig fail").size(), 1u) << log_.All();
    EXPECT_TRUE(log_.Matching("pullconfig abandoned").empty()) << log_.All();
}

TEST_F(PullQueueTest, PullOutlastingTheStopsDeadlineIsAbandonedAndTheNextStartPullsAgain)
{
    delayMs_ = 60000;  // takes the request and does not answer
    config.StartMsgThread();
    config.PushMsg(Msg("127.0.0.1"));
    ASSERT_TRUE(WaitFor([&] { return server_.Requests().size() == 1; }, seconds(10)));
    const auto t0 = Clock::now();
    config.StopMsgThread(t0 + milliseconds(800));
    const long long took = Ms(Clock::now() - t0);
    EXPECT_GE(took, 750);    // the pull under way had the time that was left
    EXPECT_LT(took, 3000);   // not its 30 s receive limit and three more attempts
    EXPECT_FALSE(Stored());
    EXPECT_EQ(log_.Matching("pullconfig abandoned"),
              (std::vector<std::string>{"VoiceConfig::_StartMsgThread|error|[VoiceConfig::_StartMsgThread] "
                                        "pullconfig abandoned:id=1 ip=127.0.0.1"}))
        << log_.All();
    EXPECT_TRUE(log_.Matching("pullconfig fail").empty()) << log_.All();
    EXPECT_EQ(log_.Lines().back().rfind("FuncTime::~FuncTime|info|[VoiceConfig::_StartMsgThread] ed:", 0), 0u);

    // The stop does not outlive the worker: a new start pulls as usual.
    delayMs_ = 0;
    config.StartMsgThread();
    config.PushMsg(Msg("127.0.0.1"));
    EXPECT_TRUE(WaitFor([&] { return Stored(); }, seconds(10)));
    config.StopMsgThread();
    EXPECT_EQ(log_.Matching("pullconfig abandoned").size(), 1u);
}

// A peer that resends "the configuration changed" in a loop: the pulls it asks for collapse
// into a handful, spaced by the peers' interval, and a change made on the backend while the
// last of them runs is still fetched by the one more that a request meanwhile makes.
TEST_F(PullQueueTest, PeersPullsCollapseAndAChangeDuringThePullIsFetched)
{
    config.RequestPull("127.0.0.1", {"voice_global"});
    config.StartMsgThread();
    ASSERT_TRUE(WaitFor([&] { return config.GetCallTimes() == 4; }, seconds(10)));
    const size_t before = server_.Requests().size();
    delayMs_ = 300;
    std::vector<std::thread> peers;
    for (int t = 0; t < 4; ++t)
        peers.emplace_back([&] {
            for (int i = 0; i < 5000; ++i)
                config.RequestPull("", {i % 2 ? "voice_global" : "voice_daily"});
        });
    for (auto& p : peers)
        p.join();
    // At most one waits behind the one under way (all of them may have joined the first),
    // and the next starts after the peers' interval.
    ASSERT_TRUE(WaitFor([&] { return server_.Requests().size() >= before + 1; }, seconds(20)));
    std::this_thread::sleep_for(PullQueue::kPeerPullInterval + milliseconds(1500));
    const size_t pulls = server_.Requests().size() - before;
    EXPECT_GE(pulls, 1u);
    EXPECT_LE(pulls, 3u);

    // The backend changes while a pull runs: the request a peer sends then makes one more.
    delayMs_ = 1500;
    config.RequestPull("", {"voice_global"});
    ASSERT_TRUE(WaitFor([&] { return server_.Requests().size() > before + pulls; }, seconds(20)));
    callTimes_ = 5;
    config.RequestPull("", {"voice_global"});
    EXPECT_TRUE(WaitFor([&] { return config.GetCallTimes() == 5; }, seconds(30)))
        << "the change made during the pull was never fetched";
    EXPECT_LE(server_.Requests().size() - before, pulls + 2);
}

// A backend that keeps each attempt of the pull busy without ever answering (interim
// replies without end) or that answers with far more than any configuration: the pull gives
// up after its attempts, with the client's code and reason in its line, and the same message
// pulled again after the worker's pause finds the backend well and stores the configuration.
TEST_F(PullQueueTest, HostileBackendFailsThePullAndTheNextPullStores)
{
    const std::string port = std::to_string(server_.port());
    const std::string piece(64 * 1024, 'g');
    const struct {
        const char* name;
        std::function<void(bktest::Peer&)> script;
        std::string err;
    } cases[] = {
        {"interim replies without end",
         [](bktest::Peer& peer) {
             while (peer.Send("HTTP/1.1 100 Continue\r\n\r\n")) {
             }
         },
         "code:8 err:the reply from 127.0.0.1:" + port + " came with more than 5 interim replies"},
        {"a body without end",
         [piece](bktest::Peer& peer) {
             if (peer.Send("HTTP/1.0 200 OK\r\n\r\n"))
                 while (peer.Send(piece)) {
                 }
         },
         "code:63 err:the reply body from 127.0.0.1:" + port + " is larger than 4 MiB"},
    };
    for (const auto& c : cases) {
        VoiceConfig pulling;
        EnvelopeOptions o;
        o.key = NistKey();
        o.folder = dir_.path();
        pulling.SetEnvelopeOptions(o);
        pulling.SetBackendPort(server_.port());
        Hostile(4, c.script);  // the pull's four attempts
        const size_t requestsBefore = server_.Requests().size();
        const size_t failsBefore = log_.Matching("pullconfig fail").size();

        const auto t0 = Clock::now();
        pulling.RequestPull("127.0.0.1");
        pulling.StartMsgThread();
        ASSERT_TRUE(WaitFor([&] { return log_.Matching("pullconfig fail").size() > failsBefore; }, seconds(15)))
            << c.name;
        const auto failedAt = Clock::now();
        EXPECT_GE(Ms(failedAt - t0), 5900) << c.name;  // four attempts, 2 s apart
        EXPECT_LT(Ms(failedAt - t0), 9000) << c.name;
        EXPECT_EQ(log_.Matching("pullconfig fail").back(),
                  "VoiceConfig::_StartMsgThread|error|[VoiceConfig::_StartMsgThread] pullconfig fail:id=1 "
                  "ip=127.0.0.1 err=" + c.err)
            << c.name;

        ASSERT_TRUE(WaitFor([&] { return pulling.GetGlobalSetting() != nullptr; }, seconds(10))) << c.name;
        EXPECT_GE(Ms(Clock::now() - failedAt), 4500) << c.name;  // after the worker's pause
        EXPECT_EQ(pulling.GetCallTimes(), 4) << c.name;
        EXPECT_EQ(server_.Requests().size() - requestsBefore, 5u) << c.name;
        EXPECT_EQ(log_.Matching("pullconfig fail").size(), failsBefore + 1) << c.name;
        pulling.StopMsgThread();
    }
}
