// The voice player playing for real through SDL's disk driver, which writes exactly the
// samples the engine fed: order, gaps and completeness are checked sample by sample.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "PlaybackTestUtil.h"
#include "TestSupport.h"
#include "playback/VoicePlayer.h"
#include "shell/log/Log.h"
#include "shell/files/Paths.h"

using namespace std::chrono_literals;
using playbacktest::ClipMatch;
using playbacktest::FindClip;
using playbacktest::FindSequence;
using playbacktest::Frame;
using playbacktest::GapAfter;

namespace {

// The fixture drops this name from spdlog's registry before and after a test, because spdlog
// refuses to register a second logger under a name it still holds.
const char kLoggerName[] = "playback_test";

// Gives a test its own temporary folder for the clips, the log and the raw output, and points SDL
// at the disk driver. The variables are process-wide, so a test that needs another driver or delay
// sets it again before its player first touches audio.
class VoicePlayerDisk : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("SDL_AUDIODRIVER", "disk", 1);
        ::setenv("SDL_DISKAUDIOFILE", OutPath().c_str(), 1);
        ::unsetenv("SDL_DISKAUDIODELAY");
        ::mkdir((dir_ / "voice").c_str(), 0755);
        SetModuleFolderOverride(dir_.path());
        spdlog::drop(kLoggerName);
        InitLogger(MainLoggerSlot(), dir_ / "qmVoiceSrv.log", kLoggerName);
    }

    // The players are locals of the test bodies, so they are destroyed before this runs. The
    // logger is released from both the slot and spdlog's registry, so that the next test can open
    // its own log under the same name.
    void TearDown() override
    {
        MainLoggerSlot().reset();
        spdlog::drop(kLoggerName);
        SetModuleFolderOverride("");
        ::unsetenv("SDL_DISKAUDIODELAY");
    }

    std::string OutPath() const { return dir_ / "out.raw"; }

    // A tone clip in the voice folder; returns its full path.
    std::string Tone(const std::string& name, int rate, int ms, double freq, int channels = 1)
    {
        const std::string path = dir_ / ("voice/" + name);
        // The length is given in frames, not milliseconds: 300 ms at 22050 Hz is 22050 * 300 /
        // 1000 = 6615 frames. Integer division drops a fraction, so rates and lengths that divide
        // evenly keep the expected counts exact.
        playbacktest::WriteToneWav(path, rate, channels, static_cast<size_t>(rate) * ms / 1000, freq);
        return path;
    }

    // The clip as the engine decodes it: what the device must receive.
    static std::vector<Frame> Decoded(VoicePlayer& player, const std::string& path)
    {
        std::string error;
        auto clip = player.Engine().Decode(path, error);
        // A non-fatal check, since gtest's ASSERT macros cannot be used in a function that returns
        // a value. A failed decode yields an empty clip and the test runs on to its own checks.
        EXPECT_TRUE(clip) << path << ": " << error;
        return clip ? playbacktest::FramesOf(clip->samples) : std::vector<Frame>();
    }

    // Waits until `clips` files have started and the player has nothing left to do.
    static bool WaitPlayed(VoicePlayer& player, uint64_t clips, std::chrono::milliseconds timeout = 10s)
    {
        // All three conditions are needed. The start count alone is reached while the last clip
        // still sounds, and "not playing" with an empty queue is also true before the first clip
        // begins. The count covers the player's whole life and leaves out files that failed to
        // open, so callers pass a running total of the files that really start.
        return vztest::WaitFor(
            [&] { return player.Engine().ClipsStarted() >= clips && !player.IsPlaying() && player.PendingTasks().empty(); },
            timeout);
    }

    std::vector<std::string> LogLines() const { return vztest::ReadLogLines(dir_ / "qmVoiceSrv.log"); }

    // Reads the log file afresh at each call, so a line counts once it has reached the disk. A
    // test that repeats a scenario needs text unique to its round, because earlier lines stay in
    // the file.
    bool LogHas(const std::string& text) const
    {
        for (const auto& line : LogLines())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

    bool WaitLog(const std::string& text, std::chrono::milliseconds timeout)
    {
        return vztest::WaitFor([&] { return LogHas(text); }, timeout);
    }

    // Usually read after Shutdown, when the engine feeds nothing more; a read during play returns
    // just what has been written so far.
    std::vector<Frame> Output() const { return playbacktest::ReadRawFrames(OutPath()); }

    vztest::TempDir dir_;
};

