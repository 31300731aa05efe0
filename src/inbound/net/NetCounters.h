#pragma once
// What a network server counts of its connections, for the terminal's metrics: plain atomic
// counters that the accepting thread and the connections' threads add to (relaxed: each is a
// tally, nothing is ordered by them) and any thread reads. Owned by the server's host, which
// outlives the network component that counts into it.

#include <atomic>
#include <cstdint>

struct NetCounters {
    // Connections open now.
    std::atomic<int64_t> open{0};
    // Connections admitted since the start.
    std::atomic<uint64_t> accepted{0};
    // Connections the limits refused at the door (none of their address's, or of the port's,
    // connections idle).
    std::atomic<uint64_t> refused{0};
    // Connections the limits closed later: an idle one that gave way to a new one, or one
    // whose request broke a limit (its time, the port's held bytes).
    std::atomic<uint64_t> closedByLimits{0};
};
