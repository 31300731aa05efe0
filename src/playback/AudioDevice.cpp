#include "playback/AudioDevice.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>

#include <SDL2/SDL.h>
#include <SDL2/SDL_mixer.h>

#include "shell/log/DebugTrace.h"
#include "shell/log/Log.h"

namespace {

// SDL2_mixer is one instance per process: the device that opened it owns it.
std::atomic<AudioDevice*> g_mixerOwner{nullptr};

}  // namespace

int64_t AudioDevice::NowNs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void AudioDevice::ReleaseThreadState() { SDL_TLSCleanup(); }

std::string AudioDevice::DeviceLabel(const std::string& name)
{
    return name.empty() ? std::string("(default)") : name;
}

AudioDevice::AudioDevice(Source& source) : source_(source) {}

AudioDevice::~AudioDevice() { Close(); }

// ---------------------------------------------------------------- SDL and the device

bool AudioDevice::InitSdlLocked(std::string& error)
{
    if (sdlInited_)
        return true;
    // The program handles SIGINT and SIGTERM itself. SDL would otherwise take them for its
    // quit event while no handler of the program is installed yet (start-up), and a stop
    // request sent then would be lost.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        error = std::string("no audio system: ") + SDL_GetError();
        if (SDL_WasInit(SDL_INIT_EVERYTHING) == 0)
            SDL_Quit();
        return false;
    }
    sdlInited_ = true;
    return true;
}

void AudioDevice::QuitSdlLocked()
{
    CloseDeviceLocked();
    if (ownsMixer_) {
        SDL_SetEventFilter(nullptr, nullptr);
        Mix_Quit();
        g_mixerOwner.store(nullptr);
        ownsMixer_ = false;
    }
    if (sdlInited_) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        sdlInited_ = false;
        // Nothing else in the process uses SDL: with no subsystem left, free what SDL keeps.
        if (SDL_WasInit(SDL_INIT_EVERYTHING) == 0)
            SDL_Quit();
    }
}

bool AudioDevice::OpenDeviceLocked(const std::string& name, std::string& error)
{
    if (!InitSdlLocked(error))
        return false;
    if (!ownsMixer_) {
        AudioDevice* expected = nullptr;
        if (!g_mixerOwner.compare_exchange_strong(expected, this)) {
            error = "the audio output is in use by another player of this process";
            return false;
        }
        ownsMixer_ = true;
        Mix_Init(MIX_INIT_FLAC | MIX_INIT_MP3 | MIX_INIT_OGG | MIX_INIT_OPUS);
        SDL_SetEventFilter(&AudioDevice::EventFilterThunk, this);
    }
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
    if (lastOpenFailed_)
        LOG_NOTICE("AudioEngine::OpenDevice", "[AudioEngine::OpenDevice] audio output back: {}", DeviceLabel(name));
    lastOpenFailed_ = false;
    if (standingIn_ && !name.empty() && name == chosenName_) {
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
        if (!hk_.joinable()) {
            hkQuit_ = false;
            hk_ = std::thread(&AudioDevice::Housekeep, this);
        }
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
        LOG_ERROR("AudioEngine::OpenDevice", "[AudioEngine::OpenDevice] no audio output: {}", error);
        DebugTrace("[AudioEngine::OpenDevice] no audio output: %s", error.c_str());
    }
    // Start afresh next time, so that a sound server that comes up later is found.
    QuitSdlLocked();
    deviceName_.clear();
    lastOpenFailed_ = true;
    return false;
}

void AudioDevice::DrainTailLocked()
{
    if (!deviceOpen_ || lost_.load())
        return;
    const int64_t wait = source_.LastFedNs() + kTailNs - NowNs();
    if (wait > 0)
        std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<int64_t>(wait, kTailNs)));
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
    return usage;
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
    if (!InitSdlLocked(error))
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
    }
    std::lock_guard<std::mutex> lk(mutex_);
    DrainTailLocked();
    QuitSdlLocked();
    lastOpenFailed_ = false;
}

void AudioDevice::FillThunk(void* udata, uint8_t* stream, int len)
{
    static_cast<AudioDevice*>(udata)->source_.Fill(stream, len);
}