// The number of frames a clip has once converted to the device's 44100 Hz. For example, 350 ms at
// 48000 Hz is 16800 frames, and 16800 * 44100 / 48000 gives 15435. The product is formed in double
// and the result truncated.
size_t Nominal(size_t frames, int rate) { return static_cast<size_t>(static_cast<double>(frames) * 44100 / rate); }

// The play queue is bounded, and each peer may hold only a share of it: a peer that resends
// in a loop is refused once its share waits, the others' calls still get in, and the
// terminal's own announcements (the timetable) are never refused. Nothing queued is dropped.
TEST_F(VoicePlayerDisk, QueueIsBoundedWithAShareForEachPeer)
{
    VoicePlayer player(dir_.path());  // no worker: what is admitted stays queued
    // This file does not exist until further down: admission to the queue goes by the label and
    // the counts, not by whether the path can be played.
    const std::string clip = dir_ / "voice/a.wav";
    // Sets the source apart from the descriptive text, since the source is what a share is counted
    // by. The timetable label further down sets none and is admitted even when the queue is full.
    const auto from = [](const std::string& source) {
        TaskLabel label{"tcp " + source + ":5000 action 4003", {"a"}, 0};
        label.source = source;
        return label;
    };
    for (size_t i = 0; i < VoicePlayer::kMaxQueuedPerSource; ++i)
        ASSERT_TRUE(player.AddTask(clip, from("10.0.0.1"))) << i;
    EXPECT_FALSE(player.AddTask(clip, from("10.0.0.1"))) << "the peer's share is taken";
    EXPECT_TRUE(player.AddTask(clip, from("10.0.0.2"))) << "another peer still gets in";
    // Up to the bound with other peers, then every peer is refused.
    for (int peer = 3; player.PendingTasks().size() < VoicePlayer::kMaxQueued; ++peer)
        for (size_t i = 0; i < VoicePlayer::kMaxQueuedPerSource && player.PendingTasks().size() < VoicePlayer::kMaxQueued;
             ++i)
            ASSERT_TRUE(player.AddTask(clip, from("10.0.1." + std::to_string(peer))));
    // This peer has nothing waiting, so its refusal can come only from the bound on the whole
    // queue, not from its share.
    EXPECT_FALSE(player.AddTask(clip, from("10.0.0.99")));
    // One refusal for the peer over its share and one for the peer that met the full queue. The
    // filling loop checks the size before each call, so it adds none.
    EXPECT_EQ(player.RefusedTaskCount(), 2u);
    // The timetable is the terminal's own: always queued.
    EXPECT_TRUE(player.AddTask(clip, TaskLabel{"timetable timed 08:30", {"a"}, 0}));
    EXPECT_EQ(player.PendingTasks().size(), VoicePlayer::kMaxQueued + 1);

    // As the queue is worked off, the shares free up again.
    vztest::WriteFile(clip, vztest::MakeWav(1000, 1));
    ::setenv("SDL_DISKAUDIODELAY", "0", 1);  // faster than real time
    // Started only now because the queued tasks all name the same clip, which has to be on disk
    // before the worker opens it, and because the delay must be set before the device opens.
    player.StartTaskThread();
    ASSERT_TRUE(vztest::WaitFor([&] { return player.PendingTasks().empty(); }, 60s));
    EXPECT_TRUE(player.AddTask(clip, from("10.0.0.1")));
    player.Shutdown();
}

TEST_F(VoicePlayerDisk, ConstructionAndVolumeNeedNoAudioSystem)
{
    VoicePlayer player(dir_.path());
    EXPECT_EQ(player.GetVolume(), 100);
    // The configured value is kept as set, so the tick does not set it again every 30 s;
    // the engine applies it clamped.
    const struct {
        // A value as configured and the value the engine ends up with. For -5 the player still
        // reports -5 while both channels get 0; for 150 it reports 150 and the channels get 100.
        int set;
        int applied;
    } cases[] = {{30, 30}, {0, 0}, {-5, 0}, {150, 100}, {100, 100}};
    for (const auto& c : cases) {
        EXPECT_TRUE(player.SetVolume(c.set));
        EXPECT_EQ(player.GetVolume(), c.set);
        // -1 lies outside the applied range of 0 to 100, so a call that left these untouched would
        // fail the checks below.
        int left = -1, right = -1;
        player.Engine().GetVolume(left, right);
        EXPECT_EQ(left, c.applied) << c.set;
        EXPECT_EQ(right, c.applied) << c.set;
    }
    // An empty list and an empty path are both ignored without queueing a task; a task with no
    // file would otherwise show up in the count.
    player.AddTask(std::vector<std::string>{});
    player.AddTask(std::string());
    EXPECT_EQ(player.QueuedTaskCount(), 0u);
    player.AddTask(std::vector<std::string>{"/x/1.wav", "voice/2.wav"});
    player.AddTask("/x/3.wav");
    EXPECT_EQ(player.QueuedTaskCount(), 2u);
    // A single path is queued as a list of one, and a relative path stays as it was given until it
    // is played.
    const std::vector<std::vector<std::string>> pending{{"/x/1.wav", "voice/2.wav"}, {"/x/3.wav"}};
    EXPECT_EQ(player.PendingTasks(), pending);
    // SDL keeps this state for the whole process, so the check also relies on players of earlier
    // tests in the same run having released the audio system.
    EXPECT_EQ(SDL_WasInit(SDL_INIT_AUDIO), 0u);
    // No worker was ever started here; Shutdown must still return and empty the queue.
    player.Shutdown();
    EXPECT_TRUE(player.PendingTasks().empty());
}

