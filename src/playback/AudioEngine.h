#pragma once
// The audio engine under the voice player: one output device opened through SDL2_mixer as
// 44.1 kHz, signed 16-bit, stereo with a buffer of 1024 frames, and one "open file" in the
// manner of a classic player library (open, play, stop, volume, output device, device list,
// error text, a stop callback).
//
// Clips are decoded completely when they are opened (SDL2_mixer's chunk loader: the format
// comes from the content and the samples are converted to the device format) and are fed to
// the device by the engine's own feeder, hooked in as SDL2_mixer's music function. A clip
// queued behind the playing one with QueueNext starts on the sample after the playing one
// ends, so the clips of an announcement follow each other without inserted silence.
//
// Threads and locks:
// - the feeder runs on SDL's audio thread; it takes only feedMutex_ (never held around an
//   SDL or SDL2_mixer call) and raises the stop callback after releasing it;
// - mutex_ is held around every SDL / SDL2_mixer call made by the engine;
// - a housekeeping thread of the engine pauses the device once nothing has played for a
//   moment (no callbacks while idle), closes it after a few seconds more (a paused SDL
//   device still wakes its thread for every buffer; the next file opens it again), and
//   reopens a device when the open one disappears (SDL would otherwise go on playing into
//   nothing).
// The operator's choice of device is kept apart from the device in use: every open and every
// reopen tries the chosen device first, and the default device stands in for that open only
// (logged each time), so the chosen device is used again from the first open after it is
// back; a stand-in that is open and idle gives way to it before the next file.
// SDL and SDL2_mixer are single instances per process: one engine at a time owns the
// device; the constructor touches neither of them.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

union SDL_Event;

class AudioEngine {
public:
    static constexpr int kRate = 44100;
    static constexpr int kChannels = 2;
    static constexpr int kBufferFrames = 1024;
    // The stop message: param1 = id of the file that stopped, param2 = 1 when a queued file
    // took over without a gap (the device goes on playing), else 0.
    static constexpr unsigned MsgStop = 0x10000;
    // Largest sound file accepted (announcement clips are small).
    static constexpr int64_t kMaxFileBytes = 64 * 1024 * 1024;

    using Callback = int (*)(AudioEngine* engine, void* user, unsigned msg, uint64_t param1, uint64_t param2);

    // A decoded sound file in the device format (interleaved stereo frames).
    struct Clip {
        std::string path;
        std::vector<int16_t> samples;
        size_t frames() const { return samples.size() / kChannels; }
        int64_t DurationNs() const { return static_cast<int64_t>(frames()) * 1000000000LL / kRate; }
    };
    using ClipPtr = std::shared_ptr<const Clip>;

    enum class ItemState { Opened, Queued, Playing, Ended, Dropped };

    // One play of a clip: opened, queued, playing, ended (played to its end or stopped after
    // it started) or dropped (replaced before it started).
    class Item {
    public:
        uint64_t id() const { return id_; }
        const Clip& clip() const { return *clip_; }
        ItemState state() const { return state_.load(); }
        bool Started() const
        {
            ItemState s = state_.load();
            return s == ItemState::Playing || s == ItemState::Ended;
        }
        // When it became the playing file (monotonic ns); set again when it restarts.
        int64_t StartedAtNs() const { return startedAt_.load(); }

    private:
        friend class AudioEngine;
        ClipPtr clip_;
        uint64_t id_ = 0;
        size_t pos_ = 0;                 // frames fed so far (feedMutex_)
        bool firstFed_ = false;          // feedMutex_
        std::atomic<ItemState> state_{ItemState::Opened};
        std::atomic<int64_t> startedAt_{0};
    };
    using ItemPtr = std::shared_ptr<Item>;

    AudioEngine();
    ~AudioEngine();
    AudioEngine(const AudioEngine&) = delete;
    AudioEngine& operator=(const AudioEngine&) = delete;

    void SetCallbackFunc(Callback cb, void* user);

    // Opens the output device (paused) when it is not open yet; false when there is none.
    bool Prepare();

    // Decodes a whole file (format detected from the content) into the device format;
    // nullptr with `error` set when the file cannot be read or decoded. Opens the device
    // when needed (the conversion targets its format). Any thread.
    ClipPtr Decode(const std::string& path, std::string& error);

    // The open file. OpenFile/OpenClip replace the open file: what was playing or queued
    // stops (its stop message is raised on the calling thread).
    bool OpenFile(const std::string& path);
    bool OpenClip(const ClipPtr& clip);
    ItemPtr OpenedItem() const;
    // Starts the open file and resumes the device.
    bool Play();
    // Queues `clip` to start right after the playing file `current` ends. nullptr when
    // `current` is not the playing file any more or a file is queued already.
    ItemPtr QueueNext(uint64_t current, const ClipPtr& clip);
    // Ends the playing file now (its stop message is raised on the calling thread); a queued
    // file takes over at once. True also when nothing was playing.
    bool Stop();
    // Ends the given file (playing, queued or open) when it has not ended yet.
    void StopItem(uint64_t id);

