// The backend envelope: byte-exact request texts and the reply table.

#include <gtest/gtest.h>

#include "BackendTestSupport.h"
#include "TestSupport.h"
#include "backend/ChargeHttpRequest.h"
#include "backend/ChargeHttpResponse.h"
#include "shell/text/TextConv.h"

using bktest::Decipher;
using bktest::Encipher;
using bktest::LogCapture;
using bktest::NistKey;

namespace {

// Pins the system code page for a test.
class Charset {
public:
    // The destructor passes a fixed empty name instead of the one in force before, so these guards
    // do not nest. A test declares one ahead of the calls whose text conversion it governs and
    // keeps it to the end.
    explicit Charset(const std::string& name) { SetSystemCharsetOverride(name); }
    ~Charset() { SetSystemCharsetOverride(""); }
};

// The inner text of a request, deciphered.
std::string Inner(const std::string& request)
{
    // EXPECT is used because gtest's ASSERT macros need a function that returns void. After a
    // failed parse the code goes on and deciphers whatever "info" yields. The request must have
    // been made with NistKey() to be readable here.
    Json::Value outer;
    EXPECT_TRUE(ParseJson(request, outer)) << request;
    return Decipher(NistKey(), GetJsonString(outer, "info", ""));
}

EnvelopeOptions Opts(bool localconfig = false, bool saveconfig = false, const std::string& folder = "")
{
    EnvelopeOptions o;
    o.localconfig = localconfig;
    o.saveconfig = saveconfig;
    o.folder = folder;
    o.key = NistKey();
    return o;
}

}  // namespace

TEST(ChargeHttpRequest, PinnedRequestTexts)
{
    Charset utf8("UTF-8");
    ChargeHttpRequest req(NistKey());
    EXPECT_EQ(req.action, 3001);
    EXPECT_EQ(req.utf8, 1);
    // Independently computed: openssl enc -aes-128-cfb with the NIST key and IV.
    EXPECT_EQ(req.Generate(), "{\"info\":\"K9wGr+0EXdj4MwTZq57AQtJ1ZpLkaY8OslgbVg==\"}\n");
    EXPECT_EQ(Inner(req.Generate()), "{\"action\":3001,\"body\":null}\n");

    Json::Value keys(Json::arrayValue);
    for (const char* k : {"voice_global", "voice_call", "voice_daily"})
        keys.append(k);
    req.fields["key_list"] = keys;
    // Cipher feedback gives equal output for equal beginnings under one key and IV. Both plain
    // texts start with the 22 bytes {"action":3001,"body": and so the two base64 texts share their
    // first 29 characters. The pinned texts hold only while the key and IV stay fixed.
    EXPECT_EQ(req.Generate(),
              "{\"info\":\"K9wGr+0EXdj4MwTZq57AQtJ1ZpLkaZpZtVEfAxRAMkW3/DqgVtxrYmpdLJ5ToG53/"
              "IAnUmXYUoUr2nuqQKWrWlG0SHvRjTxkAALYSt53J/I=\"}\n");
}

TEST(ChargeHttpRequest, CompactFormOfTheInnerText)
{
    Charset utf8("UTF-8");
    ChargeHttpRequest req(NistKey());
    req.action = -7;
    // The expected text has the members sorted by byte value, whatever order they were set in: the
    // capital puts "Alpha" first, and "zeta", set first, comes last. The nested object follows the
    // same rule, with "b" ahead of "n".
    req.fields["zeta"] = 1;
    req.fields["Alpha"] = "x";
    req.fields["beta"] = Json::Value(Json::objectValue);
    req.fields["beta"]["n"] = Json::Value();
    req.fields["beta"]["b"] = true;
    req.fields["esc"] = std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f", 14);
    req.fields["text"] = "中文 é";
    req.fields["num"] = 2.5;
    EXPECT_EQ(Inner(req.Generate()),
              "{\"action\":-7,\"body\":{\"Alpha\":\"x\",\"beta\":{\"b\":true,\"n\":null},"
              "\"esc\":\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001F\x7f\",\"num\":2.5,"
              "\"text\":\"中文 é\",\"zeta\":1}}\n");

    // The form with a given body ignores the fields.
    Json::Value body(Json::arrayValue);
    body.append(1);
    EXPECT_EQ(Inner(req.Generate(body)), "{\"action\":-7,\"body\":[1]}\n");
}

TEST(ChargeHttpRequest, NonAsciiGoesAsUtf8)
{
    Charset gbk("GBK");
    const std::string gbkText = "\xd6\xd0\xce\xc4";  // 中文 in the ANSI code page
    ChargeHttpRequest req(NistKey());
    req.fields["name"] = gbkText;
    // Four GBK bytes become six UTF-8 bytes, three for each character. The conversion comes before
    // enciphering, so the deciphered text shows it.
    EXPECT_EQ(Inner(req.Generate()), "{\"action\":3001,\"body\":{\"name\":\"\xe4\xb8\xad\xe6\x96\x87\"}}\n");
    req.utf8 = 0;  // sent as it stands
    EXPECT_EQ(Inner(req.Generate()), "{\"action\":3001,\"body\":{\"name\":\"" + gbkText + "\"}}\n");
}