TEST_F(VoicePlayerDisk, ClipsAtThreeRatesFollowWithoutGapsAndComplete)
{
    const std::string a = Tone("a.wav", 22050, 300, 440);
    const std::string b = Tone("b.wav", 44100, 250, 660, 2);
    const std::string c = Tone("c.wav", 48000, 350, 880);
    VoicePlayer player(dir_.path());
    // Decoded by the same engine that will play them, so the comparison covers the feeding of the
    // device and not the quality of the resampling. The lengths are checked separately against the
    // nominal count.
    const std::vector<std::vector<Frame>> expected{Decoded(player, a), Decoded(player, b), Decoded(player, c)};
    // The conversion keeps every clip's full length.
    EXPECT_EQ(expected[0].size(), Nominal(22050 * 300 / 1000, 22050));
    EXPECT_EQ(expected[1].size(), Nominal(44100 * 250 / 1000, 44100));
    EXPECT_EQ(expected[2].size(), Nominal(48000 * 350 / 1000, 48000));

    player.StartTaskThread();
    player.AddTask({a, b, c});
    ASSERT_TRUE(WaitPlayed(player, 3));
    player.Shutdown();

    const auto out = Output();
    const auto seq = FindSequence(out, expected);
    for (size_t i = 0; i < seq.size(); ++i) {
        ASSERT_TRUE(seq[i].found) << "clip " << i;
        EXPECT_EQ(seq[i].MissingTail(), 0u) << "clip " << i;
    }
    // A gap of 0 means that the next clip's first frame directly follows the last frame of the one
    // before, even though the source rates and channel counts differ.
    EXPECT_EQ(GapAfter(seq, 0), 0);
    EXPECT_EQ(GapAfter(seq, 1), 0);
    // Nothing but silence before and after.
    for (size_t i = 0; i < seq[0].start; ++i)
        ASSERT_EQ(out[i], 0u) << i;
    for (size_t i = seq[2].End(); i < out.size(); ++i)
        ASSERT_EQ(out[i], 0u) << i;
}

TEST_F(VoicePlayerDisk, TasksPlayInQueueOrderEachFileToItsEnd)
{
    const std::string a = Tone("a.wav", 22050, 400, 500);
    const std::string b = Tone("b.wav", 48000, 350, 700);
    const std::string c = Tone("c.wav", 44100, 300, 900);
    VoicePlayer player(dir_.path());
    const auto fa = Decoded(player, a), fb = Decoded(player, b), fc = Decoded(player, c);
    player.StartTaskThread();
    player.AddTask({a, b});
    player.AddTask(c);
    player.AddTask({b, a});
    // The three tasks hold 2 + 1 + 2 files, so five starts are awaited.
    ASSERT_TRUE(WaitPlayed(player, 5));
    player.Shutdown();

    // Gaps 1 and 2 lie between tasks (b to c, c to b), where the worker fetches a new task and
    // some silence is allowed. Only gaps 0 and 3 lie inside one task and must be zero.
    const auto seq = FindSequence(Output(), {fa, fb, fc, fb, fa});
    for (size_t i = 0; i < seq.size(); ++i) {
        ASSERT_TRUE(seq[i].found) << "clip " << i;
        EXPECT_EQ(seq[i].MissingTail(), 0u) << "clip " << i;
    }
    EXPECT_EQ(GapAfter(seq, 0), 0);  // within the first task
    EXPECT_EQ(GapAfter(seq, 3), 0);  // within the third task
}

