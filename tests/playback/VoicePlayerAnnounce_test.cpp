// The voice player's account of its announcements: one log line per ended task, the record
// of the last ones, the task playing now and the waiting ones. Played for real through SDL's
// disk driver (real time pace), so durations are those of the clips.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "PlaybackTestUtil.h"
#include "TestSupport.h"
#include "playback/VoicePlayer.h"
#include "shell/files/Paths.h"

using namespace std::chrono_literals;

namespace {

// One announcement line of the log, taken apart.
struct AnnounceLine {
    std::string origin, codes, start, outcome, detail;
    int64_t durationMs = -1;
};

class VoicePlayerAnnounce : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("SDL_AUDIODRIVER", "disk", 1);
        ::setenv("SDL_DISKAUDIOFILE", (dir_ / "out.raw").c_str(), 1);
        ::unsetenv("SDL_DISKAUDIODELAY");
        ::mkdir((dir_ / "voice").c_str(), 0755);
        SetModuleFolderOverride(dir_.path());
    }

    void TearDown() override { SetModuleFolderOverride(""); }

    // A tone clip in the voice folder; returns its full path.
    std::string Tone(const std::string& name, int ms, double freq, int rate = 44100)
    {
        const std::string path = dir_ / ("voice/" + name);
        playbacktest::WriteToneWav(path, rate, 1, static_cast<size_t>(rate) * ms / 1000, freq);
        return path;
    }

    static bool WaitRecords(VoicePlayer& player, size_t n, std::chrono::milliseconds timeout = 15s)
    {
        return vztest::WaitFor([&] { return player.RecentAnnouncements().size() >= n; }, timeout);
    }

    // The announcement lines logged so far, at level info, in the order written.
    std::vector<AnnounceLine> Lines() const
    {
        static const std::regex re(
            R"(\|info\|.*announcement origin=(.*) codes=(\S*) start=(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) duration=(\d+)ms )"
            R"(outcome=(played|clip missing|no loudspeaker|stopped)(?: \((.*)\))?$)");
        std::vector<AnnounceLine> out;
        for (const auto& l : log_.Matching("announcement origin=")) {
            std::smatch m;
            EXPECT_TRUE(std::regex_search(l, m, re)) << l;
            if (m.empty())
                continue;
            out.push_back({m[1], m[2], m[3], m[5], m[6], std::stoll(m[4])});
        }
        return out;
    }

    // Local time with milliseconds, as an operator reads it.
    static std::string LocalText(std::chrono::system_clock::time_point t)
    {
        const std::time_t secs = std::chrono::system_clock::to_time_t(t);
        std::tm lt{};
        localtime_r(&secs, &lt);
        char buf[32];
        std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &lt);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
        char full[48];
        std::snprintf(full, sizeof(full), "%s.%03lld", buf, static_cast<long long>(ms));
        return full;
    }

    static std::string Joined(const std::vector<std::string>& codes)
    {
        std::string s;
        for (const auto& c : codes)
            s += (s.empty() ? "" : ",") + c;
        return s;
    }

    // The line says what the record says.
    static void ExpectLineOf(const AnnounceLine& line, const AnnouncementRecord& rec)
    {
        EXPECT_EQ(line.origin, rec.origin);
        EXPECT_EQ(line.codes, Joined(rec.codes));
        EXPECT_EQ(line.start, LocalText(rec.start));
        EXPECT_EQ(line.durationMs, rec.durationMs);
        EXPECT_EQ(line.outcome, rec.outcome);
        EXPECT_EQ(line.detail, rec.detail);
    }

    static void ExpectLabel(const std::optional<TaskLabel>& got, const TaskLabel& want)
    {
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->origin, want.origin);
        EXPECT_EQ(got->codes, want.codes);
        EXPECT_EQ(got->missing, want.missing);
    }

    vztest::TempDir dir_;
    vztest::LogCapture log_;
};

