/*
 * Plays announcements from a queue and single clips at once, both through PlayFiles. AddTask
 * admits a task under admitMutex_; the worker in _StartTaskThread takes it out, gives its source's
 * share back, plays it and hands the outcome to the history. Plays and ListenTest call PlayFiles
 * on the caller's thread instead. The engine reports the end of a file through OnPlayerMessage,
 * which raises endedId_ and wakes WaitForEnd. Queued tasks wait until StartTaskThread has run;
 * Shutdown joins the worker and the watchers before it closes the engine.
 */
#include "playback/VoicePlayer.h"

#include <algorithm>
#include <chrono>
#include <iterator>

#include "playback/SoundCardNames.h"
#include "shell/text/TextConv.h"
#include "shell/log/DebugTrace.h"
#include "shell/log/FuncTime.h"
#include "shell/log/Log.h"
#include "shell/files/Paths.h"

namespace {

// The file names of the paths: the codes of a task queued without a label.
std::vector<std::string> FileNames(const std::vector<std::string>& paths)
{
    std::vector<std::string> names;
    names.reserve(paths.size());
    for (const auto& p : paths) {
        // "/opt/voice/12.wav" gives "12.wav"; a path without a '/' is taken whole.
        const size_t slash = p.find_last_of('/');
        names.push_back(slash == std::string::npos ? p : p.substr(slash + 1));
    }
    return names;
}

}  // namespace

VoicePlayer::VoicePlayer(std::string programFolder) : folder_(std::move(programFolder))
{
    // The engine hands this pointer back as `user` with each message, so the player must keep its
    // address while the engine lives.
    engine_.SetCallbackFunc(&VoicePlayer::OnPlayerMessage, this);
}

VoicePlayer::~VoicePlayer() { Shutdown(); }

void VoicePlayer::Shutdown()
{
    // Not joinable when the worker was never started or an earlier Shutdown joined it; a repeated
    // call skips to the clean-up below.
    if (worker_.joinable()) {
        // The flag is set before the wake-up: a worker that came out of Take and still found stop_
        // false would go back to waiting, and the join below would hang.
        stop_.store(true);
        TaskQueue.Wake();
        StopPlay();
        // The rest of the task being played is still spoken, file by file.
        worker_.join();
        // What was still waiting is not spoken: the operator hears how much, in one line.
        const size_t dropped = TaskQueue.Size();
        if (dropped > 0)
            LOG_NOTICE("VoicePlayer::Shutdown", "[VoicePlayer] stop: {} queued announcement{} not played", dropped,
                       dropped == 1 ? " was" : "s were");
    }
    {
        // Queue and counts are emptied under the one lock AddTask uses. With the queue alone
        // cleared, the sources would go on being charged for tasks that are gone.
        std::lock_guard<std::mutex> lk(admitMutex_);
        TaskQueue.Clear();
        queuedBySource_.clear();
    }
    // A listen test still playing ends now, and its record with it.
    StopPlay();
    // After the stop above, since a watcher sits in WaitForEnd until its clip ends; before Close,
    // since WaitForEnd may still call the engine.
    JoinListenWatches(true);
    engine_.Close();
}

void VoicePlayer::StartTaskThread()
{
    if (worker_.joinable())
        return;
    // Left true by an earlier Shutdown, the flag would end the new worker's loop before its first
    // task.
    stop_.store(false);
    worker_ = std::thread(&VoicePlayer::_StartTaskThread, this);
}

void VoicePlayer::AddTask(const std::vector<std::string>& paths)
{
    if (paths.empty())
        return;
    // The empty source exempts the task from both queue limits, so the call cannot be refused and
    // its result needs no check.
    AddTask(paths, TaskLabel{"", FileNames(paths), 0});
}

void VoicePlayer::AddTask(const std::string& path)
{
    if (path.empty())
        return;
    AddTask(std::vector<std::string>{path});
}

