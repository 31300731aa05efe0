#pragma once
// The audio engine under the voice player: one "open file" in the manner of a classic player
// library (open, play, stop, volume, output device, device list, a stop callback) over one output device (AudioDevice: opened through SDL2_mixer as 44.1 kHz,
// signed 16-bit, stereo with a buffer of 1024 frames).
//
// Clips are decoded completely when they are opened (ClipDecoder) and are fed to the device
// by the engine's own feeder, the device's source. A clip queued behind the playing one with
// QueueNext starts on the sample after the playing one ends, so the clips of an announcement
// follow each other without inserted silence.
//
// Threads and locks:
// - the feeder runs on SDL's audio thread; it takes only feedMutex_ (never held around an
//   SDL or SDL2_mixer call) and raises the stop callback after releasing it;
// - every SDL / SDL2_mixer call goes through the device, under the device's lock, which
//   comes before feedMutex_: the device asks the feed whether a file plays, and a file
//   starts (Play) under the device's lock;
// - the device's housekeeping thread pauses, closes and reopens the device (see
//   AudioDevice.h); a file cut by a lost device plays again from its beginning;
// - the stop callback is raised with no lock of the engine held: on the audio thread when a
//   file plays to its end, else on the thread that stopped, replaced or closed it.
// Lifetimes: an item lives while the engine or a caller holds it; the engine lets go of it
// once it has ended or been dropped and is neither playing, queued nor open, and its clip is
// freed there, outside the feed lock and never on the audio thread. SDL and SDL2_mixer are
// single instances per process: one engine at a time owns the device; the constructor
// touches neither of them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "playback/AudioDevice.h"
#include "playback/ClipDecoder.h"
#include "shell/ErrorCode.h"

// The audio engine's error values (ErrorCode::code); the message says what failed in words.
namespace AudioError {
constexpr int64_t kNoDevice = 1;     // no output device could be opened (no audio system, none listed,
                                     // the device refused): nothing can be heard, whatever the file
constexpr int64_t kBadFile = 2;      // the file cannot be read or decoded
constexpr int64_t kNothingOpen = 3;  // Play: no file open, or the open file has ended
constexpr int64_t kNotListed = 4;    // VoicePlayer::Open: no output device of that name is listed
}  // namespace AudioError

class AudioEngine : private AudioDevice::Source {
public:
    static constexpr int kRate = AudioDevice::kRate;
    static constexpr int kChannels = AudioDevice::kChannels;
    static constexpr int kBufferFrames = AudioDevice::kBufferFrames;
    // The stop message: param1 = id of the file that stopped, param2 = 1 when a queued file
    // took over without a gap (the device goes on playing), else 0.
    static constexpr unsigned MsgStop = 0x10000;
    // Largest sound file accepted (announcement clips are small).
    static constexpr int64_t kMaxFileBytes = ClipDecoder::kMaxFileBytes;

    using Callback = int (*)(AudioEngine* engine, void* user, unsigned msg, uint64_t param1, uint64_t param2);

    // A decoded sound file in the device format (interleaved stereo frames).
    using Clip = ClipDecoder::Clip;
    using ClipPtr = ClipDecoder::ClipPtr;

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
        // Whether its last sample went to the device (it was not cut short).
        bool PlayedToItsEnd() const { return complete_.load(); }