TEST_F(VoicePlayerAnnounce, PlayedTasksAreLoggedAndRecordedWithTheirLength)
{
    const std::string a = Tone("a.wav", 400, 440, 22050);
    const std::string b = Tone("b.wav", 300, 660);
    const std::string c = Tone("c.wav", 200, 880, 48000);
    const TaskLabel call{"tcp 127.0.0.1:40312 action 4002", {"pleaseto", "1012"}, 0};
    VoicePlayer player(dir_.path());
    player.StartTaskThread();
    const auto before = std::chrono::system_clock::now();
    player.AddTask({a, b}, call);
    player.AddTask(c);  // the old way: no origin, the file name as code
    ASSERT_TRUE(WaitRecords(player, 2));
    const auto after = std::chrono::system_clock::now();
    EXPECT_FALSE(player.CurrentTask().has_value());

    const auto recs = player.RecentAnnouncements();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].origin, call.origin);
    EXPECT_EQ(recs[0].codes, call.codes);
    EXPECT_EQ(recs[0].outcome, "played");
    EXPECT_GE(recs[0].durationMs, 650);  // 700 ms of clips, heard at real time pace
    EXPECT_LE(recs[0].durationMs, 4000);
    EXPECT_EQ(recs[1].origin, "");
    EXPECT_EQ(recs[1].codes, std::vector<std::string>{"c.wav"});
    EXPECT_EQ(recs[1].outcome, "played");
    EXPECT_GE(recs[1].durationMs, 150);
    EXPECT_LE(recs[1].durationMs, 4000);
    EXPECT_GE(recs[0].start, before);
    EXPECT_GE(recs[1].start, recs[0].start + std::chrono::milliseconds(recs[0].durationMs) - 50ms)
        << "the second task starts when the first has ended";
    EXPECT_LE(recs[1].start, after);

    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 2u) << log_.All();
    ExpectLineOf(lines[0], recs[0]);
    ExpectLineOf(lines[1], recs[1]);
    player.Shutdown();
}

TEST_F(VoicePlayerAnnounce, ClipMissingWhenACodeHasNoClipOrAFileCannotBeOpened)
{
    const std::string a = Tone("a.wav", 250, 440);
    const std::string c = Tone("c.wav", 250, 880);
    const std::string nope = dir_ / "voice/nope.wav";
    struct Case {
        const char* what;
        std::vector<std::string> paths;
        bool onePath;  // queued through the one-path overload
        TaskLabel label;
        uint64_t clips;    // files started for it
        int64_t minMs;     // least duration
    };
    const Case cases[] = {
        {"a code without a clip", {a, c}, false, {"http 127.0.0.1 action 4003", {"pleaseto", "x9", "c"}, 1}, 2, 450},
        {"a file that does not exist", {a, nope, c}, false, {"tcp 127.0.0.1:5000 action 4002", {"a", "nope", "c"}, 0},
         1, 200},
        {"no clip for any code", {}, false, {"timetable timed 08:30", {"x1", "x2"}, 2}, 0, 0},
        {"no clip through the one-path way", {""}, true, {"listen test", {"试听"}, 1}, 0, 0},
    };
    VoicePlayer player(dir_.path());
    player.StartTaskThread();
    uint64_t started = 0;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& k = cases[i];
        SCOPED_TRACE(k.what);
        if (k.onePath)
            player.AddTask(k.paths[0], k.label);
        else
            player.AddTask(k.paths, k.label);
        ASSERT_TRUE(WaitRecords(player, i + 1));
        ASSERT_TRUE(vztest::WaitFor([&] { return !player.CurrentTask().has_value(); }, 2s));
        const AnnouncementRecord rec = player.RecentAnnouncements().back();
        EXPECT_EQ(rec.origin, k.label.origin);
        EXPECT_EQ(rec.codes, k.label.codes);
        EXPECT_EQ(rec.outcome, "clip missing");
        // The file that could not be opened is named.
        if (std::find(k.paths.begin(), k.paths.end(), nope) != k.paths.end()) {
            EXPECT_EQ(rec.detail, nope);
        }
        EXPECT_GE(rec.durationMs, k.minMs);
        if (k.clips == 0)
            EXPECT_EQ(rec.durationMs, 0);
        else
            EXPECT_LE(rec.durationMs, 4000);
        started += k.clips;
        EXPECT_EQ(player.Engine().ClipsStarted(), started) << "playback is as without a label";
        const auto lines = Lines();
        ASSERT_EQ(lines.size(), i + 1) << log_.All();
        ExpectLineOf(lines.back(), rec);
    }
    // The old ways still ignore empty input: nothing queued, nothing recorded.
    player.AddTask(std::vector<std::string>{});
    player.AddTask(std::string());
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(player.RecentAnnouncements().size(), std::size(cases));
    EXPECT_EQ(player.QueuedTaskCount(), 2u);
    player.Shutdown();
}