bool VoicePlayer::AddTask(const std::vector<std::string>& paths, TaskLabel label)
{
    // Such a task touches neither the queue nor accepted_, and its true result means "not
    // refused", not "played".
    if (paths.empty()) {
        // None of its codes has a clip: nothing to play, it ends here.
        history_.End(label, std::chrono::system_clock::now(), 0, "clip missing",
                     JoinText(label.missingFiles, ", "), false);
        return true;
    }
    auto task = std::make_shared<_tagVPTask>();
    task->paths = paths;
    task->label = std::move(label);
    // Refers into the task's own label, because `label` has been moved from by now.
    const std::string& source = task->label.source;
    size_t waiting = 0, ofSource = 0;
    {
        // Checking, counting and pushing share one lock, so two callers cannot both take the last
        // place. The worker may take the task as soon as it is pushed, but its Dequeued waits for
        // this lock and so finds the count already raised.
        std::lock_guard<std::mutex> lk(admitMutex_);
        bool admitted = true;
        if (!source.empty()) {
            waiting = TaskQueue.Size();
            const auto it = queuedBySource_.find(source);
            ofSource = it != queuedBySource_.end() ? it->second : 0;
            // With 300 tasks waiting, 99 of them from this source, the task is admitted as the
            // source's 100th and the next one is refused. Tasks without a source fill the queue
            // too, but are not refused themselves.
            admitted = waiting < kMaxQueued && ofSource < kMaxQueuedPerSource;
            if (admitted)
                ++queuedBySource_[source];
        }
        if (admitted) {
            accepted_.fetch_add(1);
            TaskQueue.Push(task);
            return true;
        }
    }
    refused_.fetch_add(1);
    history_.Refused(task->label);
    // One gate for all players in the process. It thins out the log line only: refused_ and the
    // history have taken the refusal already. When both limits are reached, the line names the
    // source's share.
    static RateGate gate;
    if (LogFloodedKindNow(gate, "VoicePlayer::AddTask", "announcement refused"))
        LOG_ERROR("VoicePlayer::AddTask",
                  "[VoicePlayer] announcement refused: origin={} codes={}: {} ({} waiting, {} of them from {})",
                  task->label.origin, JoinText(task->label.codes, ","),
                  ofSource >= kMaxQueuedPerSource ? "the source's share of the queue is taken" : "the queue is full",
                  waiting, ofSource, source);
    return false;
}

bool VoicePlayer::AddTask(const std::string& path, TaskLabel label)
{
    // Passed on as an empty list so that it ends as "clip missing"; queued as a path, "" would
    // resolve to the program folder itself.
    if (path.empty())
        return AddTask(std::vector<std::string>{}, std::move(label));
    return AddTask(std::vector<std::string>{path}, std::move(label));
}

void VoicePlayer::Dequeued(const TaskLabel& label)
{
    if (label.source.empty())
        return;
    std::lock_guard<std::mutex> lk(admitMutex_);
    // The entry goes when its count reaches 0, so the map holds only sources with tasks waiting. A
    // source without an entry is passed over, as the unsigned count must not drop below 0.
    const auto it = queuedBySource_.find(label.source);
    if (it != queuedBySource_.end() && --it->second == 0)
        queuedBySource_.erase(it);
}

uint64_t VoicePlayer::QueuedTaskCount() const { return accepted_.load(); }

std::vector<std::vector<std::string>> VoicePlayer::PendingTasks()
{
    std::vector<std::vector<std::string>> out;
    for (const auto& task : TaskQueue.Snapshot())
        out.push_back(task->paths);
    return out;
}

double VoicePlayer::WaitingAudioSeconds()
{
    // The copy is taken before lengthsMutex_, so the queue's lock and this one are not held
    // together.
    const auto waiting = TaskQueue.Snapshot();
    int64_t ns = 0;
    std::lock_guard<std::mutex> lk(lengthsMutex_);
    for (const auto& task : waiting)
        for (const auto& path : task->paths) {
            // Looked up by the full path, the key PlayFiles stores under. A clip that occurs twice
            // counts twice: 1.5 s, 1.5 s and 2 s give 5.0.
            const auto it = clipLengths_.find(FullPath(path));
            if (it != clipLengths_.end())
                ns += it->second;
        }
    return static_cast<double>(ns) / 1e9;
}

std::vector<TaskLabel> VoicePlayer::PendingLabels()
{
    std::vector<TaskLabel> out;
    for (const auto& task : TaskQueue.Snapshot())
        out.push_back(task->label);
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
        // Take can return without a task; the loop then tests stop_ again.
        if (!TaskQueue.Take(task))
            continue;
        // The task may still be read through a copy of the queue: copy, don't move.
        const std::vector<std::string> paths = task->paths;
        const TaskLabel label = task->label;
        task.reset();
        // Given back before playing: the task on the loudspeaker no longer counts towards its
        // source's 100.
        Dequeued(label);
        history_.Begin(label);
        // Read before the first file opens; a different count after PlayFiles means that a
        // StopPlay cut a file of this task.
        const uint64_t cutsBefore = cuts_.load();
        // Two clocks: the system time dates the record, the engine's clock measures the length, so
        // setting the system time does not distort the duration.
        const auto start = std::chrono::system_clock::now();
        const int64_t startNs = AudioEngine::NowNs();
        PlayFailure failure;
        PlayFiles(paths, true, failure);
        const int64_t durationMs = (AudioEngine::NowNs() - startNs) / 1000000;
        // Either value at 0 means the time is not known, and the difference would be meaningless.
        if (failure.firstSampleNs != 0 && label.receivedNs != 0)
            history_.Tally().ObserveDelay(failure.firstSampleNs - label.receivedNs);
        // Outcome adds the files that failed to the label, so it gets a copy of its own.
        TaskLabel ended = label;
        std::string detail;
        const char* outcome = Outcome(ended, failure, cuts_.load() != cutsBefore, detail);
        history_.End(ended, start, durationMs, outcome, detail, true);
    }
    AudioEngine::ReleaseThreadState();
}

