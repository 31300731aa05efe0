#pragma once
// The connections of one port, by source address, and the bytes they hold for unfinished
// messages: decides whether a new connection is admitted and which idle one gives way to it
// (NetLimits):
//   - below both limits, every connection is admitted;
//   - at its address's limit, that address's longest idle connection gives way;
//   - at the port's total, the longest idle connection of the address that holds the most
//     (of those that hold equally many, the one idle longest);
//   - when the connection that would give way does not exist (none of them idle), the new
//     one is refused, and nothing else changes.
// "Idle" is what the session says (SetIdle on its IdleMark): nothing unfinished; a connection
// is idle when it is admitted. "Longest idle" counts from when it last became idle, so a
// persistent connection that is used stays.
//
// Threads: every method may be called from any thread. Admitting and removing take one lock;
// SetIdle, which a session calls twice a request, takes none: it marks the connection's own
// IdleMark, which the registry reads under its lock only when a new connection needs room.
// The held bytes are an atomic counter. The chosen connection is forgotten at once; closing
// it is the caller's (IConnectionSlot::GiveWay, outside the lock). Lifetime: owned by
// NetCore; sessions hold a reference and outlive none of it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "inbound/net/NetCounters.h"

// What a connection offers the registry: a way to be closed from another thread.
class IConnectionSlot {
public:
    // The connection was chosen to give way to a new one and is already forgotten: close it
    // (on its own thread). Called on the accepting thread.
    virtual void GiveWay() = 0;

protected:
    ~IConnectionSlot() = default;
};

// A connection's idleness as its session last set it (ConnectionRegistry::SetIdle): 0 while
// it has something unfinished, else the registry's tick at which it became idle.
class IdleMark {
    friend class ConnectionRegistry;
    std::atomic<uint64_t> since_{0};
};

class ConnectionRegistry {
public:
    enum class Rule {
        None,     // below both limits
        Address,  // the new connection's address is at its limit
        Total,    // the port is at its total
    };
    struct Admission {
        bool admitted = false;
        Rule rule = Rule::None;
        // The connection that gives way (0: none) and its address; the slot is empty when
        // that connection is already on its way out.
        uint64_t gaveWay = 0;
        std::string gaveWayAddress;
        std::shared_ptr<IConnectionSlot> slot;
        // Before the decision: the connections of the new one's address, and in all.
        size_t addressCount = 0;
        size_t total = 0;
    };

    ConnectionRegistry(size_t perAddress, size_t total, size_t heldBytes);
    ConnectionRegistry(const ConnectionRegistry&) = delete;
    ConnectionRegistry& operator=(const ConnectionRegistry&) = delete;

    // Set while no connection is registered (before the server starts).
    void SetLimits(size_t perAddress, size_t total, size_t heldBytes);
    size_t PerAddressLimit() const { return perAddress_; }
    size_t TotalLimit() const { return total_; }
    size_t HeldLimit() const { return heldLimit_; }
    // Where the connections open are counted (NetCounters::open); set before the first Admit.
    void SetCounters(NetCounters* counters) { counters_ = counters; }

    // Connection `id` from `address` arrives (see above), its idleness marked in `mark`.
    // Admitted, it counts as idle.
    Admission Admit(uint64_t id, const std::string& address, std::weak_ptr<IConnectionSlot> slot,
                    std::shared_ptr<IdleMark> mark);
    // The connection of `mark` has nothing unfinished (idle) or has (busy). Without a lock;
    // the mark of a connection that gave way is no longer read.
    void SetIdle(IdleMark& mark, bool idle);
    // The connection is closed (unknown ids are ignored).
    void Remove(uint64_t id);

    // The port's bytes held for unfinished messages: Hold adds `bytes` unless that would
    // take the total over the limit (then false, nothing added); Release gives them back.
    bool Hold(size_t bytes);
    void Release(size_t bytes);

    size_t Count(const std::string& address) const;
    size_t Total() const;
    size_t Held() const { return held_.load(std::memory_order_relaxed); }

private:
    struct Conn {
        std::string address;
        std::weak_ptr<IConnectionSlot> slot;
    };
    struct Source {
        std::unordered_map<uint64_t, std::shared_ptr<const IdleMark>> conns;
    };
    struct Idlest {
        uint64_t id = 0;  // 0: none idle
        uint64_t since = 0;
    };

    // The connection of `source` idle longest.
    static Idlest IdleLongest(const Source& source);
    // Forgets a connection; its slot.
    std::weak_ptr<IConnectionSlot> RemoveLocked(uint64_t id);

    size_t perAddress_;
    size_t total_;
    size_t heldLimit_;
    mutable std::mutex mutex_;
    std::unordered_map<uint64_t, Conn> conns_;
    std::unordered_map<std::string, Source> sources_;
    std::atomic<uint64_t> clock_{0};
    std::atomic<size_t> held_{0};
    NetCounters* counters_ = nullptr;
};