TEST_F(VoicePlayerDisk, UnplayableMiddleFileEndsItsTaskAndTheNextTaskPlays)
{
    // One way for a file to be unplayable: how to create it and the start of the reason expected
    // in the log. The maker is a plain function pointer, so its lambdas cannot capture and get the
    // path as an argument.
    struct Case {
        const char* what;
        const char* name;
        void (*make)(const std::string& path);
        const char* error;
    };
    const Case cases[] = {
        {"missing", "missing.wav", [](const std::string&) {}, "err:cannot open file: No such file or directory"},
        {"not audio", "junk.wav", [](const std::string& p) { vztest::WriteFile(p, std::string(3000, 'x')); },
         "err:cannot decode:"},
        {"a folder", "folder.wav", [](const std::string& p) { ::mkdir(p.c_str(), 0755); },
         "err:cannot open file: not a regular file"},
    };
    const std::string a = Tone("a.wav", 22050, 150, 440);
    const std::string c = Tone("c.wav", 44100, 150, 880);
    const std::string d = Tone("d.wav", 48000, 150, 1200);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const std::string bad = dir_ / (std::string("voice/") + k.name);
        k.make(bad);
        ::unlink(OutPath().c_str());
        // A new player for each case, so its start count begins at zero; the output was removed
        // just before, so a clip found below cannot come from the previous case.
        VoicePlayer player(dir_.path());
        const auto fa = Decoded(player, a), fc = Decoded(player, c), fd = Decoded(player, d);
        player.StartTaskThread();
        player.AddTask({a, bad, c});
        player.AddTask({d});
        // Two starts, a and d: the bad file does not count as started, and c is skipped along with
        // the rest of its task.
        ASSERT_TRUE(WaitPlayed(player, 2));
        player.Shutdown();

        EXPECT_TRUE(LogHas("[VoicePlayer] [Plays-OpenFile] " + bad + " " + k.error));
        const auto out = Output();
        const auto seq = FindSequence(out, {fa, fd});
        ASSERT_TRUE(seq[0].found && seq[1].found);
        EXPECT_EQ(seq[0].MissingTail(), 0u);
        EXPECT_EQ(seq[1].MissingTail(), 0u);
        EXPECT_FALSE(FindClip(out, fc, 0).found) << "the file after the failing one is not played";
    }
}

TEST_F(VoicePlayerDisk, RelativePathsPlayFromTheProgramFolderAndContentDecidesTheFormat)
{
    const std::string a = Tone("rel.wav", 22050, 150, 440);
    // A WAV file named .mp3 still plays: the format comes from the content.
    const std::string b = Tone("named.mp3", 44100, 150, 990);
    VoicePlayer player(dir_.path());
    const auto fa = Decoded(player, a), fb = Decoded(player, b);
    player.StartTaskThread();
    // The first path is relative and the second absolute. The expected samples of the first were
    // decoded through its full path, so a match shows that the player resolved the short one to
    // the same file.
    player.AddTask({"voice/rel.wav", b});
    ASSERT_TRUE(WaitPlayed(player, 2));
    player.Shutdown();
    const auto seq = FindSequence(Output(), {fa, fb});
    ASSERT_TRUE(seq[0].found && seq[1].found);
    EXPECT_EQ(seq[0].MissingTail() + seq[1].MissingTail(), 0u);
    EXPECT_EQ(GapAfter(seq, 0), 0);
}

TEST_F(VoicePlayerDisk, StopPlayEndsTheCurrentFileAndTheTaskGoesOn)
{
    const std::string a = Tone("long.wav", 44100, 1500, 440);
    const std::string b = Tone("b.wav", 22050, 200, 660);
    const std::string c = Tone("c.wav", 48000, 200, 880);
    VoicePlayer player(dir_.path());
    const auto fa = Decoded(player, a), fb = Decoded(player, b), fc = Decoded(player, c);
    player.StartTaskThread();
    player.AddTask({a, b, c});
    // Stopping before the first file has started would cut nothing, so the test waits for the
    // start and then lets about 300 ms of the 1500 ms play.
    ASSERT_TRUE(vztest::WaitFor([&] { return player.Engine().ClipsStarted() >= 1; }, 5s));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(player.StopPlay());
    ASSERT_TRUE(WaitPlayed(player, 3));
    player.Shutdown();

    const auto seq = FindSequence(Output(), {fa, fb, fc});
    ASSERT_TRUE(seq[0].found && seq[1].found && seq[2].found);
    // The long clip has 66150 frames, so more than 16537 must be missing, about 375 ms. Stopping
    // near 300 ms leaves some 1200 ms unplayed, which gives a slow machine ample room.
    EXPECT_GT(seq[0].MissingTail(), fa.size() / 4) << "the first file was cut";
    EXPECT_EQ(seq[1].MissingTail(), 0u);
    EXPECT_EQ(seq[2].MissingTail(), 0u);
    // The cut takes effect around a buffer boundary, so a short silence is tolerated here, whereas
    // the untouched change from b to c must stay gapless.
    EXPECT_LT(GapAfter(seq, 0), 2 * AudioEngine::kBufferFrames);
    EXPECT_EQ(GapAfter(seq, 1), 0);
}

