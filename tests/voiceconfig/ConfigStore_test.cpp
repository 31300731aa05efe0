// The stored copy of the backend's configuration: written after every pull taken from a real
// backend (and only then), put in use at a start before the first pull as a pull would put it
// (so an unchanged entry keeps its place), refused whole when it is not the user's own private,
// whole, marked copy of the backend now set, and neither read nor written when not kept.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "BackendTestSupport.h"
#include "TestSupport.h"
#include "backend/EnvelopeOptions.h"
#include "shell/text/JsonUtil.h"
#include "shell/text/TextConv.h"
#include "voiceconfig/ConfigStore.h"
#include "voiceconfig/VoiceConfig.h"
#include "voiceconfig/VoiceDailyParser.h"

using bktest::Answer;
using bktest::Encipher;
using bktest::HttpReply;
using bktest::LogCapture;
using bktest::NistKey;
using bktest::SeenRequest;
using bktest::TestHttpServer;
using vztest::TempDir;
using vztest::WaitFor;
using std::chrono::seconds;

namespace {

const char kGlobal[] = R"({"seatOn":1,"nightOn":1,"beginTime":"22:00","endTime":"06:00","volume":30,"callTimes":2})";
const char kDaily[] = R"([{"playType":1,"voiceCode":"ding","playTimeInterval":"[\"08:00\",\"12:00\"]"}])";
const char kOtherDaily[] = R"([{"playType":1,"voiceCode":"dong","playTimeInterval":"[\"09:00\"]"}])";

// A payload of sections (key -> text) as the backend sends it.
std::string Payload(const std::vector<std::pair<std::string, std::string>>& sections)
{
    Json::Value p(Json::objectValue);
    for (const auto& [key, text] : sections)
        p[key] = text;
    std::string s = WriteCompactJson(p);
    s.pop_back();
    return s;
}

struct StoreTest : ::testing::Test {
    StoreTest()
        : server([this](const SeenRequest&, int) {
              Answer a;
              std::lock_guard<std::mutex> lk(mutex);
              a.raw = HttpReply(200, "OK", reply);
              return a;
          })
    {
    }
    void SetUp() override { SetSystemCharsetOverride("UTF-8"); }
    void TearDown() override
    {
        config.StopMsgThread();
        SetSystemCharsetOverride("");
    }

    void Reply(const std::string& payload, int code = 0)
    {
        std::lock_guard<std::mutex> lk(mutex);
        reply = "{\"code\":" + std::to_string(code) + ",\"info\":\"" + Encipher(NistKey(), payload) + "\"}";
    }
    // Runs one pull from the test's backend through the queue's worker, as the terminal does,
    // and waits until it is recorded.
    void Pull(bool localconfig = false)
    {
        EnvelopeOptions o;
        o.key = NistKey();
        o.folder = dir.path();
        o.localconfig = localconfig;
        config.SetEnvelopeOptions(o);
        config.SetBackendPort(server.port());
        config.SetKeeping(keep, Stored());
        const uint64_t before = config.LastPull().taken + config.LastPull().notTaken + config.LastPull().failed;
        config.StartMsgThread();
        config.RequestPull("127.0.0.1");
        ASSERT_TRUE(WaitFor(
            [&] {
                const PullStatus p = config.LastPull();
                return p.taken + p.notTaken + p.failed > before;
            },
            seconds(20)));
    }
    std::string Stored() const { return dir / ConfigStore::kFileName; }
    Json::Value StoredJson() const
    {
        Json::Value v;
        EXPECT_TRUE(ParseJson(vztest::ReadFile(Stored()), v)) << vztest::ReadFile(Stored());
        return v;
    }

    TempDir dir;
    std::mutex mutex;
    std::string reply;
    bool keep = true;
    TestHttpServer server;
    VoiceConfig config;
};

}  // namespace

