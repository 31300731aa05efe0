// Playback figures through SDL's disk driver (it writes exactly the samples that were fed):
//  1. a task of clips at 22.05, 44.1 and 48 kHz: silence inserted between the clips and the
//     missing tail of each clip, in samples (frames at 44.1 kHz);
//  2. the time from AddTask to the first sample of the task written by the device callback,
//     p50/p99 over N tasks, each started from the idle (paused) device;
//  3. the CPU time of the process and the device callbacks while idle, and the time from
//     AddTask to the first sample of the task that follows.
// Usage: bench_playback [idle_seconds=60] [tasks=100] [idle_driver=disk]. With another
// idle driver (e.g. pulseaudio) the idle figure is taken on a fresh player using that SDL
// driver. Prints figures; asserts nothing.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "PlaybackTestUtil.h"
#include "playback/VoicePlayer.h"

using namespace std::chrono_literals;
using playbacktest::Frame;

namespace {

// User plus system time of the whole process, all threads included, so SDL's audio thread and the
// player's own thread are counted. Only the difference of two calls is a useful figure.
double CpuSeconds()
{
    rusage r{};
    ::getrusage(RUSAGE_SELF, &r);
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

template <class F>
bool WaitUntil(F cond, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        // The deadline is looked at only after cond has failed, so a condition that already holds
        // succeeds even with a zero timeout.
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// clips is a total since the engine was made, not a number of new clips. The count is needed
// because a task just added may not have started yet, when the player can still look idle.
bool WaitDone(VoicePlayer& p, uint64_t clips)
{
    return WaitUntil([&] { return p.Engine().ClipsStarted() >= clips && !p.IsPlaying() && p.PendingTasks().empty(); },
                     20s);
}

// Plays one short clip, waits for the device to pause, then measures `seconds` of idle.
bool MeasureIdle(VoicePlayer& player, const std::string& clip, int seconds, const char* driver)
{
    AudioEngine& engine = player.Engine();
    // Read before AddTask, so the target cannot already include the clip about to play.
    const uint64_t clips = engine.ClipsStarted() + 1;
    // With the disk driver main has already started this player's thread and the call is a repeat;
    // a fresh player needs it here.
    player.StartTaskThread();
    player.AddTask(clip);
    if (!WaitDone(player, clips) || !WaitUntil([&] { return engine.DevicePaused(); }, 5s)) {
        std::fprintf(stderr, "the clip did not play or the device did not pause (%s)\n", driver);
        return false;
    }
    // Lets the work that follows the pause settle, so it does not count as idle CPU.
    std::this_thread::sleep_for(200ms);
    const uint64_t callbacks0 = engine.CallbackCount();
    const double cpu0 = CpuSeconds();
    const auto wall0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpu = CpuSeconds() - cpu0;
    // The measured time is the divisor because a sleep may overrun: 6 ms of CPU in 60 s of wall
    // time prints as 0.010%.
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    const uint64_t callbacks = engine.CallbackCount() - callbacks0;
    std::printf("== idle %d s after a clip, %s driver (the device pauses, then closes after 5 s; the disk "
                "driver's stays open)\n",
                seconds, driver);
    std::printf("process CPU %.1f ms (%.3f%% of one core), device callbacks %llu, device open at the end: %s\n",
                cpu * 1000, 100 * cpu / wall, static_cast<unsigned long long>(callbacks),
                engine.DeviceOpen() ? "yes" : "no");
    // The next task after the idle time (opening the device again where it was closed).
    const int64_t t0 = AudioEngine::NowNs();
    player.AddTask(clip);
    // The first-sample time is read only after the count has moved; before that it may still
    // belong to the earlier clip.
    if (!WaitUntil([&] { return engine.ClipsStarted() >= clips + 1; }, 5s)) {
        std::fprintf(stderr, "the task after the idle time did not start (%s)\n", driver);
        return false;
    }
    std::printf("AddTask -> first sample after the idle time: %.2f ms\n",
                static_cast<double>(engine.LastFirstSampleNs() - t0) / 1e6);
    // Lets the clip end before the caller shuts the player down. The result is ignored because the
    // figure is already printed.
    WaitDone(player, clips + 1);
    return true;
}

// Nearest rank on a sorted copy, where adding 0.5 rounds the index. With 100 values, q 0.5 takes
// index 50, q 0.99 gives 98.51 and takes index 98, and q 1.0 takes index 99. The list must not be
// empty, or size() - 1 wraps round.
double Percentile(std::vector<double> v, double q)
{
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5));
    return v[i];
}

}  // namespace