TEST_F(VoicePlayerDisk, ShutdownFinishesThePlayingTaskAndDropsQueuedTasks)
{
    const std::string a = Tone("long.wav", 44100, 1500, 440);
    const std::string b = Tone("b.wav", 22050, 200, 660);
    const std::string c = Tone("c.wav", 48000, 200, 880);
    const std::string d = Tone("d.wav", 44100, 200, 1100);
    VoicePlayer player(dir_.path());
    const auto fa = Decoded(player, a), fb = Decoded(player, b), fc = Decoded(player, c), fd = Decoded(player, d);
    player.StartTaskThread();
    player.AddTask({a, b, c});
    player.AddTask({d});
    ASSERT_TRUE(vztest::WaitFor([&] { return player.Engine().ClipsStarted() >= 1; }, 5s));
    std::this_thread::sleep_for(200ms);
    player.Shutdown();
    // Checked without waiting: Shutdown returns only after the worker has gone through the rest of
    // the current task, so all three of its files have started by now.
    EXPECT_EQ(player.Engine().ClipsStarted(), 3u);
    EXPECT_TRUE(player.PendingTasks().empty());
    player.Shutdown();  // a second call changes nothing

    const auto out = Output();
    const auto seq = FindSequence(out, {fa, fb, fc});
    ASSERT_TRUE(seq[0].found && seq[1].found && seq[2].found);
    // Shutdown cuts the file that is sounding, as StopPlay does, but b and c of the same task are
    // still heard whole. Only d, from the queued task, is dropped.
    EXPECT_GT(seq[0].MissingTail(), 0u);
    EXPECT_EQ(seq[1].MissingTail(), 0u);
    EXPECT_EQ(seq[2].MissingTail(), 0u);
    EXPECT_EQ(GapAfter(seq, 1), 0);
    EXPECT_FALSE(FindClip(out, fd, 0).found);
    EXPECT_TRUE(LogHas("[VoicePlayer::_StartTaskThread] st!"));
    EXPECT_TRUE(LogHas("[VoicePlayer::_StartTaskThread] ed:"));
}

TEST_F(VoicePlayerDisk, VolumeScalesSamplesExactly)
{
    const std::string a = Tone("a.wav", 44100, 150, 440);
    const std::string b = Tone("b.wav", 22050, 150, 660);
    VoicePlayer player(dir_.path());
    const auto fa = Decoded(player, a), fb = Decoded(player, b);
    player.StartTaskThread();
    uint64_t clips = 0;
    const int volumes[] = {50, 100, -5, 150, 37};
    for (int v : volumes) {
        // Changed only while the player is idle, after the previous WaitPlayed. A change in
        // mid-clip would leave one clip with two scales, and it would match neither expected
        // version.
        player.SetVolume(v);
        player.AddTask(v == 100 ? b : a);
        ASSERT_TRUE(WaitPlayed(player, ++clips));
    }
    player.Shutdown();
    const auto out = Output();
    // The five rounds leave four audible clips: a at 50, b at 100, a at 150, which is clamped to
    // 100 and so equals the unscaled fa, and a at 37. The round at -5 is clamped to 0 and has
    // nothing to search for.
    const auto seq = FindSequence(out, {playbacktest::ScaledFrames(fa, 50), fb, fa, playbacktest::ScaledFrames(fa, 37)});
    for (size_t i = 0; i < seq.size(); ++i) {
        ASSERT_TRUE(seq[i].found) << i;
        EXPECT_EQ(seq[i].MissingTail(), 0u) << i;
    }
    // The clip played at -5 is silent: no other sound than the four found.
    size_t sounding = 0;
    for (Frame f : out)
        sounding += f != 0;
    // a is audible three times and b once. Counting non-zero frames works because the test tones
    // hold no zero frame, even after scaling; a tone with true zero crossings would break this
    // sum.
    EXPECT_EQ(sounding, 3 * fa.size() + fb.size());
}

