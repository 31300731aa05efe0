#pragma once
// The voice player: a FIFO of play tasks worked off by one worker, file after file, on
// the chosen output device, through the audio engine (SDL2 + SDL2_mixer underneath).
//
// Locks: PlayerLock around each call into the engine (never while waiting for the end of a
// file), then PlayEndSignal's mutex; the task queue's mutex is never held with either.
// recordMutex_ guards the announcement record (the task playing now and the last ended
// announcements) alone: no other lock is taken under it, it is never held while playing or
// logging, and every thread may read the record.
//
// Every task carries a label (where it came from, the codes asked for); when it ends, the
// worker writes one log line for it and keeps it among the last ended announcements. A task
// that has no file at all ends at once, on the thread that queued it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "playback/AudioEngine.h"
#include "shell/threads/WakeQueue.h"

// What an announcement is, as whoever queues it tells: `origin` a short text of where it
// came from ("tcp 127.0.0.1:40312 action 4002", "timetable timed 08:30", "listen test"),
// `codes` the sound codes asked for, `missing` how many of them have no clip and
// `missingFiles` which (the files looked for, or for a code that names no file in the voice
// folder the code itself).
struct TaskLabel {
    std::string origin;
    std::vector<std::string> codes;
    size_t missing = 0;
    std::vector<std::string> missingFiles{};
    // The peer's address whose share of the queue the task takes; empty for the terminal's
    // own tasks (the timetable, the listen test), which are never refused.
    std::string source{};
};

// An ended announcement. `outcome` is "played", "clip missing" (a code without a clip, or a
// file that could not be opened or decoded), "no loudspeaker" (no output device could be
// opened: nothing was heard) or "stopped" (StopPlay or the shutdown cut it). `detail` says
// more where there is more: the files missing, or the device's error.
struct AnnouncementRecord {
    std::string origin;
    std::vector<std::string> codes;
    std::chrono::system_clock::time_point start;
    int64_t durationMs = 0;
    std::string outcome;
    std::string detail{};
};

// A play task: the ordered list of full file paths to play, and its label.
struct _tagVPTask {
    std::vector<std::string> paths;
    TaskLabel label;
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

    // How many ended announcements RecentAnnouncements keeps.
    static constexpr size_t kRecentAnnouncements = 20;
    // How many missing files the operator is told of by name (a peer that asks for any name
    // must not grow the list without end).
    static constexpr size_t kMaxToldMissing = 1000;

    void StartTaskThread();
    // An empty list or path is ignored; the task's label has origin "" and the file names
    // as codes.
    void AddTask(const std::vector<std::string>& paths);
    void AddTask(const std::string& path);
    // The same with the caller's label. An empty list or path is not ignored: nothing is
    // played, and the announcement ends at once (on the calling thread) as "clip missing".
    // A task of a source (label.source) is refused, false, when kMaxQueued tasks wait or the
    // source has kMaxQueuedPerSource of them waiting: one peer that resends in a loop cannot
    // bury the others' calls hours deep. Nothing queued is dropped to make room.
    bool AddTask(const std::vector<std::string>& paths, TaskLabel label);
    bool AddTask(const std::string& path, TaskLabel label);
    static constexpr size_t kMaxQueued = 500;
    static constexpr size_t kMaxQueuedPerSource = 100;
    // Tasks refused since construction.
    uint64_t RefusedTaskCount() const { return refused_.load(); }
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
    // The labels of the tasks still waiting, front first. Any thread.
    std::vector<TaskLabel> PendingLabels();
    // The label of the task the worker plays now; none between tasks. A task taken out of
    // the queue shows here from just before its first file opens (for that moment it is in
    // neither list). Any thread.
    std::optional<TaskLabel> CurrentTask() const;
    // The last kRecentAnnouncements ended announcements, oldest first. Any thread.
    std::vector<AnnouncementRecord> RecentAnnouncements() const;
    // The output device the operator chose (by Open; "" = the default device) and the one
    // announcements go to now: the default device stands in while the chosen one cannot be
    // opened (see AudioEngine::DeviceInUseName). Any thread.
    std::string ChosenDeviceName() const { return engine_.ChosenDeviceName(); }
    std::string DeviceInUseName() const { return engine_.DeviceInUseName(); }
    // The device in use with whether one was ever opened and whether it is open now, or
    // closed while idle (see AudioDevice::InUse). Any thread.
    AudioDevice::Usage DeviceUsage() const { return engine_.DeviceUsage(); }
    // The engine underneath.
    AudioEngine& Engine() { return engine_; }
    bool IsPlaying() const { return playing_.load(); }

private:
    using TaskPtr = std::shared_ptr<_tagVPTask>;

    void _StartTaskThread();
    // What went wrong while a task played.
    struct PlayFailure {
        std::vector<std::string> files;  // could not be opened or decoded
        std::string deviceError;         // no output device could be opened
    };
    // Plays as the public Plays does; `failure` (when given) says what could not be played.
    bool Plays(const std::vector<std::string>& paths, bool wait, PlayFailure* failure);
    // Writes the log line of an ended announcement, keeps its record and clears the task
    // playing now when `current` is set. A missing file is also told the operator, once per
    // file while the terminal runs.
    void RecordAnnouncement(const TaskLabel& label, std::chrono::system_clock::time_point start,
                            int64_t durationMs, const char* outcome, const std::string& detail, bool current);
    void TellMissingFiles(const std::vector<std::string>& files);
    // A task left the queue: its source's share is free again.
    void Dequeued(const TaskLabel& label);
    void OnErrorInfo(const char* label, const std::string& detail);
    void OnErrorInfo(const char* label, const std::string& detail, const std::string& error);
    // `toOperator` false: the file log only (the announcement's record tells the operator).
    void OnErrorInfo(const char* label, const std::string& detail, const std::string& error, bool toOperator);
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
    std::atomic<uint64_t> refused_{0};
    // Tasks of each source in the queue; admitMutex_ is taken before the queue's own lock.
    std::mutex admitMutex_;
    std::unordered_map<std::string, size_t> queuedBySource_;  // admitMutex_
    // StopPlay calls that cut a playing file: the worker compares the count before and after
    // a task to tell a stopped one.
    std::atomic<uint64_t> cuts_{0};

    mutable std::mutex recordMutex_;
    std::optional<TaskLabel> current_;        // recordMutex_
    std::deque<AnnouncementRecord> recent_;   // oldest first (recordMutex_)
    std::set<std::string> toldMissing_;       // files the operator was told of (recordMutex_)

    // Last member: ends first, while everything its stop messages touch still exists.
    AudioEngine engine_;
};
