// A restart while the backend is away: the service program keeps the day from its stored copy
// (the quiet period and its volume, the seat rule, the timetable), says on every surface where
// its configuration comes from, speaks a timed entry of the minute it started in once, also
// when the backend answers in that minute, and refuses a copy it may not use with one line.
// The program, the backend simulator, vudazur-send and vudazur-status are real; the time of
// day is set with libfaketime's library where the test needs a minute of its own.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>
#include <json/writer.h>  // a value in a failure message

#include "NotifyManager.h"
#include "TerminalTools.h"
#include "TestSupport.h"
#include "shell/text/JsonUtil.h"
#include "voiceconfig/ConfigStore.h"

using namespace std::chrono_literals;
using vztest::BuildPath;
using vztest::Child;
using vztest::TempDir;

namespace {

// The backend's sections: seat codes character by character, a quiet period from `quietBegin`
// to `quietEnd` at volume 30, and a timed "ding" at `ding`.
std::string Sections(const std::string& quietBegin, const std::string& quietEnd, const std::string& ding)
{
    return R"({"voice_global":{"seatOn":1,"nightOn":1,"beginTime":")" + quietBegin + R"(","endTime":")" + quietEnd +
           R"(","volume":30,"callTimes":1},"voice_call":{},"voice_daily":[{"playType":1,"voiceCode":"ding",)"
           R"("playTimeInterval":"[\")" +
           ding + R"(\"]"}]})";
}

// A service program with a folder of its own (clips for the call's codes and "ding"), its lock
// folder, free ports, the disk driver, the service manager's socket; started and stopped as
// often as the test likes, on the same folder.
struct Site {
    TempDir home;
    TempDir runtime;
    uint16_t tcpPort = vztest::FreePort();
    uint16_t httpPort = vztest::FreePort();
    uint16_t backendPort = vztest::FreePort();
    uint16_t statusPort = vztest::FreePort();
    std::unique_ptr<vztest::NotifyManager> manager;
    std::unique_ptr<Child> child;
    int starts = 0;

    explicit Site(const std::string& ini = "[param]\r\nbgip=127.0.0.1\r\n")
    {
        vztest::WriteTerminalHome(home.path(), {{"ding", 3000}, {"pleaseto1", 4000}, {"MachineNum", 5000},
                                                {"0", 6000}, {"1", 7000}, {"2", 8000}},
                                  60);
        vztest::WriteFile(home / "Vudazuruzorav.ini", ini);
    }
    ~Site() { Stop(); }

    // Starts the program; `faketime`: the local time it starts at ("YYYY-MM-DD HH:MM:SS",
    // UTC), or empty for the real clock.
    void Start(const std::string& faketime = "")
    {
        manager = std::make_unique<vztest::NotifyManager>(runtime / ("notify" + std::to_string(++starts)));
        std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + runtime.path(), "SDL_AUDIODRIVER=disk",
                                        "SDL_DISKAUDIOFILE=" + (home / "out.raw"), "VUDAZUR_TRACE=",
                                        "NOTIFY_SOCKET=" + (runtime / ("notify" + std::to_string(starts)))};
        if (!faketime.empty()) {
            env.push_back("LD_PRELOAD=" + vztest::FaketimeLibrary());
            env.push_back("FAKETIME=@" + faketime);
            env.push_back("FAKETIME_DONT_FAKE_MONOTONIC=1");
            env.push_back("TZ=UTC");
        }
        child = std::make_unique<Child>(
            std::vector<std::string>{BuildPath("vudazuruzoravd"), "--home", home.path(), "--lock-dir", runtime.path(),
                                     "--tcp-port", std::to_string(tcpPort), "--http-port", std::to_string(httpPort),
                                     "--backend-port", std::to_string(backendPort), "--status-listen",
                                     "127.0.0.1:" + std::to_string(statusPort)},
            env);
        ASSERT_TRUE(manager->WaitCount("READY=1", 1, 20s)) << manager->All() << child->Stderr();
    }
    void Stop()
    {
        if (!child)
            return;
        child->Signal(SIGTERM);
        EXPECT_EQ(child->Wait(15s), 0) << child->Stderr();
        child.reset();
    }

    Json::Value WaitStatus(const std::function<bool(const Json::Value&)>& cond, std::chrono::milliseconds timeout)
    {
        return vztest::WaitStatus(runtime.path(), cond, timeout);
    }
    std::string Stored() const { return home / ConfigStore::kFileName; }
    double Metric(const std::string& series) const
    {
        return vztest::MetricSample(vztest::HttpRequest(statusPort, "GET", "/metrics").body, series);
    }
};

// Whether a program can run under libfaketime's library here: the package is installed, and
// this is no AddressSanitizer build (its runtime must be the first library loaded; the normal
// build and the ThreadSanitizer build run these tests).
bool FaketimeUsable()
{
#if defined(__SANITIZE_ADDRESS__)
    return false;
#else
    return !vztest::FaketimeLibrary().empty();
#endif
}

// The ended announcements whose first code is `code`.
size_t Spoken(const Json::Value& status, const std::string& code)
{
    size_t n = 0;
    for (const auto& a : status["announcements"])
        n += a["codes"].size() > 0 && a["codes"][0].asString() == code;
    return n;
}

}  // namespace

