// The status listener's page "/" as a browser shows it: the real service program, started at
// a known time under faketime (no test hook in the program), pulls a known timetable from the
// backend simulator, speaks one timed entry, and headless Chromium loads the page twice: a
// screenshot kept in the build folder (status-page.png) and the DOM, from which every mark of
// the picture is checked at the x of its minute (DayPicture.h: x = 96 + minute / 2).
//
// Not in the sanitizer builds: Chromium and faketime are programs of their own, and the
// page's parts are tested there through DayPicture_test. Skipped when either is missing
// (Debian's packages chromium and faketime).

#include <gtest/gtest.h>

#include <csignal>
#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <json/value.h>

#include "TerminalTools.h"
#include "TestSupport.h"

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

using namespace std::chrono_literals;
using vztest::BuildPath;
using vztest::Child;
using vztest::TempDir;

namespace {

// The program's full path in PATH; empty when there is none.
std::string Which(const std::string& program)
{
    Child c({"/bin/sh", "-c", "command -v \"$0\"", program});
    if (c.Wait(10s) != 0)
        return "";
    std::string path = c.Stdout();
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r'))
        path.pop_back();
    return path;
}

// "code minute" of each element, with its x checked against the minute.
std::vector<std::string> MarksAt(const std::vector<std::map<std::string, std::string>>& elements)
{
    std::vector<std::string> out;
    for (const auto& e : elements) {
        const int minute = std::stoi(e.at("data-minute"));
        EXPECT_DOUBLE_EQ(std::stod(e.at("x1")), 96 + minute / 2.0) << e.at("class") << " " << minute;
        out.push_back(e.at("data-code") + " " + std::to_string(minute));
    }
    return out;
}

bool Has(const std::vector<std::string>& list, const std::string& item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

// A timetable around 10:30 (UTC): one time before it, one in its minute, one after, an
// in-turn slot open across it, and the quiet period over midnight.
const char kSections[] = R"({
  "voice_global": {"seatOn": 1, "nightOn": 1, "beginTime": "22:00", "endTime": "06:30", "volume": 30, "callTimes": 1},
  "voice_call": {},
  "voice_daily": [
    {"playType": 1, "voiceCode": "early", "playTimeInterval": "[\"08:30\"]"},
    {"playType": 1, "voiceCode": "now", "playTimeInterval": "[\"10:30\"]"},
    {"playType": 1, "voiceCode": "noon", "playTimeInterval": "[\"12:00\"]"},
    {"playType": 3, "voiceCode": "round",
     "playTimeInterval": "[{\"beginTime\":\"09:00\",\"endTime\":\"11:30\",\"interval\":\"30\"}]"}
  ]
})";

}  // namespace

