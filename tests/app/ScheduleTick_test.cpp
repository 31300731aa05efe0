// The tick's other duties: the quiet-period volume, the display name, and its traces.

#include <set>
#include <sys/stat.h>

#include "PlaybackTestUtil.h"
#include "TickHarness.h"

namespace {

using namespace ticktest;

// Tests three duties of the schedule tick by setting a simulated time, running the tick and
// checking what it left behind: the player's volume, the calls made to the front end, and the
// trace lines on stderr. The first two tests run tables of cases whose steps build on one another,
// because the tick remembers what it did before. The last test joins timetable, volume and player:
// the real worker plays into a file, and the recorded frames are compared with the decoded clips.
struct VolumeStep {
    int day;
    const char* time;
    int volume;  // after the tick
};

// The steps of one case run in order on the same tick and config; volumeBefore is applied once,
// ahead of the first step.
struct VolumeCase {
    const char* name;
    const char* global;  // nullptr: no global setting
    int volumeBefore;
    std::vector<VolumeStep> steps;
};

TEST_F(TickHarness, QuietPeriodSetsItsVolumeAndFullVolumeOutsideIt)
{
    const char* kQuiet = R"({"nightOn":1,"beginTime":"22:00","endTime":"06:00","volume":30})";
    // The end minute still belongs to the quiet period: with endTime 06:00 the tick at 06:00:30
    // keeps 30, and only 06:01:00 returns to 100.
    const std::vector<VolumeCase> cases = {
        {"quiet period over midnight", kQuiet, 100,
         {{0, "21:59:30", 100}, {0, "22:00:00", 30}, {1, "06:00:30", 30}, {1, "06:01:00", 100}}},
        {"quiet period switched off", R"({"nightOn":0,"beginTime":"22:00","endTime":"06:00","volume":30})", 70,
         {{0, "23:00:00", 100}}},
        {"no global setting", nullptr, 70, {{0, "23:00:00", 100}}},
        {"a volume set elsewhere is forced back", kQuiet, 80, {{0, "23:00:00", 30}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new config and tick for each case, so that "no global setting" does not inherit the
        // quiet period parsed by an earlier case.
        VoiceConfig fresh;
        ScheduleTick freshTick = TickOn(fresh);
        if (c.global != nullptr) {
            ASSERT_TRUE(VoiceGlobalParser(fresh).Parse(c.global));
        }
        // The player is shared by all cases, so its volume is set anew. Starting at 70 or 80 where
        // 100 or 30 is expected shows that the tick itself sets the volume.
        ASSERT_TRUE(player.SetVolume(c.volumeBefore));
        for (const auto& s : c.steps) {
            TickAt(freshTick, At(s.day, s.time));
            EXPECT_EQ(player.GetVolume(), s.volume) << "after the tick at " << s.time;
        }
    }
}

TEST_F(TickHarness, DisplayNameIsShownWhenItChangesIgnoringCase)
{
    // A fixed address makes the match against ip1 independent of the machine the test runs on.
    config.SetLocalAddressSource([](std::string& ip) {
        ip = "10.0.0.6";
        return true;
    });
    struct Step {
        const char* global;
        std::vector<std::string> calls;
    };
    // Config and tick carry over from step to step, so the order matters: the last "Hall" is shown
    // again because "Lobby" was the last name shown.
    const std::vector<Step> steps = {
        {R"({"ip1":"10.0.0.5","name1":"Desk"})", {}},  // not this terminal: nothing shown
        {R"({"ip1":"10.0.0.6","name1":"Hall"})", {"tip:Hall", "name:Hall"}},
        {nullptr, {}},  // unchanged: shown once
        {R"({"ip1":"10.0.0.6","name1":"HALL"})", {}},
        {R"({"ip1":"10.0.0.6","name1":"Lobby"})", {"tip:Lobby", "name:Lobby"}},
        {R"({})", {}},  // no name any more: the screen keeps the last one
        {R"({"ip1":"10.0.0.6","name1":"Hall"})", {"tip:Hall", "name:Hall"}},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        if (steps[i].global != nullptr) {
            ASSERT_TRUE(VoiceGlobalParser(config).Parse(steps[i].global));
        }
        // Cleared before each tick, so a step sees only the calls of its own tick.
        frontEnd.calls.clear();
        TickAt(At(0, "12:00:00") + 30 * static_cast<time_t>(i));
        EXPECT_EQ(frontEnd.calls, steps[i].calls);
    }
}

TEST_F(TickHarness, TracesNameEveryHitAndTheNextInTurnTime)
{
    // The reminder runs from 08:00 to 09:00 every 20 minutes, so after the hit at 08:00 its next
    // time is 08:20.
    LoadDaily({{"a", {"08:00"}}}, {{"s", {{"08:00", "09:00", 20}}}});
    SetTraceEnabled(true);
    testing::internal::CaptureStderr();
    TickAt(At(0, "08:00:10"));
    // A second tick within the same minute must hit nothing, which gives the two closing
    // "hitsize:0" lines.
    TickAt(At(0, "08:00:40"));
    SetTraceEnabled(false);
    std::istringstream err(testing::internal::GetCapturedStderr());
    std::vector<std::string> lines;
    for (std::string line; std::getline(err, line);) {
        // The player and the catalogue may trace too; keep the tick's lines.
        for (const char* prefix : {"tt ", "iit ", "itt ", "name:"})
            if (line.rfind(prefix, 0) == 0)
                lines.push_back(line);
    }
    const std::string voice = home.path() + "voice/";
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "tt hitsize:1",
                         "tt code:a index:0 path:" + voice + "a.wav",
                         "iit hitsize:1",
                         "iit code:s index:0 path:" + voice + "s.wav",
                         "itt hittime:08:00:10",
                         "name:s tm:08:00--09:00 nexttm:08:20",
                         "tt hitsize:0",
                         "iit hitsize:0",
                     }));
}