const char* VoicePlayer::Outcome(TaskLabel& label, const PlayFailure& failure, bool cut, std::string& detail)
{
    // The failed files are added first, so the label lists them whichever outcome follows. The
    // order of the tests sets the precedence: a missing device outranks a missing clip, and a
    // missing clip outranks a cut. A task with one clip missing that was also stopped is recorded
    // as "clip missing".
    label.missingFiles.insert(label.missingFiles.end(), failure.files.begin(), failure.files.end());
    detail.clear();
    if (!failure.deviceError.empty()) {
        detail = failure.deviceError;
        return "no loudspeaker";
    }
    if (label.missing > 0 || !failure.files.empty()) {
        detail = JoinText(label.missingFiles, ", ");
        return "clip missing";
    }
    return cut ? "stopped" : "played";
}

bool VoicePlayer::ListenTest(const std::string& path, ErrorCode* error)
{
    TaskLabel label{kListenOrigin, FileNames({path}), 0};
    const auto start = std::chrono::system_clock::now();
    const int64_t startNs = AudioEngine::NowNs();
    PlayFailure failure;
    AudioEngine::ItemPtr item;
    const bool started = PlayFiles({path}, false, failure, &item);
    if (error != nullptr)
        *error = failure.last;
    // Clears away watchers of earlier tests that have finished, even when this test failed to
    // start; one still waiting for its clip is left alone.
    JoinListenWatches(false);
    if (!started || !item) {
        std::string detail;
        const char* outcome = Outcome(label, failure, false, detail);
        history_.End(label, start, 0, outcome, detail, false);
        return false;
    }
    // Its end comes from the device (played out), a StopPlay or a file opened after it.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard<std::mutex> lk(listenMutex_);
    // The thread holds its own reference to the item, which outlives this call. `ended` is set as
    // its last step, so JoinListenWatches(false) joins only threads that are about to return.
    listenWatches_.push_back(ListenWatch{std::thread([this, item, label, start, startNs, ended]() {
                                             WaitForEnd(item);
                                             const int64_t durationMs = (AudioEngine::NowNs() - startNs) / 1000000;
                                             history_.End(label, start, durationMs,
                                                          item->PlayedToItsEnd() ? "played" : "stopped", "", false);
                                             AudioEngine::ReleaseThreadState();
                                             ended->store(true);
                                         }),
                                         ended});
    return true;
}

void VoicePlayer::JoinListenWatches(bool all)
{
    std::vector<ListenWatch> done;
    {
        std::lock_guard<std::mutex> lk(listenMutex_);
        // Watchers to keep move to the front, the rest are taken out and joined after the lock is
        // released, because a join may last. From ended, running, ended, the running one stays and
        // two are joined; with `all` none stays.
        auto keep = std::stable_partition(listenWatches_.begin(), listenWatches_.end(),
                                          [all](const ListenWatch& w) { return !all && !w.ended->load(); });
        done.assign(std::make_move_iterator(keep), std::make_move_iterator(listenWatches_.end()));
        listenWatches_.erase(keep, listenWatches_.end());
    }
    for (ListenWatch& w : done)
        w.thread.join();
}

std::string VoicePlayer::FullPath(const std::string& path) const
{
    if (!path.empty() && path[0] == '/')
        return path;
    // A relative path (the listen test's voice/试听.wav) is looked up as the catalogue's clips
    // are.
    return ResolveCaseInsensitive(folder_ + path);
}

bool VoicePlayer::Plays(const std::vector<std::string>& paths, bool wait, ErrorCode* error)
{
    PlayFailure failure;
    const bool played = PlayFiles(paths, wait, failure);
    if (error != nullptr)
        *error = failure.last;
    return played;
}

