#pragma once
// The output device under the audio engine: SDL's audio subsystem and SDL2_mixer set up and
// released (AudioSystem), one output device opened through SDL2_mixer as 44.1 kHz, signed
// 16-bit, stereo with a buffer of 1024 frames, paused while idle, closed after a while and
// opened again on demand, and reopened when it disappears. What it plays comes from its source (the engine's
// feed), hooked in as SDL2_mixer's music function.
//
// Threads and locks:
// - mutex_ is held around every SDL / SDL2_mixer call made for the engine; a caller that
//   needs the open device for a call of its own (decoding converts to the device format,
//   starting a file resumes the device) runs it through Use or Start, under mutex_;
// - the source's Fill runs on SDL's audio thread with SDL's device lock held; the device
//   asks the source (Playing, Restart, LastFedNs) with mutex_ held, so the source's own lock
//   comes after mutex_ and is never held around an SDL or SDL2_mixer call;
// - a housekeeping thread of the device pauses it once nothing has played for a moment (no
//   callbacks while idle), closes it after a few seconds more (a paused SDL device still
//   wakes its thread for every buffer; the next use opens it again), and reopens a device
//   when the open one disappears (SDL would otherwise go on playing into nothing). hkMutex_
//   guards its schedule: taken after mutex_, never held while mutex_ is taken or while a
//   device is closed (closing joins SDL's audio thread); SDL's event filter, which tells of a
//   removed device, takes only hkMutex_.
// The operator's choice of device is kept apart from the device in use: every open and every
// reopen tries the chosen device first, and the default device stands in for that open only
// (logged each time), so the chosen device is used again from the first open after it is
// back; a stand-in that is open and idle gives way to it before the next file.
// While no device at all opens (the latest open failed), the housekeeper tries the chosen one
// again every kOpenRetryPeriod (the default device standing in, as for any open): opened
// paused and closed at once, so nothing is heard, and never while a file plays. The first
// success clears the failure, as an announcement's open would.
// Lifetimes: SDL and SDL2_mixer are single instances per process: one device at a time owns
// them; the constructor touches neither of them. The source outlives the device; Close (run
// by the destructor too) joins the housekeeper, unhooks the source and releases SDL, and the
// device opens everything again when used afterwards.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "playback/AudioSystem.h"

class AudioDevice {
public:
    static constexpr int kRate = 44100;
    static constexpr int kChannels = 2;
    static constexpr int kBufferFrames = 1024;

    // What the device plays.
    class Source {
    public:
        // SDL's audio thread, with SDL's device lock held; `stream` holds silence already.
        virtual void Fill(uint8_t* stream, int len) = 0;
        // Whether a file is playing (mutex_ held).
        virtual bool Playing() const = 0;
        // The playing file starts again from its beginning: the device it played on was lost
        // (mutex_ held, the device closed).
        virtual void Restart() = 0;
        // When samples were last handed to the device (monotonic ns).
        virtual int64_t LastFedNs() const = 0;

    protected:
        ~Source() = default;
    };

    // A call made with the device open and mutex_ held; false with `error` set on failure.
    using Step = std::function<bool(std::string& error)>;

    // How often a failed open is tried again while no device opens.
    static constexpr std::chrono::milliseconds kOpenRetryPeriod{60000};

    explicit AudioDevice(Source& source);
    ~AudioDevice();
    AudioDevice(const AudioDevice&) = delete;
    AudioDevice& operator=(const AudioDevice&) = delete;

    // Opens the output device (paused) when it is not open yet; false with `error` set when
    // there is none.
    bool Prepare(std::string& error);
    // Opens the device when needed and runs `step` under mutex_: the device stays open and no
    // other SDL call runs meanwhile. False with `error` set when there is no device or the
    // step failed.
    bool Use(const Step& step, std::string& error);
    // As Use, and resumes the device when the step succeeded.
    bool Start(const Step& step, std::string& error);

