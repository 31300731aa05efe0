#pragma once
// The voice player: a FIFO of play tasks worked off by one worker, file after file, on
// the chosen output device, through the audio engine (SDL2 + SDL2_mixer underneath).
//
// Locks: PlayerLock around each call into the engine (never while waiting for the end of a
// file), then PlayEndSignal's mutex; the task queue's mutex is never held with either.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "playback/AudioEngine.h"
#include "shell/threads/WakeQueue.h"

// A play task: the ordered list of full file paths to play.
struct _tagVPTask {
    std::vector<std::string> paths;
};

class VoicePlayer {
public:
    // A file whose end is not reported within its duration plus this much counts as ended.
    static constexpr int64_t kEndGuardMs = 2000;

    // Cheap: touches neither the audio system nor the device (they open on first use).
    VoicePlayer();
    ~VoicePlayer();
    VoicePlayer(const VoicePlayer&) = delete;
    VoicePlayer& operator=(const VoicePlayer&) = delete;

    void StartTaskThread();
    void AddTask(const std::vector<std::string>& paths);
    void AddTask(const std::string& path);
    bool Plays(const std::vector<std::string>& paths, bool wait);
    // Percent; the engine applies it clamped to 0..100, GetVolume returns the value last set.
    bool SetVolume(int volume);
    int GetVolume();
    // Selects the device named at `index` in the last EnumerateSoundCards list.
    bool Open(unsigned index);
    bool StopPlay();
    std::vector<std::string> EnumerateSoundCards();
    // Ends the worker as the teardown does (the playing task finishes first, tasks still
    // queued are dropped) and releases the audio device. Safe to call more than once.
    void Shutdown();

    // Observability for tests, tools and benchmarks.
    // Play tasks accepted by AddTask since construction (empty ones are not counted).
    uint64_t QueuedTaskCount() const;
    // A copy of the tasks still waiting in the queue, front first.
    std::vector<std::vector<std::string>> PendingTasks();
    // The output device the operator chose (by Open; "" = the default device) and the one
    // announcements go to now: the default device stands in while the chosen one cannot be
    // opened (see AudioEngine::DeviceInUseName). Any thread.
    std::string ChosenDeviceName() const { return engine_.ChosenDeviceName(); }
    std::string DeviceInUseName() const { return engine_.DeviceInUseName(); }
    // The engine underneath.
    AudioEngine& Engine() { return engine_; }
    bool IsPlaying() const { return playing_.load(); }

private:
    using TaskPtr = std::shared_ptr<_tagVPTask>;

    void _StartTaskThread();
    void OnErrorInfo(const char* label, const std::string& detail);
    void OnErrorInfo(const char* label, const std::string& detail, const std::string& error);
    static int OnPlayerMessage(AudioEngine* engine, void* user, unsigned msg, uint64_t param1, uint64_t param2);
    void WaitForEnd(const AudioEngine::ItemPtr& item);
    static std::string FullPath(const std::string& path);

    std::atomic<bool> stop_{false};
    std::thread worker_;
    std::mutex PlayerLock;
    WakeQueue<TaskPtr> TaskQueue;
    struct {
        std::mutex mutex;
        std::condition_variable cv;
    } PlayEndSignal;
    std::atomic<bool> playing_{false};
    uint64_t endedId_ = 0;  // the latest file reported stopped (PlayEndSignal.mutex)

    std::atomic<int> volume_{100};     // the value last set
    std::vector<std::string> cards_;   // device names of the last listing (PlayerLock)

    std::atomic<uint64_t> accepted_{0};

    // Last member: ends first, while everything its stop messages touch still exists.
    AudioEngine engine_;
};
