#pragma once
// The configuration pull queue and its worker: pull messages are taken one at a time, in
// the order pushed, and pulled until the pull succeeds, the program stops, or a newer
// message that names a backend address makes them pointless.
//
// Threads: one worker thread, started by Start and joined by Stop (and by the destructor);
// any thread may push. Locks: the queue has its own lock; `addressLock_` guards the last
// address; the wake event has its own mutex; the counters are atomics; `pullStatusLock_`
// guards the record of the latest pull. No lock is held while a pull runs. Lifetime: the
// target that the pulls store into outlives the queue (VoiceConfig owns the program's queue
// and is its target; it stops the worker before its records go).
//
// What the queue reaches beyond itself it is handed: the target (PullTarget.h: where a pull
// stores the sections), the way to make the HTTP client of a pull (the Beast client unless
// told otherwise), and its clock and pauses (Timing; the steady clock unless told otherwise).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend/EnvelopeOptions.h"
#include "backend/IHttpClient.h"
#include "shell/threads/WakeQueue.h"
#include "voiceconfig/PullPolicy.h"

// A queued configuration pull. `peers`: the one waiting pull that peers asked for (see
// PullQueue::RequestPull); its keys are taken when it starts.
struct VoiceMsg {
    int32_t type = 0;
    int32_t id = 0;
    std::string ip;
    std::vector<std::string> keys;
    bool peers = false;
};

using MsgQueue = WakeQueue<VoiceMsg>;

// What the latest configuration pull gave, for the status query. `error` is "ok" after a
// pull that succeeded; otherwise the pull's message, or what the client's error value means
// when the client left the message empty.
struct PullStatus {
    bool done = false;  // false until the first pull has ended
    std::string address;
    std::chrono::system_clock::time_point time;  // when that pull ended
    int64_t code = 0;   // the pull's result code (ECodeEx): 0 = the exchange took place
    bool ok = false;    // the configuration was taken: code 0 and no message
    std::string error;
    std::chrono::system_clock::time_point lastSuccess;  // the epoch when none succeeded yet
    // Pulls ended since the start: the configuration taken; the exchange took place but the
    // reply was not taken (the backend's message, a reply that cannot be read); no exchange
    // (no connection, no answer in time, an HTTP error).
    uint64_t taken = 0;
    uint64_t notTaken = 0;
    uint64_t failed = 0;
};

// The three section keys, in the order the pull messages carry them.
extern const std::vector<std::string> VoiceConfigKeys;

class PullTarget;

class PullQueue {
public:
    // Makes the client of one pull; the worker gives it the backend's address and the stop's
    // abort. Never answers an empty pointer.
    using ClientFactory = std::function<std::unique_ptr<ZaZaza::IHttpClient>()>;
    // The worker's clock and its pauses (the peers' spacing, the pause after a failed pull).
    // Empty members: the steady clock, and pauses on the wake event, which a stop ends at
    // once. A test gives a clock of its own whose pauses return at once and move it on.
    struct Timing {
        std::function<std::chrono::steady_clock::time_point()> now;
        std::function<void(std::chrono::milliseconds)> pause;
    };
    // The program's client: BeastHttpClient.
    static std::unique_ptr<ZaZaza::IHttpClient> BeastClient();

    // Pulls into `target`, which outlives the queue, with the clients `makeClient` makes
    // (empty: BeastClient).
    explicit PullQueue(PullTarget& target, ClientFactory makeClient = ClientFactory(), Timing timing = Timing());
    ~PullQueue();
    PullQueue(const PullQueue&) = delete;
    PullQueue& operator=(const PullQueue&) = delete;

    // Queues a pull message with the next id (any thread; nobody waits for the pull).
    // `ip` empty = the address of the last pull that named one: a pull that peers ask for
    // (the backend's configuration changed). Those collapse: at most one of them waits behind
    // the pull under way, and one asked for while another waits adds its keys to it (a peer
    // that resends in a loop makes a handful of pulls, not thousands); one asked for while a
    // pull runs makes exactly one more (a change made meanwhile is fetched). They start at
    // most once every kPeerPullInterval. A pull that names an address supersedes as before,
    // the waiting peers' pull included.
    void RequestPull(const std::string& ip, const std::vector<std::string>& keys);
    static constexpr std::chrono::milliseconds kPeerPullInterval{5000};
    // More distinct keys than this in one peers' pull: all sections are pulled instead.
    static constexpr size_t kMaxPeerKeys = 8;
    int32_t NextMsgId();
    // A message that names an address supersedes every message built before it.
    void PushMsg(const VoiceMsg& msg);
    bool IsDropedMsg(const VoiceMsg& msg);
    void Start();
    // Stops the worker: a pull under way may go on until `pullDeadline` and is abandoned
    // then; the messages still queued are discarded.
    static constexpr std::chrono::milliseconds kStopGrace = PullPolicy::kStopGrace;
    void Stop() { Stop(std::chrono::steady_clock::now() + kStopGrace); }
    void Stop(std::chrono::steady_clock::time_point pullDeadline);
    void SetBackendPort(uint16_t port) { backendPort_ = port; }
    uint16_t GetBackendPort() const { return backendPort_; }
    // The envelope's switches, folder and key for the pulls from now on (any thread; the
    // application object sets them once at start). Until then a pull has no key.
    void SetEnvelopeOptions(EnvelopeOptions opts);
    // The record of the latest pull (any thread).
    PullStatus LastPull() const;

private:
    void _StartMsgThread();
    // Waits up to `ms` for the wake event; returns at once when it is signalled.
    void WaitWakeEvent(int ms);
    // The worker's clock and pauses (Timing).
    std::chrono::steady_clock::time_point Now() const;
    void Pause(std::chrono::milliseconds ms);
    // Keeps the outcome of a pull of `address` for LastPull.
    void RecordPull(const std::string& address, int64_t code, const std::string& message);

    std::atomic<bool> stop_{false};
    MsgQueue msgQueue_;
    std::thread worker_;
    std::atomic<int32_t> msgCounter_{0};
    std::atomic<int32_t> dropThreshold_{0};
    // The stop's request to the pull's HTTP client; set by Stop, cleared when the worker
    // has ended.
    ZaZaza::HttpAbort pullAbort_;
    std::string lastAddress_;
    std::mutex addressLock_;
    // The wake event: an auto-reset flag with its own mutex and condition variable.
    std::mutex wakeMutex_;
    std::condition_variable wakeCv_;
    bool wakeSignalled_ = false;
    std::atomic<uint16_t> backendPort_{6005};
    PullTarget& target_;
    const ClientFactory makeClient_;
    const Timing timing_;
    std::mutex optionsLock_;
    EnvelopeOptions options_;  // guarded by optionsLock_
    mutable std::mutex pullStatusLock_;  // taken alone, never with another lock
    PullStatus pullStatus_;              // guarded by pullStatusLock_
    // Since when pulls fail, as the operator was told (the worker's own); the epoch while
    // the last pull succeeded or none failed yet.
    std::chrono::system_clock::time_point unreachableSince_;
    // The peers' pull that waits (taken alone; before the queue's lock when both are held).
    std::mutex peerLock_;
    bool peerWaiting_ = false;               // peerLock_
    std::vector<std::string> peerKeys_;      // peerLock_
    std::chrono::steady_clock::time_point lastPeerPull_;  // the worker's own
};
