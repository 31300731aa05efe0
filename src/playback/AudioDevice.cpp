#include "playback/AudioDevice.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>

#include <SDL2/SDL.h>
#include <SDL2/SDL_mixer.h>

#include "shell/log/DebugTrace.h"
#include "shell/log/Log.h"
#include "shell/threads/TickCount.h"

namespace {

constexpr int64_t kMs = 1000000;
// One buffer period of the device.
constexpr int64_t kPeriodNs = static_cast<int64_t>(AudioDevice::kBufferFrames) * 1000000000LL / AudioDevice::kRate;
// The last samples handed to the device are heard up to about two buffers later.
constexpr int64_t kTailNs = 2 * kPeriodNs + 50 * kMs;
// The device is paused once nothing has been fed for this long.
constexpr int64_t kIdlePauseNs = kTailNs;
// A paused device still runs SDL's audio thread (it plays silence); it is closed once it
// has been paused for this long, and opened again by the next file.
constexpr int64_t kIdleCloseNs = 5000 * kMs;
// How often the housekeeper looks at a running device.
constexpr auto kHousekeepPeriod = std::chrono::milliseconds(50);

std::string DeviceLabel(const std::string& name) { return AudioDevice::Label(name); }

// The journal's fields of a loudspeaker's transition: `state` is "back", "lost", "stand-in"
// (the default device plays for the chosen one) or "unavailable" (no device opens).
LogFields LoudspeakerFields(const std::string& name, const char* state)
{
    return LogFields{{"VZ_EVENT", "loudspeaker"}, {"VZ_DEVICE", DeviceLabel(name)}, {"VZ_STATE", state}};
}

}  // namespace

int64_t AudioDevice::NowNs() { return MonotonicNs(); }

void AudioDevice::ReleaseThreadState() { SDL_TLSCleanup(); }

AudioDevice::AudioDevice(Source& source) : source_(source) {}

AudioDevice::~AudioDevice() { Close(); }

// ---------------------------------------------------------------- SDL and the device

void AudioDevice::QuitSdlLocked()
{
    CloseDeviceLocked();
    system_.Stop();
}

bool AudioDevice::OpenDeviceLocked(const std::string& name, std::string& error)
{
    if (!system_.Start(error) || !system_.TakeMixer(error))
        return false;
    // No changes allowed: SDL converts to whatever the hardware takes.
    if (Mix_OpenAudioDevice(kRate, AUDIO_S16SYS, kChannels, kBufferFrames,
                            name.empty() ? nullptr : name.c_str(), 0) != 0) {
        error = std::string("cannot open output device ") + DeviceLabel(name) + ": " + SDL_GetError();
        return false;
    }
    Mix_AllocateChannels(0);
    Mix_HookMusic(&AudioDevice::FillThunk, this);
    // SDL2_mixer does not tell its device id; it is the one open output device of the process.
    unsigned id = 0;
    for (unsigned i = 2; i < 64 && id == 0; ++i)
        if (SDL_GetAudioDeviceStatus(i) != SDL_AUDIO_STOPPED)
            id = i;
    devId_.store(id);
    lost_.store(false);
    deviceOpen_ = true;
    everOpened_ = true;
    deviceName_ = name;
    if (lastOpenFailed_) {
        const LogFields fields = LoudspeakerFields(name, "back");
        LOG_NOTICE("AudioEngine::OpenDevice", "[AudioEngine::OpenDevice] audio output back: {}", DeviceLabel(name));
    }
    SetOpenFailedLocked(false, "");
    if (name == chosenName_)
        chosenListed_ = true;
    if (standingIn_ && !name.empty() && name == chosenName_) {
        const LogFields fields = LoudspeakerFields(name, "back");
        LOG_NOTICE("AudioEngine::OpenDevice", "[AudioEngine::OpenDevice] the chosen output device {} is back",
                   DeviceLabel(name));
        standingIn_ = false;
    }
    // Paused until something plays.
    SDL_PauseAudioDevice(id, 1);
    paused_ = true;
    const bool busy = source_.Playing();
    // Opening the same device again after an idle close is routine: not worth a line.
    if (!idleClosed_ || name != idleClosedName_) {
        LOG_INFO("AudioEngine::OpenDevice", "[AudioEngine::OpenDevice] output device:{} driver:{}",
                 DeviceLabel(name), SDL_GetCurrentAudioDriver() ? SDL_GetCurrentAudioDriver() : "");
        DebugTrace("[AudioEngine::OpenDevice] output device:%s", DeviceLabel(name).c_str());
    }
    idleClosed_ = false;
    // The disk driver records everything played into one file, which a reopen would start
    // afresh: it stays open.
    const char* driver = SDL_GetCurrentAudioDriver();
    closeWhenIdle_ = driver == nullptr || std::strcmp(driver, "disk") != 0;
    {
        std::lock_guard<std::mutex> hk(hkMutex_);
        StartHousekeeperHk();
        retryAtNs_ = 0;
        ScheduleIdleCloseHk();
    }
    if (busy)
        ResumeLocked();
    return true;
}