// Each pull taken writes the copy: the last text of each section that parsed (a rejected
// section keeps the one before), the backend and the pull's time, the marker, mode 0600 and
// nothing left beside it. A reply that is not taken, and the test switch's local file, write
// nothing.
TEST_F(StoreTest, WrittenAfterEveryPullTakenFromTheBackendOnly)
{
    Reply(Payload({{"voice_global", kGlobal}, {"voice_call", "{}"}, {"voice_daily", kDaily}}));
    const auto before = std::chrono::system_clock::now();
    ASSERT_NO_FATAL_FAILURE(Pull());
    ASSERT_TRUE(vztest::FileExists(Stored()));
    struct stat st {};
    ASSERT_EQ(::stat(Stored().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    Json::Value v = StoredJson();
    EXPECT_EQ(v["format"].asString(), ConfigStore::kFormat);
    EXPECT_EQ(v["backend"].asString(), "127.0.0.1");
    EXPECT_GE(v["pulledAt"].asInt64(), std::chrono::system_clock::to_time_t(before));
    EXPECT_EQ(v["sections"]["voice_global"].asString(), kGlobal);
    EXPECT_EQ(v["sections"]["voice_call"].asString(), "{}");
    EXPECT_EQ(v["sections"]["voice_daily"].asString(), kDaily);
    EXPECT_EQ(config.Origin().source, ConfigSource::Backend);

    // voice_global does not parse now: the copy keeps its last good text beside the new
    // timetable.
    Reply(Payload({{"voice_global", "not json"}, {"voice_daily", kOtherDaily}}));
    ASSERT_NO_FATAL_FAILURE(Pull());
    v = StoredJson();
    EXPECT_EQ(v["sections"]["voice_global"].asString(), kGlobal);
    EXPECT_EQ(v["sections"]["voice_daily"].asString(), kOtherDaily);

    // Not taken (the backend's code 1), and taken from the local file: the copy stays as it is.
    const std::string kept = vztest::ReadFile(Stored());
    Reply(Payload({{"voice_daily", kDaily}}), 1);
    ASSERT_NO_FATAL_FAILURE(Pull());
    EXPECT_FALSE(config.LastPull().ok);
    EXPECT_EQ(vztest::ReadFile(Stored()), kept);
    Json::Value local(Json::objectValue);
    local["code"] = 0;
    local["info"] = Payload({{"voice_daily", "[]"}});
    vztest::WriteFile(dir / "qmvoicesrv.json.txt", WriteCompactJson(local));
    ASSERT_NO_FATAL_FAILURE(Pull(true));
    EXPECT_TRUE(config.LastPull().ok);
    EXPECT_EQ(vztest::ReadFile(Stored()), kept);

    // No temporary file stays behind.
    DIR* folder = ::opendir(dir.path().c_str());
    ASSERT_NE(folder, nullptr);
    while (const dirent* e = ::readdir(folder))
        EXPECT_EQ(std::string(e->d_name).find(".tmp"), std::string::npos) << e->d_name;
    ::closedir(folder);
}

// The copy put in use at a start as a pull would put it: the global setting and the timetable,
// and where it came from. The tick of the start's minute speaks the 08:00 entry; the first
// pull taken after it brings the same timetable, which keeps the entry's place: the next tick
// in that minute does not speak it again.
TEST_F(StoreTest, LoadedAtTheStartAndAPullAfterItSpeaksNothingTwice)
{
    StoredConfig copy;
    copy.backend = "127.0.0.1";
    copy.pulledAt = std::chrono::system_clock::from_time_t(1765000000);
    copy.sections = {{"voice_global", kGlobal}, {"voice_call", "{}"}, {"voice_daily", kDaily}};
    std::string error;
    ASSERT_TRUE(ConfigStore::Write(Stored(), copy, error)) << error;

    int firstConfiguration = 0;
    config.SetFirstConfigurationHook([&] { ++firstConfiguration; });
    config.SetKeeping(true, Stored());
    LogCapture log;
    ASSERT_TRUE(config.LoadStoredCopy("127.0.0.1"));
    EXPECT_EQ(firstConfiguration, 1);
    EXPECT_EQ(log.Matching("[VoiceConfig] configuration from the stored copy " + Stored() + " (pulled from 127.0.0.1 at ")
                  .size(),
              1u)
        << log.All();
    EXPECT_TRUE(config.IsSeatOn());
    EXPECT_EQ(config.GetCallTimes(), 2);
    ASSERT_TRUE(config.GetGlobalSetting());
    EXPECT_EQ(config.GetGlobalSetting()->volume, 30);
    const ConfigOrigin origin = config.Origin();
    EXPECT_EQ(origin.source, ConfigSource::Stored);
    EXPECT_EQ(origin.storedAt, copy.pulledAt);
    EXPECT_EQ(origin.backend, "127.0.0.1");

    config.Lock();
    std::vector<TaskHit> hits = config.GetTimedTasksForPlay("08:00");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].voiceCode, "ding");
    config.UpdateTimedTasks(hits);
    config.Unlock();

    // The backend answers: the same timetable, as a pull hands it over.
    VoiceDailyParser parser(config);
    ASSERT_TRUE(parser.Parse(kDaily));
    config.PullTaken("127.0.0.1", true);
    EXPECT_EQ(firstConfiguration, 1) << "a later pull adds no tick";
    EXPECT_EQ(config.Origin().source, ConfigSource::Backend);
    config.Lock();
    EXPECT_TRUE(config.GetTimedTasksForPlay("08:00").empty()) << "spoken once";
    hits = config.GetTimedTasksForPlay("12:00");
    config.Unlock();
    EXPECT_EQ(hits.size(), 1u);
}

