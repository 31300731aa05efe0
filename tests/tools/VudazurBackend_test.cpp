// vudazur-backend, the backend simulator, driven by the terminal's own client and envelope.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sstream>

#include "BackendTestSupport.h"
#include "TestSupport.h"
#include "backend/BeastHttpClient.h"
#include "backend/ChargeHttpRequest.h"
#include "backend/ChargeHttpResponse.h"

using bktest::NistKey;
using vztest::BuildPath;
using vztest::Child;
using vztest::TempDir;
using vztest::WaitFor;
using vztest::WriteFile;

namespace {

const char* const kKeyFile = vztest::kTestKeyFile;

// A running simulator with its home folder.
struct Simulator {
    // Members are destroyed in reverse order, so the child is killed before its home folder is
    // removed. Keep child declared after home.
    TempDir home;
    uint16_t port = vztest::FreePort();
    std::unique_ptr<Child> child;

    // Both files must be in place before the program starts. The wait for "listening on" keeps the
    // first request from being refused. A failed ASSERT leaves only this function, not the test
    // that called it.
    void Start(const std::string& sections, const std::vector<std::string>& extra = {})
    {
        WriteFile(home / "message.key", kKeyFile);
        WriteFile(home / "sections.json", sections);
        std::vector<std::string> argv = {BuildPath("vudazur-backend"), "--home", home.path(), "--port",
                                         std::to_string(port), "--sections", home / "sections.json"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        child = std::make_unique<Child>(argv);
        ASSERT_TRUE(WaitFor([&] { return child->Stdout().find("listening on") != std::string::npos; },
                            std::chrono::seconds(10)))
            << child->Stderr();
    }

    // Reports two results: 'code' is the client's own result for the exchange, while the returned
    // response carries the code from inside the envelope. Request and reply use the same key,
    // which must match the one Start wrote to message.key.
    ChargeHttpResponse Pull(int64_t& code)
    {
        ChargeHttpRequest req(NistKey());
        Json::Value keys(Json::arrayValue);
        keys.append("voice_global");
        req.fields["key_list"] = keys;
        ZaZaza::BeastHttpClient client("127.0.0.1", port, false);
        std::string reply;
        code = client.Post(req.Generate(), reply, "/", nullptr, RetryPolicy{0, 0}, HttpTimeouts{3, 5, 5}).code;
        EnvelopeOptions o;
        o.key = NistKey();
        ChargeHttpResponse r("cltConfig", o);
        r.SetConvert(0);
        r.Parse(reply);
        return r;
    }

    // Leaves out the start-up line, so index 0 is the first request. The output is read again on
    // each call, which lets WaitFor poll it.
    std::vector<std::string> RequestLines() const
    {
        std::vector<std::string> out;
        std::istringstream in(child->Stdout());
        for (std::string line; std::getline(in, line);)
            if (line.find("listening on") == std::string::npos)
                out.push_back(line);
        return out;
    }
};

}  // namespace

TEST(BackendTool, AnswersThePullWithTheSections)
{
    Simulator sim;
    sim.Start(R"({"voice_global":{"seatOn":1,"volume":30},"voice_call":"","voice_daily":[{"playType":1}],
                  "other":"text \u4e2d"})");
    int64_t code = -1;
    ChargeHttpResponse r = sim.Pull(code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(r.Code(), 0);
    const Json::Value& info = r.Info();
    ASSERT_TRUE(info.isObject());
    // A section that is an object or array comes back as a string of compact JSON, while one that
    // is already a string comes back unchanged, so "" stays "".
    EXPECT_EQ(info["voice_global"].asString(), "{\"seatOn\":1,\"volume\":30}");
    EXPECT_EQ(info["voice_call"].asString(), "");
    EXPECT_EQ(info["voice_daily"].asString(), "[{\"playType\":1}]");
    EXPECT_EQ(info["other"].asString(), "text \xe4\xb8\xad");

    // The request line may reach the output file after the client has its reply, hence the wait.
    // The request named one key, yet sections=4 shows that the whole file was returned.
    ASSERT_TRUE(WaitFor([&] { return sim.RequestLines().size() == 1; }, std::chrono::seconds(5)));
    const std::string line = sim.RequestLines()[0];
    EXPECT_NE(line.find("POST / action=3001 key_list=voice_global -> code=0 sections=4"), std::string::npos) << line;

    // The file is read again for every request.
    WriteFile(sim.home / "sections.json", R"({"voice_call":"{}"})");
    r = sim.Pull(code);
    EXPECT_EQ(r.Info().size(), 1u);
}

TEST(BackendTool, SimulatedFailureAndDelay)
{
    Simulator sim;
    sim.Start(R"({"voice_call":"{}"})", {"--code", "5", "--delay-ms", "400"});
    // The clock starts after Start has returned, so start-up time cannot make up for a missing
    // delay.
    const auto t0 = std::chrono::steady_clock::now();
    int64_t code = -1;
    ChargeHttpResponse r = sim.Pull(code);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(400));
    // The exchange itself succeeded, so the client gives 0; the simulated failure shows up only in
    // the envelope's code, and no sections come with it.
    EXPECT_EQ(code, 0);
    EXPECT_EQ(r.Code(), 5);
    EXPECT_TRUE(r.Info().isNull());
}