TEST_F(VoicePlayerDisk, IdleDeviceIsPausedAndCostsNoCallbacks)
{
    const std::string a = Tone("a.wav", 44100, 100, 440);
    VoicePlayer player(dir_.path());
    player.StartTaskThread();
    // The worker opens the device by itself, before any task is queued, and leaves it paused.
    ASSERT_TRUE(vztest::WaitFor([&] { return player.Engine().DeviceOpen(); }, 5s));
    EXPECT_TRUE(player.Engine().DevicePaused());
    player.AddTask(a);
    ASSERT_TRUE(WaitPlayed(player, 1));
    // The pause comes a little after the clip's end rather than with it, so it is awaited before
    // the callbacks are counted; otherwise a late callback could spoil the comparison.
    ASSERT_TRUE(vztest::WaitFor([&] { return player.Engine().DevicePaused(); }, 2s));
    const uint64_t before = player.Engine().CallbackCount();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(player.Engine().CallbackCount(), before);
    // Playing resumes it.
    player.AddTask(a);
    ASSERT_TRUE(WaitPlayed(player, 2));
    EXPECT_GT(player.Engine().CallbackCount(), before);
}

TEST_F(VoicePlayerDisk, ListenTestPlaysAtOnceAndReplacesTheOpenFile)
{
    const std::string listen = Tone("listen.wav", 22050, 200, 520);
    const std::string a = Tone("long.wav", 44100, 1500, 440);
    const std::string b = Tone("b.wav", 48000, 200, 880);
    VoicePlayer player(dir_.path());
    const auto fl = Decoded(player, listen), fa = Decoded(player, a), fb = Decoded(player, b);
    // Without the worker: starts at once, no waiting.
    EXPECT_TRUE(player.Plays({listen}, false));
    ASSERT_TRUE(vztest::WaitFor([&] { return player.Engine().ClipsStarted() >= 1 && !player.IsPlaying(); }, 5s));
    // While the worker plays, the listen test's file replaces the playing one; the worker's
    // wait ends with it and the task goes on with its next file.
    player.StartTaskThread();
    player.AddTask({a, b});
    // The earlier listen test was start number one, so the second start is the worker's long file.
    ASSERT_TRUE(vztest::WaitFor([&] { return player.Engine().ClipsStarted() >= 2; }, 5s));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(player.Plays({listen}, false));
    // Looks for b in the output while playback goes on: its presence shows that the worker's wait
    // on the long file ended and that it moved to the next file.
    ASSERT_TRUE(vztest::WaitFor([&] { return FindClip(Output(), fb, 0).found; }, 5s));
    ASSERT_TRUE(WaitPlayed(player, 3));
    player.Shutdown();

    const auto out = Output();
    const auto first = FindClip(out, fl, 0);
    ASSERT_TRUE(first.found);
    EXPECT_EQ(first.MissingTail(), 0u);
    // The search begins after the first listen clip, so the sequence covers only what the worker
    // played. The long file must lack its tail, because the second listen clip took its place.
    const auto seq = FindSequence(out, {fa, fb}, first.End());
    ASSERT_TRUE(seq[0].found && seq[1].found);
    EXPECT_GT(seq[0].MissingTail(), 0u);
    EXPECT_EQ(seq[1].MissingTail(), 0u);
}

TEST_F(VoicePlayerDisk, ListenTestClipIsFoundIgnoringLetterCase)
{
    // The window asks for voice/试听.wav relative to the program folder; a voice folder
    // copied from Windows may spell the folder or the extension in another case.
    const char* const layouts[] = {"voice/试听.wav", "voice/试听.WAV", "Voice/试听.Wav"};
    // The program folder of this player is separate from the fixture's folder, which keeps the log
    // and the output, so the voice folder can be created and removed for each layout.
    vztest::TempDir home;
    VoicePlayer player(home.path());
    std::vector<std::vector<Frame>> clips;
    for (size_t i = 0; i < std::size(layouts); ++i) {
        SCOPED_TRACE(layouts[i]);
        const std::string rel = layouts[i];
        const std::string folder = home / rel.substr(0, rel.find('/'));
        ::mkdir(folder.c_str(), 0755);
        // 22050 / 5 is 4410 frames, or 200 ms. The pitch differs by layout (500, 700 and 900 Hz),
        // so replaying an earlier layout's clip would not pass as the current one.
        playbacktest::WriteToneWav(home / rel, 22050, 1, 22050 / 5, 500 + 200 * i);
        clips.push_back(Decoded(player, home / rel));
        // The request keeps the same spelling in every round, so the second and third layouts play
        // only if folder and extension are matched regardless of case.
        EXPECT_TRUE(player.Plays({"voice/试听.wav"}, false));
        ASSERT_TRUE(vztest::WaitFor(
            [&] { return player.Engine().ClipsStarted() >= i + 1 && !player.IsPlaying(); }, 5s));
        // The next layout takes this one's place in the program folder.
        ::unlink((home / rel).c_str());
        ::rmdir(folder.c_str());
    }
    player.Shutdown();
    const auto seq = FindSequence(Output(), clips);
    for (size_t i = 0; i < seq.size(); ++i) {
        ASSERT_TRUE(seq[i].found) << layouts[i];
        EXPECT_EQ(seq[i].MissingTail(), 0u) << layouts[i];
    }
}