TEST(ChargeHttpRequest, NoKeyNoRequest)
{
    LogCapture log;
    // A default-constructed MessageKey counts as no key. With parentheses instead of braces this
    // line would declare a function, not an object.
    ChargeHttpRequest req{MessageKey()};
    EXPECT_EQ(req.Generate(), "");
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0].rfind("ChargeHttpRequest::Generate|error|", 0), 0u) << log.Lines()[0];
}

TEST(ChargeHttpResponse, ReplyTable)
{
    Charset gbk("GBK");
    const MessageKey k = NistKey();
    // The quotes are added here so that the base64 can be spliced into a reply as a JSON string.
    const std::string obj = "\"" + Encipher(k, "{\"voice_call\":\"{}\"}") + "\"";
    const std::string notJson = "\"" + Encipher(k, "not json") + "\"";
    const std::string arr = "\"" + Encipher(k, "[1,2]") + "\"";
    MessageKey other = k;
    other.key[0] ^= 1;
    const std::string otherKey = "\"" + AesEncrypt(16, other.key, other.iv, "{\"a\":1}", kAesModeCfb, false) + "\"";
    constexpr int32_t X = ChargeHttpResponse::kNoCode;
    struct Case {
        std::string reply;
        bool ok;
        int32_t code;
        std::string msg;
        std::string info;  // compact JSON of the info member, "null" when none
    };
    // The code must be a number with an integral value that fits 32 bits: 0.0 counts as 0, while
    // "0", true, 1.5 and 2147483648 (one past the maximum) leave kNoCode. With a non-zero code the
    // message is still read but the payload is not exposed. With code 0 a missing, empty or
    // non-string "info" succeeds with null, yet a payload that cannot be deciphered or parsed
    // fails and keeps code 0. Success is therefore told by Parse's result, not by Code() alone.
    const Case cases[] = {
        {"not json", false, X, "", "null"},
        {"", false, X, "", "null"},
        {"[0]", false, X, "", "null"},
        {"{}", false, X, "", "null"},
        {"{\"code\":\"0\"}", false, X, "", "null"},
        {"{\"code\":true}", false, X, "", "null"},
        {"{\"code\":1.5}", false, X, "", "null"},
        {"{\"code\":2147483648}", false, X, "", "null"},
        {"{\"code\":7,\"msg\":\"\xe5\xa4\xb1\xe8\xb4\xa5\",\"info\":" + obj + "}", false, 7, "\xca\xa7\xb0\xdc", "null"},
        {"{\"code\":-1,\"msg\":5}", false, -1, "", "null"},
        {"{\"code\":0}", true, 0, "", "null"},
        {"{\"code\":0.0,\"msg\":\"ok\"}", true, 0, "ok", "null"},
        {"{\"code\":0,\"info\":\"\"}", true, 0, "", "null"},
        {"{\"code\":0,\"info\":42}", true, 0, "", "null"},
        {"{\"code\":0,\"info\":" + obj + "}", true, 0, "", "{\"voice_call\":\"{}\"}"},
        {"{\"code\":0,\"info\":" + arr + "}", true, 0, "", "[1,2]"},
        {"{\"code\":0,\"info\":" + notJson + "}", false, 0, "", "null"},
        {"{\"code\":0,\"info\":" + otherKey + "}", false, 0, "", "null"},
        {"{\"code\":0,\"info\":\"!!!!\"}", false, 0, "", "null"},
        {"{\"code\":0,\"info\":" + obj + "} trailing text", true, 0, "", "{\"voice_call\":\"{}\"}"},
        {std::string(5000, '[') + std::string(5000, ']'), false, X, "", "null"},
    };
    for (const auto& c : cases) {
        ChargeHttpResponse r("cltConfig", Opts());
        EXPECT_EQ(r.Parse(c.reply), c.ok) << c.reply.substr(0, 80);
        EXPECT_EQ(r.Code(), c.code) << c.reply.substr(0, 80);
        EXPECT_EQ(r.Msg(), c.msg) << c.reply.substr(0, 80);
        std::string info = WriteCompactJson(r.Info());
        // The compact writer ends its text with a newline, which the table's texts do not have.
        info.pop_back();
        EXPECT_EQ(info, c.info) << c.reply.substr(0, 80);
        EXPECT_EQ(r.Name(), "cltConfig");
    }
}