// No output device can be opened (no sound card, no sound server): the announcement is not
// "clip missing" (the clips are there) but "no loudspeaker", with the device's error; the
// missing clips of a call are named, each file in the announcement's line.
TEST_F(VoicePlayerAnnounce, NoLoudspeakerIsNotAMissingClip)
{
    const std::string a = Tone("a.wav", 100, 440);
    ::setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
    VoicePlayer player(dir_.path());
    player.StartTaskThread();
    player.AddTask({a, a}, TaskLabel{"tcp 127.0.0.1:5000 action 4002", {"a", "a"}, 0});
    TaskLabel partly{"tcp 127.0.0.1:5000 action 4002", {"a", "gone"}, 1};
    partly.missingFiles = {dir_ / "voice/gone.wav"};
    player.AddTask({a}, partly);
    ASSERT_TRUE(WaitRecords(player, 2));
    player.Shutdown();
    const auto recs = player.RecentAnnouncements();
    for (const auto& rec : recs) {
        EXPECT_EQ(rec.outcome, "no loudspeaker");
        EXPECT_NE(rec.detail.find("no-such-driver"), std::string::npos) << rec.detail;
    }
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 2u) << log_.All();
    ExpectLineOf(lines[0], recs[0]);
    EXPECT_EQ(player.Engine().ClipsStarted(), 0u);

    // With the device back, the call whose clip is missing names the file.
    ::setenv("SDL_AUDIODRIVER", "disk", 1);
    VoicePlayer again(dir_.path());
    again.StartTaskThread();
    again.AddTask({a}, partly);
    ASSERT_TRUE(WaitRecords(again, 1));
    again.Shutdown();
    const AnnouncementRecord rec = again.RecentAnnouncements().back();
    EXPECT_EQ(rec.outcome, "clip missing");
    EXPECT_EQ(rec.detail, dir_ / "voice/gone.wav");
    ExpectLineOf(Lines().back(), rec);
}

TEST_F(VoicePlayerAnnounce, StoppedWhenStopPlayOrTheShutdownCutsTheTask)
{
    const std::string longer = Tone("long.wav", 3000, 440);
    const std::string b = Tone("b.wav", 200, 660);
    const bool byShutdown[] = {false, true};
    for (bool shutdown : byShutdown) {
        SCOPED_TRACE(shutdown ? "shutdown" : "StopPlay");
        const TaskLabel label{"tcp 127.0.0.1:40312 action 4001", {"long", "b"}, 0};
        VoicePlayer player(dir_.path());
        player.StartTaskThread();
        player.AddTask({longer, b}, label);
        ASSERT_TRUE(vztest::WaitFor([&] { return player.Engine().ClipsStarted() >= 1; }, 5s));
        std::this_thread::sleep_for(300ms);
        if (shutdown) {
            player.Shutdown();  // the rest of the task still plays; the line is written before it returns
        } else {
            EXPECT_TRUE(player.StopPlay());
            ASSERT_TRUE(WaitRecords(player, 1));
        }
        const auto recs = player.RecentAnnouncements();
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].origin, label.origin);
        EXPECT_EQ(recs[0].outcome, "stopped");
        EXPECT_GE(recs[0].durationMs, 300);
        EXPECT_LT(recs[0].durationMs, 2800) << "the long clip was cut";
        const auto lines = Lines();
        ASSERT_FALSE(lines.empty());
        ExpectLineOf(lines.back(), recs[0]);
        if (!shutdown) {
            // The next task is not taken for stopped.
            player.AddTask(b, {"http 127.0.0.1 action 4003", {"b"}, 0});
            ASSERT_TRUE(WaitRecords(player, 2));
            EXPECT_EQ(player.RecentAnnouncements().back().outcome, "played");
            player.Shutdown();
        }
    }
}

// The listen test plays at once, outside the queue, and is recorded as an announcement of
// its own once it has ended: origin "listen test" (the metrics' "listen"), the clip's file
// name as its code, in the recent list, the day's record (belonging to no timetable entry)
// and the log; cut short it is "stopped", and one that cannot start is recorded at once.
struct ListenCase {
    const char* what;
    const char* path;    // relative to the program folder
    const char* driver;  // SDL's audio driver
    bool cut;            // StopPlay while it plays
    bool starts;
    const char* outcome;
};

