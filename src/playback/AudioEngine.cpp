#include "playback/AudioEngine.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <sys/stat.h>

#include <SDL2/SDL.h>
#include <SDL2/SDL_mixer.h>

#include "shell/DebugTrace.h"
#include "shell/FileUtil.h"
#include "shell/Log.h"

namespace {

// SDL2_mixer is one instance per process: the engine that opened it owns it.
std::atomic<AudioEngine*> g_mixerOwner{nullptr};

constexpr int64_t kMs = 1000000;
// One buffer period of the device.
constexpr int64_t kPeriodNs = static_cast<int64_t>(AudioEngine::kBufferFrames) * 1000000000LL / AudioEngine::kRate;
// The last samples handed to the device are heard up to about two buffers later.
constexpr int64_t kTailNs = 2 * kPeriodNs + 50 * kMs;
// The device is paused once nothing has been fed for this long.
constexpr int64_t kIdlePauseNs = kTailNs;
// A paused device still runs SDL's audio thread (it plays silence); it is closed once it
// has been paused for this long, and opened again by the next file.
constexpr int64_t kIdleCloseNs = 5000 * kMs;
// How often the housekeeper looks at a running device.
constexpr auto kHousekeepPeriod = std::chrono::milliseconds(50);

int ClampVolume(int v) { return v < 0 ? 0 : (v > 100 ? 100 : v); }

std::string DeviceLabel(const std::string& name) { return name.empty() ? std::string("(default)") : name; }

}  // namespace

int64_t AudioEngine::NowNs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void AudioEngine::ReleaseThreadState() { SDL_TLSCleanup(); }

AudioEngine::AudioEngine() = default;

AudioEngine::~AudioEngine() { Close(); }

void AudioEngine::SetCallbackFunc(Callback cb, void* user)
{
    std::lock_guard<std::mutex> lk(feedMutex_);
    cb_ = cb;
    cbUser_ = user;
}

// ---------------------------------------------------------------- SDL and the device

bool AudioEngine::InitSdlLocked(std::string& error)
{
    if (sdlInited_)
        return true;
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        error = std::string("no audio system: ") + SDL_GetError();
        if (SDL_WasInit(SDL_INIT_EVERYTHING) == 0)
            SDL_Quit();
        return false;
    }
    sdlInited_ = true;
    return true;
}

void AudioEngine::QuitSdlLocked()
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

bool AudioEngine::OpenDeviceLocked(const std::string& name, std::string& error)
{
    if (!InitSdlLocked(error))
        return false;
    if (!ownsMixer_) {
        AudioEngine* expected = nullptr;
        if (!g_mixerOwner.compare_exchange_strong(expected, this)) {
            error = "the audio output is in use by another player of this process";
            return false;
        }
        ownsMixer_ = true;
        Mix_Init(MIX_INIT_FLAC | MIX_INIT_MP3 | MIX_INIT_OGG | MIX_INIT_OPUS);
        SDL_SetEventFilter(&AudioEngine::EventFilterThunk, this);
    }
    // No changes allowed: SDL converts to whatever the hardware takes.
    if (Mix_OpenAudioDevice(kRate, AUDIO_S16SYS, kChannels, kBufferFrames,
                            name.empty() ? nullptr : name.c_str(), 0) != 0) {
        error = std::string("cannot open output device ") + DeviceLabel(name) + ": " + SDL_GetError();
        return false;
    }
    Mix_AllocateChannels(0);
    Mix_HookMusic(&AudioEngine::FeedThunk, this);
    // SDL2_mixer does not tell its device id; it is the one open output device of the process.
    unsigned id = 0;
    for (unsigned i = 2; i < 64 && id == 0; ++i)
        if (SDL_GetAudioDeviceStatus(i) != SDL_AUDIO_STOPPED)
            id = i;
    devId_.store(id);
    lost_.store(false);
    deviceOpen_ = true;
    deviceName_ = name;
    lastOpenFailed_ = false;
    // Paused until something plays.
    SDL_PauseAudioDevice(id, 1);
    paused_ = true;
    bool busy = false;
    {
        std::lock_guard<std::mutex> lk(feedMutex_);
        busy = cur_ != nullptr;
    }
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
            hk_ = std::thread(&AudioEngine::Housekeep, this);
        }
        ScheduleIdleCloseHk();
    }
    if (busy)
        ResumeLocked();
    return true;
}