void AudioDevice::CloseDeviceLocked()
{
    if (!deviceOpen_)
        return;
    Mix_HookMusic(nullptr, nullptr);
    Mix_CloseAudio();
    deviceOpen_ = false;
    paused_ = true;
    devId_.store(0);
}

bool AudioDevice::EnsureDeviceLocked(std::string& error)
{
    if (deviceOpen_) {
        if (lost_.load() || SDL_GetAudioDeviceStatus(devId_.load()) == SDL_AUDIO_STOPPED)
            RecoverLostDeviceLocked();
        if (deviceOpen_)
            ReturnToChosenLocked();
        if (deviceOpen_)
            return true;
    }
    // The chosen device first, every time; the default device stands in for this open only.
    const std::string name = chosenName_;
    if (ChosenListingLocked() == Listing::ListedAsDuplicate)
        QuitSdlLocked();  // started afresh, the audio system lists it under its name again
    if (OpenDeviceLocked(name, error))
        return true;
    if (!name.empty()) {
        std::string fallbackError;
        if (OpenDeviceLocked("", fallbackError)) {
            ReportStandIn(error);
            return true;
        }
    }
    if (!lastOpenFailed_) {
        const LogFields fields = LoudspeakerFields(name, "unavailable");
        LOG_ERROR("AudioEngine::OpenDevice", "[AudioEngine::OpenDevice] no audio output: {}", error);
        DebugTrace("[AudioEngine::OpenDevice] no audio output: %s", error.c_str());
    }
    // Start afresh next time, so that a sound server that comes up later is found; the
    // housekeeper tries again meanwhile.
    QuitSdlLocked();
    deviceName_.clear();
    SetOpenFailedLocked(true, error);
    {
        std::lock_guard<std::mutex> hk(hkMutex_);
        StartHousekeeperHk();
        ScheduleRetryHk();
    }
    return false;
}

void AudioDevice::SetOpenFailedLocked(bool failed, const std::string& error)
{
    lastOpenError_ = failed ? error : std::string();
    if (failed == lastOpenFailed_)
        return;
    lastOpenFailed_ = failed;
    if (openFailedWatch_)
        openFailedWatch_();
}

void AudioDevice::RetryOpenLocked()
{
    if (!lastOpenFailed_ || deviceOpen_)
        return;
    if (source_.Playing()) {
        std::lock_guard<std::mutex> hk(hkMutex_);
        ScheduleRetryHk();
        return;
    }
    std::string error;
    if (!EnsureDeviceLocked(error))
        return;  // still none; the next try is planned
    // There is one again: closed until a file needs it, which opens it quietly.
    idleClosedName_ = deviceName_;
    CloseDeviceLocked();
    idleClosed_ = true;
}

void AudioDevice::DrainTailLocked()
{
    if (!deviceOpen_ || lost_.load())
        return;
    const int64_t wait = source_.LastFedNs() + kTailNs - NowNs();
    if (wait > 0)
        std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<int64_t>(wait, kTailNs)));
}

