// The configuration pull end to end: the request the backend receives, the reply table of
// the pull, the sections stored in VoiceConfig, the debug files and the log lines.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "BackendTestSupport.h"
#include "TestSupport.h"
#include "backend/BeastHttpClient.h"
#include "shell/text/TextConv.h"
#include "voiceconfig/ChargeHttpConfigResponse.h"
#include "voiceconfig/CreateConfigParser.h"
#include "voiceconfig/PullConfig.h"
#include "voiceconfig/VoiceConfig.h"

using bktest::Answer;
using bktest::Decipher;
using bktest::Encipher;
using bktest::HttpReply;
using bktest::LogCapture;
using bktest::NistKey;
using bktest::SeenRequest;
using bktest::TestHttpServer;

namespace {

// Compared byte for byte with the deciphered "info" field, so the key order, the order of the
// three sections and the closing newline all count.
const char kPullInner[] = "{\"action\":3001,\"body\":{\"key_list\":[\"voice_global\",\"voice_call\",\"voice_daily\"]}}\n";

// A section travels as a string holding JSON, not as a nested object. The callTimes of 2 differs
// from the 3 that ReplyTable stores first, which is how that test tells old from new.
const char kGlobal[] =
    R"({"seatOn":1,"nightOn":1,"beginTime":"22:00","endTime":"06:00","volume":30,"callTimes":2})";
// playTimeInterval is JSON inside a string inside the section's own JSON. One entry ends up in the
// timed tasks and the other in the in-turn tasks, and the two clock times are out of order on
// purpose, so that the sorting shows.
const char kDaily[] =
    R"([{"playType":1,"voiceCode":"attention1","playTimeInterval":"[\"12:00\",\"08:30\"]"},)"
    R"({"playType":3,"voiceCode":"tobar2","playTimeInterval":"[{\"beginTime\":\"09:00\",\"endTime\":\"11:00\",\"interval\":\"30\"}]"}])";

// Enciphers with the key that SetUp puts into the options. The result is pasted between quotes
// without escaping, so it must hold no character that JSON would need escaped.
std::string Envelope(const std::string& payloadText, int code = 0)
{
    return "{\"code\":" + std::to_string(code) + ",\"msg\":\"ok\",\"info\":\"" + Encipher(NistKey(), payloadText) +
           "\"}";
}

Json::Value ThreeSections()
{
    Json::Value p(Json::objectValue);
    p["voice_global"] = kGlobal;
    p["voice_call"] = "{}";
    p["voice_daily"] = kDaily;
    return p;
}

std::string Text(const Json::Value& v)
{
    std::string s = WriteCompactJson(v);
    // Cuts the last character unconditionally. This relies on the writer ending its text with one
    // extra character; without that the closing brace would be lost and the payload would no
    // longer parse.
    s.pop_back();
    return s;
}

// The backend: answers every request with the reply body set by the test.
class Backend {
public:
    Backend()
        : server_([this](const SeenRequest&, int) {
              Answer a;
              std::lock_guard<std::mutex> lk(mutex_);
              a.raw = HttpReply(200, "OK", reply_);
              return a;
          })
    {
    }
    void SetReply(const std::string& body)
    {
        // The server's handler reads the reply under the same mutex, so a reply can be swapped
        // between pulls while the server runs.
        std::lock_guard<std::mutex> lk(mutex_);
        reply_ = body;
    }
    uint16_t port() const { return server_.port(); }
    std::vector<SeenRequest> Requests() const { return server_.Requests(); }

private:
    std::mutex mutex_;
    std::string reply_;
    // Declared last, so it is built after the mutex and the reply that its handler uses, and
    // destroyed before them.
    TestHttpServer server_;
};

class PullConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetSystemCharsetOverride("UTF-8");
        opts_.key = NistKey();
        opts_.folder = dir_.path();
    }
    void TearDown() override { SetSystemCharsetOverride(""); }

    // Makes a new client for each call but stores into the same config, so in a test with several
    // pulls each one sees what the earlier ones left.
    ECodeEx Pull()
    {
        ZaZaza::BeastHttpClient client("127.0.0.1", backend_.port(), false);
        return PullConfig(client, "/", opts_, config);
    }

    // The log lines of the reply's parse, without the function and level prefix.
    std::vector<std::string> ParseLines(const LogCapture& log)
    {
        std::vector<std::string> out;
        for (const auto& l : log.Lines()) {
            // rfind with position 0 is a starts-with test. The cut is made after the first bar
            // only, so the level stays: "ChargeHttpConfigResponse::Parse|info|text" becomes
            // "info|text".
            if (l.rfind("ChargeHttpConfigResponse::Parse|", 0) == 0)
                out.push_back(l.substr(l.find('|') + 1));
        }
        return out;
    }

    // New for each test, so no local configuration or saved payload is carried over from another
    // one.
    vztest::TempDir dir_;
    EnvelopeOptions opts_;
    Backend backend_;
    VoiceConfig config;  // where the pulls store
};

}  // namespace

TEST_F(PullConfigTest, StoresAllThreeSections)
{
    backend_.SetReply(Envelope(Text(ThreeSections())));
    LogCapture log;
    const ECodeEx rc = Pull();
    EXPECT_EQ(rc.code, 0);
    EXPECT_EQ(rc.message, "");

    const auto reqs = backend_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].head.rfind("POST / HTTP/1.0\r\n", 0), 0u);
    Json::Value envelope;
    ASSERT_TRUE(ParseJson(reqs[0].body, envelope));
    // The envelope has "info" as its sole member: the action and the key list travel only in
    // enciphered form.
    EXPECT_EQ(envelope.getMemberNames(), std::vector<std::string>{"info"});
    EXPECT_EQ(Decipher(NistKey(), envelope["info"].asString()), kPullInner);

    auto global = config.GetGlobalSetting();
    ASSERT_TRUE(global);
    EXPECT_TRUE(global->seatOn);
    EXPECT_EQ(global->callTimes, 2);
    EXPECT_EQ(global->volume, 30);
    auto timed = config.GetTimedTasks();
    ASSERT_TRUE(timed);
    // kDaily has two entries, but each list must hold just one of them, chosen by playType.
    ASSERT_EQ(timed->tasks.size(), 1u);
    EXPECT_EQ(timed->tasks[0].voiceCode, "attention1");
    EXPECT_EQ(timed->tasks[0].times, (std::vector<std::string>{"08:30", "12:00"}));
    auto inTurn = config.GetInTurnedTasks();
    ASSERT_TRUE(inTurn);
    ASSERT_EQ(inTurn->tasks.size(), 1u);
    EXPECT_EQ(inTurn->tasks[0].slots[0].interval, 30);

    // The keys come out in the alphabetical order of the JSON object's members, not in the order
    // in which the request names them.
    EXPECT_EQ(ParseLines(log), (std::vector<std::string>{
                                   "info|[ChargeHttpConfigResponse::Parse] config keys:size=3",
                                   "info|[ChargeHttpConfigResponse::Parse] key:voice_call",
                                   "info|[ChargeHttpConfigResponse::Parse] key:voice_daily",
                                   "info|[ChargeHttpConfigResponse::Parse] key:voice_global",
                               }));
}

