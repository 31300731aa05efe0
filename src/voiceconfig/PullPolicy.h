#pragma once
// How hard the configuration pull tries: the HTTP client's attempts and time-outs for one
// pull (PullConfig), the worker's pause before it pulls a failed message again, and how
// long a stop lets a pull under way go on (VoiceConfig's queue). Constants only: no state,
// no threads.
//
// While the backend is down the worker keeps at the message it holds:
//  - One pull is up to kRetries + 1 = 4 attempts, kRetryDelayMs = 2 s apart. Each attempt
//    ends at once when the connection is refused (code 7), after kConnectTimeoutS = 3 s
//    when the address does not answer (code 28), and after kReceiveTimeoutS = 30 s without
//    progress when the backend takes the request and does not answer (code 42). Whatever
//    trickles in, an attempt ends kTotalTimeoutS = 60 s after it began (code 28: a reply
//    dripped a byte at a time), at the sixth interim reply (code 8) and at a reply body
//    over 4 MiB (code 63). After the failed pull the worker pauses kRetryPauseMs = 5 s and
//    pulls the same message again. So the backend is asked four times about every 11 s
//    when refused, every 23 s when unreachable, every 131 s when it holds the connection
//    without answering, and every 251 s at most when it drips its reply.
//  - Each failed pull, not each attempt, writes one error line to the log,
//    "[VoiceConfig::_StartMsgThread] pullconfig fail:id={} ip={} err=code:{} err:", and,
//    with tracing on, the "pullconfig:id=" trace before it. Nothing else is logged.
//  - Pulls asked for meanwhile wait behind the failing one, in order. One that names an
//    address supersedes it: the failing message is dropped (a "drop:id=" line) when its
//    pause is over, without another attempt, and the new address is pulled. Pulls that name
//    no address do not supersede; they are pulled in turn once the failing one succeeds.
//  - A stop ends the pause and the pauses between attempts at once; the attempt under way
//    may go on until kStopGrace after the stop began and is abandoned then (the
//    "pullconfig abandoned:" line), so that the program's whole stop stays within 10 s.
//    Pulls still queued are discarded; nothing of the queue is kept.

#include <chrono>
#include <cstdint>

#include "backend/IHttpClient.h"

struct PullPolicy {
    // The HTTP client's attempts within one pull.
    static constexpr int32_t kRetries = 3;
    static constexpr uint32_t kRetryDelayMs = 2000;
    // Per attempt, in seconds: to connect; without progress while sending, while receiving;
    // the whole attempt.
    static constexpr int32_t kConnectTimeoutS = 3;
    static constexpr int32_t kSendTimeoutS = 30;
    static constexpr int32_t kReceiveTimeoutS = 30;
    static constexpr int32_t kTotalTimeoutS = 60;
    // The worker's pause between two pulls of a message that failed.
    static constexpr int kRetryPauseMs = 5000;
    // What a stop leaves a pull under way.
    static constexpr std::chrono::milliseconds kStopGrace{9000};

    static RetryPolicy Retry()
    {
        RetryPolicy retry;
        retry.retries = kRetries;
        retry.delayMs = kRetryDelayMs;
        return retry;
    }
    static HttpTimeouts Timeouts()
    {
        HttpTimeouts timeouts;
        timeouts.connect = kConnectTimeoutS;
        timeouts.send = kSendTimeoutS;
        timeouts.receive = kReceiveTimeoutS;
        timeouts.total = kTotalTimeoutS;
        return timeouts;
    }
};
