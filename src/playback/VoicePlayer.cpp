#include "playback/VoicePlayer.h"

#include <algorithm>
#include <chrono>

#include "playback/SoundCardNames.h"
#include "shell/log/DebugTrace.h"
#include "shell/log/FuncTime.h"
#include "shell/log/Log.h"
#include "shell/files/Paths.h"

VoicePlayer::VoicePlayer() { engine_.SetCallbackFunc(&VoicePlayer::OnPlayerMessage, this); }

VoicePlayer::~VoicePlayer() { Shutdown(); }

void VoicePlayer::Shutdown()
{
    if (worker_.joinable()) {
        stop_.store(true);
        TaskQueue.Wake();
        StopPlay();
        // The rest of the task being played is still spoken, file by file.
        worker_.join();
    }
    TaskQueue.Clear();
    engine_.Close();
}

void VoicePlayer::StartTaskThread()
{
    if (worker_.joinable())
        return;
    stop_.store(false);
    worker_ = std::thread(&VoicePlayer::_StartTaskThread, this);
}

void VoicePlayer::AddTask(const std::vector<std::string>& paths)
{
    if (paths.empty())
        return;
    auto task = std::make_shared<_tagVPTask>();
    task->paths = paths;
    accepted_.fetch_add(1);
    TaskQueue.Push(task);
}

void VoicePlayer::AddTask(const std::string& path)
{
    if (path.empty())
        return;
    AddTask(std::vector<std::string>{path});
}

uint64_t VoicePlayer::QueuedTaskCount() const { return accepted_.load(); }

std::vector<std::vector<std::string>> VoicePlayer::PendingTasks()
{
    std::vector<std::vector<std::string>> out;
    for (const auto& task : TaskQueue.Snapshot())
        out.push_back(task->paths);
    return out;
}

void VoicePlayer::_StartTaskThread()
{
    FuncTime scope("[VoicePlayer::_StartTaskThread]");
    {
        // The device opens now (paused), so the first announcement does not wait for it.
        std::lock_guard<std::mutex> lk(PlayerLock);
        engine_.Prepare();
    }
    while (!stop_.load()) {
        TaskPtr task;
        if (!TaskQueue.Take(task))
            continue;
        const std::vector<std::string> paths = task->paths;
        task.reset();
        Plays(paths, true);
    }
    AudioEngine::ReleaseThreadState();
}

std::string VoicePlayer::FullPath(const std::string& path)
{
    if (!path.empty() && path[0] == '/')
        return path;
    // A relative path (the listen test's voice/试听.wav) is looked up as the catalogue's clips
    // are: without regard to letter case where it does not exist as written.
    return ResolveCaseInsensitive(GetModuleFolder() + path);
}

bool VoicePlayer::Plays(const std::vector<std::string>& paths, bool wait)
{
    bool result = true;
    // While a file plays, the worker decodes the next one and queues it in the engine behind
    // the playing one, so that it starts on the very next sample.
    bool prepared = false;
    AudioEngine::ClipPtr preClip;
    std::string preError;
    AudioEngine::ItemPtr chained;
    for (size_t i = 0; i < paths.size(); ++i) {
        const std::string path = FullPath(paths[i]);
        AudioEngine::ItemPtr item;
        if (chained && chained->Started()) {
            std::lock_guard<std::mutex> lk(PlayEndSignal.mutex);
            if (endedId_ < chained->id())
                playing_.store(true);
            item = chained;
        } else {
            {
                std::lock_guard<std::mutex> lk(PlayerLock);
                if (chained)
                    engine_.StopItem(chained->id());  // taken back: it is opened below
                bool opened = false;
                if (!prepared) {
                    opened = engine_.OpenFile(path);
                    if (!opened)
                        OnErrorInfo("Plays-OpenFile", path);
                } else if (preClip) {
                    opened = engine_.OpenClip(preClip);
                    if (!opened)
                        OnErrorInfo("Plays-OpenFile", path);
                } else {
                    OnErrorInfo("Plays-OpenFile", path, preError);
                }
                if (!opened) {
                    result = false;
                    break;
                }
                item = engine_.OpenedItem();
            }
            {
                std::lock_guard<std::mutex> lk(PlayerLock);
                playing_.store(true);
                if (!engine_.Play()) {
                    OnErrorInfo("Plays-play", "");
                    result = false;
                    break;
                }
            }
        }
        chained.reset();
        preClip.reset();
        preError.clear();
        prepared = false;
        if (!wait)
            continue;
        if (i + 1 < paths.size()) {
            preClip = engine_.Decode(FullPath(paths[i + 1]), preError);
            prepared = true;
            if (preClip) {
                std::lock_guard<std::mutex> lk(PlayerLock);
                chained = engine_.QueueNext(item->id(), preClip);
            }
        }
        WaitForEnd(item);
    }
    return result;
}