AudioDevice::Listing AudioDevice::ChosenListingLocked() const
{
    if (chosenName_.empty() || !system_.Running())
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
        if (name == chosenName_) {
            chosenListed_ = true;
            return Listing::Listed;
        }
        if (name.size() > prefix.size() + 1 && name.compare(0, prefix.size(), prefix) == 0 && name.back() == ')' &&
            name.find_first_not_of("0123456789", prefix.size()) == name.size() - 1)
            duplicate = true;
    }
    chosenListed_ = duplicate;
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
    const LogFields fields = LoudspeakerFields(chosenName_, "stand-in");
    LOG_ERROR("AudioEngine::OpenDevice", "[AudioEngine::OpenDevice] {}; using the default device", error);
}

void AudioDevice::ResumeLocked()
{
    if (!deviceOpen_ || !paused_)
        return;
    SDL_PauseAudioDevice(devId_.load(), 0);
    paused_ = false;
    resumedAtNs_.store(NowNs());
    std::lock_guard<std::mutex> hk(hkMutex_);
    hkActive_ = true;
    closeAtNs_ = 0;
    hkCv_.notify_one();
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
    const LogFields fields = LoudspeakerFields(lostName, "lost");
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

bool AudioDevice::Prepare(std::string& error) { return Use(nullptr, error); }

bool AudioDevice::Use(const Step& step, std::string& error)
{
    std::lock_guard<std::mutex> lk(mutex_);
    if (!EnsureDeviceLocked(error))
        return false;
    return !step || step(error);
}

bool AudioDevice::Start(const Step& step, std::string& error)
{
    std::lock_guard<std::mutex> lk(mutex_);
    if (!EnsureDeviceLocked(error))
        return false;
    if (step && !step(error))
        return false;
    ResumeLocked();
    return true;
}

bool AudioDevice::Paused() const
{
    std::lock_guard<std::mutex> lk(mutex_);
    return paused_;
}

bool AudioDevice::IsOpen() const
{
    std::lock_guard<std::mutex> lk(mutex_);
    return deviceOpen_;
}

std::string AudioDevice::DeviceInUseName() const
{
    std::lock_guard<std::mutex> lk(mutex_);
    return deviceName_;
}

AudioDevice::Usage AudioDevice::InUse() const
{
    std::lock_guard<std::mutex> lk(mutex_);
    Usage usage;
    usage.name = deviceName_;
    usage.opened = everOpened_;
    usage.open = deviceOpen_;
    usage.openFailed = lastOpenFailed_;
    usage.openError = lastOpenError_;
    usage.chosen = chosenName_;
    if (!chosenName_.empty() && system_.Running())
        ChosenListingLocked();
    usage.chosenPresent = chosenName_.empty() || chosenListed_;
    usage.driver = system_.Driver();
    return usage;
}

void AudioDevice::SetOpenFailedWatch(std::function<void()> watch)
{
    std::lock_guard<std::mutex> lk(mutex_);
    openFailedWatch_ = std::move(watch);
}

void AudioDevice::SetOpenRetryPeriod(std::chrono::milliseconds period)
{
    retryPeriodNs_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(period).count());
    std::lock_guard<std::mutex> hk(hkMutex_);
    if (retryAtNs_ != 0)
        ScheduleRetryHk();
}

void AudioDevice::KeepChosen(const std::string& name, bool told)
{
    std::lock_guard<std::mutex> lk(mutex_);
    chosenName_ = name;
    chosenListed_ = false;
    standingIn_ = told && !name.empty();
}

std::string AudioDevice::ChosenDeviceName() const
{
    std::lock_guard<std::mutex> lk(mutex_);
    return chosenName_;
}

bool AudioDevice::ListOutputDevices(std::vector<std::string>& names, std::string& error)
{
    names.clear();
    std::lock_guard<std::mutex> lk(mutex_);
    if (!system_.Start(error))
        return false;
    const int n = SDL_GetNumAudioDevices(0);
    for (int i = 0; i < n; ++i) {
        const char* name = SDL_GetAudioDeviceName(i, 0);
        names.push_back(name != nullptr ? name : "");
    }
    if (names.empty()) {
        const char* why = SDL_GetError();
        error = std::string("no output device") + (why && *why ? std::string(": ") + why : std::string());
    }
    return true;
}

