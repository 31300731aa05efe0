// The output device's upkeep (see AudioDevice.h): the housekeeping thread that pauses an idle
// device and closes it later, the reopening of a device that disappeared, and the return to
// the chosen device from the default one standing in for it.

#include <algorithm>
#include <chrono>

#include <SDL2/SDL.h>

#include "playback/AudioDevice.h"
#include "shell/log/DebugTrace.h"
#include "shell/log/Log.h"

namespace {

// How often the housekeeper looks at a running device.
constexpr auto kHousekeepPeriod = std::chrono::milliseconds(50);

}  // namespace

// ---------------------------------------------------------------- the chosen device

AudioDevice::Listing AudioDevice::ChosenListingLocked()
{
    if (chosenName_.empty() || !sdlInited_)
        return Listing::NotListed;
    // SDL keeps a device that went in its list until the list is next read, and lists one
    // that comes back before that as "<name> (2)" (the next free number) for as long as the
    // audio system runs.
    const std::string prefix = chosenName_ + " (";
    bool duplicate = false;
    const int n = SDL_GetNumAudioDevices(0);
    for (int i = 0; i < n; ++i) {
        const char* listed = SDL_GetAudioDeviceName(i, 0);
        if (listed == nullptr)
            continue;
        const std::string name = listed;
        if (name == chosenName_)
            return Listing::Listed;
        if (name.size() > prefix.size() + 1 && name.compare(0, prefix.size(), prefix) == 0 && name.back() == ')' &&
            name.find_first_not_of("0123456789", prefix.size()) == name.size() - 1)
            duplicate = true;
    }
    return duplicate ? Listing::ListedAsDuplicate : Listing::NotListed;
}

void AudioDevice::ReturnToChosenLocked()
{
    if (chosenName_.empty() || deviceName_ == chosenName_)
        return;
    if (source_.Playing())
        return;  // not in the middle of a file: the next one goes there
    // Only when the audio system lists the chosen device again: no closing and reopening of
    // the stand-in for every file while it is still gone.
    const Listing listing = ChosenListingLocked();
    if (listing == Listing::NotListed)
        return;
    const std::string standIn = deviceName_;
    DrainTailLocked();
    CloseDeviceLocked();
    if (listing == Listing::ListedAsDuplicate)
        QuitSdlLocked();  // started afresh, the audio system lists it under its name again
    std::string error;
    if (OpenDeviceLocked(chosenName_, error))
        return;
    std::string again;
    if (OpenDeviceLocked(standIn, again))
        ReportStandIn(error);
    // Otherwise the device stays closed and the caller opens what it can.
}

void AudioDevice::ReportStandIn(const std::string& error)
{
    DebugTrace("[AudioEngine::OpenDevice] %s; using the default device", error.c_str());
    // Every announcement that goes to the stand-in is in the file log; the operator hears of
    // it once, until the chosen device is back.
    if (standingIn_) {
        LOG_ERROR_FILE("AudioEngine::OpenDevice", "[AudioEngine::OpenDevice] {}; using the default device", error);
        return;
    }
    standingIn_ = true;
    LOG_ERROR("AudioEngine::OpenDevice", "[AudioEngine::OpenDevice] {}; using the default device", error);
}

void AudioDevice::RecoverLostDeviceLocked()
{
    const std::string lostName = deviceName_;
    lost_.store(false);
    CloseDeviceLocked();
    reopens_.fetch_add(1);
    // The file that was cut plays again from its beginning on the new device.
    source_.Restart();
    // The chosen device first (it may be the one that is back, or the one that went only for
    // a moment); the default device stands in until the chosen one can be opened again.
    std::string error;
    if (!chosenName_.empty() && OpenDeviceLocked(chosenName_, error)) {
        LOG_ERROR("AudioEngine::RecoverLostDevice",
                  "[AudioEngine::RecoverLostDevice] output device {} lost, reopened the chosen device {}",
                  DeviceLabel(lostName), chosenName_);
        DebugTrace("[AudioEngine::RecoverLostDevice] output device %s lost, reopened the chosen device %s",
                   DeviceLabel(lostName).c_str(), chosenName_.c_str());
    } else if (OpenDeviceLocked("", error)) {
        LOG_ERROR("AudioEngine::RecoverLostDevice",
                  "[AudioEngine::RecoverLostDevice] output device {} lost, reopened the default device",
                  DeviceLabel(lostName));
        standingIn_ = !chosenName_.empty();
        DebugTrace("[AudioEngine::RecoverLostDevice] output device %s lost, reopened the default device",
                   DeviceLabel(lostName).c_str());
    } else {
        LOG_ERROR("AudioEngine::RecoverLostDevice",
                  "[AudioEngine::RecoverLostDevice] output device {} lost, no device to reopen: {}",
                  DeviceLabel(lostName), error);
        DebugTrace("[AudioEngine::RecoverLostDevice] output device %s lost, no device to reopen: %s",
                   DeviceLabel(lostName).c_str(), error.c_str());
        deviceName_.clear();
    }
}