    // Volume in percent, applied to the samples: values are clamped to 0..100.
    bool SetVolume(int left, int right);
    void GetVolume(int& left, int& right) const;

    // Output devices as SDL lists them (the sound server's friendly names); false when the
    // audio system cannot be reached.
    bool ListOutputDevices(std::vector<std::string>& names);
    // Plays through the device of that name from now on (the playing file goes on there);
    // an empty name is the default device. On failure the previous device and the previous
    // choice stay.
    bool SetOutputDevice(const std::string& name);
    // The device chosen by SetOutputDevice ("" = the default device). Any thread.
    std::string ChosenDeviceName() const;
    // The device the files go to: the one open now, or while the idle device is closed the
    // one last open; the default device ("") while it stands in for the chosen one, and ""
    // too before any device was opened or when none could be. Any thread.
    std::string DeviceInUseName() const;

    // Text of the last failure of OpenFile, OpenClip, Play, SetOutputDevice, Prepare and
    // ListOutputDevices.
    std::string GetError() const;

    // Waits for the last samples to be heard, closes the device and releases SDL.
    // Idempotent; the engine opens everything again when used afterwards.
    void Close();

    // Observability for tests and benchmarks.
    uint64_t CallbackCount() const { return callbacks_.load(); }
    uint64_t ClipsStarted() const { return clipsStarted_.load(); }
    int64_t LastFirstSampleNs() const { return lastFirstSampleNs_.load(); }
    bool DevicePaused() const;
    bool DeviceOpen() const;
    unsigned DeviceId() const { return devId_.load(); }
    std::string DeviceName() const;  // DeviceInUseName()
    uint64_t DeviceReopenCount() const { return reopens_.load(); }

    static int64_t NowNs();
    // Frees what SDL keeps for the calling thread (its error text); threads that called the
    // engine run this as they end.
    static void ReleaseThreadState();

private:
    struct Ended {
        uint64_t id;
        bool continued;
    };

    static void FeedThunk(void* udata, uint8_t* stream, int len);
    static int EventFilterThunk(void* udata, SDL_Event* event);
    void Feed(uint8_t* stream, int len);
    void Report(const Ended* ended, size_t count);

    // mutex_ held:
    bool EnsureDeviceLocked(std::string& error);
    bool OpenDeviceLocked(const std::string& name, std::string& error);
    void CloseDeviceLocked();
    void DrainTailLocked();
    void ResumeLocked();
    void RecoverLostDeviceLocked();
    void ReturnToChosenLocked();
    // Whether SDL lists the chosen device: under its name, or only under the name SDL gives
    // a device that came back before SDL dropped it from its list ("<name> (2)"), which a
    // fresh start of the audio system puts right.
    enum class Listing { NotListed, Listed, ListedAsDuplicate };
    Listing ChosenListingLocked();
    bool InitSdlLocked(std::string& error);
    void QuitSdlLocked();
    void SetErrorLocked(const std::string& text);

    void Housekeep();
    void ScheduleIdleCloseHk();  // hkMutex_ held
    void WakeHousekeeper();
    void CollectGarbage();  // feedMutex_ not held
    ItemPtr MakeItem(const ClipPtr& clip, ItemState state);

    // Engine state: SDL, SDL2_mixer, the device.
    mutable std::mutex mutex_;
    bool sdlInited_ = false;
    bool ownsMixer_ = false;
    bool deviceOpen_ = false;
    bool paused_ = true;
    bool lastOpenFailed_ = false;
    bool closeWhenIdle_ = true;
    bool idleClosed_ = false;        // closed by the housekeeper, to be opened on demand
    std::string idleClosedName_;
    std::string chosenName_;  // the operator's choice; "" = default
    std::string deviceName_;  // the device in use (open, or last open); "" = default
    std::string error_;
    std::atomic<unsigned> devId_{0};
    std::atomic<uint64_t> reopens_{0};

    // Feed state.
    mutable std::mutex feedMutex_;
    Item* cur_ = nullptr;
    Item* next_ = nullptr;
    ItemPtr opened_;
    std::vector<ItemPtr> items_;  // every item not yet collected
    uint64_t nextId_ = 1;
    std::atomic<int> volLeft_{100};
    std::atomic<int> volRight_{100};
    std::atomic<int64_t> lastActiveNs_{0};
    std::atomic<int64_t> resumedAtNs_{0};

    Callback cb_ = nullptr;
    void* cbUser_ = nullptr;

    // Housekeeping thread.
    std::mutex hkMutex_;
    std::condition_variable hkCv_;
    std::thread hk_;
    bool hkQuit_ = false;
    bool hkActive_ = false;
    int64_t closeAtNs_ = 0;  // when a paused device is closed; 0: not planned
    std::atomic<bool> lost_{false};

    // Observability.
    std::atomic<uint64_t> callbacks_{0};
    std::atomic<uint64_t> clipsStarted_{0};
    std::atomic<int64_t> lastFirstSampleNs_{0};
};
