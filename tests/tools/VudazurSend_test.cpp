// vudazur-send: what it puts on the wire and how it fails.

#include <gtest/gtest.h>

#include <json/value.h>

#include "InboundHome.h"
#include "TestSupport.h"
#include "backend/AesCipher.h"
#include "backend/MessageKey.h"
#include "shell/text/JsonUtil.h"

using namespace std::chrono_literals;
using vztest::BuildPath;
using vztest::Child;

namespace {

// One finished run of the tool. The tests stream err into their failure messages, so a wrong exit
// code shows the tool's own explanation.
struct Sent {
    int code;
    std::string out;
    std::string err;
};

Sent RunSend(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {BuildPath("vudazur-send")};
    argv.insert(argv.end(), args.begin(), args.end());
    Child c(argv);
    // Wait comes before the output is read, so the returned text belongs to a run that had up to
    // 10 s to end.
    const int code = c.Wait(10s);
    return {code, c.Stdout(), c.Stderr()};
}

TEST(SendTool, PrintsTheEnvelopeAPeerSends)
{
    vztest::TempDir dir;
    vztest::WriteFile(dir / "message.key", inboundtest::KeyFileText());
    const Sent s = RunSend({"--home", dir.path(), "--print", "4002", "role=1", "seat=1012"});
    ASSERT_EQ(s.code, 0) << s.err;
    Json::Value env;
    ASSERT_TRUE(ParseJson(s.out, env));
    const std::string info = GetJsonString(env, "info", "");
    ASSERT_FALSE(info.empty());
    MessageKey key;
    std::string error;
    ASSERT_TRUE(ParseMessageKey(inboundtest::KeyFileText(), key, error));
    // Values given as NAME=VALUE arrive as JSON strings, so role=1 becomes "role":"1", while the
    // action stays a number. The closing newline is inside the encrypted text.
    EXPECT_EQ(AesDecrypt(16, key.key, key.iv, info, kAesModeCfb, false),
              "{\"action\":4002,\"body\":{\"role\":\"1\",\"seat\":\"1012\"}}\n");
    // Comparing whole envelopes works only because the same key, IV and message give the same
    // ciphertext each time.
    EXPECT_EQ(s.out, inboundtest::Envelope(inboundtest::Inner(4002, {{"role", "1"}, {"seat", "1012"}})));

    // The same with --key-file, and the plain inner message.
    EXPECT_EQ(RunSend({"--key-file", dir / "message.key", "--print", "4002", "role=1", "seat=1012"}).out, s.out);
    // No key option is passed here: plain output needs none.
    EXPECT_EQ(RunSend({"--plain", "--print", "4003", "voice_code=ding"}).out,
              "{\"action\":4003,\"body\":{\"voice_code\":\"ding\"}}\n");
}

TEST(SendTool, RefusesBadUseWithAClearMessage)
{
    vztest::TempDir dir;
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string text;
    };
    // Code 2 marks a command line that is wrong in itself, such as port 70000, above 65535. Code 1
    // marks a well-formed one that fails when carried out: dir holds no message.key, and --plain
    // gets past the key to reach a port where nothing listens.
    const Case cases[] = {
        {{}, 2, "no action given"},
        {{"--port", "70000", "4001"}, 2, "bad port"},
        {{"--bogus", "4001"}, 2, "bad option or action: --bogus"},
        {{"4001", "role"}, 2, "NAME=VALUE"},
        {{"--home", dir.path(), "--key-file", dir / "k", "4001"}, 2, "exclude each other"},
        {{"--home", dir.path(), "4001", "role=1"}, 1, "cannot use the key file"},
        {{"--plain", "--port", std::to_string(vztest::FreePort()), "4001", "role=1"}, 1, "cannot connect"},
    };
    for (const auto& c : cases) {
        const Sent s = RunSend(c.args);
        EXPECT_EQ(s.code, c.code) << s.err;
        EXPECT_NE(s.err.find(c.text), std::string::npos) << s.err;
    }
    EXPECT_EQ(RunSend({"--help"}).code, 0);
}

}  // namespace