// Files play in order up to the first failure; those after it are not tried. A file either was
// taken over by the engine from the chain, or is opened and started here, as the first one is.
bool VoicePlayer::PlayFiles(const std::vector<std::string>& paths, bool wait, PlayFailure& failure,
                            AudioEngine::ItemPtr* started)
{
    // A file that cannot be played, or no device at all: the announcement's record says
    // which (the operator hears of a file once, from its record; of the device from the
    // device).
    const auto fail = [&](const std::string& path, const ErrorCode& error) {
        // The split decides the outcome: a device failure is not blamed on the clip.
        failure.last = error;
        if (error.code == AudioError::kNoDevice)
            failure.deviceError = error.message;
        else
            failure.files.push_back(path);
    };
    bool result = true;
    // While a file plays, the worker decodes the next one and queues it in the engine behind
    // the playing one, so that it starts on the very next sample.
    bool prepared = false;
    AudioEngine::ClipPtr preClip;
    std::string preError;
    bool preNoDevice = false;
    AudioEngine::ItemPtr chained;
    for (size_t i = 0; i < paths.size(); ++i) {
        const std::string path = FullPath(paths[i]);
        AudioEngine::ItemPtr item;
        if (chained && chained->Started()) {
            // A short clip may have ended before this point. Setting playing_ then would leave it
            // true with no stop message to come, so the ended id is compared under the signal's
            // mutex.
            std::lock_guard<std::mutex> lk(PlayEndSignal.mutex);
            if (endedId_ < chained->id())
                playing_.store(true);
            item = chained;
        } else {
            {
                std::lock_guard<std::mutex> lk(PlayerLock);
                if (chained)
                    engine_.StopItem(chained->id());  // taken back: it is opened below
                ErrorCode opened;
                // A file decoded ahead is not read again. If decoding failed, the error kept from
                // then is reported only now, at the file's own turn, after the one before it has
                // been heard.
                if (!prepared)
                    opened = engine_.OpenFile(path);
                else if (preClip)
                    opened = engine_.OpenClip(preClip);
                else
                    opened = ErrorCode(preNoDevice ? AudioError::kNoDevice : AudioError::kBadFile, preError);
                if (opened.code != 0) {
                    OnErrorInfo("Plays-OpenFile", path, opened.message, false);
                    fail(path, opened);
                    result = false;
                    break;
                }
                item = engine_.OpenedItem();
            }
            {
                std::lock_guard<std::mutex> lk(PlayerLock);
                // Set before Play, so that an end reported straight away is not overwritten by a
                // late true.
                playing_.store(true);
                const ErrorCode started = engine_.Play();
                if (started.code != 0) {
                    OnErrorInfo("Plays-play", "", started.message);
                    fail(path, started);
                    result = false;
                    break;
                }
            }
        }
        {
            std::lock_guard<std::mutex> lk(lengthsMutex_);
            // With the table full, lengths already known are still updated, but new paths are not
            // added.
            if (clipLengths_.size() < kMaxClipLengths || clipLengths_.count(path) != 0)
                clipLengths_[path] = item->clip().DurationNs();
        }
        if (started != nullptr)
            *started = item;
        // What was prepared belonged to this file; left over, it would be played in place of the
        // next.
        chained.reset();
        preClip.reset();
        preError.clear();
        preNoDevice = false;
        prepared = false;
        if (!wait)
            continue;
        if (i + 1 < paths.size()) {
            // Decoded without PlayerLock, so StopPlay and SetVolume need not wait for a long clip.
            // If nothing gets chained, the decoded clip is opened at its turn.
            preClip = engine_.Decode(FullPath(paths[i + 1]), preError, &preNoDevice);
            prepared = true;
            if (preClip) {
                std::lock_guard<std::mutex> lk(PlayerLock);
                chained = engine_.QueueNext(item->id(), preClip);
            }
        }
        WaitForEnd(item);
        // Filled by the first file that started, and only with `wait`; later files leave it alone.
        if (failure.firstSampleNs == 0 && item->Started())
            failure.firstSampleNs = item->StartedAtNs();
    }
    return result;
}