// The rows share one stored configuration, so a row that replaces it has to come last: after it
// the base pointers no longer match.
TEST_F(PullConfigTest, ReplyTable)
{
    // A stored configuration that the failing cases must leave alone.
    ASSERT_TRUE(CreateConfigParser("voice_global", config)->Parse(R"({"callTimes":3})"));
    ASSERT_TRUE(CreateConfigParser("voice_daily", config)->Parse(kDaily));
    // The pointers are compared, not the contents. The stored daily section is the same text that
    // the replies carry, so only a change of pointer can show that it was stored again.
    const auto baseGlobal = config.GetGlobalSetting();
    const auto baseTimed = config.GetTimedTasks();

    const std::string fail = "ChargeHttpConfigResponse fail!";
    Json::Value extra = ThreeSections();
    extra["voice_other"] = "{}";
    Json::Value emptyCall(Json::objectValue);
    emptyCall["voice_call"] = "";
    Json::Value wrongType(Json::objectValue);
    // A number where a string is expected is logged like an empty section, and then as a parse
    // failure with nothing after the key. The empty voice_call above gives the first of these
    // lines only.
    wrongType["voice_global"] = 5;
    Json::Value badDaily(Json::objectValue);
    badDaily["voice_daily"] = "{}";
    struct Case {
        const char* what;
        std::string reply;
        std::string message;
        bool globalKept;
        bool dailyKept;
        std::vector<std::string> lines;
    };
    const std::string p = "[ChargeHttpConfigResponse::Parse] ";
    // The first four rows fail before any key is looked at, so they log no parse lines. A bare
    // voice_global is not JSON and fails, while the quoted one is a valid JSON string and counts
    // as zero keys. Sections that are rejected or unknown show in the log only; the message stays
    // empty.
    const Case cases[] = {
        {"code 1", Envelope(Text(ThreeSections()), 1), fail, true, true, {}},
        {"not JSON", "<html>busy</html>", fail, true, true, {}},
        {"payload not JSON", Envelope("voice_global"), fail, true, true, {}},
        {"payload from another key", "{\"code\":0,\"info\":\"" +
             AesEncrypt(16, std::string(16, 'x'), NistKey().iv, Text(ThreeSections()), kAesModeCfb, false) + "\"}",
         fail, true, true, {}},
        {"no payload", "{\"code\":0}", "", true, true, {"info|" + p + "config keys:size=0"}},
        {"payload an array", Envelope("[\"voice_global\"]"), "", true, true, {"info|" + p + "config keys:size=0"}},
        {"payload a string", Envelope("\"voice_global\""), "", true, true, {"info|" + p + "config keys:size=0"}},
        {"payload a number", Envelope("42"), "", true, true, {"info|" + p + "config keys:size=0"}},
        {"empty voice_call", Envelope(Text(emptyCall)), "", true, true,
         {"info|" + p + "config keys:size=1", "info|" + p + "key:voice_call", "error|" + p + "config empty:voice_call"}},
        {"voice_global not a string", Envelope(Text(wrongType)), "", true, true,
         {"info|" + p + "config keys:size=1", "info|" + p + "key:voice_global",
          "error|" + p + "config empty:voice_global", "error|" + p + "parse config fail:voice_global "}},
        {"voice_daily rejected", Envelope(Text(badDaily)), "", true, true,
         {"info|" + p + "config keys:size=1", "info|" + p + "key:voice_daily",
          "error|" + p + "parse config fail:voice_daily {}"}},
        {"an extra section", Envelope(Text(extra)), "", false, false,
         {"info|" + p + "config keys:size=4", "info|" + p + "key:voice_call", "info|" + p + "key:voice_daily",
          "info|" + p + "key:voice_global", "info|" + p + "key:voice_other", "error|" + p + "no parser:key=voice_other"}},
    };
    for (const auto& c : cases) {
        backend_.SetReply(c.reply);
        LogCapture log;
        const ECodeEx rc = Pull();
        // The code is 0 even for an unusable reply, because the exchange itself worked; the
        // message is what tells the rows apart.
        EXPECT_EQ(rc.code, 0) << c.what;
        EXPECT_EQ(rc.message, c.message) << c.what;
        EXPECT_EQ(ParseLines(log), c.lines) << c.what << "\n" << log.All();
        EXPECT_EQ(config.GetGlobalSetting() == baseGlobal, c.globalKept) << c.what;
        EXPECT_EQ(config.GetTimedTasks() == baseTimed, c.dailyKept) << c.what;
    }
    // The extra section's reply stored the others.
    EXPECT_EQ(config.GetGlobalSetting()->callTimes, 2);
}

