// The seat call's repeat count as the backend sets it: a large "callTimes" is limited when
// the setting arrives, and every call then queues at most that many play tasks.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "InboundHome.h"
#include "LogCapture.h"
#include "TestSupport.h"
#include "inbound/SocketMsgHandler.h"
#include "shell/settings/ServerCfg.h"
#include "voiceconfig/VoiceConfig.h"
#include "voiceconfig/VoiceGlobalParser.h"

using namespace inboundtest;

namespace {

class SeatCallTest : public ::testing::Test {
protected:
    // One 4005 message as a peer sends it; the play tasks it queued, as clip codes.
    std::vector<std::vector<std::string>> Call()
    {
        const size_t before = parts_.QueuedNow();
        SocketMsgHandler h(parts_.deps);
        EXPECT_TRUE(h.Parse(Envelope(Inner(4005, {{"role", "1"}, {"seat", "12"}}))));
        return parts_.TasksSince(before);
    }

    Parts parts_;
};

TEST_F(SeatCallTest, LargeCallTimesQueuesTheLimitAndIsLoggedOncePerSetting)
{
    const std::vector<std::string> call = {"attention1", "1", "2", "seatcall1"};
    vztest::LogCapture log;
    ASSERT_TRUE(VoiceGlobalParser(parts_.config).Parse(R"({"callTimes":10000})"));
    for (int message = 0; message < 2; ++message) {
        SCOPED_TRACE(message);
        const auto tasks = Call();
        ASSERT_EQ(tasks.size(), 10u);
        EXPECT_EQ(tasks, std::vector<std::vector<std::string>>(10, call));
    }
    EXPECT_EQ(log.Matching("limited to").size(), 1u) << log.All();

    // A new setting is a new configuration change: limited and logged again.
    ASSERT_TRUE(VoiceGlobalParser(parts_.config).Parse(R"({"callTimes":50})"));
    EXPECT_EQ(Call().size(), 10u);
    EXPECT_EQ(log.Matching("limited to"),
              (std::vector<std::string>{"VoiceGlobalParser::Parse|info|globalsetting:callTimes=10000 limited to 10",
                                        "VoiceGlobalParser::Parse|info|globalsetting:callTimes=50 limited to 10"}));
}

}  // namespace