// ---------------------------------------------------------------- housekeeping

void AudioDevice::WakeHousekeeper()
{
    std::lock_guard<std::mutex> hk(hkMutex_);
    hkCv_.notify_one();
}

void AudioDevice::ScheduleIdleCloseHk()
{
    closeAtNs_ = closeWhenIdle_ ? NowNs() + kIdleCloseNs : 0;
    hkCv_.notify_one();
}

void AudioDevice::Housekeep()
{
    std::unique_lock<std::mutex> hk(hkMutex_);
    const auto woken = [this] { return hkQuit_ || hkActive_ || lost_.load(); };
    while (!hkQuit_) {
        if (hkActive_)
            hkCv_.wait_for(hk, kHousekeepPeriod);
        else if (closeAtNs_ != 0)
            hkCv_.wait_for(hk, std::chrono::nanoseconds(std::max<int64_t>(closeAtNs_ - NowNs(), 0)), woken);
        else
            hkCv_.wait(hk, woken);
        if (hkQuit_)
            break;
        hk.unlock();
        {
            std::lock_guard<std::mutex> lk(mutex_);
            if (deviceOpen_ &&
                (lost_.load() || SDL_GetAudioDeviceStatus(devId_.load()) == SDL_AUDIO_STOPPED))
                RecoverLostDeviceLocked();
            bool stillActive = false;
            bool pausedNow = false;
            const bool idle = !source_.Playing();
            if (deviceOpen_ && !paused_) {
                const int64_t now = NowNs();
                if (idle && now - source_.LastFedNs() >= kIdlePauseNs && now - resumedAtNs_.load() >= kIdlePauseNs) {
                    SDL_PauseAudioDevice(devId_.load(), 1);
                    paused_ = true;
                    pausedNow = true;
                } else {
                    stillActive = true;
                }
            }
            bool closeNow = false;
            {
                std::lock_guard<std::mutex> h(hkMutex_);
                hkActive_ = stillActive;
                if (pausedNow) {
                    ScheduleIdleCloseHk();
                } else if (closeAtNs_ != 0 && NowNs() >= closeAtNs_) {
                    closeNow = deviceOpen_ && paused_ && idle;
                    closeAtNs_ = 0;
                    if (!closeNow && deviceOpen_ && paused_)
                        ScheduleIdleCloseHk();  // still in use: look again later
                }
            }
            // Not under hkMutex_: closing joins SDL's audio thread, which may be waking us.
            if (closeNow) {
                idleClosedName_ = deviceName_;
                CloseDeviceLocked();
                idleClosed_ = true;
            }
        }
        hk.lock();
    }
    hk.unlock();
    ReleaseThreadState();
}

int AudioDevice::EventFilterThunk(void* udata, SDL_Event* event)
{
    auto* self = static_cast<AudioDevice*>(udata);
    if (event->type == SDL_AUDIODEVICEREMOVED) {
        if (!event->adevice.iscapture) {
            // `which` is 0 for a device that is not open, as devId_ is while none is open.
            const unsigned which = event->adevice.which;
            if (which != 0 && which == self->devId_.load()) {
                self->lost_.store(true);
                self->WakeHousekeeper();
            }
        }
        return 0;  // nobody reads SDL's event queue: do not let it fill up
    }
    if (event->type == SDL_AUDIODEVICEADDED)
        return 0;
    return 1;
}
