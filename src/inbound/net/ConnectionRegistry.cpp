#include "inbound/net/ConnectionRegistry.h"

#include <algorithm>
#include <limits>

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

ConnectionRegistry::Admission ConnectionRegistry::Admit(uint64_t id, const std::string& address,
                                                        std::weak_ptr<IConnectionSlot> slot)
{
    Admission result;
    std::lock_guard<std::mutex> lk(mutex_);
    const auto own = sources_.find(address);
    result.addressCount = own == sources_.end() ? 0 : own->second.count;
    result.total = conns_.size();

    uint64_t victim = 0;
    if (result.addressCount >= perAddress_) {
        result.rule = Rule::Address;
        if (own != sources_.end() && !own->second.idle.empty())
            victim = own->second.idle.begin()->second;
    } else if (result.total >= total_) {
        result.rule = Rule::Total;
        size_t most = 0;
        for (const auto& s : sources_)
            most = std::max(most, s.second.count);
        uint64_t longest = std::numeric_limits<uint64_t>::max();
        for (const auto& s : sources_) {
            if (s.second.count == most && !s.second.idle.empty() && s.second.idle.begin()->first < longest) {
                longest = s.second.idle.begin()->first;
                victim = s.second.idle.begin()->second;
            }
        }
    }
    if (result.rule != Rule::None && victim == 0) {
        if (counters_)
            counters_->refused.fetch_add(1, std::memory_order_relaxed);
        return result;  // refused: nobody can give way
    }

    if (victim != 0) {
        result.gaveWay = victim;
        result.gaveWayAddress = conns_[victim].address;
        result.slot = RemoveLocked(victim).lock();
        if (counters_)
            counters_->closedByLimits.fetch_add(1, std::memory_order_relaxed);
    }
    if (counters_) {
        counters_->accepted.fetch_add(1, std::memory_order_relaxed);
        counters_->open.fetch_add(1, std::memory_order_relaxed);
    }
    Conn& c = conns_[id];
    c.address = address;
    c.idle = true;
    c.since = ++clock_;
    c.slot = std::move(slot);
    Source& s = sources_[address];
    ++s.count;
    s.idle.emplace(c.since, id);
    result.admitted = true;
    return result;
}

void ConnectionRegistry::SetIdle(uint64_t id, bool idle)
{
    std::lock_guard<std::mutex> lk(mutex_);
    const auto it = conns_.find(id);
    if (it == conns_.end() || it->second.idle == idle)
        return;
    Conn& c = it->second;
    Source& s = sources_[c.address];
    if (idle) {
        c.since = ++clock_;
        s.idle.emplace(c.since, id);
    } else {
        s.idle.erase(c.since);
    }
    c.idle = idle;
}

void ConnectionRegistry::Remove(uint64_t id)
{
    std::lock_guard<std::mutex> lk(mutex_);
    RemoveLocked(id);
}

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
        if (it->second.idle)
            s->second.idle.erase(it->second.since);
        if (--s->second.count == 0)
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
        if (bytes > heldLimit_ || now > heldLimit_ - bytes)
            return false;
    } while (!held_.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    return true;
}

void ConnectionRegistry::Release(size_t bytes)
{
    if (bytes != 0)
        held_.fetch_sub(bytes, std::memory_order_relaxed);
}

size_t ConnectionRegistry::Count(const std::string& address) const
{
    std::lock_guard<std::mutex> lk(mutex_);
    const auto s = sources_.find(address);
    return s == sources_.end() ? 0 : s->second.count;
}

size_t ConnectionRegistry::Total() const
{
    std::lock_guard<std::mutex> lk(mutex_);
    return conns_.size();
}