TEST_F(VoicePlayerDisk, FileWhoseEndIsNeverReportedCountsAsEndedAfterItsGuard)
{
    // The disk driver sleeps this long after each buffer: the device stalls.
    ::setenv("SDL_DISKAUDIODELAY", "3000", 1);
    const std::string a = Tone("a.wav", 44100, 100, 440);
    const std::string b = Tone("b.wav", 44100, 100, 660);
    VoicePlayer player(dir_.path());
    player.StartTaskThread();
    player.AddTask(a);
    player.AddTask(b);
    const auto start = std::chrono::steady_clock::now();
    // The clip lasts 100 ms and is given up after 2100 ms, while the driver stalls for 3000 ms
    // after a buffer, so the guard runs out before the device can report the end.
    ASSERT_TRUE(WaitLog("[VoicePlayer] [Plays-wait] " + a + " err:no end of file reported within 2100 ms", 6s));
    // The clock started after both tasks were queued, perhaps a little after the worker had begun
    // its wait. Asking for 2 s instead of 2.1 s allows for that.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
    // The worker went on with the next task.
    ASSERT_TRUE(vztest::WaitFor([&] { return player.PendingTasks().empty(); }, 2s));
    player.Shutdown();
}

TEST_F(VoicePlayerDisk, WithoutAnyAudioSystemFailuresAreReportedAndNothingBlocks)
{
    ::setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
    const std::string a = Tone("a.wav", 44100, 100, 440);
    const std::string b = Tone("b.wav", 44100, 100, 660);
    VoicePlayer player(dir_.path());
    EXPECT_TRUE(player.EnumerateSoundCards().empty());
    EXPECT_FALSE(player.Open("System audio output device"));
    EXPECT_TRUE(LogHas("[VoicePlayer] [Open] System audio output device err:no audio system"));
    EXPECT_TRUE(player.SetVolume(40));
    EXPECT_EQ(player.GetVolume(), 40);
    EXPECT_FALSE(player.Plays({a}, false));
    player.StartTaskThread();
    player.AddTask({a, b});
    player.AddTask(b);
    // a's failure ends the first task before its b is tried, so this line comes from the second
    // task. Once it is there, a's line must already have been written.
    ASSERT_TRUE(WaitLog("[VoicePlayer] [Plays-OpenFile] " + b + " err:no audio system", 5s));
    EXPECT_TRUE(LogHas("[VoicePlayer] [Plays-OpenFile] " + a + " err:no audio system"));
    EXPECT_TRUE(LogHas("[AudioEngine::OpenDevice] no audio output:"));
    EXPECT_TRUE(vztest::WaitFor([&] { return player.PendingTasks().empty(); }, 2s));
    player.Shutdown();
}