    // Output devices as SDL lists them (the sound server's friendly names); false with
    // `error` set when the audio system cannot be reached, `error` set also when it lists none.
    bool ListOutputDevices(std::vector<std::string>& names, std::string& error);
    // Plays through the device of that name from now on (the playing file goes on there);
    // an empty name is the default device. On failure, with `error` set, the previous device
    // and the previous choice stay.
    bool SetOutputDevice(const std::string& name, std::string& error);
    // Makes `name` the choice without opening it: the operator's saved device that is not
    // present now (a USB loudspeaker switched off). The default device stands in for it, as
    // for a chosen device that went, and the first open after the audio system lists it
    // again uses it. With `told`, the operator has heard of it already: the stand-in goes to
    // the file log only, and its return is told once.
    void KeepChosen(const std::string& name, bool told);
    // The device chosen by SetOutputDevice or KeepChosen ("" = the default device). Any thread.
    std::string ChosenDeviceName() const;
    // The device the files go to: the one open now, or while the idle device is closed the
    // one last open; the default device ("") while it stands in for the chosen one, and ""
    // too before any device was opened or when none could be. Any thread.
    std::string DeviceInUseName() const;
    // The device in use as one reading, for a status: its name as DeviceInUseName gives it,
    // whether a device has been opened since the start (until then the name means none),
    // whether it is open now (false while the idle device is closed: the next file opens it
    // again), whether the latest open failed (no device at all) and why, the audio driver SDL
    // started last (pulseaudio, alsa, dummy, ...; empty until one started); and the device
    // chosen, with whether the audio system lists it (as last seen while the audio system
    // is not set up: after a failed open, or before the first use). Any thread.
    struct Usage {
        std::string name;
        bool opened = false;
        bool open = false;
        bool openFailed = false;
        std::string openError{};
        std::string chosen{};
        bool chosenPresent = true;
        std::string driver;
    };
    Usage InUse() const;

    // Told, with mutex_ held, whenever the latest open starts or stops being a failure (no
    // device at all, or one again): it must only post or signal, never call the device. An
    // empty function: nobody is told. Any thread.
    void SetOpenFailedWatch(std::function<void()> watch);
    // How often a failed open is tried again (tests shorten it). Any thread.
    void SetOpenRetryPeriod(std::chrono::milliseconds period);

    // Waits for the last samples to be heard, closes the device and releases SDL.
    // Idempotent.
    void Close();

    // Observability for tests and benchmarks.
    bool Paused() const;
    bool IsOpen() const;
    unsigned Id() const { return devId_.load(); }
    uint64_t ReopenCount() const { return reopens_.load(); }

    static int64_t NowNs();
    // Frees what SDL keeps for the calling thread (its error text).
    static void ReleaseThreadState();
    // A device's name as the operator reads it: "(default)" for the default device ("").
    static std::string Label(const std::string& name) { return name.empty() ? std::string("(default)") : name; }

private:
    static void FillThunk(void* udata, uint8_t* stream, int len);
    // AudioSystem's news of a removed output device (SDL's event filter): only signals.
    static void DeviceRemoved(void* user, unsigned deviceId);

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
    Listing ChosenListingLocked() const;
    // Closes the device and stops SDL (to start afresh, or at the end).
    void QuitSdlLocked();

    // The default device plays instead of the chosen one, which could not be opened (`error`).
    void ReportStandIn(const std::string& error);
    // The latest open failed (`failed`) or did not, where that changes: the watch is told.
    void SetOpenFailedLocked(bool failed, const std::string& error);
    // The retry of a failed open: opens as a file would, then closes again.
    void RetryOpenLocked();
    void Housekeep();
    void StartHousekeeperHk();   // hkMutex_ held
    void ScheduleIdleCloseHk();  // hkMutex_ held
    void ScheduleRetryHk();      // hkMutex_ held
    void WakeHousekeeper();

    Source& source_;

    // SDL, SDL2_mixer, the device.
    mutable std::mutex mutex_;
    AudioSystem system_{&AudioDevice::DeviceRemoved, this};
    bool deviceOpen_ = false;
    bool paused_ = true;
    bool lastOpenFailed_ = false;
    std::string lastOpenError_;
    std::function<void()> openFailedWatch_;
    mutable bool chosenListed_ = true;  // the chosen device as last seen listed (ChosenListingLocked)
    // The operator was told that the default device stands in for the chosen one: the
    // repetitions go to the file log only, and the chosen one's return is told once.
    bool standingIn_ = false;
    bool everOpened_ = false;        // a device has been opened since construction
    bool closeWhenIdle_ = true;
    bool idleClosed_ = false;        // closed by the housekeeper, to be opened on demand
    std::string idleClosedName_;
    std::string chosenName_;  // the operator's choice; "" = default
    std::string deviceName_;  // the device in use (open, or last open); "" = default
    std::atomic<unsigned> devId_{0};
    std::atomic<uint64_t> reopens_{0};
    std::atomic<int64_t> resumedAtNs_{0};

    // Housekeeping thread.
    std::mutex hkMutex_;
    std::condition_variable hkCv_;
    std::thread hk_;
    bool hkQuit_ = false;
    bool hkActive_ = false;
    int64_t closeAtNs_ = 0;  // when a paused device is closed; 0: not planned
    int64_t retryAtNs_ = 0;  // when a failed open is tried again; 0: not planned
    bool rescheduled_ = false;  // the schedule changed: the housekeeper looks again
    std::atomic<int64_t> retryPeriodNs_{
        std::chrono::duration_cast<std::chrono::nanoseconds>(kOpenRetryPeriod).count()};
    std::atomic<bool> lost_{false};
};