TEST_F(PullConfigTest, LocalConfigFileInsteadOfTheBackend)
{
    opts_.localconfig = true;
    LogCapture log;
    // No file: nothing changes, nothing is asked.
    ECodeEx rc = Pull();
    EXPECT_EQ(rc.code, 0);
    EXPECT_EQ(rc.message, "ChargeHttpConfigResponse fail!");
    EXPECT_FALSE(config.GetGlobalSetting());

    Json::Value reply(Json::objectValue);
    reply["code"] = 0;
    reply["info"] = Text(ThreeSections());  // the payload in clear, as a string
    vztest::WriteFile(dir_ / "qmvoicesrv.json.txt", WriteCompactJson(reply));
    rc = Pull();
    EXPECT_EQ(rc.code, 0);
    EXPECT_EQ(rc.message, "");
    ASSERT_TRUE(config.GetGlobalSetting());
    EXPECT_EQ(config.GetGlobalSetting()->callTimes, 2);
    // The server's list covers the whole test, so this speaks for both pulls, the one without a
    // file and the one with it.
    EXPECT_TRUE(backend_.Requests().empty());

    // The plain mode needs no key.
    opts_.key = MessageKey();
    // The file from the previous pull is still there; with the same empty key but without
    // localconfig the pull ends with "no message key!".
    EXPECT_EQ(Pull().message, "");
}

TEST_F(PullConfigTest, SaveConfigWritesThePayload)
{
    opts_.saveconfig = true;
    backend_.SetReply(Envelope(Text(ThreeSections())));
    ASSERT_EQ(Pull().code, 0);
    Json::Value saved;
    ASSERT_TRUE(ParseJson(vztest::ReadFile(dir_ / "vpullconfig.txt"), saved));
    EXPECT_EQ(saved.getMemberNames(), (std::vector<std::string>{"voice_call", "voice_daily", "voice_global"}));
    // The sections are saved as the strings that were received, not as parsed settings written out
    // again.
    EXPECT_EQ(saved["voice_global"].asString(), kGlobal);
}

TEST_F(PullConfigTest, WithoutAKeyNothingIsAsked)
{
    opts_.key = MessageKey();
    LogCapture log;
    const ECodeEx rc = Pull();
    EXPECT_EQ(rc.code, 0);
    EXPECT_EQ(rc.message, "no message key!");
    EXPECT_TRUE(backend_.Requests().empty());
    // Exactly one line: the pull ends at the key check, so neither the exchange nor the parse adds
    // any.
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0].rfind("PullConfig|error|[PullConfig] no valid message key", 0), 0u) << log.Lines()[0];
}

TEST_F(PullConfigTest, FailedExchangeIsRetriedThreeTimesTwoSecondsApart)
{
    // A server of its own, which drops each connection without a reply; hence PullConfig is called
    // directly, as Pull() would go to the fixture's backend.
    TestHttpServer closing([](const SeenRequest&, int) {
        Answer a;
        a.closeAtOnce = true;
        return a;
    });
    ZaZaza::BeastHttpClient client("127.0.0.1", closing.port(), false);
    LogCapture log;
    const ECodeEx rc = PullConfig(client, "/", opts_, config);
    // Unlike a bad reply, a failed exchange does put its error into the code.
    EXPECT_EQ(rc.code, HttpError::kNothingReceived);
    EXPECT_EQ(rc.message, "127.0.0.1:" + std::to_string(closing.port()) + " closed the connection without a reply");
    const auto reqs = closing.Requests();
    // The first attempt plus three retries.
    ASSERT_EQ(reqs.size(), 4u);
    for (size_t i = 1; i < reqs.size(); ++i) {
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(reqs[i].at - reqs[i - 1].at).count();
        // The pause is 2000 ms; 10 ms are allowed for timer and rounding differences, and the
        // upper bound leaves room for a slow machine. With three gaps the test takes about six
        // seconds.
        EXPECT_GE(gap, 1990) << i;
        EXPECT_LT(gap, 3500) << i;
    }
    EXPECT_TRUE(ParseLines(log).empty());
}