bool AudioDevice::SetOutputDevice(const std::string& name, std::string& error)
{
    std::lock_guard<std::mutex> lk(mutex_);
    if (deviceOpen_ && name == deviceName_ && !lost_.load() &&
        SDL_GetAudioDeviceStatus(devId_.load()) != SDL_AUDIO_STOPPED) {
        chosenName_ = name;
        return true;
    }
    const bool wasOpen = deviceOpen_;
    const std::string previous = deviceName_;
    if (wasOpen) {
        if (!source_.Playing())
            DrainTailLocked();
        CloseDeviceLocked();
    }
    if (OpenDeviceLocked(name, error)) {
        chosenName_ = name;
        chosenListed_ = true;
        standingIn_ = false;
        return true;
    }
    // The choice stays as it was.
    if (wasOpen) {
        std::string again;
        if (!OpenDeviceLocked(previous, again) && !OpenDeviceLocked("", again))
            deviceName_ = previous;
    }
    return false;
}

void AudioDevice::Close()
{
    {
        std::lock_guard<std::mutex> hk(hkMutex_);
        hkQuit_ = true;
        hkCv_.notify_one();
    }
    if (hk_.joinable())
        hk_.join();
    {
        std::lock_guard<std::mutex> hk(hkMutex_);
        hkQuit_ = false;
        hkActive_ = false;
        closeAtNs_ = 0;
        retryAtNs_ = 0;
    }
    std::lock_guard<std::mutex> lk(mutex_);
    DrainTailLocked();
    QuitSdlLocked();
    lastOpenFailed_ = false;
    lastOpenError_.clear();
}

// ---------------------------------------------------------------- housekeeping

void AudioDevice::WakeHousekeeper()
{
    std::lock_guard<std::mutex> hk(hkMutex_);
    hkCv_.notify_one();
}

void AudioDevice::StartHousekeeperHk()
{
    if (!hk_.joinable()) {
        hkQuit_ = false;
        hk_ = std::thread(&AudioDevice::Housekeep, this);
    }
}

void AudioDevice::ScheduleIdleCloseHk()
{
    closeAtNs_ = closeWhenIdle_ ? NowNs() + kIdleCloseNs : 0;
    hkCv_.notify_one();
}

void AudioDevice::ScheduleRetryHk()
{
    retryAtNs_ = NowNs() + retryPeriodNs_.load();
    rescheduled_ = true;
    hkCv_.notify_one();
}

void AudioDevice::Housekeep()
{
    std::unique_lock<std::mutex> hk(hkMutex_);
    const auto woken = [this] { return hkQuit_ || hkActive_ || rescheduled_ || lost_.load(); };
    while (!hkQuit_) {
        if (hkActive_) {
            hkCv_.wait_for(hk, kHousekeepPeriod);
        } else {
            // The nearer of the idle close and the retry of a failed open.
            int64_t due = closeAtNs_;
            if (retryAtNs_ != 0 && (due == 0 || retryAtNs_ < due))
                due = retryAtNs_;
            if (due != 0)
                hkCv_.wait_for(hk, std::chrono::nanoseconds(std::max<int64_t>(due - NowNs(), 0)), woken);
            else
                hkCv_.wait(hk, woken);
        }
        rescheduled_ = false;
        if (hkQuit_)
            break;
        const bool retryNow = retryAtNs_ != 0 && NowNs() >= retryAtNs_;
        if (retryNow)
            retryAtNs_ = 0;
        hk.unlock();
        {
            std::lock_guard<std::mutex> lk(mutex_);
            if (retryNow)
                RetryOpenLocked();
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

void AudioDevice::FillThunk(void* udata, uint8_t* stream, int len)
{
    static_cast<AudioDevice*>(udata)->source_.Fill(stream, len);
}

void AudioDevice::DeviceRemoved(void* user, unsigned deviceId)
{
    // 0 for a device that is not open, as devId_ is while none is open.
    auto* self = static_cast<AudioDevice*>(user);
    if (deviceId != 0 && deviceId == self->devId_.load()) {
        self->lost_.store(true);
        self->WakeHousekeeper();
    }
}