void AudioEngine::CloseDeviceLocked()
{
    if (!deviceOpen_)
        return;
    Mix_HookMusic(nullptr, nullptr);
    Mix_CloseAudio();
    deviceOpen_ = false;
    paused_ = true;
    devId_.store(0);
}

bool AudioEngine::EnsureDeviceLocked(std::string& error)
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
            LOG_ERROR("AudioEngine::OpenDevice", "[AudioEngine::OpenDevice] {}; using the default device", error);
            DebugTrace("[AudioEngine::OpenDevice] %s; using the default device", error.c_str());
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

void AudioEngine::DrainTailLocked()
{
    if (!deviceOpen_ || lost_.load())
        return;
    const int64_t wait = lastActiveNs_.load() + kTailNs - NowNs();
    if (wait > 0)
        std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<int64_t>(wait, kTailNs)));
}

AudioEngine::Listing AudioEngine::ChosenListingLocked()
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

void AudioEngine::ReturnToChosenLocked()
{
    if (chosenName_.empty() || deviceName_ == chosenName_)
        return;
    {
        std::lock_guard<std::mutex> f(feedMutex_);
        if (cur_ != nullptr)
            return;  // not in the middle of a file: the next one goes there
    }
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
    if (OpenDeviceLocked(standIn, again)) {
        LOG_ERROR("AudioEngine::OpenDevice", "[AudioEngine::OpenDevice] {}; using the default device", error);
        DebugTrace("[AudioEngine::OpenDevice] %s; using the default device", error.c_str());
    }
    // Otherwise the device stays closed and the caller opens what it can.
}

void AudioEngine::ResumeLocked()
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

void AudioEngine::RecoverLostDeviceLocked()
{
    const std::string lostName = deviceName_;
    lost_.store(false);
    CloseDeviceLocked();
    reopens_.fetch_add(1);
    // The file that was cut plays again from its beginning on the new device.
    {
        std::lock_guard<std::mutex> lk(feedMutex_);
        if (cur_ != nullptr) {
            cur_->pos_ = 0;
            cur_->startedAt_.store(NowNs());
        }
    }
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

void AudioEngine::SetErrorLocked(const std::string& text) { error_ = text; }

bool AudioEngine::Prepare()
{
    std::lock_guard<std::mutex> lk(mutex_);
    std::string error;
    if (EnsureDeviceLocked(error))
        return true;
    SetErrorLocked(error);
    return false;
}

bool AudioEngine::DevicePaused() const
{
    std::lock_guard<std::mutex> lk(mutex_);
    return paused_;
}

bool AudioEngine::DeviceOpen() const
{
    std::lock_guard<std::mutex> lk(mutex_);
    return deviceOpen_;
}

std::string AudioEngine::DeviceName() const
{
    std::lock_guard<std::mutex> lk(mutex_);
    return deviceName_;
}

std::string AudioEngine::DeviceInUseName() const { return DeviceName(); }

std::string AudioEngine::ChosenDeviceName() const
{
    std::lock_guard<std::mutex> lk(mutex_);
    return chosenName_;
}

std::string AudioEngine::GetError() const
{
    std::lock_guard<std::mutex> lk(mutex_);
    return error_;
}

bool AudioEngine::ListOutputDevices(std::vector<std::string>& names)
{
    names.clear();
    std::lock_guard<std::mutex> lk(mutex_);
    std::string error;
    if (!InitSdlLocked(error)) {
        SetErrorLocked(error);
        return false;
    }
    const int n = SDL_GetNumAudioDevices(0);
    for (int i = 0; i < n; ++i) {
        const char* name = SDL_GetAudioDeviceName(i, 0);
        names.push_back(name != nullptr ? name : "");
    }
    if (names.empty()) {
        const char* why = SDL_GetError();
        SetErrorLocked(std::string("no output device") + (why && *why ? std::string(": ") + why : std::string()));
    }
    return true;
}

bool AudioEngine::SetOutputDevice(const std::string& name)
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
        bool idle = false;
        {
            std::lock_guard<std::mutex> f(feedMutex_);
            idle = cur_ == nullptr;
        }
        if (idle)
            DrainTailLocked();
        CloseDeviceLocked();
    }
    std::string error;
    if (OpenDeviceLocked(name, error)) {
        chosenName_ = name;
        return true;
    }
    SetErrorLocked(error);
    // The choice stays as it was.
    if (wasOpen) {
        std::string again;
        if (!OpenDeviceLocked(previous, again) && !OpenDeviceLocked("", again))
            deviceName_ = previous;
    }
    return false;
}

