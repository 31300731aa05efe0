/*
 * Holds the clips that are playing, queued and open, and hands their samples to the output device
 * whenever it asks for a buffer. Opening makes an item, starting it makes it current, and the feed
 * then walks from the current item to the queued one. The control methods and the audio thread
 * share this state under feedMutex_. Each method that ends items notes them in a local array under
 * the lock and raises the stop callbacks after releasing it, because a callback may call back into
 * the engine and the mutex is not recursive.
 */
#include "playback/AudioEngine.h"

#include <algorithm>
#include <cstring>

AudioEngine::AudioEngine() = default;

AudioEngine::~AudioEngine() { Close(); }

void AudioEngine::SetCallbackFunc(Callback cb, void* user)
{
    std::lock_guard<std::mutex> lk(feedMutex_);
    cb_ = cb;
    cbUser_ = user;
}

// ---------------------------------------------------------------- the device

ErrorCode AudioEngine::Prepare()
{
    std::string error;
    if (device_.Prepare(error))
        return {};
    return {AudioError::kNoDevice, error};
}

ErrorCode AudioEngine::ListOutputDevices(std::vector<std::string>& names)
{
    std::string error;
    device_.ListOutputDevices(names, error);
    // Success is judged by the list alone; the device's own result is not looked at.
    if (!names.empty())
        return {};
    return {AudioError::kNoDevice, error};
}

ErrorCode AudioEngine::SetOutputDevice(const std::string& name)
{
    std::string error;
    if (device_.SetOutputDevice(name, error))
        return {};
    return {AudioError::kNoDevice, error};
}

void AudioEngine::Close()
{
    device_.Close();
    // Whatever was still open ends here; nobody is left waiting for it.
    Ended ended[3];
    size_t n = 0;
    // Declared outside the locked block, so the items let go of here are destroyed after the lock
    // is released and the stop messages are out.
    std::vector<ItemPtr> gone;
    {
        std::lock_guard<std::mutex> lk(feedMutex_);
        n = EndHeldLocked(ended);
        opened_.reset();
        gone.swap(items_);
    }
    Report(ended, n);
}

// ---------------------------------------------------------------- the queue

size_t AudioEngine::EndHeldLocked(Ended (&ended)[3])
{
    size_t n = 0;
    // The order here is the order of the messages: playing, queued, then open.
    if (cur_ != nullptr) {
        cur_->state_.store(ItemState::Ended);
        ended[n++] = {cur_->id_, false};
    }
    if (next_ != nullptr) {
        next_->state_.store(ItemState::Dropped);
        ended[n++] = {next_->id_, false};
    }
    // An open file that was started is also cur_ or has already ended, so its state is no longer
    // Opened here and it is not reported a second time.
    if (opened_ && opened_->state_.load() == ItemState::Opened) {
        opened_->state_.store(ItemState::Dropped);
        ended[n++] = {opened_->id_, false};
    }
    cur_ = next_ = nullptr;
    return n;
}

// Call with feedMutex_ held: it changes nextId_ and items_. The entry in items_ is what keeps the
// raw pointers cur_ and next_ valid. Ids count up from 1, so 0 never names an item.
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
        // An item that has ended still stays while it is the open file, so that Play can tell "has
        // ended" from "no file open".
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

ErrorCode AudioEngine::OpenFile(const std::string& path)
{
    std::string error;
    bool noDevice = false;
    // Decoding comes before anything in the feed is touched, so a file that fails to decode leaves
    // the playing and queued ones going.
    ClipPtr clip = decoder_.Decode(path, error, &noDevice);
    if (!clip)
        return {noDevice ? AudioError::kNoDevice : AudioError::kBadFile, error};
    return OpenClip(clip);
}

ErrorCode AudioEngine::OpenClip(const ClipPtr& clip)
{
    if (!clip)
        return {AudioError::kBadFile, "no clip"};
    Ended ended[3];
    size_t n = 0;
    {
        std::lock_guard<std::mutex> lk(feedMutex_);
        n = EndHeldLocked(ended);
        opened_ = MakeItem(clip, ItemState::Opened);
    }
    Report(ended, n);
    CollectGarbage();
    return {};
}

AudioEngine::ItemPtr AudioEngine::OpenedItem() const
{
    std::lock_guard<std::mutex> lk(feedMutex_);
    return opened_;
}

