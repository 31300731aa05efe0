// SocketMsgHandler: the envelope, the action table, the seat codes, the test switch.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "InboundHome.h"
#include "TestSupport.h"
#include "inbound/SocketMsgHandler.h"
#include "shell/settings/ServerCfg.h"
#include "shell/text/TextConv.h"
#include "voiceconfig/VoiceConfig.h"

using namespace inboundtest;
using Codes = std::vector<std::string>;

namespace {

// Bytes go through SocketMsgHandler::Parse, and the play tasks that this adds to the queue are
// compared with the expected clip codes. The fixture notes the queue position in SetUp, so
// Queued() returns what the running test has added since then, over all of its Parse calls. Each
// Parse builds a new handler on the shared parts_, which means that a setting made through Global
// or Nomm must come before the call it is meant for. Two tables cover the actions and the shapes
// of the inner message; single tests check log lines, traces, message ids and code pages. The seat
// tests at the end call ExpandSeat directly, without the fixture.
class HandlerTest : public ::testing::Test {
protected:
    void SetUp() override { before_ = parts_.QueuedNow(); }
    // This also runs after a failed assertion, so a charset set by one test does not carry over
    // into the next.
    void TearDown() override { SetSystemCharsetOverride(""); }
    // A test that does not call this runs with no global setting loaded, which is a different case
    // from a loaded one with seatOn false.
    void Global(bool seatOn, int32_t callTimes)
    {
        auto g = std::make_shared<_tagGlobalSetting>();
        g->seatOn = seatOn;
        g->callTimes = callTimes;
        parts_.config.SetGlobalSetting(g);
    }
    bool Parse(const std::string& bytes)
    {
        SocketMsgHandler h(parts_.deps);
        return h.Parse(bytes);
    }
    std::vector<std::vector<std::string>> Queued() { return parts_.TasksSince(before_); }