// While no device opens, the player tries again every retry period (shortened here): the
// device opened paused and closed at once, nothing played; the first success clears the
// failure and its reason, and the watch hears of the failure and of its end, once each.
TEST_F(VoicePlayerDisk, NoDeviceIsTriedAgainQuietlyUntilOneOpens)
{
    ::setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
    VoicePlayer player(dir_.path());
    // Atomic because the watch can be called from the player's worker thread while the test reads
    // the count.
    std::atomic<int> told{0};
    player.Engine().SetOpenFailedWatch([&told] { ++told; });
    // An hour keeps any retry from happening while the failed state is examined. The period is
    // shortened only after the driver has been changed, so the number of notices stays
    // predictable.
    player.Engine().SetOpenRetryPeriod(std::chrono::hours(1));
    player.StartTaskThread();  // the worker opens the device at once: there is none
    ASSERT_TRUE(vztest::WaitFor([&] { return player.DeviceUsage().openFailed; }, 5s));
    EXPECT_NE(player.DeviceUsage().openError.find("no-such-driver"), std::string::npos)
        << player.DeviceUsage().openError;
    EXPECT_EQ(told.load(), 1);

    // The audio system is there now: the next try finds it.
    ::setenv("SDL_AUDIODRIVER", "disk", 1);
    player.Engine().SetOpenRetryPeriod(100ms);
    ASSERT_TRUE(vztest::WaitFor([&] { return !player.DeviceUsage().openFailed; }, 5s));
    const AudioDevice::Usage usage = player.DeviceUsage();
    EXPECT_EQ(usage.openError, "");
    EXPECT_TRUE(usage.opened);
    EXPECT_FALSE(usage.open) << "closed again until a file needs it";
    // The second notice is the recovery; the retries in between are not reported.
    EXPECT_EQ(told.load(), 2);
    EXPECT_TRUE(LogHas("[AudioEngine::OpenDevice] audio output back: (default)"));
    EXPECT_EQ(player.Engine().ClipsStarted(), 0u);
    const auto out = Output();
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](Frame f) { return f == 0; })) << "nothing was heard";

    // Nothing more to try: no further opens.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(told.load(), 2);
    int opens = 0;
    for (const auto& line : LogLines())
        opens += line.find("[AudioEngine::OpenDevice] output device:") != std::string::npos;
    EXPECT_EQ(opens, 1);
    // The watch refers to a local that is declared after the player and so is destroyed before it.
    // It has to be removed first, or a late notice would write to a dead variable.
    player.Engine().SetOpenFailedWatch(nullptr);
    player.Shutdown();
}

// What went wrong reaches the caller as the engine's error value, with the reason in words.
TEST_F(VoicePlayerDisk, PlaysAndTheListSayWhyTheyFailed)
{
    const std::string junk = dir_ / "voice/junk.wav";
    vztest::WriteFile(junk, std::string(3000, 'x'));
    const std::string a = Tone("a.wav", 44100, 100, 440);
    const struct {
        const char* what;
        const char* driver;
        std::string path;
        int64_t code;
        const char* message;
    } cases[] = {
        {"a file not there", "disk", dir_ / "voice/missing.wav", AudioError::kBadFile, "cannot open file:"},
        {"a file that is no audio", "disk", junk, AudioError::kBadFile, "cannot decode:"},
        {"no audio system", "no-such-driver", a, AudioError::kNoDevice, "no audio system"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::setenv("SDL_AUDIODRIVER", c.driver, 1);
        // A new player for each case, because the driver variable takes effect when the player
        // brings up its audio system.
        VoicePlayer player(dir_.path());
        ErrorCode why;
        EXPECT_FALSE(player.Plays({c.path}, false, &why));
        EXPECT_EQ(why.code, c.code);
        // rfind with position 0 can match only at the start, so this is a prefix test; the
        // system's own wording may follow.
        EXPECT_EQ(why.message.rfind(c.message, 0), 0u) << why.message;
        ErrorCode listed;
        const bool none = player.EnumerateSoundCards(&listed).empty();
        // Listing depends on the audio system alone: a missing or unreadable file leaves the list
        // filled and its error code at 0.
        EXPECT_EQ(none, c.code == AudioError::kNoDevice);
        EXPECT_EQ(listed.code, none ? AudioError::kNoDevice : 0) << listed.message;
        // Filled with an old error beforehand, so the check shows that a successful call resets
        // the value instead of leaving it alone.
        ErrorCode fine{7, "stale"};
        if (!none) {
            EXPECT_TRUE(player.Plays({a}, false, &fine));
            EXPECT_EQ(fine.code, 0) << "a success clears what an earlier call said";
        }
        player.Shutdown();
    }
}

TEST_F(VoicePlayerDisk, OpenSelectsOnlyADeviceOfTheListByItsName)
{
    VoicePlayer player(dir_.path());
    const auto cards = player.EnumerateSoundCards();
    ASSERT_EQ(cards.size(), 1u);  // the disk driver's one device
    EXPECT_TRUE(player.Open(cards[0]));
    EXPECT_EQ(player.Engine().DeviceName(), cards[0]);
    // The disk driver would open a device of any name: only listed names are taken.
    EXPECT_FALSE(player.Open("No Such Speaker"));
    EXPECT_TRUE(LogHas("[VoicePlayer] [Open] No Such Speaker err:no output device of that name is listed"));
    EXPECT_EQ(player.Engine().DeviceName(), cards[0]) << "the previous device stays";
    EXPECT_EQ(player.ChosenDeviceName(), cards[0]);
}

}  // namespace
