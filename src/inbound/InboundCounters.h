#pragma once
// Why inbound messages were turned away, counted for the terminal's metrics: one relaxed
// atomic tally per reason, added to by the handlers on the servers' threads and read from any
// thread. Owned by the application object, which outlives the servers.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

enum class Rejection : size_t {
    NotJson,       // the envelope is no JSON
    NoInfo,        // the envelope has no "info" text
    Undeciphered,  // the inner message is no JSON (most often another key)
    Unreadable,    // reading it failed otherwise (too deep, out of memory)
    Incomplete,    // a known action without what it needs (role, seat, key), or action 0
    QueueFull,     // its announcement was refused: the queue, or the source's share, is full
    Count
};

struct InboundCounters {
    std::array<std::atomic<uint64_t>, static_cast<size_t>(Rejection::Count)> rejected{};

    void Reject(Rejection why) { rejected[static_cast<size_t>(why)].fetch_add(1, std::memory_order_relaxed); }
    uint64_t Rejected(Rejection why) const { return rejected[static_cast<size_t>(why)].load(std::memory_order_relaxed); }
    // The reason as a metric label ("not_json", ...).
    static const char* Name(Rejection why);
};