void VoicePlayer::WaitForEnd(const AudioEngine::ItemPtr& item)
{
    // A clip of 3 s gets 3,000,000,000 + 2000 * 1,000,000 ns, that is 5 s.
    const int64_t guardNs = item->clip().DurationNs() + kEndGuardMs * 1000000LL;
    {
        // Held in an inner block so that it is released before PlayerLock is taken below: the
        // order is PlayerLock first, and StopItem may send a stop message that locks this mutex
        // itself.
        std::unique_lock<std::mutex> lk(PlayEndSignal.mutex);
        for (;;) {
            // Ids grow from file to file, so the end of a later one counts for this one too. Other
            // wake-ups, such as StopPlay's notice ahead of the actual stop, find the id unchanged
            // and wait on.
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
        // Only ever raised: a late report for an older file must not make a newer one look
        // unfinished.
        if (param1 > self->endedId_)
            self->endedId_ = param1;
        // With param2 set, the next file took over and the device goes on playing.
        if (param2 == 0)
            self->playing_.store(false);
        // The worker and a listen test's watcher can wait at the same time for different files;
        // waking just one could pick the wrong one.
        self->PlayEndSignal.cv.notify_all();
    }
    return 0;
}

bool VoicePlayer::StopPlay()
{
    std::lock_guard<std::mutex> lk(PlayerLock);
    {
        std::lock_guard<std::mutex> end(PlayEndSignal.mutex);
        // Only a stop that finds something playing counts as a cut. It is counted before the
        // engine stops, because the worker, woken by the stop message, reads cuts_ and would
        // otherwise record "played".
        if (playing_.load()) {
            playing_.store(false);
            cuts_.fetch_add(1);
            PlayEndSignal.cv.notify_all();
        }
    }
    // The signal's mutex is released by now: the stop message can run on this thread and locks it,
    // which would deadlock.
    return engine_.Stop();
}

bool VoicePlayer::SetVolume(int volume)
{
    std::lock_guard<std::mutex> lk(PlayerLock);
    // Kept even when the engine refuses it, so GetVolume returns what was asked for last.
    volume_.store(volume);
    if (!engine_.SetVolume(volume, volume)) {
        OnErrorInfo("SetVolume", "", "the volume cannot be set");
        return false;
    }
    return true;
}

int VoicePlayer::GetVolume() { return volume_.load(); }

bool VoicePlayer::Open(const std::string& name)
{
    std::lock_guard<std::mutex> lk(PlayerLock);
    ErrorCode listed;
    const OfferedDevices offered = OfferedDevicesLocked(listed);
    size_t at = 0;
    // Searched by the shown name, opened by the device's own name at the same position; of two
    // equal names the first is taken.
    while (at < offered.names.size() && offered.names[at] != name)
        ++at;
    if (at == offered.names.size()) {
        OnErrorInfo("Open", name, listed.code != 0 ? listed.message : "no output device of that name is listed");
        return false;
    }
    const ErrorCode opened = engine_.SetOutputDevice(offered.devices[at]);
    if (opened.code != 0) {
        OnErrorInfo("Open", name, opened.message);
        return false;
    }
    return true;
}

std::vector<std::string> VoicePlayer::EnumerateSoundCards(ErrorCode* error)
{
    std::lock_guard<std::mutex> lk(PlayerLock);
    ErrorCode listed;
    OfferedDevices offered = OfferedDevicesLocked(listed);
    if (error != nullptr)
        *error = listed;
    return std::move(offered.names);
}

VoicePlayer::OfferedDevices VoicePlayer::OfferedDevicesLocked(ErrorCode& listed)
{
    std::vector<std::string> names;
    listed = engine_.ListOutputDevices(names);
    OfferedDevices offered;
    if (names.empty()) {
        DebugTrace("[VoicePlayer::EnumerateSoundCards] no scards:%s", listed.message.c_str());
        return offered;
    }
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i].empty()) {
            DebugTrace("[VoicePlayer::EnumerateSoundCards] get cardinfo fail:%d %s", static_cast<int>(i),
                       "no device name");
            continue;
        }
        // SDL has no manufacturer or product ids.
        DebugTrace("cardname:%s ManufacturerID:%lu ProductID:%lu", names[i].c_str(), 0UL, 0UL);
        offered.devices.push_back(names[i]);
    }
    // Nameless devices were dropped before widening, so both lists keep the same positions, which
    // Open relies on.
    offered.names = WidenSoundCardNames(offered.devices, EnumerateAudioEndpointNames());
    return offered;
}

void VoicePlayer::OnErrorInfo(const char* label, const std::string& detail, const std::string& error, bool toOperator)
{
    // The trace gets the error in both cases; toOperator only chooses between the two logs.
    DebugTrace("[VoicePlayer] [%s] %s err:%s", label, detail.c_str(), error.c_str());
    if (toOperator)
        LOG_ERROR("VoicePlayer::OnErrorInfo", "[VoicePlayer] [{}] {} err:{}", label, detail, error);
    else
        LOG_ERROR_FILE("VoicePlayer::OnErrorInfo", "[VoicePlayer] [{}] {} err:{}", label, detail, error);
}