// A copy that may not be used is refused whole with one line naming the file and why; the
// model stays empty, nothing crashes.
TEST_F(StoreTest, RefusedCopiesLeaveTheModelEmpty)
{
    StoredConfig good;
    good.backend = "127.0.0.1";
    good.pulledAt = std::chrono::system_clock::now();
    good.sections = {{"voice_global", kGlobal}, {"voice_daily", kDaily}};
    const std::string goodText = ConfigStore::Text(good);
    StoredConfig bad = good;
    bad.sections["voice_daily"] = "{\"not\":\"an array\"}";
    StoredConfig unknown = good;
    unknown.sections["voice_extra"] = "{}";

    struct Case {
        const char* what;
        std::function<void(const std::string& path)> make;
        std::string reason;  // part of the line
    };
    const std::vector<Case> cases = {
        {"truncated", [&](const std::string& p) { vztest::WriteFile(p, goodText.substr(0, goodText.size() / 2)); },
         "not a JSON object (truncated or damaged)"},
        {"garbage", [&](const std::string& p) { vztest::WriteFile(p, std::string("\x89PNG\r\n\x1a\n\0\0", 10)); },
         "not a JSON object"},
        {"empty", [&](const std::string& p) { vztest::WriteFile(p, ""); }, "not a JSON object"},
        {"no marker",
         [&](const std::string& p) {
             vztest::WriteFile(p, R"({"backend":"127.0.0.1","pulledAt":1,"sections":{}})");
         },
         "no format marker"},
        {"another user's",
         [&](const std::string& p) {
             vztest::WriteFile(p, goodText);
             ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
         },
         "owned by uid 65534"},
        {"group-writable",
         [&](const std::string& p) {
             vztest::WriteFile(p, goodText);
             ::chmod(p.c_str(), 0620);
         },
         "writable by group or others"},
        {"a symbolic link",
         [&](const std::string& p) {
             vztest::WriteFile(p + ".real", goodText);
             ::chmod((p + ".real").c_str(), 0600);
             ASSERT_EQ(::symlink((p + ".real").c_str(), p.c_str()), 0);
         },
         "a symbolic link"},
        {"a hard link",
         [&](const std::string& p) {
             vztest::WriteFile(p, goodText);
             ::chmod(p.c_str(), 0600);
             ASSERT_EQ(::link(p.c_str(), (p + ".other").c_str()), 0);
         },
         "2 links to it"},
        {"a FIFO", [&](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
        {"from another backend",
         [&](const std::string& p) {
             StoredConfig other = good;
             other.backend = "127.0.0.9";
             vztest::WriteFile(p, ConfigStore::Text(other));
             ::chmod(p.c_str(), 0600);
         },
         "from 127.0.0.9, not 127.0.0.1"},
        {"a section that does not parse",
         [&](const std::string& p) {
             vztest::WriteFile(p, ConfigStore::Text(bad));
             ::chmod(p.c_str(), 0600);
         },
         "section \"voice_daily\" does not parse"},
        {"an unknown section",
         [&](const std::string& p) {
             vztest::WriteFile(p, ConfigStore::Text(unknown));
             ::chmod(p.c_str(), 0600);
         },
         "section \"voice_extra\" is not a known section"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir home;
        const std::string path = home / ConfigStore::kFileName;
        ASSERT_NO_FATAL_FAILURE(c.make(path));
        VoiceConfig fresh;
        fresh.SetKeeping(true, path);
        int firstConfiguration = 0;
        fresh.SetFirstConfigurationHook([&] { ++firstConfiguration; });
        LogCapture log;
        EXPECT_FALSE(fresh.LoadStoredCopy("127.0.0.1"));
        const std::vector<std::string> lines = log.Matching("[VoiceConfig] stored configuration not used: ");
        ASSERT_EQ(lines.size(), 1u) << log.All();
        EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
        EXPECT_FALSE(fresh.GetGlobalSetting());
        EXPECT_FALSE(fresh.GetTimedTasks());
        EXPECT_EQ(fresh.Origin().source, ConfigSource::None);
        EXPECT_EQ(firstConfiguration, 0);
    }
}

// keep=0: a copy left from before is deleted at the start (one line), and a pull writes none.
TEST_F(StoreTest, NotKeptNeitherReadNorWritten)
{
    StoredConfig copy;
    copy.backend = "127.0.0.1";
    copy.pulledAt = std::chrono::system_clock::now();
    copy.sections = {{"voice_global", kGlobal}};
    std::string error;
    ASSERT_TRUE(ConfigStore::Write(Stored(), copy, error)) << error;
    keep = false;
    config.SetKeeping(false, Stored());
    LogCapture log;
    EXPECT_FALSE(config.LoadStoredCopy("127.0.0.1"));
    EXPECT_FALSE(vztest::FileExists(Stored()));
    EXPECT_EQ(log.Matching("deleted ([config] keep=0)").size(), 1u) << log.All();
    EXPECT_FALSE(config.GetGlobalSetting());

    Reply(Payload({{"voice_global", kGlobal}}));
    ASSERT_NO_FATAL_FAILURE(Pull());
    EXPECT_TRUE(config.LastPull().ok);
    EXPECT_TRUE(config.IsSeatOn());
    EXPECT_FALSE(vztest::FileExists(Stored()));
}
