#pragma once
// SDL's audio subsystem and SDL2_mixer under one output device (AudioDevice): started on first
// use, stopped again (to start afresh, or at the end), SDL2_mixer taken by one device of the
// process at a time (both are single instances per process), and SDL's news that an output
// device was removed passed on to the device.
//
// Threads and locks: none of its own. Every call is made with the owning device's lock held;
// the removal is told on the thread where SDL noticed it (its event filter), and the
// callback must only signal. Lifetime: a member of the device, stopped by the device's Close.

#include <string>

union SDL_Event;

class AudioSystem {
public:
    // Told of an output device that was removed: `deviceId` is SDL's id of it (0 for one that
    // was not open).
    using RemovedFn = void (*)(void* user, unsigned deviceId);

    AudioSystem(RemovedFn removed, void* user) : removed_(removed), user_(user) {}
    AudioSystem(const AudioSystem&) = delete;
    AudioSystem& operator=(const AudioSystem&) = delete;

    // Starts SDL's audio subsystem when it is not running; false with `error` set ("no audio
    // system: ...") when it cannot start.
    bool Start(std::string& error);
    // Takes SDL2_mixer for this device when it does not hold it yet; false with `error` set
    // when another device of the process holds it.
    bool TakeMixer(std::string& error);
    // Lets SDL2_mixer go and stops the subsystem (and SDL, when nothing else uses it). The
    // device is closed by then.
    void Stop();

    bool Running() const { return running_; }
    // The audio driver SDL started last (pulseaudio, alsa, dummy, ...; empty until one started).
    const std::string& Driver() const { return driver_; }

private:
    static int EventFilterThunk(void* udata, SDL_Event* event);

    RemovedFn removed_;
    void* user_;
    bool running_ = false;
    bool ownsMixer_ = false;
    std::string driver_;
};