void AudioEngine::Close()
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
    {
        std::lock_guard<std::mutex> lk(mutex_);
        DrainTailLocked();
        QuitSdlLocked();
        lastOpenFailed_ = false;
    }
    // Whatever was still open ends here; nobody is left waiting for it.
    Ended ended[3];
    size_t n = 0;
    std::vector<ItemPtr> gone;
    {
        std::lock_guard<std::mutex> lk(feedMutex_);
        if (cur_ != nullptr) {
            cur_->state_.store(ItemState::Ended);
            ended[n++] = {cur_->id_, false};
        }
        if (next_ != nullptr) {
            next_->state_.store(ItemState::Dropped);
            ended[n++] = {next_->id_, false};
        }
        if (opened_ && opened_->state_.load() == ItemState::Opened) {
            opened_->state_.store(ItemState::Dropped);
            ended[n++] = {opened_->id_, false};
        }
        cur_ = next_ = nullptr;
        opened_.reset();
        gone.swap(items_);
    }
    Report(ended, n);
}

// ---------------------------------------------------------------- housekeeping

void AudioEngine::WakeHousekeeper()
{
    std::lock_guard<std::mutex> hk(hkMutex_);
    hkCv_.notify_one();
}

void AudioEngine::ScheduleIdleCloseHk()
{
    closeAtNs_ = closeWhenIdle_ ? NowNs() + kIdleCloseNs : 0;
    hkCv_.notify_one();
}