    private:
        friend class AudioEngine;
        ClipPtr clip_;
        uint64_t id_ = 0;
        size_t pos_ = 0;                 // frames fed so far (feedMutex_)
        bool firstFed_ = false;          // feedMutex_
        std::atomic<ItemState> state_{ItemState::Opened};
        std::atomic<int64_t> startedAt_{0};
        std::atomic<bool> complete_{false};
    };
    using ItemPtr = std::shared_ptr<Item>;

    AudioEngine();
    ~AudioEngine();
    AudioEngine(const AudioEngine&) = delete;
    AudioEngine& operator=(const AudioEngine&) = delete;

    void SetCallbackFunc(Callback cb, void* user);

    // Opens the output device (paused) when it is not open yet; kNoDevice when there is none.
    ErrorCode Prepare();

    // Decodes a whole file (format detected from the content) into the device format;
    // nullptr with `error` set when the file cannot be read or decoded. Opens the device
    // when needed (the conversion targets its format). Any thread.
    ClipPtr Decode(const std::string& path, std::string& error, bool* noDevice = nullptr)
    {
        return decoder_.Decode(path, error, noDevice);
    }

    // The open file. OpenFile/OpenClip replace the open file: what was playing or queued
    // stops (its stop message is raised on the calling thread). OpenFile fails with kBadFile,
    // or kNoDevice when no device could be opened for the conversion; OpenClip with kBadFile
    // for no clip.
    ErrorCode OpenFile(const std::string& path);
    ErrorCode OpenClip(const ClipPtr& clip);
    ItemPtr OpenedItem() const;
    // Starts the open file and resumes the device: kNoDevice when no device could be opened,
    // kNothingOpen when there is no file to start.
    ErrorCode Play();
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
    // The volume a value plays at: 0..100.
    static int ClampVolume(int volume) { return volume < 0 ? 0 : (volume > 100 ? 100 : volume); }
    void GetVolume(int& left, int& right) const;

    // Output devices as SDL lists them (the sound server's friendly names); kNoDevice when
    // the list is empty, with the reason (the audio system cannot be reached, or lists none).
    ErrorCode ListOutputDevices(std::vector<std::string>& names);
    // Plays through the device of that name from now on (the playing file goes on there);
    // an empty name is the default device. On failure (kNoDevice) the previous device and
    // the previous choice stay.
    ErrorCode SetOutputDevice(const std::string& name);
    // Keeps a device that is not present as the choice (see AudioDevice::KeepChosen).
    void KeepOutputDevice(const std::string& name, bool told) { device_.KeepChosen(name, told); }
    // The device chosen by SetOutputDevice or KeepOutputDevice ("" = the default device). Any
    // thread.
    std::string ChosenDeviceName() const { return device_.ChosenDeviceName(); }
    // The device the files go to (see AudioDevice::DeviceInUseName). Any thread.
    std::string DeviceInUseName() const { return device_.DeviceInUseName(); }
    // The same with whether it is open now (see AudioDevice::InUse). Any thread.
    AudioDevice::Usage DeviceUsage() const { return device_.InUse(); }
    // See AudioDevice::SetOpenFailedWatch and SetOpenRetryPeriod.
    void SetOpenFailedWatch(std::function<void()> watch) { device_.SetOpenFailedWatch(std::move(watch)); }
    void SetOpenRetryPeriod(std::chrono::milliseconds period) { device_.SetOpenRetryPeriod(period); }

    // Waits for the last samples to be heard, closes the device and releases SDL; what was
    // still open ends (its stop message is raised on the calling thread). Idempotent; the
    // engine opens everything again when used afterwards.
    void Close();

    // Observability for tests and benchmarks.
    uint64_t CallbackCount() const { return callbacks_.load(); }
    uint64_t ClipsStarted() const { return clipsStarted_.load(); }
    int64_t LastFirstSampleNs() const { return lastFirstSampleNs_.load(); }
    bool DevicePaused() const { return device_.Paused(); }
    bool DeviceOpen() const { return device_.IsOpen(); }
    unsigned DeviceId() const { return device_.Id(); }
    std::string DeviceName() const { return device_.DeviceInUseName(); }
    uint64_t DeviceReopenCount() const { return device_.ReopenCount(); }

    static int64_t NowNs() { return AudioDevice::NowNs(); }
    // Frees what SDL keeps for the calling thread (its error text); threads that called the
    // engine run this as they end.
    static void ReleaseThreadState() { AudioDevice::ReleaseThreadState(); }

private:
    struct Ended {
        uint64_t id;
        bool continued;
    };

    // AudioDevice::Source: the feed.
    void Fill(uint8_t* stream, int len) override;
    bool Playing() const override;
    void Restart() override;
    int64_t LastFedNs() const override { return lastActiveNs_.load(); }

    void Report(const Ended* ended, size_t count);
    // Ends everything the feed holds: the playing file (ended), the queued one and an open
    // one not started yet (dropped); their stop messages are written to `ended`, the count
    // returned. feedMutex_ held; the caller reports them once it is released.
    size_t EndHeldLocked(Ended (&ended)[3]);
    void CollectGarbage();  // feedMutex_ not held
    ItemPtr MakeItem(const ClipPtr& clip, ItemState state);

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

    Callback cb_ = nullptr;
    void* cbUser_ = nullptr;

    // Observability.
    std::atomic<uint64_t> callbacks_{0};
    std::atomic<uint64_t> clipsStarted_{0};
    std::atomic<int64_t> lastFirstSampleNs_{0};

    // The device and its decoder last: gone first, while the feed the device plays from
    // still exists.
    AudioDevice device_{*this};
    ClipDecoder decoder_{device_};
};
