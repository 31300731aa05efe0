/*
 * Keeps two maps in step under one mutex: connections by id, and the same ids grouped by source
 * address with their idle marks. Admit checks the limits, picks and removes a connection to give
 * way when one is reached, and registers the new one in a single locked step, so simultaneous
 * arrivals cannot overshoot. Idleness is ordered by ticks of a shared counter, not by time. The
 * held bytes are budgeted apart from the maps, on one atomic.
 */
#include "inbound/net/ConnectionRegistry.h"

#include <algorithm>

ConnectionRegistry::ConnectionRegistry(size_t perAddress, size_t total, size_t heldBytes)
    : perAddress_(perAddress), total_(total), heldLimit_(heldBytes)
{
}

void ConnectionRegistry::SetLimits(size_t perAddress, size_t total, size_t heldBytes)
{
    std::lock_guard<std::mutex> lk(mutex_);
    perAddress_ = perAddress;
    total_ = total;
    heldLimit_ = heldBytes;
}

ConnectionRegistry::Idlest ConnectionRegistry::IdleLongest(const Source& source)
{
    Idlest best;
    for (const auto& c : source.conns) {
        const uint64_t since = c.second->since_.load(std::memory_order_relaxed);
        // A mark of 0 means busy and is skipped: of the marks 7, 0 and 4, the connection with 4 is
        // returned.
        if (since != 0 && (best.id == 0 || since < best.since))
            best = Idlest{c.first, since};
    }
    return best;
}

ConnectionRegistry::Admission ConnectionRegistry::Admit(uint64_t id, const std::string& address,
                                                        std::weak_ptr<IConnectionSlot> slot,
                                                        std::shared_ptr<IdleMark> mark)
{
    Admission result;
    std::lock_guard<std::mutex> lk(mutex_);
    const auto own = sources_.find(address);
    result.addressCount = own == sources_.end() ? 0 : own->second.conns.size();
    result.total = conns_.size();

    uint64_t victim = 0;
    if (result.addressCount >= perAddress_) {
        result.rule = Rule::Address;
        // With a per-address limit of 0 the address may have no entry; victim then stays 0 and the
        // newcomer is refused.
        if (own != sources_.end())
            victim = IdleLongest(own->second).id;
    } else if (result.total >= total_) {
        result.rule = Rule::Total;
        size_t most = 0;
        for (const auto& s : sources_)
            most = std::max(most, s.second.conns.size());
        Idlest longest;
        for (const auto& s : sources_) {
            // Only the largest holders compete: with addresses holding 3, 3 and 1, the third is
            // never asked, even if the other two have nothing idle.
            if (s.second.conns.size() != most)
                continue;
            const Idlest here = IdleLongest(s.second);
            if (here.id != 0 && (longest.id == 0 || here.since < longest.since))
                longest = here;
        }
        victim = longest.id;
    }
    if (result.rule != Rule::None && victim == 0) {
        if (counters_)
            counters_->refused.fetch_add(1, std::memory_order_relaxed);
        return result;  // refused: nobody can give way
    }

    if (victim != 0) {
        result.gaveWay = victim;
        // Copied before RemoveLocked erases the entry it comes from.
        result.gaveWayAddress = conns_[victim].address;
        result.slot = RemoveLocked(victim).lock();
        if (counters_)
            counters_->closedByLimits.fetch_add(1, std::memory_order_relaxed);
    }
    if (counters_) {
        counters_->accepted.fetch_add(1, std::memory_order_relaxed);
        counters_->open.fetch_add(1, std::memory_order_relaxed);
    }
    // The +1 makes the first tick 1, since 0 is reserved for busy.
    mark->since_.store(clock_.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    Conn& c = conns_[id];
    c.address = address;
    c.slot = std::move(slot);
    // Looked up afresh because removing the victim may have erased this address's entry.
    sources_[address].conns.emplace(id, std::move(mark));
    result.admitted = true;
    return result;
}

void ConnectionRegistry::SetIdle(IdleMark& mark, bool idle)
{
    if (!idle) {
        mark.since_.store(0, std::memory_order_relaxed);
        return;
    }
    // Already idle: it stays idle since then.
    if (mark.since_.load(std::memory_order_relaxed) == 0)
        mark.since_.store(clock_.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void ConnectionRegistry::Remove(uint64_t id)
{
    std::lock_guard<std::mutex> lk(mutex_);
    RemoveLocked(id);
}

// The caller holds mutex_. An unknown id changes nothing, so when a session that gave way later
// calls Remove, the open count is not lowered twice.
std::weak_ptr<IConnectionSlot> ConnectionRegistry::RemoveLocked(uint64_t id)
{
    const auto it = conns_.find(id);
    if (it == conns_.end())
        return {};
    std::weak_ptr<IConnectionSlot> slot = std::move(it->second.slot);
    if (counters_)
        counters_->open.fetch_sub(1, std::memory_order_relaxed);
    const auto s = sources_.find(it->second.address);
    if (s != sources_.end()) {
        s->second.conns.erase(id);
        if (s->second.conns.empty())
            sources_.erase(s);
    }
    conns_.erase(it);
    return slot;
}

bool ConnectionRegistry::Hold(size_t bytes)
{
    if (bytes == 0)
        return true;
    size_t now = held_.load(std::memory_order_relaxed);
    do {
        // Subtracting from the limit avoids overflow in the sum: with a limit of 100 and 80 held,
        // 20 more fits exactly and 30 is refused. A failed exchange reloads now, so the check is
        // repeated.
        if (bytes > heldLimit_ || now > heldLimit_ - bytes)
            return false;
    } while (!held_.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    return true;
}

// Give back only what Hold granted; the counter is unsigned and would wrap below zero.
void ConnectionRegistry::Release(size_t bytes)
{
    if (bytes != 0)
        held_.fetch_sub(bytes, std::memory_order_relaxed);
}

size_t ConnectionRegistry::Count(const std::string& address) const
{
    std::lock_guard<std::mutex> lk(mutex_);
    const auto s = sources_.find(address);
    return s == sources_.end() ? 0 : s->second.conns.size();
}

size_t ConnectionRegistry::Total() const
{
    std::lock_guard<std::mutex> lk(mutex_);
    return conns_.size();
}