    Parts parts_;
    size_t before_ = 0;
};

// --- the action table -------------------------------------------------------------------

struct ActionCase {
    // Used unchanged as the test name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char* name;
    int action;
    std::map<std::string, std::string> body;
    int globalSetting;  // -1: none loaded; else seatOn (0/1)
    // Has no effect when globalSetting is -1, because Global is then not called.
    int32_t callTimes;
    // True means the message was accepted, not that something was queued: an unknown action gives
    // true and no tasks.
    bool result;
    std::vector<Codes> tasks;  // clip codes of each queued play task
};

// With the switch off, seat "1012" is cut to 0, 1, 2 between the opening and closing clips; with
// it on, the first 1 is spoken too. A seat character without a clip is left out ("9x9" gives 9,
// 9), while a voice_code is queued even if its file is missing. The literal is split before "12"
// because a hex escape takes in every hex digit that follows. Leaving out the role is accepted for
// 4001 but refused for 4002 and 4005.
const ActionCase kActions[] = {
    {"tobar", 4001, {{"role", "1"}}, -1, 1, true, {{"tobar1"}}},
    {"tobar_without_role", 4001, {}, -1, 1, true, {}},
    {"call_seat_off_last_three", 4002, {{"role", "1"}, {"seat", "1012"}}, 0, 1, true,
     {{"pleaseto1", "0", "1", "2", "MachineNum"}}},
    {"call_no_config_last_three", 4002, {{"role", "1"}, {"seat", "1012"}}, -1, 1, true,
     {{"pleaseto1", "0", "1", "2", "MachineNum"}}},
    {"call_seat_on_every_char", 4002, {{"role", "1"}, {"seat", "1012"}}, 1, 1, true,
     {{"pleaseto1", "1", "0", "1", "2", "MachineNum"}}},
    {"call_seat_on_chinese_char", 4002, {{"role", "2"}, {"seat", "A\xE5\x8F\xB7"}}, 1, 1, true,
     {{"pleaseto2", "A", "\xE5\x8F\xB7", "MachineNum"}}},
    {"call_seat_off_last_three_characters", 4002, {{"role", "1"}, {"seat", "A\xE5\x8F\xB7" "12"}}, 0, 1, true,
     {{"pleaseto1", "\xE5\x8F\xB7", "1", "2", "MachineNum"}}},
    {"call_short_seat_speaks_all_bytes", 4002, {{"role", "1"}, {"seat", "7"}}, 0, 1, true,
     {{"pleaseto1", "7", "MachineNum"}}},
    {"call_two_byte_seat", 4002, {{"role", "1"}, {"seat", "B3"}}, -1, 1, true, {{"pleaseto1", "B", "3", "MachineNum"}}},
    {"call_missing_clip_dropped", 4002, {{"role", "1"}, {"seat", "9x9"}}, 1, 1, true,
     {{"pleaseto1", "9", "9", "MachineNum"}}},
    {"call_without_seat", 4002, {{"role", "1"}}, -1, 1, false, {}},
    {"call_without_role", 4002, {{"seat", "12"}}, -1, 1, false, {}},
    {"voice_code", 4003, {{"voice_code", "ding"}}, -1, 1, true, {{"ding"}}},
    {"voice_code_empty", 4003, {{"voice_code", ""}}, -1, 1, true, {}},
    {"voice_code_missing_file_still_queued", 4003, {{"voice_code", "nosuchclip"}}, -1, 1, true, {{"nosuchclip"}}},
    {"attention", 4004, {{"role", "2"}, {"seat", "1012"}}, 0, 1, true, {{"attention2", "0", "1", "2", "xiaji"}}},
    {"attention_without_seat", 4004, {{"role", "2"}}, 0, 1, false, {}},
    {"seatcall_three_times", 4005, {{"role", "1"}, {"seat", "12"}}, 0, 3, true,
     {{"attention1", "1", "2", "seatcall1"}, {"attention1", "1", "2", "seatcall1"}, {"attention1", "1", "2", "seatcall1"}}},
    {"seatcall_zero_times", 4005, {{"role", "1"}, {"seat", "12"}}, 0, 0, true, {}},
    {"seatcall_negative_times", 4005, {{"role", "1"}, {"seat", "12"}}, 0, -2, true, {}},
    {"seatcall_no_config_once", 4005, {{"role", "2"}, {"seat", "5"}}, -1, 1, true, {{"attention2", "5", "seatcall2"}}},
    {"seatcall_without_role", 4005, {{"seat", "5"}}, -1, 1, false, {}},
    {"unknown_action", 5000, {{"role", "1"}, {"seat", "12"}}, -1, 1, true, {}},
    {"negative_action", -7, {}, -1, 1, true, {}},
    {"action_zero", 0, {{"role", "1"}}, -1, 1, false, {}},
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one from HandlerTest.
class HandlerActions : public HandlerTest, public ::testing::WithParamInterface<ActionCase> {};

TEST_P(HandlerActions, QueuesTheRightClips)
{
    const ActionCase& c = GetParam();
    // The setting must be in place before Parse, which reads the seat switch and the call count
    // while it handles the message.
    if (c.globalSetting >= 0)
        Global(c.globalSetting == 1, c.callTimes);
    EXPECT_EQ(Parse(Envelope(Inner(c.action, c.body))), c.result);
    // Checked for refused messages as well: a false result must leave the queue untouched.
    EXPECT_EQ(Queued(), c.tasks);
}

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ActionCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const ActionCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Table, HandlerActions, ::testing::ValuesIn(kActions),
                         [](const ::testing::TestParamInfo<ActionCase>& i) { return std::string(i.param.name); });

// --- inner message shapes -----------------------------------------------------------------

struct InnerCase {
    const char* name;
    // The text before it is put into an envelope; the test does the wrapping.
    std::string inner;
    bool result;
    std::vector<Codes> tasks;
};

// The number 4294971297 is 2^32 + 4001, so cutting it to 32 bits would turn it into a valid 4001;
// it has to be refused by range. A whole real such as 4001.0 counts as an action, 4001.5 does not.
// A body that is no object, or a member that is no text, reads as empty, and the action then
// decides: 4001 still returns true, 4002 returns false.
const InnerCase kInner[] = {
    {"action_as_text_is_no_action", R"({"action":"4001","body":{"role":"1"}})", false, {}},
    {"action_as_integral_real", R"({"action":4001.0,"body":{"role":"1"}})", true, {{"tobar1"}}},
    {"action_fractional_is_no_action", R"({"action":4001.5,"body":{"role":"1"}})", false, {}},
    {"action_over_int32_is_no_action", R"({"action":4294971297,"body":{"role":"1"}})", false, {}},
    {"action_bool_is_no_action", R"({"action":true,"body":{"role":"1"}})", false, {}},
    {"no_action", R"({"body":{"role":"1"}})", false, {}},
    {"root_is_array", R"([4001])", false, {}},
    {"body_not_object_reads_empty", R"({"action":4001,"body":"role=1"})", true, {}},
    {"body_array_reads_empty_seat", R"({"action":4002,"body":["1","1012"]})", false, {}},
    {"members_not_text_read_empty", R"({"action":4002,"body":{"role":1,"seat":1012}})", false, {}},
    {"no_body_unknown_action", R"({"action":4999})", true, {}},
    {"comments_and_trailing_text", "/* c */ {\"action\":4003,\"body\":{\"voice_code\":\"ding\"}} trailing", true,
     {{"ding"}}},
    {"only_info_with_empty_voice_code", R"({"action":4003,"body":{"voice_code":""}})", true, {}},
};

class HandlerInner : public HandlerTest, public ::testing::WithParamInterface<InnerCase> {};

TEST_P(HandlerInner, ReadsActionAndBody)
{
    const InnerCase& c = GetParam();
    // Envelope makes the outer layer valid, so a false result here comes from the inner message
    // alone.
    EXPECT_EQ(Parse(Envelope(c.inner)), c.result);
    EXPECT_EQ(Queued(), c.tasks);
}

void PrintTo(const InnerCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Shapes, HandlerInner, ::testing::ValuesIn(kInner),
                         [](const ::testing::TestParamInfo<InnerCase>& i) { return std::string(i.param.name); });

// --- envelope failures, with their log lines and traces -----------------------------------

TEST_F(HandlerTest, NotJsonIsLoggedWithTheReceivedText)
{
    // The unusual ending makes the text distinct, which is what allows exactly one matching log
    // line to be expected below.
    const std::string bytes = "not json at all 8f3a";
    EXPECT_FALSE(Parse(bytes));
    EXPECT_EQ(LogLinesWith("[SocketMsgHandler::Parse] parse json fail:" + bytes).size(), 1u);
    EXPECT_TRUE(Queued().empty());
}

TEST_F(HandlerTest, MissingOrWrongInfoIsTraced)
{
    // The shapes are a wrong key, a number as info, an array, a bare string, and an inner message
    // sent without its envelope. The array and the string contain the word info but have no such
    // member.
    for (const std::string& bytes : std::vector<std::string>{R"({"inf":"x"})", R"({"info":12})", R"(["info"])", R"("info")",
                                    Inner(4001, {{"role", "1"}})}) {
        // A new capture for each input, so that the trace of an earlier one cannot satisfy the
        // check.
        TraceCapture trace;
        EXPECT_FALSE(Parse(bytes)) << bytes;
        EXPECT_NE(trace.Text().find("] [SocketMsgHandler::Parse] no info key"), std::string::npos) << bytes;
        EXPECT_NE(trace.Text().find("[tid="), std::string::npos);
    }
    EXPECT_TRUE(Queued().empty());
}

TEST_F(HandlerTest, UndecipherableInfoLogsTheInfoText)
{
    // A valid envelope whose info deciphers to noise (wrong key) or to nothing (empty).
    EXPECT_FALSE(Parse(R"({"info":"QUJDREVGR0g="})"));
    EXPECT_FALSE(Parse(R"({"info":""})"));
    // At least two, not exactly two: the searched text has nothing particular to this test, so
    // lines from other tests may match as well.
    EXPECT_GE(LogLinesWith("[SocketMsgHandler::Parse] parse infojson fail:").size(), 2u);
    // Holds the matching log lines: the received info is logged even though it could not be
    // parsed.
    const auto empty = LogLinesWith("[SocketMsgHandler::Parse] receive info:");
    ASSERT_FALSE(empty.empty());
    EXPECT_TRUE(Queued().empty());
}

TEST_F(HandlerTest, ReceiveInfoAndActionAreReported)
{
    // The capture must exist before Parse runs, or the action trace would be missed.
    TraceCapture trace;
    const std::string inner = Inner(4999, {{"note", "reported-7c1e"}});
    EXPECT_TRUE(Parse(Envelope(inner)));
    // The marker in the note picks out this message's line, and the count of one shows that it is
    // logged once.
    const auto lines = LogLinesWith("reported-7c1e");
    ASSERT_EQ(lines.size(), 1u);
    // The last character of inner is left out of the comparison, so the log line need only match
    // the text up to it.
    EXPECT_NE(lines[0].find("[SocketMsgHandler::Parse] receive info:" + inner.substr(0, inner.size() - 1)),
              std::string::npos);
    EXPECT_NE(lines[0].find("SocketMsgHandler::Parse"), std::string::npos);
    EXPECT_NE(trace.Text().find("] action:4999"), std::string::npos);
}

TEST_F(HandlerTest, DeepNestingFailsWithoutThrowing)
{
    // The brackets balance, so depth is the only thing wrong with this text. A parser that throws
    // at its depth limit must have that turned into a false result, since an escaping exception
    // fails the test.
    const std::string deep = std::string(5000, '[') + std::string(5000, ']');
    EXPECT_FALSE(Parse(deep));
    // The same depth is tried behind the envelope, then as 3000 braces that are never closed,
    // because the inner text goes through a parse of its own.
    EXPECT_FALSE(Parse(Envelope("{\"action\":4001,\"body\":" + deep + "}")));
    EXPECT_FALSE(Parse(Envelope(std::string(3000, '{'))));
    EXPECT_TRUE(Queued().empty());
}

TEST_F(HandlerTest, RandomBytesNeverQueue)
{
    // A fixed seed gives the same bytes on each run, so a failure can be repeated. The unsigned
    // type matters, as the multiplication below relies on wrapping modulo 2^32.
    uint32_t x = 12345;
    for (int i = 0; i < 300; ++i) {
        std::string bytes;
        // Lengths run from 1 to 200; the first is 1 + 12345 % 200 = 146.
        const int n = 1 + static_cast<int>(x % 200);
        for (int k = 0; k < n; ++k) {
            x = x * 1103515245u + 12345u;
            // Bits 16 to 23 are used because the lowest bits of such a generator repeat after very
            // few steps.
            bytes.push_back(static_cast<char>(x >> 16));
        }
        // Every third input is placed in an info member, so that some of the noise may get past
        // the outer parse when its bytes allow it.
        if (i % 3 == 0)
            bytes = "{\"info\":\"" + bytes + "\"}";
        // The result is ignored on purpose: what counts is that nothing throws and nothing is
        // queued.
        Parse(bytes);
    }
    EXPECT_TRUE(Queued().empty());
}

// --- configuration changed ------------------------------------------------------------------

TEST_F(HandlerTest, ConfigChangedTakesTheNextMessageId)
{
    VoiceConfig& vc = parts_.config;
    // Reading the id also uses one up, so the checks themselves count. If this returns 10, the
    // accepted message takes 11 and the next check gets 12; the check after the refused message
    // must get 13, where 14 would mean that the refusal had used an id.
    const int32_t before = vc.NextMsgId();
    EXPECT_TRUE(Parse(Envelope(Inner(3101, {{"key", "voice_daily"}}))));
    EXPECT_EQ(vc.NextMsgId(), before + 2);  // the pushed message took before + 1

    TraceCapture trace;
    EXPECT_FALSE(Parse(Envelope(Inner(3101, {}))));
    EXPECT_NE(trace.Text().find("] [SocketMsgHandler::ParseConfigChangedMsg] no keys!"), std::string::npos);
    EXPECT_EQ(vc.NextMsgId(), before + 3);  // nothing taken for the refused one
    EXPECT_TRUE(Queued().empty());
}

// --- test switch and code pages ---------------------------------------------------------------

TEST_F(HandlerTest, SocketnommTakesThePlainInnerMessage)
{
    const std::string plain = Inner(4001, {{"role", "1"}});
    EXPECT_FALSE(Parse(plain));  // switch off: no envelope, no info key
    // The switch takes effect on the next Parse, without new parts. From here on the inner message
    // itself is the expected input, and an envelope fails because it has no action of its own.
    parts_.Nomm(true);
    EXPECT_TRUE(Parse(plain));
    EXPECT_FALSE(Parse(Envelope(plain)));  // switch on: the envelope is not opened
    // One task from three calls: neither refused message left anything behind.
    EXPECT_EQ(Queued(), (std::vector<Codes>{{"tobar1"}}));
}

TEST_F(HandlerTest, SeatCharactersInAChineseCodePage)
{
    // A GBK system: the UTF-8 seat becomes GBK, and its Chinese character one two-byte code,
    // with the seat switch on and among the last three characters with it off.
    SetSystemCharsetOverride("GBK");
    const std::string gbkHao = "\xBA\xC5";
    // The clip must exist under its GBK name before the call, because a seat character without a
    // clip is dropped and the expected code would be missing.
    vztest::WriteFile(ClipPath(gbkHao), MakeWav(500, 20));
    Global(true, 1);
    EXPECT_TRUE(Parse(Envelope(Inner(4002, {{"role", "1"}, {"seat", "1\xE5\x8F\xB7"}}))));
    // Same parts, switch now off: the seat has four characters, so A falls away and the Chinese
    // one stays as the first of the last three.
    Global(false, 1);
    EXPECT_TRUE(Parse(Envelope(Inner(4002, {{"role", "1"}, {"seat", "A\xE5\x8F\xB7" "12"}}))));
    EXPECT_EQ(Queued(), (std::vector<Codes>{{"pleaseto1", "1", gbkHao, "MachineNum"},
                                            {"pleaseto1", gbkHao, "1", "2", "MachineNum"}}));
}

TEST(HandlerSeat, ExpandSeatRules)
{
    // The seat switch as the handler reads it from the configuration: off until a global
    // setting turns it on.
    Parts parts;
    // A reference, so each IsSeatOn() below sees the setting that is current at that point,
    // including the one put in halfway.
    VoiceConfig& vc = parts.config;
    EXPECT_EQ(SocketMsgHandler::ExpandSeat("1012", vc.IsSeatOn()), (Codes{"0", "1", "2"}));
    EXPECT_EQ(SocketMsgHandler::ExpandSeat("12", vc.IsSeatOn()), (Codes{"1", "2"}));
    EXPECT_EQ(SocketMsgHandler::ExpandSeat("", vc.IsSeatOn()), Codes{});
    // Only seatOn is set here; ExpandSeat gets the switch as an argument and looks up no clips, so
    // no clip files are needed.
    auto g = std::make_shared<_tagGlobalSetting>();
    g->seatOn = true;
    vc.SetGlobalSetting(g);
    EXPECT_EQ(SocketMsgHandler::ExpandSeat("1012", vc.IsSeatOn()), (Codes{"1", "0", "1", "2"}));
    EXPECT_EQ(SocketMsgHandler::ExpandSeat("A\xE5\x8F\xB7", vc.IsSeatOn()), (Codes{"A", "\xE5\x8F\xB7"}));
}

// Without the seat switch a seat speaks its last three characters, one code each, in the
// system's code page as the handler holds the text: a Chinese character is one code whether
// it takes three bytes (UTF-8) or two (GBK), never a byte of it.
TEST(HandlerSeat, LastThreeCharactersWithoutTheSwitch)
{
    // Both charsets are named, so the table can be built before an override is set. The literals
    // passed in must therefore be UTF-8 in the source.
    const auto gbk = [](const std::string& utf8) { return ConvertCharset(utf8, "UTF-8", "GBK"); };
    const struct {
        const char* charset;
        std::string seat;
        Codes codes;
    } cases[] = {
        {"UTF-8", "1012", {"0", "1", "2"}},
        {"UTF-8", "12", {"1", "2"}},
        {"UTF-8", "A区12", {"区", "1", "2"}},
        {"UTF-8", "区12", {"区", "1", "2"}},
        {"UTF-8", "3号", {"3", "号"}},
        {"UTF-8", "东区一号", {"区", "一", "号"}},
        {"GBK", "1012", {"0", "1", "2"}},
        {"GBK", gbk("A区12"), {gbk("区"), "1", "2"}},  // the bytes' rule gave "\xF8", 1, 2
        {"GBK", gbk("东区一号"), {gbk("区"), gbk("一"), gbk("号")}},
    };
    for (const auto& c : cases) {
        // Set before ExpandSeat, which splits by the system charset: the bytes of a GBK character
        // would be divided wrongly under UTF-8. The trace on the next line depends on it too, to
        // turn the seat into readable text.
        SetSystemCharsetOverride(c.charset);
        SCOPED_TRACE(std::string(c.charset) + " " + AnsiToUtf8(c.seat));
        // EXPECT rather than ASSERT, so a failing row neither hides the later ones nor skips the
        // reset after the loop.
        EXPECT_EQ(SocketMsgHandler::ExpandSeat(c.seat, false), c.codes);
    }
    // Done by hand because this test does not use the fixture, whose TearDown would otherwise do
    // it.
    SetSystemCharsetOverride("");
}

}  // namespace