void AudioEngine::Housekeep()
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
            bool idle = false;
            {
                std::lock_guard<std::mutex> f(feedMutex_);
                idle = cur_ == nullptr;
            }
            if (deviceOpen_ && !paused_) {
                const int64_t now = NowNs();
                if (idle && now - lastActiveNs_.load() >= kIdlePauseNs && now - resumedAtNs_.load() >= kIdlePauseNs) {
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

int AudioEngine::EventFilterThunk(void* udata, SDL_Event* event)
{
    auto* self = static_cast<AudioEngine*>(udata);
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

// ---------------------------------------------------------------- clips and the feed

AudioEngine::ClipPtr AudioEngine::Decode(const std::string& path, std::string& error)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        error = std::string("cannot open file: ") + std::strerror(errno);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        error = "cannot open file: not a regular file";
        return nullptr;
    }
    if (st.st_size > kMaxFileBytes) {
        error = "file too large: " + std::to_string(static_cast<long long>(st.st_size)) + " bytes";
        return nullptr;
    }
    std::string data;
    if (!ReadWholeFile(path, data)) {
        error = std::string("cannot read file: ") + std::strerror(errno);
        return nullptr;
    }
    if (data.empty()) {
        error = "cannot decode: empty file";
        return nullptr;
    }
    std::lock_guard<std::mutex> lk(mutex_);
    if (!EnsureDeviceLocked(error))
        return nullptr;
    SDL_RWops* rw = SDL_RWFromConstMem(data.data(), static_cast<int>(data.size()));
    if (rw == nullptr) {
        error = std::string("cannot decode: ") + SDL_GetError();
        return nullptr;
    }
    Mix_Chunk* chunk = Mix_LoadWAV_RW(rw, 1);
    if (chunk == nullptr) {
        error = std::string("cannot decode: ") + SDL_GetError();
        return nullptr;
    }
    auto clip = std::make_shared<Clip>();
    clip->path = path;
    const size_t frameBytes = sizeof(int16_t) * kChannels;
    const size_t frames = chunk->alen / frameBytes;
    const auto* samples = reinterpret_cast<const int16_t*>(chunk->abuf);
    clip->samples.assign(samples, samples + frames * kChannels);
    Mix_FreeChunk(chunk);
    return clip;
}

AudioEngine::ItemPtr AudioEngine::MakeItem(const ClipPtr& clip, ItemState state)
{
    auto item = std::make_shared<Item>();
    item->clip_ = clip;
    item->id_ = nextId_++;
    item->state_.store(state);
    items_.push_back(item);
    return item;
}

void AudioEngine::CollectGarbage()
{
    std::vector<ItemPtr> gone;
    {
        std::lock_guard<std::mutex> lk(feedMutex_);
        auto keep = [this](const ItemPtr& it) {
            ItemState s = it->state_.load();
            return (s != ItemState::Ended && s != ItemState::Dropped) || it.get() == cur_ || it.get() == next_ ||
                   it == opened_;
        };
        auto mid = std::stable_partition(items_.begin(), items_.end(), keep);
        gone.assign(std::make_move_iterator(mid), std::make_move_iterator(items_.end()));
        items_.erase(mid, items_.end());
    }
    // The clips are freed here, outside the feed lock and never on the audio thread.
}

bool AudioEngine::OpenFile(const std::string& path)
{
    std::string error;
    ClipPtr clip = Decode(path, error);
    if (!clip) {
        std::lock_guard<std::mutex> lk(mutex_);
        SetErrorLocked(error);
        return false;
    }
    return OpenClip(clip);
}

bool AudioEngine::OpenClip(const ClipPtr& clip)
{
    if (!clip) {
        std::lock_guard<std::mutex> lk(mutex_);
        SetErrorLocked("no clip");
        return false;
    }
    Ended ended[3];
    size_t n = 0;
    {
        std::lock_guard<std::mutex> lk(feedMutex_);
        if (cur_ != nullptr) {
            cur_->state_.store(ItemState::Ended);
            ended[n++] = {cur_->id_, false};
        }
        if (next_ != nullptr) {
            next_->state_.store(ItemState::Dropped);
            ended[n++] = {next_->id_, false};
        }
        if (opened_ && opened_->state_.load() == ItemState::Opened) {
            opened_->state_.store(ItemState::Dropped);
            ended[n++] = {opened_->id_, false};
        }
        cur_ = next_ = nullptr;
        opened_ = MakeItem(clip, ItemState::Opened);
    }
    Report(ended, n);
    CollectGarbage();
    return true;
}

AudioEngine::ItemPtr AudioEngine::OpenedItem() const
{
    std::lock_guard<std::mutex> lk(feedMutex_);
    return opened_;
}

bool AudioEngine::Play()
{
    std::lock_guard<std::mutex> lk(mutex_);
    std::string error;
    if (!EnsureDeviceLocked(error)) {
        SetErrorLocked(error);
        return false;
    }
    {
        std::lock_guard<std::mutex> f(feedMutex_);
        if (!opened_) {
            SetErrorLocked("no file open");
            return false;
        }
        if (opened_->state_.load() == ItemState::Opened) {
            cur_ = opened_.get();
            cur_->state_.store(ItemState::Playing);
            cur_->startedAt_.store(NowNs());
        } else if (opened_.get() != cur_) {
            SetErrorLocked("the open file has ended");
            return false;
        }
    }
    ResumeLocked();
    return true;
}

AudioEngine::ItemPtr AudioEngine::QueueNext(uint64_t current, const ClipPtr& clip)
{
    if (!clip)
        return nullptr;
    std::lock_guard<std::mutex> lk(feedMutex_);
    if (cur_ == nullptr || cur_->id_ != current || next_ != nullptr)
        return nullptr;
    ItemPtr item = MakeItem(clip, ItemState::Queued);
    next_ = item.get();
    return item;
}

bool AudioEngine::Stop()
{
    Ended ended[1];
    size_t n = 0;
    {
        std::lock_guard<std::mutex> lk(feedMutex_);
        if (cur_ != nullptr) {
            cur_->state_.store(ItemState::Ended);
            ended[n++] = {cur_->id_, next_ != nullptr};
            cur_ = next_;
            next_ = nullptr;
            if (cur_ != nullptr) {
                cur_->state_.store(ItemState::Playing);
                cur_->startedAt_.store(NowNs());
            }
        }
    }
    Report(ended, n);
    return true;
}

void AudioEngine::StopItem(uint64_t id)
{
    bool current = false;
    Ended ended[1];
    size_t n = 0;
    {
        std::lock_guard<std::mutex> lk(feedMutex_);
        if (cur_ != nullptr && cur_->id_ == id) {
            current = true;
        } else if (next_ != nullptr && next_->id_ == id) {
            next_->state_.store(ItemState::Dropped);
            next_ = nullptr;
            ended[n++] = {id, false};
        } else if (opened_ && opened_->id_ == id && opened_->state_.load() == ItemState::Opened) {
            opened_->state_.store(ItemState::Dropped);
            ended[n++] = {id, false};
        }
    }
    if (current)
        Stop();
    else
        Report(ended, n);
}

bool AudioEngine::SetVolume(int left, int right)
{
    volLeft_.store(ClampVolume(left));
    volRight_.store(ClampVolume(right));
    return true;
}

void AudioEngine::GetVolume(int& left, int& right) const
{
    left = volLeft_.load();
    right = volRight_.load();
}

void AudioEngine::Report(const Ended* ended, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        if (cb_ != nullptr)
            cb_(this, cbUser_, MsgStop, ended[i].id, ended[i].continued ? 1 : 0);
}

void AudioEngine::FeedThunk(void* udata, uint8_t* stream, int len)
{
    static_cast<AudioEngine*>(udata)->Feed(stream, len);
}

// SDL's audio thread, with the device locked. SDL2_mixer has already filled the buffer
// with silence. Only copies samples, moves to the next clip and signals.
void AudioEngine::Feed(uint8_t* stream, int len)
{
    callbacks_.fetch_add(1, std::memory_order_relaxed);
    auto* out = reinterpret_cast<int16_t*>(stream);
    const size_t frames = static_cast<size_t>(len) / (sizeof(int16_t) * kChannels);
    const int vl = volLeft_.load(std::memory_order_relaxed);
    const int vr = volRight_.load(std::memory_order_relaxed);
    Ended ended[2];
    size_t n = 0;
    {
        std::lock_guard<std::mutex> lk(feedMutex_);
        size_t off = 0;
        bool wrote = false;
        int64_t now = 0;
        while (off < frames && cur_ != nullptr) {
            Item* it = cur_;
            const Clip& clip = *it->clip_;
            if (!it->firstFed_) {
                it->firstFed_ = true;
                now = NowNs();
                lastFirstSampleNs_.store(now);
                clipsStarted_.fetch_add(1);
            }
            const size_t take = std::min(clip.frames() - std::min(it->pos_, clip.frames()), frames - off);
            const int16_t* src = clip.samples.data() + it->pos_ * kChannels;
            int16_t* dst = out + off * kChannels;
            if (vl == 100 && vr == 100) {
                std::memcpy(dst, src, take * kChannels * sizeof(int16_t));
            } else {
                for (size_t f = 0; f < take; ++f) {
                    dst[2 * f] = static_cast<int16_t>(src[2 * f] * vl / 100);
                    dst[2 * f + 1] = static_cast<int16_t>(src[2 * f + 1] * vr / 100);
                }
            }
            wrote = wrote || take > 0;
            it->pos_ += take;
            off += take;
            if (it->pos_ >= clip.frames()) {
                it->state_.store(ItemState::Ended);
                cur_ = next_;
                next_ = nullptr;
                if (cur_ != nullptr) {
                    cur_->state_.store(ItemState::Playing);
                    cur_->startedAt_.store(now != 0 ? now : (now = NowNs()));
                }
                if (n < 2)
                    ended[n++] = {it->id_, cur_ != nullptr};
            }
        }
        if (wrote)
            lastActiveNs_.store(now != 0 ? now : NowNs());
    }
    Report(ended, n);
}
