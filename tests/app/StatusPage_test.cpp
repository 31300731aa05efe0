// The status page's top line, read from a status document (as StatusReport::Build writes it)
// and the day's record: all is well, or what is wrong, one fact each, in a fixed order.
// Local time is UTC here.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <json/value.h>

#include "TestSupport.h"
#include "app/StatusPage.h"

namespace {

// 2026-12-15 10:30:00 UTC.
constexpr time_t kNow = 1797330600;

// Holds the zone at UTC for as long as a test runs, so that the clock times written into the
// expected texts (09:30, 08:30) come out the same on a machine in any zone.
class StatusPageTopLine : public ::testing::Test {
protected:
    vztest::TimeZone timeZone_{"UTC"};
};

// A terminal with nothing wrong: a backend reached, both ports and the status listener
// listening, a loudspeaker.
Json::Value Healthy()
{
    Json::Value r(Json::objectValue);
    r["now"] = static_cast<Json::Int64>(kNow);
    // Two hours before now, 08:30: the time the line must fall back to when the backend has no
    // last success.
    r["started"] = static_cast<Json::Int64>(kNow - 7200);
    r["backend"]["address"] = "10.0.0.7";
    r["backend"]["lastPull"]["ok"] = true;
    r["backend"]["lastPull"]["error"] = "ok";
    r["backend"]["lastPull"]["lastSuccess"] = static_cast<Json::Int64>(kNow - 60);
    for (const char* server : {"tcp", "http", "status"}) {
        // The first letter picks the port: 't' gives 7706, 'h' 7707, and "status" falls through to
        // 7708. The expected port texts quote these numbers.
        r["ports"][server]["port"] = server[0] == 't' ? 7706 : server[0] == 'h' ? 7707 : 7708;
        r["ports"][server]["state"] = "listening";
    }
    r["loudspeaker"]["openFailed"] = false;
    r["loudspeaker"]["openError"] = "";
    return r;
}

// An entry of the day's record stamped 10:20, ten minutes before now and so on the same day. Only
// the outcome varies between entries, since the cases turn on nothing else in them.
DayEntry Ended(const char* outcome)
{
    return DayEntry{std::chrono::system_clock::from_time_t(kNow - 600), "tcp 10.0.0.9:5000 action 4002",
                    {"pleaseto1"}, outcome, std::nullopt};
}

// One row: `change` edits a healthy document, `today` is the day's record passed beside it, and
// `troubles` is the exact list expected, order included. An empty list means all is well.
struct TopLineCase {
    const char* what;
    std::function<void(Json::Value&)> change;
    std::vector<DayEntry> today;
    std::vector<std::string> troubles;
};

TEST_F(StatusPageTopLine, SaysAllIsWellOrListsWhatIsWrong)
{
    // Takes the last success as a JSON value so that a row can pass null (never reached) as well
    // as a time. The rows capture this lambda by reference, so it must be declared before them and
    // outlive them.
    const auto pullFailed = [](Json::Value& r, Json::Value lastSuccess) {
        r["backend"]["lastPull"]["ok"] = false;
        r["backend"]["lastPull"]["error"] = "cannot connect to 10.0.0.7:6005: Connection refused";
        r["backend"]["lastPull"]["lastSuccess"] = lastSuccess;
    };
    const std::vector<TopLineCase> cases = {
        {"all well, announcements played", [](Json::Value&) {}, {Ended("played"), Ended("stopped")}, {}},
        {"no loudspeaker, with the device's reason",
         [](Json::Value& r) {
             r["loudspeaker"]["openFailed"] = true;
             // The angle brackets are deliberate: the expected text has them as &lt; and &gt;
             // inside the bdi element, which shows that the device's reason is escaped.
             r["loudspeaker"]["openError"] = "no audio system: <none>";
         },
         {},
         {"无扬声器（<bdi>no audio system: &lt;none&gt;</bdi>）"}},
        {"backend unreachable since its last success today",
         [&](Json::Value& r) { pullFailed(r, static_cast<Json::Int64>(kNow - 3600)); },
         {},
         {"后端 <bdi>10.0.0.7</bdi> 自 09:30 起无法连接（<bdi>cannot connect to 10.0.0.7:6005: Connection refused</bdi>）"}},
        {"backend unreachable since yesterday",
         [&](Json::Value& r) { pullFailed(r, static_cast<Json::Int64>(kNow - 86400)); },
         {},
         {"后端 <bdi>10.0.0.7</bdi> 自 2026-12-14 10:30 起无法连接（<bdi>cannot connect to 10.0.0.7:6005: Connection "
          "refused</bdi>）"}},
        {"backend never reached: since the start",
         [&](Json::Value& r) { pullFailed(r, Json::Value(Json::nullValue)); },
         {},
         {"后端 <bdi>10.0.0.7</bdi> 自 08:30 起无法连接（<bdi>cannot connect to 10.0.0.7:6005: Connection refused</bdi>）"}},
        {"no backend set: nothing to reach",
         [&](Json::Value& r) {
             // The pull is marked failed as well, so the empty address alone must keep the backend
             // out of the list.
             pullFailed(r, Json::Value(Json::nullValue));
             r["backend"]["address"] = "";
         },
         {},
         {}},
        {"first pull not ended yet", [](Json::Value& r) { r["backend"]["lastPull"] = Json::Value(Json::nullValue); },
         {}, {}},
        {"clips missing today, counted", [](Json::Value&) {},
         {Ended("clip missing"), Ended("played"), Ended("clip missing"), Ended("no loudspeaker")},
         {"今日 2 次播报缺少语音文件"}},
        {"ports not bound; one still starting is not wrong",
         [](Json::Value& r) {
             r["ports"]["tcp"]["state"] = "not bound";
             // Left out of the expected text, while the two unbound ports share one entry, 7706
             // before 7708.
             r["ports"]["http"]["state"] = "starting";
             r["ports"]["status"]["state"] = "not bound";
         },
         {},
         {"端口未监听：7706（TCP）、7708（状态）"}},
        {"status listener off: two ports", [](Json::Value& r) { r["ports"].removeMember("status"); }, {}, {}},
        {"everything at once, in order",
         [&](Json::Value& r) {
             // Edited first but expected last: the list's order is fixed and does not follow the
             // order of the edits.
             r["ports"]["http"]["state"] = "not bound";
             pullFailed(r, static_cast<Json::Int64>(kNow - 3600));
             r["loudspeaker"]["openFailed"] = true;
             r["loudspeaker"]["openError"] = "x";
         },
         {Ended("clip missing")},
         {"无扬声器（<bdi>x</bdi>）",
          "后端 <bdi>10.0.0.7</bdi> 自 09:30 起无法连接（<bdi>cannot connect to 10.0.0.7:6005: Connection refused</bdi>）",
          "今日 1 次播报缺少语音文件", "端口未监听：7707（HTTP）"}},
    };
    for (const TopLineCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A new document for each row, so that one row's edits cannot reach the next.
        Json::Value r = Healthy();
        c.change(r);
        const std::vector<std::string> troubles = StatusPage::Troubles(r, c.today);
        EXPECT_EQ(troubles, c.troubles);
        // Gets the list just computed, while the expected line is built from the row's own list; a
        // wrong list therefore fails both checks.
        const std::string line = StatusPage::TopLine(troubles);
        if (c.troubles.empty()) {
            EXPECT_EQ(line, "<p class=\"verdict ok\">一切正常</p>\n");
        } else {
            std::string joined;
            // The separator goes only between entries, so four troubles get three. The entries are
            // joined as they stand: they already hold markup and escaped text, and escaping them
            // again here would break the bdi elements.
            for (const auto& t : c.troubles)
                joined += (joined.empty() ? "" : "；") + t;
            EXPECT_EQ(line, "<p class=\"verdict bad\">" + joined + "</p>\n");
        }
    }
}

}  // namespace