TEST(BackendTool, BadRequestsAndStartFailures)
{
    Simulator sim;
    sim.Start(R"({"voice_call":"{}"})");
    ZaZaza::BeastHttpClient client("127.0.0.1", sim.port, false);
    std::string reply;
    int32_t status = 0;
    // The client's 0 means that an HTTP answer arrived. The refusal of GET is in the status.
    EXPECT_EQ(client.Get(reply, "/", &status, RetryPolicy{0, 0}, HttpTimeouts{3, 5, 5}).code, 0);
    EXPECT_EQ(status, 405);
    EXPECT_EQ(client.Post("not an envelope", reply, "/", &status, RetryPolicy{0, 0}, HttpTimeouts{3, 5, 5}).code, 0);
    // A body that is no envelope still gets HTTP 200 with code 0 in the reply; the request log is
    // where it is marked as not-json.
    EXPECT_EQ(status, 200);
    EXPECT_NE(reply.find("\"code\":0"), std::string::npos);
    // An oversized request is refused, and the simulator keeps serving.
    const std::string huge(2 << 20, 'x');
    // 2 << 20 is 2,097,152 bytes. The status is checked and the client's own result is not.
    client.Post(huge, reply, "/", &status, RetryPolicy{0, 0}, HttpTimeouts{3, 5, 5});
    EXPECT_EQ(status, 413);
    int64_t code = -1;
    sim.Pull(code);
    EXPECT_EQ(code, 0);
    // The four lines are the GET, the bad POST, the oversized POST and the pull, so index 1 is the
    // bad POST.
    ASSERT_TRUE(WaitFor([&] { return sim.RequestLines().size() == 4; }, std::chrono::seconds(5)))
        << sim.child->Stdout();
    EXPECT_NE(sim.RequestLines()[1].find("request=not-json"), std::string::npos) << sim.RequestLines()[1];

    // Without a key, with a bad sections file, on a port in use: a message and a non-zero exit.
    TempDir empty;
    WriteFile(empty / "s.json", "{}");
    // Must run before message.key is written to this folder below. The sections file is valid,
    // which leaves the key as the thing to complain about.
    Child noKey({BuildPath("vudazur-backend"), "--home", empty.path(), "--port", "0", "--sections", empty / "s.json"});
    EXPECT_EQ(noKey.Wait(std::chrono::seconds(10)), 1);
    EXPECT_NE(noKey.Stderr().find("no message key"), std::string::npos) << noKey.Stderr();

    WriteFile(empty / "message.key", kKeyFile);
    // "[1]" is valid JSON but not an object, so this checks the type of the top level and not the
    // parser. The key is now present and cannot be the cause.
    WriteFile(empty / "bad.json", "[1]");
    Child badFile({BuildPath("vudazur-backend"), "--home", empty.path(), "--port", "0", "--sections", empty / "bad.json"});
    EXPECT_EQ(badFile.Wait(std::chrono::seconds(10)), 1);
    EXPECT_NE(badFile.Stderr().find("not a JSON object"), std::string::npos) << badFile.Stderr();

    // The simulator started above still runs and holds this port. On Linux errno 98 is EADDRINUSE.
    Child busy({BuildPath("vudazur-backend"), "--home", empty.path(), "--port", std::to_string(sim.port),
                "--sections", empty / "s.json"});
    EXPECT_EQ(busy.Wait(std::chrono::seconds(10)), 1);
    EXPECT_NE(busy.Stderr().find("errno 98"), std::string::npos) << busy.Stderr();

    // Wrong arguments end with 2, which sets them apart from the start failures above, which end
    // with 1.
    Child usage({BuildPath("vudazur-backend"), "--port", "x"});
    EXPECT_EQ(usage.Wait(std::chrono::seconds(10)), 2);
    // The key never shows.
    for (const Child* c : {&noKey, &badFile, &busy})
        EXPECT_EQ(c->Stderr().find("2b7e1516"), std::string::npos);
    // These are the first eight digits of the key in message.key, enough to find it in clear. The
    // running simulator is checked as well, since it has handled requests with that key.
    EXPECT_EQ(sim.child->Stdout().find("2b7e1516"), std::string::npos);
}