TEST(ChargeHttpResponse, DeepPayloadIsRejectedWithoutACrash)
{
    // The payload deciphers correctly, so the refusal has to come from parsing it. A recursive
    // parser without a depth limit could exhaust the stack on 100000 levels.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    ChargeHttpResponse r("cltConfig", Opts());
    EXPECT_FALSE(r.Parse("{\"code\":0,\"info\":\"" + Encipher(NistKey(), deep) + "\"}"));
    EXPECT_TRUE(r.Info().isNull());
}

TEST(ChargeHttpResponse, ConversionOfThePayload)
{
    Charset gbk("GBK");
    const std::string reply =
        "{\"code\":0,\"info\":\"" + Encipher(NistKey(), "{\"name\":\"\xe4\xb8\xad\xe6\x96\x87\"}") + "\"}";
    ChargeHttpResponse converted("cltConfig", Opts());
    ASSERT_TRUE(converted.Parse(reply));
    EXPECT_EQ(converted.Info()["name"].asString(), "\xd6\xd0\xce\xc4");
    ChargeHttpResponse raw("cltConfig", Opts());
    raw.SetConvert(0);
    ASSERT_TRUE(raw.Parse(reply));
    EXPECT_EQ(raw.Info()["name"].asString(), "\xe4\xb8\xad\xe6\x96\x87");
}

TEST(ChargeHttpResponse, DebugSwitches)
{
    Charset gbk("GBK");
    vztest::TempDir dir;
    const std::string payload = "{\"voice_global\":\"{\\\"seatOn\\\":1}\",\"n\":\"\xe4\xb8\xad\"}";
    const std::string enciphered = "{\"code\":0,\"info\":\"" + Encipher(NistKey(), payload) + "\"}";
    {
        // saveconfig: the deciphered payload in the OEM code page, rewritten each time.
        vztest::WriteFile(dir / "vpullconfig.txt", std::string(1000, 'z'));
        ChargeHttpResponse r("cltConfig", Opts(false, true, dir.path()));
        ASSERT_TRUE(r.Parse(enciphered));
        // Comparing the whole file shows that the 1000 older bytes are gone, not just overwritten
        // at the front. The payload's own text is saved, not a rewritten JSON form; only the
        // character is converted, from three bytes to two.
        EXPECT_EQ(vztest::ReadFile(dir / "vpullconfig.txt"),
                  "{\"voice_global\":\"{\\\"seatOn\\\":1}\",\"n\":\"\xd6\xd0\"}");
        // A reply without a payload leaves the file alone; one whose payload is not JSON
        // still writes it.
        ASSERT_TRUE(r.Parse("{\"code\":0}"));
        EXPECT_FALSE(r.Parse("{\"code\":0,\"info\":\"" + Encipher(NistKey(), "oops") + "\"}"));
        EXPECT_EQ(vztest::ReadFile(dir / "vpullconfig.txt"), "oops");
        // An unwritable folder is ignored.
        ChargeHttpResponse nowhere("cltConfig", Opts(false, true, dir / "missing/"));
        EXPECT_TRUE(nowhere.Parse(enciphered));
    }
    {
        // localconfig: "info" is the payload in clear, neither deciphered nor converted, and
        // nothing is written.
        ::unlink((dir / "vpullconfig.txt").c_str());
        Json::Value reply;
        reply["code"] = 0;
        reply["info"] = payload;
        // Both switches are on, and localconfig wins over saveconfig. The payload is a string
        // inside the reply, so Parse reads JSON twice: first the envelope, then the text of
        // "info".
        ChargeHttpResponse r("cltConfig", Opts(true, true, dir.path()));
        ASSERT_TRUE(r.Parse(WriteCompactJson(reply)));
        EXPECT_EQ(r.Info()["voice_global"].asString(), "{\"seatOn\":1}");
        EXPECT_EQ(r.Info()["n"].asString(), "\xe4\xb8\xad");
        EXPECT_FALSE(vztest::FileExists(dir / "vpullconfig.txt"));
        // An enciphered reply is not JSON in clear.
        EXPECT_FALSE(r.Parse(enciphered));
    }
}

TEST(ChargeHttpResponse, NoKeyFailsWithALogLine)
{
    LogCapture log;
    EnvelopeOptions o = Opts();
    o.key = MessageKey();
    ChargeHttpResponse r("cltConfig", o);
    // The key is needed only once there is a payload to decipher, so a bare code succeeds without
    // one and logs nothing.
    EXPECT_TRUE(r.Parse("{\"code\":0}"));
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_FALSE(r.Parse("{\"code\":0,\"info\":\"" + Encipher(NistKey(), "{}") + "\"}"));
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0].rfind("ChargeHttpResponse::Parse|error|", 0), 0u) << log.Lines()[0];
    // The plain debug mode needs no key.
    o.localconfig = true;
    ChargeHttpResponse plain("cltConfig", o);
    EXPECT_TRUE(plain.Parse("{\"code\":0,\"info\":\"{\\\"a\\\":1}\"}"));
}
