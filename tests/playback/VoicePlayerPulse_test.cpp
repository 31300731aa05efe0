// Device listing, switching and a device that disappears, against a private PulseAudio
// server with two null sinks; what reached each sink is recorded from its monitor.

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "PlaybackTestUtil.h"
#include "PulseServer.h"
#include "TestSupport.h"
#include "playback/VoicePlayer.h"
#include "shell/log/Log.h"
#include "shell/files/Paths.h"

using namespace std::chrono_literals;
using playbacktest::HeardFraction;
using playbacktest::Frame;

namespace {

const char kLoggerName[] = "playback_pulse_test";

// One server for the suite; each test loads its sinks.
std::unique_ptr<vztest::PulseServer> g_pulse;

class VoicePlayerPulse : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        g_pulse = std::make_unique<vztest::PulseServer>();
        if (g_pulse->ok())
            g_pulse->UseInThisProcess();
    }

    static void TearDownTestSuite() { g_pulse.reset(); }

    void SetUp() override
    {
        if (!g_pulse->ok())
            GTEST_SKIP() << "no PulseAudio server available";
        ::setenv("SDL_AUDIODRIVER", "pulseaudio", 1);
        ::mkdir((dir_ / "voice").c_str(), 0755);
        SetModuleFolderOverride(dir_.path());
        spdlog::drop(kLoggerName);
        InitLogger(MainLoggerSlot(), dir_ / "qmVoiceSrv.log", kLoggerName);
        hallModule_ = LoadSink("hall", "device.description=Hall_Speakers");
        w3Module_ = LoadSink("w3", "\"device.description='Window 3 Speaker'\"");
        ASSERT_FALSE(hallModule_.empty());
        ASSERT_FALSE(w3Module_.empty());
        ASSERT_TRUE(g_pulse->Run({"/usr/bin/pactl", "set-default-sink", "hall"}));
    }

    void TearDown() override
    {
        recorders_.clear();
        for (const std::string& m : {w3Module_, hallModule_})
            if (!m.empty())
                g_pulse->Unload(m);
        MainLoggerSlot().reset();
        spdlog::drop(kLoggerName);
        SetModuleFolderOverride("");
        ::unsetenv("SDL_AUDIODRIVER");
    }

    static std::string LoadSink(const std::string& name, const std::string& properties)
    {
        return g_pulse->LoadSink(name, properties);
    }

    // Records what reaches the sink from now on (s16le, 44.1 kHz, stereo).
    vztest::Child& Record(const std::string& sink)
    {
        recorders_.push_back(g_pulse->Record(sink));
        return *recorders_.back();
    }

    static std::vector<Frame> Stopped(vztest::Child& recorder) { return vztest::PulseServer::Recorded(recorder); }

    // A rising tone: no stretch of it repeats, so every block of it is told apart.
    std::string Tone(const std::string& name, int rate, int ms, double freq)
    {
        const std::string path = dir_ / ("voice/" + name);
        playbacktest::WriteToneWav(path, rate, 1, static_cast<size_t>(rate) * ms / 1000, freq, 500);
        return path;
    }

    static std::vector<Frame> Decoded(VoicePlayer& player, const std::string& path)
    {
        std::string error;
        auto clip = player.Engine().Decode(path, error);
        EXPECT_TRUE(clip) << error;
        return clip ? playbacktest::FramesOf(clip->samples) : std::vector<Frame>();
    }

    static bool WaitPlayed(VoicePlayer& player, uint64_t clips)
    {
        return vztest::WaitFor(
            [&] { return player.Engine().ClipsStarted() >= clips && !player.IsPlaying() && player.PendingTasks().empty(); },
            15s);
    }

    bool LogHas(const std::string& text) const { return LogCount(text) > 0; }

    // User and system time of this process so far.
    static double CpuSeconds()
    {
        rusage ru{};
        ::getrusage(RUSAGE_SELF, &ru);
        return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
               static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    }

    size_t LogCount(const std::string& text) const
    {
        size_t n = 0;
        for (const auto& line : vztest::ReadLogLines(dir_ / "qmVoiceSrv.log"))
            n += line.find(text) != std::string::npos;
        return n;
    }

    // Unloads the "Window 3 Speaker" sink, as when its sound card is switched off.
    ::testing::AssertionResult UnplugW3()
    {
        if (!g_pulse->Unload(w3Module_))
            return ::testing::AssertionFailure() << "the sink could not be unloaded";
        w3Module_.clear();
        return ::testing::AssertionSuccess();
    }

    // Loads the "Window 3 Speaker" sink again under its name and description (kept busy), and
    // waits until the player's audio system lists it (SDL lists a device that came back
    // before SDL noticed that it had gone as "<name> (2)").
    ::testing::AssertionResult BringBackW3(VoicePlayer& player)
    {
        w3Module_ = LoadSink("w3", "\"device.description='Window 3 Speaker'\"");
        if (w3Module_.empty())
            return ::testing::AssertionFailure() << "the sink could not be loaded";
        std::vector<std::string> cards;
        if (vztest::WaitFor(
                [&] {
                    cards = player.EnumerateSoundCards();
                    return IndexOf(cards, "Window 3 Speaker") >= 0 || IndexOf(cards, "Window 3 Speaker (2)") >= 0;
                },
                5s))
            return ::testing::AssertionSuccess();
        std::string listed;
        for (const auto& card : cards)
            listed += " [" + card + "]";
        return ::testing::AssertionFailure() << "not listed again; listed:" << listed;
    }

    // Once the recorders have settled: plays through the card of that name from now on and
    // starts the worker; false when there is no such card.
    static bool StartOn(VoicePlayer& player, const std::string& card)
    {
        const int index = IndexOf(player.EnumerateSoundCards(), card);
        if (index < 0)
            return false;
        std::this_thread::sleep_for(300ms);
        if (!player.Open(card))
            return false;
        player.StartTaskThread();
        return true;
    }

    static int IndexOf(const std::vector<std::string>& cards, const std::string& name)
    {
        for (size_t i = 0; i < cards.size(); ++i)
            if (cards[i] == name)
                return static_cast<int>(i);
        return -1;
    }

    vztest::TempDir dir_;
    std::string hallModule_, w3Module_;
    std::vector<std::unique_ptr<vztest::Child>> recorders_;
};

