// The pull queue and its worker: messages are taken one at a time, in the order pushed, and
// pulled until the pull succeeds, the program stops, or a newer message that names a
// backend address makes them pointless. A stop lets a pull under way go on until the stop's
// deadline and abandons it then.

#include "voiceconfig/PullQueue.h"


#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

#include "backend/BeastHttpClient.h"
#include "shell/ErrorCode.h"
#include "shell/log/DebugTrace.h"
#include "shell/log/FuncTime.h"
#include "shell/log/Log.h"
#include "shell/text/LocalTime.h"
#include "voiceconfig/PullConfig.h"
#include "voiceconfig/PullPolicy.h"
#include "voiceconfig/PullTarget.h"

const std::vector<std::string> VoiceConfigKeys = {"voice_call", "voice_global", "voice_daily"};

namespace {

// The error text of a failed pull: the client's (or the pull's own) message.
std::string PullErrorText(int64_t code, const std::string& message)
{
    return message.empty() ? "error " + std::to_string(code) : message;
}

}  // namespace

std::unique_ptr<ZaZaza::IHttpClient> PullQueue::BeastClient()
{
    return std::make_unique<ZaZaza::BeastHttpClient>();
}

PullQueue::PullQueue(PullTarget& target, ClientFactory makeClient, Timing timing)
    : target_(target), makeClient_(makeClient ? std::move(makeClient) : ClientFactory(&PullQueue::BeastClient)),
      timing_(std::move(timing))
{
}

PullQueue::~PullQueue()
{
    Stop();
}

int32_t PullQueue::NextMsgId() { return msgCounter_.fetch_add(1) + 1; }

void PullQueue::RequestPull(const std::string& ip, const std::vector<std::string>& keys)
{
    VoiceMsg msg;
    msg.type = 0;
    msg.ip = ip;
    if (ip.empty()) {
        std::lock_guard<std::mutex> lk(peerLock_);
        if (peerWaiting_) {
            // Another peer's pull waits already: it fetches these sections too.
            for (const auto& k : keys)
                if (std::find(peerKeys_.begin(), peerKeys_.end(), k) == peerKeys_.end())
                    peerKeys_.push_back(k);
            if (peerKeys_.size() > kMaxPeerKeys)
                peerKeys_ = VoiceConfigKeys;
            return;
        }
        peerWaiting_ = true;
        peerKeys_ = keys;
        msg.id = NextMsgId();
        msg.keys = keys;  // as first asked; the keys merged meanwhile are taken at the start
        msg.peers = true;
        PushMsg(msg);
        return;
    }
    {
        // This pull supersedes the peers' one that waits.
        std::lock_guard<std::mutex> lk(peerLock_);
        peerWaiting_ = false;
        peerKeys_.clear();
    }
    msg.id = NextMsgId();
    msg.keys = keys;
    PushMsg(msg);
}

void PullQueue::PushMsg(const VoiceMsg& msg)
{
    if (!msg.ip.empty()) {
        // Every message built before this one is superseded.
        dropThreshold_.store(msgCounter_.load());
        {
            std::lock_guard<std::mutex> lk(addressLock_);
            lastAddress_ = msg.ip;
        }
        LOG_INFO("VoiceConfig::PushMsg", "[VoiceConfig::PushMsg] {} {}", msg.id, msg.ip);
    }
    msgQueue_.Push(msg);
}

bool PullQueue::IsDropedMsg(const VoiceMsg& msg)
{
    if (msg.id >= dropThreshold_.load())
        return false;
    DebugTrace("[VoiceConfig::IsDropedMsg] drop:id=%d size=%lu", msg.id, static_cast<unsigned long>(msg.keys.size()));
    LOG_INFO("VoiceConfig::IsDropedMsg", "[VoiceConfig::IsDropedMsg] drop:id={} size={}", msg.id, msg.keys.size());
    return true;
}

void PullQueue::Start()
{
    if (worker_.joinable())
        return;
    {
        std::lock_guard<std::mutex> lk(wakeMutex_);
        wakeSignalled_ = false;
    }
    stop_ = false;
    pullAbort_.Reset();
    worker_ = std::thread(&PullQueue::_StartMsgThread, this);
}

void PullQueue::Stop(std::chrono::steady_clock::time_point pullDeadline)
{
    if (!worker_.joinable())
        return;
    stop_ = true;
    pullAbort_.Request(pullDeadline);  // the pull under way, if any, ends by the deadline
    msgQueue_.Wake();
    {
        std::lock_guard<std::mutex> lk(wakeMutex_);
        wakeSignalled_ = true;
        wakeCv_.notify_all();
    }
    worker_.join();
    pullAbort_.Reset();
    // The messages still queued are discarded with the worker; the event goes back to its
    // initial state.
    msgQueue_.Clear();
    std::lock_guard<std::mutex> lk(wakeMutex_);
    wakeSignalled_ = false;
}

void PullQueue::WaitWakeEvent(int ms)
{
    std::unique_lock<std::mutex> lk(wakeMutex_);
    wakeCv_.wait_for(lk, std::chrono::milliseconds(ms), [this] { return wakeSignalled_; });
    wakeSignalled_ = false;  // auto-reset: a wait that sees the signal consumes it
}

std::chrono::steady_clock::time_point PullQueue::Now() const
{
    return timing_.now ? timing_.now() : std::chrono::steady_clock::now();
}

void PullQueue::Pause(std::chrono::milliseconds ms)
{
    if (timing_.pause)
        timing_.pause(ms);
    else
        WaitWakeEvent(static_cast<int>(ms.count()));
}

