#pragma once
// The voice player: a FIFO of play tasks worked off by one worker, file after file, on
// the chosen output device, through the audio engine (SDL2 + SDL2_mixer underneath).
//
// Locks: PlayerLock around each call into the engine (never while waiting for the end of a
// file), then PlayEndSignal's mutex; the task queue's mutex is never held with either. The
// announcement history's lock is never held while playing (see AnnouncementHistory.h).
//
// Every task carries a label (where it came from, the codes asked for); when it ends, the
// worker writes one log line for it and keeps it among the last ended announcements (the
// history). A task that has no file at all ends at once, on the thread that queued it. The
// listen test plays outside the queue; a watcher thread of its own waits for its end and
// keeps its record the same way (watchers are joined by the next listen test once they have
// ended, and by Shutdown).
//
// Relative paths (the listen test's voice/试听.wav) are looked up in the program folder
// given to the constructor.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "playback/AnnouncementHistory.h"
#include "playback/AudioEngine.h"
#include "shell/ErrorCode.h"
#include "shell/threads/WakeQueue.h"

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
    // `programFolder` ends with '/'; relative paths are looked up there.
    explicit VoicePlayer(std::string programFolder);
    ~VoicePlayer();
    VoicePlayer(const VoicePlayer&) = delete;
    VoicePlayer& operator=(const VoicePlayer&) = delete;

    // Where the player looks a clip's path up: an absolute path as it is; a relative one in
    // the program folder, letter case aside where it does not exist as written.
    std::string FullPath(const std::string& path) const;

    // How many ended announcements RecentAnnouncements keeps.
    static constexpr size_t kRecentAnnouncements = AnnouncementHistory::kRecent;
    // How many missing files the operator is told of by name.
    static constexpr size_t kMaxToldMissing = AnnouncementHistory::kMaxToldMissing;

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
    // Plays the files at once, outside the queue (waiting for each to end with `wait`);
    // false when one could not be played, with `error` (when given) saying why.
    bool Plays(const std::vector<std::string>& paths, bool wait, ErrorCode* error = nullptr);
    // The listen test: plays the clip at once, outside the queue, as Plays does without
    // waiting, and keeps its record as an announcement's when it has ended (origin
    // kListenOrigin, the clip's file name as its code): "played", "stopped" when it was cut
    // (StopPlay, or a file the worker opened), or at once "clip missing" / "no loudspeaker"
    // when it could not start. It belongs to no timetable entry. False when it could not
    // start, with `error` (when given) saying why.
    bool ListenTest(const std::string& path, ErrorCode* error = nullptr);
    static constexpr const char* kListenOrigin = "listen test";
    // Percent; the engine applies it clamped to 0..100, GetVolume returns the value last set.
    bool SetVolume(int volume);
    int GetVolume();
    // Plays through the output device of that name, as EnumerateSoundCards lists it, from
    // now on. False (logged) when no listed device has that name or it cannot be opened: the
    // previous device and choice stay.
    bool Open(const std::string& name);
    // The saved output device that is not listed now stays the choice: the default device
    // stands in, and the first announcement after the device is listed again plays on it.
    // With `told`, the caller has told the operator (the stand-in is not told again; its
    // return is).
    void KeepChoice(const std::string& name, bool told) { engine_.KeepOutputDevice(name, told); }
    bool StopPlay();
    // The output devices' names, as offered to the operator; empty with `error` (when given)
    // saying why when there are none.
    std::vector<std::string> EnumerateSoundCards(ErrorCode* error = nullptr);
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
    std::optional<TaskLabel> CurrentTask() const { return history_.Current(); }
    // The last kRecentAnnouncements ended announcements, oldest first. Any thread.
    std::vector<AnnouncementRecord> RecentAnnouncements() const { return history_.Recent(); }
    // The ended announcements of the local date of `now`, oldest first, at most
    // DayRecord::kMaxEntries; begun afresh at midnight, empty after a restart. Any thread.
    std::vector<DayEntry> DayAnnouncements(time_t now) const { return history_.Today(now); }
    // The output device the operator chose (by Open or KeepChoice; "" = the default device) and the one
    // announcements go to now: the default device stands in while the chosen one cannot be
    // opened (see AudioEngine::DeviceInUseName). Any thread.
    std::string ChosenDeviceName() const { return engine_.ChosenDeviceName(); }
    std::string DeviceInUseName() const { return engine_.DeviceInUseName(); }
    // The device in use with whether one was ever opened and whether it is open now, or
    // closed while idle (see AudioDevice::InUse). Any thread.
    AudioDevice::Usage DeviceUsage() const { return engine_.DeviceUsage(); }
    // The tallies of announcements (for the metrics). Any thread.
    const AnnouncementTally& Tally() const { return history_.Tally(); }
    // The tasks waiting, and the seconds of audio they hold as far as their clips' lengths are
    // known: a clip's length is learned when it is played, so one not played since the start
    // counts 0. Any thread.
    size_t WaitingTaskCount() { return TaskQueue.Size(); }
    double WaitingAudioSeconds();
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
        ErrorCode last;                  // the last failure
        // When the first clip's first sample went to the device (MonotonicNs); 0: none did.
        int64_t firstSampleNs = 0;
    };
    // Plays as the public Plays does; `failure` says what could not be played, `started`
    // (when given) receives the last file started.
    bool PlayFiles(const std::vector<std::string>& paths, bool wait, PlayFailure& failure,
                   AudioEngine::ItemPtr* started = nullptr);
    // What became of a task (`cut`: a StopPlay or another file ended it): its outcome, with
    // its detail; the files that could not be played join the label's missing ones.
    static const char* Outcome(TaskLabel& label, const PlayFailure& failure, bool cut, std::string& detail);
    // Joins the listen tests' watchers that have ended (all of them with `all`, after
    // their files were stopped).
    void JoinListenWatches(bool all);
    // A task left the queue: its source's share is free again.
    void Dequeued(const TaskLabel& label);
    // `toOperator` false: the file log only (the announcement's record tells the operator).
    void OnErrorInfo(const char* label, const std::string& detail, const std::string& error, bool toOperator = true);
    static int OnPlayerMessage(AudioEngine* engine, void* user, unsigned msg, uint64_t param1, uint64_t param2);
    void WaitForEnd(const AudioEngine::ItemPtr& item);
    // The output devices as the operator is offered them: each device's own name and, at the
    // same position, the name shown for it (widened, see WidenSoundCardNames); nameless
    // devices are left out. `listed` says why the list is empty. The caller holds PlayerLock.
    struct OfferedDevices {
        std::vector<std::string> devices;
        std::vector<std::string> names;
    };
    OfferedDevices OfferedDevicesLocked(ErrorCode& listed);

    const std::string folder_;  // the program folder, for relative paths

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

    std::atomic<int> volume_{100};  // the value last set

    std::atomic<uint64_t> accepted_{0};
    std::atomic<uint64_t> refused_{0};
    // Tasks of each source in the queue; admitMutex_ is taken before the queue's own lock.
    std::mutex admitMutex_;
    std::unordered_map<std::string, size_t> queuedBySource_;  // admitMutex_
    // StopPlay calls that cut a playing file: the worker compares the count before and after
    // a task to tell a stopped one.
    std::atomic<uint64_t> cuts_{0};

    // The listen tests' watchers: each waits for its clip's end and keeps its record.
    struct ListenWatch {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };
    std::mutex listenMutex_;
    std::vector<ListenWatch> listenWatches_;  // listenMutex_

    AnnouncementHistory history_;
    // The lengths of the clips played (full path -> ns), for WaitingAudioSeconds; at most
    // kMaxClipLengths of them.
    static constexpr size_t kMaxClipLengths = 4096;
    std::mutex lengthsMutex_;
    std::unordered_map<std::string, int64_t> clipLengths_;  // lengthsMutex_

    // Last member: ends first, while everything its stop messages touch still exists.
    AudioEngine engine_;
};