TEST(StatusPageBrowser, TodayAtAGlanceInChromium)
{
    const std::string chromium = Which("chromium");
    const std::string faketime = vztest::FaketimeLibrary();
    if (chromium.empty() || faketime.empty())
        GTEST_SKIP() << "chromium or faketime is not installed";
    if (!vztest::FileExists(BuildPath("vudazur-backend")))
        GTEST_SKIP() << "vudazur-backend is not built";

    TempDir home, runtime, backendHome, profile;
    ::mkdir((home / "voice").c_str(), 0755);
    for (const char* code : {"early", "now", "noon", "round"})
        vztest::WriteFile(home / (std::string("voice/") + code + ".wav"), vztest::MakeWav(3000, 200));
    vztest::WriteFile(home / "message.key", vztest::kTestKeyFile);
    ::chmod((home / "message.key").c_str(), 0600);
    vztest::WriteFile(home / "Vudazuruzorav.ini", "[param]\r\nbgip=127.0.0.1\r\n");
    vztest::WriteFile(home / "sound_files.json", R"({"sound_files":[]})");
    const uint16_t tcpPort = vztest::FreePort(), httpPort = vztest::FreePort(), backendPort = vztest::FreePort(),
                   statusPort = vztest::FreePort();

    vztest::WriteFile(backendHome / "message.key", vztest::kTestKeyFile);
    vztest::WriteFile(backendHome / "sections.json", kSections);
    Child backend({BuildPath("vudazur-backend"), "--home", backendHome.path(), "--port", std::to_string(backendPort),
                   "--sections", backendHome / "sections.json"});

    // 10:30:00 UTC when it starts; the clock runs on from there (the monotonic clock is left
    // alone). faketime's library is preloaded as the faketime program does (faketime -m
    // '2026-12-16 10:30:00'), but without the program between: the test's child is the
    // terminal itself, which gets the SIGTERM at the end (the faketime program does not
    // pass it on).
    Child terminal({BuildPath("vudazuruzoravd"), "--home", home.path(), "--lock-dir", runtime.path(), "--tcp-port", std::to_string(tcpPort),
                    "--http-port", std::to_string(httpPort), "--backend-port", std::to_string(backendPort),
                    "--status-listen", "127.0.0.1:" + std::to_string(statusPort)},
                   {"LD_PRELOAD=" + faketime, "FAKETIME=@2026-12-16 10:30:00", "FAKETIME_DONT_FAKE_MONOTONIC=1",
                    "TZ=UTC", "XDG_RUNTIME_DIR=" + runtime.path(), "SDL_AUDIODRIVER=disk",
                    "SDL_DISKAUDIOFILE=" + (home / "out.raw")});

    // The tick speaks "now" in 10:30 (its second tick at the latest, after the pull).
    const Json::Value status = vztest::WaitStatus(
        runtime.path(),
        [](const Json::Value& s) {
            for (const auto& a : s["announcements"])
                if (a["codes"].size() == 1 && a["codes"][0].asString() == "now" && a["outcome"].asString() == "played")
                    return true;
            return false;
        },
        90s);
    ASSERT_TRUE(status.isObject()) << terminal.Stderr();
    // A peer's call whose code is markup: the page shows it as text.
    ASSERT_EQ(vztest::RunSend(home.path(), tcpPort, {"4003", "voice_code=<script>\"&"}).code, 0);
    ASSERT_TRUE(vztest::WaitStatus(
                    runtime.path(),
                    [](const Json::Value& s) {
                        for (const auto& a : s["announcements"])
                            if (a["codes"].size() == 1 && a["codes"][0].asString() == "<script>\"&")
                                return true;
                        return false;
                    },
                    20s)
                    .isObject());

    const std::string url = "http://127.0.0.1:" + std::to_string(statusPort) + "/";
    const std::vector<std::string> browser = {chromium,           "--headless",   "--no-sandbox",
                                              "--disable-gpu",    "--no-first-run", "--hide-scrollbars",
                                              "--user-data-dir=" + profile.path(), "--window-size=1000,1600"};
    const std::string png = BuildPath("status-page.png");
    ::unlink(png.c_str());
    std::vector<std::string> shot = browser;
    shot.push_back("--screenshot=" + png);
    shot.push_back(url);
    Child screenshot(shot);
    ASSERT_EQ(screenshot.Wait(60s), 0) << screenshot.Stderr();
    EXPECT_TRUE(vztest::FileExists(png));
    std::vector<std::string> dump = browser;
    dump.push_back("--dump-dom");
    dump.push_back(url);
    Child dumper(dump);
    ASSERT_EQ(dumper.Wait(60s), 0) << dumper.Stderr();
    const std::string dom = dumper.Stdout();
    ASSERT_NE(dom.find("今日时间表"), std::string::npos) << dom;

    // A page of its own: refreshing, for a phone, nothing loaded from elsewhere, no script.
    EXPECT_NE(dom.find(R"(<meta http-equiv="refresh" content="30">)"), std::string::npos);
    EXPECT_NE(dom.find(R"(name="viewport")"), std::string::npos);
    EXPECT_FALSE(std::regex_search(dom, std::regex(R"(\s(src|href)=)"))) << dom;
    EXPECT_FALSE(std::regex_search(dom, std::regex(R"(<script[\s>])"))) << dom;
    EXPECT_NE(dom.find("&lt;script&gt;\"&amp;"), std::string::npos) << "the peer's code as text";
    EXPECT_EQ(dom.find("2b7e151628aed2a6abf7158809cf4f3c"), std::string::npos) << "nothing of the key";

    // The marks at their minutes: 08:30 before the start (past), 10:30 spoken, 12:00 still to
    // come; the slot spoke in 10:30 too and speaks at 11:00, the earliest minute from now and
    // so the only next; its times before the start are past.
    const std::vector<std::string> spoken = MarksAt(vztest::ElementsWithClass(dom, "line", "mark timed spoken"));
    const std::vector<std::string> next = MarksAt(vztest::ElementsWithClass(dom, "line", "mark timed next"));
    const std::vector<std::string> planned = MarksAt(vztest::ElementsWithClass(dom, "line", "mark timed planned"));
    const std::vector<std::string> past = MarksAt(vztest::ElementsWithClass(dom, "line", "mark timed past"));
    EXPECT_EQ(spoken, (std::vector<std::string>{"now 630"}));
    EXPECT_EQ(next, std::vector<std::string>{});
    EXPECT_EQ(planned, (std::vector<std::string>{"noon 720"}));
    EXPECT_EQ(past, (std::vector<std::string>{"early 510"}));
    EXPECT_TRUE(vztest::ElementsWithClass(dom, "line", "mark timed missed").empty());
    EXPECT_TRUE(Has(MarksAt(vztest::ElementsWithClass(dom, "line", "tick inturn spoken")), "round 630")) << dom;
    EXPECT_EQ(MarksAt(vztest::ElementsWithClass(dom, "line", "tick inturn next")), (std::vector<std::string>{"round 660"}));
    EXPECT_TRUE(Has(MarksAt(vztest::ElementsWithClass(dom, "line", "tick inturn past")), "round 540"));

    // Now: 10:30 and a little.
    const auto now = vztest::ElementsWithClass(dom, "line", "now");
    ASSERT_EQ(now.size(), 1u);
    const int nowMinute = std::stoi(now[0].at("data-minute"));
    EXPECT_GE(nowMinute, 630);
    EXPECT_LE(nowMinute, 632);
    EXPECT_GE(std::stod(now[0].at("x1")), 96 + 630 / 2.0);
    EXPECT_LE(std::stod(now[0].at("x1")), 96 + 633 / 2.0);

    // The quiet period at both ends of the day.
    std::vector<std::string> quiet;
    for (const auto& e : vztest::ElementsWithClass(dom, "rect", "quiet")) {
        const int first = std::stoi(e.at("data-first"));
        EXPECT_DOUBLE_EQ(std::stod(e.at("x")), 96 + first / 2.0);
        quiet.push_back(e.at("data-first") + "-" + e.at("data-last"));
    }
    EXPECT_EQ(quiet, (std::vector<std::string>{"0-390", "1320-1439"}));

    terminal.Signal(SIGTERM);
    EXPECT_EQ(terminal.Wait(15s), 0) << terminal.Stderr();
    backend.Signal(SIGTERM);
    backend.Wait(10s);
}

#endif