ErrorCode AudioEngine::Play()
{
    std::string error;
    bool reached = false;  // the device was there
    // Under the device's lock: the device is open, and it resumes once the file is current.
    const bool started = device_.Start(
        [this, &reached](std::string& err) {
            reached = true;
            std::lock_guard<std::mutex> f(feedMutex_);
            if (!opened_) {
                err = "no file open";
                return false;
            }
            // Nothing can be current while the open file is still in this state: OpenClip cleared
            // the feed, and QueueNext needs a playing file. Setting cur_ therefore displaces
            // nothing.
            if (opened_->state_.load() == ItemState::Opened) {
                cur_ = opened_.get();
                cur_->state_.store(ItemState::Playing);
                // A second Play while the open file is still current succeeds without rewinding
                // it; once it has ended, or a queued clip has taken over, Play fails.
                cur_->startedAt_.store(NowNs());
            } else if (opened_.get() != cur_) {
                err = "the open file has ended";
                return false;
            }
            return true;
        },
        error);
    if (started)
        return {};
    return {reached ? AudioError::kNothingOpen : AudioError::kNoDevice, error};
}

AudioEngine::ItemPtr AudioEngine::QueueNext(uint64_t current, const ClipPtr& clip)
{
    if (!clip)
        return nullptr;
    std::lock_guard<std::mutex> lk(feedMutex_);
    // The caller's view may be out of date, as the audio thread can end the file at any moment.
    // Comparing the id under the lock keeps a clip from being queued behind the wrong file; on
    // nullptr nothing was queued.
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
            // Whether a file takes over is noted before next_ is cleared two lines down.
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
            // Only noted here, since Stop takes feedMutex_ itself.
            current = true;
        } else if (next_ != nullptr && next_->id_ == id) {
            next_->state_.store(ItemState::Dropped);
            next_ = nullptr;
            // The playing file goes on; only the slot behind it becomes free again.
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
    // With at most 100 percent a scaled sample is never larger than the original, so Fill can cast
    // it back to 16 bits without overflow.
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

// ---------------------------------------------------------------- the feed

bool AudioEngine::Playing() const
{
    std::lock_guard<std::mutex> lk(feedMutex_);
    return cur_ != nullptr;
}

void AudioEngine::Restart()
{
    std::lock_guard<std::mutex> lk(feedMutex_);
    if (cur_ != nullptr) {
        // firstFed_ stays set, so a replay is not counted as another started clip. A queued clip
        // keeps its place.
        cur_->pos_ = 0;
        cur_->startedAt_.store(NowNs());
    }
}

// SDL's audio thread, with the device locked. SDL2_mixer has already filled the buffer
// with silence. Only copies samples, moves to the next clip and signals.
void AudioEngine::Fill(uint8_t* stream, int len)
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
        // One buffer can span two clips: with 1024 frames wanted and 300 left in the current clip,
        // the first pass copies 300 and the second puts the next clip's first 724 right behind
        // them.
        while (off < frames && cur_ != nullptr) {
            Item* it = cur_;
            const Clip& clip = *it->clip_;
            if (!it->firstFed_) {
                it->firstFed_ = true;
                now = NowNs();
                lastFirstSampleNs_.store(now);
                clipsStarted_.fetch_add(1);
            }
            // The inner min keeps the unsigned subtraction from wrapping; a clip without frames
            // gives 0 and ends in the same pass.
            const size_t take = std::min(clip.frames() - std::min(it->pos_, clip.frames()), frames - off);
            const int16_t* src = clip.samples.data() + it->pos_ * kChannels;
            int16_t* dst = out + off * kChannels;
            if (vl == 100 && vr == 100) {
                std::memcpy(dst, src, take * kChannels * sizeof(int16_t));
            } else {
                for (size_t f = 0; f < take; ++f) {
                    // The product is computed as int, so it does not overflow: 20000 at 50 percent
                    // is 1000000 / 100 = 10000.
                    dst[2 * f] = static_cast<int16_t>(src[2 * f] * vl / 100);
                    dst[2 * f + 1] = static_cast<int16_t>(src[2 * f + 1] * vr / 100);
                }
            }
            wrote = wrote || take > 0;
            it->pos_ += take;
            off += take;
            if (it->pos_ >= clip.frames()) {
                it->complete_.store(true);
                it->state_.store(ItemState::Ended);
                cur_ = next_;
                next_ = nullptr;
                if (cur_ != nullptr) {
                    cur_->state_.store(ItemState::Playing);
                    cur_->startedAt_.store(now != 0 ? now : (now = NowNs()));
                }
                // Two records are enough: next_ cannot be refilled while the lock is held, so at
                // most the current and the queued clip end in one call.
                if (n < 2)
                    ended[n++] = {it->id_, cur_ != nullptr};
            }
        }
        // Buffers of pure silence leave this time alone, so it ages while nothing plays; the
        // housekeeper measures the idle time from it before pausing the device.
        if (wrote)
            lastActiveNs_.store(now != 0 ? now : NowNs());
    }
    Report(ended, n);
}