// The backend sends a quiet period around now, the seat rule and a timetable, then goes away
// for good; after the restart the quiet volume applies, seat 1012 is spoken 1 0 1 2 and the
// timetable is there, and every surface says the configuration is the stored copy. The
// backend back and a reload: from the backend again.
TEST(StoredConfig, ARestartWithoutTheBackendKeepsTheDay)
{
    Site s;
    const std::string sections = Sections(vztest::ClockIn(-120), vztest::ClockIn(120), vztest::ClockIn(600));
    {
        vztest::BackendSimulator backend(s.backendPort, sections);
        ASSERT_TRUE(backend.listening()) << backend.child().Stderr();
        ASSERT_NO_FATAL_FAILURE(s.Start());
        const Json::Value first =
            s.WaitStatus([](const Json::Value& v) { return v["config"]["source"].asString() == "backend"; }, 30s);
        ASSERT_EQ(first["config"]["source"].asString(), "backend") << first;
        EXPECT_EQ(s.Metric("vudazur_config_source"), 1);
        ASSERT_TRUE(vztest::FileExists(s.Stored()));
        struct stat st {};
        ASSERT_EQ(::stat(s.Stored().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        s.Stop();
    }

    // The power comes back; the backend does not.
    ASSERT_NO_FATAL_FAILURE(s.Start());
    Json::Value st = s.WaitStatus(
        [](const Json::Value& v) { return v["config"]["source"].asString() == "stored" && v["volume"].asInt() == 30; },
        20s);
    EXPECT_EQ(st["config"]["source"].asString(), "stored") << st["config"];
    EXPECT_EQ(st["config"]["storedFrom"].asString(), "127.0.0.1");
    EXPECT_TRUE(st["config"]["storedAt"].isIntegral());
    EXPECT_TRUE(st["quietPeriod"]["now"].asBool()) << st["quietPeriod"];
    EXPECT_EQ(st["volume"].asInt(), 30) << "the quiet period's volume";
    ASSERT_EQ(st["timetable"].size(), 1u) << st["timetable"];
    EXPECT_EQ(st["timetable"][0]["code"].asString(), "ding");
    EXPECT_NE(s.child->Stderr().find("[VoiceConfig] configuration from the stored copy " + s.Stored()),
              std::string::npos)
        << s.child->Stderr();
    EXPECT_EQ(s.Metric("vudazur_config_source"), 2);
    EXPECT_EQ(s.Metric("vudazur_config_stored_at_timestamp_seconds"), st["config"]["storedAt"].asDouble());
    const vztest::StatusRun text = [&] {
        Child tool({BuildPath("vudazur-status"), "--lock-dir", s.runtime.path()});
        vztest::StatusRun r;
        r.code = tool.Wait(20s);
        r.out = tool.Stdout();
        return r;
    }();
    EXPECT_NE(text.out.find("  configuration  the stored copy (pulled "), std::string::npos) << text.out;
    EXPECT_TRUE(s.manager->WaitFor("configuration: stored copy of ", 40s)) << s.manager->All();
    EXPECT_NE(vztest::HttpRequest(s.statusPort, "GET", "/").body.find("保存的副本"), std::string::npos);

    // The seat rule holds: every character of the seat is spoken.
    ASSERT_EQ(vztest::RunSend(s.home.path(), s.tcpPort, {"4002", "role=1", "seat=1012"}).code, 0);
    st = s.WaitStatus([](const Json::Value& v) { return Spoken(v, "pleaseto1") == 1; }, 20s);
    Json::Value codes;
    for (const auto& a : st["announcements"])
        if (a["codes"][0].asString() == "pleaseto1")
            codes = a["codes"];
    EXPECT_EQ(WriteCompactJson(codes), "[\"pleaseto1\",\"1\",\"0\",\"1\",\"2\",\"MachineNum\"]\n");

    // The backend is back: a reload pulls, and the configuration is the backend's again.
    vztest::BackendSimulator backend(s.backendPort, sections);
    ASSERT_TRUE(backend.listening()) << backend.child().Stderr();
    s.child->Signal(SIGHUP);
    st = s.WaitStatus([](const Json::Value& v) { return v["config"]["source"].asString() == "backend"; }, 30s);
    EXPECT_EQ(st["config"]["source"].asString(), "backend") << st["config"];
    EXPECT_TRUE(st["config"]["storedAt"].isNull());
    EXPECT_EQ(s.Metric("vudazur_config_source"), 1);
    EXPECT_EQ(s.Metric("vudazur_config_stored_at_timestamp_seconds"), -1) << "absent";
}

// Started at 08:00:05 from the stored copy with an 08:00 entry: spoken at once; the backend
// answers at about 08:00:20 with the same timetable; the tick at 08:00:35 does not speak it
// again.
TEST(StoredConfig, SpokenOnceWhenTheBackendAnswersInTheSameMinute)
{
    if (!FaketimeUsable())
        GTEST_SKIP() << "faketime is not installed, or AddressSanitizer's runtime must come first";
    Site s;
    const std::string sections = Sections("22:00", "06:00", "08:00");
    StoredConfig copy;
    copy.backend = "127.0.0.1";
    copy.pulledAt = std::chrono::system_clock::now() - 1h;
    Json::Value parsed;
    ASSERT_TRUE(ParseJson(sections, parsed));
    for (const std::string& key : parsed.getMemberNames()) {
        std::string text = WriteCompactJson(parsed[key]);
        text.pop_back();
        copy.sections[key] = text;
    }
    std::string error;
    ASSERT_TRUE(ConfigStore::Write(s.Stored(), copy, error)) << error;

    ASSERT_NO_FATAL_FAILURE(s.Start("2026-12-16 08:00:05"));
    Json::Value st = s.WaitStatus([](const Json::Value& v) { return Spoken(v, "ding") >= 1; }, 20s);
    EXPECT_EQ(Spoken(st, "ding"), 1u) << st["announcements"];
    const int64_t started = st["now"].asInt64();

    vztest::BackendSimulator backend(s.backendPort, sections);
    ASSERT_TRUE(backend.listening()) << backend.child().Stderr();
    st = s.WaitStatus([](const Json::Value& v) { return v["config"]["source"].asString() == "backend"; }, 30s);
    ASSERT_EQ(st["config"]["source"].asString(), "backend") << st;
    // Past the period's next tick (still in 08:00).
    st = s.WaitStatus([&](const Json::Value& v) { return v["now"].asInt64() >= started + 33; }, 45s);
    ASSERT_GE(st["now"].asInt64(), started + 33);
    EXPECT_EQ(Spoken(st, "ding"), 1u) << st["announcements"];
}

// Started at 08:00:40 without a stored copy; the first pull is taken a moment later: its
// configuration gets a tick of its own, so the 08:00 entry is spoken (the period's next tick
// would come at 08:01:10, too late).
TEST(StoredConfig, TheFirstPullTakenGetsATickOfItsOwn)
{
    if (!FaketimeUsable())
        GTEST_SKIP() << "faketime is not installed, or AddressSanitizer's runtime must come first";
    Site s("[param]\r\nbgip=127.0.0.1\r\n[config]\r\nkeep=0\r\n");
    vztest::BackendSimulator backend(s.backendPort, Sections("22:00", "06:00", "08:00"));
    ASSERT_TRUE(backend.listening()) << backend.child().Stderr();
    ASSERT_NO_FATAL_FAILURE(s.Start("2026-12-16 08:00:40"));
    const Json::Value st = s.WaitStatus([](const Json::Value& v) { return Spoken(v, "ding") >= 1; }, 15s);
    EXPECT_EQ(Spoken(st, "ding"), 1u) << st["announcements"];
    EXPECT_FALSE(vztest::FileExists(s.Stored())) << "keep=0 writes none";
}

// A copy the terminal may not use: one line naming the file and why, and the start is empty
// (no quiet period, no timetable, "not pulled since the start"); keep=0 deletes a copy.
TEST(StoredConfig, ACopyThatMayNotBeUsedIsRefusedWithOneLine)
{
    StoredConfig other;
    other.backend = "127.0.0.9";
    other.pulledAt = std::chrono::system_clock::now();
    other.sections = {{"voice_global", R"({"seatOn":1})"}};
    struct Case {
        const char* what;
        std::string ini;
        std::function<void(const std::string& path)> make;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"from another backend", "",
         [&](const std::string& p) {
             std::string error;
             ASSERT_TRUE(ConfigStore::Write(p, other, error)) << error;
         },
         "stored configuration not used: from 127.0.0.9, not 127.0.0.1"},
        {"truncated", "", [&](const std::string& p) { vztest::WriteFile(p, ConfigStore::Text(other).substr(0, 20)); },
         "stored configuration not used: not a JSON object (truncated or damaged)"},
        {"not kept", "[config]\r\nkeep=0\r\n",
         [&](const std::string& p) {
             std::string error;
             ASSERT_TRUE(ConfigStore::Write(p, other, error)) << error;
         },
         "deleted ([config] keep=0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Site s("[param]\r\nbgip=127.0.0.1\r\n" + c.ini);
        ASSERT_NO_FATAL_FAILURE(c.make(s.Stored()));
        ::chmod(s.Stored().c_str(), 0600);
        ASSERT_NO_FATAL_FAILURE(s.Start());
        const Json::Value st = s.WaitStatus([](const Json::Value& v) { return v.isObject(); }, 20s);
        EXPECT_EQ(st["config"]["source"].asString(), "none") << st["config"];
        EXPECT_TRUE(st["quietPeriod"].isNull());
        EXPECT_TRUE(st["timetable"].empty());
        EXPECT_EQ(vztest::LinesWith(s.child->Stderr(), c.line).size(), 1u) << s.child->Stderr();
        Child tool({BuildPath("vudazur-status"), "--lock-dir", s.runtime.path()});
        ASSERT_EQ(tool.Wait(20s), 0);
        EXPECT_NE(tool.Stdout().find("  configuration  none: not pulled since the start"), std::string::npos)
            << tool.Stdout();
    }
}
