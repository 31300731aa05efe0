#pragma once
// The limits a network server (NetServer) keeps its connections to, so that the peers of one
// address, or all of them together, can hold neither the port nor the memory, while a peer
// with a few persistent connections, idle for hours, keeps them. The defaults are the
// program's (the README's "When something goes wrong at a site" names them); tests set
// smaller ones through the server object.
//
// A plain value: copied into the server before it starts.

#include <chrono>
#include <cstddef>

struct NetLimits {
    // Connections open at once from one source address, and in all, on one port. At an
    // address's limit its longest idle connection gives way to the new one; at the total,
    // the longest idle one of the address that holds the most; when none of those is idle,
    // the new connection is closed at once (ConnectionRegistry). The system unit's
    // descriptor limit (LimitNOFILE=8192) leaves room for both ports' totals.
    size_t perAddress = 256;
    size_t total = 2048;
    // Bytes that the connections of one port together hold for unfinished messages (TCP: the
    // values waiting for their rest; HTTP: the buffers of requests not yet complete). An
    // arrival that would take the port over it costs its own connection: the TCP value is
    // dropped (the connection stays), the HTTP connection is closed.
    size_t heldBytes = 16 * 1024 * 1024;
    // TCP: an unfinished value is handed over as it stands this long after its first byte,
    // however it drips (besides MessageFramer::kSilenceLimit after its last arrival).
    std::chrono::milliseconds valueLimit{30000};
    // HTTP: a request must be read whole, and its reply sent, within this time from its first
    // byte; otherwise its connection is closed.
    std::chrono::milliseconds requestLimit{30000};
    // HTTP: a connection waiting for a request with nothing buffered is closed after this
    // long (10 minutes).
    std::chrono::milliseconds idleLimit{600000};
    // TCP keep-alive on every accepted connection: the first probe after this much silence,
    // then one every keepAliveInterval; after keepAliveProbes unanswered the kernel ends the
    // connection. A peer that rebooted or vanished leaves no half-open connection behind for
    // more than 2 minutes.
    std::chrono::seconds keepAliveIdle{60};
    std::chrono::seconds keepAliveInterval{10};
    int keepAliveProbes = 6;
};