void VoicePlayer::WaitForEnd(const AudioEngine::ItemPtr& item)
{
    const int64_t guardNs = item->clip().DurationNs() + kEndGuardMs * 1000000LL;
    {
        std::unique_lock<std::mutex> lk(PlayEndSignal.mutex);
        for (;;) {
            if (endedId_ >= item->id())
                return;
            // Counted from when the file (re)started: a file restarted on a reopened
            // device gets its full time again.
            const int64_t deadline = item->StartedAtNs() + guardNs;
            const int64_t now = AudioEngine::NowNs();
            if (now >= deadline)
                break;
            PlayEndSignal.cv.wait_for(lk, std::chrono::nanoseconds(deadline - now));
        }
    }
    // The device never reported the end: count the file as ended and go on.
    std::lock_guard<std::mutex> lk(PlayerLock);
    OnErrorInfo("Plays-wait", item->clip().path,
                "no end of file reported within " + std::to_string(guardNs / 1000000) + " ms");
    engine_.StopItem(item->id());
}

int VoicePlayer::OnPlayerMessage(AudioEngine*, void* user, unsigned msg, uint64_t param1, uint64_t param2)
{
    // Runs on the audio thread (or on the thread that stopped the file): only signals.
    if (msg == AudioEngine::MsgStop) {
        auto* self = static_cast<VoicePlayer*>(user);
        std::lock_guard<std::mutex> lk(self->PlayEndSignal.mutex);
        if (param1 > self->endedId_)
            self->endedId_ = param1;
        // With param2 set, the next file took over and the device goes on playing.
        if (param2 == 0)
            self->playing_.store(false);
        self->PlayEndSignal.cv.notify_all();
    }
    return 0;
}

bool VoicePlayer::StopPlay()
{
    std::lock_guard<std::mutex> lk(PlayerLock);
    {
        std::lock_guard<std::mutex> end(PlayEndSignal.mutex);
        if (playing_.load()) {
            playing_.store(false);
            PlayEndSignal.cv.notify_all();
        }
    }
    return engine_.Stop();
}

bool VoicePlayer::SetVolume(int volume)
{
    std::lock_guard<std::mutex> lk(PlayerLock);
    volume_.store(volume);
    if (!engine_.SetVolume(volume, volume)) {
        OnErrorInfo("SetVolume", "");
        return false;
    }
    return true;
}

int VoicePlayer::GetVolume() { return volume_.load(); }

bool VoicePlayer::Open(unsigned index)
{
    std::lock_guard<std::mutex> lk(PlayerLock);
    if (cards_.empty()) {
        std::vector<std::string> names;
        engine_.ListOutputDevices(names);
        for (const auto& name : names)
            if (!name.empty())
                cards_.push_back(name);
    }
    if (index >= cards_.size()) {
        OnErrorInfo("Open", "", "no output device at position " + std::to_string(index));
        return false;
    }
    if (!engine_.SetOutputDevice(cards_[index])) {
        OnErrorInfo("Open", "");
        return false;
    }
    return true;
}

std::vector<std::string> VoicePlayer::EnumerateSoundCards()
{
    const std::vector<std::string> endpoints = EnumerateAudioEndpointNames();
    std::lock_guard<std::mutex> lk(PlayerLock);
    std::vector<std::string> names;
    engine_.ListOutputDevices(names);
    cards_.clear();
    if (names.empty()) {
        DebugTrace("[VoicePlayer::EnumerateSoundCards] no scards:%s", engine_.GetError().c_str());
        return {};
    }
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i].empty()) {
            DebugTrace("[VoicePlayer::EnumerateSoundCards] get cardinfo fail:%d %s", static_cast<int>(i),
                       "no device name");
            continue;
        }
        // SDL has no manufacturer or product ids.
        DebugTrace("cardname:%s ManufacturerID:%lu ProductID:%lu", names[i].c_str(), 0UL, 0UL);
        cards_.push_back(names[i]);
    }
    return WidenSoundCardNames(cards_, endpoints);
}

void VoicePlayer::OnErrorInfo(const char* label, const std::string& detail)
{
    OnErrorInfo(label, detail, engine_.GetError());
}

void VoicePlayer::OnErrorInfo(const char* label, const std::string& detail, const std::string& error)
{
    DebugTrace("[VoicePlayer] [%s] %s err:%s", label, detail.c_str(), error.c_str());
    LOG_ERROR("VoicePlayer::OnErrorInfo", "[VoicePlayer] [{}] {} err:{}", label, detail, error);
}