TEST_F(VoicePlayerPulse, ListsTheSinksByDescriptionAndPlaysOnTheChosenOne)
{
    const std::string a = Tone("a.wav", 22050, 400, 440);
    const std::string b = Tone("b.wav", 48000, 400, 880);
    VoicePlayer player(dir_.path());
    const auto cards = player.EnumerateSoundCards();
    const int hall = IndexOf(cards, "Hall_Speakers");
    const int w3 = IndexOf(cards, "Window 3 Speaker");
    ASSERT_GE(hall, 0);
    ASSERT_GE(w3, 0);
    const auto fa = Decoded(player, a), fb = Decoded(player, b);

    vztest::Child& recHall = Record("hall");
    vztest::Child& recW3 = Record("w3");
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(player.Open(cards[static_cast<size_t>(w3)]));
    EXPECT_EQ(player.Engine().DeviceName(), "Window 3 Speaker");
    player.StartTaskThread();
    player.AddTask(a);
    ASSERT_TRUE(WaitPlayed(player, 1));
    ASSERT_TRUE(player.Open(cards[static_cast<size_t>(hall)]));  // waits until the last samples were heard
    player.AddTask(b);
    ASSERT_TRUE(WaitPlayed(player, 2));
    player.Shutdown();
    std::this_thread::sleep_for(200ms);
    const auto onHall = Stopped(recHall);
    const auto onW3 = Stopped(recW3);

    // The sound server may drop a few samples of a fresh low-latency stream on a busy
    // machine: count what was heard rather than demanding every sample.
    EXPECT_GT(HeardFraction(onW3, fa), 0.9);
    EXPECT_EQ(HeardFraction(onW3, fb), 0.0);
    EXPECT_GT(HeardFraction(onHall, fb), 0.9);
    EXPECT_EQ(HeardFraction(onHall, fa), 0.0);
}