TEST_F(VoicePlayerAnnounce, ListenTestIsRecordedOnceItHasEnded)
{
    Tone("试听.wav", 300, 520);
    Tone("long.wav", 3000, 440);
    const ListenCase cases[] = {
        {"played to its end", "voice/试听.wav", "disk", false, true, "played"},
        {"cut by StopPlay", "voice/long.wav", "disk", true, true, "stopped"},
        {"its clip missing", "voice/gone.wav", "disk", false, false, "clip missing"},
        {"no loudspeaker", "voice/试听.wav", "no-such-driver", false, false, "no loudspeaker"},
    };
    for (const ListenCase& c : cases) {
        SCOPED_TRACE(c.what);
        ::setenv("SDL_AUDIODRIVER", c.driver, 1);
        VoicePlayer player(dir_.path());
        const size_t linesBefore = Lines().size();
        const auto before = std::chrono::system_clock::now();
        ErrorCode error;
        EXPECT_EQ(player.ListenTest(c.path, &error), c.starts) << error.message;
        if (c.cut) {
            ASSERT_TRUE(vztest::WaitFor([&] { return player.Engine().ClipsStarted() >= 1; }, 5s));
            std::this_thread::sleep_for(300ms);
            EXPECT_TRUE(player.StopPlay());
        }
        ASSERT_TRUE(WaitRecords(player, 1));
        const AnnouncementRecord rec = player.RecentAnnouncements().back();
        EXPECT_EQ(rec.origin, "listen test");
        const std::string path = c.path;
        EXPECT_EQ(rec.codes, std::vector<std::string>{path.substr(path.rfind('/') + 1)});
        EXPECT_EQ(rec.outcome, c.outcome);
        EXPECT_GE(rec.start, before - 1s);
        if (std::string(c.outcome) == "played") {
            EXPECT_GE(rec.durationMs, 250) << "recorded when it ended";
        }
        if (c.cut) {
            EXPECT_LT(rec.durationMs, 2800) << "the long clip was cut";
        }
        EXPECT_EQ(player.Tally().Announcements(AnnouncementTally::kListen, AnnouncementTally::OutcomeOf(c.outcome)), 1u);
        const auto day = player.DayAnnouncements(std::time(nullptr));
        ASSERT_EQ(day.size(), 1u);
        EXPECT_EQ(day[0].origin, "listen test");
        EXPECT_FALSE(day[0].schedule.has_value());
        const auto lines = Lines();
        ASSERT_EQ(lines.size(), linesBefore + 1) << log_.All();
        ExpectLineOf(lines.back(), rec);
        EXPECT_TRUE(player.PendingTasks().empty()) << "outside the queue";
        player.Shutdown();
    }
    ::setenv("SDL_AUDIODRIVER", "disk", 1);
}

TEST_F(VoicePlayerAnnounce, KeepsTheLastTwentyAnnouncementsOldestFirst)
{
    const std::string a = Tone("a.wav", 100, 440);
    VoicePlayer player(dir_.path());
    // Tasks without any clip end at once, even before the worker runs.
    for (int i = 0; i < 22; ++i)
        player.AddTask(std::vector<std::string>{}, {"n" + std::to_string(i), {"c" + std::to_string(i)}, 1});
    EXPECT_EQ(player.RecentAnnouncements().size(), VoicePlayer::kRecentAnnouncements);
    player.StartTaskThread();
    player.AddTask(a, {"last", {"a"}, 0});
    ASSERT_TRUE(vztest::WaitFor(
        [&] {
            const auto r = player.RecentAnnouncements();
            return !r.empty() && r.back().origin == "last";
        },
        10s));
    const auto recs = player.RecentAnnouncements();
    ASSERT_EQ(recs.size(), 20u);
    for (size_t i = 0; i + 1 < recs.size(); ++i)
        EXPECT_EQ(recs[i].origin, "n" + std::to_string(i + 3));
    EXPECT_EQ(recs.back().outcome, "played");
    EXPECT_EQ(Lines().size(), 23u) << "every announcement has its line";
    player.Shutdown();
}

TEST_F(VoicePlayerAnnounce, CurrentTaskAndWaitingLabelsWhileOnePlaysAndOneWaits)
{
    const std::string a = Tone("a.wav", 1200, 440);
    const std::string b = Tone("b.wav", 1200, 660);
    const TaskLabel first{"timetable timed 08:30", {"morning"}, 0};
    const TaskLabel second{"", {"b.wav"}, 0};  // what the old way gives
    VoicePlayer player(dir_.path());
    player.AddTask({a}, first);
    player.AddTask(b);
    EXPECT_FALSE(player.CurrentTask().has_value());
    auto pending = player.PendingLabels();
    ASSERT_EQ(pending.size(), 2u);
    ExpectLabel(pending[0], first);
    ExpectLabel(pending[1], second);

    player.StartTaskThread();
    ASSERT_TRUE(vztest::WaitFor([&] { return player.Engine().ClipsStarted() >= 1; }, 5s));
    ExpectLabel(player.CurrentTask(), first);
    pending = player.PendingLabels();
    ASSERT_EQ(pending.size(), 1u);
    ExpectLabel(pending[0], second);

    ASSERT_TRUE(vztest::WaitFor([&] { return player.Engine().ClipsStarted() >= 2; }, 5s));
    ExpectLabel(player.CurrentTask(), second);
    EXPECT_TRUE(player.PendingLabels().empty());
    ASSERT_EQ(player.RecentAnnouncements().size(), 1u);

    ASSERT_TRUE(WaitRecords(player, 2));
    EXPECT_FALSE(player.CurrentTask().has_value());
    EXPECT_TRUE(player.PendingLabels().empty());
    player.Shutdown();
}

}  // namespace