void PullQueue::_StartMsgThread()
{
    FuncTime scope("[VoiceConfig::_StartMsgThread]");
    while (!stop_) {
        VoiceMsg msg;
        if (!msgQueue_.Take(msg))
            continue;  // woken without a message
        if (msg.type != 0)
            continue;
        if (msg.peers && msg.id >= dropThreshold_.load()) {
            // The peers' pull: the keys asked for until now; the next peer starts another.
            {
                std::lock_guard<std::mutex> lk(peerLock_);
                msg.keys = peerKeys_;
                peerWaiting_ = false;
            }
            const auto due = lastPeerPull_ + kPeerPullInterval;
            const auto now = Now();
            if (lastPeerPull_ != std::chrono::steady_clock::time_point() && now < due)
                Pause(std::chrono::duration_cast<std::chrono::milliseconds>(due - now));
            lastPeerPull_ = Now();
        }
        for (;;) {
            if (stop_ || IsDropedMsg(msg))
                break;
            DebugTrace("[tid=%lu] [VoiceConfig::_StartMsgThread] pullconfig:id=%d size=%d", CurrentThreadId(), msg.id,
                       static_cast<int>(msg.keys.size()));
            std::string ip = msg.ip;
            if (ip.empty()) {
                std::lock_guard<std::mutex> lk(addressLock_);
                ip = lastAddress_;
            }
            const std::unique_ptr<ZaZaza::IHttpClient> client = makeClient_();
            client->SetServer(ip, GetBackendPort(), false);
            client->SetAbort(&pullAbort_);
            EnvelopeOptions opts;
            {
                std::lock_guard<std::mutex> lk(optionsLock_);
                opts = options_;
            }
            const ECodeEx result = PullConfig(*client, "/", opts, target_);
            // The target first: once the record says the pull was taken, the configuration's
            // origin says so too.
            if (result.code == 0 && result.message.empty())
                target_.PullTaken(ip, !opts.localconfig);
            RecordPull(ip, result.code, result.message);
            if (result.code == 0) {
                // The operator heard that the backend could not be reached: now it is back.
                if (unreachableSince_ != std::chrono::system_clock::time_point()) {
                    const LogFields fields{{"VZ_EVENT", "backend"},
                                           {"VZ_BACKEND", ip + ":" + std::to_string(GetBackendPort())},
                                           {"VZ_STATE", "up"}};
                    LOG_NOTICE("VoiceConfig::_StartMsgThread",
                               "[VoiceConfig::_StartMsgThread] backend {}:{} reachable again (unreachable since {}): "
                               "configuration pulled",
                               ip, GetBackendPort(), LocalTimeText(unreachableSince_, "%Y-%m-%d %H:%M:%S"));
                    unreachableSince_ = std::chrono::system_clock::time_point();
                }
                break;
            }
            if (result.code == ZaZaza::HttpAbort::kAbandoned) {
                // The stop's deadline came first; nothing of the pull is kept anyway.
                DebugTrace("[VoiceConfig::_StartMsgThread] pullconfig abandoned:id=%d ip=%s", msg.id, ip.c_str());
                LOG_ERROR("VoiceConfig::_StartMsgThread",
                          "[VoiceConfig::_StartMsgThread] pullconfig abandoned:id={} ip={}", msg.id, ip);
                break;
            }
            char err[1024];
            std::snprintf(err, sizeof(err), "code:%lld err:%s", static_cast<long long>(result.code),
                          result.message.c_str());
            DebugTrace("[VoiceConfig::_StartMsgThread] pullconfig fail:id=%d ip=%s err=%s", msg.id, ip.c_str(), err);
            // The operator hears of the first failure; the retries go to the file log only
            // until a pull succeeds again.
            if (unreachableSince_ == std::chrono::system_clock::time_point()) {
                unreachableSince_ = std::chrono::system_clock::now();
                const LogFields fields{{"VZ_EVENT", "backend"},
                                       {"VZ_BACKEND", ip + ":" + std::to_string(GetBackendPort())},
                                       {"VZ_STATE", "down"}};
                LOG_ERROR("VoiceConfig::_StartMsgThread",
                          "[VoiceConfig::_StartMsgThread] pullconfig fail:id={} ip={} err={}", msg.id, ip, err);
            } else {
                LOG_ERROR_FILE("VoiceConfig::_StartMsgThread",
                               "[VoiceConfig::_StartMsgThread] pullconfig fail:id={} ip={} err={}", msg.id, ip, err);
            }
            Pause(std::chrono::milliseconds(PullPolicy::kRetryPauseMs));
        }
    }
}

void PullQueue::SetEnvelopeOptions(EnvelopeOptions opts)
{
    std::lock_guard<std::mutex> lk(optionsLock_);
    options_ = std::move(opts);
}

void PullQueue::RecordPull(const std::string& address, int64_t code, const std::string& message)
{
    const auto now = std::chrono::system_clock::now();
    std::lock_guard<std::mutex> lk(pullStatusLock_);
    pullStatus_.done = true;
    pullStatus_.address = address;
    pullStatus_.time = now;
    pullStatus_.code = code;
    pullStatus_.ok = code == 0 && message.empty();
    ++(pullStatus_.ok ? pullStatus_.taken : code == 0 ? pullStatus_.notTaken : pullStatus_.failed);
    if (pullStatus_.ok) {
        pullStatus_.error = "ok";
        pullStatus_.lastSuccess = now;
    } else {
        pullStatus_.error = PullErrorText(code, message);
    }
}

PullStatus PullQueue::LastPull() const
{
    std::lock_guard<std::mutex> lk(pullStatusLock_);
    return pullStatus_;
}