TEST_F(VoicePlayerPulse, DeviceThatDisappearsIsReplacedByTheDefaultAndTheQueueGoesOn)
{
    const std::string a = Tone("long.wav", 44100, 1200, 440);
    const std::string b = Tone("b.wav", 22050, 400, 880);
    const std::string c = Tone("c.wav", 44100, 400, 1320);
    VoicePlayer player(dir_.path());
    const auto fa = Decoded(player, a), fb = Decoded(player, b), fc = Decoded(player, c);
    vztest::Child& recHall = Record("hall");
    ASSERT_TRUE(StartOn(player, "Window 3 Speaker"));
    player.AddTask({a, b});
    ASSERT_TRUE(vztest::WaitFor([&] { return player.Engine().ClipsStarted() >= 1; }, 5s));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(UnplugW3());
    ASSERT_TRUE(vztest::WaitFor(
        [&] {
            return LogHas("[AudioEngine::RecoverLostDevice] output device Window 3 Speaker lost, reopened the default device");
        },
        5s));
    ASSERT_TRUE(WaitPlayed(player, 2));
    EXPECT_EQ(player.Engine().DeviceReopenCount(), 1u);
    EXPECT_EQ(player.ChosenDeviceName(), "Window 3 Speaker");
    EXPECT_EQ(player.DeviceInUseName(), "") << "the default device";

    // The loudspeaker comes back under the same name (nothing read the device list since it
    // went): the next task is spoken there again.
    ASSERT_TRUE(BringBackW3(player));
    vztest::Child& recW3 = Record("w3");
    std::this_thread::sleep_for(300ms);
    player.AddTask(c);
    ASSERT_TRUE(WaitPlayed(player, 3));
    EXPECT_EQ(player.DeviceInUseName(), "Window 3 Speaker");
    player.Shutdown();
    std::this_thread::sleep_for(200ms);
    const auto onHall = Stopped(recHall);
    const auto onW3 = Stopped(recW3);
    // The file that was cut plays again from its beginning on the default device (more
    // than the part left when the device went), then the task goes on.
    EXPECT_GT(HeardFraction(onHall, fa), 0.9);
    EXPECT_GT(HeardFraction(onHall, fb), 0.9);
    EXPECT_GT(HeardFraction(onW3, fc), 0.9);
    EXPECT_EQ(HeardFraction(onHall, fc), 0.0);
}

// The chosen loudspeaker is off when the idle device is opened again (an amplifier switched
// off overnight): each such open plays on the default device and says so in the log, and
// the first open after the loudspeaker is back uses it again.
TEST_F(VoicePlayerPulse, ChosenSinkMissingAtAnOpenIsStandInOnlyUntilItIsBack)
{
    const std::string a = Tone("a.wav", 44100, 300, 440);
    const std::string b = Tone("b.wav", 22050, 400, 880);
    const std::string b2 = Tone("b2.wav", 44100, 400, 1100);
    const std::string c = Tone("c.wav", 48000, 400, 1320);
    const std::string d = Tone("d.wav", 22050, 400, 1540);
    const std::string fallback = "; using the default device";
    // The operator's lines (standard error): the stand-in once, and the chosen one's return.
    vztest::TraceCapture operatorLines;
    const auto told = [&](const std::string& text) {
        size_t n = 0;
        for (const auto& l : operatorLines.Lines())
            n += l.find(text) != std::string::npos && l.rfind("[AudioEngine", 0) != 0;
        return n;
    };
    VoicePlayer player(dir_.path());
    const auto fb = Decoded(player, b), fb2 = Decoded(player, b2), fc = Decoded(player, c), fd = Decoded(player, d);
    vztest::Child& recHall = Record("hall");
    ASSERT_TRUE(StartOn(player, "Window 3 Speaker"));
    player.AddTask(a);
    ASSERT_TRUE(WaitPlayed(player, 1));
    ASSERT_TRUE(vztest::WaitFor([&] { return !player.Engine().DeviceOpen(); }, 10s));

    ASSERT_TRUE(UnplugW3());
    ASSERT_TRUE(vztest::WaitFor([&] { return IndexOf(player.EnumerateSoundCards(), "Window 3 Speaker") < 0; }, 5s));
    // A device that goes while the idle device is closed leaves the engine idle.
    const double cpuBefore = CpuSeconds();
    std::this_thread::sleep_for(2s);
    EXPECT_LT(CpuSeconds() - cpuBefore, 0.5) << "the process stays idle";
    // Two opens while it is missing: each falls back, each with its line.
    for (const auto& [clip, clips] : {std::pair<std::string, uint64_t>{b, 2}, {b2, 3}}) {
        ASSERT_TRUE(vztest::WaitFor([&] { return !player.Engine().DeviceOpen(); }, 10s));
        player.AddTask(clip);
        ASSERT_TRUE(WaitPlayed(player, clips));
        EXPECT_EQ(LogCount(fallback), clips - 1) << clip;
        EXPECT_EQ(player.ChosenDeviceName(), "Window 3 Speaker");
        EXPECT_EQ(player.DeviceInUseName(), "") << "the default device";
    }

    // Back under the same name, while the stand-in is still open: the next task goes there.
    ASSERT_TRUE(BringBackW3(player));
    vztest::Child& recW3 = Record("w3");
    std::this_thread::sleep_for(300ms);
    player.AddTask(c);
    ASSERT_TRUE(WaitPlayed(player, 4));
    EXPECT_EQ(LogCount(fallback), 2u);
    EXPECT_EQ(told(": error: [AudioEngine::OpenDevice] cannot open output device"), 1u) << operatorLines.Text();
    EXPECT_EQ(told(": info: [AudioEngine::OpenDevice] the chosen output device Window 3 Speaker is back"), 1u)
        << operatorLines.Text();
    EXPECT_EQ(player.ChosenDeviceName(), "Window 3 Speaker");
    EXPECT_EQ(player.DeviceInUseName(), "Window 3 Speaker");

    // Off and on again while the idle device is closed, with nothing played in between (the
    // night): the next task is spoken on it.
    ASSERT_TRUE(vztest::WaitFor([&] { return !player.Engine().DeviceOpen(); }, 10s));
    ASSERT_TRUE(UnplugW3());
    std::this_thread::sleep_for(500ms);
    const auto onW3 = Stopped(recW3);
    ASSERT_TRUE(BringBackW3(player));
    vztest::Child& recW3Again = Record("w3");
    std::this_thread::sleep_for(300ms);
    player.AddTask(d);
    ASSERT_TRUE(WaitPlayed(player, 5));
    EXPECT_EQ(LogCount(fallback), 2u);
    EXPECT_EQ(player.DeviceInUseName(), "Window 3 Speaker");
    EXPECT_EQ(told("is back"), 1u) << "no stand-in this time: " << operatorLines.Text();

    player.Shutdown();
    std::this_thread::sleep_for(200ms);
    const auto onHall = Stopped(recHall);
    const auto onW3Again = Stopped(recW3Again);
    EXPECT_GT(HeardFraction(onHall, fb), 0.9);
    EXPECT_GT(HeardFraction(onHall, fb2), 0.9);
    EXPECT_GT(HeardFraction(onW3, fc), 0.9);
    EXPECT_EQ(HeardFraction(onHall, fc), 0.0);
    EXPECT_GT(HeardFraction(onW3Again, fd), 0.9);
    EXPECT_EQ(HeardFraction(onHall, fd), 0.0);
}