int main(int argc, char** argv)
{
    const int idleSeconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
    // Text that is not a number reads as 0 and becomes 1, so Percentile has at least one latency
    // to work on.
    const int taskCount = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100;

    char tmpl[] = "/tmp/vzbench.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr)
        return 1;
    const std::string dir = std::string(tmpl) + "/";
    // SDL takes the driver and this output path from the environment when it opens audio, so they
    // are set before the player is built.
    const std::string out = dir + "out.raw";
    ::setenv("SDL_AUDIODRIVER", "disk", 1);
    ::setenv("SDL_DISKAUDIOFILE", out.c_str(), 1);
    ::unsetenv("SDL_DISKAUDIODELAY");

    struct ClipSpec {
        const char* name;
        int rate;
        int channels;
        int ms;
        double freq;
    };
    // Each clip has its own frequency, which keeps their samples apart in the output. Both channel
    // counts occur at each rate, so the task mixes resampled clips with clips already at the
    // device rate.
    const ClipSpec specs[] = {{"c22050.wav", 22050, 1, 700, 440},  {"c44100.wav", 44100, 2, 600, 550},
                              {"c48000.wav", 48000, 1, 650, 660},  {"d22050.wav", 22050, 2, 500, 770},
                              {"d48000.wav", 48000, 2, 550, 880},  {"d44100.wav", 44100, 1, 450, 990}};
    std::vector<std::string> paths;
    for (const auto& s : specs) {
        paths.push_back(dir + s.name);
        playbacktest::WriteToneWav(paths.back(), s.rate, s.channels, static_cast<size_t>(s.rate) * s.ms / 1000,
                                   s.freq, 300);
    }

    VoicePlayer player{dir};
    AudioEngine& engine = player.Engine();
    std::vector<std::vector<Frame>> decoded;
    for (const auto& p : paths) {
        std::string error;
        // The same engine decodes the clips to make the reference that the recorded output is
        // searched for. specs, paths, decoded and seq share one order, so one index serves them
        // all.
        auto clip = engine.Decode(p, error);
        if (!clip) {
            std::fprintf(stderr, "cannot decode %s: %s\n", p.c_str(), error.c_str());
            return 1;
        }
        decoded.push_back(playbacktest::FramesOf(clip->samples));
    }
    player.StartTaskThread();

    // 1. Gaps and tails.
    player.AddTask(paths);
    // The total equals the number of clips here because nothing has been played on this engine
    // before.
    if (!WaitDone(player, paths.size())) {
        std::fprintf(stderr, "the task did not finish\n");
        return 1;
    }
    // Gives the driver time to write the last buffers before the file is read back.
    std::this_thread::sleep_for(200ms);
    const auto output = playbacktest::ReadRawFrames(out);
    const auto seq = playbacktest::FindSequence(output, decoded);
    std::printf("== one task of %zu clips, disk driver, device 44100 Hz s16 stereo, buffer %d frames\n", paths.size(),
                AudioEngine::kBufferFrames);
    std::printf("%-12s %6s %9s %9s %9s %12s %16s\n", "clip", "rate", "nominal", "decoded", "played", "missing_tail",
                "silence_after");
    long worstGap = 0;
    size_t worstTail = 0;
    for (size_t i = 0; i < seq.size(); ++i) {
        const auto& s = specs[i];
        const size_t inFrames = static_cast<size_t>(s.rate) * s.ms / 1000;
        // The length the clip should have at the device rate: 650 ms at 48000 Hz is 31200 frames,
        // which become 28665 at 44100 Hz.
        const size_t nominal = static_cast<size_t>(static_cast<double>(inFrames) * 44100 / s.rate);
        // A clip that was not found counts as nothing played, so its whole nominal length shows up
        // as missing tail.
        const size_t played = seq[i].found ? seq[i].matched : 0;
        // The sizes are unsigned; without the test, a clip that came out longer than nominal would
        // wrap to a huge number.
        const size_t missing = nominal > played ? nominal - played : 0;
        worstTail = std::max(worstTail, missing);
        char gap[32] = "-";
        // A gap needs both neighbours to be found. The last clip has no successor and keeps the
        // dash.
        if (i + 1 < seq.size() && seq[i].found && seq[i + 1].found) {
            const long g = playbacktest::GapAfter(seq, i);
            worstGap = std::max(worstGap, std::labs(g));
            std::snprintf(gap, sizeof(gap), "%ld", g);
        }
        std::printf("%-12s %6d %9zu %9zu %9zu %12zu %16s\n", s.name, s.rate, nominal, decoded[i].size(), played, missing,
                    gap);
    }
    std::printf("inserted silence between clips (max): %ld samples; missing tail (max): %zu samples\n\n", worstGap,
                worstTail);

    // 2. AddTask -> first sample, each task from the paused device.
    std::mt19937 rng(12345);
    // The random delay of up to 30 ms keeps the tasks from falling at one fixed point of the
    // device's cycle. The fixed seed repeats the same delays in each run.
    std::uniform_int_distribution<int> jitter(0, 30);
    std::vector<double> latencies;
    // Continues from the clips already played in part 1, as ClipsStarted does not begin again for
    // a new task.
    uint64_t clips = engine.ClipsStarted();
    const std::string shortClip = dir + "short.wav";
    // 22050 / 20 is 1102 frames, a clip of about 50 ms.
    playbacktest::WriteToneWav(shortClip, 22050, 1, 22050 / 20, 500);
    for (int i = 0; i < taskCount; ++i) {
        if (!WaitUntil([&] { return engine.DevicePaused(); }, 5s)) {
            std::fprintf(stderr, "the device did not pause\n");
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(jitter(rng)));
        const int64_t t0 = AudioEngine::NowNs();
        player.AddTask(shortClip);
        ++clips;
        if (!WaitUntil([&] { return engine.ClipsStarted() >= clips; }, 5s)) {
            std::fprintf(stderr, "task %d did not start\n", i);
            return 1;
        }
        latencies.push_back(static_cast<double>(engine.LastFirstSampleNs() - t0) / 1e6);
        // The clip must be over before the next round waits for the pause, or that wait could be
        // met too early.
        WaitDone(player, clips);
    }
    // The time one buffer lasts, which is the spacing of the callbacks. The printed target allows
    // one such period plus 2 ms.
    const double periodMs = 1000.0 * AudioEngine::kBufferFrames / AudioEngine::kRate;
    std::printf("== AddTask -> first sample written by the device callback, %d tasks from the idle device\n", taskCount);
    std::printf("p50 %.2f ms, p99 %.2f ms, max %.2f ms (buffer period %.2f ms; target p99 < %.2f ms)\n\n",
                Percentile(latencies, 0.5), Percentile(latencies, 0.99), Percentile(latencies, 1.0), periodMs,
                periodMs + 2);

    // 3. Idle.
    const std::string idleDriver = argc > 3 ? argv[3] : "disk";
    if (idleDriver == "disk") {
        if (!MeasureIdle(player, shortClip, idleSeconds, "disk"))
            return 1;
    } else {
        // The first player lets go of SDL audio before the driver name changes, so that the new
        // player opens the device with the other driver.
        player.Shutdown();
        ::setenv("SDL_AUDIODRIVER", idleDriver.c_str(), 1);
        VoicePlayer idlePlayer{dir};
        if (!MeasureIdle(idlePlayer, shortClip, idleSeconds, idleDriver.c_str()))
            return 1;
    }

    // Comes before the files are removed, since the disk driver keeps its output file open. With
    // another idle driver this is the second Shutdown of the same player.
    player.Shutdown();
    ::unlink(out.c_str());
    // rmdir removes only an empty folder, so each clip and the raw output have to go first.
    for (const auto& p : paths)
        ::unlink(p.c_str());
    ::unlink(shortClip.c_str());
    ::rmdir(dir.c_str());
    return 0;
}