TEST_F(TickHarness, TimetableIsHeardCompleteAtTheVolumeOfItsMinute)
{
    // The player's worker runs and plays through SDL's disk driver, which writes exactly the
    // samples fed to the device.
    const std::string out = home.path() + "out.raw";
    ::setenv("SDL_AUDIODRIVER", "disk", 1);
    ::setenv("SDL_DISKAUDIOFILE", out.c_str(), 1);
    ::mkdir((home.path() + "voice").c_str(), 0755);
    playbacktest::WriteToneWav(home.path() + "voice/bell.wav", 44100, 1, 6615, 440, 200);
    playbacktest::WriteToneWav(home.path() + "voice/remind.wav", 22050, 2, 4410, 660, 300);
    ASSERT_TRUE(VoiceGlobalParser(config).Parse(R"({"nightOn":1,"beginTime":"22:00","endTime":"06:00","volume":40})"));
    LoadDaily({{"bell", {"21:59", "22:30"}}}, {{"remind", {{"22:00", "22:10", 5}}}});
    std::string error;
    // Decoding with the player's own engine gives the expected samples in the form the engine
    // plays them.
    const auto bellClip = player.Engine().Decode(home.path() + "voice/bell.wav", error);
    const auto remindClip = player.Engine().Decode(home.path() + "voice/remind.wav", error);
    ASSERT_TRUE(bellClip && remindClip) << error;
    const auto bell = playbacktest::FramesOf(bellClip->samples);
    const auto remind = playbacktest::FramesOf(remindClip->samples);

    // The ticks that queue a clip (the timetable's own tests cover the minutes).
    const std::set<std::string> speaking = {"21:59:00", "22:00:00", "22:05:00", "22:10:00", "22:30:00"};
    player.StartTaskThread();
    uint64_t clips = 0;
    // Ticks come 30 s apart in simulated time, so each full minute is ticked twice and a repeated
    // announcement would be noticed.
    for (time_t t = At(0, "21:58:30"); t <= At(0, "22:31:00"); t += 30) {
        now = t;
        tick.OnTick();
        clips += speaking.count(FormatTime(t, false));
        // Waiting for the start count as well as for idleness matters: just after the tick the
        // player may look idle before the worker has begun. Without the wait, a later tick could
        // change the volume during a clip.
        ASSERT_TRUE(vztest::WaitFor(
            [&] { return player.Engine().ClipsStarted() >= clips && !player.IsPlaying() && player.PendingTasks().empty(); },
            std::chrono::seconds(10)))
            << FormatTime(t, false);
    }
    // The loop accepts more clips than expected (>=); this equality catches any extra one.
    EXPECT_EQ(player.Engine().ClipsStarted(), clips) << "nothing else was spoken";
    player.Shutdown();
    ::unsetenv("SDL_AUDIODRIVER");
    ::unsetenv("SDL_DISKAUDIOFILE");

    const auto frames = playbacktest::ReadRawFrames(out);
    const auto quietRemind = playbacktest::ScaledFrames(remind, 40);
    // The bell at 21:59 precedes the quiet period and is expected unscaled; the reminders at
    // 22:00, 22:05 and 22:10 and the bell at 22:30 fall inside it, at volume 40.
    const auto seq = playbacktest::FindSequence(
        frames, {bell, quietRemind, quietRemind, quietRemind, playbacktest::ScaledFrames(bell, 40)});
    for (size_t i = 0; i < seq.size(); ++i) {
        EXPECT_TRUE(seq[i].found) << i;
        EXPECT_EQ(seq[i].MissingTail(), 0u) << i;
    }
}

}  // namespace