// An idle device is closed after a few seconds (SDL's audio thread would otherwise wake for
// every buffer of silence); the next task opens the same device again, quietly, and is
// heard whole on it.
TEST_F(VoicePlayerPulse, IdleDeviceIsClosedAndTheNextTaskOpensItAgain)
{
    const std::string a = Tone("a.wav", 44100, 300, 440);
    const std::string b = Tone("b.wav", 22050, 400, 880);
    VoicePlayer player(dir_.path());
    const auto fa = Decoded(player, a), fb = Decoded(player, b);
    vztest::Child& recW3 = Record("w3");
    ASSERT_TRUE(StartOn(player, "Window 3 Speaker"));
    player.AddTask(a);
    ASSERT_TRUE(WaitPlayed(player, 1));
    ASSERT_TRUE(vztest::WaitFor([&] { return !player.Engine().DeviceOpen(); }, 10s));
    const uint64_t callbacks = player.Engine().CallbackCount();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(player.Engine().CallbackCount(), callbacks);
    player.AddTask(b);
    ASSERT_TRUE(WaitPlayed(player, 2));
    EXPECT_EQ(player.Engine().DeviceName(), "Window 3 Speaker");
    player.Shutdown();
    std::this_thread::sleep_for(200ms);
    const auto onW3 = Stopped(recW3);
    EXPECT_GT(HeardFraction(onW3, fa), 0.9);
    EXPECT_GT(HeardFraction(onW3, fb), 0.9);
    // The device was opened once in the log: the reopen after the idle close is silent.
    int opens = 0;
    for (const auto& line : vztest::ReadLogLines(dir_ / "qmVoiceSrv.log"))
        opens += line.find("[AudioEngine::OpenDevice] output device:Window 3 Speaker") != std::string::npos;
    EXPECT_EQ(opens, 1);
}

}  // namespace
